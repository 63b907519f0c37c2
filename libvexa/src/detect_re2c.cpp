/*
 * detect_re2c.cpp: the streaming input buffer (see vexa_re2c.h for the
 * reading states, invariants and the lexer protocol).
 *
 * Pointers are moved between the caller's chunk and the owned buffer by
 * their offsets from the token start, so that a pointer is only ever formed
 * inside the area it points into.  A marker that does not lie between the
 * token start and the limit is stale (re2c sets a marker again before it
 * reads it in a later token) and becomes NULL.
 */
#include "vexa_re2c.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

typedef const unsigned char *cptr;

bool within(cptr p, cptr lo, cptr hi)
{
    uintptr_t x = reinterpret_cast<uintptr_t>(p);
    return p && x >= reinterpret_cast<uintptr_t>(lo) && x <= reinterpret_cast<uintptr_t>(hi);
}

/* Offset of a marker from `base`, or -1 when it is stale or unset. */
ptrdiff_t marker_off(cptr m, cptr base, cptr lim)
{
    return within(m, base, lim) ? m - base : -1;
}

cptr marker_at(cptr base, ptrdiff_t off)
{
    return off < 0 ? nullptr : base + off;
}

int fail(detect_re2c_ctx *ctx)
{
    int e = errno ? errno : ENOMEM;
    ctx->need = 0;
    ctx->flags |= DETECT_RE2C_FAILED;
    return e;
}

/* Grows buf to hold at least `want` bytes: the first time exactly that
 * many, later by doubling.  Contents are kept; the caller rebases. */
bool reserve(detect_re2c_ctx *ctx, size_t want)
{
    if (want == 0)
        want = 1;
    if (want > UINT32_MAX) {
        errno = ENOMEM;
        return false;
    }
    if (ctx->buf && ctx->buf_size >= want)
        return true;
    uint64_t size = want;
    if (ctx->buf) {
        size = ctx->buf_size;
        while (size < want)
            size *= 2;
        if (size > UINT32_MAX)
            size = want;
    }
    errno = 0;
    void *p = realloc(ctx->buf, size);
    if (!p)
        return false;
    ctx->buf = static_cast<unsigned char *>(p);
    ctx->buf_size = static_cast<uint32_t>(size);
    return true;
}

} // namespace

void detect_re2c_init(detect_re2c_ctx *ctx)
{
    memset(ctx, 0, sizeof(*ctx));
}

void detect_re2c_free(detect_re2c_ctx *ctx)
{
    free(ctx->buf);
    memset(ctx, 0, sizeof(*ctx));
}

void detect_re2c_reset(detect_re2c_ctx *ctx)
{
    unsigned char *buf = ctx->buf;
    uint32_t size = ctx->buf_size;
    memset(ctx, 0, sizeof(*ctx));
    ctx->buf = buf;
    ctx->buf_size = size;
}

int detect_re2c_add_data(detect_re2c_ctx *ctx, const void *data, uint64_t len, int final)
{
    /* After a failed fill the lexer never reads again: any chunk is fine. */
    assert((ctx->flags & DETECT_RE2C_FAILED ||
            ctx->data == NULL || ctx->pos == ctx->data + ctx->siz) &&
           "ctx->data == NULL || ctx->pos == ctx->data + ctx->siz");
    const unsigned char *d = static_cast<const unsigned char *>(data);
    if (!(ctx->flags & DETECT_RE2C_BUFFERED)) {
        ctx->tok = ctx->pos = d;
        ctx->mrk = ctx->ctxmrk = nullptr;
    }
    ctx->data = d;
    ctx->siz = len;
    ctx->consumed = 0;
    if (final)
        ctx->flags |= DETECT_RE2C_FINAL;
    else
        ctx->flags &= static_cast<uint8_t>(~DETECT_RE2C_FINAL);
    return 0;
}

void detect_re2c_try_direct(detect_re2c_ctx *ctx, const unsigned char **lim)
{
    if (!(ctx->flags & DETECT_RE2C_BUFFERED) || !ctx->data)
        return;
    cptr l = *lim;
    if (static_cast<size_t>(l - ctx->tok) > ctx->consumed)
        return;
    /* The bytes from tok to the limit are the last ones copied from the
     * chunk: map each pointer to the same byte of the chunk. */
    cptr end = ctx->data + ctx->consumed;
    ptrdiff_t m = marker_off(ctx->mrk, ctx->tok, l);
    ptrdiff_t c = marker_off(ctx->ctxmrk, ctx->tok, l);
    cptr tok = end - (l - ctx->tok);
    ctx->pos = tok + (ctx->pos - ctx->tok);
    ctx->mrk = marker_at(tok, m);
    ctx->ctxmrk = marker_at(tok, c);
    ctx->tok = tok;
    *lim = ctx->data + ctx->siz;
    ctx->consumed = 0;
    ctx->lim_off = 0;
    ctx->flags &= static_cast<uint8_t>(~DETECT_RE2C_BUFFERED);
}

