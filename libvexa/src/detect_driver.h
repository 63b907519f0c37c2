/*
 * detect_driver.h: the descriptor operations of a detector made of an re2c
 * lexer feeding a bison push parser, one pair per context type.
 *
 * A detector supplies a traits type T:
 *
 *   typedef ... state;                 its context-type state (detect_type_state head first)
 *   typedef ... value;                 its token value (zero-initialisable)
 *   static bool prepare(state *);      parser state and cleared lexer for a new input; false: no memory
 *   static void release(state *);      frees all per-input state (idempotent); a
 *                                      parser whose parse has ended may be kept
 *   static void discard(state *);      frees what release kept
 *   static bool running(const state *); prepared and not released
 *   static detect_re2c_ctx *input(state *);
 *   static int lex(state *, value *);  token kind, -DETECT_EAGAIN, or -errno
 *   static int parse(state *, int tok, value *);  the push parser's answer (YYPUSH_MORE: more)
 *   static void value_free(value *);
 *
 * Per context type:  created --start--> running --a parse ends--> finished
 * --stop--> stopped (= created).  The parse ends when the parser stops
 * asking for tokens: accepted, aborted on a syntax error, stack exhausted.
 * Every end runs detect_type_finish (the finish callback); add_data passes a
 * nonzero callback answer back at once, the start and the stop do not.
 */
#ifndef VEXA_DETECT_DRIVER_H
#define VEXA_DETECT_DRIVER_H

#include <errno.h>

#include "vexa_detect.h"
#include "vexa_re2c.h"

/* The push parser's "give me the next token" answer (bison's YYPUSH_MORE). */
#define DETECT_PUSH_MORE 4

template <class T>
struct detect_driver {
    typedef typename T::state state;
    typedef typename T::value value;

    static state *state_of(detect_ctx *ctx, uint32_t i)
    {
        return reinterpret_cast<state *>(ctx->types[i]);
    }

    /* Gives one token to a running type; 0 or the finish callback's answer. */
    static int push(state *st, int tok, value *v)
    {
        if (detect_type_is_finished(&st->head)) {
            T::value_free(v);
            return 0;
        }
        if (T::parse(st, tok, v) == DETECT_PUSH_MORE)
            return 0;
        return detect_type_finish(&st->head);
    }

    static int push_start(state *st)
    {
        value none{};
        return push(st, static_cast<int>(st->head.type->start_tok), &none);
    }

    static int push_end(state *st)
    {
        value none{};
        return push(st, 0, &none);
    }

    static int destroy(detect_ctx *ctx)
    {
        for (uint32_t i = 0; i < ctx->count; i++) {
            T::release(state_of(ctx, i));
            T::discard(state_of(ctx, i));
            detect_re2c_free(T::input(state_of(ctx, i)));
        }
        detect_ctx_delete(ctx);
        return 0;
    }

    /* Types that detect_start marked finished (the disabled ones) are left
     * alone.  ENOMEM, with nothing prepared, when a type cannot be. */
    static int start(detect_ctx *ctx)
    {
        for (uint32_t i = 0; i < ctx->count; i++) {
            state *st = state_of(ctx, i);
            if (detect_type_is_finished(&st->head))
                continue;
            if (!T::prepare(st)) {
                for (uint32_t j = 0; j <= i; j++)
                    T::release(state_of(ctx, j));
                return ENOMEM;
            }
            if (push_start(st))
                break;
        }
        return 0;
    }

    /* A running type first sees the end of its input, so that a finish
     * callback learns the verdict; then the results are emptied. */
    static int stop(detect_ctx *ctx)
    {
        for (uint32_t i = 0; i < ctx->count; i++) {
            state *st = state_of(ctx, i);
            if (T::running(st)) {
                if (!detect_type_is_finished(&st->head))
                    push_end(st);
                T::release(st);
            }
            detect_results_free(st->head.results);
        }
        return 0;
    }

    static int add_data(detect_ctx *ctx, const unsigned char *data, uint64_t len, int final)
    {
        for (uint32_t i = 0; i < ctx->count; i++) {
            state *st = state_of(ctx, i);
            if (detect_type_is_finished(&st->head) || !T::running(st))
                continue;
            detect_re2c_add_data(T::input(st), data, len, final);
            while (!detect_type_is_finished(&st->head)) {
                value v{};
                int tok = T::lex(st, &v);
                if (tok == -DETECT_EAGAIN)
                    break;
                if (tok < 0)
                    return -tok;
                int rc = push(st, tok, &v);
                if (rc)
                    return rc;
            }
        }
        return 0;
    }
};

#endif /* VEXA_DETECT_DRIVER_H */
