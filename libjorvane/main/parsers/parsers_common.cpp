// The parser registry, the common argument operations, the walk of a parse
// call and the parsers' finaliser (see parsers_common.h).

#include "main/parsers/parsers_common.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "main/quiven_mem_owned.h"
#include "tsdb/ts_loader.h"

namespace {

// The allocation, the clone and the ruleset reservation below all use this one size, so they cover
// the common header and nothing a parser might append to it.
constexpr uint64_t kCommonArgsSize = sizeof(quiven_parser_args);
// quiven_handle_subkey_add: the name is registered already.
constexpr int kSubkeyTaken = -3;
static_assert(kCommonArgsSize == 8, "the common argument header is 8 bytes");

// Reads the flags without a null test, so callers check the pointer first.
bool args_shared(const void *args)
{
    return (static_cast<const quiven_parser_args *>(args)->flags & QUIVEN_PARSER_ARGS_SHARED) != 0;
}

// The mandatory operations in the order they are checked, with the names
// the refusal gives.
struct mandatory_op {
    const char *name;
    bool (*present)(const quiven_parser_ops *ops);
};
// The table order decides which name is reported: a record lacking both arg_clone and parse is
// refused for arg_clone. The context operations and finish are not listed, so a record may leave
// them null; quiven_handle_callback has a default for a null finish.
const mandatory_op kMandatory[] = {
    {"arg_alloc", [](const quiven_parser_ops *o) { return o->arg_alloc != nullptr; }},
    {"arg_apply", [](const quiven_parser_ops *o) { return o->arg_apply != nullptr; }},
    {"arg_clone", [](const quiven_parser_ops *o) { return o->arg_clone != nullptr; }},
    {"arg_destroy", [](const quiven_parser_ops *o) { return o->arg_destroy != nullptr; }},
    {"arg_shm_alloc", [](const quiven_parser_ops *o) { return o->arg_shm_alloc != nullptr; }},
    {"alloc", [](const quiven_parser_ops *o) { return o->alloc != nullptr; }},
    {"parse", [](const quiven_parser_ops *o) { return o->parse != nullptr; }},
    {"destroy", [](const quiven_parser_ops *o) { return o->destroy != nullptr; }},
};

// The record of a type for creation; null after "type[%u] is not a parser".
const quiven_parser_ops *ops_for_create(quiven_flow *flow, uint32_t type)
{
    // The lookup gives null both for a type out of range and for an empty slot, so both end in the
    // same message and last error.
    const quiven_parser_ops *ops = quiven_parser_ops_get(flow->handle, type);
    if (ops == nullptr) {
        JLOG(flow->env.log, JLOG_ERR, "parser.common", "type[%u] is not a parser", type);
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
    }
    return ops;
}

// ---- the walk ------------------------------------------------------------------

struct walk_state {
    quiven_parser_step_fn step;
    void *user;
    // Tells an empty window apart from a walked one, which the return code of the byte walk alone
    // cannot do.
    bool pieces;  // the walk handed over at least one piece
};

// Adapts the chain's piece callback to the parser's step. The step's result is passed back
// unchanged, so the step itself decides whether the walk goes on.
int walk_piece(const quiven_buf_ptr *, const quiven_buf_piece *piece, void *ud)
{
    auto *w = static_cast<walk_state *>(ud);
    w->pieces = true;
    return w->step(w->user, piece->str->data, piece->str->len, piece->end != 0);
}

// Whether `end` lies at the end of data that carry the end mark.
bool at_final_end(const quiven_buf_chain *data, const quiven_buf_ptr *end)
{
    // A null end never counts as final. With 10 bytes in total, an end position of 10 qualifies
    // once the tail is marked, while 9 does not.
    return quiven_buf_chain_tail_is_final(data) && end != nullptr && end->pos >= data->total;
}

// ---- the default child finaliser ----------------------------------------------------

struct finalise_walk {
    quiven_subentry *start;
    quiven_flow *flow;
};

// Decides for each subentry whether the traversal goes below it. A subentry with a parser slot is
// skipped, because that parser has its own finishing; one without a slot is plain structure and is
// entered.
int finalise_sub(quiven_subentry *sub, void *user, uint32_t)
{
    auto *w = static_cast<finalise_walk *>(user);
    // The start has a parser slot too, so without this test the walk would skip the very subtree
    // it was started for.
    if (sub == w->start)
        return QUIVEN_RC_OK;
    // Another parser finishes what it decoded itself.
    return sub->slot != nullptr ? QUIVEN_RC_SKIP : QUIVEN_RC_OK;
}

// Folds every result other than OK into FAIL, the one value default_child_finalise looks for after
// the traversal.
int finalise_entry(quiven_entry *entry, void *user, quiven_entry_kind_item *, uint32_t)
{
    auto *w = static_cast<finalise_walk *>(user);
    return quiven_entry_finalize_pending(w->flow, entry, QUIVEN_FINALIZE_QUEUE) == QUIVEN_RC_OK
               ? QUIVEN_RC_OK
               : QUIVEN_RC_FAIL;
}

const quiven_entry_visitor kFinaliseVisitor{finalise_entry, finalise_sub, nullptr, nullptr,
                                            nullptr,        0,
                                            QUIVEN_VISIT_SKIP_CLOSED | QUIVEN_VISIT_ENTER};

// Stands in for a missing finish operation. It returns just OK or FAIL, so a parser without a
// finish never makes its subentry count as absent.
int default_child_finalise(quiven_subentry *sub, quiven_flow *flow)
{
    finalise_walk w{sub, flow};
    return quiven_subentry_traverse(sub, &kFinaliseVisitor, &w, &flow->env) == QUIVEN_RC_FAIL
               ? QUIVEN_RC_FAIL
               : QUIVEN_RC_OK;
}

}  // namespace

