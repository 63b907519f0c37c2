// The first layout's answers to the flow engine's questions
// (tsdb/quiven_rule_reader.h): the records of the location rule set that
// the selector walk selected, read in the heap.  Until a rule set is
// selected the walk's node is a selector or the root's action, which
// answers only the questions that say so.

#include <cstring>

#include "core/quiven_arraymap.h"
#include "core/quiven_hashmap.h"
#include "core/quiven_store.h"
#include "main/quiven_point_types.h"
#include "tsdb/quiven_rule_reader.h"
#include "tsdb/quiven_rule_types.h"
#include "tsdb/quiven_rule_walk.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_records.h"
#include "tsdb/ts_settings.h"

namespace {

// A rule entry has rules for the response when it is a response point
// (mode bits 5-6) or has one below it (bit 7).
constexpr uint8_t kResponseRuleBits = TS_LE_RESP_POINT_MASK | TS_LE_RESP_BELOW;

// The RATE_LIMIT_SID_POINT record a rate-limit point refers to.
struct rate_limit_record {
    // The fields mirror the heap bytes one for one: three 4-byte integers end at 12, the status
    // takes 12-13, the pad 14-15, and the 8-byte reference starts at 16, which gives 24 in all.
    int32_t rate;
    int32_t burst;
    int32_t delay;
    uint16_t rsp_status;
    uint16_t pad;
    int64_t suffix;  // heap reference; negative: none
};
// quiven_ts_rate_limit_at copies the record byte for byte, so a moved or resized field would
// silently read the wrong bytes; these checks stop the build instead.
static_assert(sizeof(rate_limit_record) == 24);
static_assert(offsetof(rate_limit_record, rsp_status) == 12);
static_assert(offsetof(rate_limit_record, suffix) == 16);

// The policy array keeps its u32 count in the first 8 bytes.
constexpr uint64_t kPolicyArrayHead = 8;

// A negative offset means "no rule set" (selected_offset gives -1), so the functions that take a
// lom offset can pass it on untested and get null.
const quiven_ts_lom *lom_at(const quiven_heap *heap, int64_t lom)
{
    return heap != nullptr && lom >= 0 ? quiven_ts_lom_at(heap, lom) : nullptr;
}

// An entry's rule entry (LOMENTRY) in the heap, or null.
const ts_lomentry *node_entry(const quiven_selected_rules &r, quiven_rule_node n)
{
    // Entries are addressed by heap offset, so the node pointer is turned back into one and
    // ts_lomentry_at looks the record up again.
    return n.ts != nullptr ? ts_lomentry_at(r.heap, ts_heap_offset_of(r.heap, n.ts)) : nullptr;
}

// The node as a rule set, or null while the walk still stands on a selector or an action. Readers
// that need rule set fields go through this, since r.node alone says nothing about the kind of
// record.
const quiven_ts_node *selected_rule_set(const quiven_selected_rules &r)
{
    return r.selected ? r.node : nullptr;
}

// The selected rule set's own record.
const quiven_ts_lom *selected_lom(const quiven_selected_rules &r)
{
    const quiven_ts_node *n = selected_rule_set(r);
    return r.heap != nullptr && n != nullptr ? quiven_ts_lom_at(r.heap, ts_heap_offset_of(r.heap, n)) : nullptr;
}

// Tests the node only, not r.selected, so it is true before a rule set is selected as well.
bool present(const quiven_selected_rules &r)
{
    return r.node != nullptr;
}

const quiven_ts_time_limit *time_limit(const quiven_selected_rules &r)
{
    const quiven_ts_node *n = selected_rule_set(r);
    // Outside the request phase the answer is null even when the rule set has a limit;
    // quiet_overlimit has no such condition.
    return n != nullptr && r.in_request ? quiven_ts_node_time_limit(r.heap, n) : nullptr;
}

// The selected rule set's time-limit reset byte: the request goes over its
// time quietly, with no overlimit attack.
bool quiet_overlimit(const quiven_selected_rules &r)
{
    const quiven_ts_lom *l = selected_lom(r);
    return l != nullptr && l->time_overlimit_reset != 0;
}

// Read wherever the walk stands: the reader checks the record.
const void *response_headers(const quiven_selected_rules &r, const quiven_env *env)
{
    return r.node != nullptr ? quiven_ts_lom_headers_get(env, r.heap, r.node) : nullptr;
}

// The instruction array of the rule set, in the heap.
uint32_t response_header_count(const quiven_selected_rules &, const void *headers)
{
    return headers != nullptr ? static_cast<const quiven_ts_headers *>(headers)->count : 0;
}

const void *response_header_at(const quiven_selected_rules &, const void *headers, uint32_t index)
{
    // The index is not checked here: the caller keeps it below response_header_count for the same
    // headers pointer.
    return &static_cast<const quiven_ts_headers *>(headers)->headers[index];
}

// Fills the caller's scratch and returns it, so the result lives as long as scratch does. Without
// a selected rule set the default conditions are converted instead, and the caller gets usable
// settings either way.
const quiven_rspfull_settings *rspfull_settings(const quiven_selected_rules &r,
                                                   quiven_rspfull_settings *scratch)
{
    if (const quiven_ts_node *n = selected_rule_set(r))
        quiven_ts_node_rspfull(r.heap, n, scratch);
    else
        quiven_ts_rspfull_default(scratch);
    return scratch;
}

// The selected rule set's heap offset, or -1.
int64_t selected_offset(const quiven_selected_rules &r)
{
    const quiven_ts_node *n = selected_rule_set(r);
    return n != nullptr ? ts_heap_offset_of(r.heap, n) : -1;
}

void response_conds(const quiven_selected_rules &r, quiven_ts_response_conds *out)
{
    // Any nonzero result, including one for the offset -1 of no selection, replaces the whole
    // structure with the defaults, so the caller needs no error path.
    if (quiven_ts_response_conds_get(r.heap, selected_offset(r), out) != 0)
        quiven_ts_response_conds_default(out);
}

bool response_part_has_rules(const quiven_selected_rules &r, uint32_t part)
{
    return quiven_ts_lom_part_has_rules(r.heap, selected_offset(r), part);
}

// The limit as the rule set stores it, or -1 when none is selected.
int64_t value_size_limit(const quiven_selected_rules &r)
{
    const quiven_ts_lom *l = selected_lom(r);
    return l != nullptr ? l->data_size_limit : -1;
}

// Calls cb for each readable tag of the rule set. A nonzero result of cb ends the walk and is
// returned as it is; no selection or no tag map counts as success with no calls.
int tags_foreach(const quiven_selected_rules &r, quiven_flow_tag_cb cb, void *user)
{
    const quiven_ts_lom *l = selected_lom(r);
    if (l == nullptr || l->tags < 0)
        return QUIVEN_RC_OK;
    quiven_shm_iter it;
    for (quiven_hashmap_shm_iter_init(&it, r.heap, l->tags); it.slot != nullptr;
         quiven_hashmap_shm_iter_next(&it, r.heap)) {
        uint64_t klen = 0, vlen = 0;
        // Both the key and the value are references to heap strings: the key comes from the
        // iterator, the value from the word in the slot.
        const char *k = quiven_heap_str_at(r.heap, quiven_hashmap_shm_iter_key(&it), &klen);
        const char *v = quiven_heap_str_at(r.heap, quiven_shm_word<int64_t>(it.slot), &vlen);
        // One unreadable string drops only its own tag and the walk goes on, whereas node_sessions
        // fails on a bad reference.
        if (k == nullptr || v == nullptr)
            continue;
        // The const is cast away only to fit quiven_str. The bytes still belong to the shared
        // heap, so cb must not write them, and the two quiven_str values themselves last only for
        // the call.
        const quiven_str key{klen, const_cast<char *>(k)};
        const quiven_str value{vlen, const_cast<char *>(v)};
        if (const int x = cb(&key, &value, 0, user))
            return x;
    }
    return QUIVEN_RC_OK;
}

// Only a selected rule set has an upload record: until then the walk's
// node is a selector or an action, whose bytes are no rule set.
bool upload(const quiven_selected_rules &r, quiven_upload_limit *out)
{
    const quiven_ts_node *n = selected_rule_set(r);
    const quiven_ts_lom *lom = n != nullptr ? quiven_ts_lom_at(r.heap, ts_heap_offset_of(r.heap, n)) : nullptr;
    // A negative reference means no upload record. On each false return *out keeps what the caller
    // had there.
    if (lom == nullptr || lom->file_upload < 0)
        return false;
    const auto *u = reinterpret_cast<const quiven_ts_file_upload *>(
        quiven_heap_span(r.heap, lom->file_upload, sizeof(quiven_ts_file_upload)));
    if (u == nullptr)
        return false;
    *out = {u->size_limit, u->mode};
    return true;
}

// The rule set has one scanner.
const char *response_html_scanner(const quiven_selected_rules &r, uint32_t i)
{
    const quiven_ts_node *n = selected_rule_set(r);
    return n != nullptr && i == 0 ? quiven_ts_lom_html_ct_regexp(r.heap, ts_heap_offset_of(r.heap, n)) : nullptr;
}

// Read wherever the walk stands: the reader checks the record.
uint64_t html_max_values(const quiven_selected_rules &r)
{
    const quiven_ts_lom *l =
        r.heap != nullptr && r.node != nullptr ? quiven_ts_lom_at(r.heap, ts_heap_offset_of(r.heap, r.node)) : nullptr;
    return l != nullptr ? l->html_resp_max_nvalues : 0;
}

const quiven_ts_stamps *response_disabled_stamps(const quiven_selected_rules &r)
{
    const quiven_ts_node *n = selected_rule_set(r);
    return n != nullptr ? quiven_ts_lom_disabled_response_stamps(r.heap, ts_heap_offset_of(r.heap, n)) : nullptr;
}

// Having no policies is success with a null array and count 0, set before anything is looked up;
// only a reference that cannot be read gives QUIVEN_RC_FAIL.
int specx_policies(const quiven_selected_rules &r, const quiven_specx_policy **out, uint32_t *count)
{
    *out = nullptr;
    *count = 0;
    const quiven_ts_lom *l = selected_lom(r);
    if (l == nullptr || l->spec_policies < 0)
        return QUIVEN_RC_OK;
    return quiven_ts_specx_policies_at(r.heap, l->spec_policies, out, count);
}

// Flattens a rule entry into the view that the flow engine reads. The view is cleared first, so
// without an entry the caller gets false and an empty view, and optional parts that are absent
// stay zero.
bool node_view(const quiven_selected_rules &r, quiven_rule_node n, quiven_rule_view *out)
{
    *out = quiven_rule_view{};
    const quiven_heap *heap = r.heap;
    const ts_lomentry *e = node_entry(r, n);
    if (e == nullptr)
        return false;
    out->flags0 = e->mode;
    // Only these two type bits are passed on; the required bit is consumed below, where it becomes
    // required_types.
    out->flags1 = e->type & (QUIVEN_RN_FLAGGED | QUIVEN_RN_CLIENT_ADDR);
    out->patch_mask = static_cast<uint64_t>(e->mode_mask);
    out->disabled_mask = static_cast<uint64_t>(e->disabled_mask);
    out->has_metrics = true;
    out->metric_mask = static_cast<uint32_t>(e->maskmask);
    out->expected_metrics = static_cast<uint32_t>(e->maskresult);
    out->min_len = e->min_length;
    // A negative maximum stands for no limit: it becomes 4294967295, which no 32-bit length
    // exceeds.
    out->max_len = e->max_length < 0 ? UINT32_MAX : static_cast<uint32_t>(e->max_length);
    out->min_dist = e->min_heurdistance;
    out->max_dist = e->max_heurdistance;
    if (e->disabled_stamps >= 0)
        out->stamps = quiven_ts_stamps_at(heap, e->disabled_stamps);
    if (e->file_upload >= 0) {
        const auto *u = reinterpret_cast<const quiven_ts_file_upload *>(
            quiven_heap_span(heap, e->file_upload, sizeof(quiven_ts_file_upload)));
        // A reference that does not resolve leaves has_upload false, the same as having no record,
        // and the view as a whole still succeeds.
        if (u != nullptr) {
            out->has_upload = true;
            out->upload = {u->size_limit, u->mode};
        }
    }
    // The type map is walked only when the entry is marked as having required types, which spares
    // the other entries the loop.
    if (e->type & TS_LT_REQUIRED) {
        quiven_shm_iter it;
        for (quiven_arraymap_shm_iter_init(&it, heap, e->types); it.slot != nullptr;
             quiven_arraymap_shm_iter_next(&it)) {
            const uint32_t type = quiven_arraymap_shm_iter_key(&it);
            const ts_lomentry_store *st =
                ts_lomentry_store_at(heap, ts_heap_offset_of(heap, quiven_shm_iter_value(heap, &it)));
            // required_types has 128 bits, so a larger type id is passed over rather than written
            // past the array. required is set here and not from the entry's bit, so it means at
            // least one type was recorded.
            if (st != nullptr && (st->flags & TS_STORE_TYPE_REQUIRED) && type < 128) {
                out->required = true;
                // Type 70, for example, sets bit 6 of word 1: 70 / 64 = 1 and 70 % 64 = 6. The
                // 64-bit constant is needed because the shift can reach 63.
                out->required_types[type / 64] |= UINT64_C(1) << (type % 64);
            }
        }
    }
    return true;
}

// The entry's array map of session records (position -> SID_CONF offset).
int node_sessions(const quiven_selected_rules &r, quiven_rule_node n, quiven_session_part_cb cb, void *user)
{
    const ts_lomentry *e = node_entry(r, n);
    if (e == nullptr || e->sid_conf < 0)
        return QUIVEN_RC_OK;
    quiven_shm_iter it;
    for (quiven_arraymap_shm_iter_init(&it, r.heap, e->sid_conf); it.slot != nullptr;
         quiven_arraymap_shm_iter_next(&it)) {
        const auto *rec = reinterpret_cast<const quiven_ts_sid_conf *>(
            quiven_heap_span(r.heap, quiven_shm_word<int64_t>(it.slot), sizeof(quiven_ts_sid_conf)));
        if (rec == nullptr)
            return QUIVEN_RC_FAIL;  // a reference outside the heap
        // A nonzero result of cb stops the walk and reaches the caller unchanged, so it can be
        // told from QUIVEN_RC_FAIL only if cb uses other values.
        if (int x = cb(quiven_session_part{rec->rule_id, rec->point_index, rec->point_index_max}, user); x != 0)
            return x;
    }
    return QUIVEN_RC_OK;
}

bool node_rate_limit(const quiven_selected_rules &r, quiven_rule_node n, quiven_rate_limit_options *out)
{
    if (r.heap == nullptr)
        return false;
    const ts_lomentry *e = node_entry(r, n);
    // The type bit is tested before rate_limit is used: without it the entry has no rate limit,
    // whatever the field holds.
    return e != nullptr && (e->type & TS_LT_RATE_LIMIT) && quiven_ts_rate_limit_at(r.heap, e->rate_limit, out);
}

uint64_t node_disabled_mask(const quiven_selected_rules &r, quiven_rule_node n)
{
    const ts_lomentry *e = node_entry(r, n);
    return e != nullptr ? static_cast<uint64_t>(e->disabled_mask) : 0;
}

// The bitmap of disabled contexts, read in place. The record's length is not taken from the heap:
// the caller says how many words its descriptor has, and count is either that number or 0.
const uint32_t *node_detect_contexts(const quiven_selected_rules &r, quiven_rule_node n, uint32_t desc_words,
                                     uint32_t *count)
{
    *count = 0;
    if (r.heap == nullptr)
        return nullptr;
    const ts_lomentry *e = node_entry(r, n);
    if (e == nullptr || e->disabled_contexts < 0)
        return nullptr;
    // The size is computed in 64 bits, so a huge desc_words fails the span check instead of
    // wrapping to a small size. Three words ask for 12 bytes.
    const char *p = quiven_heap_span(r.heap, e->disabled_contexts, uint64_t{desc_words} * sizeof(uint32_t));
    if (p == nullptr)
        return nullptr;
    *count = desc_words;
    return reinterpret_cast<const uint32_t *>(p);
}

uint32_t node_response_point(const quiven_selected_rules &r, quiven_rule_node n)
{
    const ts_lomentry *e = node_entry(r, n);
    // Bit 7 is masked out, so an entry that only has a response point below it gives 0. A mode of
    // 0xC0 keeps 0x40, which shifts down to 2.
    return e != nullptr ? (e->mode & TS_LE_RESP_POINT_MASK) >> TS_LE_RESP_POINT_SHIFT : 0;
}

}  // namespace

