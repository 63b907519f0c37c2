// The action parser (point type 4 `action`): splits the last path segment
// into the action name and the action extension at a dot, once its data are
// complete.
//
//   segment --action subentry (direct map) -- [#0] -> value: the name
//                                             [#1] -> value: the extension
//                                                     (only with a dot)
//
// Without option bit 1 the value splits at its last dot ("archive.tar.gz":
// archive.tar / gz); with it at the first dot of the last chunk that holds
// one (the path parser sets it: archive / tar.gz).  Both children refer to
// the segment's bytes.  With a custom ruleset, the children take the
// ruleset's nodes for action names and extensions at once.  The ruleset
// cannot give this parser arguments.  Logs on "parser.action".
#ifndef JV_PARSER_ACTION_H
#define JV_PARSER_ACTION_H

#include "main/parsers/parsers_common.h"

// Option byte of the arguments and the instance.
constexpr uint8_t QUIVEN_ACTION_OWNED = 0x01;
constexpr uint8_t QUIVEN_ACTION_FIRST_DOT = 0x02;

struct quiven_parser_action_args {
    quiven_parser_args common;
    uint8_t options;
};

struct quiven_parser_action {
    uint8_t flags;    // QUIVEN_ACTION_OWNED: freed by destroy
    uint8_t options;  // QUIVEN_ACTION_FIRST_DOT from the arguments
};

// Keys of the two children.
constexpr uint32_t QUIVEN_ACTION_NAME_KEY = 0;
constexpr uint32_t QUIVEN_ACTION_EXT_KEY = 1;

extern const quiven_parser_ops quiven_parser_action_ops;

void *quiven_parser_action_create(const quiven_env *env, void *args, void *ctx);
void quiven_parser_action_destroy(const quiven_env *env, void *instance);
// OK (also while the data are incomplete: nothing is done), FAIL or ATTACK.
int quiven_parser_action_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);
void *quiven_parser_action_args_create(const quiven_env *env);
void *quiven_parser_action_arg_clone(const quiven_env *env, const void *args, uint32_t type);
void quiven_parser_action_arg_destroy(const quiven_env *env, void *args);

// The action name and extension entries of the request's last path
// segment (each null when absent): OK, or QUIVEN_ACTION_NO_PATH when the
// request has no path part or no parsed path (both null).
constexpr int QUIVEN_ACTION_NO_PATH = -3;
int quiven_parser_action_entries_get(quiven_entry *root, quiven_entry **name,
                                     quiven_entry **ext);

// Active-set layout: the fixed nodes for action names (which 0) and
// extensions (1) of the flow's active set, or null.
quiven_active_node *quiven_active_set_action_node(quiven_active_set *set, uint32_t which);

#endif  // JV_PARSER_ACTION_H