// ---- registry ---------------------------------------------------------------

int quiven_handle_parser_add(quiven_handle *handle, uint32_t type, const quiven_parser_ops *ops,
                             jlog *log)
{
    // This must come before the slot is read, since the type indexes the handle's table directly.
    if (type >= QUIVEN_PT_COUNT) {
        JLOG(log, JLOG_ERR, "parser.common", "unsupported type[%u]", type);
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return QUIVEN_RC_FAIL;
    }
    if (handle->parsers[type] != nullptr) {
        JLOG(log, JLOG_ERR, "parser.common", "parser already set for type[%u]", type);
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return QUIVEN_RC_FAIL;
    }
    // All checks finish before the subkey is added, so a refused record leaves the handle's
    // subkeys and table as they were.
    for (const mandatory_op &m : kMandatory) {
        if (!m.present(ops)) {
            JLOG(log, JLOG_ERR, "parser.common", "parser doesn't have %s defined", m.name);
            quiven_set_last_error(QUIVEN_ERR_PARSER_INIT);
            return QUIVEN_RC_FAIL;
        }
    }
    quiven_str name{ops->name_len, const_cast<char *>(ops->name)};
    int r = quiven_handle_subkey_add(handle, &name, static_cast<int32_t>(type),
                                     (ops->flags & QUIVEN_PARSER_F_FIXED) != 0, log);
    // A name registered already (the three "zlib" records) is accepted: the
    // first type registered under it keeps the name and the bits.
    if (r != QUIVEN_RC_OK && r != kSubkeyTaken)
        return r;
    // Stored last: until the subkey step has succeeded or found the name taken, lookups of this
    // type still give null.
    handle->parsers[type] = ops;
    return QUIVEN_RC_OK;
}

const quiven_parser_ops *quiven_parser_ops_get(const quiven_handle *handle, uint32_t type)
{
    return type < QUIVEN_PT_COUNT ? handle->parsers[type] : nullptr;
}

// The record is written to out_ops before alloc runs, so a null result can still come with a
// record set. Callers have to test the returned instance, not the record.
void *quiven_parser_create(quiven_flow *flow, uint32_t type, void *args, void *ctx,
                           const quiven_parser_ops **out_ops)
{
    const quiven_parser_ops *ops = ops_for_create(flow, type);
    if (ops == nullptr)
        return nullptr;
    if (out_ops != nullptr)
        *out_ops = ops;
    return ops->alloc(&flow->env, args, ctx);
}

