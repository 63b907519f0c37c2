/*
 * sqli.cpp: the SQL detector `sqli`: its context types and descriptor.
 *
 * Its lexer and grammar are not in yet: until they are, the types run on the
 * inert operations and report nothing.
 */
#include <stddef.h>

#include "vexa_detect.h"

namespace {

const detect_ctx_type sqli_types[] = {
    {"data", 4, 0, 258, 0},
    {"str", 3, 0, 259, 0},
    {"rce", 3, DETECT_CTX_TYPE_ATTACK_ON_PARSE, 260, 0},
    {"data_num", 8, 0, 258, 1},
    {"str_num", 7, 0, 259, 1},
    {"rce_num", 7, DETECT_CTX_TYPE_ATTACK_ON_PARSE, 260, 1},
};

detect_ctx *sqli_create(const detect_parser *parser)
{
    return detect_ctx_new(parser, sqli_types, 6,
                          sizeof(detect_inert_state), offsetof(detect_inert_state, results));
}

} // namespace

extern const detect_parser detect_sqli_parser = {
    "sqli", 4, nullptr, nullptr, sqli_create,
    detect_inert_destroy, detect_inert_start, detect_inert_stop, detect_inert_add_data,
};