int detect_re2c_begin(detect_re2c_ctx *ctx, const unsigned char **lim, uint32_t maxfill)
{
    if (ctx->flags & DETECT_RE2C_FAILED)
        return ENOMEM;
    if (ctx->flags & DETECT_RE2C_BUFFERED) {
        *lim = ctx->buf + ctx->lim_off;
        detect_re2c_try_direct(ctx, lim);
    } else {
        *lim = ctx->data + ctx->siz;
    }
    /* Past the end of the final input the cursor may stand in the padding:
     * nothing real follows it. */
    if (reinterpret_cast<uintptr_t>(ctx->pos) > reinterpret_cast<uintptr_t>(*lim))
        *lim = ctx->pos;

    uint32_t need = ctx->need;
    size_t avail = static_cast<size_t>(*lim - ctx->pos);
    if (need == 0) {
        if (avail > 0 || !(ctx->flags & DETECT_RE2C_FINAL))
            return 0;
        need = 1;
    } else if (avail >= need) {
        ctx->need = 0;
        return 0;
    }
    return detect_re2c_yyfill(ctx, lim, need, maxfill);
}

int detect_re2c_yyfill(detect_re2c_ctx *ctx, const unsigned char **lim, uint32_t need,
                       uint32_t maxfill)
{
    assert(need <= maxfill && "need <= maxfill");
    if (need > maxfill)
        maxfill = need;
    if (ctx->flags & DETECT_RE2C_FAILED)
        return ENOMEM;

    if (!(ctx->flags & DETECT_RE2C_BUFFERED)) {
        /* The chunk ran out under the lexer: keep the token's bytes. */
        cptr l = *lim;
        size_t keep = static_cast<size_t>(l - ctx->tok);
        size_t p = static_cast<size_t>(ctx->pos - ctx->tok);
        ptrdiff_t m = marker_off(ctx->mrk, ctx->tok, l);
        ptrdiff_t c = marker_off(ctx->ctxmrk, ctx->tok, l);
        if (!reserve(ctx, p + maxfill))
            return fail(ctx);
        if (keep)
            memcpy(ctx->buf, ctx->tok, keep);
        ctx->tok = ctx->buf;
        ctx->pos = ctx->buf + p;
        ctx->mrk = marker_at(ctx->buf, m);
        ctx->ctxmrk = marker_at(ctx->buf, c);
        ctx->lim_off = static_cast<uint32_t>(keep);
        *lim = ctx->buf + keep;
        ctx->data = nullptr;
        ctx->siz = 0;
        ctx->consumed = 0;
        ctx->flags |= DETECT_RE2C_BUFFERED;
    } else {
        if (reinterpret_cast<uintptr_t>(ctx->pos) > reinterpret_cast<uintptr_t>(*lim))
            *lim = ctx->pos;
        /* Drop what lies before the token start, then make room for the
         * cursor's offset plus the largest fill. */
        size_t t = static_cast<size_t>(ctx->tok - ctx->buf);
        size_t l = static_cast<size_t>(*lim - ctx->buf) - t;
        size_t p = static_cast<size_t>(ctx->pos - ctx->buf) - t;
        ptrdiff_t m = marker_off(ctx->mrk, ctx->tok, *lim);
        ptrdiff_t c = marker_off(ctx->ctxmrk, ctx->tok, *lim);
        if (t) {
            memmove(ctx->buf, ctx->buf + t, l);
            ctx->lim_off = ctx->lim_off > t ? static_cast<uint32_t>(ctx->lim_off - t) : 0;
        }
        bool ok = reserve(ctx, p + maxfill);
        /* Rebase also after a failed growth: the move above happened. */
        ctx->tok = ctx->buf;
        ctx->pos = ctx->buf + p;
        ctx->mrk = marker_at(ctx->buf, m);
        ctx->ctxmrk = marker_at(ctx->buf, c);
        *lim = ctx->buf + l;
        if (!ok)
            return fail(ctx);

        if (ctx->data) {
            size_t avail = l - p;
            if (avail < need) {
                size_t n = need - avail;
                size_t left = static_cast<size_t>(ctx->siz - ctx->consumed);
                if (n > left)
                    n = left;
                if (n)
                    memcpy(ctx->buf + l, ctx->data + ctx->consumed, n);
                *lim += n;
                ctx->lim_off += static_cast<uint32_t>(n);
                ctx->consumed += static_cast<uint32_t>(n);
            }
            if (ctx->consumed == ctx->siz) {
                ctx->data = nullptr;
                ctx->siz = 0;
                ctx->consumed = 0;
            } else {
                detect_re2c_try_direct(ctx, lim);
            }
        }
        if (static_cast<size_t>(*lim - ctx->pos) >= need) {
            ctx->need = 0;
            return 0;
        }
    }

    /* Not enough bytes.  Only reachable in buffered reading. */
    assert(ctx->flags & DETECT_RE2C_BUFFERED);
    if (ctx->flags & DETECT_RE2C_FINAL) {
        size_t end = static_cast<size_t>(ctx->pos - ctx->buf) + need;
        size_t l = static_cast<size_t>(*lim - ctx->buf);
        if (l < end)
            memset(ctx->buf + l, 0, end - l);
        *lim = ctx->buf + end;
        ctx->need = 0;
        return 0;
    }
    ctx->need = need;
    return DETECT_EAGAIN;
}
