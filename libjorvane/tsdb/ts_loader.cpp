// The container loader of the custom ruleset (see ts_loader.h for the
// object lifecycle and the queue discipline).

#include "tsdb/ts_loader.h"

#include <msgpuck.h>

#include <orvex.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cinttypes>
#include <cstring>

#include "quiven.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_objtypes.h"
#include "tsdb/ts_records.h"
#include "tsdb/ts_selectors.h"

namespace {

jlog *ld_log(const quiven_ts_loader *l)
{
    return l->params->menv.env.log;
}
const quiven_env *ld_env(const quiven_ts_loader *l)
{
    return &l->params->menv.env;
}
const ts_objtype *type_of(const ts_object *o)
{
    return &ts_objtypes[o->type];
}

void fail36()
{
    quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
}

// ---- the load queue ------------------------------------------------------------

// Links o in before pos, or at the tail when pos is null.
void list_insert(ts_object_list *list, ts_object *pos, ts_object *o)
{
    o->q_next = pos;
    o->q_prev = pos ? pos->q_prev : list->tail;
    if (o->q_prev)
        o->q_prev->q_next = o;
    else
        list->head = o;
    if (pos)
        pos->q_prev = o;
    else
        list->tail = o;
}

ts_object *list_pop(ts_object_list *list)
{
    ts_object *o = list->head;
    if (o == nullptr)
        return nullptr;
    list->head = o->q_next;
    if (list->head)
        list->head->q_prev = nullptr;
    else
        list->tail = nullptr;
    o->q_next = o->q_prev = nullptr;
    return o;
}

// insert_pos may name the very node that is leaving the queue. It is reset here because a later
// list_insert before a popped node would read its cleared links and lose the rest of the queue;
// with a null position, new objects go to the tail.
ts_object *queue_pop(quiven_ts_loader *l)
{
    ts_object *o = list_pop(&l->queue);
    if (o != nullptr && l->insert_pos == o)
        l->insert_pos = nullptr;
    return o;
}

// ---- objects ---------------------------------------------------------------------

void object_free(quiven_ts_loader *l, ts_object *o)
{
    // The object must already be off the load queue or waiting list, since only the loader-wide
    // list is unlinked here. The id table is not touched either, so an object that its ts_id_info
    // still points to must not come here; the callers pass resolved references and released
    // objects without an id.
    quiven_mem_handle *mem = ld_env(l)->mem;
    if (o->all_prev)
        o->all_prev->all_next = o->all_next;
    else
        l->all_head = o->all_next;
    if (o->all_next)
        o->all_next->all_prev = o->all_prev;
    // ready_children counts a subset of children, so a ready child has to leave both counts. A
    // parent at 3 children with 2 ready goes to 2 and 1 when a ready child is freed, and the walk
    // in ts_resolve_object_refs still sees that one child is outstanding.
    if (o->parent) {
        o->parent->children--;
        if (o->state & TS_OBJ_READY)
            o->parent->ready_children--;
    }
    quiven_mem_free(mem, o->props);
    quiven_mem_free(mem, o->known);
    quiven_mem_free(mem, o->deps);
    quiven_mem_free(mem, o);
}

// Relies on deps being sorted in ascending order without duplicates, which deps_merge keeps up. An
// object with no deps is an empty range and gives false.
bool deps_has(const ts_object *o, uint32_t id)
{
    return std::binary_search(o->deps, o->deps + o->ndeps, id);
}

// dst.deps |= {id} ∪ src.deps.  0 or -1 (no memory; dst unchanged).
int deps_merge(const quiven_ts_loader *l, ts_object *dst, uint32_t id, const ts_object *src)
{
    // The worst case is two disjoint sets plus a new id. The sum is formed in 64 bits so that it
    // cannot wrap before the check against the 32-bit counters.
    const uint64_t need = uint64_t{dst->ndeps} + src->ndeps + 1;
    if (need > UINT32_MAX)
        return -1;
    auto *out = static_cast<uint32_t *>(quiven_mem_malloc(ld_env(l), need * sizeof(uint32_t)));
    if (out == nullptr)
        return -1;
    uint32_t *end = std::set_union(dst->deps, dst->deps + dst->ndeps, src->deps,
                                   src->deps + src->ndeps, out);
    // and the id itself
    uint32_t *at = std::lower_bound(out, end, id);
    // The extra slot counted in need leaves room for this shift. With dst {2,5}, src {5,9} and id
    // 7, need is 5, the union is {2,5,9}, and 7 goes in at index 2 to give {2,5,7,9}: ndeps is 4
    // and deps_cap 5. An id that the union already holds is not added twice.
    if (at == end || *at != id) {
        std::move_backward(at, end, end + 1);
        *at = id;
        end++;
    }
    // The old array is dropped only after the new one is complete, as set_union has been reading
    // from it. This is also what leaves dst unchanged on the failure paths above.
    quiven_mem_free(ld_env(l)->mem, dst->deps);
    dst->deps = out;
    dst->ndeps = static_cast<uint32_t>(end - out);
    dst->deps_cap = static_cast<uint32_t>(need);
    return 0;
}

// The key is the four raw bytes of the id, the same form that ts_register_id stores. Null means
// that neither an object nor a reference has mentioned the id so far.
ts_id_info *id_find(const quiven_ts_loader *l, uint32_t id)
{
    return static_cast<ts_id_info *>(
        quiven_hashmap_get(&l->ids, reinterpret_cast<const char *>(&id), sizeof(id)));
}

// The names of the object's type and those of its ancestors, joined by
// "<=", into buf (cut short when it does not fit).
const char *type_path(const ts_object *o, char *buf, size_t size)
{
    size_t n = 0;
    buf[0] = '\0';
    for (const ts_object *a = o; a != nullptr; a = a->parent) {
        const int w = snprintf(buf + n, size - n, "%s%s", a == o ? "" : "<=", type_of(a)->name);
        // snprintf returns the length it wanted to write, so a value that reaches the space left
        // means the name was cut. The buffer is still terminated at that point, and stopping keeps
        // n below size, so that size - n cannot wrap.
        if (w < 0 || static_cast<size_t>(w) >= size - n)
            break;
        n += static_cast<size_t>(w);
    }
    return buf;
}

}  // namespace


// Hands out the whole module environment from the load parameters, not just the log inside it.
quiven_module_env *quiven_ts_loader_log_get(quiven_ts_loader *loader)
{
    return &loader->params->menv;
}

