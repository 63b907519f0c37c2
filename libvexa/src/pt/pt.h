/*
 * pt.h: the path-traversal detector `pt` (internal to libvexa).
 *
 * One context type, `inj` (start token 258): the value is a path that,
 * after optional leading components, climbs with .. (or ...) at least once
 * and then names a well-known entry of a file-system root (etc, proc,
 * boot.ini ...).  The parse is accepted, and the type finds an attack, at
 * the first such root name; anything else is rejected or ends unaccepted.
 *
 * The lexer (pt_lexer.re) folds the spellings of one path into one token
 * stream: / and \ and their overlong two-byte forms 0xC0 0xAF and 0xC1 0x9C
 * are separators, and inside a climb 0xC0 0xAE is a dot.  The grammar is
 * pt_grammar.y, the descriptor operations pt.cpp.
 */
#ifndef VEXA_PT_H
#define VEXA_PT_H

#include <stddef.h>
#include <stdint.h>

#include "vexa_detect.h"
#include "vexa_re2c.h"
#include "vexa_results.h"

/* pt_value.flags */
#define PT_VALUE_INSTR    0x1u  /* record the token */
#define PT_VALUE_NEEDFREE 0x2u  /* the text is owned (malloc) */

/* Token value: separators and climbs carry no text; a root name carries
 * its static name; a plain name owns its bytes. */
typedef struct pt_value {
    char *text;
    size_t len;
    uint32_t flags;
    int kind;
} pt_value;

#define PT_NAME_INIT 32    /* first allocation of the name buffer */
#define PT_NAME_MAX  1024  /* longer names are cut, without error */

struct pt_pstate;

/* The running state of the context type. */
typedef struct pt_ctx {
    detect_type_state head;
    uint8_t pending;          /* 0 none; 1 a separator, 2 the end: after a name */
    struct pt_pstate *ps;     /* NULL while not started */
    struct pt_pstate *kept;   /* a parser whose parse ended, for the next value */
    detect_re2c_ctx in;       /* largest fill: 12 bytes */
    int state;                /* re2c state to resume in; -1 at a token start */
    unsigned cond;            /* re2c condition: between tokens, in a name */
    int accept;               /* re2c yyaccept, kept across a resumption */
    unsigned char *name;      /* the name being read; handed to its token */
    size_t name_len, name_cap;
    detect_results results;
} pt_ctx;

/* Prepares the lexer for a new value.  Always 0. */
int pt_lexer_start(pt_ctx *st);

/* Frees the name buffer; the input buffer is kept for the next value
 * (freed with the context, detect_driver.h). */
void pt_lexer_free(pt_ctx *st);

/* The next token (0 at the end of the input), -DETECT_EAGAIN when the
 * chunk is used up, or another negative errno of the input buffer. */
int pt_get_token(pt_ctx *st, pt_value *out);

/* The token's name as the tests print it. */
const char *pt_token_name(int kind);

void pt_value_free(pt_value *v);

/* The recording action of the grammar. */
void pt_store_data(pt_ctx *st, pt_value *v);

#endif /* VEXA_PT_H */
