/*
 * pt.cpp: the path-traversal detector `pt`: its context type and descriptor.
 *
 * Its lexer and grammar are not in yet: until they are, the type runs on the
 * inert operations and reports nothing.
 */
#include <stddef.h>

#include "vexa_detect.h"

namespace {

const detect_ctx_type pt_types[] = {
    {"inj", 3, 0, 258, 0},
};

detect_ctx *pt_create(const detect_parser *parser)
{
    return detect_ctx_new(parser, pt_types, 1, sizeof(detect_inert_state),
                          offsetof(detect_inert_state, results));
}

} // namespace

extern const detect_parser detect_pt_parser = {
    "pt", 2, nullptr, nullptr, pt_create,
    detect_inert_destroy, detect_inert_start, detect_inert_stop, detect_inert_add_data,
};
