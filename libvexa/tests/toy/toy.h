/*
 * toy.h: a small detector used only by the tests.  It is built exactly as
 * the real detectors are (an re2c lexer with storable state over the
 * streaming input buffer, a bison push parser, generated at build time) so
 * that the tests can drive every part of the library through it.
 *
 * Language (lexer: toy_lexer.re; grammar: toy_grammar.y):
 *   - names [A-Za-z_][A-Za-z_0-9]*; a name followed by optional spaces and
 *     "(" is a FUNC (trailing context); numbers 12 or 1.5;
 *   - keywords select, union, or, and "waitfor delay" (13 bytes, so the
 *     lexer asks for 13 bytes of lookahead at every token start);
 *   - 'strings' with '' for a quote; an unterminated string ends at the end
 *     of the input;
 *   - -- comments to the end of the line; ( ) , ; = as themselves;
 *   - any other byte is TOY_REJECT.  A zero byte is the end of input at the
 *     padded end of the final chunk and white space anywhere else.
 *
 * Context types: expr (258, input stands where a value is expected), str
 * (259, input starts inside a quoted string), stmt (260, input is
 * statements of its own; ATTACK_ON_PARSE).
 */
#ifndef VEXA_TOY_H
#define VEXA_TOY_H

#include <stddef.h>
#include <stdint.h>

#include "vexa_detect.h"
#include "vexa_re2c.h"
#include "vexa_results.h"

/* toy_value.flags */
#define TOY_VALUE_INSTR    0x1u  /* record under INSTR */
#define TOY_VALUE_READ     0x2u  /* record under READ too */
#define TOY_VALUE_NEEDFREE 0x4u  /* text is owned */

typedef struct toy_value {
    char *text;
    size_t len;
    uint32_t flags;
    int kind;
} toy_value;

typedef struct toy_lexer {
    detect_re2c_ctx in;
    int state;       /* re2c state to resume in; -1 at a token start */
    int cond;        /* re2c condition */
    int accept;      /* re2c yyaccept: lives across a resumption */
    char *text;      /* string text built as it is read */
    size_t len, cap;
    uint8_t in_string; /* 1: the first token is the rest of a string */
} toy_lexer;

struct toy_pstate;

typedef struct toy_ctx {
    detect_type_state head;
    struct toy_pstate *ps;
    toy_lexer lex;
    detect_results results;
} toy_ctx;

/* Largest string text; a longer one is TOY_REJECT. */
#define TOY_TEXT_MAX 1024

void toy_lexer_init(toy_lexer *lx);
void toy_lexer_free(toy_lexer *lx);

/* A token number (> 0), 0 at the end of input, -DETECT_EAGAIN when the
 * chunk is used up, or -errno.  An owned text passes to the caller. */
int toy_get_token(toy_lexer *lx, toy_value *out);

/* The token's name as the tests print it ("NAME", "'('", ...). */
const char *toy_token_name(int kind);

void toy_value_free(toy_value *v);

/* The toy detector, registered by the tests under the name "toy". */
extern const detect_parser toy_parser;

#endif /* VEXA_TOY_H */
