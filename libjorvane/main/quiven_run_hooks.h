// What the run loop, the dynamic parsing and the entry check ask of their
// neighbours (the entry tree and rule selectors, the active rule set, the
// detection heuristics, the GraphQL and action parsers), with the
// signatures those subsystems export, and the engine operations of these
// three that others call.
#ifndef QUIVEN_RUN_HOOKS_H
#define QUIVEN_RUN_HOOKS_H

#include <cstddef>
#include <cstdint>

#include "main/quiven_flow_int.h"
#include "main/quiven_entry_tree_int.h"
#include "tsdb/quiven_rule_walk.h"
#include "tsdb/quiven_ts_rules_merge.h"

// The fields of a rule node that the entry check reads (quiven_rule_view)
// and the node questions are in tsdb/quiven_rule_reader.h.

// ---- rule selection (entry tree and selectors) ---------------------------------

// Whether the condition list at heap offset `conds` holds for the entry;
// *error gets 0, -1 (failure) or -5 (a value is not there yet).
bool quiven_flow_condition_isset(int64_t conds, quiven_entry *entry, quiven_flow *flow,
                                 int *error);
// The condition forest and the rule table: tsdb/quiven_rule_walk.h.
// First layout: selects from `node` for the entry; *result gets the node
// selected.  0, -1, -3, -4 or -5.
int quiven_selector_process(quiven_entry *entry, const quiven_ts_node *node, quiven_flow *flow,
                            const quiven_ts_node **result);
int entry_tree_first_set(quiven_flow *flow);
int entry_tree_backset_set(quiven_entry *entry, quiven_flow *flow);
int quiven_entry_tree_active_update(quiven_entry *entry, quiven_active_node *node,
                                    quiven_flow *flow);
int entry_ts_set_tg(quiven_entry *entry, quiven_flow *flow);
// The rule nodes of the action-name and action-extension entries (which 0
// and 1): the active set's (the first layout's: quiven_ts_node_action_node).
quiven_active_node *quiven_active_set_action_node(quiven_active_set *set, uint32_t which);

// ---- parsers --------------------------------------------------------------------

// -3 when the request has no path element; else 0 with the action-name
// and action-extension entries (null when absent).
int quiven_parser_action_entries_get(quiven_entry *root, quiven_entry **name, quiven_entry **ext);
// GraphQL parameters of a urlenc container of the query or body part.
int quiven_gql_query_params_handler(quiven_flow *flow, quiven_subentry *urlenc);

// ---- detection heuristics -------------------------------------------------------

int quiven_entry_regexp_process(quiven_entry *entry, quiven_flow *flow);
int quiven_ld_entry_attacks_add(quiven_entry *entry, quiven_flow *flow);
int quiven_entry_regexp_remove_attacks(quiven_entry *entry, quiven_flow *flow);

// ---- engine operations of the run loop, dynamic parsing and entry check --------

int quiven_flow_run_entry(quiven_flow *flow, quiven_entry *entry);
int quiven_flow_action_entries_apply(quiven_flow *flow);
int quiven_entry_parser_start(quiven_entry *entry, uint32_t type, quiven_flow *flow,
                              const quiven_buf_ptr *window_end);
int quiven_subentry_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *window_end);
quiven_subentry *quiven_entry_parser_subentry_add(quiven_entry *entry, uint32_t type,
                                                  quiven_flow *flow, void *args);
int quiven_subentry_close_ext(quiven_flow *flow, quiven_subentry *sub, uint32_t flags,
                              const quiven_entry_visitor *visitor, void *user);
int quiven_subentry_close(quiven_flow *flow, quiven_subentry *sub, uint32_t flags);
void quiven_subentry_parser_remove(quiven_flow *flow, quiven_subentry *sub);
int quiven_entry_subentry_disable(quiven_entry *entry, uint32_t type, quiven_flow *flow);
int quiven_entry_parser_inherit(quiven_flow *flow, quiven_entry *parent, quiven_entry *child);
int quiven_subentry_parser_arg_merge(quiven_flow *flow, quiven_subentry *sub, const void *ruleset_args);
// The candidate parser types of a template-match mask (bit t % 64 of word
// t / 64), before the entry's default and excluded types.
void quiven_parser_candidates(uint32_t template_mask, uint64_t out[2]);

int entry_check(quiven_entry *entry, quiven_flow *flow);
int entry_chk_useless(quiven_flow *flow, quiven_entry *entry);
int entry_chk_required(quiven_flow *flow, quiven_entry *entry);
// The rule node of an entry as the view above; false when it has none.
bool quiven_entry_rule_view(const quiven_flow *flow, const quiven_entry *entry,
                            quiven_rule_view *out);

#endif  // QUIVEN_RUN_HOOKS_H
