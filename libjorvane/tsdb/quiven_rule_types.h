// The records that the rule databases hand the flow engine, and the
// calls the engine makes of them to set a flow up and to answer its
// questions (tsdb/quiven_rule_reader.h).  Kept apart from the engine's
// flow internals so that either side can be read alone: the rule
// databases know a flow only by what is passed to them.
#ifndef QUIVEN_RULE_TYPES_H
#define QUIVEN_RULE_TYPES_H

#include <cstdint>

struct quiven_env;
struct quiven_heap;
struct quiven_handle;
struct quiven_active_set;
struct quiven_ts_node;

// A custom ruleset's time limit (mode 0: recorded and in the monitoring
// mask, 1: recorded, 2: no limit).
struct quiven_ts_time_limit {
    int32_t mode;
    int64_t sec;
    int64_t nsec;
};
#define QUIVEN_TS_TIME_LIMIT_MONITOR 0
#define QUIVEN_TS_TIME_LIMIT_RECORD 1
#define QUIVEN_TS_TIME_LIMIT_NONE 2

// The full-response sampling settings that the flow hands out; the
// request keeps a copy (quiven_http_rspfull).
struct quiven_rspfull_settings {
    uint8_t keep_data;       // keep response headers and body for export
    uint8_t resp_analysis;   // response analysis on
    uint64_t parser_types[2];  // response parsers allowed, by point type
    int32_t parser_depth;    // response parser depth limit
};

// The ruleset's layout as the flow sees it when a handle has a custom
// ruleset (pointers into the ruleset heap; null where the ruleset gave a
// negative offset).
struct quiven_ts_layout {
    uint32_t format_version;
    const quiven_ts_node *root_node;   // format below 70
    const uint32_t *rule_table;        // 70 on: count, then rule offsets
    const uint32_t *selector_table;    // count, then node offsets
    const void *cond_root;
    const uint32_t *cond_table;        // count, then selector ids
};
#define QUIVEN_TS_ACTIVE_SET_VERSION 70

// A specification policy of the custom ruleset (its API_SPEC_POLICY
// record, 56 bytes, read in place from the rule heap or the active set).
// Modes: 0 ignore, 1 monitor, 2 block.
struct quiven_specx_policy {
    uint64_t spec_id;
    uint64_t timeout;       // in the unit of the caller's request time
    uint64_t max_req_size;  // in units of 1024 bytes
    int32_t timeout_mode;
    int32_t max_req_size_mode;
    int32_t endpoint_mode;
    int32_t param_mode;
    int32_t value_mode;
    int32_t miss_param_mode;
    int32_t miss_auth_mode;
    int32_t req_mode;
};
static_assert(sizeof(quiven_specx_policy) == 56);

// ---- calls of the engine ----

// The active set a flow merges its rule sets into.
quiven_active_set *quiven_active_set_alloc(const quiven_env *env);
void quiven_active_set_free(const quiven_env *env, quiven_active_set *set);
// The handle's custom ruleset as the flow sees it; false without one.
bool quiven_ts_layout_get(const quiven_handle *handle, quiven_ts_layout *out);
// The ruleset root object is the "__ts__" module's handle data.
bool quiven_ts_experimental_type_isset(const quiven_heap *heap, const void *root, uint32_t type);
// The time-limit record of a first-layout node.
const quiven_ts_time_limit *quiven_ts_node_time_limit(const quiven_heap *heap,
                                                      const quiven_ts_node *node);
// Response-header instructions (null: none).
const void *quiven_active_set_headers(const quiven_active_set *set);
const void *quiven_ts_lom_headers_get(const quiven_env *env, const quiven_heap *heap,
                                      const quiven_ts_node *node);
// Full-response settings.
const quiven_rspfull_settings *quiven_active_set_rspfull(const quiven_active_set *set);
void quiven_ts_node_rspfull(const quiven_heap *heap, const quiven_ts_node *node,
                            quiven_rspfull_settings *out);
void quiven_ts_rspfull_default(quiven_rspfull_settings *out);

#endif  // QUIVEN_RULE_TYPES_H
