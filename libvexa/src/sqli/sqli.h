/*
 * sqli.h: the SQL detector's shared types: the token value, the state of one
 * context type, and the seams between its lexer (sqli_lexer.re), its grammar
 * (sqli_grammar.y) and its descriptor (sqli.cpp).
 *
 * Data flow of one context type:
 *
 *   chunk -> detect_re2c_ctx -> sqli_get_token -> sqli_push_token -> parser
 *                                   ^                                  |
 *                                   +---- in_string (rule string_start)
 *
 * Text ownership.  A value owns its text exactly when SQLI_VALUE_NEEDFREE is
 * set (token kinds TOK_DATA, TOK_NAME, TOK_NUM, TOK_OPERATOR); keywords and
 * one-character tokens point at static text.  An owned text is a malloc'd
 * buffer of sqli_text_cap(len) bytes, so adjacent strings can be joined in
 * place.  Among the grammar's nonterminals only the token-valued ones
 * (strings, name, arith_op, expr_rest, ... see the %destructor list) carry a
 * text; every other nonterminal's value is empty or static.
 */
#ifndef VEXA_SQLI_H
#define VEXA_SQLI_H

#include <stddef.h>
#include <stdint.h>

#include "vexa_detect.h"
#include "vexa_re2c.h"
#include "vexa_results.h"

/* sqli_value.flags: which result keys the value feeds, and ownership. */
#define SQLI_VALUE_READ     0x01u
#define SQLI_VALUE_WRITE    0x02u
#define SQLI_VALUE_INSTR    0x04u
#define SQLI_VALUE_NEEDFREE 0x20u

/* A token's value, also the semantic value of every grammar symbol. */
typedef struct sqli_value {
    char *text;
    uint64_t len;
    uint32_t flags;  /* SQLI_VALUE_* */
    uint32_t kind;   /* token number */
} sqli_value;

/* Largest token texts (bytes). */
#define SQLI_TEXT_NAME_MAX  256   /* names, numbers, binary literals */
#define SQLI_TEXT_HEX_MAX   2048  /* hexadecimal numbers */
#define SQLI_TEXT_QUOTE_MAX 1024  /* quoted strings, [names], operator runs,
                                     the first token of a str context */
#define SQLI_TEXT_INIT      32

/* The text of the token being built: grows by doubling from `init_cap` and
 * never past `max_cap`. */
typedef struct sqli_text {
    char *data;
    uint64_t len;
    uint64_t cap;
    uint64_t init_cap;
    uint64_t max_cap;
} sqli_text;

/* Scanner state kept between calls. */
typedef struct sqli_lexer {
    int state;       /* re2c resume point; -1 between tokens */
    int cond;        /* re2c condition: which sub-scanner runs next */
    int accept;      /* re2c yyaccept: lives across a resumption */
    sqli_text buf;
} sqli_lexer;

struct sqli_pstate;

/* The state of one SQL context type. */
typedef struct sqli_ctx {
    detect_type_state head;
    struct sqli_pstate *ps;  /* NULL when not started */
    uint8_t in_string;       /* set by the grammar: start inside a string */
    detect_re2c_ctx in;
    sqli_lexer lexer;
    detect_results results;
    uint8_t numeric;         /* copied from the context type */
    uint8_t fed;             /* the start token was pushed since the start */
} sqli_ctx;

/* ---- lexer (sqli_lexer.re) --------------------------------------------- */

/* Resets the scanner for a new input (the text buffer must be empty). */
void sqli_lexer_reset(sqli_ctx *st);

/* Frees the partial token text. */
void sqli_lexer_free(sqli_ctx *st);

/*
 * The next token: its number (> 0), 0 at the end of input, -DETECT_EAGAIN
 * when the chunk is used up, or -errno when the input buffer cannot grow.
 * `out` receives the value; an owned text passes to the caller.
 */
int sqli_get_token(sqli_ctx *st, sqli_value *out);

/* A token's name for diagnostics: the canonical text of a keyword, the
 * character of a one-character token, "DATA", "NAME", "OPERATOR", "NUM",
 * "REJECT", "END"; "?" for any other number. */
const char *sqli_token_name(int kind);

/* ---- values ------------------------------------------------------------- */

/* Allocated size of an owned text of `len` bytes. */
static inline uint64_t sqli_text_cap(uint64_t len)
{
    uint64_t cap = SQLI_TEXT_INIT;
    while (cap < len)
        cap *= 2;
    return cap;
}

static inline sqli_value sqli_none(void)
{
    sqli_value v = {nullptr, 0, 0, 0};
    return v;
}

/* Frees an owned text; the value keeps its kind and flags but no text. */
void sqli_value_free(sqli_value *v);

/* Appends b's text to a's (a owns the result; b's text is freed).  0, or
 * ENOMEM with a unchanged and b freed. */
int sqli_value_join(sqli_value *a, sqli_value *b);

/* ---- detector (sqli.cpp) ------------------------------------------------ */

/* Records one value: TOK_DATA and TOK_NUM under the list name DATA, TOK_NAME
 * under NAME (the list takes the text), any other under each of its keys
 * READ, WRITE, INSTR.  The value carries no text afterwards.  0. */
int sqli_store_data(sqli_ctx *st, sqli_value *v);

/* Gives one token to the parser (the value passes to it).  Finishes the
 * type when the parse ends and answers the finish callback's result. */
int sqli_push_token(sqli_ctx *st, int tok, sqli_value *v);

#endif /* VEXA_SQLI_H */
