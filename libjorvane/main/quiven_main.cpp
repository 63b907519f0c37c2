// The module registry: table and numbering, selection by "modules_mask",
// load states and the passes of a handle build, handler lists and module
// contexts.

#include "main/quiven_main.h"

#include <cstring>

#include "core/quiven_conf.h"
#include "quiven.h"

// Runs the life of the analysis modules around one fixed table. Numbering writes each record's
// position into it, and that index then addresses both the loader's state slots and the per-module
// context slots, so it has to happen before any other call here. A handle build selects modules
// into a list, runs the init pass and then the read pass over it, and finally drains it in the
// after-load pass. The slot's state bits carry the result of one pass to the next. Handler lists
// and context storage work on structures passed in by the caller and keep no state here.
quiven_module *const quiven_module_registry[QUIVEN_MODULE_ROWS + 1] = {
    &quiven_module_cookie,   &quiven_module_zlib,     &quiven_module_brotli,
    &quiven_module_json,     &quiven_module_jwt,      &quiven_module_gql,
    &quiven_module_grpc,     &quiven_module_protobuf, &quiven_module_multipart,
    &quiven_module_base64,   &quiven_module_percent,  &quiven_module_htmljs,
    &quiven_module_path,     &quiven_module_action,   &quiven_module_urlenc,
    &quiven_module_xml,      &quiven_module_viewstate, &quiven_module_db,
    &quiven_module_distance, &quiven_module_template, &quiven_module_token,
    &quiven_module_response, &quiven_module_vexadet,  &quiven_module_ts,
    &quiven_module_regexp,   nullptr,
};

uint32_t quiven_module_count = 0;

// The terminating null pointer is the only bound of the loop, so a table passed here must end with
// one. The table itself is const while its records are not, which is what lets the index be
// written.
uint32_t quiven_module_ids_number(quiven_module *const *table)
{
    uint32_t n = 0;
    for (; table[n] != nullptr; n++)
        table[n]->index = n;
    return n;
}

void quiven_module_ids_init()
{
    // Until this store the count is 0, so lookups by index give null, no module has a slot and a
    // selection over the registry stays empty. Running it again writes the same values.
    quiven_module_count = quiven_module_ids_number(quiven_module_registry);
}

const quiven_module *quiven_module_by_index(uint32_t index)
{
    return index < quiven_module_count ? quiven_module_registry[index] : nullptr;
}

// ---- selection ------------------------------------------------------------

namespace {

// The selection state of one module after the mask's elements.
bool mask_selects(const config_setting_t *mask, uint32_t elems, const quiven_module *module)
{
    // The last matching element wins. With "all", "!xml", the xml module goes true, then false,
    // while json stays true. In the reverse order "!xml", "all", xml ends up selected. "!xml"
    // alone selects nothing, because the start value is already false.
    bool selected = false;
    for (uint32_t i = 0; i < elems; i++) {
        const char *e = quiven_conf_modules_mask_elem(mask, i);
        // Skipped silently: the caller has already warned about non-string elements, and this loop
        // runs once per module, so a warning here would repeat for each of them.
        if (e == nullptr || e[0] == '\0')
            continue;
        const bool negate = e[0] == '!';
        const char *name = negate ? e + 1 : e;
        bool match;
        // The two reserved words are tested before module names. "!all" therefore deselects
        // everything chosen so far, and "!none" matches nothing and changes nothing.
        if (strcmp(name, "all") == 0)
            match = true;
        else if (strcmp(name, "none") == 0)
            match = false;
        else
            match = strlen(name) == module->name_len &&
                    memcmp(name, module->name, module->name_len) == 0;
        // An element that does not match leaves the state as earlier elements set it.
        if (match)
            selected = !negate;
    }
    return selected;
}

}  // namespace

