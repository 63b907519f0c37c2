// What the entry check reads of a first-layout rule entry (a LOMENTRY in
// the ruleset heap): its flags, masks, bounds, stamp ranges and upload
// record; in a file of its own, so that a test of the flow engine that puts
// a fake in its place links without it.

#include "main/quiven_run_hooks.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_records.h"
#include "tsdb/ts_settings.h"

bool quiven_ts_node_view(const quiven_heap *heap, const quiven_ts_node *node, quiven_rule_view *out)
{
    *out = quiven_rule_view{};
    const ts_lomentry *e = ts_lomentry_at(heap, ts_heap_offset_of(heap, node));
    if (e == nullptr)
        return false;
    out->flags0 = e->mode;
    out->flags1 = e->type & (QUIVEN_RN_FLAGGED | QUIVEN_RN_CLIENT_ADDR);
    out->patch_mask = static_cast<uint64_t>(e->mode_mask);
    out->disabled_mask = static_cast<uint64_t>(e->disabled_mask);
    out->has_metrics = true;
    out->metric_mask = static_cast<uint32_t>(e->maskmask);
    out->expected_metrics = static_cast<uint32_t>(e->maskresult);
    out->min_len = e->min_length;
    out->max_len = e->max_length < 0 ? UINT32_MAX : static_cast<uint32_t>(e->max_length);
    out->min_dist = e->min_heurdistance;
    out->max_dist = e->max_heurdistance;
    if (e->disabled_stamps >= 0)
        out->stamp_ranges = quiven_ts_stamps_at(heap, e->disabled_stamps);
    if (e->file_upload >= 0) {
        const auto *u = reinterpret_cast<const quiven_ts_file_upload *>(
            quiven_heap_span(heap, e->file_upload, sizeof(quiven_ts_file_upload)));
        if (u != nullptr) {
            out->has_upload = true;
            out->upload = {u->size_limit, u->mode};
        }
    }
    return true;
}

bool quiven_ts_stamp_ranges_contain(const quiven_ts_stamps *ranges, int32_t id)
{
    if (ranges == nullptr)
        return false;
    uint32_t lo = 0;
    uint32_t hi = ranges->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        const quiven_ts_stamp_range &r = ranges->ranges[mid];
        if (id < r.low)
            hi = mid;
        else if (id > r.high)
            lo = mid + 1;
        else
            return true;
    }
    return false;
}
