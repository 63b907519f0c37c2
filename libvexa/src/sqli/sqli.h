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
 * Texts.  A value carries a text of its own exactly when SQLI_VALUE_NEEDFREE
 * is set (token kinds TOK_DATA, TOK_NAME, TOK_NUM, TOK_OPERATOR); keywords
 * and one-character tokens point at static text.  Own texts live in the
 * type's text arena (sqli_arena): the lexer builds each token's text at the
 * arena's top and the text stays where it is until the context is stopped,
 * which empties the arena for the next input at once.  So freeing a value
 * only forgets its text, the result list borrows the texts it records, and
 * adjacent strings join in place when their texts lie side by side.  Among
 * the grammar's nonterminals only the token-valued ones (strings, name,
 * arith_op, expr_rest, ... see the %destructor list) carry a text; every
 * other nonterminal's value is empty or static.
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

/* One block of the text arena; the newest block is the current one. */
typedef struct sqli_arena_block {
    struct sqli_arena_block *prev;
    uint64_t size;
    char bytes[];
} sqli_arena_block;

/* The texts of one input: bump allocation in blocks, emptied at the stop
 * (the newest block is kept for the next input when it is small). */
typedef struct sqli_arena {
    sqli_arena_block *cur;
    uint64_t used;  /* bytes of cur handed out */
} sqli_arena;

/* The text of the token being built, at the arena's top: `cap` is what may
 * be written before the text moves to a new block (never past `max_cap`). */
typedef struct sqli_text {
    char *data;
    uint64_t len;
    uint64_t cap;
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

/* Plain tokens (strings, names, numbers, operators and some punctuation)
 * a type holds before its parser sees any (sqli.cpp, Plain inputs). */
#define SQLI_HELD_MAX 16

/* The state of one SQL context type. */
typedef struct sqli_ctx {
    detect_type_state head;
    struct sqli_pstate *ps;  /* NULL when not started */
    uint8_t in_string;       /* set by the grammar: start inside a string */
    detect_re2c_ctx in;
    sqli_lexer lexer;
    sqli_arena texts;
    detect_results results;
    uint8_t numeric;         /* copied from the context type */
    uint8_t fed;             /* has taken input (or its start token) since the start */
    uint8_t deferred;        /* the parser has seen nothing yet: plain tokens are held */
    uint8_t shared;          /* reads its data type's tokens (sqli.cpp, Shared lexing) */
    uint8_t held_count;
    sqli_value held[SQLI_HELD_MAX];  /* the plain tokens so far, while deferred */
} sqli_ctx;

/* ---- lexer (sqli_lexer.re) --------------------------------------------- */

/* Resets the scanner for a new input. */
void sqli_lexer_reset(sqli_ctx *st);

/* Forgets the partial token text. */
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

/* Whether the whole input is read as plain tokens by every context type
 * (a scan; looser than the lexer, never tighter): then no type records. */
bool sqli_input_is_quiet(const unsigned char *data, uint64_t len);

/* ---- text arena (sqli.cpp) --------------------------------------------- */

/* The arena's top with at least `want` bytes free after it (a new block
 * when the current one has less; what is not handed out of the current
 * block is left behind).  `*avail` receives the free bytes.  NULL when no
 * block can be allocated. */
char *sqli_arena_room(sqli_arena *a, uint64_t want, uint64_t *avail);

/* The arena's top and the free bytes after it (NULL and 0 before the first
 * block). */
char *sqli_arena_top(const sqli_arena *a, uint64_t *avail);

/* Hands out `n` bytes at the top (n at most what sqli_arena_top or
 * sqli_arena_room said is free). */
void sqli_arena_commit(sqli_arena *a, uint64_t n);

/* Forgets every text; keeps the newest block when it is small. */
void sqli_arena_reset(sqli_arena *a);

/* Frees every block. */
void sqli_arena_free(sqli_arena *a);

/* ---- values ------------------------------------------------------------- */

static inline sqli_value sqli_none(void)
{
    sqli_value v = {nullptr, 0, 0, 0};
    return v;
}

/* Forgets the value's text; it keeps its kind and flags but no text. */
void sqli_value_free(sqli_value *v);

/* Appends b's text to a's (a carries the result; b carries no text
 * afterwards): in place when b's text follows a's in the arena, else as a
 * copy at the arena's top.  0, or ENOMEM with a unchanged. */
int sqli_value_join(sqli_ctx *st, sqli_value *a, sqli_value *b);

/* ---- detector (sqli.cpp) ------------------------------------------------ */

/* Records one value: TOK_DATA and TOK_NUM under the list name DATA, TOK_NAME
 * under NAME (the list borrows the text), any other under each of its keys
 * READ, WRITE, INSTR.  The value carries no text afterwards.  0. */
int sqli_store_data(sqli_ctx *st, sqli_value *v);

/* Gives one token to the parser (the value passes to it).  Finishes the
 * type when the parse ends and answers the finish callback's result. */
int sqli_push_token(sqli_ctx *st, int tok, sqli_value *v);

#endif /* VEXA_SQLI_H */
