/*
 * pt.cpp: the path-traversal detector `pt`: its context type and the
 * descriptor operations (detect_driver.h) over its lexer and push parser.
 */
#include <stddef.h>

#include "detect_driver.h"
#include "pt.h"
#include "pt_grammar.h"

static_assert(YYPUSH_MORE == DETECT_PUSH_MORE);

namespace {

const detect_ctx_type pt_types[] = {
    {"inj", 3, 0, PT_START, 0},
};

struct pt_traits {
    typedef pt_ctx state;
    typedef pt_value value;

    static bool prepare(pt_ctx *st)
    {
        st->ps = st->kept ? st->kept : pt_pstate_new();
        st->kept = nullptr;
        if (!st->ps)
            return false;
        pt_lexer_start(st);
        return true;
    }

    static void release(pt_ctx *st)
    {
        if (st->ps && detect_type_is_finished(&st->head))
            st->kept = st->ps;
        else if (st->ps)
            pt_pstate_delete(st->ps);
        st->ps = nullptr;
        pt_lexer_free(st);
    }

    static void discard(pt_ctx *st)
    {
        if (st->kept) {
            pt_pstate_delete(st->kept);
            st->kept = nullptr;
        }
    }

    static bool running(const pt_ctx *st) { return st->ps != nullptr; }
    static detect_re2c_ctx *input(pt_ctx *st) { return &st->in; }
    static int lex(pt_ctx *st, pt_value *v) { return pt_get_token(st, v); }
    static int parse(pt_ctx *st, int tok, pt_value *v) { return pt_push_parse(st->ps, tok, v, st); }
    static void value_free(pt_value *v) { pt_value_free(v); }
};

typedef detect_driver<pt_traits> driver;

/* The type reports only when the grammar accepts, which it does only after
 * a climb: two or three dots (each . or 0xC0 0xAE) in a row.  So an input
 * in which no dot is directly followed by the start of another (. or 0xAE,
 * then . or 0xC0) holds no climb and cannot report. */
bool pt_quiet(const unsigned char *p, uint64_t len)
{
    for (uint64_t i = 0; i + 1 < len; i++)
        if ((p[i] == '.' || p[i] == 0xAE) && (p[i + 1] == '.' || p[i + 1] == 0xC0))
            return false;
    return true;
}

detect_ctx *pt_create(const detect_parser *parser)
{
    return detect_ctx_new(parser, pt_types, 1, sizeof(pt_ctx), offsetof(pt_ctx, results));
}

} // namespace

extern const detect_parser detect_pt_parser = {
    "pt", 2, nullptr, nullptr, pt_create,
    driver::destroy, driver::start, driver::stop, driver::add_data, pt_quiet,
};
