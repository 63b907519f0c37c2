/*
 * vexa_detect.h: what a detector plugs into (internal to libvexa).
 *
 * A detector is a static detect_parser.  Its create builds a detect_ctx with
 * one state per context type (detect_ctx_new); every state begins with the
 * detect_type_state head, followed by the detector's own lexer and parser
 * state, and holds its detect_results inside itself.  The public operations
 * of vexa.h check the context's state and then call the descriptor:
 *
 *   create   -> a context, not started, results initialised
 *   start    -> prepares every type whose FINISHED bit is clear (detect_start
 *               has set FINISHED on the disabled ones) and gives each its
 *               start token
 *   add_data -> for every type not finished: detect_re2c_add_data, then
 *               lex and push tokens until the lexer waits for input or the
 *               type finishes; a fill error (ENOMEM) is returned at once
 *   stop     -> ends every running type (end token), frees the per-input
 *               state, detect_results_free on every type
 *   destroy  -> frees a context that is not started (detect_ctx_delete)
 *
 * A type whose parse ends calls detect_type_finish, which counts it and
 * runs the finish callback.
 *
 * With a bison push parser (%define api.push-pull push, api.pure full):
 *   - always push a value, zeroed for the start and end tokens: given NULL,
 *     the parser keeps the previous token's value and would free it twice;
 *   - yyerror sets DETECT_TYPE_REJECTED (bison calls it once per error
 *     burst, and with "memory exhausted" when the stack would pass
 *     YYMAXDEPTH, 10000; YYINITDEPTH is 200);
 *   - bison copies $1 into $$ before an action runs: a symbol whose value
 *     may own a text needs a destructor, and an action that frees or records
 *     a text must not leave it in $$ as well.
 *
 * Adding a detector: put its descriptor, lexer and grammar in src/<name>/
 * (as sqli, pt and bash are), and add a vexa_add_lexer / vexa_add_grammar
 * line to libvexa/CMakeLists.txt.
 * The registration order lives in detect_registry.cpp (`builtin`).
 * detect_driver.h has the five operations for a detector whose types each
 * run an re2c lexer into a bison push parser (bash and pt use it).
 */
#ifndef VEXA_DETECT_H
#define VEXA_DETECT_H

#include <stddef.h>
#include <stdint.h>

#include "vexa.h"
#include "vexa_results.h"

struct detect_parser {
    const char *name;           /* registry name; the length counts */
    uint64_t name_len;
    int (*init)(void);          /* may be NULL; nonzero refuses registration */
    void (*deinit)(void);       /* may be NULL */
    detect_ctx *(*create)(const detect_parser *parser);
    int (*destroy)(detect_ctx *ctx);
    int (*start)(detect_ctx *ctx);
    int (*stop)(detect_ctx *ctx);
    int (*add_data)(detect_ctx *ctx, const unsigned char *data, uint64_t len, int final);
    /* May be NULL: true when the whole input provably makes no context
     * type report (detect_input_is_quiet); a scan, no parse. */
    bool (*quiet)(const unsigned char *data, uint64_t len);
};

/* The head of every context type's state. */
struct detect_type_state {
    const detect_ctx_type *type;
    detect_results *results;    /* points inside the detector's state */
    uint32_t index;             /* the type's index ... */
    uint32_t slot;              /* ... stored twice, always equal */
    detect_ctx *ctx;            /* the parent context */
};

/* ---- registry (detect_registry.cpp) ------------------------------------ */

/* EINVAL for a descriptor without a name or a name already registered; the
 * init hook's nonzero result (nothing inserted); ENOMEM; else 0. */
int detect_parser_register(const detect_parser *parser);

/* The descriptor registered under the name, or NULL. */
const detect_parser *detect_parser_find(const char *name, size_t len);

/* Registers the built-in detectors in their fixed order into an empty
 * registry; on a failure empties it again and returns that failure. */
int detect_parsers_register(void);

/* Runs every descriptor's deinit hook and empties the registry.  0. */
int detect_parsers_unregister(void);

/* The built-in detectors, in registration order. */
extern const detect_parser detect_sqli_parser;
extern const detect_parser detect_pt_parser;
extern const detect_parser detect_bash_parser;

/* ---- helpers for detectors (detect.cpp) -------------------------------- */

/*
 * A context of `count` states, each `state_size` zeroed bytes beginning with
 * the head, whose detect_results lie at `results_offset` inside the state.
 * Heads are filled from `types` (count entries, in index order) and the
 * results initialised.  NULL when memory runs out (nothing is left over).
 */
detect_ctx *detect_ctx_new(const detect_parser *parser, const detect_ctx_type *types,
                           uint32_t count, size_t state_size, size_t results_offset);

/* Frees each state's results, the states, the array and the context.  The
 * detector frees its own per-state memory first. */
void detect_ctx_delete(detect_ctx *ctx);

/* Marks the type finished, counts it, and answers the finish callback's
 * result (0 without a callback). */
int detect_type_finish(detect_type_state *st);

static inline int detect_type_is_finished(const detect_type_state *st)
{
    return (st->results->flags & DETECT_TYPE_FINISHED) != 0;
}

#endif /* VEXA_DETECT_H */
