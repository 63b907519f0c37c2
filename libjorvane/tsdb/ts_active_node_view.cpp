// What the entry check reads of an active node (a merged rule entry); in a
// file of its own, so that a test of the flow engine that puts a fake in its
// place links without it.

#include "main/quiven_run_hooks.h"
#include "tsdb/ts_settings.h"

bool quiven_active_node_view(const quiven_active_node *node, quiven_rule_view *out)
{
    *out = quiven_rule_view{};
    if (node == nullptr)
        return false;
    out->flags0 = node->mode;
    out->flags1 = node->flags & (QUIVEN_RN_FLAGGED | QUIVEN_RN_CLIENT_ADDR);
    out->patch_mask = static_cast<uint64_t>(node->mode_mask);
    out->disabled_mask = static_cast<uint64_t>(node->disabled_mask);
    out->has_metrics = true;
    out->metric_mask = static_cast<uint32_t>(node->maskmask);
    out->expected_metrics = static_cast<uint32_t>(node->maskresult);
    out->min_len = node->min_length;
    out->max_len = node->max_length;
    out->min_dist = node->min_heurdistance;
    out->max_dist = node->max_heurdistance;
    out->stamps = node->disabled_stamps;
    out->has_upload = node->upload.mode != 0;
    out->upload = {node->upload.size_limit, node->upload.mode};
    if (node->flags & QUIVEN_AN_REQUIRED) {
        quiven_arraymap_iter it;
        quiven_arraymap_iter_init(&it, &node->types);
        while (quiven_arraymap_iter_has_next(&it)) {
            uint32_t type = 0;
            void **slot = nullptr;
            quiven_arraymap_iter_next_kv(&it, &type, &slot);
            auto *store = slot != nullptr ? static_cast<const quiven_active_store *>(*slot) : nullptr;
            if (store != nullptr && (store->flags & QUIVEN_AS_REQUIRED) && type < 128) {
                out->required = true;
                out->required_types[type / 64] |= UINT64_C(1) << (type % 64);
            }
        }
    }
    return true;
}
