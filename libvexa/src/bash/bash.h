/*
 * bash.h: the shell-command detector `bash` (internal to libvexa).
 *
 * Two context types read a request value as (part of) a shell command line:
 *
 *   index  name  start token  the value is read as
 *   0      rce   258          a command sequence of its own, which may begin
 *                             with separators and end with an open &&, ||
 *                             or pipe
 *   1      word  259          the rest of a quoted word (up to the first
 *                             quote of either kind), then as in rce
 *
 * A type finds an attack when the whole value parses and the parse recorded
 * a known command word (as a command or a case pattern) or a keyword of a
 * compound command, a function or coprocess definition or a time prefix.
 *
 * Pieces: the lexer bash_lexer.re (words as a shell sees them after quote
 * removal and expansion of the variables the value itself assigns), the
 * command table bash_commands.cpp, the grammar bash_grammar.y (a push
 * parser) and the descriptor operations bash.cpp.
 */
#ifndef VEXA_BASH_H
#define VEXA_BASH_H

#include <stddef.h>
#include <stdint.h>

#include "vexa_detect.h"
#include "vexa_re2c.h"
#include "vexa_results.h"

/* bash_value.flags */
#define BASH_VALUE_INSTR    0x1u  /* record the token as a result */
#define BASH_VALUE_NEEDFREE 0x2u  /* the text is owned (malloc) */

/*
 * The semantic value of every token.  A word or keyword token's text is the
 * token's name ("WORD", "IF", ...), a one-character token's text is that
 * character, operators carry none; no token the lexer makes owns its text.
 */
typedef struct bash_value {
    char *text;
    size_t len;
    uint32_t flags;
    int kind;
} bash_value;

/* A growable byte buffer with a hard maximum. */
typedef struct bash_buf {
    unsigned char *bytes;
    size_t len, cap;
} bash_buf;

#define BASH_BUF_INIT 32    /* first allocation of the word and name buffers */
#define BASH_BUF_MAX  1024  /* a longer word or variable name is LEX_ERROR */
#define BASH_VARS_PENDING_MAX 65536 /* assignments written down before they enter the tree */

/* A variable assigned by the value: one allocation, name and value (each
 * followed by a zero byte) behind the node. */
typedef struct bash_var {
    const char *name;
    size_t name_len;
    const char *value;
    size_t value_len;
    struct bash_var *left, *right, *parent;
    uint8_t color;
    char bytes[];
} bash_var;

struct bash_pstate;

/* The running state of one context type. */
typedef struct bash_ctx {
    detect_type_state head;
    struct bash_pstate *ps;   /* NULL while not started */
    struct bash_pstate *kept; /* a parser whose parse ended, for the next value */

    /* lexer (bash_lexer.re) */
    uint8_t inside_word;      /* bit 0: read the first token as a quoted word */
    detect_re2c_ctx in;       /* largest fill: 9 bytes */
    int state;                /* re2c state to resume in; -1 at a token start */
    unsigned cond;            /* re2c condition */
    int accept;               /* re2c yyaccept, kept across a resumption */
    bash_buf word;            /* the word being assembled */
    bash_buf name;            /* the variable name being read */
    bash_buf assigned;        /* assignments not yet in vars, in order (bash_lexer.re) */
    bash_var *vars;           /* tree by name; IFS preset to one space */
    uint64_t tok_off;         /* offset of in.tok from the start of the value */
    uint64_t arith_close;     /* see "((" in bash_lexer.re */

    detect_results results;
    int last, prev;           /* kinds of the last two tokens returned */
} bash_ctx;

/* Prepares the lexer of a context type for a new value: everything cleared,
 * token pair (newline, end), IFS = " ".  0 or ENOMEM. */
int bash_lexer_start(bash_ctx *st);

/* Frees the lexer's buffers and variables; the input buffer is kept for
 * the next value (freed with the context, detect_driver.h). */
void bash_lexer_free(bash_ctx *st);

/* The end of a value: as bash_lexer_free, except that the word, name and
 * assignment buffers stay allocated (emptied) for the next value. */
void bash_lexer_stop(bash_ctx *st);

/*
 * The next token: its kind (0 at the end of the input, else positive, with
 * *out filled), -DETECT_EAGAIN when the chunk is used up (call again after
 * the next one), or another negative errno of the input buffer.
 */
int bash_get_token(bash_ctx *st, bash_value *out);

/* True when the next word stands where a command may start. */
bool bash_cmd_position(const bash_ctx *st);

/* The token's name as the tests print it ("WORD", "';'", "AND_AND" ...). */
const char *bash_token_name(int kind);

/* Frees an owned text; the value is left without one. */
void bash_symbol_free(bash_value *v);

/* Records a value carrying BASH_VALUE_INSTR under INSTR, then frees it. */
void bash_value_store(bash_ctx *st, bash_value *v);

/* ---- command table (bash_commands.cpp) ---------------------------------- */

#define BASH_CMD_COUNT 285

/* Index of the exact, case-sensitive table name, or -1. */
int bash_cmd_lookup(const char *name, size_t len);

/* The table name at an index (NUL-terminated), for the tests. */
const char *bash_cmd_name(int index);

/*
 * Whether a finished word (not empty, not an assignment, not an argument)
 * names a known command: directly, through a bin, sbin or proc directory,
 * through a glob, or behind a dollar sign.
 */
bool bash_word_is_command(const unsigned char *word, size_t len);

#endif /* VEXA_BASH_H */
