// Entries and entry stores: creating and releasing entries, adding their
// bytes under a data limit, the entry stores of container subentries,
// repeated keys combined into one value, and bracketed keys split into
// nested dictionaries.
//
// An entry store groups the entries under one key by kind:
//
//   store{key} -> kinds[] (ascending by kind)
//                   {entries: [e0, e1, ...], kind 1 value}
//                   {entries: [k],           kind 2 key text}
//                   {entries: [h],           kind 3 bracket holder}
//                   {entries: [c],           kind 4 values joined by ","}
//
// A bracket holder lies under kinds 1 and 3 of its store and so holds two
// references; it carries the dictionary (point type 13) of the next
// bracket level.  For "a[b][]" and "a[b][]" again:
//
//   a: holder --dict--> b: holder --dict--> "0": value 1
//                                           "1": value 2

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "main/quiven_flow_int.h"

namespace {

// Builds and takes down the tree of a request's decoded data: an entry holds bytes and subentries,
// a container subentry holds stores by key, and a store lists entries by kind.
// quiven_subentry_entry_store_get finds or makes a store, quiven_entry_store_add hangs entries in
// it, and the buffer functions fill entries and finalize them at the last piece. References decide
// when an entry dies; its subentries are then released before its own record. Changes are marked
// upwards through the parents, and new keys and joined values go to the flow's pending queue.
constexpr uint32_t kDictStoreCapacity = 8;

// Binary search over a store's kinds: the index of the kind, or where it
// would be inserted.
bool kind_find(const quiven_entry_store *store, uint32_t kind, uint64_t *pos)
{
    auto *items = static_cast<const quiven_entry_kind_item *>(store->kinds.items);
    uint64_t lo = 0;
    uint64_t hi = store->kinds.length;
    // Items before lo are below the kind and items from hi on are not, so lo ends on the first
    // item that is not below it: with kinds 1 and 3, a search for 2 gives false and place 1.
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (items[mid].kind < kind)
            lo = mid + 1;
        else
            hi = mid;
    }
    *pos = lo;
    return lo < store->kinds.length && items[lo].kind == kind;
}

// Entry flags and buffer flags are separate sets of bits, so each is mapped by name; a flag
// without a line here does not reach the buffer chain.
uint32_t buf_flags(uint32_t flags)
{
    uint32_t f = 0;
    if (flags & QUIVEN_ENTRY_BUF_LAST)
        f |= QUIVEN_BUF_END;
    if (flags & QUIVEN_ENTRY_BUF_ADOPT)
        f |= QUIVEN_BUF_ADOPT;
    if (flags & QUIVEN_ENTRY_BUF_COPY)
        f |= QUIVEN_BUF_COPY;
    if (flags & QUIVEN_ENTRY_BUF_NEW)
        f |= QUIVEN_BUF_NEW;
    return f;
}

