// The percent parser (point type 7 `percent`): decodes a whole value that
// is percent-encoded, possibly several times over, into one child value as
// the bytes arrive, and withdraws (ABSENT) at the end when the value held
// nothing to decode.  A decoding parser: its record carries
// QUIVEN_PARSER_F_USELESS, so the flow engine drops it when the decoded
// child shows nothing.
//
//   entry --percent subentry (stub store)--> entry store {key 0}
//                                              `- kind 1: child (decoded bytes)
//
// Logs on "parser.percent".
#ifndef JV_PARSER_PERCENT_H
#define JV_PARSER_PERCENT_H

#include "main/parsers/percent_levels.h"

struct quiven_parser_percent {
    quiven_percent decoder;  // its limits are the context's
    quiven_entry *child;     // null until the first parse call
};

extern const quiven_parser_ops quiven_parser_percent_ops;

void *quiven_parser_percent_create(const quiven_env *env, void *args, void *ctx);
void quiven_parser_percent_destroy(const quiven_env *env, void *instance);
// OK, FAIL, or ABSENT at the final piece when nothing was ever decoded.
int quiven_parser_percent_parse(quiven_subentry *sub, quiven_flow *flow,
                                const quiven_buf_ptr *end);
void *quiven_parser_percent_arg_alloc(const quiven_env *env);
int64_t quiven_parser_percent_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *keys);
int quiven_parser_percent_arg_apply(const quiven_env *env, void *instance, void *ctx, void **args,
                                    void *ruleset_args);
void *quiven_parser_percent_arg_clone(const quiven_env *env, const void *args, uint32_t type);
void quiven_parser_percent_arg_destroy(const quiven_env *env, void *args);

#endif  // JV_PARSER_PERCENT_H
