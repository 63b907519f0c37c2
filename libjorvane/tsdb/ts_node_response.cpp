// What the flow engine and the response analysis read of a first-layout
// location rule set for responses: the full-response settings, whether
// the set has rules for the response headers or body, the HTML
// content-type scanner and the disabled response stamps.  Every offset is
// checked against the heap before it is followed.

#include "core/quiven_arraymap.h"
#include "core/quiven_store.h"
#include "main/quiven_flow_int.h"
#include "main/quiven_point_types.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_records.h"

namespace {

// A rule entry has rules for the response when it is a response point
// (mode bits 5-6) or has one below it (bit 7).
constexpr uint8_t kResponseRuleBits = TS_LE_RESP_POINT_MASK | TS_LE_RESP_BELOW;

const quiven_ts_lom *lom_at(const quiven_heap *heap, int64_t lom)
{
    return heap != nullptr && lom >= 0 ? quiven_ts_lom_at(heap, lom) : nullptr;
}

}  // namespace

void quiven_ts_rspfull_from_conds(const quiven_ts_response_conds *conds, quiven_rspfull_settings *out)
{
    *out = quiven_rspfull_settings{};
    out->resp_analysis = conds->enable_parsers;
    out->parser_types[0] = conds->parser_types[0];
    out->parser_types[1] = conds->parser_types[1];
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
    if (heap == nullptr || quiven_ts_response_conds_get(heap, ts_heap_offset_of(heap, node), &c) != 0)
        quiven_ts_response_conds_default(&c);
    quiven_ts_rspfull_from_conds(&c, out);
}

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
    quiven_store_key key{};
    quiven_store_key_set_int(&key, part);
    const ts_lomentry *e = ts_lomentry_at(heap, ts_heap_offset_of(heap, quiven_store_shm_get(heap, packet->members, &key)));
    return e != nullptr && (e->mode & kResponseRuleBits) != 0;
}

const char *quiven_ts_lom_html_ct_regexp(const quiven_heap *heap, int64_t lom)
{
    const quiven_ts_lom *l = lom_at(heap, lom);
    uint64_t len = 0;
    if (l == nullptr || l->html_resp_ct_regexp < 0 || quiven_heap_str_at(heap, l->html_resp_ct_regexp, &len) == nullptr)
        return nullptr;
    return quiven_heap_span(heap, l->html_resp_ct_regexp, sizeof(uint64_t) + len);
}

const quiven_ts_stamps *quiven_ts_lom_disabled_response_stamps(const quiven_heap *heap, int64_t lom)
{
    const quiven_ts_lom *l = lom_at(heap, lom);
    return l != nullptr && l->disabled_response_stamps >= 0 ? quiven_ts_stamps_at(heap, l->disabled_response_stamps)
                                                           : nullptr;
}
