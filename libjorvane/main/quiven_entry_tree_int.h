// The entry tree as a whole: navigation from the request's root to the
// entry at a point, the attachment of custom-ruleset nodes to entries, the
// selector walk that picks the rule of a request, and the conditions of the
// active-set layout.  The walker itself is declared in quiven_flow_int.h.
//
// Ruleset records read here (tsdb/ts_records.h, ts_lom.h, ts_lomentry.h,
// ts_selectors.h), all in the flow's ruleset heap and reached only through
// the checked accessors of those headers:
//
//   selector tree node  quiven_ts_action: kind 2 a selector (target: its
//                       ts_selector), kind 1 a rule (target: its
//                       quiven_ts_lom; none for a condition leaf), the
//                       condition id (UINT32_MAX none), the number and
//                       origin that go into the leaf path
//   rule                quiven_ts_lom: its request-parts rule entry is the
//                       root node of the request's entry tree
//   entry node          ts_lomentry (the entry's ts_node): its types map
//                       (point type -> ts_lomentry_store) and the type-byte
//                       bits POLLUTION (combined child under pseudo type
//                       66) and ARRAY (by-index child under pseudo type 67)
//   type record         ts_lomentry_store: members (a heap store keyed by
//                       names or integers), names default (the key node),
//                       values default (the default node)
//
// Every `const quiven_ts_node *` of these interfaces is an address inside
// the ruleset heap; which record it names is said at each function.
//
// Result codes: QUIVEN_RC_OK (0), QUIVEN_RC_FAIL (-1), QUIVEN_TS_NODELESS
// (-2: some entry was left without a node), and for the selectors
// QUIVEN_SEL_NO_MATCH (-3), QUIVEN_SEL_ABSENT (-4), QUIVEN_SEL_WAIT (-5).
#ifndef QUIVEN_ENTRY_TREE_INT_H
#define QUIVEN_ENTRY_TREE_INT_H

#include <cstddef>
#include <cstdint>

#include "main/quiven_flow_int.h"
#include "tsdb/quiven_ts_rules_merge.h"

struct ts_lomentry_store;
struct ts_selector;
struct quiven_ts_action;

constexpr int QUIVEN_TS_NODELESS = -2;
constexpr int QUIVEN_SEL_NO_MATCH = -3;
constexpr int QUIVEN_SEL_ABSENT = -4;
constexpr int QUIVEN_SEL_WAIT = -5;

// ---- navigation ---------------------------------------------------------------------

// The n-th entry (from 0) of `kind` stored under `key` in the entry's
// subentry of point type `type`, or null.
quiven_entry *quiven_entry_child_get(const quiven_entry *entry, uint32_t type,
                                     const quiven_store_key *key, uint32_t kind, uint32_t n);
// (quiven_entry_extract_data is public: include/quiven_sessions.h.)
// (quiven_entry_tree_navigate_by_point is declared in quiven_flow_int.h.)

// ---- ruleset nodes ----------------------------------------------------------------------

// First layout, once the request's rule is selected: flow->selected_node is
// the rule (quiven_ts_lom); its request-parts entry becomes the root's node
// and every entry of the tree gets its node.  0, -1 or -2.
int entry_tree_first_set(quiven_flow *flow);
// First layout: the node of an entry added after the rule was selected
// (and of its ancestors that lack one).  0, -1 or -2.
int entry_tree_backset_set(quiven_entry *entry, quiven_flow *flow);
// Active-set layout, after the active set changed: `node` (not null)
// becomes the entry's active node and the tree below is brought up to date.
// 0.
int quiven_entry_tree_active_update(quiven_entry *entry, quiven_active_node *node,
                                    quiven_flow *flow);
// Applies the instructions of the entry's node (disabled types, parser
// arguments; first layout also its expressions).  0, -1, -2 or a
// parser-argument failure.
int entry_ts_set_tg(quiven_entry *entry, quiven_flow *flow);

// The look-up context of ts_entry_lookup: the type record of the entry's
// point type under its parent's node, and the entry's key.
struct quiven_ts_lookup_ctx {
    const quiven_heap *heap;
    const ts_lomentry_store *type_record;
    const quiven_store_key *key;
};
// The node (ts_lomentry) of an entry under its parent's type record, or
// null.
const quiven_ts_node *ts_entry_lookup(const quiven_entry *entry, const quiven_ts_lookup_ctx *ctx,
                                      jlog *log);

// ---- selectors and conditions ------------------------------------------------------------

// The selector walk from `node` (a quiven_ts_action) for the entry being
// processed; *result receives the node reached: a rule or leaf on 0, the
// selector to resume from on -5.  0, -1, -3, -4 or -5.
int quiven_selector_process(quiven_entry *entry, const quiven_ts_node *node, quiven_flow *flow,
                            const quiven_ts_node **result);
// The rule record (quiven_ts_lom) a rule node (quiven_ts_action of kind 1)
// leads to, or null when the node is none of these.
const quiven_ts_node *quiven_ts_node_rule(const quiven_heap *heap, const quiven_ts_node *node);
// The operations behind the walk.  `heap` is the ruleset heap, `sel` a
// selector record in it; *result receives an action node or null.
//
// The exact matcher (the selector's hash map, upper-casing the value first
// when the selector asks) and the expression matcher (its scanner images
// mapped in place): 0 (with *result null when nothing matched) or -1.
int quiven_selector_hash_lookup(const quiven_env *env, const quiven_heap *heap,
                                const ts_selector *sel, const quiven_buf_chain *value,
                                const quiven_ts_node **result);
int regexp_select(const quiven_env *env, const quiven_heap *heap, const ts_selector *sel,
                  const quiven_buf_chain *value, const quiven_ts_node **result);
// Matches the value entries stored under key in a child store, in order:
// 0, -1, -3 (none matched) or -4 (no such key or no values).
int quiven_selector_store_match(const quiven_env *env, const quiven_heap *heap,
                                const ts_selector *sel, const quiven_store *children,
                                const quiven_store_key *key, const quiven_ts_node **result);
// Early match while `part` is still arriving, when `entry` (the entry being
// processed) is the complete value under `key` of a name store of `part`:
// 0 (*result null: not decided), -1 or -3.
int try_select_action(const quiven_env *env, const quiven_heap *heap, const quiven_entry *entry,
                      const quiven_entry *part, const ts_selector *sel, const quiven_str *key,
                      const quiven_ts_node **result);
// Active-set layout: whether every condition of the id list at heap offset
// `conditions` (-1: none) is met for the request so far; *error receives 0
// or -1.
bool quiven_flow_condition_isset(int64_t conditions, quiven_entry *entry, quiven_flow *flow,
                                 int *error);

// The active-node readers (quiven_active_node_type_get, the key, member
// and default children of a merged type record, the combined and changed
// bits, quiven_ts_node_type_lookup) and quiven_entry_tree_ts_node_free
// belong to the rule databases: tsdb/quiven_ts_rules_merge.h.

// ---- other neighbours (weak stand-ins in quiven_flow_hooks.cpp) ------------------------------

// Dynamic parsing: merges ruleset arguments into a prepared parser; 0, -4
// (the parser refuses them) or another failure.
int quiven_subentry_parser_arg_merge(quiven_flow *flow, quiven_subentry *sub, const void *args);
// Detection heuristics: sets up the entry's rule expressions from its
// first-layout node; 0 or a failure.
int quiven_entry_regexp_ts_set(quiven_entry *entry, quiven_flow *flow);

#endif  // QUIVEN_ENTRY_TREE_INT_H