// The functions above are reached through this table. C++ wants designated initializers in the
// order of declaration, so a new entry goes where quiven_rule_reader declares it.
const quiven_rule_reader quiven_first_layout_rules = {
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

// Reads one rate-limit record. *out is written last, after the suffix is resolved, so a false
// return leaves it untouched; the suffix points into the heap and is not copied.
bool quiven_ts_rate_limit_at(const quiven_heap *heap, int64_t ref, quiven_rate_limit_options *out)
{
    const char *p = ref >= 0 ? quiven_heap_span(heap, ref, sizeof(rate_limit_record)) : nullptr;
    if (p == nullptr)
        return false;
    rate_limit_record rec;
    // Copying the bytes means the reference needs no particular alignment, unlike the policy
    // array, which is handed out in place.
    std::memcpy(&rec, p, sizeof(rec));
    quiven_rate_limit_options opts{rec.rate, rec.burst, rec.delay, rec.rsp_status, nullptr, 0};
    // A negative reference is a valid record without suffix and leaves null and length 0; only a
    // reference that is given but unreadable rejects the record.
    if (rec.suffix >= 0) {
        opts.suffix = quiven_heap_str_at(heap, rec.suffix, &opts.suffix_len);
        if (opts.suffix == nullptr)
            return false;  // a reference outside the heap or no heap string there
    }
    *out = opts;
    return true;
}

int quiven_ts_specx_policies_at(const quiven_heap *heap, int64_t ref, const quiven_specx_policy **out,
                                uint32_t *count)
{
    uint32_t n;
    // The array is returned as typed pointers into the heap, so a misaligned reference is refused
    // before the count is read.
    if (ref < 0 || ref % alignof(quiven_specx_policy) != 0 || !quiven_heap_load(heap, ref, &n))
        return QUIVEN_RC_FAIL;
    // The count comes from the heap, so the span must cover the 8-byte head and all n policies
    // before any pointer is given out. *out and *count are set only after that.
    const char *p = quiven_heap_span_n(heap, ref, kPolicyArrayHead, n, sizeof(quiven_specx_policy));
    if (p == nullptr)
        return QUIVEN_RC_FAIL;
    *out = reinterpret_cast<const quiven_specx_policy *>(p + kPolicyArrayHead);
    *count = n;
    return QUIVEN_RC_OK;
}

// The action record for the name (which 0) or the extension (any other value), or null when the
// rule set has none.
const quiven_ts_node *quiven_ts_node_action_node(const quiven_heap *heap, const quiven_ts_node *node,
                                                 uint32_t which)
{
    const quiven_ts_lom *lom = quiven_ts_lom_at(heap, ts_heap_offset_of(heap, node));
    if (lom == nullptr)
        return nullptr;
    const int64_t off = which == 0 ? lom->action_name : lom->action_ext;
    // Only the first byte is checked to lie in the heap, because the kind and size of the record
    // are not known here; whoever reads the node has to check the rest.
    return off >= 0 ? reinterpret_cast<const quiven_ts_node *>(quiven_heap_span(heap, off, 1)) : nullptr;
}

// ---- what the response analysis reads of the selected rule set ----

void quiven_ts_rspfull_from_conds(const quiven_ts_response_conds *conds, quiven_rspfull_settings *out)
{
    *out = quiven_rspfull_settings{};
    out->resp_analysis = conds->enable_parsers;
    out->parser_types[0] = conds->parser_types[0];
    out->parser_types[1] = conds->parser_types[1];
    // The target is a signed 32-bit field, so a larger limit is held at its maximum: 3000000000
    // becomes 2147483647 and not a negative depth.
    out->parser_depth = conds->nesting_limit > INT32_MAX ? INT32_MAX : static_cast<int32_t>(conds->nesting_limit);
}

void quiven_ts_rspfull_default(quiven_rspfull_settings *out)
{
    quiven_ts_response_conds c;
    quiven_ts_response_conds_default(&c);
    quiven_ts_rspfull_from_conds(&c, out);
}

void quiven_ts_node_rspfull(const quiven_heap *heap, const quiven_ts_node *node, quiven_rspfull_settings *out)
{
    quiven_ts_response_conds c;
    // Here a null heap or unreadable conditions fall back to the defaults, so out is filled in
    // each case.
    if (heap == nullptr || quiven_ts_response_conds_get(heap, ts_heap_offset_of(heap, node), &c) != 0)
        quiven_ts_response_conds_default(&c);
    quiven_ts_rspfull_from_conds(&c, out);
}

// Tells whether a part of the response has rules, by walking the rule set's tree: the
// request_parts entry, its HTTP packet type, then the member whose integer key is part. A missing
// step on the way means no rules.
bool quiven_ts_lom_part_has_rules(const quiven_heap *heap, int64_t lom, uint32_t part)
{
    const quiven_ts_lom *l = lom_at(heap, lom);
    const ts_lomentry *parts = l != nullptr ? ts_lomentry_at(heap, l->request_parts) : nullptr;
    if (parts == nullptr || parts->types < 0)
        return false;
    const ts_lomentry_store *packet =
        ts_lomentry_store_at(heap, ts_heap_offset_of(heap, quiven_arraymap_shm_get(heap, parts->types, QUIVEN_PT_HTTP_PACKET)));
    if (packet == nullptr || packet->members < 0)
        return false;
    // The key is zeroed before the integer is set, so no part of it is left indeterminate for the
    // lookup.
    quiven_store_key key{};
    quiven_store_key_set_int(&key, part);
    const ts_lomentry *e = ts_lomentry_at(heap, ts_heap_offset_of(heap, quiven_store_shm_get(heap, packet->members, &key)));
    // Bit 7 counts as well, so a part without a rule of its own still answers true when a response
    // point lies deeper in its tree.
    return e != nullptr && (e->mode & kResponseRuleBits) != 0;
}

const char *quiven_ts_lom_html_ct_regexp(const quiven_heap *heap, int64_t lom)
{
    const quiven_ts_lom *l = lom_at(heap, lom);
    uint64_t len = 0;
    // quiven_heap_str_at is called for its check and for the length; the pointer it returns is not
    // the one handed out.
    if (l == nullptr || l->html_resp_ct_regexp < 0 || quiven_heap_str_at(heap, l->html_resp_ct_regexp, &len) == nullptr)
        return nullptr;
    // The result starts at the 8-byte length in front of the text, not at the text itself. For a
    // string of 9 bytes the span is 17 bytes, and the caller has to read the length first.
    return quiven_heap_span(heap, l->html_resp_ct_regexp, sizeof(uint64_t) + len);
}

// Null stands both for no selected rule set and for a rule set that has no such list.
const quiven_ts_stamps *quiven_ts_lom_disabled_response_stamps(const quiven_heap *heap, int64_t lom)
{
    const quiven_ts_lom *l = lom_at(heap, lom);
    return l != nullptr && l->disabled_response_stamps >= 0 ? quiven_ts_stamps_at(heap, l->disabled_response_stamps)
                                                           : nullptr;
}