int quiven_modules_select_from(const quiven_env *env, const quiven_conf *conf,
                               const quiven_module *const *table, uint32_t count,
                               quiven_list *selected)
{
    uint32_t elems = 0;
    const config_setting_t *mask = quiven_conf_modules_mask(conf, &elems);
    // A separate loop ahead of the selection keeps the warnings at one per bad element, however
    // many modules the table has.
    for (uint32_t i = 0; mask != nullptr && i < elems; i++)
        if (quiven_conf_modules_mask_elem(mask, i) == nullptr)
            JLOG(env->log, JLOG_WARN, "main", "modules_mask[%u] is not a string, ignored", i);

    // Both bounds apply, whichever is reached first. A mask that is present but has no elements
    // selects no module, unlike a missing mask.
    for (uint32_t i = 0; i < count && table[i] != nullptr; i++) {
        const quiven_module *m = table[i];
        if (mask != nullptr && !mask_selects(mask, elems, m))
            continue;
        // The list stores plain pointers, hence the cast. The passes read them back as const, and
        // the records stay static data that the list does not own.
        if (quiven_list_add(env, selected, const_cast<quiven_module *>(m)) != 0)
            return -1;
    }
    return 0;
}

int quiven_modules_select(const quiven_env *env, const quiven_conf *conf, quiven_list *selected)
{
    return quiven_modules_select_from(env, conf, quiven_module_registry, quiven_module_count,
                                      selected);
}

// ---- load states and passes -------------------------------------------------

quiven_shm_loader_slot *quiven_shm_loader_slot_of(quiven_shm_loader *loader,
                                                  const quiven_module *module)
{
    // The bound is the module count, not a size kept in the loader, so the slot array must hold at
    // least that many slots.
    if (loader->modules == nullptr || module->index >= quiven_module_count)
        return nullptr;
    return &loader->modules[module->index];
}

void quiven_modules_states_clear(quiven_shm_loader *loader, const quiven_list *selected)
{
    quiven_list_iter it;
    quiven_list_iter_init(&it, selected);
    while (quiven_list_iter_has_next(&it)) {
        auto *m = static_cast<const quiven_module *>(quiven_list_iter_next(&it));
        // The mask keeps the upper four bits of the state byte and leaves the offset untouched. A
        // module without a slot is passed over here, whereas the passes below fail on it.
        if (quiven_shm_loader_slot *s = quiven_shm_loader_slot_of(loader, m))
            s->state &= static_cast<uint8_t>(~QUIVEN_MODULE_STATE_BITS);
    }
}

namespace {

// A selected module without a slot: the table was not numbered, or a
// record that is not in it was selected.
int no_slot(jlog *log, const quiven_module *m)
{
    JLOG(log, JLOG_ERR, "main", "module %s has no slot", m->name);
    quiven_set_last_error(QUIVEN_ERR_INTERNAL);
    return -1;
}

// Records the outcome of a shm_read: -4 absent, 0 loaded.
void note_read(quiven_shm_loader_slot *s, int r)
{
    // Setting one bit drops the other, which keeps the two exclusive: present and loaded is 0x06,
    // and a later -4 turns it into 0x0A. Any result other than 0 and -4 changes nothing.
    if (r == -4)
        s->state = static_cast<uint8_t>((s->state & ~QUIVEN_MODULE_LOADED) | QUIVEN_MODULE_ABSENT);
    else if (r == 0)
        s->state = static_cast<uint8_t>((s->state & ~QUIVEN_MODULE_ABSENT) | QUIVEN_MODULE_LOADED);
}

// Calls step (module, slot) for each selected module in list order; -1 at
// the first module without a slot or whose step fails.
template <typename Step>
int walk_selected(quiven_shm_loader *loader, const quiven_list *selected, jlog *log, Step step)
{
    quiven_list_iter it;
    quiven_list_iter_init(&it, selected);
    while (quiven_list_iter_has_next(&it)) {
        auto *m = static_cast<const quiven_module *>(quiven_list_iter_next(&it));
        quiven_shm_loader_slot *s = quiven_shm_loader_slot_of(loader, m);
        // Checked before the step runs, so the steps can use the slot without testing it.
        if (s == nullptr)
            return no_slot(log, m);
        // Any non-zero result stops the walk and comes out as -1, so a module returning 2 is
        // reported the same way.
        if (step(m, s) != 0)
            return -1;
    }
    return 0;
}

}  // namespace

