// The action parser (see action.h).
//
// It works once, on complete data: the dot is looked for over every chunk
// of the segment, then the name and the extension are made from the
// chunks before and after it, by reference.

#include "main/parsers/action.h"

#include <cstring>

#include "main/parsers/parser_module.h"
#include "main/quiven_entry_tree_int.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/quiven_ts_rules_merge.h"

namespace {

// Turns a completed segment entry into a name child and, when a dot exists, an extension child,
// then marks them pending on the flow. The parse function drives the helpers in a fixed order:
// completeness check, child store, dot search, child creation, byte references, and finally
// closing, node binding and queueing. Arguments carry the dot option into the parser instance,
// which parse only reads, so the results live in the subentry's children. A separate lookup finds
// these children again from the request root through the path's last segment.
constexpr const char *kFacility = "parser.action";
// Two slots are enough because the only keys used are 0 for the name and 1 for the extension.
constexpr uint32_t kChildrenCapacity = 2;

// The data end at `end` (null: the end of the entry's data), and that end
// closes a chunk with the end-of-part bit.
bool data_complete(const quiven_entry *e, const quiven_buf_ptr *end)
{
    // Three cases: without a position, the tail of the chain decides. A position without a chunk
    // counts only for an entry that has no data and a final tail. Otherwise the position must lie
    // at the very end of its chunk and that chunk must carry the end bit, so offset 9 in a 9-byte
    // chunk without the bit still means waiting.
    if (end == nullptr)
        return quiven_buf_chain_tail_is_final(&e->data) != 0;
    const quiven_buf_chunk *c = end->chunk;
    if (c == nullptr)
        return e->data.first == nullptr && quiven_buf_chain_tail_is_final(&e->data) != 0;
    return end->off == c->len && (c->flags & QUIVEN_BUF_CHUNK_END) != 0;
}

struct dot_pos {
    const quiven_buf_chunk *chunk = nullptr;
    uint64_t off = 0;
};

dot_pos find_dot(const quiven_entry *e, bool first_dot)
{
    dot_pos found;
    for (const quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next)
        for (uint64_t i = 0; i < c->len; i++)
            if (c->data[i] == '.') {
                // The break leaves only the inner loop, so a dot in a later chunk replaces this
                // one in both modes. With chunks "a.b" and "c.d.e" the first-dot mode gives offset
                // 1 of the second chunk, the other mode offset 3.
                found = {c, i};
                if (first_dot)
                    break;
            }
    return found;
}

quiven_entry *child_new(quiven_subentry *sub, quiven_flow *flow, uint32_t key)
{
    quiven_store_key k;
    quiven_store_key_set_int(&k, key);
    quiven_entry_store *store = nullptr;
    // The store for the key has to be obtained first, since the value entry is added to it. Null
    // stands for failure of either step, and the caller turns it into FAIL.
    if (quiven_subentry_entry_store_get(sub, &k, flow, &store, 0) != QUIVEN_RC_OK)
        return nullptr;
    return quiven_entry_store_value_add(flow, store);
}

int add_ref(quiven_flow *flow, quiven_entry *e, const char *bytes, uint64_t len)
{
    // Empty pieces are skipped and count as success, as for the name part of ".htaccess". The
    // flags are 0 rather than the adopt flag because the bytes remain the segment's and must not
    // be taken over by the child.
    return len != 0 ? quiven_entry_buf_add(flow, e, bytes, len, 0) : QUIVEN_RC_OK;
}

// With a custom ruleset the child takes the ruleset's node for action
// names (0) or extensions (1) at once.
void bind_node(quiven_flow *flow, quiven_entry *child, uint32_t which)
{
    // The active set takes precedence: in that mode the selected rule is not looked at, even if
    // the set has no node for this child. A missing node leaves the child's own field unchanged.
    if (flow->mode & QUIVEN_FM_ACTIVE_SET) {
        if (quiven_active_node *n = quiven_active_set_action_node(flow->active_set, which))
            child->active_node = n;
    } else if ((flow->state & QUIVEN_FS_TS_SELECTED) && flow->ts_heap != nullptr) {
        // Rules in the heap are reached by offset, so the selected node's pointer is first
        // converted to one. The rule's action fields are offsets too and are resolved against the
        // same heap.
        const quiven_heap *heap = flow->ts_heap;
        const quiven_ts_lom *rule = quiven_ts_lom_at(heap, ts_heap_offset_of(heap, flow->selected_node));
        if (rule != nullptr) {
            const int64_t off = which == QUIVEN_ACTION_NAME_KEY ? rule->action_name : rule->action_ext;
            if (const ts_lomentry *n = ts_lomentry_at(heap, off))
                child->ts_node = reinterpret_cast<const quiven_ts_node *>(n);
        }
    }
    // Cleared on every path, also when no node was found.
    flow->state &= static_cast<uint8_t>(~QUIVEN_FS_FIXED_APPLIED);
}

// Closes, binds and queues a child.  OK, ATTACK or FAIL.
int child_finish(quiven_flow *flow, quiven_entry *child, uint32_t which)
{
    // Closing comes before queueing and is needed for a child without bytes too: "file." yields an
    // extension entry that is empty but complete.
    if (quiven_entry_buf_add_last(flow, child) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The node must be in place before the child is marked pending.
    if (quiven_flow_ts_isset(flow))
        bind_node(flow, child, which);
    return quiven_flow_mark_pending_entry(flow, child);
}

int unsupported(const quiven_env *env, const char *what)
{
    JLOG(env->log, JLOG_ERR, kFacility, "action parser does not yet support %s()", what);
    quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
    return QUIVEN_RC_FAIL;
}

int64_t action_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *)
{
    // There is no environment here, so the log comes from the loader; failure is reported as -1
    // because the result is an offset, not a pointer.
    jlog *log = quiven_parser_loader_log(loader);
    JLOG(log, JLOG_ERR, kFacility, "action parser does not yet support arg_shm_alloc()");
    quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
    return -1;
}

int action_arg_apply(const quiven_env *env, void *, void *, void **, void *)
{
    return unsupported(env, "arg_apply");
}

}  // namespace