void *quiven_parser_arg_create(quiven_flow *flow, uint32_t type, const quiven_parser_ops **out_ops)
{
    const quiven_parser_ops *ops = ops_for_create(flow, type);
    if (ops == nullptr)
        return nullptr;
    if (out_ops != nullptr)
        *out_ops = ops;
    if (ops->arg_alloc == nullptr) {
        JLOG(flow->env.log, JLOG_ERR, "parser.common", "parser[%.*s] cannot create arguments",
             static_cast<int>(ops->name_len), ops->name);
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return nullptr;
    }
    return ops->arg_alloc(&flow->env);
}

// ---- common argument operations ---------------------------------------------

void *quiven_parser_common_arg_alloc(const quiven_env *env)
{
    // Zeroing leaves the shared bit clear, which makes the record an owned one that apply and
    // destroy will free.
    auto *a = static_cast<quiven_parser_args *>(quiven_mem_calloc(env, 1, kCommonArgsSize));
    if (a == nullptr)
        JLOG(env->log, JLOG_ERR, "parser.common", "memory allocation error");
    return a;
}

int64_t quiven_parser_common_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *)
{
    // Returns an offset and not a pointer, because the heap's base may change when it grows; add
    // quiven_parser_loader_base at the time of use.
    int64_t off = quiven_parser_shm_reserve(loader, kCommonArgsSize);
    if (off < 0)
        JLOG(quiven_parser_loader_log(loader), JLOG_ERR, "parser.common", "memory allocation error");
    return off;
}

int quiven_parser_common_arg_apply(const quiven_env *env, void *, void *, void **args,
                                   void *ruleset_args)
{
    // An owned record would be lost once the pointer is overwritten, so it is freed first. A
    // shared one belongs to the ruleset's heap and is just dropped.
    if (*args != nullptr && !args_shared(*args))
        quiven_mem_free(env->mem, *args);
    *args = ruleset_args;
    return QUIVEN_RC_OK;
}

void *quiven_parser_common_arg_clone(const quiven_env *env, const void *args, uint32_t)
{
    auto *a = static_cast<quiven_parser_args *>(quiven_mem_malloc(env, kCommonArgsSize));
    if (a == nullptr) {
        JLOG(env->log, JLOG_ERR, "parser.common", "memory allocation error");
        return nullptr;
    }
    // Copies the common header alone; a parser with a longer argument record needs a clone
    // operation of its own.
    std::memcpy(a, args, kCommonArgsSize);
    // The copied flags may carry the shared bit. Left set, it would make destroy pass over this
    // record and leak it. Flags of 3 become 2: bit 0 goes, the others stay.
    a->flags &= ~QUIVEN_PARSER_ARGS_SHARED;
    return a;
}

void quiven_parser_common_arg_destroy(const quiven_env *env, void *args)
{
    if (args != nullptr && !args_shared(args))
        quiven_mem_free(env->mem, args);
}

int quiven_parser_common_arg_init(const quiven_env *, quiven_parser_args *args)
{
    *args = quiven_parser_args{};
    return QUIVEN_RC_OK;
}

int quiven_parser_common_arg_merge(quiven_parser_args *owned, const quiven_parser_args *ruleset)
{
    // Just the level is taken over. Copying the whole header would bring in the ruleset's shared
    // bit and change who owns the record.
    if (owned != nullptr && !(owned->flags & QUIVEN_PARSER_ARGS_SHARED))
        owned->max_depth = ruleset->max_depth;
    return QUIVEN_RC_OK;
}

int quiven_parser_common_init(const quiven_env *, void *)
{
    return QUIVEN_RC_OK;
}

int quiven_parser_common_deinit(const quiven_env *, void *)
{
    return QUIVEN_RC_OK;
}

int quiven_parser_common_arg_deinit(const quiven_env *, void *)
{
    return QUIVEN_RC_OK;
}