int quiven_modules_init_pass(quiven_handle *handle, quiven_shm_loader *loader,
                             const quiven_list *selected, jlog *log)
{
    auto step = [&](const quiven_module *m, quiven_shm_loader_slot *s) {
        int r = 0;
        // init takes precedence: a module that has both operations gets only init called here. A
        // module with neither keeps r at 0 and still becomes present.
        if (m->init != nullptr)
            r = m->init(handle, loader, log);
        else if (m->shm_write != nullptr && (loader->flags & QUIVEN_LOADER_SHM_WRITING) != 0)
            r = m->shm_write(handle, loader, log);
        // Set only after the step succeeded. While a module's init runs, the selected modules
        // before it are already present, but it and those after it are not, so requiring one of
        // these gives -4.
        if (r == 0)
            s->state |= QUIVEN_MODULE_PRESENT;
        return r;
    };
    return walk_selected(loader, selected, log, step);
}

int quiven_modules_read_pass(quiven_handle *handle, quiven_shm_loader *loader,
                             const quiven_list *selected, jlog *log)
{
    auto step = [&](const quiven_module *m, quiven_shm_loader_slot *s) {
        // Not an error: the module is simply left out of this pass and its state stays as it was.
        if ((s->state & QUIVEN_MODULE_PRESENT) == 0 || m->shm_read == nullptr)
            return 0;
        // The loaded bit is not consulted, so a module already read through a require call during
        // initialisation is read again here.
        const int r = m->shm_read(handle, loader, log);
        if (r != 0 && r != -4)
            return -1;
        note_read(s, r);
        return 0;
    };
    return walk_selected(loader, selected, log, step);
}

int quiven_modules_after_load_pass(quiven_handle *handle, quiven_shm_loader *loader,
                                   quiven_list *selected, jlog *log)
{
    while (quiven_list_count(selected) != 0) {
        // The module leaves the list before anything is checked or called, so on failure the list
        // holds only the modules after the failing one.
        auto *m = static_cast<const quiven_module *>(quiven_list_pop_head(loader->mem, selected));
        quiven_shm_loader_slot *s = quiven_shm_loader_slot_of(loader, m);
        if (s == nullptr)
            return no_slot(log, m);
        if ((s->state & QUIVEN_MODULE_PRESENT) == 0 || m->after_load == nullptr)
            continue;
        if (m->after_load(handle, loader->conf, log) != 0)
            return -1;
    }
    return 0;
}

// Lets a module pull in a dependency ahead of the read pass. The tests go from cheapest answer to
// actual reading, and their order matters: presence comes first, since the other bits mean nothing
// for a module that was not initialised.
int quiven_handle_module_require(quiven_handle *handle, jlog *log, const quiven_module *module,
                                 quiven_shm_loader *loader)
{
    quiven_shm_loader_slot *s = quiven_shm_loader_slot_of(loader, module);
    // A missing slot counts as "not available" here and is not logged, while the passes treat it
    // as an internal error.
    if (s == nullptr || (s->state & QUIVEN_MODULE_PRESENT) == 0)
        return -4;
    if (module->shm_read == nullptr)
        return 0;
    // Absence is remembered: further calls answer -4 without another shm_read until the state is
    // cleared or the read pass runs.
    if ((s->state & QUIVEN_MODULE_ABSENT) != 0)
        return -4;
    // While the heap is still being written an earlier read is not taken as final, so each call
    // reads the object again.
    if ((s->state & QUIVEN_MODULE_LOADED) != 0 && (loader->flags & QUIVEN_LOADER_SHM_WRITING) == 0)
        return 0;
    const int r = module->shm_read(handle, loader, log);
    // A failure such as -1 leaves the bits alone, so the next call tries the read again.
    note_read(s, r);
    return r;
}

