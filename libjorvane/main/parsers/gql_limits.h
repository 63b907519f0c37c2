// The GraphQL limits of a flow and the recording of a GraphQL attack,
// shared by the JSON parser (documents per batch, value sizes inside
// "variables") and the GraphQL parser.
//
// The limits are the GQL_LIMITS record (tsdb/ts_lom.h) that applies to the
// flow: the active set's when the flow uses one, else the selected
// location rule set's.  Every member is an unsigned 32-bit limit compared
// as "value > limit": UINT32_MAX never fires, 0 fires on every occurrence.
// A record in monitoring mode marks the GraphQL attack types in the
// request's monitoring mask each time it is taken.
#ifndef JV_PARSER_GQL_LIMITS_H
#define JV_PARSER_GQL_LIMITS_H

#include <cstdint>

#include "main/quiven_flow_int.h"
#include "tsdb/ts_lom.h"

// GraphQL attack types.
enum quiven_gql_attack_type : uint32_t {
    QUIVEN_ATTACK_GQL_DEPTH = 39,
    QUIVEN_ATTACK_GQL_VALUE_SIZE = 40,
    QUIVEN_ATTACK_GQL_ALIASES = 41,
    QUIVEN_ATTACK_GQL_DOC_SIZE = 42,
    QUIVEN_ATTACK_GQL_DOCS_PER_BATCH = 43,
    QUIVEN_ATTACK_GQL_INTROSPECTION = 44,
    QUIVEN_ATTACK_GQL_DEBUG = 45,
};
constexpr uint32_t QUIVEN_ATTACK_GQL_FIRST = QUIVEN_ATTACK_GQL_DEPTH;
constexpr uint32_t QUIVEN_ATTACK_GQL_LAST = QUIVEN_ATTACK_GQL_DEBUG;

// The group pattern of the attacks these limits record.
constexpr int32_t QUIVEN_GQL_ATTACK_PATTERN = 6;

// The GQL_LIMITS record that applies to the flow, or null: no custom
// ruleset, no record, or a record whose mode is off.  In monitoring mode
// sets bits 39-45 of the request's monitoring mask (on every call).
const quiven_ts_gql_limits *quiven_gql_limits_get(quiven_flow *flow);

// Records GraphQL attack `type` on entry (group pattern 6, not
// experimental, parser origin).  OK, or FAIL when it cannot be recorded.
int quiven_gql_attack_add(quiven_flow *flow, quiven_entry *entry, uint32_t type);

#endif  // JV_PARSER_GQL_LIMITS_H
