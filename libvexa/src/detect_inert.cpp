/*
 * detect_inert.cpp: the operations of a detector that finds nothing.  Its
 * context types take every chunk and finish rejected at the end of the
 * input or at the stop, so the registry, the context life cycle and the
 * finish callbacks work as for any detector while no attack is reported.
 */
#include "vexa_detect.h"

namespace {

int finish_rejected(detect_type_state *st)
{
    int rc = detect_type_finish(st);
    st->results->flags |= DETECT_TYPE_REJECTED;
    return rc;
}

} // namespace

int detect_inert_destroy(detect_ctx *ctx)
{
    detect_ctx_delete(ctx);
    return 0;
}

int detect_inert_start(detect_ctx *ctx)
{
    return 0;
}

int detect_inert_stop(detect_ctx *ctx)
{
    for (uint32_t i = 0; i < ctx->count; i++) {
        detect_type_state *st = ctx->types[i];
        if (!detect_type_is_finished(st))
            finish_rejected(st);
        detect_results_free(st->results);
    }
    return 0;
}

int detect_inert_add_data(detect_ctx *ctx, const unsigned char *data, uint64_t len, int final)
{
    if (!final)
        return 0;
    for (uint32_t i = 0; i < ctx->count; i++) {
        detect_type_state *st = ctx->types[i];
        if (!detect_type_is_finished(st))
            finish_rejected(st); /* a finish at the end of input passes nothing on */
    }
    return 0;
}
