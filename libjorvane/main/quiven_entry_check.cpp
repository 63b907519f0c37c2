// The entry check: what the custom ruleset says about one entry once some
// or all of its data has been scanned (the check phase of the run loop),
// and the two tests that run after an entry left the pending list with its
// data completely scanned: the useless decoding parser and the required
// parser types.
//
// The order of the check (each step reads the entry's rule node):
//
//   sessions -> node flags (credentials, sensitive, client address,
//   flagged) -> upload limit -> metrics (mask, distance, length) ->
//   rule regexps -> key regexps (key entries) -> stamps -> detections,
//   regexp exemptions, disabled attack types, virtual patch -> verdict
//
// Key regexps are the request's credential-stuffing expressions: a key
// whose name one matches gives that expression's key-rule mode to the
// values of its store; a value the parser adds after its key was checked
// takes them at its own check.

#include <cstring>

#include "main/parsers/parsers_common.h"
#include "main/quiven_mem_owned.h"
#include "main/quiven_run_hooks.h"
#include "metrics/quiven_entry_regexp.h"

namespace {

constexpr uint32_t kVpatchItem = 1;
constexpr uint8_t kPhaseFlagged = QUIVEN_EP_FLAGGED;
// The key-rule mode that no later rule changes (and that ends the key
// regexps).
constexpr uint32_t kKeyRuleFinal = 2;

bool active_layout(const quiven_flow *flow)
{
    return (flow->mode & QUIVEN_FM_ACTIVE_SET) != 0;
}

bool data_complete(const quiven_entry *e)
{
    return e->data.first != nullptr && e->scan_pos.pos >= e->data.total &&
           quiven_buf_chain_tail_is_final(&e->data) != 0;
}

bool experimental(const quiven_entry *e, bool match_exp)
{
    return match_exp || quiven_entry_is_experimental(e);
}

void failure_marks(quiven_entry *e)
{
    e->state = static_cast<uint8_t>((e->state | QUIVEN_ES_FAILED) & ~QUIVEN_ES_NO_NODE);
    e->excluded |= QUIVEN_EX_BAD;
}

bool type_listed(const quiven_rule_view &v, uint32_t t)
{
    return t < 128 && (v.required_types[t / 64] & (UINT64_C(1) << (t % 64))) != 0;
}

struct session_visit {
    quiven_flow *flow;
    quiven_entry *entry;
    bool logged;
};

int session_part_add(const quiven_session_part &p, void *user)
{
    auto *v = static_cast<session_visit *>(user);
    if (!v->logged) {
        JLOG(v->flow->env.log, JLOG_TRACE, "main", "entry %p has associated sids",
             static_cast<void *>(v->entry));
        v->logged = true;
    }
    return quiven_sessions_insert_chunk(&v->flow->env, &v->flow->sessions, p.rule_id, p.part,
                                        p.last + 1, v->entry) == QUIVEN_RC_FAIL
               ? QUIVEN_RC_FAIL
               : QUIVEN_RC_OK;
}

// Step 3: the session parts the entry's node names become session chunks.
int entry_check_sids(quiven_entry *e, quiven_flow *flow)
{
    session_visit v{flow, e, false};
    return quiven_flow_rules(flow).node_sessions(quiven_flow_selected_rules(flow), quiven_entry_rule_node(e),
                                                 session_part_add, &v) == QUIVEN_RC_OK
               ? QUIVEN_RC_OK
               : QUIVEN_RC_FAIL;
}

int node_flags_apply(quiven_flow *flow, quiven_entry *e, const quiven_rule_view &v)
{
    uint32_t key_mode = (v.flags0 & QUIVEN_RN_KEY_RULE) >> QUIVEN_RN_KEY_RULE_SHIFT;
    if (key_mode != 0 && quiven_entry_key_rule_set(flow, e, key_mode) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if ((v.flags0 & QUIVEN_RN_SENSITIVE) && !quiven_entry_sensitive(e) &&
        quiven_entry_mark_sensitive(&flow->env, e) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (v.flags1 & QUIVEN_RN_CLIENT_ADDR)
        quiven_entry_client_addr_take(flow, e);
    if ((v.flags1 & QUIVEN_RN_FLAGGED) && !(e->phases & kPhaseFlagged)) {
        if (quiven_vector_push(&flow->env, &flow->flagged, e) != 0)
            return QUIVEN_RC_FAIL;
        e->phases |= kPhaseFlagged;
    }
    return QUIVEN_RC_OK;
}

// Metric mask, heuristic distance and length.  OK or ATTACK.
int metrics_check(quiven_flow *flow, const quiven_entry *e, const quiven_rule_view &v)
{
    jlog *log = flow->env.log;
    int r = QUIVEN_RC_OK;
    uint32_t m = e->metrics.template_mask & v.metric_mask;
    bool complete = data_complete(e);
    bool ok = complete ? m == v.expected_metrics : (m | v.expected_metrics) == v.expected_metrics;
    if (!ok) {
        JLOG(log, JLOG_TRACE, "main", "%s not valid", complete ? "final mask" : "mask");
        r = QUIVEN_RC_ATTACK;
    }
    if (e->metrics.distance < v.min_dist || e->metrics.distance > v.max_dist) {
        JLOG(log, JLOG_TRACE, "main", "heur distance not valid");
        r = QUIVEN_RC_ATTACK;
    }
    JLOG(log, JLOG_TRACE, "main", "data len %zu general ruleset min_len %d max_len %d",
         static_cast<size_t>(e->data.total), static_cast<int>(v.min_len), static_cast<int>(v.max_len));
    if (e->data.total < v.min_len || e->data.total > v.max_len) {
        JLOG(log, JLOG_TRACE, "main", "length not valid");
        r = QUIVEN_RC_ATTACK;
    }
    return r;
}

// Gives the value entries of the key's store a key-rule mode: all of them,
// or only `only`.
int values_key_rule_set(quiven_flow *flow, const quiven_entry *key, quiven_entry *only, uint32_t mode)
{
    if (only != nullptr)
        return quiven_entry_key_rule_set(flow, only, mode);
    if (key->parent_store == nullptr)
        return QUIVEN_RC_OK;
    const quiven_entry_kind_item *values = quiven_entry_store_kind(key->parent_store, QUIVEN_KIND_VALUE);
    if (values == nullptr)
        return QUIVEN_RC_OK;
    quiven_list_iter it;
    quiven_list_iter_init(&it, values->entries);
    while (quiven_list_iter_has_next(&it)) {
        auto *value = static_cast<quiven_entry *>(quiven_list_iter_next(&it));
        if (quiven_entry_key_rule_set(flow, value, mode) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// One whole pass of a key regexp's scanner over the key's data.
bool key_scan_matches(const quiven_entry *key, quiven_entry_regexp_scan &scan)
{
    orvex_scanner_begin(scan.scanner, &scan.state);
    for (const quiven_buf_chunk *c = key->data.first; c != nullptr; c = c->next)
        if (c->len != 0)
            orvex_scanner_run(scan.scanner, &scan.state, c->data, c->len);
    orvex_scanner_end(scan.scanner, &scan.state);
    return orvex_scanner_final(scan.scanner, &scan.state) != 0;
}

// Step 9, key entries: the request's key regexps (credential-stuffing
// expressions) run over the key's name; each one that matches gives its
// key-rule mode to the key's values (or to `only`), and mode 2 ends the
// search.  A name not complete yet is not matched (its first bytes could
// match where the whole name does not).
int key_regexps(quiven_flow *flow, const quiven_entry *key, quiven_entry *only = nullptr)
{
    quiven_entry_regexp_list list;
    if (!data_complete(key) || !quiven_entry_regexp_key_list(flow, &list))
        return QUIVEN_RC_OK;
    quiven_owned<quiven_entry_regexp, const quiven_env, quiven_entry_regexp_free> st(
        &flow->env, quiven_entry_regexp_create(&flow->env, flow->ts_heap, &list,
                                               active_layout(flow) ? 1 : 0,
                                               quiven_entry_regexp_flow_cache(flow)));
    if (!st)
        return QUIVEN_RC_FAIL;
    quiven_entry_regexp_scanning *sc = st->scanning;
    for (uint32_t i = 0; sc != nullptr && i < sc->count; i++) {
        quiven_entry_regexp_scan &scan = sc->scans[i];
        if (!key_scan_matches(key, scan))
            continue;
        const uint32_t mode = scan.record->kind & TS_REGEXP_CRED_TYPE_MASK;
        if (values_key_rule_set(flow, key, only, mode) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        if (mode == kKeyRuleFinal)
            break;
    }
    return QUIVEN_RC_OK;
}

// A value entry made after its key was checked (a parser that meets the
// value's bytes in a later piece adds it then) has missed the key's step:
// at its check with complete data it takes the key regexps' modes from the
// key of its store, so the result does not depend on where the data was
// cut.
int value_key_regexps(quiven_flow *flow, quiven_entry *e)
{
    if (quiven_entry_kind_of(e) != QUIVEN_KIND_VALUE || (e->marks & QUIVEN_EM_KEY_RULE) != 0 ||
        e->parent_store == nullptr || !data_complete(e))
        return QUIVEN_RC_OK;
    const quiven_entry_kind_item *keys = quiven_entry_store_kind(e->parent_store, QUIVEN_KIND_KEY);
    const auto *key = keys != nullptr ? static_cast<const quiven_entry *>(quiven_list_first(keys->entries))
                                      : nullptr;
    return key != nullptr ? key_regexps(flow, key, e) : QUIVEN_RC_OK;
}

int stamps_remove_attacks(quiven_flow *flow, quiven_entry *e, const quiven_rule_view &v)
{
    if (e->metrics.stamp_count == 0 || v.stamps == nullptr)
        return QUIVEN_RC_OK;
    jlog *log = flow->env.log;
    JLOG(log, JLOG_DBG, "main", "entry stamps len %zu", static_cast<size_t>(e->metrics.stamp_count));
    JLOG(log, JLOG_DBG, "main", "general ruleset entry stamps len %d",
         static_cast<int>(v.stamps->count));
    const bool active = active_layout(flow);
    for (uint32_t i = 0; i < e->metrics.stamp_count; i++) {
        quiven_stamp_match &m = e->metrics.stamps[i];
        const bool looked = (m.len & QUIVEN_STAMP_MATCH_EXAMINED) != 0;
        const bool blocked = (m.offset & QUIVEN_STAMP_MATCH_BLOCKED) != 0;
        if (m.stamp == nullptr || (looked && (!active || blocked)))
            continue;
        m.len |= QUIVEN_STAMP_MATCH_EXAMINED;
        if (!quiven_ts_stamps_contains(v.stamps, m.stamp->id))
            continue;
        JLOG(log, JLOG_TRACE, "main", "stamp blocked %d", m.stamp->id);
        JLOG(log, JLOG_TRACE, "main", "Blocking attack by ts stamp");
        m.offset |= QUIVEN_STAMP_MATCH_BLOCKED;
        quiven_gattack_item item{};
        item.id = m.stamp->id;
        if (quiven_gattack_entry_block_attack(flow, e, &item,
                                              static_cast<uint32_t>(m.stamp->attack_type),
                                              experimental(e, (m.len & QUIVEN_STAMP_MATCH_EXPERIMENTAL) != 0), QUIVEN_ATTBLOCK_HYBRID,
                                              QUIVEN_GA_STAMP) == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

int vpatch_apply(quiven_flow *flow, quiven_entry *e, const quiven_rule_view &v)
{
    uint32_t mode = v.flags0 & QUIVEN_RN_VPATCH;
    bool apply = mode == QUIVEN_RN_VPATCH_ALWAYS ||
                 (mode == QUIVEN_RN_VPATCH_BY_MASK &&
                  (quiven_gattack_entry_mask_both(e, true) & v.patch_mask) != 0);
    if (!apply)
        return QUIVEN_RC_OK;
    JLOG(flow->env.log, JLOG_TRACE, "main", "virtual patch apply");
    quiven_gattack_item item{};
    item.id = kVpatchItem;
    if (quiven_gattack_entry_add_attack(flow, e, &item, QUIVEN_ATTACK_VPATCH, experimental(e, false),
                                        QUIVEN_GA_GPATTERN) == QUIVEN_RC_FAIL) {
        JLOG(flow->env.log, JLOG_DBG, "main", "Cannot process new gpatt for attack group");
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// Steps 10 and 11: stamps, detections, exemptions, disabled types, patch.
int attacks_steps(quiven_flow *flow, quiven_entry *e, const quiven_rule_view *v)
{
    if (v != nullptr && stamps_remove_attacks(flow, e, *v) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (quiven_ld_entry_attacks_add(e, flow) == QUIVEN_RC_FAIL ||
        quiven_entry_regexp_remove_attacks(e, flow) == QUIVEN_RC_FAIL)
        return QUIVEN_RC_FAIL;
    if (v == nullptr)
        return QUIVEN_RC_OK;
    if (v->disabled_mask != 0 &&
        quiven_gattack_entry_block_types(flow, e, v->disabled_mask, QUIVEN_ATTBLOCK_HYBRID) !=
            QUIVEN_RC_OK) {
        JLOG(flow->env.log, JLOG_DBG, "main", "Cannot process disabled mask for entry");
        return QUIVEN_RC_FAIL;
    }
    return vpatch_apply(flow, e, *v);
}

}  // namespace

bool quiven_entry_rule_view(const quiven_flow *flow, const quiven_entry *entry,
                            quiven_rule_view *out)
{
    return quiven_flow_rules(flow).node_view(quiven_flow_selected_rules(flow), quiven_entry_rule_node(entry), out);
}

int entry_check(quiven_entry *e, quiven_flow *flow)
{
    jlog *log = flow->env.log;
    JLOG(log, JLOG_TRACE, "main", "entry %p", static_cast<void *>(e));
    int r = QUIVEN_RC_OK;
    quiven_rule_view view{};
    const bool has_node = quiven_entry_rule_view(flow, e, &view);
    const bool key = quiven_entry_kind_of(e) == QUIVEN_KIND_KEY;
    bool steps = true;  // steps 10 and 11 run
    if (value_key_regexps(flow, e) == QUIVEN_RC_FAIL)
        return QUIVEN_RC_FAIL;
    if (!has_node) {
        if (key) {
            if (key_regexps(flow, e) == QUIVEN_RC_FAIL)
                return QUIVEN_RC_FAIL;
        }
        steps = false;
    } else {
        const int sids = entry_check_sids(e, flow);
        if (sids != QUIVEN_RC_OK || node_flags_apply(flow, e, view) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        bool upload_hit = false;
        if (view.has_upload && view.upload.size_limit < e->data.total &&
            view.upload.mode != QUIVEN_UPLOAD_OFF) {
            if (view.upload.mode == QUIVEN_UPLOAD_MONITOR && flow->req != nullptr)
                flow->req->monitoring_mask |= UINT64_C(1) << QUIVEN_ATTACK_FILE_UPLOAD;
            int u = quiven_check_file_upload_policy(flow, e);
            if (u == QUIVEN_RC_FAIL)
                return QUIVEN_RC_FAIL;
            upload_hit = u != QUIVEN_RC_OK;
        }
        if (upload_hit) {
            steps = false;
        } else {
            if (active_layout(flow) || view.has_metrics)
                r = metrics_check(flow, e, view);
            if (active_layout(flow) && quiven_entry_regexp_process(e, flow) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            if (key) {
                if (key_regexps(flow, e) == QUIVEN_RC_FAIL)
                    return QUIVEN_RC_FAIL;
                r = QUIVEN_RC_OK;
            }
        }
    }
    if (steps && attacks_steps(flow, e, has_node ? &view : nullptr) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (!has_node && !steps &&
        (quiven_ld_entry_attacks_add(e, flow) == QUIVEN_RC_FAIL ||
         quiven_entry_regexp_remove_attacks(e, flow) == QUIVEN_RC_FAIL))
        return QUIVEN_RC_FAIL;
    JLOG(log, JLOG_TRACE, "main", "end %d", r);
    if (quiven_gattack_entry_unblocked_mask(e, false) != 0)
        r = QUIVEN_RC_ATTACK;
    if (r != QUIVEN_RC_OK)
        failure_marks(e);
    if (has_node && data_complete(e))
        e->marks |= QUIVEN_EM_FINAL_SEEN;
    return r;
}

// ---- after the entry left the pending list -------------------------------------------

int entry_chk_useless(quiven_flow *flow, quiven_entry *e)
{
    quiven_subentry *sub = e->parent_store != nullptr ? e->parent_store->subentry : nullptr;
    if (sub == nullptr || sub->slot == nullptr || sub->children == nullptr ||
        quiven_store_type_of(sub->children) != QUIVEN_STORE_STUB || quiven_subentry_state(sub) == QUIVEN_SUB_CLOSED)
        return QUIVEN_RC_OK;
    const uint32_t type = quiven_subentry_type(sub);
    const quiven_parser_ops *ops = quiven_parser_ops_get(flow->handle, type);
    if (ops == nullptr || !(ops->flags & QUIVEN_PARSER_F_USELESS) || e->open_tracked != 0 ||
        quiven_gattack_entry_mask_both(e, true) != 0)
        return QUIVEN_RC_OK;
    quiven_entry *source = sub->entry;
    quiven_rule_view v{};
    if (quiven_entry_rule_view(flow, source, &v) && v.required && type_listed(v, type))
        return QUIVEN_RC_OK;
    if (source->marks & QUIVEN_EM_KEY_RULE)
        return QUIVEN_RC_OK;
    JLOG(flow->env.log, JLOG_DBG, "main", "entry %p parser %u is useless, disabling",
         static_cast<void *>(e), type);
    // Closing the parser frees e: nothing of it is read below.
    if (quiven_subentry_close(flow, sub, 0) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (type == QUIVEN_PT_HTMLJS && !(flow->req != nullptr &&
                                      source == quiven_http_part_entry(flow->req, QUIVEN_PART_BODY))) {
        source->type = quiven_entry_type_with(source->type, QUIVEN_ET_DEFAULT_SHIFT, QUIVEN_PT_PERCENT);
        return quiven_flow_mark_pending_entry(flow, source);
    }
    return quiven_flow_mark_pending_phases(flow, source, QUIVEN_PHASE_SCAN);
}

int entry_chk_required(quiven_flow *flow, quiven_entry *e)
{
    quiven_rule_view v{};
    if (!quiven_entry_rule_view(flow, e, &v) || !v.required)
        return QUIVEN_RC_OK;
    for (uint32_t t = 0; t < 128; t++) {
        if (!type_listed(v, t))
            continue;
        const quiven_subentry *sub = quiven_entry_subentry_get(e, t);
        if (sub != nullptr && quiven_subentry_state(sub) == QUIVEN_SUB_OPEN && sub->children != nullptr)
            return QUIVEN_RC_OK;
    }
    JLOG(flow->env.log, JLOG_TRACE, "main", "not found any of the required types");
    failure_marks(e);
    return QUIVEN_RC_ATTACK;
}
