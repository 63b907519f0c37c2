// Weak stand-ins for the neighbours of the flow engine (rule databases,
// detection heuristics), with the signatures of main/quiven_flow_int.h.
// Each is replaced by the strong definition of the subsystem that owns it;
// until then they answer as a handle without a custom ruleset and without
// heuristics does.

#include <cstring>

#include "main/quiven_flow_int.h"
#include "quiven_rules.h"

#define QUIVEN_WEAK __attribute__((weak))

// ---- entry tree and parsers ----------------------------------------------------

QUIVEN_WEAK int quiven_entry_point_text(const quiven_entry *, char *buf, size_t cap)
{
    if (cap != 0)
        buf[0] = 0;
    return 0;
}

QUIVEN_WEAK quiven_entry *quiven_entry_tree_navigate_by_point(quiven_entry *, const char *const *)
{
    return nullptr;
}

// ---- rule databases -------------------------------------------------------------

namespace {
// Stands for the active set until the rule databases build theirs: a
// block of the flow's memory, so that its life is the flow's.
struct stand_in_active_set {
    int64_t value_size_limit;
};
}  // namespace

QUIVEN_WEAK quiven_active_set *quiven_active_set_alloc(const quiven_env *env)
{
    auto *set = static_cast<stand_in_active_set *>(quiven_mem_calloc(env, 1, sizeof(stand_in_active_set)));
    if (set == nullptr)
        return nullptr;
    set->value_size_limit = -1;
    return reinterpret_cast<quiven_active_set *>(set);
}

QUIVEN_WEAK void quiven_active_set_free(const quiven_env *env, quiven_active_set *set)
{
    quiven_mem_free(env->mem, set);
}

QUIVEN_WEAK bool quiven_ts_layout_get(const quiven_handle *, quiven_ts_layout *)
{
    return false;
}

QUIVEN_WEAK const quiven_ts_time_limit *quiven_active_set_time_limit(const quiven_active_set *)
{
    return nullptr;
}

QUIVEN_WEAK bool quiven_active_set_quiet_overlimit(const quiven_active_set *)
{
    return false;
}

QUIVEN_WEAK bool quiven_ts_node_quiet_overlimit(const quiven_heap *, const quiven_ts_node *)
{
    return false;
}

QUIVEN_WEAK const void *quiven_active_set_headers(const quiven_active_set *)
{
    return nullptr;
}

QUIVEN_WEAK const quiven_rspfull_settings *quiven_active_set_rspfull(const quiven_active_set *)
{
    return nullptr;
}

QUIVEN_WEAK void quiven_ts_rspfull_default(quiven_rspfull_settings *out)
{
    *out = quiven_rspfull_settings{};
}

QUIVEN_WEAK void quiven_ts_node_rspfull(const quiven_heap *, const quiven_ts_node *,
                                        quiven_rspfull_settings *out)
{
    quiven_ts_rspfull_default(out);
}

QUIVEN_WEAK uint64_t quiven_active_node_disabled_mask(const quiven_active_node *)
{
    return 0;
}

// The general rule database's id (the "__db__" module's getter).
QUIVEN_WEAK uint32_t quiven_db_id_get(const quiven_handle *)
{
    return 0;
}

QUIVEN_WEAK int quiven_active_set_tags_foreach(const quiven_active_set *, quiven_flow_tag_cb,
                                               void *)
{
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK const quiven_specx_policy *quiven_active_set_specx_policies(const quiven_active_set *,
                                                                        uint32_t *count)
{
    *count = 0;
    return nullptr;
}

QUIVEN_WEAK const quiven_rate_limit_options *quiven_active_node_rate_limit(
    const quiven_active_node *)
{
    return nullptr;
}

// ---- detection heuristics ---------------------------------------------------------

QUIVEN_WEAK int quiven_metrics_entry_init(const quiven_env *, quiven_entry *entry)
{
    entry->metrics = quiven_metrics_entry{};
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK void quiven_metrics_entry_free(const quiven_env *env, quiven_entry *entry)
{
    quiven_mem_free(env->mem, entry->metrics.stamps);
    entry->metrics = quiven_metrics_entry{};
}

QUIVEN_WEAK void quiven_http_req_rsp_data_destroy(quiven_http_req *) {}

QUIVEN_WEAK bool quiven_entry_regexp_is_blocked(const quiven_entry *, int32_t)
{
    return false;
}

QUIVEN_WEAK bool quiven_ld_dpair_isset(const quiven_entry *, uint32_t, uint32_t)
{
    return false;
}

QUIVEN_WEAK uint64_t quiven_ld_attack_mask(const quiven_handle *)
{
    return 0;
}
