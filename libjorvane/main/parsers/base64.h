// The base64 parser (point type 9 `base64`): decodes a value written in the
// standard or the URL-safe alphabet into one child value, piece by piece,
// and withdraws (ABSENT) as soon as, or at the end when, the value turns
// out not to be base64.
//
//   entry --base64 subentry (stub) -- [#0] -> value: the decoded bytes
//                                            (known type: the parent's next)
//
// What is base64 here: only the 64 characters of one alphabet, '=' padding
// at the end and the blanks tab, line feed, carriage return and space
// (skipped).  Without padding the text must mix upper- and lower-case
// letters and not be a capitalised word, which keeps words and identifiers
// (Hello, hello, HELLO) from being decoded.  The acceptance rule runs at
// the final piece; output of earlier pieces is appended and queued first
// and goes with the subentry when the value is rejected.  Logs on
// "parser.base64".
#ifndef JV_PARSER_BASE64_H
#define JV_PARSER_BASE64_H

#include "main/parsers/parsers_common.h"
#include "misc/quiven_base64.h"

struct quiven_parser_base64 {
    quiven_b64_decoder decoder;
    quiven_entry *child;  // null until the first parse call
};

extern const quiven_parser_ops quiven_parser_base64_ops;

void *quiven_parser_base64_create(const quiven_env *env, void *args, void *ctx);
void quiven_parser_base64_destroy(const quiven_env *env, void *instance);
// OK, FAIL or ABSENT (not base64).
int quiven_parser_base64_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);

#endif  // JV_PARSER_BASE64_H
