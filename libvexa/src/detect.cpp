/*
 * detect.cpp: the public operations of vexa.h and the context helpers that
 * every detector shares.
 *
 * Context life cycle:
 *
 *            detect_create                 detect_start (0)
 *   (none) ----------------> NOT STARTED ----------------------> STARTED
 *                               |   ^                              |
 *                 detect_destroy|   +------ detect_stop (0) -------+
 *                               v                                  |
 *                            (freed) <------ detect_destroy -------+
 *                                          (stops first)
 *
 * Per context type the bits of its detect_results.flags:
 *   DISABLED  set by detect_ctx_disable, never cleared;
 *   FINISHED  set equal to DISABLED by detect_start, set by the detector when
 *             the parse ends, cleared by the stop;
 *   REJECTED  set by the detector, cleared by the stop.
 *
 * Every entry point is an exception firewall: the library throws nothing
 * itself, and whatever a detector might throw becomes ENOMEM (bad_alloc)
 * or EFAULT.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "vexa_detect.h"

namespace {

bool initialised;

/* Largest piece handed to a detector at once: the input buffer counts in
 * 32-bit offsets. */
constexpr uint64_t kMaxPiece = uint64_t(1) << 30;

template <class R, class Fn>
R guarded(R on_bad_alloc, R on_other, Fn fn) noexcept
{
    try {
        return fn();
    } catch (const std::bad_alloc &) {
        return on_bad_alloc;
    } catch (...) {
        return on_other;
    }
}

detect_results *results_of(const detect_ctx *ctx, uint32_t index)
{
    return ctx->types[index]->results;
}

} // namespace

/* ---- helpers for detectors --------------------------------------------- */

detect_ctx *detect_ctx_new(const detect_parser *parser, const detect_ctx_type *types,
                           uint32_t count, size_t state_size, size_t results_offset)
{
    detect_ctx *ctx = static_cast<detect_ctx *>(calloc(1, sizeof(*ctx)));
    if (!ctx)
        return nullptr;
    ctx->parser = parser;
    ctx->types = static_cast<detect_type_state **>(calloc(count ? count : 1, sizeof(*ctx->types)));
    if (!ctx->types) {
        free(ctx);
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++) {
        unsigned char *mem = static_cast<unsigned char *>(calloc(1, state_size));
        if (!mem) {
            ctx->count = i;
            detect_ctx_delete(ctx);
            return nullptr;
        }
        detect_type_state *st = reinterpret_cast<detect_type_state *>(mem);
        st->type = &types[i];
        st->results = reinterpret_cast<detect_results *>(mem + results_offset);
        st->index = st->slot = i;
        st->ctx = ctx;
        detect_results_init_recycling(st->results);
        ctx->types[i] = st;
    }
    ctx->count = count;
    return ctx;
}

void detect_ctx_delete(detect_ctx *ctx)
{
    if (!ctx)
        return;
    for (uint32_t i = 0; i < ctx->count; i++) {
        detect_results_release(ctx->types[i]->results);
        free(ctx->types[i]);
    }
    free(ctx->types);
    free(ctx);
}

int detect_type_finish(detect_type_state *st)
{
    detect_ctx *ctx = st->ctx;
    st->results->flags |= DETECT_TYPE_FINISHED;
    ctx->finished++;
    if (!ctx->finish_cb)
        return 0;
    return ctx->finish_cb(ctx, st->index, ctx->count - ctx->finished, ctx->finish_data);
}

/* ---- public operations ------------------------------------------------- */

extern "C" int detect_init(void)
{
    return guarded(ENOMEM, EFAULT, [] {
        if (initialised)
            return 0;
        int rc = detect_parsers_register();
        if (rc == 0)
            initialised = true;
        return rc;
    });
}

extern "C" int detect_deinit(void)
{
    return guarded(0, 0, [] {
        if (initialised) {
            detect_parsers_unregister();
            initialised = false;
        }
        return 0;
    });
}

extern "C" detect_ctx *detect_create(const char *name)
{
    return guarded<detect_ctx *>(nullptr, nullptr, [name]() -> detect_ctx * {
        if (!name)
            return nullptr;
        const detect_parser *p = detect_parser_find(name, strlen(name));
        return p ? p->create(p) : nullptr;
    });
}

