// The GraphQL limits of a flow and GraphQL attacks (see gql_limits.h).

#include "main/parsers/gql_limits.h"

#include "tsdb/quiven_ts_rules_merge.h"

namespace {

// Bits 39-45: every GraphQL attack type.
constexpr uint64_t kGqlMonitoringBits =
    ((UINT64_C(1) << (QUIVEN_ATTACK_GQL_LAST + 1)) - 1) & ~((UINT64_C(1) << QUIVEN_ATTACK_GQL_FIRST) - 1);

}  // namespace

const quiven_ts_gql_limits *quiven_gql_limits_get(quiven_flow *flow)
{
    const quiven_ts_gql_limits *limits = nullptr;
    if (quiven_flow_use_active_set(flow)) {
        // A flow that uses the active set does not fall back to the selected node: when the set or
        // the heap is absent, the result is null even if a node is selected.
        if (flow->active_set != nullptr && flow->ts_heap != nullptr)
            limits = quiven_active_set_gql_limits(flow->ts_heap, flow->active_set);
    } else if (flow->ts_heap != nullptr && flow->selected_node != nullptr) {
        limits = quiven_ts_node_gql_limits(flow->ts_heap, flow->selected_node);
    }
    if (limits == nullptr || limits->mode == TS_GQL_MODE_OFF)
        return nullptr;
    // The bits are only OR-ed in, so bits set for other attack types stay, and a repeated call
    // changes nothing more. A flow without a request still gets its limits.
    if (limits->mode == TS_GQL_MODE_MONITORING && flow->req != nullptr)
        flow->req->monitoring_mask |= kGqlMonitoringBits;
    return limits;
}

int quiven_gql_attack_add(quiven_flow *flow, quiven_entry *entry, uint32_t type)
{
    quiven_gattack_item item{};
    item.id = QUIVEN_GQL_ATTACK_PATTERN;
    // Any result but OK becomes FAIL, so the caller has just two outcomes to tell apart.
    return quiven_gattack_entry_add_attack(flow, entry, &item, type, false, QUIVEN_GA_GPATTERN) ==
                   QUIVEN_RC_OK
               ? QUIVEN_RC_OK
               : QUIVEN_RC_FAIL;
}
