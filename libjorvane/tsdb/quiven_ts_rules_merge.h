// The active rule set of a flow: with a ruleset of the condition-forest
// layout several location rule sets apply to one request, and each is
// merged, in the order the flow engine finds them, into one private record
// of the flow's memory.  Every field has a fixed merge rule (union,
// minimum, maximum or highest priority), so that the flow engine and the
// detection modules read one set of settings per request.
//
// Priorities are the state bytes of the forest nodes that name the rules.
// A field kept by priority has a priority byte of its own (0 at first); a
// rule whose priority is not below it replaces the field, so at equal
// priority the rule merged later wins.
//
// Everything here lives in the flow's memory except what it points at:
// tag names and values, header instructions, scanners, compiled
// expressions, session records and GraphQL limits stay in the ruleset
// heap, which outlives every flow.
//
// Merged entries (quiven_active_node) form the tree the flow engine hangs
// on request entries: a types map by point type to a merged type record
// (quiven_active_store) whose members, names default (the key child) and
// values default (the default child) are merged entries again.
#ifndef QUIVEN_TS_RULES_MERGE_H
#define QUIVEN_TS_RULES_MERGE_H

#include <cstdint>

#include "core/quiven_arraymap.h"
#include "core/quiven_hashmap.h"
#include "core/quiven_store.h"
#include "core/quiven_vector.h"
#include "tsdb/quiven_rule_types.h"
#include "quiven_sessions.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_records.h"
#include "tsdb/ts_regexps.h"
#include "tsdb/ts_settings.h"

struct quiven_module_env;

// Merged expressions: compiled records (ruleset heap offsets) with their
// index-map entries, and the disabled catalogue numbers with private
// copies of their descriptions.
struct quiven_active_regexps {
    uint32_t count;
    int64_t *compiled;   // count offsets of quiven_tsentry_regexp_compiled
    int64_t *index_map;  // count offsets of the u32 number arrays
    quiven_arraymap disabled;  // number -> quiven_tsentry_regexp_info * (owned)
};

// quiven_active_node::mode: as the rule entry's mode byte.
constexpr uint8_t QUIVEN_AN_VPATCH_MASK = 0x03;
constexpr uint8_t QUIVEN_AN_SEC_APPLY = 0x04;
constexpr uint8_t QUIVEN_AN_CRED_MASK = 0x18;
constexpr uint8_t QUIVEN_AN_CRED_SHIFT = 3;
constexpr uint8_t QUIVEN_AN_RESP_POINT_MASK = 0x60;
constexpr uint8_t QUIVEN_AN_RESP_POINT_SHIFT = 5;
constexpr uint8_t QUIVEN_AN_RESP_BELOW = 0x80;
// quiven_active_node::flags.
constexpr uint8_t QUIVEN_AN_POLLUTION = 0x01;         // combined values child (pseudo type 66)
constexpr uint8_t QUIVEN_AN_REQUIRED = 0x02;          // some type required
constexpr uint8_t QUIVEN_AN_DEFAULT_DISABLED = 0x04;  // types are off unless listed
constexpr uint8_t QUIVEN_AN_SWITCH_DIFFERS = 0x08;    // some type's switch differs
constexpr uint8_t QUIVEN_AN_HAS_ARGS = 0x10;          // some type has parser arguments
constexpr uint8_t QUIVEN_AN_CHANGED = 0x20;           // merged into since the tree was updated
constexpr uint8_t QUIVEN_AN_RATE_LIMIT = 0x40;        // rate_limit holds a point
constexpr uint8_t QUIVEN_AN_REAL_IP = 0x80;
// quiven_active_node::bounds.
constexpr uint8_t QUIVEN_AN_LENGTHS_SET = 0x01;    // a rule gave the length bounds
constexpr uint8_t QUIVEN_AN_DISTANCES_SET = 0x02;  // a rule gave the distance bounds