// ---- MessagePack helpers ------------------------------------------------------------

int64_t mp_decode_int_uint(const char **cursor)
{
    // msgpuck has separate decoders for the two integer encodings, so the type byte picks one. The
    // caller must have checked that the value is an integer. An unsigned value above INT64_MAX
    // comes out negative after the cast.
    if (mp_typeof(**cursor) == MP_UINT)
        return static_cast<int64_t>(mp_decode_uint(cursor));
    return mp_decode_int(cursor);
}

// The hint position lives in the loader, so it carries over from one skip to the next instead of
// starting again for each value.
void ts_mp_skip(const char **cursor, quiven_ts_loader *loader)
{
    jorvane_mp_next(cursor, &loader->hint_pos, loader->hints);
}

// Accepts 0 to 4294967294; UINT32_MAX itself is refused. The output is written only on success. A
// value of the wrong type leaves the cursor where it was, while one that is too big has already
// been consumed.
int ts_decode_id(const char **cursor, uint32_t *id, jlog *log)
{
    if (mp_typeof(**cursor) != MP_UINT) {
        JLOG(log, JLOG_ERR, "ts", "identifier type is not an uint");
        fail36();
        return -1;
    }
    const uint64_t v = mp_decode_uint(cursor);
    if (v >= UINT32_MAX) {
        JLOG(log, JLOG_ERR, "ts", "too big identifier value[%" PRIu64 "]", v);
        fail36();
        return -1;
    }
    *id = static_cast<uint32_t>(v);
    return 0;
}

// Turns a property key of the payload into its legend entry. Two checks are needed because the
// slots may have gaps: a legend with just the codes 0 and 3 makes four slots, so code 4 fails the
// range check, while code 2 is in range but its slot is still marked unused.
const ts_legend_key *quiven_ts_decode_key(const char **cursor, const char *what,
                                          quiven_ts_loader *loader)
{
    jlog *log = ld_log(loader);
    const mp_type t = mp_typeof(**cursor);
    if (t != MP_UINT) {
        JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of %s", static_cast<unsigned>(t), what);
        fail36();
        return nullptr;
    }
    const uint64_t code = mp_decode_uint(cursor);
    if (code >= loader->keys_count) {
        JLOG(log, JLOG_ERR, "ts", "invalid key value[%" PRIu64 "] of %s", code, what);
        fail36();
        return nullptr;
    }
    const ts_legend_key *k = &loader->keys[code];
    if (k->code == TS_CODE_UNUSED) {
        JLOG(log, JLOG_ERR, "ts", "unregistered key value[%" PRIu64 "] of %s", code, what);
        fail36();
        return nullptr;
    }
    return k;
}

// ---- heap records ---------------------------------------------------------------------

int64_t action_alloc(jlog *log, quiven_heap *heap, uint32_t number, uint8_t origin)
{
    const int64_t off = quiven_heap_reserve(heap, sizeof(quiven_ts_action), log);
    if (off < 0) {
        JLOG(log, JLOG_ERR, "ts", "memory allocation error for general ruleset action");
        return -1;
    }
    JLOG(log, JLOG_TRACE, "ts", "action alloc %" PRId64, off);
    quiven_ts_action a{};
    // Only the low two bits of origin are kept, and they land in bits 4 and 5 beside the kind. An
    // origin of 2 adds 0x20; an origin of 5 is masked to 1 and adds 0x10.
    a.kind_origin = static_cast<uint8_t>(TS_ACTION_KIND_SELECTOR | ((origin & 0x3) << 4));
    a.number = number;
    a.condition_id = TS_CONDITION_NONE;
    a.target = QUIVEN_HEAP_NONE;
    // The record is built on the stack and copied bytewise, which asks nothing of the alignment of
    // off. Callers get the heap offset rather than a pointer.
    memcpy(heap->base + off, &a, sizeof(a));
    return off;
}

// A negative offset is passed through as it came and no memory is touched in that case.
int64_t ts_heap_reserve_zero(quiven_heap *heap, uint64_t n, uint64_t align, jlog *log)
{
    const int64_t off = quiven_heap_reserve_aligned(heap, n, align, log);
    if (off >= 0)
        memset(heap->base + off, 0, n);
    return off;
}

// Copies size bytes from init into a new block aligned to 8, so init must point to at least that
// many readable bytes. The caller supplies the log text for a failed reservation and receives -1.
int64_t ts_heap_record_new(quiven_ts_loader *loader, const void *init, uint64_t size, const char *fail_msg)
{
    quiven_heap *heap = loader->params->menv.heap;
    const int64_t off = ts_heap_reserve_zero(heap, size, 8, ld_log(loader));
    if (off < 0) {
        JLOG(ld_log(loader), JLOG_ERR, "ts", "%s", fail_msg);
        return -1;
    }
    memcpy(heap->base + off, init, size);
    return off;
}

// On success the cursor stands on the first element and n is at least 1. On failure the cursor is
// left alone, though n has been set to 0 when the array was empty. A null what selects the shorter
// type message.
int ts_nonempty_array(const char *value, const char *what, const char *empty_msg, quiven_ts_loader *loader,
                      const char **cursor, uint32_t *n)
{
    const char *c = value;
    if (mp_typeof(*c) != MP_ARRAY) {
        if (what != nullptr)
            JLOG(ld_log(loader), JLOG_ERR, "ts", "invalid type[%u] of %s", static_cast<unsigned>(mp_typeof(*c)), what);
        else
            JLOG(ld_log(loader), JLOG_ERR, "ts", "not an array[%u]", static_cast<unsigned>(mp_typeof(*c)));
        return ts_fail_structure();
    }
    *n = mp_decode_array(&c);
    if (*n == 0) {
        JLOG(ld_log(loader), JLOG_ERR, "ts", "%s", empty_msg);
        return ts_fail_structure();
    }
    *cursor = c;
    return 0;
}

// The value argument carries a heap offset dressed as a pointer. It is cast back to an integer and
// must not be dereferenced.
int ts_shm_write_offset(int64_t slot, void *value, quiven_heap *heap, void *)
{
    return quiven_heap_store(heap, slot, static_cast<int64_t>(reinterpret_cast<intptr_t>(value)))
               ? 0
               : -1;
}

// Sets the same error as fail36 but also returns -1, so a caller can report and leave in one
// statement.
int ts_fail_structure()
{
    quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
    return -1;
}

int ts_fail_internal()
{
    quiven_set_last_error(QUIVEN_ERR_INTERNAL);
    return -1;
}

