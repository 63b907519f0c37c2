// What the run loop reads of the custom ruleset while it selects a flow's
// rules, before there is a selection to ask (tsdb/quiven_rule_reader.h).
//
// The active set: the nodes of the condition forest, each with the rules
// it applies when its conditions hold, and the location rule set of each
// rule of the rule table (tsdb/ts_active_rules.cpp).  The first layout:
// the action records of the selected location rule set
// (tsdb/ts_first_rules.cpp).  Every offset is checked against the heap.
#ifndef QUIVEN_RULE_WALK_H
#define QUIVEN_RULE_WALK_H

#include <cstdint>

struct quiven_heap;
struct quiven_ts_node;

// A node of the condition forest as the run loop walks it.
struct quiven_cond_node_view {
    int64_t conditions;      // heap offset of its condition list; negative: none
    const uint32_t *rules;   // rule indexes
    uint32_t rule_count;
    uint32_t child_count;
    bool first_only;         // only the first child whose conditions hold
    uint8_t precedence;
};

// The condition-forest node at `node` into *out; false when there is none
// (no heap, or not a node).
bool quiven_ts_cond_node_get(const quiven_heap *heap, const void *node, quiven_cond_node_view *out);
// Child `i` of a condition-forest node, or null.
const void *quiven_ts_cond_node_child(const quiven_heap *heap, const void *node, uint32_t i);
// The heap offset of the location rule set of rule `index` of the rule
// table; -1 when there is none.
int64_t quiven_ts_rule_lom(const quiven_heap *heap, const uint32_t *rule_table, uint32_t index);
// First layout: the rule nodes of the action-name and action-extension
// entries (which 0 and 1) of the selected rule set `node`, or null.
const quiven_ts_node *quiven_ts_node_action_node(const quiven_heap *heap, const quiven_ts_node *node,
                                                 uint32_t which);

#endif  // QUIVEN_RULE_WALK_H