// Appends copies of every chunk of `from` to `to` (not ended).
int copy_chunks(quiven_flow *flow, quiven_entry *to, const quiven_entry *from)
{
    // The bytes are copied, so the target does not depend on the source's buffers. A failure
    // midway leaves the chunks added so far in the target.
    for (const quiven_buf_chunk *c = from->data.first; c != nullptr; c = c->next)
        if (c->len != 0 &&
            quiven_entry_buf_add(flow, to, c->data, c->len, QUIVEN_ENTRY_BUF_COPY) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

// A new structural entry: the request's root, part containers, bracket
// holders (type-word bit 2 set, the heuristics' switches off).
quiven_entry *structural_entry_alloc(quiven_flow *flow)
{
    quiven_entry *e = quiven_entry_alloc(flow);
    if (e != nullptr)
        e->type = (e->type | QUIVEN_ET_STRUCTURAL) & ~QUIVEN_ET_HEURISTICS;
    return e;
}

// "%d" as scanf reads it (leading white space, a sign, digits, any text
// after them), with a range check: false when no integer is there or it
// does not fit 32 bits.
bool scan_index(const char *s, uint64_t len, int32_t *out)
{
    // The casts to unsigned char are needed because isspace and isdigit are undefined for negative
    // values, which a plain char can have for bytes above 127.
    uint64_t i = 0;
    while (i < len && std::isspace(static_cast<unsigned char>(s[i])))
        i++;
    bool neg = false;
    if (i < len && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    if (i >= len || !std::isdigit(static_cast<unsigned char>(s[i])))
        return false;
    int64_t v = 0;
    for (; i < len && std::isdigit(static_cast<unsigned char>(s[i])); i++) {
        v = v * 10 + (s[i] - '0');
        // One more than INT32_MAX has to pass for now, since it is the magnitude of -2147483648;
        // the test after the loop refuses it without the minus. Stopping here also keeps v from
        // overflowing on a long run of digits.
        if (v > int64_t{INT32_MAX} + 1)
            return false;
    }
    v = neg ? -v : v;
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// The holder (kind 3) of a store, created with its dictionary when absent.
int nested_holder(quiven_flow *flow, quiven_entry_store *store, quiven_entry **out)
{
    // Keys such as "a[x]" and "a[y]" share the holder of "a" through this return, and with it one
    // dictionary.
    if ((*out = quiven_entry_store_first(store, QUIVEN_KIND_NESTED)) != nullptr)
        return QUIVEN_RC_OK;
    // Until release() the owner drops the holder on an early return, and an attached dictionary
    // goes with it.
    quiven_owned<quiven_entry, quiven_flow, quiven_entry_drop> holder(flow,
                                                                      structural_entry_alloc(flow));
    if (!holder)
        return QUIVEN_RC_FAIL;
    quiven_subentry *dict = quiven_subentry_alloc(&flow->env, QUIVEN_PT_DICT);
    if (dict == nullptr)
        return QUIVEN_RC_FAIL;
    if (quiven_entry_subentry_add(flow, holder.get(), dict) != QUIVEN_RC_OK) {
        quiven_subentry_free(flow, dict);
        return QUIVEN_RC_FAIL;
    }
    // The dictionary needs its child store before any lookup: without one
    // quiven_subentry_entry_store_get refuses it with a bad-arguments error.
    if (quiven_subentry_store_get(&flow->env, dict, QUIVEN_STORE_HASHMAP, kDictStoreCapacity) ==
        nullptr)
        return QUIVEN_RC_FAIL;
    if (quiven_entry_store_add(&flow->env, store, QUIVEN_KIND_NESTED, holder.get()) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    quiven_entry *h = holder.release();  // the store holds it now
    // A second list needs a second reference, as quiven_entry_store_free drops one for each list
    // the holder is in. The value add comes last, so the holder's index and kind bits describe its
    // place among the values.
    h->refs++;
    if (quiven_entry_store_add(&flow->env, store, QUIVEN_KIND_VALUE, h) != QUIVEN_RC_OK) {
        // The extra reference goes back; the one from the first add still keeps the holder in the
        // store.
        h->refs--;
        return QUIVEN_RC_FAIL;
    }
    *out = h;
    return QUIVEN_RC_OK;
}


// Room for one more kind.  The first array comes from the entries' pool
// (when there is one) with the full growth step; a later growth moves the
// items to a larger block of the memory handle.
int kinds_grow(const quiven_env *env, quiven_entry_pool *pool, quiven_vec *kinds)
{
    // Capacity grows by a fixed step, not by doubling. The pool's block serves the first step
    // only, so it must have room for that many items.
    uint64_t cap = kinds->capacity + QUIVEN_ENTRY_STORE_GROWTH;
    void *grown;
    if (kinds->capacity == 0 && pool != nullptr)
        grown = quiven_entry_pool_alloc(env, pool, QUIVEN_POOL_KINDS);
    else
        grown = quiven_mem_malloc(env, cap * sizeof(quiven_entry_kind_item));
    if (grown == nullptr)
        return QUIVEN_RC_FAIL;
    // The items move as they are, list pointers included, before the old block is given back; the
    // lists themselves stay where they were.
    if (kinds->length != 0)
        std::memcpy(grown, kinds->items, kinds->length * sizeof(quiven_entry_kind_item));
    quiven_entry_pool_free(env->mem, kinds->items);
    kinds->items = grown;
    kinds->capacity = cap;
    return QUIVEN_RC_OK;
}

// A store kind's list.  Its nodes are the store's to free
// (quiven_entry_kind_list_free), whatever block they are: the list keeps
// them from quiven_list_clear.
quiven_list *kind_list_alloc(const quiven_env *env, quiven_entry_pool *pool)
{
    quiven_list *list = pool != nullptr
                            ? static_cast<quiven_list *>(quiven_entry_pool_alloc(env, pool, QUIVEN_POOL_LIST))
                            : quiven_list_alloc(env);
    if (list != nullptr) {
        quiven_list_init(list);
        list->flags |= QUIVEN_LIST_KEEP_NODES;
    }
    return list;
}

int kind_list_append(const quiven_env *env, quiven_entry_pool *pool, quiven_list *list,
                     quiven_entry *entry)
{
    // The node may come from the pool or from the memory handle. quiven_entry_pool_free is used
    // for both, so the source is not recorded.
    auto *node = static_cast<quiven_list_node *>(
        pool != nullptr ? quiven_entry_pool_alloc(env, pool, QUIVEN_POOL_LIST_NODE)
                        : quiven_mem_malloc(env, sizeof(quiven_list_node)));
    if (node == nullptr)
        return QUIVEN_RC_FAIL;
    node->data = entry;
    quiven_list_append_node(list, node);
    return QUIVEN_RC_OK;
}

}  // namespace

// Gives quiven_owned a release function without a result; what quiven_entry_free returns is lost
// here.
void quiven_entry_drop(quiven_flow *flow, quiven_entry *entry)
{
    quiven_entry_free(flow, entry);
}

// ---- entries --------------------------------------------------------------------------

QUIVEN_EXPORT quiven_entry *quiven_entry_alloc(quiven_flow *flow)
{
    quiven_env *env = &flow->env;
    auto *e = static_cast<quiven_entry *>(quiven_entry_pool_alloc(env, &flow->pool, QUIVEN_POOL_ENTRY));
    if (e == nullptr) {
        JLOG(env->log, JLOG_ERR, "main", "memory allocation error for data entry");
        return nullptr;
    }
    // The caller owns this first reference. A last index of -1 makes the first "[]" under a holder
    // take 0, and UINT64_MAX as the data limit means that there is none.
    e->refs = 1;
    e->last_array_index = -1;
    e->type = QUIVEN_ET_HEURISTICS;
    e->marks = QUIVEN_EM_CHANGED;
    e->data_limit = UINT64_MAX;
    quiven_buf_chain_init(&e->data);
    // A failure here frees the bare record; after this step quiven_entry_release_record does the
    // undoing, as the entry then has metrics to free.
    if (quiven_metrics_entry_init(env, e) != 0) {
        JLOG(env->log, JLOG_ERR, "main", "memory allocation error for data entry");
        quiven_entry_pool_free(env->mem, e);
        return nullptr;
    }
    // The maps get their arrays at their first put: most entries never
    // have a subentry or a module's context.
    if (quiven_arraymap_init(env, &e->subentries, 0) != 0 ||
        quiven_arraymap_init(env, &e->module_data, 0) != 0 ||
        quiven_vec_init(env, &e->attacks, 0, sizeof(quiven_gattack *)) != 0 ||
        quiven_vec_init(env, &e->exp_attacks, 0, sizeof(quiven_gattack *)) != 0) {
        JLOG(env->log, JLOG_ERR, "main", "memory allocation error for data entry");
        quiven_entry_release_record(flow, e);
        return nullptr;
    }
    // The handlers see an entry that is set up except for its id, and the first one that refuses
    // ends the creation.
    for (const quiven_handler *h = flow->handle->handlers.entry_init.head; h != nullptr;
         h = h->next) {
        if (h->callback.entry_init(e, flow) != 0) {
            quiven_entry_release_record(flow, e);
            return nullptr;
        }
    }
    // The id is taken last, so a creation that fails uses up no number.
    e->id = flow->next_entry_id++;
    JLOG(env->log, JLOG_TRACE, "main", "%p id:%u", static_cast<void *>(e), e->id);
    return e;
}

// Drops one reference and takes the entry down at the last one. The subentries are released while
// the record that holds their map still exists. The record goes even when their release reports an
// attack or a failure, and that report is returned.
QUIVEN_EXPORT int quiven_entry_free(quiven_flow *flow, quiven_entry *entry)
{
    if (entry == nullptr)
        return QUIVEN_RC_OK;
    if (--entry->refs > 0)
        return QUIVEN_RC_OK;
    int r = quiven_entry_subentries_clear(flow, entry);
    quiven_entry_release_record(flow, entry);
    return r;
}

// Takes down the record but not the subentries: it only drops their map, so
// quiven_entry_subentries_clear must run first when there are any.
void quiven_entry_release_record(quiven_flow *flow, quiven_entry *entry)
{
    quiven_env *env = &flow->env;
    // The entry leaves the pending queue first, so that the queue keeps no pointer to a freed
    // record.
    quiven_flow_pending_unlink(flow, entry);
    // The counters are zeroed before the re-evaluation, so that it sees an entry without open
    // parsers.
    if (entry->open_tracked != 0) {
        entry->open_tracked = 0;
        entry->open_parsers = 0;
        quiven_gattack_entry_reevaluate(flow, entry);
    }
    quiven_arraymap_deinit(env->mem, &entry->subentries);
    // The attack groups let go of the entry before its vectors are freed. A failure is only logged
    // and the rest of the teardown goes on, because the entry is going away in any case.
    if (quiven_gattack_remove_entry(flow, entry) != QUIVEN_RC_OK)
        JLOG(env->log, JLOG_ERR, "main", "Cannot properly process entry remove for attack group");
    quiven_vec_deinit(env->mem, &entry->attacks);
    quiven_vec_deinit(env->mem, &entry->exp_attacks);
    quiven_metrics_entry_free(env, entry);
    quiven_module_entry_ctxs_release(env, &entry->module_data, quiven_module_registry,
                                     quiven_module_count);
    quiven_arraymap_deinit(env->mem, &entry->module_data);
    quiven_buf_chain_deinit(env->mem, &entry->data);
    quiven_entry_pool_free(env->mem, entry);
}

// The walk ends at the first entry already marked, on the rule that its ancestors are marked too.
// Callers clear the entry's own mark beforehand: a new entry starts out marked, and the walk would
// otherwise stop at once and leave the parents unmarked.
void quiven_entry_mark_changed(quiven_entry *entry)
{
    for (quiven_entry *e = entry; e != nullptr && !(e->marks & QUIVEN_EM_CHANGED);
         e = quiven_entry_parent_get(e))
        e->marks |= QUIVEN_EM_CHANGED;
}

QUIVEN_EXPORT int quiven_entry_buf_add(quiven_flow *flow, quiven_entry *entry, const char *bytes,
                                       size_t len, uint32_t flags)
{
    // An overlimit flow still answers OK, so the caller cannot tell from the result that its bytes
    // were dropped.
    if (flow->state & QUIVEN_FS_OVERLIMIT) {
        // Dropped; a buffer handed over is still the entry's to free.
        if (flags & QUIVEN_ENTRY_BUF_ADOPT)
            quiven_mem_free(flow->env.mem, const_cast<char *>(bytes));
        return QUIVEN_RC_OK;
    }
    if (quiven_buf_chain_add_grow(&flow->env, &entry->data, bytes, len, buf_flags(flags)) != 0)
        return QUIVEN_RC_FAIL;
    entry->marks &= static_cast<uint8_t>(~QUIVEN_EM_CHANGED);
    quiven_entry_mark_changed(entry);
    // The last piece also finalizes the entry; the test keeps a finished entry from being
    // finalized a second time.
    if ((flags & QUIVEN_ENTRY_BUF_LAST) && !quiven_entry_finished(entry) &&
        quiven_entry_finalize(flow, entry) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

// Ends the data without adding bytes, for callers that learn of the end only after the last piece
// went in.
QUIVEN_EXPORT int quiven_entry_buf_add_last(quiven_flow *flow, quiven_entry *entry)
{
    return quiven_entry_buf_add(flow, entry, nullptr, 0, QUIVEN_ENTRY_BUF_LAST);
}

QUIVEN_EXPORT int quiven_entry_set_data_limit(quiven_flow *, quiven_entry *entry, uint64_t bytes)
{
    entry->data_limit = bytes;
    return QUIVEN_RC_OK;
}

QUIVEN_EXPORT uint64_t quiven_entry_get_data_limit(const quiven_flow *, const quiven_entry *entry)
{
    return entry->data_limit;
}

// data_limit is the number of bytes the entry may still take. With 10 left, 4 bytes go in whole
// and leave 6; then 8 bytes are cut to 6, flagged as the last and answered with QUIVEN_RC_LIMIT,
// and a further call adds nothing.
QUIVEN_EXPORT int quiven_entry_buf_add_with_limit(quiven_flow *flow, quiven_entry *entry,
                                                  const char *bytes, size_t len, uint32_t flags)
{
    uint64_t limit = entry->data_limit;
    if (limit == UINT64_MAX)
        return quiven_entry_buf_add(flow, entry, bytes, len, flags);
    // Nothing is added any more, but an adopted buffer was handed over all the same and has to be
    // released here.
    if (limit == 0) {
        if (flags & QUIVEN_ENTRY_BUF_ADOPT)
            quiven_mem_free(flow->env.mem, const_cast<char *>(bytes));
        return QUIVEN_RC_LIMIT;
    }
    uint64_t n = len < limit ? len : limit;
    // Equality counts as reaching the limit, so a piece that fits exactly ends the entry too.
    if (limit <= len)
        flags |= QUIVEN_ENTRY_BUF_LAST;
    int r = quiven_entry_buf_add(flow, entry, bytes, n, flags);
    // The budget is charged even when the add failed, and that failure takes precedence over
    // QUIVEN_RC_LIMIT.
    entry->data_limit = limit - n;
    if (r != QUIVEN_RC_OK)
        return r;
    return entry->data_limit == 0 ? QUIVEN_RC_LIMIT : QUIVEN_RC_OK;
}

int quiven_entry_try_finalize(quiven_flow *flow, quiven_entry *entry)
{
    return quiven_entry_finished(entry) ? QUIVEN_RC_OK : quiven_entry_finalize(flow, entry);
}

// Queues only an entry that this call finalizes itself, so calling it again does not queue the
// entry twice.
int quiven_entry_finalize_pending(quiven_flow *flow, quiven_entry *entry, uint32_t flags)
{
    if (quiven_entry_finished(entry))
        return QUIVEN_RC_OK;
    if (quiven_entry_finalize(flow, entry) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if ((flags & QUIVEN_FINALIZE_QUEUE) &&
        quiven_flow_mark_pending_entry(flow, entry) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

// Goes up by way of the store and its subentry. The result is null at the root and for a store
// that hangs under no subentry, which is what ends upward walks.
quiven_entry *quiven_entry_parent_get(const quiven_entry *entry)
{
    const quiven_entry_store *store = entry->parent_store;
    return store != nullptr && store->subentry != nullptr ? store->subentry->entry : nullptr;
}

// One container level up; null when the subentry is not attached to an entry or its entry lies in
// no store.
quiven_subentry *quiven_subentry_parent_get(const quiven_subentry *sub)
{
    const quiven_entry *e = sub->entry;
    return e != nullptr && e->parent_store != nullptr ? e->parent_store->subentry : nullptr;
}

// A subentry that has a parser slot decoded the data below it, whether or
// not its instance is still running: a chain must not depend on when a
// parser was finished.
quiven_subentry *quiven_entry_parser_subentry_get(const quiven_entry *entry)
{
    // The climb starts at the container the entry lies in, not at the entry's own subentries, and
    // passes over containers without a parser slot.
    quiven_subentry *sub = entry->parent_store != nullptr ? entry->parent_store->subentry : nullptr;
    while (sub != nullptr && sub->slot == nullptr)
        sub = quiven_subentry_parent_get(sub);
    return sub;
}

// Gives the entry that the nearest subentry with a parser slot hangs on, which is where the
// decoded bytes came from.
quiven_entry *quiven_entry_parser_source_get(const quiven_entry *entry)
{
    quiven_subentry *sub = quiven_entry_parser_subentry_get(entry);
    return sub != nullptr ? sub->entry : nullptr;
}

// Looking one level up is enough, because quiven_entry_subentry_add passes the mark down from
// container to subentry as the tree grows.
bool quiven_entry_is_experimental(const quiven_entry *entry)
{
    const quiven_entry_store *store = entry->parent_store;
    return store != nullptr && store->subentry != nullptr &&
           (store->subentry->word & QUIVEN_SUB_EXPERIMENTAL) != 0;
}

QUIVEN_EXPORT int64_t quiven_get_entry_data_by_point(const quiven_http_req *req,
                                                     const char *const *point, char *buffer,
                                                     size_t capacity)
{
    const quiven_entry *e = quiven_entry_tree_navigate_by_point(req->root, point);
    if (e == nullptr)
        return QUIVEN_RC_ATTACK;
    size_t n = 0;
    // Copies across chunks up to the capacity, adds no terminator and does not report a cut:
    // chunks of 6 and 6 bytes with a capacity of 10 give 6 and then 4, and 10 is returned.
    for (const quiven_buf_chunk *c = e->data.first; c != nullptr && n < capacity; c = c->next) {
        size_t k = c->len < capacity - n ? c->len : capacity - n;
        if (k != 0)
            std::memcpy(buffer + n, c->data, k);
        n += k;
    }
    return static_cast<int64_t>(n);
}

// ---- subentries on entries ---------------------------------------------------------

quiven_subentry *quiven_entry_subentry_get(const quiven_entry *entry, uint32_t type)
{
    return static_cast<quiven_subentry *>(quiven_arraymap_get(&entry->subentries, type));
}

// Attaches the subentry and lets it inherit: the experimental mark from the container the entry
// lies in, the sensitive mark from the entry. The entry should be in its store by then, as without
// a parent store there is no experimental mark to pass on.
int quiven_entry_subentry_add(quiven_flow *flow, quiven_entry *entry, quiven_subentry *sub)
{
    uint32_t type = quiven_subentry_type(sub);
    if (quiven_arraymap_put(&flow->env, &entry->subentries, type, sub) != 0)
        return QUIVEN_RC_FAIL;
    sub->entry = entry;
    const quiven_entry_store *store = entry->parent_store;
    if (!(sub->word & QUIVEN_SUB_EXPERIMENTAL) && store != nullptr && store->subentry != nullptr &&
        (store->subentry->word & QUIVEN_SUB_EXPERIMENTAL))
        sub->word |= QUIVEN_SUB_EXPERIMENTAL;
    if (quiven_entry_sensitive(entry))
        sub->word |= QUIVEN_SUB_SENSITIVE_OWNER;
    // Only an open subentry is counted. The attack groups are re-evaluated when open_tracked goes
    // from 0 to 1 and not when it goes from 1 to 2, since the entry was waiting already.
    if (quiven_subentry_state(sub) == QUIVEN_SUB_OPEN) {
        entry->open_parsers++;
        if (quiven_handle_subkey_enabled(flow->handle, type) && entry->open_tracked++ == 0)
            return quiven_gattack_entry_reevaluate(flow, entry) == QUIVEN_RC_OK ? QUIVEN_RC_OK
                                                                                 : QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

int quiven_entry_subentry_add_ts(quiven_entry *entry, quiven_flow *flow, quiven_subentry *sub)
{
    if (quiven_entry_subentry_add(flow, entry, sub) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // A mark inherited during the add is final. Other types are looked up in the ts module's data,
    // and without such data the subentry stays unmarked.
    if (!(sub->word & QUIVEN_SUB_EXPERIMENTAL)) {
        const void *root = quiven_handle_module_data_get(flow->handle, quiven_module_ts.index);
        if (root != nullptr &&
            quiven_ts_experimental_type_isset(flow->ts_heap, root, quiven_subentry_type(sub)))
            sub->word |= QUIVEN_SUB_EXPERIMENTAL;
    }
    return QUIVEN_RC_OK;
}

int quiven_entry_subentries_clear(quiven_flow *flow, quiven_entry *entry)
{
    int r = QUIVEN_RC_OK;
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init(&it, &entry->subentries);
    while (quiven_arraymap_iter_has_next(&it)) {
        auto *sub = static_cast<quiven_subentry *>(quiven_arraymap_iter_next(&it));
        int s = quiven_subentry_release_tree(flow, sub, 0);
        // A failure replaces any earlier result and an attack replaces only OK, so the worst one
        // is returned, while the loop still releases the remaining subentries.
        if (s == QUIVEN_RC_FAIL || (s == QUIVEN_RC_ATTACK && r == QUIVEN_RC_OK))
            r = s;
    }
    // The map still points at subentries that were just released, so it is emptied before the
    // entry is looked at again.
    quiven_arraymap_clear(&entry->subentries);
    // Read before the counters are zeroed: the re-evaluation below has to see the zeros, yet is
    // needed only if tracked parsers were open.
    bool tracked = entry->open_tracked != 0;
    entry->open_parsers = 0;
    entry->open_tracked = 0;
    if (tracked) {
        int s = quiven_gattack_entry_reevaluate(flow, entry);
        if (s == QUIVEN_RC_FAIL || (s == QUIVEN_RC_ATTACK && r == QUIVEN_RC_OK))
            r = s;
    }
    return r;
}

// ---- entry stores -----------------------------------------------------------------------

quiven_entry_store *quiven_entry_store_alloc(const quiven_env *env, quiven_subentry *sub)
{
    // The pool is reached through the entry that the subentry hangs on; without a subentry or a
    // pool the record comes zeroed from the memory handle.
    quiven_entry_pool *pool = sub != nullptr ? quiven_entry_pool_of(sub->entry) : nullptr;
    auto *store = static_cast<quiven_entry_store *>(
        pool != nullptr ? quiven_entry_pool_alloc(env, pool, QUIVEN_POOL_STORE)
                        : quiven_mem_calloc(env, 1, sizeof(quiven_entry_store)));
    if (store == nullptr) {
        JLOG(env->log, JLOG_ERR, "main", "memory allocation error for entry store");
        return nullptr;
    }
    quiven_store_key_reset(&store->key);
    store->subentry = sub;
    return store;
}

// Finds the list of the kind or inserts one in order, appends the entry and points it back at the
// store. No reference is added: the store takes over the caller's, and an entry put under a second
// kind needs one more, as in nested_holder.
int quiven_entry_store_add(const quiven_env *env, quiven_entry_store *store, uint32_t kind,
                           quiven_entry *entry)
{
    uint64_t pos;
    quiven_vec &kinds = store->kinds;
    quiven_entry_pool *pool = quiven_entry_pool_of(entry);
    if (!kind_find(store, kind, &pos)) {
        // Room is made first and the list second, and the items change only when both are there,
        // so no item is left without a list.
        if (kinds.length == kinds.capacity && kinds_grow(env, pool, &kinds) != QUIVEN_RC_OK) {
            JLOG(env->log, JLOG_ERR, "main", "Cannot allocate an entry store entity");
            return QUIVEN_RC_FAIL;
        }
        quiven_list *list = kind_list_alloc(env, pool);
        if (list == nullptr) {
            JLOG(env->log, JLOG_ERR, "main", "Cannot allocate entry store entries");
            return QUIVEN_RC_FAIL;
        }
        auto *items = static_cast<quiven_entry_kind_item *>(kinds.items);
        // Opens a gap that keeps the kinds ascending for kind_find: adding 2 to 1 and 3 moves 3 up
        // by one. The ranges can overlap, hence memmove.
        std::memmove(&items[pos + 1], &items[pos], (kinds.length - pos) * sizeof(items[0]));
        items[pos] = {list, static_cast<uint8_t>(kind)};
        kinds.length++;
    }
    quiven_list *list = static_cast<quiven_entry_kind_item *>(kinds.items)[pos].entries;
    // Counted before the append, so the first entry of a kind has index 0.
    uint32_t index = quiven_list_count(list);
    if (kind_list_append(env, pool, list, entry) != QUIVEN_RC_OK) {
        JLOG(env->log, JLOG_ERR, "main", "Cannot allocate entry store entries");
        return QUIVEN_RC_FAIL;
    }
    entry->index = index;
    entry->parent_store = store;
    // Only the kind bits of the state are replaced. An entry added under two kinds keeps the bits
    // of the later add.
    entry->state = static_cast<uint8_t>((entry->state & ~QUIVEN_ES_KIND) |
                                        ((kind << QUIVEN_ES_KIND_SHIFT) & QUIVEN_ES_KIND));
    // Sensitivity goes down the tree: an entry below a sensitive owner is marked here, and
    // subentries attached to it later pick the mark up in quiven_entry_subentry_add.
    if (store->subentry != nullptr && (store->subentry->word & QUIVEN_SUB_SENSITIVE_OWNER) &&
        !quiven_entry_sensitive(entry) && quiven_entry_mark_sensitive(env, entry) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The mark left from creation would stop the walk at once, and the parents would not learn of
    // the new child.
    entry->marks &= static_cast<uint8_t>(~QUIVEN_EM_CHANGED);
    quiven_entry_mark_changed(entry);
    return QUIVEN_RC_OK;
}

// On success the store holds the only reference, so the pointer returned is borrowed and the
// caller must not free it.
quiven_entry *quiven_entry_store_value_add(quiven_flow *flow, quiven_entry_store *store)
{
    quiven_entry *e = quiven_entry_alloc(flow);
    if (e == nullptr)
        return nullptr;
    if (quiven_entry_store_add(&flow->env, store, QUIVEN_KIND_VALUE, e) != QUIVEN_RC_OK) {
        quiven_entry_free(flow, e);
        return nullptr;
    }
    return e;
}

const quiven_entry_kind_item *quiven_entry_store_kind(const quiven_entry_store *store,
                                                      uint32_t kind)
{
    uint64_t pos;
    if (!kind_find(store, kind, &pos))
        return nullptr;
    return &static_cast<const quiven_entry_kind_item *>(store->kinds.items)[pos];
}

quiven_entry *quiven_entry_store_first(const quiven_entry_store *store, uint32_t kind)
{
    const quiven_entry_kind_item *item = quiven_entry_store_kind(store, kind);
    return item != nullptr ? static_cast<quiven_entry *>(quiven_list_first(item->entries)) : nullptr;
}

uint32_t quiven_entry_store_count(const quiven_entry_store *store, uint32_t kind)
{
    const quiven_entry_kind_item *item = quiven_entry_store_kind(store, kind);
    return item != nullptr ? quiven_list_count(item->entries) : 0;
}

// Each list drops one reference per entry, which is how a holder listed under two kinds loses both
// of its own. The entries go before the record because the data of a key entry points into the key
// bytes freed with it.
void quiven_entry_store_free(quiven_flow *flow, quiven_entry_store *store)
{
    if (store == nullptr)
        return;
    auto *items = static_cast<quiven_entry_kind_item *>(store->kinds.items);
    for (uint64_t i = 0; i < store->kinds.length; i++) {
        quiven_list_iter it;
        quiven_list_iter_init(&it, items[i].entries);
        while (quiven_list_iter_has_next(&it))
            quiven_entry_free(flow, static_cast<quiven_entry *>(quiven_list_iter_next(&it)));
        quiven_entry_kind_list_free(flow->env.mem, items[i].entries);
    }
    quiven_entry_store_record_free(flow->env.mem, store);
}

// Frees the kinds array, the key and the record but neither lists nor entries; those must be
// released before, as the array holds the pointers to them.
void quiven_entry_store_record_free(quiven_mem_handle *mem, quiven_entry_store *store)
{
    quiven_entry_pool_free(mem, store->kinds.items);
    store->kinds = quiven_vec{};
    quiven_store_key_free(mem, &store->key);
    quiven_entry_pool_free(mem, store);
}

void quiven_entry_kind_list_free(quiven_mem_handle *mem, quiven_list *list)
{
    if (list == nullptr)
        return;
    quiven_list_node *node = list->first;
    while (node != nullptr) {
        // Read before the node is given back, since the link lies inside the freed block.
        quiven_list_node *next = node->next;
        quiven_entry_pool_free(mem, node);
        node = next;
    }
    quiven_entry_pool_free(mem, list);
}

// Returns the store for a key and makes it on first use. For a store that exists already the flags
// have no effect; a new one gets its key, a finished key entry if the container is keyed by
// strings, and only then its place among the children.
int quiven_subentry_entry_store_get(quiven_subentry *sub, const quiven_store_key *key,
                                    quiven_flow *flow, quiven_entry_store **result,
                                    uint32_t flags)
{
    quiven_env *env = &flow->env;
    quiven_store *children = sub->children;
    if (children == nullptr || children->get == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return QUIVEN_RC_FAIL;
    }
    // The probe remembers where the lookup ended, so that the put need not search again; the
    // children must not change between the two.
    quiven_store_probe probe;
    if (auto *found =
            static_cast<quiven_entry_store *>(quiven_store_get_probe(children, key, &probe))) {
        *result = found;
        return QUIVEN_RC_OK;
    }
    // Owned until it is among the children: an early return frees the store together with its key
    // and a key entry already added.
    quiven_owned<quiven_entry_store, quiven_flow, quiven_entry_store_free> store(
        flow, quiven_entry_store_alloc(env, sub));
    if (!store)
        return QUIVEN_RC_FAIL;
    // A borrowed key is not copied, so the caller's bytes must then live as long as the store.
    if (quiven_store_key_copy(env, key, &store->key,
                              (flags & QUIVEN_ESG_BORROW) ? 0 : QUIVEN_STORE_KEY_COPY) != 0)
        return QUIVEN_RC_FAIL;
    quiven_entry *key_entry = nullptr;
    if (quiven_store_str_keyed(children)) {
        quiven_entry *k = quiven_entry_alloc(flow);
        if (k == nullptr)
            return QUIVEN_RC_FAIL;
        if (quiven_entry_store_add(env, store.get(), QUIVEN_KIND_KEY, k) != QUIVEN_RC_OK) {
            quiven_entry_free(flow, k);
            return QUIVEN_RC_FAIL;
        }
        // The key entry refers to the store's key bytes, which live as long
        // as the store that holds it.
        if (quiven_entry_buf_add(flow, k, store->key.str.data, store->key.str.len,
                                 QUIVEN_ENTRY_BUF_LAST) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        key_entry = k;
    }
    // The store's own key is passed and not the caller's, so the children refer to a key that
    // lasts as long as the store.
    if (quiven_store_put_probed(env, children, &store->key, store.get(), 0, &probe) != 0)
        return QUIVEN_RC_FAIL;
    quiven_flow_note_child_store(flow, sub, key);
    *result = store.release();
    // Queued only now that the store has its place in the container, so the key entry is complete
    // when its turn comes.
    if (key_entry != nullptr && !(flags & QUIVEN_ESG_NO_QUEUE))
        quiven_flow_mark_pending_entry(flow, key_entry);
    return QUIVEN_RC_OK;
}

// Turns "a[b][]" into a walk: store "a", its holder's dictionary, store "b", that holder's
// dictionary, store "0". The innermost store is the result, and split tells whether the key was
// taken apart. A failure midway leaves the outer stores made so far in the tree.
int quiven_subentry_entry_store_get_nested(quiven_subentry *sub, const quiven_store_key *key,
                                           int *split, quiven_flow *flow,
                                           quiven_entry_store **result, uint32_t flags)
{
    if (split != nullptr)
        *split = 0;
    // Splitting needs the flag, children keyed by strings and a string key; otherwise the key is
    // used whole, brackets included.
    if (!(flags & QUIVEN_ESG_SPLIT) || sub->children == nullptr ||
        !quiven_store_str_keyed(sub->children) ||
        (key->flags & QUIVEN_STORE_KEY_KIND) != QUIVEN_STORE_KEY_STR)
        return quiven_subentry_entry_store_get(sub, key, flow, result, flags);
    const char *s = key->str.data;
    uint64_t len = key->str.len;
    const char *open = len != 0 ? static_cast<const char *>(std::memchr(s, '[', len)) : nullptr;
    // A "[" with no "]" after it, as in "a[b" or "a]b[", does not make a bracketed key.
    if (open == nullptr ||
        std::memchr(open, ']', len - static_cast<uint64_t>(open - s)) == nullptr)
        return quiven_subentry_entry_store_get(sub, key, flow, result, flags);

    struct segment {
        const char *p;
        uint64_t len;
    } segs[QUIVEN_NESTED_MAX_SEGMENTS];
    uint32_t nsegs = 0;
    const char *end = s + len;
    const char *pos = open;
    // Text between or after the pairs is passed over: "a[b]c[d]" gives b and d. Pairs beyond the
    // array's size are dropped, so the value lands at the deepest level kept. An empty pair gets
    // length 0, which asks for the next index below.
    while (nsegs < QUIVEN_NESTED_MAX_SEGMENTS && pos < end) {
        auto *lb = static_cast<const char *>(std::memchr(pos, '[', static_cast<size_t>(end - pos)));
        if (lb == nullptr)
            break;
        auto *rb = static_cast<const char *>(
            std::memchr(lb + 1, ']', static_cast<size_t>(end - lb - 1)));
        if (rb == nullptr)
            break;
        segs[nsegs++] = {lb + 1, static_cast<uint64_t>(rb - lb - 1)};
        pos = rb + 1;
    }

    // Borrowing is switched off because the number built in num lies on this function's stack, and
    // a store that kept a pointer to it would outlive it.
    uint32_t copy_flags = flags & ~QUIVEN_ESG_BORROW;
    quiven_store_key k;
    quiven_store_key_set_str(&k, s, static_cast<uint64_t>(open - s));
    quiven_entry_store *cur = nullptr;
    if (quiven_subentry_entry_store_get(sub, &k, flow, &cur, copy_flags) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    for (uint32_t i = 0; i < nsegs; i++) {
        quiven_entry *holder = nullptr;
        if (nested_holder(flow, cur, &holder) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        char num[24];
        int32_t index;
        // An empty pair counts on from the last index seen under this holder: after "a[5]" the key
        // "a[]" goes to "6".
        if (segs[i].len == 0) {
            // Widened before the addition, so that 2147483647 + 1 does not overflow.
            int64_t next = int64_t{holder->last_array_index} + 1;
            // At the top of the range the index is not raised; the key
            // stays the decimal of the next number.
            if (next <= INT32_MAX)
                holder->last_array_index = static_cast<int32_t>(next);
            int n = std::snprintf(num, sizeof(num), "%" PRId64, next);
            quiven_store_key_set_str(&k, num, static_cast<uint64_t>(n));
        } else {
            // A key that starts with a number moves the counter and others leave it. The store key
            // remains the text as written: "07" stays "07" while the index becomes 7.
            if (scan_index(segs[i].p, segs[i].len, &index))
                holder->last_array_index = index;
            quiven_store_key_set_str(&k, segs[i].p, segs[i].len);
        }
        quiven_subentry *dict = quiven_entry_subentry_get(holder, QUIVEN_PT_DICT);
        // nested_holder attaches the dictionary when it makes the holder, so a missing one is an
        // inconsistent tree and not bad input.
        if (dict == nullptr) {
            quiven_set_last_error(QUIVEN_ERR_INTERNAL);
            return QUIVEN_RC_FAIL;
        }
        if (quiven_subentry_entry_store_get(dict, &k, flow, &cur, copy_flags) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    *result = cur;
    if (split != nullptr)
        *split = 1;
    return QUIVEN_RC_OK;
}

// Joins the repeated values of a key with commas. It starts from the first value and adds only the
// last one on each call, so it must run once after each new value whose bytes are complete: "1"
// and "2" give "1,2", and a third value "3" makes it "1,2,3". With fewer than two values there is
// nothing to join.
int quiven_entry_store_combine(quiven_entry_store *store, quiven_flow *flow, bool last,
                               bool finalize)
{
    const quiven_entry_kind_item *values = quiven_entry_store_kind(store, QUIVEN_KIND_VALUE);
    if (values == nullptr || quiven_list_count(values->entries) < 2)
        return QUIVEN_RC_OK;
    quiven_entry *combined = quiven_entry_store_first(store, QUIVEN_KIND_COMBINED);
    if (combined != nullptr) {
        combined->marks &= static_cast<uint8_t>(~QUIVEN_EM_CHANGED);
        quiven_entry_mark_changed(combined);
    } else {
        quiven_entry *c = quiven_entry_alloc(flow);
        if (c == nullptr)
            return QUIVEN_RC_FAIL;
        if (quiven_entry_store_add(&flow->env, store, QUIVEN_KIND_COMBINED, c) != QUIVEN_RC_OK) {
            quiven_entry_free(flow, c);
            return QUIVEN_RC_FAIL;
        }
        combined = c;
        if (copy_chunks(flow, combined,
                        static_cast<quiven_entry *>(quiven_list_first(values->entries))) !=
            QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    int r = QUIVEN_RC_OK;
    // A joined value that is finished takes no more bytes, so values repeated after that are left
    // out of it.
    if (!quiven_entry_finished(combined)) {
        if (quiven_entry_buf_add(flow, combined, ",", 1, QUIVEN_ENTRY_BUF_COPY) != QUIVEN_RC_OK ||
            copy_chunks(flow, combined,
                        static_cast<quiven_entry *>(quiven_list_last(values->entries))) !=
                QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        int s = QUIVEN_RC_OK;
        // With last the data is ended by a closing piece; with finalize alone the entry is
        // finalized without one. When neither is set it stays open for the next value.
        if (last)
            s = quiven_entry_buf_add_last(flow, combined);
        else if (finalize)
            s = quiven_entry_finalize(flow, combined);
        if (s != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        r = quiven_flow_mark_pending_entry(flow, combined);
        // An attack is not an error here: it is kept as the result while the work below still
        // runs.
        if (r != QUIVEN_RC_OK && r != QUIVEN_RC_ATTACK)
            return QUIVEN_RC_FAIL;
    }
    // Either flag also closes the joined values of the sibling keys. The walk covers this store as
    // well, but a finished entry is skipped there.
    if ((last || finalize) && store->subentry != nullptr && store->subentry->children != nullptr) {
        int s = quiven_entry_store_combined_close(store->subentry->children, flow, last);
        if (s != QUIVEN_RC_OK)
            return s;
    }
    return r;
}

int quiven_entry_store_combined_close(quiven_store *children, quiven_flow *flow, bool last)
{
    if (children == nullptr || children->iter_init == nullptr)
        return QUIVEN_RC_OK;
    int r = QUIVEN_RC_OK;
    quiven_store_iter it;
    children->iter_init(&it, children);
    while (it.has_next(&it)) {
        auto *store = static_cast<quiven_entry_store *>(it.next(&it));
        if (store == nullptr)
            continue;
        quiven_entry *c = quiven_entry_store_first(store, QUIVEN_KIND_COMBINED);
        // A key seen only once has no joined value, and one that is finished already must not be
        // queued again.
        if (c == nullptr || quiven_entry_finished(c))
            continue;
        int s = last ? quiven_entry_buf_add_last(flow, c) : quiven_entry_finalize(flow, c);
        if (s != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        s = quiven_flow_mark_pending_entry(flow, c);
        // An attack is remembered and the remaining stores are still closed; another result that
        // is not OK ends the walk.
        if (s == QUIVEN_RC_ATTACK)
            r = s;
        else if (s != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return r;
}

// Gathers the stamps matched in the values of a store under their stamp ids. The map receives
// addresses inside the entries' own arrays, so it must not be used after those entries are freed.
// A failed put ends the collection and leaves what was gathered so far in the map.
int quiven_entry_store_stamps_collect(const quiven_env *env, const quiven_entry_store *store,
                                      quiven_arraymap *map)
{
    const quiven_entry_kind_item *values = quiven_entry_store_kind(store, QUIVEN_KIND_VALUE);
    if (values == nullptr)
        return QUIVEN_RC_OK;
    quiven_list_iter it;
    quiven_list_iter_init(&it, values->entries);
    while (quiven_list_iter_has_next(&it)) {
        auto *e = static_cast<quiven_entry *>(quiven_list_iter_next(&it));
        for (uint32_t i = 0; i < e->metrics.stamp_count; i++) {
            quiven_stamp_match *m = &e->metrics.stamps[i];
            // A slot without a stamp has no id to file it under.
            if (m->stamp == nullptr)
                continue;
            if (quiven_arraymap_put(env, map, static_cast<uint32_t>(m->stamp->id), m) != 0)
                return QUIVEN_RC_FAIL;
        }
    }
    return QUIVEN_RC_OK;
}