int ts_storeshm_tag_item(int64_t slot, const char *value, quiven_heap *heap,
                         quiven_ts_loader *loader)
{
    const char *end = value;
    // Skipping a copy of the pointer gives the encoded length, so the item is stored with its
    // MessagePack header. The string "ab" is encoded as a2 61 62 and takes 3 bytes, not 2.
    ts_mp_skip(&end, loader);
    const auto len = static_cast<size_t>(end - value);
    // The value lies in the mapped file, never in the heap being written.
    const int64_t s = quiven_str_to_shm(heap, value, len, ld_log(loader));
    if (s < 0 || !quiven_heap_store(heap, slot, s)) {
        JLOG(ld_log(loader), JLOG_ERR, "ts", "Cannot allocate data of[%zu]", len);
        return -1;
    }
    return 0;
}

// Accepts the serialized scanner as either a string or a binary value. A value of another type is
// reported as a structure error, while a failed unpack sets the out-of-memory code; both return
// null.
orvex_scanner *ts_load_p_regexp_data(const char *value, quiven_ts_loader *loader)
{
    jlog *log = ld_log(loader);
    const mp_type t = mp_typeof(*value);
    if (t != MP_STR && t != MP_BIN) {
        JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of p_regexp_data", static_cast<unsigned>(t));
        fail36();
        return nullptr;
    }
    uint32_t len;
    const char *c = value;
    const char *bytes = t == MP_STR ? mp_decode_str(&c, &len) : mp_decode_bin(&c, &len);
    orvex_scanner *sc = orvex_scanner_unpack(bytes, len);
    if (sc == nullptr) {
        JLOG(log, JLOG_ERR, "ts", "could not unpack serialized regexp: %s", strerror(errno));
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
    }
    return sc;
}

int64_t ts_p_regexp_alloc(quiven_ts_loader *loader, const orvex_scanner *scanner)
{
    jlog *log = ld_log(loader);
    size_t len = 0;
    void *image = orvex_scanner_save(scanner, &len);
    if (image == nullptr) {
        JLOG(log, JLOG_ERR, "ts", "cannot save scanner: %s", strerror(errno));
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return -1;
    }
    const int64_t off = quiven_str_to_shm(loader->params->menv.heap, static_cast<const char *>(image),
                                          len, log);
    // The heap has its own copy by now, so the temporary image goes whether or not the copy
    // worked. It came from the regexp library and not from the quiven allocator, hence plain free.
    free(image);
    if (off < 0)
        JLOG(log, JLOG_ERR, "ts", "cannot allocate memory");
    return off;
}

ts_pattern_info *pattern_info_alloc(const quiven_env *env, const char *text, uint64_t len,
                                    uint32_t str_flags, uint32_t value)
{
    auto *p = static_cast<ts_pattern_info *>(quiven_mem_calloc(env, 1, sizeof(ts_pattern_info)));
    // The order of the two tests matters: the text is initialised only once the record exists.
    // Either failure leaves through the same branch.
    if (p == nullptr || quiven_xstr_init(env, &p->text, text, len, str_flags) != 0) {
        JLOG(env->log, JLOG_ERR, "ts", "could not allocate memory");
        quiven_mem_free(env->mem, p);
        return nullptr;
    }
    p->value = value;
    return p;
}

void pattern_info_free(quiven_mem_handle *mem, ts_pattern_info *info)
{
    if (info == nullptr)
        return;
    // The text is a member of the record, so its storage has to be released before the record
    // itself.
    quiven_xstr_deinit(mem, &info->text);
    quiven_mem_free(mem, info);
}

// ---- queueing objects ---------------------------------------------------------------------

int ts_add_object(uint8_t type, quiven_ts_loader *loader, const char *value, int64_t target)
{
    jlog *log = ld_log(loader);
    if (type == TS_OBJ_NONE || type >= TS_OBJTYPES) {
        JLOG(log, JLOG_ERR, "ts", "object type is unknown");
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return -1;
    }
    auto *o = static_cast<ts_object *>(quiven_mem_calloc(ld_env(loader), 1, sizeof(ts_object)));
    if (o == nullptr) {
        JLOG(log, JLOG_ERR, "ts", "memory allocation error for a general ruleset object");
        return -1;
    }
    const ts_objtype *t = &ts_objtypes[type];
    // The table has one slot for each key id from key_first up to but not including key_end. With
    // key_first 10 and key_end 14 there are four slots, and key 12 uses slot 2. ts_load_property
    // and ts_object_property_get index it the same way.
    if (t->keys_allowed > 0) {
        o->known = static_cast<ts_property **>(
            quiven_mem_calloc(ld_env(loader), t->key_end - t->key_first, sizeof(ts_property *)));
        if (o->known == nullptr) {
            JLOG(log, JLOG_ERR, "ts",
                 "memory allocation error for known_properties of a general ruleset object");
            quiven_mem_free(ld_env(loader)->mem, o);
            return -1;
        }
    }
    o->type = type;
    o->state = TS_OBJ_PENDING;
    // Only the pointer into the payload is kept, so the buffer must stay in place until the object
    // has been loaded.
    o->value = value;
    o->target = target;
    // The parent is whichever object is running its onload, as set by ts_load_object or
    // ts_load_array; the root has none and stays at depth 0. The child is counted here, while the
    // parent is still pending, so the parent cannot be taken for complete before its children have
    // been loaded.
    o->parent = loader->parent;
    if (o->parent) {
        o->parent->children++;
        o->depth = o->parent->depth + 1;
    }
    o->all_next = loader->all_head;
    if (loader->all_head)
        loader->all_head->all_prev = o;
    loader->all_head = o;
    list_insert(&loader->queue, loader->insert_pos, o);
    return 0;
}

// The object type follows from the property's key. A key that maps to no object type is turned
// down by the range check in ts_add_object.
int ts_add_object_by_key(int64_t target, const ts_property *prop, void *, quiven_ts_loader *loader)
{
    return ts_add_object(ts_key_objtype(prop->key_id), loader, prop->value, target);
}

int ts_add_lomentry_object(int64_t target, const char *value, void *, quiven_ts_loader *loader)
{
    return ts_add_object(TS_OBJ_LOMENTRY, loader, value, target);
}

