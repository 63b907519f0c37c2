// Dynamic parsing: which parsers run on an entry and how they are driven.
// The phase-1 entry handler (quiven_child_handler) starts the entry's
// known type, or, when that is absent or rejects the data, candidate types
// from what the heuristics learnt about the bytes (the template-match
// mask), and keeps, continues or disables the parsers already attached.
// Also the preparation of parser subentries (ruleset arguments, context,
// instance), the nesting limit of parsers of one type, inheritance of a
// parser by a decoded value, and closing, disabling and removal.
//
// A parser subentry's states:
//
//   0 prepared --prepare--> 1 open --close--> 2 closed
//        ^                      |                 |
//        `------ remove --------'                 | raised limit
//        `--------------------------------------- ' (closed by the limit)
//
// Nesting: every parser subentry of type T keeps in `nesting` the deepest
// chain of T parsers counted below it; when that reaches the `max_depth`
// of its arguments, a data_bomb attack goes on the entry just below it and
// the deepest parser is removed.

#include <cstring>

#include "main/parsers/parsers_common.h"
#include "main/quiven_run_hooks.h"
#include "tsdb/ts_lomentry.h"

namespace {

using type_set = uint64_t[2];

// The set is two 64-bit words, so a type of 128 or more is dropped silently. Type 70, for example,
// lands in word 1 as bit 6.
void set_add(type_set s, uint32_t t)
{
    if (t < 128)
        s[t / 64] |= UINT64_C(1) << (t % 64);
}
// Uses the same bound as set_add, so removing a type that could not have been added does nothing.
void set_del(type_set s, uint32_t t)
{
    if (t < 128)
        s[t / 64] &= ~(UINT64_C(1) << (t % 64));
}
// Types outside the set's range read as absent, which keeps the index within the two words.
bool set_has(const type_set s, uint32_t t)
{
    return t < 128 && (s[t / 64] & (UINT64_C(1) << (t % 64))) != 0;
}

// Takes bit positions, not masks. Each must be from 0 to 31, because the shift is done on 32 bits.
bool any_bit(uint32_t m, std::initializer_list<int> bits)
{
    for (int b : bits)
        if (m & (UINT32_C(1) << b))
            return true;
    return false;
}

// Splits parsers into two groups. quiven_subentry_parse picks the finished flag by it, and
// quiven_child_handler spares this group when it closes the rest.
bool reliable_structure(uint32_t type)
{
    return type == QUIVEN_PT_JSON_DOC || type == QUIVEN_PT_GZIP || type == QUIVEN_PT_XML;
}

// For log lines: a type without a record prints as "?" instead of going through a null pointer.
const char *type_name(uint32_t type)
{
    const quiven_point_type *pt = quiven_point_type_name(type);
    return pt != nullptr ? pt->name : "?";
}

bool response_phase(const quiven_flow *flow)
{
    return (flow->mode & QUIVEN_FM_RESPONSE_PHASE) != 0;
}

// Whether the entry's rule node marks its parsers as reliable.
bool parsers_reliable(const quiven_flow *flow, const quiven_entry *e)
{
    quiven_rule_view v{};
    return quiven_entry_rule_view(flow, e, &v) && (v.flags0 & QUIVEN_RN_RELIABLE) != 0;
}

// The result may be null when the handle has no parser of this type, so callers test it before
// use.
const quiven_parser_ops *ops_of(const quiven_flow *flow, const quiven_subentry *sub)
{
    return quiven_parser_ops_get(flow->handle, quiven_subentry_type(sub));
}

// The nearest parser subentry above the entry (its own parser excluded).
quiven_subentry *parser_above(const quiven_entry *e)
{
    return quiven_entry_parser_subentry_get(e);
}

// Counterpart of the lowering in quiven_subentry_close_ext. open_parsers counts each opened
// parser, open_tracked just those whose type is enabled on the handle. The post-increment makes
// the attack state be re-evaluated on the step from 0 to 1 alone. *r is written only on failure,
// so the caller must set it beforehand.
void open_counts_raise(quiven_flow *flow, quiven_entry *e, uint32_t type, int *r)
{
    e->open_parsers++;
    if (quiven_handle_subkey_enabled(flow->handle, type) && e->open_tracked++ == 0 &&
        quiven_gattack_entry_reevaluate(flow, e) == QUIVEN_RC_FAIL)
        *r = QUIVEN_RC_FAIL;
}

// Arguments flagged as shared are not owned by the entry and are left alone; private ones go back
// through the parser's own operation.
void args_free(quiven_flow *flow, const quiven_parser_ops *ops, void *args)
{
    if (args != nullptr && !(static_cast<quiven_parser_args *>(args)->flags & QUIVEN_PARSER_ARGS_SHARED))
        ops->arg_destroy(&flow->env, args);
}

// Null counts as not shared, so callers that need to tell the two apart must test for null first.
bool args_shared(const void *args)
{
    return args != nullptr &&
           (static_cast<const quiven_parser_args *>(args)->flags & QUIVEN_PARSER_ARGS_SHARED) != 0;
}

// A same-type parser subentry above `sub` that holds arguments.
bool same_type_args_above(const quiven_entry *e, uint32_t type)
{
    // Climbs from parser to the entry it sits on, then to the parser above that entry. A parser
    // not attached to an entry ends the climb.
    for (quiven_subentry *up = parser_above(e); up != nullptr;
         up = up->entry != nullptr ? parser_above(up->entry) : nullptr)
        if (quiven_subentry_type(up) == type && up->slot != nullptr && up->slot->args != nullptr)
            return true;
    return false;
}

// The entry directly below `above` on the path up from `from`.
quiven_entry *entry_below(quiven_entry *from, const quiven_subentry *above)
{
    // Moves up one entry at a time until the store holding the current entry belongs to `above`.
    // Null means the top was reached without meeting it, so `above` is not an ancestor of `from`.
    quiven_entry *below = from;
    while (below != nullptr) {
        const quiven_entry_store *s = below->parent_store;
        if (s == nullptr || s->subentry == nullptr)
            return nullptr;
        if (s->subentry == above)
            return below;
        below = s->subentry->entry;
    }
    return nullptr;
}

// Step 3 of a parse: the nesting count of the same-type parsers above.
// OK, ATTACK (a data_bomb was recorded) or FAIL.
int nesting_count(quiven_subentry *sub, quiven_flow *flow)
{
    sub->slot->depth = static_cast<int32_t>(quiven_parser_depth_get(sub));
    const uint32_t type = quiven_subentry_type(sub);
    int r = QUIVEN_RC_OK;
    // n is the number of same-type parsers met on the way up. With A above B above C, all of one
    // type, parsing C gives n = 1 at B and n = 2 at A. If A has max_depth 2, the attack goes on
    // the entry directly below A.
    int32_t n = 0;
    for (quiven_subentry *up = parser_above(sub->entry); up != nullptr;
         up = up->entry != nullptr ? parser_above(up->entry) : nullptr) {
        if (quiven_subentry_type(up) != type || up->slot == nullptr)
            continue;
        n++;
        // This ancestor has already recorded a chain at least this deep, so the counts further up
        // are taken to cover it too and the climb stops.
        if (n <= up->slot->nesting)
            break;
        // The count is raised before the limit is tested, so it stays raised even when no entry is
        // found to carry the attack.
        up->slot->nesting = n;
        const quiven_parser_args *a = up->slot->args;
        if (a != nullptr && a->max_depth > 0 && a->max_depth <= n) {
            quiven_entry *below = entry_below(sub->entry, up);
            if (below == nullptr)
                continue;
            if (quiven_entry_data_bomb_add(below, flow) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            // The climb goes on after an attack, because an outer parser of the same type may have
            // a limit of its own that is reached as well.
            r = QUIVEN_RC_ATTACK;
        }
    }
    return r;
}

// Schedules the nearest parser above an inherited-type entry whose own
// entry was not typed by its parent.
int schedule_source_disable(quiven_flow *flow, quiven_entry *e)
{
    quiven_subentry *up = parser_above(e);
    // Skips parsers whose own entry merely inherited its type, to reach the one where the
    // inherited chain began.
    while (up != nullptr && up->entry != nullptr && (up->entry->type & QUIVEN_ET_TYPE_INHERITED))
        up = parser_above(up->entry);
    // The flag marks a parser already in the disabling set, so several rejected descendants
    // schedule it once.
    if (up == nullptr || (up->word & QUIVEN_SUB_DISABLE))
        return QUIVEN_RC_OK;
    // The flag is set after the add succeeds; a failed add leaves the parser unmarked.
    if (quiven_ptrset_add(&flow->env, &flow->disabling, up) != 0)
        return QUIVEN_RC_FAIL;
    up->word |= QUIVEN_SUB_DISABLE;
    return QUIVEN_RC_OK;
}

// Both conditions are needed: having consumed all bytes present is not the end while more buffers
// may follow, and a final tail is not the end while bytes remain unread.
bool at_final_end(const quiven_entry *e, const quiven_buf_ptr *pos)
{
    return e->data.first != nullptr && pos->pos >= e->data.total &&
           quiven_buf_chain_tail_is_final(&e->data) != 0;
}

// Folds one result into the running one: failure wins, an attack sticks, and other codes,
// QUIVEN_RC_ABSENT included, leave the accumulated value as it was.
int merge(int acc, int r)
{
    if (r == QUIVEN_RC_FAIL)
        return QUIVEN_RC_FAIL;
    return r == QUIVEN_RC_ATTACK ? QUIVEN_RC_ATTACK : acc;
}

}  // namespace

// ---- candidates --------------------------------------------------------------------

void quiven_parser_candidates(uint32_t m, uint64_t out[2])
{
    // The tests are independent, so several types can come out of one mask. Bits 0 and 17
    // together, for instance, give both BASE64 and HTMLJS.
    out[0] = out[1] = 0;
    auto bit = [m](int b) { return (m & (UINT32_C(1) << b)) != 0; };
    if (bit(20)) {
        set_add(out, QUIVEN_PT_GZIP);
        set_add(out, QUIVEN_PT_VIEWSTATE);
    }
    // One bit of the first list is required and none of the second allowed. Bit 20 is in the
    // second list, so this branch and the GZIP one exclude each other; the same holds for the
    // JSON_DOC and XML tests below through bits 8, 9 and 30.
    if (any_bit(m, {0, 1, 6}) &&
        !any_bit(m, {3, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 18, 19, 20, 22, 23, 24, 28, 29, 30, 31})) {
        // Bit 26 decides first: with bits 0, 4 and 26 the result is JWT, with bits 0 and 4 it is
        // nothing, with bit 0 alone it is BASE64.
        if (bit(26))
            set_add(out, QUIVEN_PT_JWT);
        else if (!bit(4))
            set_add(out, QUIVEN_PT_BASE64);
    }
    // Needs one bit from each pair; bits 0 and 1 without 8 or 9 are not enough.
    if (any_bit(m, {0, 1}) && any_bit(m, {8, 9}))
        set_add(out, QUIVEN_PT_JSON_DOC);
    if (bit(0) && bit(30))
        set_add(out, QUIVEN_PT_XML);
    if (any_bit(m, {5, 13, 17}))
        set_add(out, QUIVEN_PT_HTMLJS);
}

// ---- the child handler -------------------------------------------------------------

int quiven_child_handler(quiven_entry *entry, quiven_flow *flow, const quiven_buf_ptr *end)
{
    jlog *log = flow->env.log;
    if (entry->type & QUIVEN_ET_NOT_PARSED)
        return QUIVEN_RC_OK;
    // A known type is tried alone. As long as it is not rejected, the function returns here and
    // neither the candidates nor the other attached parsers are looked at.
    uint32_t known = quiven_entry_type_field(entry->type, QUIVEN_ET_KNOWN_SHIFT);
    if (known != 0) {
        JLOG(log, JLOG_DBG, "main", "known_type is %d", static_cast<int>(known));
        int r = quiven_entry_parser_start(entry, known, flow, end);
        // QUIVEN_RC_ABSENT here means the parser ran and rejected the data. A type that is
        // disabled, closed or missing on the handle comes back from quiven_entry_parser_start as
        // OK and so ends the call as well.
        if (r != QUIVEN_RC_ABSENT)
            return r;
        // Clearing the field makes later calls go straight to the candidates. It also lets the
        // start loop below recognise a type that has been set since.
        entry->type = quiven_entry_type_with(entry->type, QUIVEN_ET_KNOWN_SHIFT, 0);
        JLOG(log, JLOG_DBG, "main", "dynamic parsing enabled");
    }
    uint64_t s[2];
    quiven_parser_candidates(entry->metrics.template_mask, s);
    uint32_t deflt = quiven_entry_type_field(entry->type, QUIVEN_ET_DEFAULT_SHIFT);
    // The default is added before the exclusion and the response limit are applied, so either of
    // them can take it out again.
    if (deflt != 0) {
        JLOG(log, JLOG_DBG, "main", "default type added %d", static_cast<int>(deflt));
        set_add(s, deflt);
    }
    uint32_t excluded = entry->excluded & QUIVEN_EX_TYPE;
    // Taking the type out of the set also closes a parser of that type already attached, through
    // the loop over the subentries below.
    if (excluded != 0) {
        JLOG(log, JLOG_DBG, "main", "type excluded %d", static_cast<int>(excluded));
        set_del(s, excluded);
    }
    // The limit is a mask over the set, so it can remove candidates but not add any. Entries whose
    // rule node marks the parsers as reliable are exempt.
    if (response_phase(flow) && flow->req != nullptr && !parsers_reliable(flow, entry)) {
        const uint64_t *limit = flow->req->rspfull.settings.parser_types;
        s[0] &= limit[0];
        s[1] &= limit[1];
        JLOG(log, JLOG_DBG, "main", "apply response parsers limit [0x%lx, 0x%lx]",
             static_cast<unsigned long>(limit[0]), static_cast<unsigned long>(limit[1]));
    }
    int result = QUIVEN_RC_OK;
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init(&it, &entry->subentries);
    // Reconciles the attached parsers with the set. What remains in the set afterwards is what the
    // later loop has to start.
    while (quiven_arraymap_iter_has_next(&it)) {
        auto *sub = static_cast<quiven_subentry *>(quiven_arraymap_iter_next(&it));
        if (sub == nullptr)
            continue;
        uint32_t t = quiven_subentry_type(sub);
        uint32_t st = quiven_subentry_state(sub);
        if (set_has(s, t)) {
            // A prepared parser stays in the set on purpose: the start loop opens it through
            // quiven_entry_parser_prepare.
            if (st == QUIVEN_SUB_PREPARED)
                continue;
            // Open and closed types both leave the set. An open one is continued right here, and a
            // closed one must not be started again.
            set_del(s, t);
            if (st == QUIVEN_SUB_OPEN && sub->slot != nullptr && sub->slot->instance != nullptr) {
                JLOG(log, JLOG_DBG, "main", "continue with parser %u %s", t, type_name(t));
                int r = quiven_subentry_parse(sub, flow, end);
                if (r == QUIVEN_RC_FAIL)
                    return QUIVEN_RC_FAIL;
                // A parser that rejects its data at this point has been closed by
                // quiven_subentry_parse, and merge leaves the result unchanged for it.
                result = merge(result, r);
            }
        } else if (sub->slot != nullptr && st != QUIVEN_SUB_CLOSED) {
            // The type is no longer wanted for the bytes seen so far. Subentries without a parser
            // slot do not get here and stay as they are.
            JLOG(log, JLOG_DBG, "main", "disabling parser %u", t);
            if (quiven_subentry_close(flow, sub, 0) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
        }
    }
    // Done when the root entry of the request is finished, so that the parameters of the query and
    // body parts have been collected under their URLENC subentries.
    if (flow->req != nullptr && entry == flow->req->root && quiven_entry_finished(entry)) {
        for (uint32_t part : {QUIVEN_PART_QUERY, QUIVEN_PART_BODY}) {
            quiven_entry *pe = quiven_http_part_entry(flow->req, part);
            quiven_subentry *u = pe != nullptr ? quiven_entry_subentry_get(pe, QUIVEN_PT_URLENC) : nullptr;
            if (u == nullptr || u->children == nullptr)
                continue;
            int r = quiven_gql_query_params_handler(flow, u);
            if (r == QUIVEN_RC_FAIL)
                return QUIVEN_RC_FAIL;
            result = merge(result, r);
        }
    }
    // Starts the remaining types in ascending numeric order, so the order of the type numbers is
    // also the order of the attempts.
    for (uint32_t t = 0; t < 128; t++) {
        if (!set_has(s, t))
            continue;
        JLOG(log, JLOG_DBG, "main", "start parser %u %s", t, type_name(t));
        // The field was 0 when the candidates were worked out. If it is set now, something run
        // since then has fixed the entry's type, and the remaining guesses are dropped.
        if (quiven_entry_type_field(entry->type, QUIVEN_ET_KNOWN_SHIFT) != 0) {
            JLOG(log, JLOG_DBG, "main", "type changed %u", t);
            break;
        }
        int r = quiven_entry_parser_start(entry, t, flow, end);
        if (r == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        result = merge(result, r);
    }
    // Both flags are set by quiven_subentry_parse at the final end of the data. When a reliable
    // structure and some other parser have both finished, the structure is preferred and the
    // others are closed. If just one of the flags is set, nothing is closed here.
    if ((entry->type & QUIVEN_ET_DOC_FINISHED) && (entry->type & QUIVEN_ET_PARSER_FINISHED)) {
        quiven_arraymap_iter_init(&it, &entry->subentries);
        while (quiven_arraymap_iter_has_next(&it)) {
            auto *sub = static_cast<quiven_subentry *>(quiven_arraymap_iter_next(&it));
            if (sub == nullptr || sub->slot == nullptr || reliable_structure(quiven_subentry_type(sub)) ||
                quiven_subentry_state(sub) == QUIVEN_SUB_CLOSED)
                continue;
            JLOG(log, JLOG_DBG, "main", "disabling unreliable parser %u", quiven_subentry_type(sub));
            if (quiven_subentry_close(flow, sub, 0) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
        }
    }
    return result;
}

// Turns "cannot be started" into OK: a disabled type, one closed earlier, one the ruleset does not
// list and one without a parser all count as nothing to do. QUIVEN_RC_ABSENT therefore reaches the
// caller only from the parse itself, as a rejection of the data.
int quiven_entry_parser_start(quiven_entry *entry, uint32_t type, quiven_flow *flow,
                              const quiven_buf_ptr *end)
{
    if (!quiven_handle_subkey_enabled(flow->handle, type))
        return QUIVEN_RC_OK;
    quiven_subentry *sub = nullptr;
    int r = quiven_entry_parser_prepare(entry, type, flow, &sub);
    if (r == QUIVEN_RC_ABSENT)
        return QUIVEN_RC_OK;
    if (r != QUIVEN_RC_OK)
        return r;
    return quiven_subentry_parse(sub, flow, end);
}

// ---- preparation -------------------------------------------------------------------

int quiven_entry_parser_prepare(quiven_entry *entry, uint32_t type, quiven_flow *flow,
                                quiven_subentry **out)
{
    // Has two paths: an attached subentry is reused, opened or refused according to its state, and
    // otherwise a new one is built with its arguments, context and instance. On OK, `out` holds a
    // subentry in the open state.
    jlog *log = flow->env.log;
    const quiven_parser_ops *ops = quiven_parser_ops_get(flow->handle, type);
    if (quiven_subentry *sub = quiven_entry_subentry_get(entry, type)) {
        switch (quiven_subentry_state(sub)) {
        case QUIVEN_SUB_OPEN:
            *out = sub;
            return QUIVEN_RC_OK;
        case QUIVEN_SUB_CLOSED:
            // A closed subentry stays on the entry as a record that this type is finished, which
            // keeps the same parser from being started again on later data.
            return QUIVEN_RC_ABSENT;
        case QUIVEN_SUB_INVALID:
            JLOG(log, JLOG_ERR, "main", "unknown subentry state[%d]", QUIVEN_SUB_INVALID);
            quiven_set_last_error(QUIVEN_ERR_INTERNAL);
            return QUIVEN_RC_FAIL;
        default:
            break;
        }
        *out = sub;
        // `out` is already set at this point, so callers have to go by the return code and not by
        // the pointer.
        if (ops == nullptr || sub->slot == nullptr) {
            quiven_set_last_error(QUIVEN_ERR_BADARGS);
            return QUIVEN_RC_FAIL;
        }
        // The ruleset may have an entry matching this one. If it does not list the type, the
        // prepared parser is closed, so later attempts are refused by the state alone.
        if (entry->ts_node != nullptr) {
            const void *ts_args = nullptr;
            if (quiven_ts_lomentry_type_lookup(flow->ts_heap, entry->ts_node, type, &ts_args) ==
                QUIVEN_RC_ABSENT) {
                quiven_subentry_close(flow, sub, 0);
                return QUIVEN_RC_ABSENT;
            }
            if (ts_args != nullptr) {
                // Only arguments flagged as shared may be merged. The flag is what tells args_free
                // to leave them alone.
                if (!args_shared(ts_args)) {
                    JLOG(log, JLOG_ERR, "main", "tsarg is not in shared memory for type[%u]", type);
                    quiven_set_last_error(QUIVEN_ERR_INTERNAL);
                    return QUIVEN_RC_FAIL;
                }
                // Merged before the instance is created, so that the parser is built with the
                // final arguments.
                int m = quiven_subentry_parser_arg_merge(flow, sub, const_cast<void *>(ts_args));
                if (m != QUIVEN_RC_OK) {
                    JLOG(log, JLOG_ERR, "main", "Failed to merge parser args for type[%u]", type);
                    return m;
                }
            }
        }
        quiven_parser_slot *slot = sub->slot;
        // A context may remain from an earlier run, because quiven_subentry_parser_remove destroys
        // just the instance. It is then used again.
        if (slot->ctx == nullptr && ops->ctx_alloc != nullptr) {
            slot->ctx = ops->ctx_alloc(&flow->env);
            if (slot->ctx == nullptr)
                return QUIVEN_RC_FAIL;
        }
        slot->instance = quiven_parser_create(flow, type, slot->args, slot->ctx, nullptr);
        if (slot->instance == nullptr)
            return QUIVEN_RC_FAIL;
        // The state and the counters go together: quiven_subentry_close_ext lowers the counters
        // for a subentry that was open.
        quiven_subentry_state_set(sub, QUIVEN_SUB_OPEN);
        int r = QUIVEN_RC_OK;
        open_counts_raise(flow, entry, type, &r);
        return r;
    }
    if (ops == nullptr) {
        // No parser of this type on the handle: nothing to start.
        return QUIVEN_RC_ABSENT;
    }
    void *args = nullptr;
    // Same lookup as for a prepared subentry, but there is nothing to close yet when the type is
    // not listed.
    if (entry->ts_node != nullptr) {
        const void *ts_args = nullptr;
        if (quiven_ts_lomentry_type_lookup(flow->ts_heap, entry->ts_node, type, &ts_args) ==
            QUIVEN_RC_ABSENT)
            return QUIVEN_RC_ABSENT;
        args = const_cast<void *>(ts_args);
    }
    // Default arguments are made only if the parser takes arguments, the ruleset gave none, and no
    // parser of the same type above has any.
    if (args == nullptr && (ops->flags & QUIVEN_PARSER_F_ARGS) && !same_type_args_above(entry, type)) {
        args = ops->arg_alloc(&flow->env);
        if (args == nullptr)
            return QUIVEN_RC_FAIL;
    }
    void *ctx = nullptr;
    if (ops->ctx_alloc != nullptr) {
        ctx = ops->ctx_alloc(&flow->env);
        if (ctx == nullptr) {
            args_free(flow, ops, args);
            return QUIVEN_RC_FAIL;
        }
    }
    void *inst = quiven_parser_create(flow, type, args, ctx, nullptr);
    // Undoes the pieces built so far, for use until the slot takes them over. The instance goes
    // first, since it was created from the arguments and the context.
    auto release = [&]() {
        if (inst != nullptr)
            ops->destroy(&flow->env, inst);
        args_free(flow, ops, args);
        if (ctx != nullptr && ops->ctx_free != nullptr)
            ops->ctx_free(&flow->env, ctx);
    };
    if (inst == nullptr) {
        JLOG(log, JLOG_ERR, "main", "failed to create parser %u", type);
        release();
        return QUIVEN_RC_FAIL;
    }
    quiven_subentry *sub = quiven_parser_subentry_alloc(flow, type, QUIVEN_SUB_OPEN);
    if (sub == nullptr) {
        release();
        return QUIVEN_RC_FAIL;
    }
    // From here the slot owns the three pieces, so release() must not be called any more; freeing
    // the subentry covers them.
    sub->slot->instance = inst;
    sub->slot->args = static_cast<quiven_parser_args *>(args);
    sub->slot->ctx = ctx;
    if (quiven_entry_subentry_add_ts(entry, flow, sub) != QUIVEN_RC_OK) {
        // A failed add may still have linked the subentry to the entry. It is freed here only if
        // the entry does not hold it; otherwise it would be freed a second time along with the
        // entry.
        if (quiven_entry_subentry_get(entry, type) != sub)
            quiven_subentry_free(flow, sub);  // with instance, arguments and context
        return QUIVEN_RC_FAIL;
    }
    quiven_subentry *above = parser_above(entry);
    // The level counts parsers of any type above this one: 0 for an outermost parser, 1 for one
    // directly inside it. quiven_subentry_parse compares it with the parser depth allowed for
    // responses.
    sub->slot->level = above != nullptr && above->slot != nullptr ? above->slot->level + 1 : 0;
    *out = sub;
    return QUIVEN_RC_OK;
}

// Attaches a parser without running it. The subentry has arguments but is merely prepared; context
// and instance are made by quiven_entry_parser_prepare when the type is started.
quiven_subentry *quiven_entry_parser_subentry_add(quiven_entry *entry, uint32_t type,
                                                  quiven_flow *flow, void *args)
{
    quiven_subentry *sub = quiven_parser_subentry_alloc(flow, type, QUIVEN_SUB_PREPARED);
    if (sub == nullptr)
        return nullptr;
    sub->slot->args = static_cast<quiven_parser_args *>(args);
    if (quiven_entry_subentry_add_ts(entry, flow, sub) != QUIVEN_RC_OK) {
        if (quiven_entry_subentry_get(entry, type) != sub)
            quiven_subentry_free(flow, sub);
        return nullptr;
    }
    return sub;
}

// The parent's second type becomes the child's known type, so quiven_child_handler tries it first
// on the child. If the parent holds arguments for that type, the child gets a prepared subentry
// with a clone of them.
int quiven_entry_parser_inherit(quiven_flow *flow, quiven_entry *parent, quiven_entry *child)
{
    uint32_t next = quiven_entry_type_field(parent->type, QUIVEN_ET_SECOND_SHIFT);
    // Written even when the second type is 0, which clears the child's known type and still passes
    // on the inherited flag.
    child->type = quiven_entry_type_with(child->type, QUIVEN_ET_KNOWN_SHIFT, next) |
                  (parent->type & QUIVEN_ET_TYPE_INHERITED);
    if (next == 0)
        return QUIVEN_RC_OK;
    const quiven_subentry *from = quiven_entry_subentry_get(parent, next);
    const quiven_parser_ops *ops = quiven_parser_ops_get(flow->handle, next);
    // Without arguments to copy, the type alone is inherited, and the subentry is built from
    // scratch when the child is parsed.
    if (from == nullptr || from->slot == nullptr || from->slot->args == nullptr || ops == nullptr)
        return QUIVEN_RC_OK;
    void *clone = ops->arg_clone(&flow->env, from->slot->args, next);
    if (clone == nullptr)
        return QUIVEN_RC_FAIL;
    quiven_subentry *sub = quiven_parser_subentry_alloc(flow, next, QUIVEN_SUB_PREPARED);
    if (sub == nullptr) {
        // The clone has no slot yet, so it must be destroyed directly. Once stored in the slot, it
        // is freed with the subentry.
        ops->arg_destroy(&flow->env, clone);
        return QUIVEN_RC_FAIL;
    }
    sub->slot->args = static_cast<quiven_parser_args *>(clone);
    if (quiven_entry_subentry_add_ts(child, flow, sub) != QUIVEN_RC_OK) {
        if (quiven_entry_subentry_get(child, next) != sub)
            quiven_subentry_free(flow, sub);  // with the clone
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// ---- parsing -----------------------------------------------------------------------

int quiven_subentry_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    quiven_entry *entry = sub->entry;
    if (response_phase(flow) && flow->req != nullptr && !parsers_reliable(flow, entry)) {
        const quiven_rspfull_settings &rs = flow->req->rspfull.settings;
        // With response analysis off, nothing is parsed and the subentry keeps its state.
        if (!rs.resp_analysis)
            return QUIVEN_RC_OK;
        // Levels start at 0, so a parser_depth of 2 lets levels 0 and 1 run and closes a parser at
        // level 2. This is reported as OK, not as a rejection.
        if (sub->slot != nullptr && static_cast<int64_t>(sub->slot->level) >= rs.parser_depth) {
            quiven_subentry_close(flow, sub, 0);
            return QUIVEN_RC_OK;
        }
    }
    if (sub->slot == nullptr || sub->slot->instance == nullptr)
        return QUIVEN_RC_OK;
    const quiven_parser_ops *ops = ops_of(flow, sub);
    if (ops == nullptr)
        return QUIVEN_RC_OK;
    int r = ops->parse(sub, flow, end);
    // The parser does not accept the data. Its subentry is closed rather than removed, so the type
    // is not tried again on this entry.
    if (r == QUIVEN_RC_ABSENT) {
        if (quiven_subentry_close(flow, sub, 0) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        // If the type was inherited, the rejection also casts doubt on the parser further up that
        // the chain started from, so that one is scheduled for disabling instead of being closed
        // in the middle of the parse.
        if ((entry->type & QUIVEN_ET_TYPE_INHERITED) &&
            schedule_source_disable(flow, entry) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        return QUIVEN_RC_ABSENT;
    }
    if (r != QUIVEN_RC_OK && r != QUIVEN_RC_ATTACK)
        return r;
    // Counted once per subentry, and only after the parser has accepted data, so wrong guesses do
    // not add to the nesting.
    if (!(sub->word & QUIVEN_SUB_NESTING_COUNTED)) {
        int n = nesting_count(sub, flow);
        if (n == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        if (n == QUIVEN_RC_ATTACK) {
            r = QUIVEN_RC_ATTACK;
            // Removal leaves the state at prepared, so closed has to be set after it. The extra
            // flag tells reopen_within that the limit closed this parser, not a rejection.
            quiven_subentry_parser_remove(flow, sub);
            quiven_subentry_state_set(sub, QUIVEN_SUB_CLOSED);
            sub->word |= QUIVEN_SUB_NESTING_CLOSED;
        }
        sub->word |= QUIVEN_SUB_NESTING_COUNTED;
    }
    // The state test keeps a parser that was just removed by the limit from marking the entry as
    // finished.
    if (at_final_end(entry, end) && quiven_subentry_state(sub) == QUIVEN_SUB_OPEN)
        entry->type |= reliable_structure(quiven_subentry_type(sub)) ? QUIVEN_ET_DOC_FINISHED
                                                                     : QUIVEN_ET_PARSER_FINISHED;
    return r;
}

// ---- closing, disabling, removal ----------------------------------------------------

int quiven_subentry_close_ext(quiven_flow *flow, quiven_subentry *sub, uint32_t,
                              const quiven_entry_visitor *visitor, void *user)
{
    // Returning early for a closed subentry makes closing repeatable and keeps the counters from
    // being lowered twice.
    uint32_t state = quiven_subentry_state(sub);
    if (state == QUIVEN_SUB_CLOSED)
        return QUIVEN_RC_OK;
    // Without a visitor, what hangs below is released while the record and its parser stay. The
    // parser instance is destroyed separately by quiven_subentry_parser_remove.
    int r = visitor != nullptr
                ? quiven_subentry_traverse(sub, visitor, user, &flow->env)
                : quiven_subentry_release_tree(flow, sub,
                                               QUIVEN_RELEASE_KEEP_RECORD | QUIVEN_RELEASE_KEEP_PARSER);
    quiven_subentry_state_set(sub, QUIVEN_SUB_CLOSED);
    quiven_entry *entry = sub->entry;
    // Uses the state read at the start, because the subentry is already marked closed. A parser
    // that was merely prepared did not raise the counters and must not lower them.
    if (state == QUIVEN_SUB_OPEN && entry != nullptr) {
        if (entry->open_parsers > 0)
            entry->open_parsers--;
        // Mirrors open_counts_raise with the same type test; the two must stay in step or
        // open_tracked drifts. Re-evaluation happens when the last tracked parser closes.
        if (quiven_handle_subkey_enabled(flow->handle, quiven_subentry_type(sub)) &&
            entry->open_tracked > 0 && --entry->open_tracked == 0) {
            int g = quiven_gattack_entry_reevaluate(flow, entry);
            if (g == QUIVEN_RC_FAIL)
                return QUIVEN_RC_FAIL;
            if (g == QUIVEN_RC_ATTACK && r == QUIVEN_RC_OK)
                r = QUIVEN_RC_ATTACK;
        }
    }
    return r == QUIVEN_RC_FAIL ? QUIVEN_RC_FAIL : (r == QUIVEN_RC_ATTACK ? r : QUIVEN_RC_OK);
}

// Folds an attack into OK, so callers can treat anything other than OK as a failure.
int quiven_subentry_close(quiven_flow *flow, quiven_subentry *sub, uint32_t flags)
{
    int r = quiven_subentry_close_ext(flow, sub, flags, nullptr, nullptr);
    return r == QUIVEN_RC_FAIL ? QUIVEN_RC_FAIL : QUIVEN_RC_OK;
}

void quiven_subentry_parser_remove(quiven_flow *flow, quiven_subentry *sub)
{
    // Closing comes first, while the state may still be open, so that the counters are lowered.
    // Arguments and context stay in the slot for a later reopening.
    quiven_subentry_close(flow, sub, 2);
    quiven_parser_slot *slot = sub->slot;
    const quiven_parser_ops *ops = ops_of(flow, sub);
    if (slot != nullptr && slot->instance != nullptr && ops != nullptr) {
        ops->destroy(&flow->env, slot->instance);
        slot->instance = nullptr;
    }
    // Set whatever the state was before, closed included. A caller that wants the parser to stay
    // off must set closed afterwards.
    quiven_subentry_state_set(sub, QUIVEN_SUB_PREPARED);
}

int quiven_entry_subentry_disable(quiven_entry *entry, uint32_t type, quiven_flow *flow)
{
    if (!quiven_handle_subkey_enabled(flow->handle, type))
        return QUIVEN_RC_OK;
    quiven_subentry *sub = quiven_entry_subentry_get(entry, type);
    if (sub != nullptr)
        return quiven_subentry_close(flow, sub, 0);
    // With no subentry to close, a closed one is added as a marker, so that
    // quiven_entry_parser_prepare later refuses this type.
    sub = quiven_parser_subentry_alloc(flow, type, QUIVEN_SUB_CLOSED);
    if (sub == nullptr)
        return QUIVEN_RC_FAIL;
    if (quiven_entry_subentry_add(flow, entry, sub) != QUIVEN_RC_OK) {
        if (quiven_entry_subentry_get(entry, type) != sub)
            quiven_subentry_free(flow, sub);
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// ---- ruleset arguments -------------------------------------------------------------

namespace {

// Returns 0 for no limit, which covers missing arguments and a max_depth of zero or less.
// Comparisons must handle 0 apart, since it is the widest setting and not the smallest.
int32_t limit_of(const quiven_parser_args *a)
{
    return a != nullptr && a->max_depth > 0 ? a->max_depth : 0;
}

// Shared by the two walks below. `start` is the subentry whose limit changed, and `rc` carries a
// failure out of reopen_within, which itself returns OK.
struct limit_walk {
    quiven_subentry *start;
    quiven_flow *flow;
    int32_t limit;
    int rc;
};

// Same-type parsers below the start whose chain from the start reaches
// beyond the new limit lose their parser (closed by the limit).
int remove_beyond(quiven_subentry *x, void *user, uint32_t)
{
    auto *w = static_cast<limit_walk *>(user);
    if (x == w->start || x->slot == nullptr ||
        quiven_subentry_type(x) != quiven_subentry_type(w->start))
        return QUIVEN_RC_OK;
    int32_t n = 0;
    for (quiven_subentry *up = parser_above(x->entry); up != nullptr;
         up = up->entry != nullptr ? parser_above(up->entry) : nullptr) {
        // The start is counted before the loop stops at it. With A and B nested below the start, A
        // gets n = 1 and B gets n = 2, so a limit of 2 keeps A and removes B, matching the test in
        // nesting_count.
        if (quiven_subentry_type(up) == quiven_subentry_type(x))
            n++;
        if (up == w->start)
            break;
    }
    if (n < w->limit)
        return QUIVEN_RC_OK;
    quiven_subentry_parser_remove(w->flow, x);
    quiven_subentry_state_set(x, QUIVEN_SUB_CLOSED);
    x->word |= QUIVEN_SUB_NESTING_CLOSED;
    return QUIVEN_RC_SKIP;
}

// Parsers closed by the limit that the raised limit admits again.
int reopen_within(quiven_subentry *x, void *user, uint32_t)
{
    auto *w = static_cast<limit_walk *>(user);
    if (x == w->start || x->slot == nullptr ||
        quiven_subentry_type(x) != quiven_subentry_type(w->start) ||
        !(x->word & QUIVEN_SUB_NESTING_CLOSED))
        return QUIVEN_RC_OK;
    // Clearing the counted flag as well makes the next parse run nesting_count again for this
    // parser.
    x->word &= static_cast<uint16_t>(~(QUIVEN_SUB_NESTING_CLOSED | QUIVEN_SUB_NESTING_COUNTED));
    quiven_subentry_state_set(x, QUIVEN_SUB_PREPARED);
    // A failure is noted and the walk goes on, so the remaining parsers are still reopened.
    if (x->entry != nullptr && quiven_flow_mark_pending_entry(w->flow, x->entry) != QUIVEN_RC_OK)
        w->rc = QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

}  // namespace

int quiven_subentry_parser_arg_merge(quiven_flow *flow, quiven_subentry *sub, void *ruleset_args)
{
    quiven_parser_slot *slot = sub->slot;
    const quiven_parser_ops *ops = ops_of(flow, sub);
    if (slot == nullptr || ops == nullptr)
        return QUIVEN_RC_FAIL;
    // Read before arg_apply, which may replace the arguments through the pointer it is given.
    int32_t old_limit = limit_of(slot->args);
    int32_t new_limit = limit_of(static_cast<const quiven_parser_args *>(ruleset_args));
    void *args = slot->args;
    int r = ops->arg_apply(&flow->env, slot->instance, slot->ctx, &args, ruleset_args);
    if (r != QUIVEN_RC_OK)
        return r;
    // Stored after success only, so a failed merge leaves the slot pointing at its earlier
    // arguments.
    slot->args = static_cast<quiven_parser_args *>(args);
    slot->depth = static_cast<int32_t>(quiven_parser_depth_get(sub));
    quiven_nesting_walk nw{sub, flow, new_limit};
    quiven_entry_visitor check{nullptr, quiven_parser_nesting_check, nullptr, nullptr, nullptr, 0,
                               QUIVEN_VISIT_SKIP_NESTED | QUIVEN_VISIT_ENTER};
    // Runs before any parser is removed below, while the chains that exceed the new limit are
    // still there to be found.
    if (new_limit > 0 && quiven_subentry_traverse(sub, &check, &nw, &flow->env) == QUIVEN_RC_FAIL)
        return QUIVEN_RC_FAIL;
    // The limit became tighter: either there was none, or the new one is smaller. A change from 0
    // to 5 counts, as does one from 5 to 3.
    if (new_limit > 0 && (old_limit == 0 || new_limit < old_limit)) {
        if (new_limit < slot->nesting) {
            slot->nesting = new_limit;
            // Ancestors of the same type may have counted their depth through this subentry, so
            // their counts are worked out again.
            for (quiven_subentry *up = parser_above(sub->entry); up != nullptr;
                 up = up->entry != nullptr ? parser_above(up->entry) : nullptr) {
                if (quiven_subentry_type(up) != quiven_subentry_type(sub) || up->slot == nullptr)
                    continue;
                quiven_nesting_walk mx{up, flow, 0};
                quiven_entry_visitor vmax{nullptr, quiven_parser_nesting_max, nullptr, nullptr,
                                          nullptr, 0, QUIVEN_VISIT_SKIP_NESTED | QUIVEN_VISIT_ENTER};
                quiven_subentry_traverse(up, &vmax, &mx, &flow->env);
                int32_t own = mx.value + 1;
                // The recomputed value may lower the stored count but not raise it.
                if (own < up->slot->nesting) {
                    int32_t lim = limit_of(up->slot->args);
                    up->slot->nesting = own;
                    // The ancestor is now under its own limit, so the data_bomb recorded for it no
                    // longer holds. With a limit of 4, a count that drops to 3 withdraws it, from
                    // the same entry below the ancestor that nesting_count chose.
                    if (lim > 0 && own < lim) {
                        quiven_entry *below = entry_below(sub->entry, up);
                        quiven_gattack_item item{};
                        item.id = 4;
                        if (below != nullptr)
                            quiven_gattack_entry_remove_attack(flow, below, &item,
                                                               QUIVEN_ATTACK_DATA_BOMB,
                                                               quiven_entry_is_experimental(below),
                                                               QUIVEN_GA_GPATTERN);
                    }
                }
            }
        }
        limit_walk lw{sub, flow, new_limit, QUIVEN_RC_OK};
        quiven_entry_visitor rm{nullptr, remove_beyond, nullptr, nullptr, nullptr, 0,
                                QUIVEN_VISIT_SKIP_NESTED | QUIVEN_VISIT_ENTER};
        if (quiven_subentry_traverse(sub, &rm, &lw, &flow->env) == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
    } else if (old_limit > 0 && (new_limit == 0 || new_limit > old_limit)) {
        // The limit was raised or lifted, for example from 3 to 5 or from 3 to 0. An unchanged
        // limit takes neither branch.
        limit_walk lw{sub, flow, new_limit, QUIVEN_RC_OK};
        quiven_entry_visitor ro{nullptr, reopen_within, nullptr, nullptr, nullptr, 0,
                                QUIVEN_VISIT_SKIP_NESTED | QUIVEN_VISIT_ENTER};
        // Both results matter, because a failure to mark an entry as pending shows up in lw.rc and
        // not in the return value of the walk.
        if (quiven_subentry_traverse(sub, &ro, &lw, &flow->env) == QUIVEN_RC_FAIL || lw.rc != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}
