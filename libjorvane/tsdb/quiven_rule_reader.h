// The questions the flow engine asks of the rules selected for a flow, and
// the two record layouts that answer them.
//
// A flow's rules come from the custom ruleset in one of two layouts: the
// first layout (formats up to 69), where the selector walk reaches one
// location rule set, and the active set (formats 70 and 71), where the
// rule sets of every satisfied node of the condition forest are merged
// into the flow's active set.  The engine does not look at either: it asks
// the table of its layout (quiven_flow_rules), handing it what it knows of
// the selection (quiven_selected_rules).  Each table lives in one file:
//
//   quiven_first_layout_rules   tsdb/ts_first_rules.cpp
//   quiven_active_set_rules     tsdb/ts_active_rules.cpp
//
// Some questions are about the rules as a whole, some about the rule node
// of one entry (quiven_rule_node: the entry's half of the layout).
//
// A test puts a table of its own on a flow (quiven_flow::rule_reader),
// usually a copy of a layout's table with one answer replaced, to answer
// for rules it does not build.
//
// Every answer is "none" for rules that say nothing: no record, no custom
// ruleset, or (first layout) no rule set selected yet.
#ifndef QUIVEN_RULE_READER_H
#define QUIVEN_RULE_READER_H

#include <cstdint>

#include "quiven_flow_tag.h"
#include "quiven_sessions.h"

struct quiven_heap;
struct quiven_env;
struct quiven_active_set;
struct quiven_active_node;
struct quiven_ts_node;
struct quiven_ts_stamps;
struct quiven_ts_time_limit;
struct quiven_rspfull_settings;
struct quiven_ts_response_conds;
struct quiven_specx_policy;

// ---- what a rule node tells the entry check --------------------------------------

// Node flags byte 0.
#define QUIVEN_RN_VPATCH 0x03u
#define QUIVEN_RN_VPATCH_ALWAYS 1u
#define QUIVEN_RN_VPATCH_BY_MASK 2u
#define QUIVEN_RN_SENSITIVE 0x04u
#define QUIVEN_RN_KEY_RULE 0x18u
#define QUIVEN_RN_KEY_RULE_SHIFT 3
#define QUIVEN_RN_RELIABLE 0x80u
// Node flags byte 1.
#define QUIVEN_RN_FLAGGED 0x40u
#define QUIVEN_RN_CLIENT_ADDR 0x80u

// Upload modes of a rule's upload record (0 off; 2 also marks the
// request's monitoring mask).
#define QUIVEN_UPLOAD_OFF 0u
#define QUIVEN_UPLOAD_MONITOR 2u
#define QUIVEN_ATTACK_FILE_UPLOAD 51u

// A request-level upload record: a size bound over all request parts and
// its mode (QUIVEN_UPLOAD_*).
struct quiven_upload_limit {
    uint64_t size_limit;
    uint32_t mode;
};

// One session part an entry provides: {rule id, part index, last part index}.
struct quiven_session_part {
    uint32_t rule_id;
    uint32_t part;
    uint32_t last;
};
// Called for each session part of a node; a non-zero answer stops the walk
// and is its result.
using quiven_session_part_cb = int (*)(const quiven_session_part &part, void *user);

// The fields of a rule node that the entry check reads.
struct quiven_rule_view {
    uint8_t flags0;
    uint8_t flags1;
    bool required;              // at least one of required_types must parse the entry
    uint64_t required_types[2]; // bit t % 64 of word t / 64: point type t
    uint64_t patch_mask;
    uint64_t disabled_mask;
    bool has_metrics;
    uint32_t metric_mask;
    uint32_t expected_metrics;
    uint32_t min_len;
    uint32_t max_len;
    double min_dist;
    double max_dist;
    const quiven_ts_stamps *stamps;  // stamp-id ranges that exempt attacks, or null
    bool has_upload;
    quiven_upload_limit upload;
};

// The rule node an entry holds: each layout reads its own half, the other
// is null.
struct quiven_rule_node {
    const quiven_ts_node *ts;          // first layout: a rule entry in the heap
    const quiven_active_node *active;  // active set: a merged rule entry
};

// What the flow knows of its selection.
struct quiven_selected_rules {
    const quiven_heap *heap;        // the rule databases' heap, or null
    const quiven_active_set *set;   // the flow's active set (active-set layout)
    const quiven_ts_node *node;     // first layout: where the selector walk stands, or null
    bool selected;                  // first layout: `node` is the selected location rule set
    bool in_request;                // a request is attached to the flow
};