// Null stands for both a key that the legend does not contain and one that this object lacks. The
// result points into the object's own props, so it is valid only as long as the object is.
const ts_property *ts_object_property_get(uint32_t key_id, const ts_object *obj,
                                          const quiven_ts_loader *loader)
{
    if (key_id >= TS_KEYS || loader->keys_by_id[key_id] == nullptr)
        return nullptr;
    const ts_objtype *t = type_of(obj);
    // Types that take any key do not have their known table filled by ts_load_property, so their
    // properties are found by a linear scan. Other types are looked up directly, and the range
    // check there must come before the unsigned subtraction.
    if (t->any_key) {
        for (uint32_t i = 0; i < obj->nprops; i++)
            if (obj->props[i].key_id == key_id)
                return &obj->props[i];
        return nullptr;
    }
    if (obj->known == nullptr || key_id < t->key_first || key_id >= t->key_end)
        return nullptr;
    return obj->known[key_id - t->key_first];
}

// ---- ids and references ---------------------------------------------------------------------

namespace {

// Called with an object when the object shows up first, and with null when a reference does. In
// the null case the entry is a placeholder counted in unresolved, until ts_load_id fills it in and
// takes the count back.
int ts_register_id(quiven_ts_loader *loader, uint32_t id, ts_object *obj)
{
    auto *info = static_cast<ts_id_info *>(quiven_mem_calloc(ld_env(loader), 1, sizeof(ts_id_info)));
    if (info == nullptr) {
        JLOG(ld_log(loader), JLOG_ERR, "ts", "memory allocation error for an object");
        return -1;
    }
    info->id = id;
    info->obj = obj;
    if (quiven_hashmap_put(ld_env(loader), &loader->ids, reinterpret_cast<const char *>(&info->id),
                           sizeof(info->id), info, QUIVEN_HASHMAP_PUT_UNIQUE) != 0) {
        JLOG(ld_log(loader), JLOG_ERR, "ts", "memory allocation error for an object");
        quiven_mem_free(ld_env(loader)->mem, info);
        return -1;
    }
    if (obj == nullptr)
        loader->unresolved++;
    return 0;
}

// The nearest common ancestor of a and b (either one itself included), or
// null when they lie in different trees.
ts_object *common_ancestor(ts_object *a, ts_object *b)
{
    // The deeper side climbs first, then both climb in step. From depths 5 and 3, a goes up two
    // levels and from then on the two are compared level by level. In different trees both run out
    // together, and null equals null gives the null result.
    while (a && b && a->depth > b->depth)
        a = a->parent;
    while (a && b && b->depth > a->depth)
        b = b->parent;
    while (a && b && a != b) {
        a = a->parent;
        b = b->parent;
    }
    return a == b ? a : nullptr;
}

// R refers to T, which contains it: a link to a parent.
int ts_chk_ref_loops(quiven_ts_loader *loader, ts_object *r, ts_object *t)
{
    // The nearest common ancestor is t itself exactly when t is r or lies on its parent chain.
    if (common_ancestor(r, t) != t)
        return 0;
    JLOG(ld_log(loader), JLOG_ERR, "ts", "detected link to a parent object id[%u]", t->id);
    fail36();
    return -1;
}

// Binds reference r to target t and counts r as ready in its parent. It neither frees r nor walks
// upward; the caller does both, by way of object_free and ts_resolve_object_refs on the parent.
int ts_resolve_ref_target(quiven_ts_loader *loader, ts_object *r, ts_object *t)
{
    jlog *log = ld_log(loader);
    if (!(r->state & TS_OBJ_HAS_REF) || (r->state & TS_OBJ_READY) || type_of(r)->ref == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return -1;
    }
    if (r->type != t->type) {
        JLOG(log, JLOG_ERR, "ts", "reference object type mismatch [%u] != [%u] for id[%u]",
             r->type, t->type, r->ref_id);
        fail36();
        return -1;
    }
    if (ts_chk_ref_loops(loader, r, t) != 0)
        return -1;
    // Here deps holds the ids of objects that reach this one through references. If object 1
    // refers to 2, then 2 gets deps {1}. Should 2 also refer to 1, the walk from that reference
    // meets 2 as an ancestor, finds 1 in its deps and reports the cycle. A target without
    // references below it cannot lead back, so the step is skipped for it.
    if (t->state & TS_OBJ_REF_BELOW) {
        ts_object *n = common_ancestor(r, t);
        // The walk ends below the common ancestor, because from there upward the objects already
        // contain t. Ancestors without an id are passed over, since no reference can name them.
        for (ts_object *a = r->parent; a != nullptr && a != n; a = a->parent) {
            if (!(a->state & TS_OBJ_HAS_ID) || type_of(a)->ref == nullptr)
                continue;
            if (deps_has(a, t->id)) {
                JLOG(log, JLOG_ERR, "ts",
                     "detected cycle with parent object id[%u] for reference id[%u]", a->id, t->id);
                fail36();
                return -1;
            }
            if (deps_merge(loader, t, a->id, a) != 0)
                return -1;
        }
    }
    if (type_of(r)->ref(r, t, loader) != 0)
        return -1;
    // The flags change only after the type's ref callback has succeeded, and the parent's count
    // rises together with READY. object_free relies on that pairing when it lowers the count
    // again.
    r->state = static_cast<uint8_t>((r->state | TS_OBJ_READY) & ~TS_OBJ_PENDING);
    if (r->parent)
        r->parent->ready_children++;
    return 0;
}

// Ids share one table across object types, so two objects of different types cannot both hold id
// 7. An entry without an object was made by an earlier reference and is completed here. The
// references waiting on it stay queued until the object becomes ready.
int ts_load_id(quiven_ts_loader *loader, ts_object *o, const char **cursor)
{
    jlog *log = ld_log(loader);
    if (o->state & TS_OBJ_HAS_ID) {
        JLOG(log, JLOG_ERR, "ts", "id is already present for object type[%u]", o->type);
        fail36();
        return -1;
    }
    uint32_t id;
    if (ts_decode_id(cursor, &id, log) != 0)
        return -1;
    // Only objects that can be referred to keep an id; on any other type
    // the id is checked and ignored.
    if (type_of(o)->ref == nullptr)
        return 0;
    o->id = id;
    o->state |= TS_OBJ_HAS_ID;
    ts_id_info *info = id_find(loader, id);
    if (info == nullptr)
        return ts_register_id(loader, id, o);
    if (info->obj != nullptr) {
        JLOG(log, JLOG_ERR, "ts", "duplicated id[%u]", id);
        fail36();
        return -1;
    }
    info->obj = o;
    loader->unresolved--;
    return 0;
}

int ts_load_ref_simple(quiven_ts_loader *loader, ts_object *o, const char **cursor, uint32_t index)
{
    jlog *log = ld_log(loader);
    if (type_of(o)->ref == nullptr) {
        JLOG(log, JLOG_ERR, "ts", "references are not supported for object type[%u]", o->type);
        fail36();
        return -1;
    }
    // Together with the check at the top of the loop in ts_load_object, this makes the reference
    // the sole property of its map: it must come first, and nothing may follow it.
    if (index != 0) {
        JLOG(log, JLOG_ERR, "ts", "reference should be the first property for object type[%u]",
             o->type);
        fail36();
        return -1;
    }
    if (ts_decode_id(cursor, &o->ref_id, log) != 0)
        return -1;
    o->state |= TS_OBJ_HAS_REF;
    // Marks are set upward without gaps, so the first ancestor that already has one proves that
    // those above it have it too. ts_resolve_ref_target uses the mark to decide whether it must
    // look for cycles.
    for (ts_object *a = o->parent; a != nullptr && !(a->state & TS_OBJ_REF_BELOW); a = a->parent)
        a->state |= TS_OBJ_REF_BELOW;
    // There are three outcomes. An unknown id gets a placeholder, and the reference waits on it; a
    // known id whose object is not ready also makes it wait; a ready target is bound at once.
    ts_id_info *info = id_find(loader, o->ref_id);
    if (info == nullptr) {
        if (ts_register_id(loader, o->ref_id, nullptr) != 0)
            return -1;
        info = id_find(loader, o->ref_id);
    } else if (info->obj != nullptr && (info->obj->state & TS_OBJ_READY)) {
        return ts_resolve_ref_target(loader, o, info->obj);
    }
    // The waiting list uses the same q_next and q_prev links as the load queue. That works because
    // the object was popped from the queue before it was loaded, and it can be on one of the two
    // lists at a time.
    list_insert(&info->waiting, nullptr, o);
    return 0;
}

// ---- readiness ---------------------------------------------------------------------------------

// Walks up from `from` making ready every object whose children are all
// ready (running onready, and resolving the references that wait for its
// id), then releases from `from` upward what nothing can refer to any more.
// References resolved on the way start walks of their own, kept on a work
// list instead of recursing.
int ts_resolve_object_refs(quiven_ts_loader *loader, ts_object *from)
{
    // The work list: reference parents still to walk from.  Each walk pushes
    // at most the references it resolves, each of which is resolved once.
    ts_object *work_inline[16];
    ts_object **work = work_inline;
    uint64_t nwork = 0, cap = 16;
    int rc = 0;
    // An object on the work list is never released before it is walked, and
    // is on it at most once.
    auto push = [&](ts_object *o) -> bool {
        if (o->state & TS_OBJ_IN_WORK)
            return true;
        // The list starts in the inline array and doubles into allocated memory, from 16 to 32 and
        // so on. The inline array must not be freed, hence the comparison before the old block is
        // released.
        if (nwork == cap) {
            void *grown = quiven_mem_malloc(ld_env(loader), 2 * cap * sizeof(ts_object *));
            if (grown == nullptr)
                return false;
            memcpy(grown, work, nwork * sizeof(ts_object *));
            if (work != work_inline)
                quiven_mem_free(ld_env(loader)->mem, work);
            work = static_cast<ts_object **>(grown);
            cap *= 2;
        }
        o->state |= TS_OBJ_IN_WORK;
        work[nwork++] = o;
        return true;
    };
    if (!push(from))
        return -1;
    while (rc == 0 && nwork > 0) {
        ts_object *o = work[--nwork];
        // The flag is cleared before the walk, so the same object can be queued again if a later
        // resolution completes another of its references.
        o->state &= static_cast<uint8_t>(~TS_OBJ_IN_WORK);
        for (ts_object *cur = o; cur != nullptr;) {
            // A ready object has been counted in its parent already, and counting it twice would
            // break the comparison. A pending one may still gain children, and a reference is made
            // ready by ts_resolve_ref_target instead. With 3 children and 2 ready the walk stops
            // here; the walk that readies the third child comes past again and goes on.
            if ((cur->state & TS_OBJ_READY) || (cur->state & TS_OBJ_PENDING) ||
                (cur->state & TS_OBJ_HAS_REF) || cur->ready_children != cur->children)
                break;
            const ts_objtype *t = type_of(cur);
            if (t->onready != nullptr && t->onready(cur, loader) != 0) {
                rc = -1;
                break;
            }
            if (cur->state & TS_OBJ_HAS_ID) {
                ts_id_info *info = id_find(loader, cur->id);
                while (ts_object *r = info ? list_pop(&info->waiting) : nullptr) {
                    if (ts_resolve_ref_target(loader, r, cur) != 0) {
                        rc = -1;
                        break;
                    }
                    // The parent is read before r is freed. Losing the reference may have been the
                    // last thing the parent was waiting for, so it goes on the work list for a
                    // walk of its own.
                    ts_object *p = r->parent;
                    object_free(loader, r);
                    if (p != nullptr && !push(p)) {
                        rc = -1;
                        break;
                    }
                }
                if (rc != 0)
                    break;
            }
            // READY is set after the waiting list has been drained. From then on
            // ts_load_ref_simple binds new references straight away instead of queueing them, so
            // none is left behind on the list.
            cur->state |= TS_OBJ_READY;
            cur = cur->parent;
            if (cur)
                cur->ready_children++;
        }
        // Release what has neither children nor an id, from o upward.
        for (ts_object *cur = o; rc == 0 && cur != nullptr;) {
            // An object with an id is kept because later references may still name it, and that
            // keeps its ancestors too, since their child count stays above zero. An object on the
            // work list is kept because the list holds a pointer to it. Freeing a child lowers the
            // parent's count, which is what lets the loop carry on upward.
            if (!(cur->state & TS_OBJ_READY) || cur->children != 0 ||
                (cur->state & (TS_OBJ_HAS_ID | TS_OBJ_IN_WORK)))
                break;
            ts_object *p = cur->parent;
            object_free(loader, cur);
            cur = p;
        }
    }
    // Entries remain here only after a failure. Their flags are cleared so that no object claims
    // to be on a list that no longer exists.
    for (uint64_t i = 0; i < nwork; i++)
        work[i]->state &= static_cast<uint8_t>(~TS_OBJ_IN_WORK);
    if (work != work_inline)
        quiven_mem_free(ld_env(loader)->mem, work);
    return rc;
}

// ---- properties and objects ------------------------------------------------------------------

int ts_load_property(quiven_ts_loader *loader, ts_object *o, const ts_legend_key *key,
                     const char **cursor, uint32_t nentries)
{
    jlog *log = ld_log(loader);
    const ts_objtype *t = type_of(o);
    const uint8_t k = key->key_id;
    const bool allowed = k < TS_KEYS && (t->keys[k] & TS_KEY_ALLOWED);
    if (allowed || t->any_key) {
        // Repeated keys are refused below, so this counts distinct required keys. That is why
        // ts_object_validate can compare a single number with keys_required.
        if (allowed && (t->keys[k] & TS_KEY_REQUIRED))
            o->mandatory++;
        if (t->any_key) {
            if (loader->seen_codes == nullptr) {
                loader->seen_codes = static_cast<uint64_t *>(
                    quiven_mem_calloc(ld_env(loader), 65536 / 64, sizeof(uint64_t)));
                if (loader->seen_codes == nullptr)
                    return -1;
            }
            // One bit per legend code: code 130 is bit 2 of word 2. The 1024 words cover the full
            // 16-bit range of codes.
            uint64_t &w = loader->seen_codes[key->code / 64];
            const uint64_t bit = uint64_t{1} << (key->code % 64);
            if (w & bit) {
                JLOG(log, JLOG_ERR, "ts", "property key[%u] is already present", key->code);
                fail36();
                return -1;
            }
            w |= bit;
        } else if (o->known[k - t->key_first] != nullptr) {
            JLOG(log, JLOG_ERR, "ts", "property key[%u] is already present", key->code);
            fail36();
            return -1;
        }
        // The array is sized once from the number of map entries, which is the most properties the
        // object can get. It is not resized afterwards, so the pointers kept in known stay valid.
        if (o->props == nullptr) {
            o->props = static_cast<ts_property *>(
                quiven_mem_calloc(ld_env(loader), nentries, sizeof(ts_property)));
            if (o->props == nullptr) {
                JLOG(log, JLOG_ERR, "ts", "cannot allocate memory for properties");
                return -1;
            }
        }
        ts_property *p = &o->props[o->nprops++];
        p->code = key->code;
        p->key_id = k;
        p->value = *cursor;
        if (!t->any_key)
            o->known[k - t->key_first] = p;
    } else if (loader->params->flags & TS_LOAD_STRICT) {
        char path[512];
        JLOG(log, JLOG_ERR, "ts", "unknown property key[%u] of object[%s]", key->code,
             type_path(o, path, sizeof(path)));
        fail36();
        return -1;
    }
    // Runs for stored properties as well as for unknown ones that are tolerated without
    // TS_LOAD_STRICT. Either way the cursor has to end up on the next key.
    ts_mp_skip(cursor, loader);
    return 0;
}

int ts_object_validate(quiven_ts_loader *loader, const ts_object *o)
{
    const ts_objtype *t = type_of(o);
    if (o->mandatory == t->keys_required)
        return 0;
    JLOG(ld_log(loader), JLOG_ERR, "ts",
         "object type[%u %s]'s mandatory properties number[%u] doesn't match the expected "
         "value[%u]",
         o->type, t->name, o->mandatory, t->keys_required);
    fail36();
    return -1;
}

int ts_load_array(quiven_ts_loader *loader, ts_object *o)
{
    const ts_objtype *t = type_of(o);
    JLOG(ld_log(loader), JLOG_DBG, "ts", "LOAD objtype [arr] :: %s", t->name);
    // Objects added by the onload below become children of o through this field. Unlike
    // ts_load_object, insert_pos is not moved to the queue head here, so they are inserted
    // wherever it was last left, or at the tail when it is null.
    loader->parent = o;
    if (t->onload(o, loader) != 0)
        return -1;
    // Clearing PENDING says that the number of children is final. An object that added none has
    // equal counts of 0 and 0 and becomes ready in the walk right away.
    o->state &= static_cast<uint8_t>(~TS_OBJ_PENDING);
    return ts_resolve_object_refs(loader, o);
}

int ts_load_object(quiven_ts_loader *loader, ts_object *o)
{
    jlog *log = ld_log(loader);
    const ts_objtype *t = type_of(o);
    // Types without keys of their own are read whole by their onload.
    if (t->keys_allowed == 0 && !t->any_key)
        return ts_load_array(loader, o);
    JLOG(log, JLOG_DBG, "ts", "LOAD objtype :: %s", t->name);
    const char *c = o->value;
    if (mp_typeof(*c) != MP_MAP) {
        JLOG(log, JLOG_ERR, "ts", "object is not a map");
        fail36();
        return -1;
    }
    const uint32_t n = mp_decode_map(&c);
    if (n > UINT16_MAX) {
        JLOG(log, JLOG_ERR, "ts", "too many properties in object type[%u]", o->type);
        fail36();
        return -1;
    }
    {
        // The legend codes seen are cleared again however the loop ends.
        struct seen_codes_reset {
            quiven_ts_loader *loader;
            const ts_object *o;
            ~seen_codes_reset()
            {
                // Whole words can be zeroed because the bitmap was empty before this object, so
                // the bits in them are its own. The enclosing block ends before the object_free
                // further down, which matters because this destructor reads o and its props.
                if (loader->seen_codes != nullptr && type_of(o)->any_key)
                    for (uint32_t i = 0; i < o->nprops; i++)
                        loader->seen_codes[o->props[i].code / 64] = 0;
            }
        } reset{loader, o};
        for (uint32_t i = 0; i < n; i++) {
            if (o->state & TS_OBJ_HAS_REF) {
                JLOG(log, JLOG_ERR, "ts", "something else except ref in object type[%u]", o->type);
                fail36();
                return -1;
            }
            const ts_legend_key *key = quiven_ts_decode_key(&c, "object property", loader);
            if (key == nullptr)
                return -1;
            JLOG(log, JLOG_DBG, "ts", "    has property of type [%d/%d] %s", key->code, key->key_id,
                 key->name);
            int rc;
            if (key->key_id == QUIVEN_TS_KEY_ID)
                rc = ts_load_id(loader, o, &c);
            else if (key->key_id == QUIVEN_TS_KEY_REF_SIMPLE)
                rc = ts_load_ref_simple(loader, o, &c, i);
            else
                rc = ts_load_property(loader, o, key, &c, n);
            if (rc != 0)
                return -1;
        }
    }
    if (o->state & TS_OBJ_HAS_REF) {
        if (!(o->state & TS_OBJ_READY))
            return 0;  // waits for its target
        // The target was ready, so the reference has been bound and is no longer needed. Its
        // parent has one child fewer and may now be complete, hence the walk from there.
        ts_object *p = o->parent;
        object_free(loader, o);
        return p != nullptr ? ts_resolve_object_refs(loader, p) : 0;
    }
    if (ts_object_validate(loader, o) != 0)
        return -1;
    loader->parent = o;
    // New children go in front of what is already queued and keep the order in which they are
    // added. With B and C queued, an onload that adds x and then y leaves x, y, B, C, so the
    // subtree is loaded before its later siblings.
    loader->insert_pos = loader->queue.head;
    if (t->onload(o, loader) != 0) {
        JLOG(log, JLOG_ERR, "ts", "onload failed for %s", t->name);
        return -1;
    }
    o->state &= static_cast<uint8_t>(~TS_OBJ_PENDING);
    return ts_resolve_object_refs(loader, o);
}

// ---- the legend ---------------------------------------------------------------------------------

constexpr uint64_t TS_CODE_MAX = 65534;

// Grows the code slots to hold `code`, marking the new slots unused.
int legend_slots_grow(quiven_ts_loader *loader, uint32_t code)
{
    // Expects code to be at or beyond keys_count, or the count would shrink. With a capacity of 2
    // and code 5 the array grows to 6 slots, and those from the old count up to 5 are marked
    // unused, ready for the duplicate check in ts_load_legend.
    if (code >= loader->keys_cap) {
        const uint32_t cap = code + 1;
        void *grown = quiven_mem_realloc(ld_env(loader), loader->keys, cap * sizeof(ts_legend_key));
        if (grown == nullptr) {
            JLOG(ld_log(loader), JLOG_ERR, "ts", "cannot reallocate[%u] memory for keys", cap);
            return -1;
        }
        loader->keys = static_cast<ts_legend_key *>(grown);
        loader->keys_cap = cap;
    }
    for (uint32_t i = loader->keys_count; i <= code; i++)
        loader->keys[i] = ts_legend_key{0, nullptr, TS_CODE_UNUSED, TS_KEY_UNREGISTERED};
    loader->keys_count = code + 1;
    return 0;
}

int ts_load_legend(quiven_ts_loader *loader, const char **cursor)
{
    jlog *log = ld_log(loader);
    const quiven_env *env = ld_env(loader);
    if (mp_typeof(**cursor) != MP_MAP) {
        JLOG(log, JLOG_ERR, "ts", "invalid legend header");
        fail36();
        return -1;
    }
    const uint32_t n = mp_decode_map(cursor);
    if (quiven_hashmap_init_ext(env, &loader->legend, n, QUIVEN_HASHMAP_CAP_ELEMENTS) != 0) {
        JLOG(log, JLOG_ERR, "ts", "cannot initialize legend storage 2");
        return -1;
    }
    // Tells loader_release that the map exists and has to be torn down. It is set only after the
    // initialisation has succeeded.
    loader->flags |= TS_LOADER_LEGEND_MAP;
    // Codes run from 0 to 65534, so 65535 slots are the most that can be filled. The cap keeps a
    // huge entry count in the header from asking for more than that.
    const uint32_t cap = std::min<uint32_t>(n, TS_CODE_MAX + 1);
    loader->keys = static_cast<ts_legend_key *>(quiven_mem_calloc(env, cap, sizeof(ts_legend_key)));
    if (loader->keys == nullptr) {
        JLOG(log, JLOG_ERR, "ts", "cannot allocate[%u] memory for keys", n);
        return -1;
    }
    loader->keys_cap = cap;
    for (uint32_t i = 0; i < n; i++) {
        const mp_type nt = mp_typeof(**cursor);
        if (nt != MP_STR && nt != MP_BIN) {
            JLOG(log, JLOG_ERR, "ts", "invalid legend name type");
            fail36();
            return -1;
        }
        uint32_t len;
        const char *name = nt == MP_STR ? mp_decode_str(cursor, &len) : mp_decode_bin(cursor, &len);
        if (mp_typeof(**cursor) != MP_UINT) {
            JLOG(log, JLOG_ERR, "ts", "invalid legend name type");
            fail36();
            return -1;
        }
        const uint64_t code = mp_decode_uint(cursor);
        if (code >= loader->keys_count) {
            if (code > TS_CODE_MAX) {
                JLOG(log, JLOG_ERR, "ts", "key code[%u] is too high",
                     static_cast<unsigned>(std::min<uint64_t>(code, UINT32_MAX)));
                fail36();
                return -1;
            }
            if (legend_slots_grow(loader, static_cast<uint32_t>(code)) != 0)
                return -1;
        }
        ts_legend_key *k = &loader->keys[code];
        if (k->code != TS_CODE_UNUSED) {
            JLOG(log, JLOG_ERR, "ts", "duplicate key[%u]", static_cast<unsigned>(code));
            fail36();
            return -1;
        }
        // Null means that the name is absent. This is the other reason for storing the code plus
        // one: code 0 stored as it is would look like a missing name.
        if (quiven_hashmap_get(&loader->legend, name, len) != nullptr) {
            JLOG(log, JLOG_ERR, "ts", "duplicate key name[%.*s]", static_cast<int>(len), name);
            fail36();
            return -1;
        }
        // A MessagePack string has no terminator, while the log calls print the name as a C
        // string, so the copy gets one more byte. The slot owns the copy, and loader_release frees
        // it even if the map insertion below fails.
        char *copy = static_cast<char *>(quiven_mem_malloc(env, uint64_t{len} + 1));
        if (copy == nullptr) {
            JLOG(log, JLOG_ERR, "ts", "cannot allocate memory for a key string");
            return -1;
        }
        memcpy(copy, name, len);
        copy[len] = '\0';
        k->name = copy;
        k->name_len = len;
        k->code = static_cast<uint16_t>(code);
        k->key_id = ts_key_lookup(copy, len);
        // The value is the code plus one: slots move when the array grows.
        if (quiven_hashmap_put(env, &loader->legend, copy, len,
                               reinterpret_cast<void *>(static_cast<uintptr_t>(code) + 1), 0) != 0) {
            JLOG(log, JLOG_ERR, "ts", "cannot insert name[%.*s] -> key[%u]", static_cast<int>(len),
                 name, static_cast<unsigned>(code));
            return -1;
        }
    }
    // Done in a second pass because these are pointers into keys, and growing the array during the
    // first pass could have moved it.
    for (uint32_t c = 0; c < loader->keys_count; c++) {
        ts_legend_key *k = &loader->keys[c];
        if (k->code != TS_CODE_UNUSED && k->key_id < TS_KEYS)
            loader->keys_by_id[k->key_id] = k;
    }
    return 0;
}

// Counts ids that a reference has named but no object has claimed. It makes sense only once the
// queue is empty, since an object still to be loaded could supply the id.
int ts_check_unresolved_ids(quiven_ts_loader *loader)
{
    if (loader->unresolved == 0)
        return 0;
    JLOG(ld_log(loader), JLOG_ERR, "ts", "%u unresolved ids found", loader->unresolved);
    fail36();
    return -1;
}

// References still waiting when the queue is empty wait for an object that
// contains them, directly or through other waiting references: a circle.
// Such a ruleset would load without those references, so it is refused.
int ts_check_waiting_refs(quiven_ts_loader *loader)
{
    quiven_hashmap_iter it;
    quiven_hashmap_iter_init(&it, &loader->ids);
    while (quiven_hashmap_iter_has_next(&it)) {
        auto *info = static_cast<ts_id_info *>(quiven_hashmap_iter_next(&it));
        ts_object *r = info->waiting.head;
        // Ids without an object are left to ts_check_unresolved_ids. For the others a single
        // waiting reference is enough to refuse the ruleset, so just the head of the list is
        // looked at.
        if (r == nullptr || info->obj == nullptr)
            continue;
        if (ts_chk_ref_loops(loader, r, info->obj) != 0)
            return -1;
        // This search serves the message alone: it names the nearest ancestor with an id, or the
        // target's own id when there is none.
        const ts_object *a = r->parent;
        while (a != nullptr && !(a->state & TS_OBJ_HAS_ID))
            a = a->parent;
        JLOG(ld_log(loader), JLOG_ERR, "ts",
             "detected cycle with parent object id[%u] for reference id[%u]",
             a != nullptr ? a->id : info->id, info->id);
        fail36();
        return -1;
    }
    return 0;
}

// Has to cope with a loader that stopped halfway, because ts_load_msgpack calls it after success
// and failure alike.
void loader_release(quiven_ts_loader *loader)
{
    quiven_mem_handle *mem = ld_env(loader)->mem;
    quiven_list_clear_nodes(mem, &loader->loms);
    // Objects still on the queue or on a waiting list are on this list too, so one pass frees
    // them. The counts and links that object_free maintains no longer matter, as the whole set
    // goes.
    for (ts_object *o = loader->all_head; o != nullptr;) {
        ts_object *next = o->all_next;
        quiven_mem_free(mem, o->props);
        quiven_mem_free(mem, o->known);
        quiven_mem_free(mem, o->deps);
        quiven_mem_free(mem, o);
        o = next;
    }
    loader->all_head = nullptr;
    quiven_hashmap_iter it;
    quiven_hashmap_iter_init(&it, &loader->ids);
    while (quiven_hashmap_iter_has_next(&it)) {
        quiven_mem_free(mem, quiven_hashmap_iter_next(&it));
    }
    quiven_hashmap_deinit(mem, &loader->ids);
    for (uint32_t c = 0; c < loader->keys_count; c++)
        quiven_mem_free(mem, loader->keys[c].name);
    quiven_mem_free(mem, loader->keys);
    loader->keys = nullptr;
    if (loader->flags & TS_LOADER_LEGEND_MAP)
        quiven_hashmap_deinit(mem, &loader->legend);
    quiven_mem_free(mem, loader->seen_codes);
}

}  // namespace