// ---- handler lists --------------------------------------------------------

void quiven_handler_list_init(quiven_handler_list *list)
{
    list->head = nullptr;
    // Pointing at head lets the first append use the same store as later ones, with no case for an
    // empty list.
    list->tail = &list->head;
}

void quiven_handler_lists_init(quiven_handler_lists *lists)
{
    for (quiven_handler_list &l : lists->entry_proc)
        quiven_handler_list_init(&l);
    quiven_handler_list_init(&lists->flow_init);
    quiven_handler_list_init(&lists->entry_init);
    quiven_handler_list_init(&lists->entry_finalize);
}

int quiven_handler_list_append(const quiven_env *env, quiven_handler_list *list,
                               quiven_handler_cb callback)
{
    auto *node = static_cast<quiven_handler *>(quiven_mem_malloc(env, sizeof(quiven_handler)));
    if (node == nullptr) {
        JLOG(env->log, JLOG_ERR, "main", "Cannot allocate memory");
        return -1;
    }
    node->callback = callback;
    // The node is complete before it is linked, so the list stays null-terminated. After appending
    // A and then B, head is A, A's next is B and tail is the address of B's next.
    node->next = nullptr;
    *list->tail = node;
    list->tail = &node->next;
    return 0;
}

void quiven_handler_list_release(quiven_mem_handle *mem, quiven_handler_list *list)
{
    quiven_handler *n = list->head;
    while (n != nullptr) {
        // Read before the node is freed, as its memory may not be touched afterwards.
        quiven_handler *next = n->next;
        quiven_mem_free(mem, n);
        n = next;
    }
    // Without this, tail would still point into a freed node. The list can be appended to or
    // released again afterwards.
    quiven_handler_list_init(list);
}

void quiven_handler_lists_release(quiven_mem_handle *mem, quiven_handler_lists *lists)
{
    for (quiven_handler_list &l : lists->entry_proc)
        quiven_handler_list_release(mem, &l);
    quiven_handler_list_release(mem, &lists->flow_init);
    quiven_handler_list_release(mem, &lists->entry_init);
    quiven_handler_list_release(mem, &lists->entry_finalize);
}

int quiven_handler_lists_flow_init_add(const quiven_env *env, quiven_handler_lists *lists,
                                       quiven_flow_init_fn callback)
{
    // Only the member matching the list's kind is set, and whoever walks that list must read the
    // same member.
    quiven_handler_cb cb;
    cb.flow_init = callback;
    return quiven_handler_list_append(env, &lists->flow_init, cb);
}

int quiven_handler_lists_entry_finalize_add(const quiven_env *env, quiven_handler_lists *lists,
                                            quiven_entry_finalize_fn callback)
{
    quiven_handler_cb cb;
    cb.entry_finalize = callback;
    return quiven_handler_list_append(env, &lists->entry_finalize, cb);
}

int quiven_handler_lists_entry_proc_add(const quiven_env *env, quiven_handler_lists *lists,
                                        uint32_t phase, quiven_entry_proc_fn callback)
{
    // The phase indexes the array below, so it is checked first. Being unsigned, a negative
    // argument arrives as a large value and is refused too.
    if (phase >= QUIVEN_ENTRY_PROC_PHASES) {
        JLOG(env->log, JLOG_ERR, "main", "Unknown phase[%u]", phase);
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return -1;
    }
    quiven_handler_cb cb;
    cb.entry_proc = callback;
    return quiven_handler_list_append(env, &lists->entry_proc[phase], cb);
}

// ---- module contexts ------------------------------------------------------

void *quiven_module_ctx_get(void *const *slots, uint32_t count, uint32_t index)
{
    return slots != nullptr && index < count ? slots[index] : nullptr;
}