struct quiven_rule_reader {
    // Whether there are rules to read yet: always for the active set; for
    // the first layout once the selector walk stands on a node.
    bool (*present)(const quiven_selected_rules &r);
    // The time-limit record (TIME_OVERLIMIT) that bounds the request's CPU
    // time, or null.
    const quiven_ts_time_limit *(*time_limit)(const quiven_selected_rules &r);
    // Whether going over the time limit is quiet (TIME_OVERLIMIT_RESET): no
    // overlimit attack is reported.
    bool (*quiet_overlimit)(const quiven_selected_rules &r);
    // The response-header instructions (quiven_ts_headers_size and the
    // header accessors read them), or null.
    const void *(*response_headers)(const quiven_selected_rules &r, const quiven_env *env);
    // The number of instructions in what response_headers gave, and
    // instruction `index` of them (a quiven_ts_header in the heap).
    uint32_t (*response_header_count)(const quiven_selected_rules &r, const void *headers);
    const void *(*response_header_at)(const quiven_selected_rules &r, const void *headers, uint32_t index);
    // The full-response settings the response conditions give: the rules'
    // own record, or `scratch` filled from them (with the defaults when
    // they have none).
    const quiven_rspfull_settings *(*rspfull_settings)(const quiven_selected_rules &r,
                                                       quiven_rspfull_settings *scratch);
    // The response-analysis conditions (RESPONSE_CONDITIONS) into *out, the
    // defaults when the rules have none.
    void (*response_conds)(const quiven_selected_rules &r, quiven_ts_response_conds *out);
    // Whether the rules have rules for a part of the response
    // (QUIVEN_PART_RSP_HEADERS or _RSP_BODY).
    bool (*response_part_has_rules)(const quiven_selected_rules &r, uint32_t part);
    // The value-size limit of the request stream (values longer than it
    // are cut around their matches), or -1.
    int64_t (*value_size_limit)(const quiven_selected_rules &r);
    // Calls `cb` for each tag of the rules (name -> MessagePack value,
    // flags 0) until it answers non-zero: that answer, else 0.
    int (*tags_foreach)(const quiven_selected_rules &r, quiven_flow_tag_cb cb, void *user);
    // The request-level upload record (FILE_UPLOAD_POLICY) into *out;
    // false when there is none.
    bool (*upload)(const quiven_selected_rules &r, quiven_upload_limit *out);
    // Scanner image `i` of the HTML content types (a response whose
    // content type one of them matches is analysed as HTML), or null past
    // the last.
    const char *(*response_html_scanner)(const quiven_selected_rules &r, uint32_t i);
    // The values the HTML response analysis keeps per name, 0: its default.
    uint64_t (*html_max_values)(const quiven_selected_rules &r);
    // The stamp-id ranges whose response-token matches are not reported
    // (DISABLED_RESPONSE_STAMPS), or null.
    const quiven_ts_stamps *(*response_disabled_stamps)(const quiven_selected_rules &r);
    // The validation policies that apply (*count of them, *out null when
    // none); QUIVEN_RC_FAIL when the rules' policy record does not check out.
    int (*specx_policies)(const quiven_selected_rules &r, const quiven_specx_policy **out,
                          uint32_t *count);

    // ---- questions about the rule node of one entry ----

    // The node's fields for the entry check into *out (zeroed first);
    // false when there is no node.
    bool (*node_view)(const quiven_selected_rules &r, quiven_rule_node n, quiven_rule_view *out);
    // Calls `cb` for each session part the node names (its SID_CONF
    // records), in position order: 0, the first non-zero answer of cb, or
    // QUIVEN_RC_FAIL for a record outside the heap.
    int (*node_sessions)(const quiven_selected_rules &r, quiven_rule_node n, quiven_session_part_cb cb,
                         void *user);
    // The options of the node as a rate-limit point into *out; false (and
    // *out untouched) when it is none or its record does not check out.
    bool (*node_rate_limit)(const quiven_selected_rules &r, quiven_rule_node n,
                            quiven_rate_limit_options *out);
    // The attack types the node disables (bit t: attack type t), 0 without a node.
    uint64_t (*node_disabled_mask)(const quiven_selected_rules &r, quiven_rule_node n);
    // The detection contexts the node blocks (VEXADET_DISABLED_CONTEXTS):
    // *count words of one bit per context, or null.  A first-layout record
    // holds `desc_words` words (the handle's count of detection contexts).
    const uint32_t *(*node_detect_contexts)(const quiven_selected_rules &r, quiven_rule_node n,
                                            uint32_t desc_words, uint32_t *count);
    // The node's response-point mode (0 none, 1 keep the value, 2 or 3 keep
    // its SHA-1), which the request stream exports.
    uint32_t (*node_response_point)(const quiven_selected_rules &r, quiven_rule_node n);
};

// Records of the first layout that the readers above parse, for tests that
// hand them a heap of their own.  The rate-limit record at `ref` into *out;
// false when it or its suffix string lies outside the heap.
bool quiven_ts_rate_limit_at(const quiven_heap *heap, int64_t ref, quiven_rate_limit_options *out);
// The policy array at `ref` (u32 count, then the records from byte 8):
// QUIVEN_RC_OK with *out and *count, or QUIVEN_RC_FAIL when it does not fit
// the heap.
int quiven_ts_specx_policies_at(const quiven_heap *heap, int64_t ref, const quiven_specx_policy **out,
                                uint32_t *count);

extern const quiven_rule_reader quiven_first_layout_rules;
extern const quiven_rule_reader quiven_active_set_rules;

#endif  // QUIVEN_RULE_READER_H
