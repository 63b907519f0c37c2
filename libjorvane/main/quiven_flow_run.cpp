// The run loop: the engine's only driver.  A run takes the flow's pending
// entries one at a time (last in, first out) and passes each through up to
// three phases: select (the custom-ruleset rules that apply to it), scan
// (its new bytes, a window of the chunk size at a time, to the entry
// handlers of phases 0 and 1, then its finalise handlers once its data are
// complete) and check (the entry check).  The run timer is tested after
// every entry, so a run stops with the slice used up or the limit passed.
//
//   pending: e3 -> e2 -> e1          run_entry(e3): phases left?
//              ^                        yes: back at the head (next window)
//              `- children that         no:  unlinked; useless-parser and
//                 parsers queue            required-type tests
//
// A failed run is remembered: every later run returns FAIL at once with the
// first failure's last error.

#include <cstring>

#include "main/quiven_run_hooks.h"

namespace {

constexpr uint32_t kCondStackCapacity = 32;
// These two values index both[] in quiven_flow_action_entries_apply and are also passed to the
// action node look-ups, so they must stay 0 and 1, in the order name, ext.
constexpr uint32_t kActionName = 0;
constexpr uint32_t kActionExt = 1;

bool response_phase(const quiven_flow *flow)
{
    return (flow->mode & QUIVEN_FM_RESPONSE_PHASE) != 0;
}

bool active_layout(const quiven_flow *flow)
{
    return (flow->mode & QUIVEN_FM_ACTIVE_SET) != 0;
}

// True for either layout: one keeps its rules in an active set, the other walks selected_node
// through a tree. Callers that need to know which one applies test active_layout() as well.
bool has_custom_ruleset(const quiven_flow *flow)
{
    return active_layout(flow) || flow->selected_node != nullptr;
}

void phase_clear(quiven_entry *e, uint8_t bit)
{
    e->phases = static_cast<uint8_t>(e->phases & ~bit);
}

// The end of the entry's data as a position.
quiven_buf_ptr data_end(const quiven_entry *e)
{
    // An entry without chunks yields a null chunk at position 0.
    quiven_buf_ptr p{nullptr, 0, 0};
    // Only the last chunk's value survives the loop. It pairs the overall position, the chain's
    // total, with the offset inside that chunk, its length.
    for (quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next)
        p = quiven_buf_ptr{c, e->data.total, c->len};
    return p;
}

// Whether pos is the end of the entry's final data.
bool at_final_end(const quiven_entry *e, const quiven_buf_ptr &pos)
{
    // An empty chain never counts as being at its end, so an entry without chunks is not finalised
    // from here. Data whose tail is not yet final does not count either, even when all of it has
    // been scanned.
    return e->data.first != nullptr && pos.pos >= e->data.total &&
           quiven_buf_chain_tail_is_final(&e->data) != 0;
}

// The request-body part: its store lies under the root entry, key 4.
bool is_request_body(const quiven_flow *flow, const quiven_entry *e)
{
    const quiven_entry_store *s = e->parent_store;
    // The root entry and other entries without a parent store or subentry end here as "not the
    // body".
    if (flow->req == nullptr || s == nullptr || s->subentry == nullptr ||
        s->subentry->entry != flow->req->root)
        return false;
    // The kind bits are tested before the number, since the number identifies a part only for an
    // integer key.
    return (s->key.flags & QUIVEN_STORE_KEY_KIND) == QUIVEN_STORE_KEY_INT &&
           s->key.num == QUIVEN_PART_BODY;
}

// Appends the chunk group of one scan window of the request body.
int chunk_group_record(quiven_flow *flow, quiven_entry *e, const quiven_buf_ptr &end)
{
    // The range is walked twice: this pass counts the pieces so that the group can be allocated in
    // one block, and the second pass fills it. Both start at scan_pos, so the caller must not move
    // scan_pos before this returns.
    uint64_t n = 0;
    quiven_buf_ptr_foreach(&e->data, &e->scan_pos, &end, quiven_chunk_piece_count, &n);
    quiven_chunk_groups &groups = flow->chunk_groups;
    // The pointer array doubles when full: 0 -> 1 -> 2 -> 4 -> 8.
    if (groups.count == groups.capacity) {
        uint64_t cap = groups.capacity == 0 ? 1 : groups.capacity * 2;
        auto *items = static_cast<quiven_chunk_group **>(
            quiven_mem_realloc(&flow->env, groups.items, cap * sizeof(quiven_chunk_group *)));
        // groups.items is assigned only after success, so a failed reallocation leaves the array
        // pointer and its capacity as they were.
        if (items == nullptr) {
            JLOG(flow->env.log, JLOG_ERR, "main", "Cannot reallocate chunk groups, %zu -> %zu",
                 static_cast<size_t>(groups.capacity), static_cast<size_t>(cap));
            return QUIVEN_RC_FAIL;
        }
        groups.items = items;
        groups.capacity = cap;
    }
    // Header and pieces share one block, with room for exactly the n pieces counted above.
    auto *g = static_cast<quiven_chunk_group *>(quiven_mem_malloc(
        &flow->env, sizeof(quiven_chunk_group) + n * sizeof(quiven_chunk_piece)));
    if (g == nullptr) {
        JLOG(flow->env.log, JLOG_ERR, "main", "Cannot allocate chunk a group of %zu chunks",
             static_cast<size_t>(n));
        return QUIVEN_RC_FAIL;
    }
    g->count = 0;
    // The group must be in the list before the fill pass, because the callback receives only the
    // flow and has to reach the group through it.
    groups.items[groups.count++] = g;
    quiven_buf_ptr_foreach(&e->data, &e->scan_pos, &end, quiven_chunk_piece_add, flow);
    return QUIVEN_RC_OK;
}

// Calls the entry handlers of both phases over [scan position, end).
int entry_handlers_run(quiven_flow *flow, quiven_entry *e, const quiven_buf_ptr &end)
{
    // An attack is remembered but does not stop the loop, so the remaining handlers still see the
    // window. A failure returns at once, and the handlers after it are not called.
    int r = QUIVEN_RC_OK;
    for (const quiven_handler_list &list : flow->handle->handlers.entry_proc) {
        for (const quiven_handler *h = list.head; h != nullptr; h = h->next) {
            int x = h->callback.entry_proc(e, flow, &end);
            if (x == QUIVEN_RC_FAIL)
                return QUIVEN_RC_FAIL;
            if (x == QUIVEN_RC_ATTACK)
                r = QUIVEN_RC_ATTACK;
        }
    }
    return r;
}

// The finalise handlers of a finished entry.  OK, ATTACK (groups
// re-evaluated blocked), FAIL; a -4 marks the entry for another scan.
int finalize_handlers_run(quiven_flow *flow, quiven_entry *e)
{
    // The handlers run in list order. Any result other than OK or ABSENT counts as a failure, so a
    // handler cannot report an attack by its return value; ATTACK comes from the group
    // re-evaluation below.
    for (const quiven_handler *h = flow->handle->handlers.entry_finalize.head; h != nullptr;
         h = h->next) {
        int x = h->callback.entry_finalize(e, flow);
        // The early return leaves QUIVEN_ES_FINALIZE_PENDING set and skips the remaining handlers
        // and the re-evaluation. As the scan phase is set again, the entry is requeued, and after
        // that scan the list starts over from its head.
        if (x == QUIVEN_RC_ABSENT) {
            quiven_entry_mark_changed(e);
            e->marks |= QUIVEN_EM_CHANGED;
            e->phases |= QUIVEN_EP_SCAN;
            return QUIVEN_RC_OK;
        }
        if (x != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    // Cleared only once every handler has answered OK, so that a finished entry does not go
    // through them a second time.
    e->state &= static_cast<uint8_t>(~QUIVEN_ES_FINALIZE_PENDING);
    int r = quiven_gattack_entry_reevaluate(flow, e);
    // Any other result of the re-evaluation is folded into OK.
    return r == QUIVEN_RC_FAIL || r == QUIVEN_RC_ATTACK ? r : QUIVEN_RC_OK;
}

// ---- select --------------------------------------------------------------------------

// One node of the condition tree: its condition list, rule indexes,
// children and precedence, read through the rule databases.
int select_active(quiven_flow *flow, quiven_entry *e)
{
    // Walks the condition tree depth first with an explicit stack. A node whose conditions hold
    // adds its rules to the active set and pushes its children; a node whose conditions fail cuts
    // off its whole subtree. The walk restarts from the root for each entry, and the applied_rules
    // bitmap keeps a rule from being added twice. Tags, entry tree and action entries are brought
    // up to date after the walk.
    quiven_env *env = &flow->env;
    JLOG(env->log, JLOG_TRACE, "main", "selecting rule from custom ruleset v%d", flow->ts_version);
    int r = QUIVEN_RC_OK;
    if (flow->cond_root != nullptr) {
        quiven_vector stack;
        if (quiven_vector_init(env, &stack, kCondStackCapacity) != 0) {
            JLOG(env->log, JLOG_ERR, "main", "could not init cond tree stack");
            return QUIVEN_RC_FAIL;
        }
        // Releases the stack on every way out, including the failure returns inside the loop.
        struct stack_owner {
            quiven_mem_handle *mem;
            quiven_vector *v;
            ~stack_owner() { quiven_vector_deinit(mem, v); }
        } owner{env->mem, &stack};
        if (quiven_vector_push(env, &stack, const_cast<void *>(flow->cond_root)) != 0) {
            JLOG(env->log, JLOG_ERR, "main", "could not push cond tree child to the stack");
            return QUIVEN_RC_FAIL;
        }
        while (stack.len != 0) {
            // Children are pushed in index order and popped from the end, so the last child pushed
            // is visited first, together with its subtree.
            const void *node = stack.items[--stack.len];
            quiven_cond_node_view v{};
            if (!quiven_ts_cond_node_get(flow->ts_heap, node, &v))
                continue;
            int err = 0;
            // A negative condition index means the node has no conditions and always holds.
            bool met = v.conditions < 0 || quiven_flow_condition_isset(v.conditions, e, flow, &err);
            if (err == QUIVEN_RC_FAIL)
                return QUIVEN_RC_FAIL;
            if (!met)
                continue;
            for (uint32_t i = 0; i < v.rule_count; i++) {
                uint32_t idx = v.rules[i];
                quiven_bitmap &applied = flow->applied_rules;
                // A rule index beyond the bitmap is skipped, which also keeps the word access
                // below in range.
                if (idx / 64 >= applied.count)
                    continue;
                // Rule 70, for example, is bit 6 of word 1.
                uint64_t bit = UINT64_C(1) << (idx % 64);
                if (applied.words[idx / 64] & bit)
                    continue;
                // The action entries may have been given nodes from the set as it was before this
                // rule. Clearing the flag makes the call at the end of this function assign them
                // again.
                flow->state &= static_cast<uint8_t>(~QUIVEN_FS_FIXED_APPLIED);
                quiven_module_env view{*env, flow->ts_heap};
                if (quiven_ts_specx_spec_policy_add(&view, flow->handle, flow->active_set,
                                                    quiven_ts_rule_lom(flow->ts_heap, flow->rule_table, idx),
                                                    v.precedence) != 0) {
                    JLOG(env->log, JLOG_ERR, "main", "could not apply rule");
                    return QUIVEN_RC_FAIL;
                }
                e->ts_node = nullptr;
                // Marked only after the rule was added, so a failed add is not recorded as
                // applied.
                applied.words[idx / 64] |= bit;
                flow->state |= QUIVEN_FS_TS_SELECTED;
            }
            for (uint32_t i = 0; i < v.child_count; i++) {
                const void *child = quiven_ts_cond_node_child(flow->ts_heap, node, i);
                if (child == nullptr)
                    continue;
                // In this mode at most one child is followed: the first whose conditions hold.
                // With children A (not met), B (met) and C (met), only B is pushed and C is not
                // looked at. B's conditions are evaluated again when it is popped.
                if (v.first_only) {
                    quiven_cond_node_view cv{};
                    int cerr = 0;
                    if (!quiven_ts_cond_node_get(flow->ts_heap, child, &cv))
                        continue;
                    bool cmet =
                        cv.conditions < 0 || quiven_flow_condition_isset(cv.conditions, e, flow, &cerr);
                    if (cerr == QUIVEN_RC_FAIL)
                        return QUIVEN_RC_FAIL;
                    if (!cmet)
                        continue;
                }
                if (quiven_vector_push(env, &stack, const_cast<void *>(child)) != 0) {
                    JLOG(env->log, JLOG_ERR, "main", "could not push cond tree child to the stack");
                    return QUIVEN_RC_FAIL;
                }
                if (v.first_only)
                    break;
            }
        }
    }
    if (flow->req != nullptr && quiven_flow_tag_add_lom_leaf_path(flow->req, flow) == QUIVEN_RC_FAIL)
        return QUIVEN_RC_FAIL;
    // Here the flag means "rules were added since the last tree update" and is cleared once the
    // tree is refreshed. In select_first the same flag stays set and means that the rule set has
    // been found. A changed entry forces the refresh even without new rules.
    if ((flow->state & QUIVEN_FS_TS_SELECTED) || (e->marks & QUIVEN_EM_CHANGED)) {
        if (flow->req != nullptr &&
            quiven_entry_tree_active_update(flow->req->root, flow->active_set->request_parts,
                                            flow) == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        flow->state &= static_cast<uint8_t>(~QUIVEN_FS_TS_SELECTED);
    }
    r = quiven_flow_action_entries_apply(flow);
    return r;
}

int select_first(quiven_flow *flow, quiven_entry *e)
{
    // Works in two stages. Until a rule set is found, each entry moves selected_node on through
    // the selector tree. Afterwards, entries that still have no node are only attached to the
    // chosen rule set.
    jlog *log = flow->env.log;
    if (flow->state & QUIVEN_FS_TS_SELECTED) {
        if (e->ts_node != nullptr)
            return QUIVEN_RC_OK;
        int a = quiven_flow_action_entries_apply(flow);
        if (a == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        int b = entry_tree_backset_set(e, flow);
        JLOG(log, JLOG_TRACE, "main", "backset entry bad %d %d", a, b);
        if (b == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        // An entry left without a node (the walk's -2) keeps its bad mark;
        // it is no attack, so the run does not report a block candidate.
        return a == QUIVEN_RC_ATTACK ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
    }
    if (flow->selected_node == nullptr)
        return QUIVEN_RC_OK;
    JLOG(log, JLOG_TRACE, "main", "selecting from general ruleset");
    const quiven_ts_node *next = nullptr;
    int s = quiven_selector_process(e, flow->selected_node, flow, &next);
    JLOG(log, JLOG_TRACE, "main", "return code %d", s);
    if (s == QUIVEN_RC_FAIL)
        return QUIVEN_RC_FAIL;
    int r = QUIVEN_RC_OK;
    // WAIT with a next node moves the walk forward without asking for a rule, and the next entry
    // continues from there. Without a next node selected_node stays put, so a later entry tries
    // the same selector again.
    if ((s == QUIVEN_RC_OK || s == QUIVEN_RC_WAIT) && next != nullptr) {
        // A rule node hands over its rule set, which the entry tree and the
        // flow read from then on.
        const quiven_ts_node *rule = s == QUIVEN_RC_OK ? quiven_ts_node_rule(flow->ts_heap, next) : nullptr;
        // One field serves as the walk's position and, once a rule is found, as its rule set. It
        // must be set before the action entries are applied, as they look up their nodes from it.
        flow->selected_node = rule != nullptr ? rule : next;
        if (rule != nullptr) {
            JLOG(log, JLOG_TRACE, "main", "action is set");
            // Has to come before the call below, which does nothing in this layout while the flag
            // is clear.
            flow->state |= QUIVEN_FS_TS_SELECTED;
            r = quiven_flow_action_entries_apply(flow);
            if (r == QUIVEN_RC_FAIL)
                return QUIVEN_RC_FAIL;
        }
    }
    // The flag was clear when this part was reached, so the block runs only in the call that
    // selects the rule set. It attaches the entries that already exist; later ones take the first
    // branch of this function.
    if (flow->state & QUIVEN_FS_TS_SELECTED) {
        if (flow->req != nullptr &&
            quiven_flow_tag_add_lom_leaf_path(flow->req, flow) == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        if (quiven_flow_tag_request_completion(flow) == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        // Entries left without a node are no attack either (see above):
        // attacks found meanwhile come out of their entry check.
        if (entry_tree_first_set(flow) == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
    }
    return r;
}

// ---- scan ----------------------------------------------------------------------------

// One scan window.  OK, ATTACK or FAIL.
int scan_window(quiven_flow *flow, quiven_entry *e)
{
    if (quiven_buf_chain_set_final(&flow->env, &e->data) != 0) {
        JLOG(flow->env.log, JLOG_ERR, "main", "failed to commit prm_data for entry %p",
             static_cast<void *>(e));
        return QUIVEN_RC_FAIL;
    }
    quiven_buf_ptr end;
    // A chunk size of 0 scans everything left in one window. Otherwise the scan phase stays set
    // until the window reaches the end of the data, and run_entry requeues the entry. For 10000
    // bytes and a chunk size of 4096 the windows are 4096, 4096 and 1808 bytes, and the third
    // clears the phase.
    if (flow->chunk_size != 0) {
        end = e->scan_pos;
        if (quiven_buf_ptr_advance(&end, &e->data, flow->chunk_size))
            phase_clear(e, QUIVEN_EP_SCAN);
    } else {
        end = data_end(e);
        phase_clear(e, QUIVEN_EP_SCAN);
    }
    // Must precede the move of scan_pos, from which the group's pieces are collected.
    if (is_request_body(flow, e) && chunk_group_record(flow, e, end) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    int r = entry_handlers_run(flow, e, end);
    if (r == QUIVEN_RC_FAIL)
        return QUIVEN_RC_FAIL;
    // Moved only after the handlers are done, since they read from scan_pos up to end.
    e->scan_pos = end;
    if (at_final_end(e, e->scan_pos) && !quiven_entry_finished(e) &&
        quiven_entry_finalize(flow, e) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The handlers wait until no scan is left, so they do not run between two windows.
    if (quiven_entry_finished(e) && (e->state & QUIVEN_ES_FINALIZE_PENDING) &&
        !(e->phases & QUIVEN_EP_SCAN)) {
        int f = finalize_handlers_run(flow, e);
        if (f == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        if (f == QUIVEN_RC_ATTACK)
            r = QUIVEN_RC_ATTACK;
    }
    return r;
}

int check_step(quiven_flow *flow, quiven_entry *e)
{
    if (quiven_flow_action_entries_apply(flow) == QUIVEN_RC_FAIL)
        return QUIVEN_RC_FAIL;
    // Structural entries, and those already marked final-seen, skip the entry check.
    if ((e->type & QUIVEN_ET_STRUCTURAL) || (e->marks & QUIVEN_EM_FINAL_SEEN))
        return QUIVEN_RC_OK;
    return entry_check(e, flow);
}

// Closes or removes the subentries scheduled while the entry ran.
void disabling_process(quiven_flow *flow)
{
    quiven_ptrset &set = flow->disabling;
    for (uint64_t i = 0; i < set.count; i++) {
        if (!set.entries[i].present)
            continue;
        auto *sub = static_cast<quiven_subentry *>(set.entries[i].ptr);
        // The slot and the flag bits are cleared before the parser is removed or the subentry
        // closed, so sub need not be touched afterwards.
        set.entries[i].present = 0;
        sub->word &= static_cast<uint16_t>(~QUIVEN_SUB_DISABLE);
        // Removal takes precedence over closing when both were asked for.
        if (sub->word & QUIVEN_SUB_REMOVE) {
            sub->word &= static_cast<uint16_t>(~QUIVEN_SUB_REMOVE);
            JLOG(flow->env.log, JLOG_DBG, "main", "removing subentry %p parser, type %u",
                 static_cast<void *>(sub), quiven_subentry_type(sub));
            quiven_subentry_parser_remove(flow, sub);
        } else if (quiven_subentry_state(sub) != QUIVEN_SUB_CLOSED) {
            JLOG(flow->env.log, JLOG_DBG, "main", "disabling subentry %p, type %u",
                 static_cast<void *>(sub), quiven_subentry_type(sub));
            quiven_subentry_close(flow, sub, 0);
        }
    }
    quiven_ptrset_clear(flow->env.mem, &set);
}

// Adds up the data of every request part and applies the request-level
// upload record.  OK, or the violation's result.
int upload_check(quiven_flow *flow)
{
    quiven_upload_limit lim{};
    const bool has = quiven_flow_rules(flow).upload(quiven_flow_selected_rules(flow), &lim);
    if (!has || lim.mode == QUIVEN_UPLOAD_OFF || flow->req == nullptr)
        return QUIVEN_RC_OK;
    // The limit is inclusive and applies to the parts together: with a limit of 1000, parts of 300
    // and 700 bytes pass, and one more byte is a violation. It is reported on the last part that
    // exists.
    uint64_t sum = 0;
    quiven_entry *last = nullptr;
    for (uint32_t p = 0; p < QUIVEN_PARTS; p++) {
        quiven_entry *pe = quiven_http_part_entry(flow->req, p);
        if (pe == nullptr)
            continue;
        sum += pe->data.total;
        last = pe;
    }
    if (sum <= lim.size_limit || last == nullptr)
        return QUIVEN_RC_OK;
    // The bit is set before the policy check so that the violation is already marked as monitored
    // when it is handled.
    if (lim.mode == QUIVEN_UPLOAD_MONITOR)
        flow->req->monitoring_mask |= UINT64_C(1) << QUIVEN_ATTACK_FILE_UPLOAD;
    return quiven_check_file_upload_policy(flow, last);
}

void totals_store(quiven_flow *flow, const quiven_flow_timer &t)
{
    flow->cpu_total = t.cpu_total;
    flow->mono_total = t.mono_total;
    // The reported times stop advancing in the response phase, so the tags below show the time
    // used up to the end of the request phase.
    if (!response_phase(flow)) {
        flow->reported_cpu = t.cpu_total;
        flow->reported_mono = t.mono_total;
    }
    if (flow->req != nullptr && quiven_http_req_finalized(flow->req)) {
        quiven_flow_tag_upsert_time(flow, "elapsed_time_cpu", &flow->reported_cpu);
        quiven_flow_tag_upsert_time(flow, "elapsed_time_mono", &flow->reported_mono);
    }
}

}  // namespace

// ---- the run -------------------------------------------------------------------------

int quiven_flow_run_entry(quiven_flow *flow, quiven_entry *e)
{
    JLOG(flow->env.log, JLOG_TRACE, "main", "%p", static_cast<void *>(e));
    int r = QUIVEN_RC_OK;
    // A failure does not return early: the entry must still leave the pending list, and scheduled
    // subentries must still be processed.
    bool failed = false;
    if (e->phases & QUIVEN_EP_SELECT) {
        // Each phase bit is cleared before its work starts, so a bit set during that work survives
        // and brings the entry back.
        phase_clear(e, QUIVEN_EP_SELECT);
        int s = QUIVEN_RC_OK;
        if (active_layout(flow))
            s = select_active(flow, e);
        else if (has_custom_ruleset(flow))
            s = select_first(flow, e);
        if (s == QUIVEN_RC_FAIL)
            failed = true;
        else if (s == QUIVEN_RC_ATTACK)
            r = QUIVEN_RC_ATTACK;
    }
    if (!failed) {
        bool check = false;
        if (e->phases & QUIVEN_EP_SCAN) {
            int s = scan_window(flow, e);
            if (s == QUIVEN_RC_FAIL)
                failed = true;
            else if (s == QUIVEN_RC_ATTACK)
                r = QUIVEN_RC_ATTACK;
            // The check runs after every window, but its phase is cleared only with the last one.
            // An entry scanned in three windows is therefore checked three times.
            if (!failed && (e->phases & QUIVEN_EP_CHECK)) {
                if (!(e->phases & QUIVEN_EP_SCAN))
                    phase_clear(e, QUIVEN_EP_CHECK);
                check = true;
            }
        } else if (e->phases & QUIVEN_EP_CHECK) {
            phase_clear(e, QUIVEN_EP_CHECK);
            check = true;
        }
        if (check) {
            int c = check_step(flow, e);
            if (c == QUIVEN_RC_FAIL)
                failed = true;
            else if (c == QUIVEN_RC_ATTACK)
                r = QUIVEN_RC_ATTACK;
        }
    }
    if (failed)
        r = QUIVEN_RC_FAIL;
    // Finish: back at the head while phases are left.
    quiven_flow_pending_unlink(flow, e);
    // Read after all phases have run, so it includes phases that handlers asked for again.
    uint8_t left = e->phases & (QUIVEN_EP_SELECT | QUIVEN_EP_SCAN | QUIVEN_EP_CHECK);
    if (left != 0 && !failed) {
        e->phases = static_cast<uint8_t>(e->phases & ~left);
        quiven_flow_mark_pending_phases(flow, e, left >> QUIVEN_EP_PHASE_SHIFT);
    } else if (!failed && at_final_end(e, e->scan_pos)) {
        // The required-type test first: the useless-parser test may free e.
        int q = entry_chk_required(flow, e);
        int u = entry_chk_useless(flow, e);
        // A failure of either test wins. An attack from the required-type test only raises an OK
        // result.
        if (u == QUIVEN_RC_FAIL || q == QUIVEN_RC_FAIL)
            r = QUIVEN_RC_FAIL;
        else if (q == QUIVEN_RC_ATTACK && r == QUIVEN_RC_OK)
            r = QUIVEN_RC_ATTACK;
    }
    // Runs after a failure too, and last, when no handler is working on the entry any more. From
    // here e must not be used, as it may have been freed.
    disabling_process(flow);
    return r;
}

QUIVEN_EXPORT int quiven_flow_run(quiven_flow *flow)
{
    jlog *log = flow->env.log;
    JLOG(log, JLOG_TRACE, "main", "flow %p", static_cast<void *>(flow));
    if (flow->run_failed & 1) {
        JLOG(log, JLOG_DBG, "main", "flow run skipped since previous run failed, error code:%d",
             flow->run_error);
        quiven_set_last_error(flow->run_error);
        return QUIVEN_RC_FAIL;
    }
    quiven_flow_timer timer;
    quiven_flow_timer_start(flow, &timer);
    int result = QUIVEN_RC_OK;
    // A flow already over its limit processes no further entries; the timer check alone decides
    // the result.
    if (flow->state & QUIVEN_FS_OVERLIMIT) {
        result = quiven_flow_timer_check(flow, &timer);
    } else if ((result = upload_check(flow)) == QUIVEN_RC_OK) {
        quiven_flow_limit_memo limit_memo{};
        // The head is read anew each round, because running an entry can queue children in front
        // of the others or requeue the entry itself.
        while (flow->pending != nullptr) {
            int r = quiven_flow_run_entry(flow, flow->pending);
            // Without a limit the check could only answer OK: the clocks
            // (a system call each) are read once the loop ends.
            int t = quiven_flow_timer_limited_memo(flow, &limit_memo)
                        ? quiven_flow_timer_check(flow, &timer)
                        : QUIVEN_RC_OK;
            // A failed entry takes precedence over the timer's answer. An attack does not end the
            // loop, so later entries are still run, while a FAIL or ATTACK from the timer replaces
            // the result and stops it.
            if (r == QUIVEN_RC_FAIL) {
                result = QUIVEN_RC_FAIL;
                break;
            }
            if (r == QUIVEN_RC_ATTACK)
                result = QUIVEN_RC_ATTACK;
            if (t == QUIVEN_RC_FAIL || t == QUIVEN_RC_ATTACK) {
                result = t;
                break;
            }
            // The entries left stay on the pending list, and the next run continues with them.
            // Without the time-slice flag the loop stops as well, but the result reached so far is
            // returned.
            if (t == QUIVEN_RC_SLICE) {
                if (flow->state & QUIVEN_FS_TIME_SLICE)
                    result = QUIVEN_RC_SLICE;
                break;
            }
        }
    }
    quiven_flow_timer_update(flow, &timer);
    totals_store(flow, timer);
    // Only FAIL is remembered. After an attack or a used-up slice the flow can be run again.
    if (result == QUIVEN_RC_FAIL) {
        flow->run_failed |= 1;
        flow->run_error = quiven_get_last_error();
    }
    JLOG(log, JLOG_TRACE, "main", "end");
    return result;
}

QUIVEN_EXPORT int quiven_flow_do(quiven_flow *flow, quiven_entry *entry)
{
    // The entry joins the pending list, and the run then works through the whole list, not just
    // this entry.
    if (quiven_flow_mark_pending_entry(flow, entry) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return quiven_flow_run(flow);
}

int quiven_flow_action_entries_apply(quiven_flow *flow)
{
    // May be called at any time and as often as needed: it returns OK until all the conditions are
    // met, does its work once, and then does nothing until select_active clears the flag.
    if ((flow->state & QUIVEN_FS_FIXED_APPLIED) || !has_custom_ruleset(flow) || flow->req == nullptr)
        return QUIVEN_RC_OK;
    // No action extension yet: the look-up below could not find both.
    if (!(flow->mode & QUIVEN_FM_ACTION_EXT))
        return QUIVEN_RC_OK;
    // In this layout selected_node is a rule set only once the flag is set; before that it is a
    // position in the selector tree.
    if (!active_layout(flow) && !(flow->state & QUIVEN_FS_TS_SELECTED))
        return QUIVEN_RC_OK;
    quiven_entry *name = nullptr;
    quiven_entry *ext = nullptr;
    // The flag is still clear here, so a later call looks for the two entries again.
    if (quiven_parser_action_entries_get(flow->req->root, &name, &ext) != QUIVEN_RC_OK ||
        name == nullptr || ext == nullptr)
        return QUIVEN_RC_OK;
    flow->state |= QUIVEN_FS_FIXED_APPLIED;
    int r = QUIVEN_RC_OK;
    quiven_entry *both[2] = {name, ext};
    for (uint32_t which : {kActionName, kActionExt}) {
        quiven_entry *e = both[which];
        if (active_layout(flow))
            e->active_node = quiven_active_set_action_node(flow->active_set, which);
        else
            e->ts_node = quiven_ts_node_action_node(flow->ts_heap, flow->selected_node, which);
        int x = entry_ts_set_tg(e, flow);
        if (x == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        // An attack on the name does not keep the extension from getting its node.
        if (x == QUIVEN_RC_ATTACK)
            r = QUIVEN_RC_ATTACK;
    }
    return r;
}
