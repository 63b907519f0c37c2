// The path parser (point type 3 `path`): splits the URL path into its
// segments at '/', numbered from 0, and gives the last segment the action
// parser (action.h), which splits it into name and extension.
//
//   path entry --path subentry (vector) -- [#0] -> value "a"
//                                          [#1] -> value "b" (last)
//                                                    `- action subentry
//
// Empty segments are not made ("//a//b/" gives a and b); a path of slashes
// only, or an empty one, gives one empty segment.  A segment's bytes are
// referred to in the path entry's own data (one chunk per piece it spans).
// The parser's subkey may not be switched off.  Logs on "parser.path".
#ifndef JV_PARSER_PATH_H
#define JV_PARSER_PATH_H

#include "main/parsers/parsers_common.h"

// State of a path instance.
constexpr uint32_t QUIVEN_PATH_OUTSIDE = 0;
constexpr uint32_t QUIVEN_PATH_INSIDE = 2;

struct quiven_parser_path {
    uint32_t state;
    uint32_t count;          // segments made
    quiven_entry *current;   // the segment being filled (or the last one)
};

extern const quiven_parser_ops quiven_parser_path_ops;

void *quiven_parser_path_create(const quiven_env *env, void *args, void *ctx);
void quiven_parser_path_destroy(const quiven_env *env, void *instance);
// OK, FAIL or ATTACK (from queueing).
int quiven_parser_path_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);

#endif  // JV_PARSER_PATH_H
