// The active set's answers to the flow engine's questions
// (tsdb/quiven_rule_reader.h): the records merged into the flow's active
// set from every rule set the condition forest applied; and the readers of
// the condition forest and the rule table that the run loop walks to
// apply them (tsdb/quiven_rule_walk.h).

#include <cstring>

#include "core/quiven_arraymap.h"
#include "main/quiven_point_types.h"
#include "tsdb/quiven_rule_reader.h"
#include "tsdb/quiven_rule_walk.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_records.h"
#include "tsdb/ts_selectors.h"
#include "tsdb/ts_settings.h"

namespace {

// Answers the flow engine's rule questions from one merged set, through the function table
// quiven_active_set_rules, whose entries are the functions of the anonymous namespace. Questions
// about the whole request read r.set, questions about a node read the merged entry in n.active,
// and references into the ruleset heap are resolved with r.heap. Returned pointers aim into the
// set, the entry or the heap and are borrowed. The functions after the table serve an earlier
// step: they read condition forest nodes and turn a rule index into the heap offset of the rule
// set to merge.
int64_t offset_of(const quiven_heap *heap, const void *p)
{
    return p != nullptr ? static_cast<const char *>(p) - heap->base : -1;
}

// Response-part rules: a response point (mode bits 5-6) or one below (bit 7).
constexpr uint8_t kResponseRuleBits = 0xe0;

bool present(const quiven_selected_rules &)
{
    return true;
}

const quiven_ts_time_limit *time_limit(const quiven_selected_rules &r)
{
    // The pointer aims into the set, and null means no merged rule gave a limit. r.set must not be
    // null here.
    return r.set->time_limit_present ? &r.set->time_limit : nullptr;
}

bool quiet_overlimit(const quiven_selected_rules &r)
{
    return r.set->time_overlimit_reset != 0;
}

const void *response_headers(const quiven_selected_rules &r, const quiven_env *)
{
    return quiven_active_set_headers(r.set);
}

// The set's collected list of instruction pointers.
uint32_t response_header_count(const quiven_selected_rules &, const void *headers)
{
    // A null list counts as 0, so a caller that loops up to this count does not reach
    // response_header_at with null.
    return headers != nullptr ? static_cast<const quiven_ts_header_refs *>(headers)->count : 0;
}

const void *response_header_at(const quiven_selected_rules &, const void *headers, uint32_t index)
{
    // There is no bounds check: index must be below response_header_count for the same headers
    // pointer.
    return static_cast<const quiven_ts_header_refs *>(headers)->items[index];
}

const quiven_rspfull_settings *rspfull_settings(const quiven_selected_rules &r,
                                                   quiven_rspfull_settings *scratch)
{
    if (const quiven_rspfull_settings *s = quiven_active_set_rspfull(r.set))
        return s;
    // Without settings in the set, the defaults go into the caller's scratch, so the result may be
    // that buffer and must not be used after it is gone.
    quiven_ts_rspfull_default(scratch);
    return scratch;
}

void response_conds(const quiven_selected_rules &r, quiven_ts_response_conds *out)
{
    // Unlike time_limit, this accepts a null set and gives the defaults for it.
    if (r.set != nullptr)
        *out = r.set->response_conds;
    else
        quiven_ts_response_conds_default(out);
}

bool response_part_has_rules(const quiven_selected_rules &r, uint32_t part)
{
    if (r.set == nullptr || r.set->request_parts == nullptr)
        return false;
    const quiven_active_store *packet = quiven_active_node_type_get(r.set->request_parts, QUIVEN_PT_HTTP_PACKET);
    // Only the DISABLED bit rules the packet type out; a record with neither switch bit set still
    // counts.
    if (packet == nullptr || (packet->flags & QUIVEN_AS_DISABLED))
        return false;
    // Members are keyed by the part number as an integer.
    quiven_store_key key;
    quiven_store_key_set_int(&key, part);
    const quiven_active_node *n = quiven_active_store_member(packet, &key);
    // A mode of 0x20 (response point 1) or 0x80 (below a response point) counts, while 0x04 alone,
    // which only asks for QUIVEN_AN_SEC_APPLY, does not.
    return n != nullptr && (n->mode & kResponseRuleBits) != 0;
}

int64_t value_size_limit(const quiven_selected_rules &r)
{
    // -1 means no limit, both for a null set and for a set in which no rule gave one.
    return r.set != nullptr ? r.set->data_size_limit : -1;
}

int tags_foreach(const quiven_selected_rules &r, quiven_flow_tag_cb cb, void *user)
{
    quiven_hashmap_iter it;
    quiven_hashmap_iter_init(&it, &r.set->tags);
    while (quiven_hashmap_iter_has_next(&it)) {
        const quiven_hashmap_entry *e = quiven_hashmap_iter_next_entry(&it);
        const char *v = static_cast<const char *>(e->value);
        // The heap string is a u64 length followed by the bytes. memcpy reads the length without
        // relying on the alignment of v. The const_cast below only fits the quiven_str type: the
        // bytes belong to the shared ruleset heap, so callbacks must not write to them.
        uint64_t vlen;
        memcpy(&vlen, v, sizeof(vlen));
        const quiven_str value{vlen, const_cast<char *>(v + 8)};
        // The first non-zero answer ends the walk and is returned as it is, so a callback can stop
        // early or report an error.
        if (const int x = cb(&e->key, &value, 0, user))
            return x;
    }
    return QUIVEN_RC_OK;
}

bool upload(const quiven_selected_rules &r, quiven_upload_limit *out)
{
    const quiven_ts_file_upload *u = r.set != nullptr ? quiven_active_set_upload_policy(r.heap, r.set) : nullptr;
    // *out is left as it was when no policy applies, so the caller must look at the result first.
    if (u == nullptr)
        return false;
    *out = {u->size_limit, u->mode};
    return true;
}

// The scanners of every rule set merged in.
const char *response_html_scanner(const quiven_selected_rules &r, uint32_t i)
{
    // An index past the end gives null, so a caller can count up from 0 until null without asking
    // for a length.
    if (r.set == nullptr || i >= quiven_vector_len(&r.set->html_ct_regexps))
        return nullptr;
    return static_cast<const char *>(quiven_vector_get(&r.set->html_ct_regexps, i));
}

uint64_t html_max_values(const quiven_selected_rules &r)
{
    return r.set != nullptr ? r.set->html_resp_max_nvalues : 0;
}

const quiven_ts_stamps *response_disabled_stamps(const quiven_selected_rules &r)
{
    return r.set != nullptr ? r.set->disabled_response_stamps : nullptr;
}

int specx_policies(const quiven_selected_rules &r, const quiven_specx_policy **out, uint32_t *count)
{
    *out = quiven_active_set_specx_policies(r.set, count);
    // Having no policies is a normal outcome: the caller gets null, a count of 0 and QUIVEN_RC_OK.
    if (*out == nullptr)
        *count = 0;
    return QUIVEN_RC_OK;
}

bool node_view(const quiven_selected_rules &, quiven_rule_node n, quiven_rule_view *out)
{
    *out = quiven_rule_view{};
    const quiven_active_node *node = n.active;
    if (node == nullptr)
        return false;
    out->flags0 = node->mode;
    // Only these two flag bits are passed on; the merge's own bookkeeping, such as
    // QUIVEN_AN_CHANGED, stays hidden from the engine.
    out->flags1 = node->flags & (QUIVEN_RN_FLAGGED | QUIVEN_RN_CLIENT_ADDR);
    out->patch_mask = static_cast<uint64_t>(node->mode_mask);
    out->disabled_mask = static_cast<uint64_t>(node->disabled_mask);
    out->has_metrics = true;
    out->metric_mask = static_cast<uint32_t>(node->maskmask);
    out->expected_metrics = static_cast<uint32_t>(node->maskresult);
    // The bounds are copied without looking at node->bounds, because an entry that no rule limited
    // holds 0 and UINT32_MAX, and 0.0 and infinity, which exclude nothing.
    out->min_len = node->min_length;
    out->max_len = node->max_length;
    out->min_dist = node->min_heurdistance;
    out->max_dist = node->max_heurdistance;
    out->stamps = node->disabled_stamps;
    out->has_upload = node->upload.mode != 0;
    out->upload = {node->upload.size_limit, node->upload.mode};
    // The flag spares entries without a required type the walk over their types.
    if (node->flags & QUIVEN_AN_REQUIRED) {
        quiven_arraymap_iter it;
        quiven_arraymap_iter_init(&it, &node->types);
        while (quiven_arraymap_iter_has_next(&it)) {
            uint32_t type = 0;
            void **slot = nullptr;
            quiven_arraymap_iter_next_kv(&it, &type, &slot);
            auto *store = slot != nullptr ? static_cast<const quiven_active_store *>(*slot) : nullptr;
            // The bound keeps type / 64 at 0 or 1. Point type 70, for example, sets bit 6 of word
            // 1; a type of 128 or more is left out and does not set required either.
            if (store != nullptr && (store->flags & QUIVEN_AS_REQUIRED) && type < 128) {
                out->required = true;
                out->required_types[type / 64] |= UINT64_C(1) << (type % 64);
            }
        }
    }
    return true;
}

// The merged map of session records (position -> SID_CONF offset).
int node_sessions(const quiven_selected_rules &r, quiven_rule_node n, quiven_session_part_cb cb, void *user)
{
    const quiven_active_node *node = n.active;
    if (node == nullptr || quiven_arraymap_len(&node->sessions) == 0)
        return QUIVEN_RC_OK;
    quiven_arraymap_iter it;
    // The callback is not told the position of a part, so it learns the order only from the
    // sequence of calls. That is why the iteration has to be sorted.
    quiven_arraymap_iter_init_sorted(&it, &node->sessions);
    while (quiven_arraymap_iter_has_next(&it)) {
        const void *value = quiven_arraymap_iter_next(&it);
        // The map value is a heap offset stored as a pointer. It must be resolved against r.heap
        // and never dereferenced directly.
        const quiven_ts_sid_conf *rec = quiven_active_node_sid_conf(r.heap, value);
        if (rec == nullptr)
            return QUIVEN_RC_FAIL;  // a reference outside the heap
        // A non-zero answer stops the walk. Parts already delivered are not taken back, here or
        // when a later reference fails.
        if (int x = cb(quiven_session_part{rec->rule_id, rec->point_index, rec->point_index_max}, user); x != 0)
            return x;
    }
    return QUIVEN_RC_OK;
}

bool node_rate_limit(const quiven_selected_rules &, quiven_rule_node n, quiven_rate_limit_options *out)
{
    const quiven_rate_limit_options *opts = n.active != nullptr ? quiven_active_node_rate_limit(n.active) : nullptr;
    if (opts == nullptr)
        return false;
    *out = *opts;
    return true;
}

uint64_t node_disabled_mask(const quiven_selected_rules &, quiven_rule_node n)
{
    return n.active != nullptr ? quiven_active_node_disabled_mask(n.active) : 0;
}

const uint32_t *node_detect_contexts(const quiven_selected_rules &r, quiven_rule_node n, uint32_t,
                                     uint32_t *count)
{
    *count = 0;
    // *count is a number of 32-bit words, not of contexts. It stays 0 with a null result when no
    // merged rule has contexts.
    if (r.set == nullptr || n.active == nullptr || n.active->contexts == nullptr)
        return nullptr;
    *count = n.active->context_words;
    return n.active->contexts;
}

uint32_t node_response_point(const quiven_selected_rules &, quiven_rule_node n)
{
    // A mode of 0x40 gives (0x40 & 0x60) >> 5 = 2. Bit 7 is outside the mask, so an entry with
    // only 0x80 gives 0 here although response_part_has_rules counts it.
    return n.active != nullptr ? (n.active->mode & QUIVEN_AN_RESP_POINT_MASK) >> QUIVEN_AN_RESP_POINT_SHIFT : 0;
}

}  // namespace

