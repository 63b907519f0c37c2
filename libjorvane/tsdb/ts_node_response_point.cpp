// The response-point mode of an entry's ruleset node, which the request
// stream writer reads to export response points; in a file of its own, so
// that a test of the stream writer that puts a fake in its place links
// without it.

#include "main/quiven_flow_int.h"
#include "marsh/quiven_marsh_int.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "tsdb/ts_lomentry.h"

uint32_t quiven_entry_response_point_mode(const quiven_flow *flow, const quiven_entry *entry)
{
    if (flow == nullptr || entry == nullptr)
        return 0;
    if (flow->mode & QUIVEN_FM_ACTIVE_SET) {
        const quiven_active_node *n = entry->active_node;
        return n != nullptr ? (n->mode & QUIVEN_AN_RESP_POINT_MASK) >> QUIVEN_AN_RESP_POINT_SHIFT : 0;
    }
    const ts_lomentry *e =
        entry->ts_node != nullptr ? ts_lomentry_at(flow->ts_heap, ts_heap_offset_of(flow->ts_heap, entry->ts_node))
                                  : nullptr;
    return e != nullptr ? (e->mode & TS_LE_RESP_POINT_MASK) >> TS_LE_RESP_POINT_SHIFT : 0;
}
