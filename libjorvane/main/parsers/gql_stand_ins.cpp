// Weak stand-ins for the GraphQL limit helpers of the custom ruleset
// (declared in gql.h) until the ruleset side defines them: no limits, and
// an attack recorded as a GraphQL-limits pattern of the entry.

#include "main/parsers/gql.h"

#define QUIVEN_WEAK __attribute__((weak))

namespace {
constexpr int32_t kGqlLimitsPattern = 6;
}

QUIVEN_WEAK const quiven_ts_gql_limits *quiven_gql_limits_get(quiven_flow *)
{
    return nullptr;
}

QUIVEN_WEAK int quiven_gql_attack_add(quiven_flow *flow, quiven_entry *entry, uint32_t type)
{
    quiven_gattack_item item{};
    item.id = kGqlLimitsPattern;
    return quiven_gattack_entry_add_attack(flow, entry, &item, type, false, QUIVEN_GA_GPATTERN);
}