const quiven_specx_policy *quiven_active_set_specx_policies(const quiven_active_set *set, uint32_t *count)
{
    *count = set->policies_count;
    return set->policies_count != 0 ? set->policies : nullptr;
}

const quiven_rate_limit_options *quiven_active_node_rate_limit(const quiven_active_node *node)
{
    return (node->flags & QUIVEN_AN_RATE_LIMIT) ? &node->rate_limit : nullptr;
}

// C++ requires designated initialisers in the order of the struct's members, so a new entry must
// go where its field stands in quiven_rule_reader.
const quiven_rule_reader quiven_active_set_rules = {
    .present = present,
    .time_limit = time_limit,
    .quiet_overlimit = quiet_overlimit,
    .response_headers = response_headers,
    .response_header_count = response_header_count,
    .response_header_at = response_header_at,
    .rspfull_settings = rspfull_settings,
    .response_conds = response_conds,
    .response_part_has_rules = response_part_has_rules,
    .value_size_limit = value_size_limit,
    .tags_foreach = tags_foreach,
    .upload = upload,
    .response_html_scanner = response_html_scanner,
    .html_max_values = html_max_values,
    .response_disabled_stamps = response_disabled_stamps,
    .specx_policies = specx_policies,
    .node_view = node_view,
    .node_sessions = node_sessions,
    .node_rate_limit = node_rate_limit,
    .node_disabled_mask = node_disabled_mask,
    .node_detect_contexts = node_detect_contexts,
    .node_response_point = node_response_point,
};

