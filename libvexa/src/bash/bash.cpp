/*
 * bash.cpp: the shell-command detector `bash`: its context types and
 * descriptor.
 *
 * Its lexer and grammar are not in yet: until they are, the types run on the
 * inert operations and report nothing.
 */
#include <stddef.h>

#include "vexa_detect.h"

namespace {

const detect_ctx_type bash_types[] = {
    {"rce", 3, 0, 258, 0},
    {"word", 4, 0, 259, 0},
};

detect_ctx *bash_create(const detect_parser *parser)
{
    return detect_ctx_new(parser, bash_types, 2, sizeof(detect_inert_state),
                          offsetof(detect_inert_state, results));
}

} // namespace

extern const detect_parser detect_bash_parser = {
    "bash", 4, nullptr, nullptr, bash_create,
    detect_inert_destroy, detect_inert_start, detect_inert_stop, detect_inert_add_data,
};