void *quiven_parser_action_args_create(const quiven_env *env)
{
    auto *a = static_cast<quiven_parser_action_args *>(quiven_mem_calloc(env, 1, sizeof(quiven_parser_action_args)));
    if (a == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error");
        return nullptr;
    }
    // If the common part fails to initialise, the block is freed directly, without the matching
    // deinit. The owned bit is set only after this step has succeeded.
    if (quiven_parser_common_arg_init(env, &a->common) != QUIVEN_RC_OK) {
        quiven_mem_free(env->mem, a);
        return nullptr;
    }
    a->options = QUIVEN_ACTION_OWNED;
    return a;
}

void *quiven_parser_action_arg_clone(const quiven_env *env, const void *args, uint32_t)
{
    auto *copy = static_cast<quiven_parser_action_args *>(quiven_parser_action_args_create(env));
    // Only the dot option is carried over. The owned bit comes from the create call, so the copy
    // is freed on its own whatever the source's bit says; null arguments give a copy with default
    // options.
    if (copy != nullptr && args != nullptr)
        copy->options |= static_cast<const quiven_parser_action_args *>(args)->options & QUIVEN_ACTION_FIRST_DOT;
    return copy;
}

void quiven_parser_action_arg_destroy(const quiven_env *env, void *args)
{
    quiven_parser_common_arg_deinit(env, args);
    auto *a = static_cast<quiven_parser_action_args *>(args);
    // Memory is returned only for a block that carries the owned bit; arguments without it are
    // deinitialised but their storage stays with its holder.
    if (a != nullptr && (a->options & QUIVEN_ACTION_OWNED))
        quiven_mem_free(env->mem, a);
}

void *quiven_parser_action_create(const quiven_env *env, void *args, void *)
{
    auto *p = static_cast<quiven_parser_action *>(quiven_mem_calloc(env, 1, sizeof(quiven_parser_action)));
    if (p == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error");
        return nullptr;
    }
    if (quiven_parser_common_init(env, p) != QUIVEN_RC_OK) {
        quiven_mem_free(env->mem, p);
        return nullptr;
    }
    p->flags = QUIVEN_ACTION_OWNED;
    // The mask keeps the arguments' owned bit out of the instance, whose own ownership bit is in
    // flags. Without arguments the option stays 0 and the split is at the last dot.
    if (args != nullptr)
        p->options = static_cast<const quiven_parser_action_args *>(args)->options & QUIVEN_ACTION_FIRST_DOT;
    return p;
}

void quiven_parser_action_destroy(const quiven_env *env, void *instance)
{
    if (instance == nullptr)
        return;
    quiven_parser_common_deinit(env, instance);
    if (static_cast<quiven_parser_action *>(instance)->flags & QUIVEN_ACTION_OWNED)
        quiven_mem_free(env->mem, instance);
}