// ---- the condition forest and the rule table ----

bool quiven_ts_cond_node_get(const quiven_heap *heap, const void *node, quiven_cond_node_view *out)
{
    *out = quiven_cond_node_view{};
    const ts_cond_node *n = heap != nullptr ? ts_cond_node_at(heap, offset_of(heap, node)) : nullptr;
    if (n == nullptr)
        return false;
    out->conditions = n->conditions;
    // *out was cleared above, so a node with no rule list, or one whose list cannot be resolved,
    // reads as having 0 rules.
    if (const quiven_ts_id_list *rules = n->rules >= 0 ? quiven_ts_id_list_at(heap, n->rules) : nullptr) {
        out->rules = rules->ids;
        out->rule_count = rules->count;
    }
    // The count bounds the index i of quiven_ts_cond_node_child, which uses i as the key in the
    // same map.
    out->child_count = n->children >= 0 ? quiven_arraymap_shm_len(heap, n->children) : 0;
    out->first_only = n->traverse == TS_TRAVERSE_SATISFIED;
    out->precedence = n->state;
    return true;
}

const void *quiven_ts_cond_node_child(const quiven_heap *heap, const void *node, uint32_t i)
{
    // heap must not be null here, as offset_of reads its base for any non-null node.
    const ts_cond_node *n = ts_cond_node_at(heap, offset_of(heap, node));
    if (n == nullptr || n->children < 0)
        return nullptr;
    // The lookup gives the child node itself, not its offset slot.
    return ts_cond_node_at(heap, offset_of(heap, quiven_arraymap_shm_get(heap, n->children, i)));
}

int64_t quiven_ts_rule_lom(const quiven_heap *heap, const uint32_t *rule_table, uint32_t index)
{
    const auto *list = reinterpret_cast<const ts_action_list *>(rule_table);
    const int64_t off = offset_of(heap, list);
    // The order of these tests matters: list must be non-null before its count is read, and the
    // span must cover the header plus count offsets before actions[index] is touched. With a count
    // of 3, index 3 gives -1.
    if (list == nullptr ||
        quiven_heap_span_n(heap, off, sizeof(ts_action_list), list->count, sizeof(int64_t)) == nullptr ||
        index >= list->count)
        return -1;
    const quiven_ts_action *a = quiven_ts_action_at(heap, list->actions[index]);
    return a != nullptr ? a->target : -1;
}
