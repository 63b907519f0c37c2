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
// A test puts a table of its own on a flow (quiven_flow::rule_reader) to
// answer for a layout it does not build.
//
// Every answer is "none" for rules that say nothing: no record, no custom
// ruleset, or (first layout) no rule set selected yet.
#ifndef QUIVEN_RULE_READER_H
#define QUIVEN_RULE_READER_H

#include <cstdint>

#include "quiven_flow_tag.h"

struct quiven_heap;
struct quiven_env;
struct quiven_active_set;
struct quiven_ts_node;
struct quiven_ts_time_limit;
struct quiven_rspfull_settings;

// A request-level upload record: a size bound over all request parts and
// its mode (QUIVEN_UPLOAD_*).
struct quiven_upload_limit {
    uint64_t size_limit;
    uint32_t mode;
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
    // The time-limit record (TIME_OVERLIMIT) that bounds the request's CPU
    // time, or null.
    const quiven_ts_time_limit *(*time_limit)(const quiven_selected_rules &r);
    // Whether going over the time limit is quiet (TIME_OVERLIMIT_RESET): no
    // overlimit attack is reported.
    bool (*quiet_overlimit)(const quiven_selected_rules &r);
    // The response-header instructions (quiven_ts_headers_size and the
    // header accessors read them), or null.
    const void *(*response_headers)(const quiven_selected_rules &r, const quiven_env *env);
    // The response-conditions record: the rules' own, or `scratch` filled
    // from them (with the defaults when they have none).
    const quiven_rspfull_settings *(*response_conditions)(const quiven_selected_rules &r,
                                                          quiven_rspfull_settings *scratch);
    // The value-size limit of the request stream (values longer than it
    // are cut around their matches), or -1.
    int64_t (*value_size_limit)(const quiven_selected_rules &r);
    // Calls `cb` for each tag of the rules (name -> MessagePack value,
    // flags 0) until it answers non-zero: that answer, else 0.
    int (*tags_foreach)(const quiven_selected_rules &r, quiven_flow_tag_cb cb, void *user);
    // The request-level upload record (FILE_UPLOAD_POLICY) into *out;
    // false when there is none.
    bool (*upload)(const quiven_selected_rules &r, quiven_upload_limit *out);
};

extern const quiven_rule_reader quiven_first_layout_rules;
extern const quiven_rule_reader quiven_active_set_rules;

#endif  // QUIVEN_RULE_READER_H