namespace {

// Stores ctx in the module's slot, releasing a different old context with
// the module's operation Op (free or flow_free) when it has one.
template <auto Op, typename Env>
int ctx_store(void **slots, uint32_t count, const Env *env, const quiven_module *module, void *ctx)
{
    // Nothing is stored or released in this case, so the caller still owns ctx.
    if (slots == nullptr || module->index >= count) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return -1;
    }
    void **slot = &slots[module->index];
    // The comparison with ctx keeps a repeated store from freeing the context that the slot goes
    // on holding. Passing null releases the old context and leaves the slot empty.
    if (*slot != nullptr && *slot != ctx && module->*Op != nullptr)
        (module->*Op)(env, *slot);
    *slot = ctx;
    return 0;
}

template <auto Op, typename Env>
void ctxs_release(void **slots, uint32_t count, const Env *env, const quiven_module *const *table)
{
    for (uint32_t i = 0; slots != nullptr && i < count; i++) {
        void *ctx = slots[i];
        // Emptied before the operation runs, so the slot never holds a released context and a
        // second call finds nothing to release.
        slots[i] = nullptr;
        // The table is read only for slots that hold a context; for those, table[i] must be a
        // valid record.
        if (ctx != nullptr && table[i]->*Op != nullptr)
            (table[i]->*Op)(env, ctx);
    }
}

}  // namespace

int quiven_module_handle_ctx_set(void **slots, uint32_t count, const quiven_module_env *env,
                                 const quiven_module *module, void *ctx)
{
    return ctx_store<&quiven_module::free>(slots, count, env, module, ctx);
}

int quiven_module_flow_ctx_set(void **slots, uint32_t count, const quiven_env *env,
                               const quiven_module *module, void *ctx)
{
    return ctx_store<&quiven_module::flow_free>(slots, count, env, module, ctx);
}

void quiven_module_handle_ctxs_release(void **slots, uint32_t count, const quiven_module_env *env,
                                       const quiven_module *const *table)
{
    ctxs_release<&quiven_module::free>(slots, count, env, table);
}

void quiven_module_flow_ctxs_release(void **slots, uint32_t count, const quiven_env *env,
                                     const quiven_module *const *table)
{
    ctxs_release<&quiven_module::flow_free>(slots, count, env, table);
}

void *quiven_module_entry_ctx_get(const quiven_arraymap *map, uint32_t index)
{
    return quiven_arraymap_get(map, index);
}

// The room an entry's module contexts start with.
constexpr uint32_t kEntryCtxsFirst = 4;

int quiven_module_entry_ctx_set(const quiven_env *env, quiven_arraymap *map,
                                const quiven_module *module, void *ctx)
{
    void *old = quiven_arraymap_get(map, module->index);
    // Null and the same pointer are both left out, so storing a context again does not release it.
    if (old != nullptr && old != ctx && module->entry_free != nullptr)
        module->entry_free(env, old);
    // Replacing a key that is present never allocates, so a failure below
    // cannot leave a released context in the map.  An entry's first context
    // makes room for those of a few more modules at once.
    if ((map->capacity == 0 && quiven_arraymap_init(env, map, kEntryCtxsFirst) != 0) ||
        quiven_arraymap_put(env, map, module->index, ctx) != 0) {
        JLOG(env->log, JLOG_ERR, "main", "Cannot store module context");
        return -1;
    }
    return 0;
}

void quiven_module_entry_ctxs_release(const quiven_env *env, quiven_arraymap *map,
                                      const quiven_module *const *table, uint32_t count)
{
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init(&it, map);
    // Contexts are released while the map is still intact, because the walk reads its entries; the
    // map is emptied only after the loop.
    while (quiven_arraymap_iter_has_next(&it)) {
        uint32_t index;
        void **slot;
        quiven_arraymap_iter_next_kv(&it, &index, &slot);
        if (*slot != nullptr && index < count && table[index]->entry_free != nullptr)
            table[index]->entry_free(env, *slot);
    }
    quiven_arraymap_deinit(env->mem, map);
}