extern "C" void detect_destroy(detect_ctx *ctx)
{
    guarded(0, 0, [ctx] {
        if (!ctx)
            return 0;
        if (ctx->flags & DETECT_CTX_STARTED)
            detect_stop(ctx);
        ctx->parser->destroy(ctx);
        return 0;
    });
}

extern "C" int detect_start(detect_ctx *ctx)
{
    return guarded(ENOMEM, EFAULT, [ctx] {
        if (!ctx || (ctx->flags & DETECT_CTX_STARTED))
            return EINVAL;
        /* A disabled type counts as finished, an enabled one as running. */
        ctx->finished = 0;
        for (uint32_t i = 0; i < ctx->count; i++) {
            detect_results *r = results_of(ctx, i);
            if (r->flags & DETECT_TYPE_DISABLED) {
                r->flags |= DETECT_TYPE_FINISHED;
                ctx->finished++;
            } else {
                r->flags &= static_cast<uint8_t>(~DETECT_TYPE_FINISHED);
            }
        }
        int rc = ctx->parser->start(ctx);
        if (rc == 0)
            ctx->flags |= DETECT_CTX_STARTED;
        return rc;
    });
}

extern "C" int detect_stop(detect_ctx *ctx)
{
    return guarded(ENOMEM, EFAULT, [ctx] {
        if (!ctx || !(ctx->flags & DETECT_CTX_STARTED))
            return EINVAL;
        int rc = ctx->parser->stop(ctx);
        if (rc == 0)
            ctx->flags &= static_cast<uint8_t>(~DETECT_CTX_STARTED);
        return rc;
    });
}

extern "C" uint32_t detect_ctx_count(const detect_ctx *ctx)
{
    return ctx ? ctx->count : 0;
}

extern "C" const detect_ctx_type *detect_ctx_get(const detect_ctx *ctx, uint32_t index)
{
    if (!ctx || index >= ctx->count) {
        errno = EINVAL;
        return nullptr;
    }
    return ctx->types[index]->type;
}

extern "C" int detect_ctx_disable(detect_ctx *ctx, uint32_t index)
{
    if (!ctx || index >= ctx->count)
        return EINVAL;
    results_of(ctx, index)->flags |= DETECT_TYPE_DISABLED;
    return 0;
}

extern "C" int detect_add_data(detect_ctx *ctx, const void *data, uint64_t len, int final)
{
    return guarded(ENOMEM, EFAULT, [=]() mutable {
        if (!ctx || !(ctx->flags & DETECT_CTX_STARTED) || (!data && len))
            return EINVAL;
        bool last = final == 1;
        if (len == 0 && !last)
            return 0;
        /* Hand over huge chunks in pieces: the answers do not depend on
         * where chunks end. */
        const unsigned char *p = static_cast<const unsigned char *>(data);
        while (len > kMaxPiece) {
            int rc = ctx->parser->add_data(ctx, p, kMaxPiece, 0);
            if (rc)
                return rc;
            p += kMaxPiece;
            len -= kMaxPiece;
        }
        return ctx->parser->add_data(ctx, p, len, last ? 1 : 0);
    });
}

extern "C" int detect_input_is_quiet(const detect_ctx *ctx, const void *data, uint64_t len)
{
    return guarded(0, 0, [=] {
        if (!ctx || (!data && len) || !ctx->parser->quiet)
            return 0;
        return ctx->parser->quiet(static_cast<const unsigned char *>(data), len) ? 1 : 0;
    });
}

extern "C" int detect_has_attack(const detect_ctx *ctx, uint32_t index)
{
    if (!ctx || index >= ctx->count)
        return 0;
    const detect_type_state *st = ctx->types[index];
    uint8_t f = st->results->flags;
    if (!(f & DETECT_TYPE_FINISHED) || (f & (DETECT_TYPE_DISABLED | DETECT_TYPE_REJECTED)))
        return 0;
    return (st->type->flags & DETECT_CTX_TYPE_ATTACK_ON_PARSE) || st->results->keys != nullptr;
}
