// What the entry check reads of a first-layout rule entry (a LOMENTRY in
// the ruleset heap): its flags, masks, bounds, stamp ranges, upload record
// and required parser types; in a file of its own, so that a test of the flow engine that puts
// a fake in its place links without it.

#include "core/quiven_arraymap.h"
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
        out->stamps = quiven_ts_stamps_at(heap, e->disabled_stamps);
    if (e->file_upload >= 0) {
        const auto *u = reinterpret_cast<const quiven_ts_file_upload *>(
            quiven_heap_span(heap, e->file_upload, sizeof(quiven_ts_file_upload)));
        if (u != nullptr) {
            out->has_upload = true;
            out->upload = {u->size_limit, u->mode};
        }
    }
    if (e->type & TS_LT_REQUIRED) {
        quiven_shm_iter it;
        for (quiven_arraymap_shm_iter_init(&it, heap, e->types); it.slot != nullptr;
             quiven_arraymap_shm_iter_next(&it)) {
            const uint32_t type = quiven_arraymap_shm_iter_key(&it);
            const ts_lomentry_store *s =
                ts_lomentry_store_at(heap, ts_heap_offset_of(heap, quiven_shm_iter_value(heap, &it)));
            if (s != nullptr && (s->flags & TS_STORE_TYPE_REQUIRED) && type < 128) {
                out->required = true;
                out->required_types[type / 64] |= UINT64_C(1) << (type % 64);
            }
        }
    }
    return true;
}
