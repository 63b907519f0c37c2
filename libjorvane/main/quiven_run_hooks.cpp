// Weak stand-ins for the neighbours of the run loop, the dynamic parsing and
// the entry check (main/quiven_run_hooks.h).  Each answers as a handle
// without a custom ruleset, without heuristics and without the action and
// GraphQL parsers does; the strong definition of the subsystem that owns
// it replaces it at link time.

#include "main/quiven_run_hooks.h"

#define QUIVEN_WEAK __attribute__((weak))

// ---- rule nodes -------------------------------------------------------------------

QUIVEN_WEAK bool quiven_active_node_view(const quiven_active_node *, quiven_rule_view *)
{
    return false;
}

QUIVEN_WEAK bool quiven_active_set_upload(const quiven_active_set *, quiven_upload_limit *)
{
    return false;
}

QUIVEN_WEAK bool quiven_ts_node_upload(const quiven_heap *, const quiven_ts_node *,
                                       quiven_upload_limit *)
{
    return false;
}

// ---- rule selection ------------------------------------------------------------------

QUIVEN_WEAK bool quiven_ts_cond_node_get(const quiven_flow *, const void *, quiven_cond_node_view *)
{
    return false;
}

QUIVEN_WEAK const void *quiven_ts_cond_node_child(const quiven_flow *, const void *, uint32_t)
{
    return nullptr;
}

QUIVEN_WEAK const void *quiven_ts_rule_policy(const quiven_flow *, uint32_t)
{
    return nullptr;
}

QUIVEN_WEAK bool quiven_flow_condition_isset(int64_t, quiven_entry *, quiven_flow *, int *error)
{
    *error = QUIVEN_RC_OK;
    return false;
}

QUIVEN_WEAK int quiven_selector_process(quiven_entry *, const quiven_ts_node *, quiven_flow *,
                                        const quiven_ts_node **result)
{
    *result = nullptr;
    return QUIVEN_RC_ABSENT;
}

QUIVEN_WEAK uint32_t quiven_ts_node_kind(const quiven_ts_node *)
{
    return 0;
}

QUIVEN_WEAK int entry_tree_first_set(quiven_flow *)
{
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK int entry_tree_backset_set(quiven_entry *, quiven_flow *)
{
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK int quiven_entry_tree_active_update(quiven_entry *, quiven_active_node *, quiven_flow *)
{
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK int entry_ts_set_tg(quiven_entry *, quiven_flow *)
{
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK quiven_active_node *quiven_active_set_action_node(quiven_active_set *, uint32_t)
{
    return nullptr;
}

QUIVEN_WEAK const quiven_ts_node *quiven_ts_node_action_node(const quiven_heap *,
                                                             const quiven_ts_node *, uint32_t)
{
    return nullptr;
}

QUIVEN_WEAK int quiven_ts_specx_spec_policy_add(const quiven_env *, quiven_handle *,
                                                quiven_active_set *, const void *, uint8_t)
{
    return 0;
}

QUIVEN_WEAK bool quiven_ts_stamps_contains(const uint32_t *list, int32_t id)
{
    if (list == nullptr)
        return false;
    const auto *ids = reinterpret_cast<const int32_t *>(list + 1);
    uint32_t lo = 0;
    uint32_t hi = list[0];
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (ids[mid] == id)
            return true;
        if (ids[mid] < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

// ---- parsers ---------------------------------------------------------------------------

QUIVEN_WEAK int quiven_parser_action_entries_get(quiven_entry *, quiven_entry **name,
                                                 quiven_entry **ext)
{
    *name = nullptr;
    *ext = nullptr;
    return QUIVEN_RC_SLICE;
}

QUIVEN_WEAK int quiven_gql_query_params_handler(quiven_flow *, quiven_subentry *)
{
    return QUIVEN_RC_OK;
}

// ---- detection heuristics -----------------------------------------------------------------

QUIVEN_WEAK int quiven_entry_regexp_process(quiven_entry *, quiven_flow *)
{
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK int quiven_ld_entry_attacks_add(quiven_entry *, quiven_flow *)
{
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK int quiven_entry_regexp_remove_attacks(quiven_entry *, quiven_flow *)
{
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK int quiven_entry_key_regexps_run(quiven_entry *, quiven_flow *, uint32_t *mode)
{
    *mode = 0;
    return QUIVEN_RC_OK;
}