int64_t quiven_parser_shm_reserve(quiven_ts_loader *loader, uint64_t n)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    int64_t off = quiven_heap_reserve(g->heap, n, g->env.log);
    if (off < 0)
        return -1;
    // The base is read after the reservation, since reserving may have moved the heap; a base
    // taken earlier could be stale.
    std::memset(g->heap->base + off, 0, n);
    return off;
}

jlog *quiven_parser_loader_log(quiven_ts_loader *loader)
{
    return quiven_ts_loader_log_get(loader)->env.log;
}

char *quiven_parser_loader_base(quiven_ts_loader *loader)
{
    return quiven_ts_loader_log_get(loader)->heap->base;
}

// ---- parse calls ------------------------------------------------------------

quiven_buf_ptr quiven_parser_start_pos(const quiven_subentry *sub)
{
    // The child store doubles as the marker of a first call. Once a parser has created it, the
    // same question gives the scan position, and bytes before that would be missed on a first
    // call.
    if (sub->children == nullptr)
        return quiven_buf_ptr{nullptr, 0, 0};
    return sub->entry->scan_pos;
}

namespace {

// One switch for the whole process, not per flow or handle. It affects later answers and leaves
// children already made as they are.
bool g_borrow_marked = true;

}  // namespace

void quiven_parser_borrow_marked_set(bool on)
{
    g_borrow_marked = on;
}

bool quiven_parser_piece_stays(const quiven_buf_chain *data, const char *bytes, size_t len,
                               bool final)
{
    // A marked chain (the run marks an entry's data before its scan) moves
    // no byte of its last chunk again: appending fills its room and starts
    // a new chunk (see quiven_buf_chain_set_final).
    if (final || data->first == nullptr || (g_borrow_marked && (data->flags & QUIVEN_BUF_CHAIN_MARK)))
        return true;
    // The link points at the next field inside the last chunk, so subtracting that field's offset
    // gives the chunk itself. This holds only for a chain with a chunk, which is why an empty
    // first was ruled out above.
    const auto *last = reinterpret_cast<const quiven_buf_chunk *>(
        reinterpret_cast<const char *>(data->link) - offsetof(quiven_buf_chunk, next));
    // Only a piece lying wholly inside an owning last chunk may move. If that chunk holds 100
    // bytes from address 1000, a piece of 20 at 1040 ends at 1060 and must be copied; a piece in
    // an earlier chunk stays.
    return !(last->flags & QUIVEN_BUF_CHUNK_OWNS) || bytes < last->data ||
           bytes + len > last->data + last->len;
}

uint32_t quiven_parser_piece_flags(const quiven_buf_chain *data, const char *bytes, size_t len,
                                   bool final)
{
    return quiven_parser_piece_stays(data, bytes, len, final) ? 0u : QUIVEN_ENTRY_BUF_COPY;
}

// Runs the byte walk first and adds an empty final step only if no piece was handed over, so a
// parser does not see the end twice.
int quiven_parser_walk(quiven_subentry *sub, const quiven_buf_ptr *start,
                       const quiven_buf_ptr *end, quiven_parser_step_fn step, void *user)
{
    const quiven_buf_chain *data = &sub->entry->data;
    walk_state w{step, user, false};
    int r = quiven_buf_ptr_foreach(data, start, end, walk_piece, &w);
    // ATTACK is a finding and not a failure, so it is kept in r and returned at the end.
    if (r != QUIVEN_RC_OK && r != QUIVEN_RC_ATTACK)
        return r;
    // The end mark came after the last bytes had been walked (or the data
    // are empty): the byte walk gives no piece for the empty window, yet the
    // parser must see the end as it does when the mark comes with the bytes.
    if (!w.pieces && at_final_end(data, end)) {
        // Example: 10 bytes were walked earlier and the end mark comes alone. The window is then
        // 10 to 10 and gives no piece, so the step gets a valid pointer, length 0 and final true.
        int s = step(user, "", 0, true);
        if (s != QUIVEN_RC_OK && s != QUIVEN_RC_ATTACK)
            return s;
        if (s == QUIVEN_RC_ATTACK)
            r = s;
    }
    return r;
}