// A merged rule entry (the active node of request entries).
struct quiven_active_node {
    uint8_t mode;
    uint8_t flags;   // QUIVEN_AN_CHANGED at first
    uint8_t bounds;  // QUIVEN_AN_LENGTHS_SET and _DISTANCES_SET once a rule was merged
    int64_t mode_mask;
    int64_t disabled_mask;
    int32_t maskmask;
    int32_t maskresult;
    // Without any rule: 0 and UINT32_MAX (no bound).
    uint32_t min_length;
    uint32_t max_length;
    // Without any rule: 0.0 and infinity (no bound).
    double min_heurdistance;
    double max_heurdistance;
    quiven_ts_stamps *disabled_stamps;  // null: none
    quiven_active_regexps regexps;
    uint32_t *contexts;  // context_words words, null until a rule has contexts
    uint32_t context_words;
    quiven_arraymap types;  // point type -> quiven_active_store *
    quiven_rate_limit_options rate_limit;  // valid with QUIVEN_AN_RATE_LIMIT
    quiven_arraymap sessions;  // position -> heap offset of a quiven_ts_sid_conf (as a pointer)
    quiven_ts_file_upload upload;  // zero when no rule entry had one
    quiven_active_node *release_next;  // used only while a tree is released
};

// quiven_active_store::flags.
constexpr uint8_t QUIVEN_AS_SWITCH_MASK = 0x03;
constexpr uint8_t QUIVEN_AS_DISABLED = 0x01;
constexpr uint8_t QUIVEN_AS_ENABLED = 0x02;
constexpr uint8_t QUIVEN_AS_REQUIRED = 0x04;

// A merged type record.
struct quiven_active_store {
    quiven_store *members;  // member key -> quiven_active_node *, the rule's store type
    uint8_t flags;
    uint8_t priority;
    quiven_arraymap args;  // point type -> parser argument record in the heap
    quiven_active_node *names_def;   // the key child, or null
    quiven_active_node *values_def;  // the default child, or null
};

struct quiven_active_set {
    int64_t data_size_limit;  // -1: none
    uint64_t html_resp_max_nvalues;
    uint8_t time_overlimit_reset;  // also the quiet-overlimit flag
    uint8_t time_limit_present;
    uint8_t prio_html_nvalues;
    uint8_t prio_html_ct;
    uint8_t prio_time_limit;
    uint8_t prio_gql;
    uint8_t prio_upload;
    quiven_hashmap tags;       // name -> heap string (u64 length, bytes)
    quiven_hashmap tag_prios;  // name -> priority | TAG_PRIO_SET, as a pointer
    quiven_vector headers;     // const quiven_ts_header * of the heap
    quiven_ts_header_refs header_refs;  // view of headers handed out
    quiven_vector html_ct_regexps;  // heap strings holding the scanners
    quiven_active_node *request_parts;
    quiven_active_node *action_name;
    quiven_active_node *action_ext;
    quiven_ts_stamps *disabled_response_stamps;  // null: none
    quiven_ts_response_conds response_conds;
    quiven_rspfull_settings rspfull;  // the flow's view of response_conds
    quiven_active_regexps cred_stuff;
    quiven_ts_time_limit time_limit;
    uint32_t policies_capacity;
    uint32_t policies_count;
    quiven_specx_policy *policies;
    int64_t gql_limits;     // heap offset of a quiven_ts_gql_limits, -1 none
    int64_t upload_policy;  // heap offset of a quiven_ts_file_upload, -1 none
};

// ---- building and merging ------------------------------------------------------

// Declared in main/quiven_flow_int.h: quiven_active_set_alloc (env) -> a
// new set or null; quiven_active_set_free (env, set).

// Merges the location rule set at heap offset `lom` with priority prio
// into set.  view: the flow's env and ruleset heap; handle: for the
// number of detection-context words.  0, or non-zero (the OR of the failed
// steps' codes, last error set) after every step has run.
int quiven_ts_specx_spec_policy_add(const quiven_module_env *view, const quiven_handle *handle,
                                    quiven_active_set *set, int64_t lom, uint8_t prio);
// Merges one rule entry (heap offset; -1 merges nothing) into a merged
// entry: 0, -1 or -2.
int quiven_ts_set_entry_update(const quiven_module_env *view, const quiven_handle *handle,
                               quiven_active_node *entry, int64_t rule_entry, uint8_t prio);
