/*
 * toy_detect.cpp: the toy detector's descriptor operations, shaped as the
 * real detectors' are: each context type lexes the chunk with its own input
 * buffer and pushes every token into its own push parser until the lexer
 * waits for the next chunk or the type finishes.
 *
 * A type finishes when its parser stops asking for tokens (accepted,
 * aborted on a syntax error, or stack exhausted), on a lexer rejection, at
 * the end of the input, or at the stop.  A finish caused by a token of the
 * input passes the finish callback's result on; the other finishes do not.
 */
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "toy.h"
#include "toy_grammar.h"

namespace {

const detect_ctx_type toy_types[] = {
    {"expr", 4, 0, 258, 0},
    {"str", 3, 0, 259, 0},
    {"stmt", 4, DETECT_CTX_TYPE_ATTACK_ON_PARSE, 260, 0},
};

toy_ctx *state_of(detect_ctx *ctx, uint32_t i)
{
    return reinterpret_cast<toy_ctx *>(ctx->types[i]);
}

/* Gives one token to the parser; the value passes to the parser. */
int push_token(toy_ctx *st, int tok, toy_value *val)
{
    if (detect_type_is_finished(&st->head)) {
        toy_value_free(val);
        return 0;
    }
    int r = toy_push_parse(st->ps, tok, val, st);
    if (r == YYPUSH_MORE)
        return 0;
    return detect_type_finish(&st->head);
}

/* Ends the input of a running type. */
void push_end(toy_ctx *st)
{
    toy_value none;
    memset(&none, 0, sizeof(none));
    push_token(st, 0, &none);
}

void type_free(toy_ctx *st)
{
    if (st->ps) {
        toy_pstate_delete(st->ps);
        st->ps = nullptr;
    }
    toy_lexer_free(&st->lex);
}

detect_ctx *toy_create(const detect_parser *parser)
{
    return detect_ctx_new(parser, toy_types, 3, sizeof(toy_ctx), offsetof(toy_ctx, results));
}

int toy_destroy(detect_ctx *ctx)
{
    for (uint32_t i = 0; i < ctx->count; i++)
        type_free(state_of(ctx, i));
    detect_ctx_delete(ctx);
    return 0;
}

int toy_start(detect_ctx *ctx)
{
    for (uint32_t i = 0; i < ctx->count; i++) {
        toy_ctx *st = state_of(ctx, i);
        if (detect_type_is_finished(&st->head))
            continue;
        st->ps = toy_pstate_new();
        if (!st->ps) {
            for (uint32_t j = 0; j < i; j++)
                type_free(state_of(ctx, j));
            return ENOMEM;
        }
        toy_lexer_init(&st->lex);
        toy_value none;
        memset(&none, 0, sizeof(none));
        push_token(st, static_cast<int>(st->head.type->start_tok), &none);
    }
    return 0;
}

int toy_stop(detect_ctx *ctx)
{
    for (uint32_t i = 0; i < ctx->count; i++) {
        toy_ctx *st = state_of(ctx, i);
        if (st->ps && !detect_type_is_finished(&st->head))
            push_end(st);
        type_free(st);
        detect_results_free(&st->results);
    }
    return 0;
}

int toy_add_data(detect_ctx *ctx, const unsigned char *data, uint64_t len, int final)
{
    for (uint32_t i = 0; i < ctx->count; i++) {
        toy_ctx *st = state_of(ctx, i);
        if (detect_type_is_finished(&st->head))
            continue;
        detect_re2c_add_data(&st->lex.in, data, len, final);
        while (!detect_type_is_finished(&st->head)) {
            toy_value v;
            memset(&v, 0, sizeof(v));
            int tok = toy_get_token(&st->lex, &v);
            if (tok == TOY_REJECT) {
                push_end(st);
                st->results.flags |= DETECT_TYPE_REJECTED;
            } else if (tok > 0) {
                int rc = push_token(st, tok, &v);
                if (rc)
                    return rc;
            } else if (tok == 0 || (tok == -DETECT_EAGAIN && final)) {
                push_end(st);
            } else if (tok == -DETECT_EAGAIN) {
                break;
            } else {
                return -tok;
            }
        }
    }
    return 0;
}

} // namespace

extern const detect_parser toy_parser = {
    "toy", 3, nullptr, nullptr, toy_create,
    toy_destroy, toy_start, toy_stop, toy_add_data, nullptr,
};