// ---- loading a payload ------------------------------------------------------------------------------

int ts_load_msgpack(const char **cursor, int64_t root, quiven_ts_load_params *params,
                    const jorvane_mp_hints *hints)
{
    jlog *log = params->menv.env.log;
    const char *c = *cursor;
    // The order of the tests matters, since each decode runs only after its type has been checked.
    // The payload is an array of three: the format number, the legend map and the root object.
    // Decoding moves the local pointer, and the caller's cursor stays where it was.
    bool header_ok = mp_typeof(*c) == MP_ARRAY && mp_decode_array(&c) == 3 && mp_typeof(*c) == MP_UINT;
    if (!header_ok) {
        JLOG(log, JLOG_ERR, "ts", "invalid header");
        fail36();
        return -1;
    }
    quiven_ts_loader loader{};
    loader.params = params;
    loader.root = root;
    loader.hints = hints;
    loader.hint_pos = jorvane_mp_hint_pos{hints, 0};
    quiven_list_init(&loader.loms);
    int rc = -1;
    // The loop body runs once. A break from any step leads to loader_release below with rc still
    // at -1.
    do {
        if (quiven_hashmap_init_ext(&params->menv.env, &loader.ids, 0, 0) != 0)
            break;
        const uint64_t format = mp_decode_uint(&c);
        if (!quiven_heap_store(params->menv.heap, root + int64_t{offsetof(quiven_ts_root, format)},
                               static_cast<uint32_t>(format))) {
            quiven_set_last_error(QUIVEN_ERR_INTERNAL);
            break;
        }
        if (ts_load_legend(&loader, &c) != 0)
            break;
        // By now c has passed the legend and points to the root object. Format 69 still selects
        // the older root type and 70 the newer one. The legend has to be loaded first, because
        // property keys are looked up in it.
        if (ts_add_object(format < 70 ? TS_OBJ_LOMFILE_ROOT : TS_OBJ_LOMFILE_ROOT_V70, &loader, c,
                          root) != 0)
            break;
        bool ok = true;
        // Loading an object may put its children on the queue, so the loop ends when no object has
        // added more work. Nested structures are therefore handled without recursion from object
        // to object.
        while (ts_object *o = queue_pop(&loader)) {
            if (ts_load_object(&loader, o) != 0) {
                ok = false;
                break;
            }
        }
        if (!ok || ts_check_unresolved_ids(&loader) != 0 || ts_check_waiting_refs(&loader) != 0)
            break;
        // Both passes run only after the reference checks have succeeded, so they do not start on
        // a ruleset with missing targets or circular references.
        if (ts_request_parts_pass(&loader) != 0 || ts_forest_depth_pass(&loader) != 0)
            break;
        rc = 0;
    } while (false);
    loader_release(&loader);
    return rc;
}