int quiven_parser_action_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    JLOG(flow->env.log, JLOG_TRACE, kFacility, "entry");
    const quiven_entry *seg = sub->entry;
    // An existing child store means the split was already started, so a repeated call adds no
    // second pair of children.
    if (!data_complete(seg, end) || sub->children != nullptr)
        return QUIVEN_RC_OK;
    const auto *p = static_cast<const quiven_parser_action *>(sub->slot->instance);
    if (quiven_subentry_store_get(&flow->env, sub, QUIVEN_STORE_DIRECTMAP, kChildrenCapacity) == nullptr)
        return QUIVEN_RC_FAIL;
    const dot_pos dot = find_dot(seg, (p->options & QUIVEN_ACTION_FIRST_DOT) != 0);
    quiven_entry *name = child_new(sub, flow, QUIVEN_ACTION_NAME_KEY);
    if (name == nullptr)
        return QUIVEN_RC_FAIL;
    int result = QUIVEN_RC_OK;
    if (dot.chunk != nullptr) {
        quiven_entry *ext = child_new(sub, flow, QUIVEN_ACTION_EXT_KEY);
        if (ext == nullptr)
            return QUIVEN_RC_FAIL;
        // Chunks before the dot's chunk go to the name and those after it to the extension; the
        // dot itself goes to neither. For "ar", "chive.t", "gz" the dot is at offset 5 of the
        // second chunk: the name refers to "ar" and "chive", the extension to "t" (7 - 5 - 1 = 1
        // byte) and "gz".
        bool after = false;
        for (const quiven_buf_chunk *c = seg->data.first; c != nullptr; c = c->next) {
            int r;
            if (c == dot.chunk) {
                r = add_ref(flow, name, c->data, dot.off);
                if (r == QUIVEN_RC_OK)
                    r = add_ref(flow, ext, c->data + dot.off + 1, c->len - dot.off - 1);
                after = true;
            } else {
                r = add_ref(flow, after ? ext : name, c->data, c->len);
            }
            if (r != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
        }
        // The extension is finished before the name. An ATTACK here is only remembered, so that
        // the name is still closed and queued; FAIL ends the parse at once.
        const int r = child_finish(flow, ext, QUIVEN_ACTION_EXT_KEY);
        if (r == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        if (r == QUIVEN_RC_ATTACK)
            result = QUIVEN_RC_ATTACK;
    } else {
        for (const quiven_buf_chunk *c = seg->data.first; c != nullptr; c = c->next)
            if (add_ref(flow, name, c->data, c->len) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
    }
    const int r = child_finish(flow, name, QUIVEN_ACTION_NAME_KEY);
    if (r == QUIVEN_RC_FAIL)
        return QUIVEN_RC_FAIL;
    // ATTACK from either child is passed on, even if the other one returned OK.
    return r == QUIVEN_RC_ATTACK ? QUIVEN_RC_ATTACK : result;
}

quiven_active_node *quiven_active_set_action_node(quiven_active_set *set, uint32_t which)
{
    if (set == nullptr)
        return nullptr;
    // Any value other than the name key selects the extension node.
    return which == QUIVEN_ACTION_NAME_KEY ? set->action_name : set->action_ext;
}

int quiven_parser_action_entries_get(quiven_entry *root, quiven_entry **name, quiven_entry **ext)
{
    *name = nullptr;
    *ext = nullptr;
    quiven_store_key k;
    quiven_store_key_set_int(&k, QUIVEN_PART_PATH);
    const quiven_entry *path = quiven_entry_child_get(root, QUIVEN_PT_HTTP_PACKET, &k, QUIVEN_KIND_VALUE, 0);
    const quiven_subentry *segs = path != nullptr ? quiven_entry_subentry_get(path, QUIVEN_PT_PATH) : nullptr;
    // The count hook is checked as well, because it is called through the store just below.
    if (segs == nullptr || segs->children == nullptr || segs->children->count == nullptr)
        return QUIVEN_ACTION_NO_PATH;
    const uint32_t n = segs->children->count(segs->children);
    // A parsed path without segments is OK with both outputs null, unlike a missing path.
    // Returning here also keeps n - 1 from wrapping around.
    if (n == 0)
        return QUIVEN_RC_OK;
    // Segments are keyed from 0, so with three segments the last one has key 2.
    quiven_store_key_set_int(&k, n - 1);
    const quiven_entry *last = quiven_entry_child_get(path, QUIVEN_PT_PATH, &k, QUIVEN_KIND_VALUE, 0);
    if (last == nullptr)
        return QUIVEN_RC_OK;
    quiven_store_key_set_int(&k, QUIVEN_ACTION_NAME_KEY);
    *name = quiven_entry_child_get(last, QUIVEN_PT_ACTION, &k, QUIVEN_KIND_VALUE, 0);
    quiven_store_key_set_int(&k, QUIVEN_ACTION_EXT_KEY);
    *ext = quiven_entry_child_get(last, QUIVEN_PT_ACTION, &k, QUIVEN_KIND_VALUE, 0);
    return QUIVEN_RC_OK;
}

// The extern declaration in the header gives this const table external linkage. The two
// shared-ruleset argument hooks are filled with functions that log and fail, while the unused
// context and finish hooks are null.
const quiven_parser_ops quiven_parser_action_ops = {
    .name_len = 6,
    .name = "action",
    .flags = QUIVEN_PARSER_F_FIXED,
    .parse = quiven_parser_action_parse,
    .alloc = quiven_parser_action_create,
    .destroy = quiven_parser_action_destroy,
    .ctx_alloc = nullptr,
    .arg_alloc = quiven_parser_action_args_create,
    .arg_shm_alloc = action_arg_shm_alloc,
    .arg_apply = action_arg_apply,
    .arg_clone = quiven_parser_action_arg_clone,
    .arg_destroy = quiven_parser_action_arg_destroy,
    .ctx_free = nullptr,
    .finish = nullptr,
};

quiven_module quiven_module_action =
    quiven_parser_module<QUIVEN_PT_ACTION, &quiven_parser_action_ops>("action");