// Merges one merged entry into another: 0 or -1.
int quiven_active_entry_clone(const quiven_module_env *view, const quiven_handle *handle,
                              quiven_active_node *target, const quiven_active_node *source,
                              uint8_t prio);

quiven_active_node *quiven_active_entry_alloc(const quiven_env *env);
int quiven_active_metric_init(const quiven_env *env, quiven_active_node *entry);
// Frees the entry's stamps, expressions and context words (not its types).
void quiven_active_metric_data_free(const quiven_env *env, quiven_active_node *entry);
// Releases a tree of merged entries: types, stores, members, defaults and
// each entry's metric data (no recursion on the native stack).  Null is
// allowed.
void quiven_entry_tree_ts_node_free(const quiven_env *env, quiven_active_node *node);
quiven_active_store *quiven_active_store_alloc(const quiven_env *env, uint32_t store_type,
                                               uint32_t members);

// Stamps: a new record holding the union of a and b (either may be null:
// empty), or null when memory runs out (logged).  The union of two empty
// records is an empty record, not null.
quiven_ts_stamps *quiven_ts_stamps_get_merged(const quiven_env *env, const quiven_ts_stamps *a,
                                              const quiven_ts_stamps *b);
// Replaces *slot (private, null: empty) by its union with the heap record
// at off (-1: nothing to do).  0 or -1.
int quiven_ts_stamps_merge(const quiven_module_env *view, quiven_ts_stamps **slot, int64_t off);
// 1 when a range of the record (heap or private; null: empty) holds stamp.
int quiven_ts_stamps_contains(const quiven_ts_stamps *stamps, int32_t stamp);

// Merges the regexps pair at heap offset off (-1: nothing) into merged.
int quiven_active_regexps_merge(const quiven_module_env *view, quiven_active_regexps *merged,
                                int64_t off);

// Whether the merged entry switches point type off (-4) or not (0); *out,
// when given, is cleared and then set to the type's argument record.
int quiven_ts_node_type_lookup(const quiven_heap *heap, const quiven_active_node *node,
                               uint32_t type, const void **out);

// ---- reading --------------------------------------------------------------------

// The merged type record of a point type under a merged entry, or null.
const quiven_active_store *quiven_active_node_type_get(const quiven_active_node *node,
                                                       uint32_t type);
// A merged type record's key child (names default), member under key, and
// default child (values default); null when absent.
quiven_active_node *quiven_active_store_key_child(const quiven_active_store *store);
quiven_active_node *quiven_active_store_member(const quiven_active_store *store,
                                               const quiven_store_key *key);
quiven_active_node *quiven_active_store_default_child(const quiven_active_store *store);
// The combined bit (POLLUTION) and the changed bit of a merged entry.
bool quiven_active_node_combined(const quiven_active_node *node);
bool quiven_active_node_changed(const quiven_active_node *node);
void quiven_active_node_changed_clear(quiven_active_node *node);
// The GraphQL limits that apply, or null.
const quiven_ts_gql_limits *quiven_active_set_gql_limits(const quiven_heap *heap,
                                                         const quiven_active_set *set);
// The upload policy that applies, or null.
const quiven_ts_file_upload *quiven_active_set_upload_policy(const quiven_heap *heap,
                                                             const quiven_active_set *set);
// The session record of a merged entry's session map value, or null.
const quiven_ts_sid_conf *quiven_active_node_sid_conf(const quiven_heap *heap, const void *value);

// What the merge gave a set and a merged entry, as the active set's reader
// (tsdb/ts_active_rules.cpp) answers the engine with it: the validation
// policies (count in *count; null and 0 when none), the rate-limit options
// of a rate-limit point (null otherwise) and the attack types a node
// disables.  quiven_active_set_headers and _rspfull are declared in
// main/quiven_flow_int.h.
const quiven_specx_policy *quiven_active_set_specx_policies(const quiven_active_set *set, uint32_t *count);
const quiven_rate_limit_options *quiven_active_node_rate_limit(const quiven_active_node *node);
uint64_t quiven_active_node_disabled_mask(const quiven_active_node *node);

#endif  // QUIVEN_TS_RULES_MERGE_H