// Builds from the outside in: stub store, entry store, then child. Each new object sits in an
// owning guard until its holder has accepted it, so an early return frees just what nobody holds
// yet.
quiven_entry *quiven_parser_single_child(quiven_subentry *sub, quiven_flow *flow,
                                         quiven_entry *parent)
{
    quiven_env *env = &flow->env;
    quiven_store *children = quiven_subentry_store_get(env, sub, QUIVEN_STORE_STUB, 0);
    if (children == nullptr)
        return nullptr;
    quiven_owned<quiven_entry_store, quiven_flow, quiven_entry_store_free> store(
        flow, quiven_entry_store_alloc(env, sub));
    if (!store)
        return nullptr;
    // The key lives inside the entry store and is passed to put by address, so it must be set
    // before the store is put.
    quiven_store_key_set_int(&store->key, 0);
    if (children->put(env, children, &store->key, store.get(), 0) != 0)
        return nullptr;
    // Releasing the guard right after a successful put prevents a double free. From here on a
    // failure leaves an empty entry store under key 0, which goes with the subentry.
    quiven_entry_store *s = store.release();  // the stub holds it now
    quiven_owned<quiven_entry, quiven_flow, quiven_entry_drop> child(flow, quiven_entry_alloc(flow));
    if (!child)
        return nullptr;
    // The parser is inherited before the child is added, so a failure here drops a child that no
    // store refers to.
    if (parent != nullptr && quiven_entry_parser_inherit(flow, parent, child.get()) != QUIVEN_RC_OK)
        return nullptr;
    if (quiven_entry_store_add(env, s, QUIVEN_KIND_VALUE, child.get()) != QUIVEN_RC_OK)
        return nullptr;
    // The pointer returned is borrowed: the entry store holds the child.
    return child.release();
}

// ---- finishing ----------------------------------------------------------------

int quiven_handle_callback(quiven_entry *entry, quiven_flow *flow)
{
    // An entry without any data chunk counts as not ended, so its parsers still go through their
    // finish.
    const bool ended = entry->data.first != nullptr && quiven_buf_chain_tail_is_final(&entry->data);
    bool absent = false;
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init(&it, &entry->subentries);
    while (quiven_arraymap_iter_has_next(&it)) {
        auto *sub = static_cast<quiven_subentry *>(quiven_arraymap_iter_next(&it));
        // Skips closed subentries, those that are no parser's, and parsers without a live
        // instance. As the instance is cleared below, a second run of this handler does not finish
        // the same parser twice.
        if (sub == nullptr || quiven_subentry_state(sub) != QUIVEN_SUB_OPEN || sub->slot == nullptr ||
            sub->slot->instance == nullptr)
            continue;
        const quiven_parser_ops *ops = quiven_parser_ops_get(flow->handle, quiven_subentry_type(sub));
        if (ops == nullptr)
            continue;
        int r = QUIVEN_RC_OK;
        if (!ended)
            r = ops->finish != nullptr ? ops->finish(sub, flow) : default_child_finalise(sub, flow);
        // The instance is destroyed before the result is looked at, so it is released on the
        // failure paths too. It has to come after finish, which may still use it.
        ops->destroy(&flow->env, sub->slot->instance);
        sub->slot->instance = nullptr;
        if (r == QUIVEN_RC_ABSENT) {
            if (quiven_subentry_close(flow, sub, 0) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            // Remembered and not returned at once, so that the remaining parsers of the entry are
            // finished as well.
            absent = true;
        } else if (r != QUIVEN_RC_OK) {
            // Ends the loop early: subentries after this one are not finished here and keep their
            // instances.
            return QUIVEN_RC_FAIL;
        }
    }
    if (!absent)
        return QUIVEN_RC_OK;
    // Done once after the loop, however many parsers reported ABSENT. Only the known type is set
    // to 0 in the packed type value.
    entry->type = quiven_entry_type_with(entry->type, QUIVEN_ET_KNOWN_SHIFT, 0);
    return QUIVEN_RC_ABSENT;
}
