/*
 * vexa_re2c.h: the streaming input buffer under every detector's lexer.
 *
 * The lexers are re2c scanners with storable state.  They read straight from
 * the caller's chunk for as long as they can; only what must survive the end
 * of a chunk (the bytes from the current token's start on) is copied into a
 * buffer of the context type's own, together with as many bytes of the next
 * chunk as the lexer's lookahead asks for, after which reading returns to
 * the chunk itself.
 *
 * Two reading states:
 *
 *        add_data (first chunk)         fill finds the chunk exhausted
 *   ---> DIRECT  -------------------------------------------------> BUFFERED
 *        lexer reads data[0, siz)                    lexer reads buf[0, lim_off)
 *          ^                                                          |
 *          +------ try_direct: every byte from tok to the limit ------+
 *                  was copied from the pending chunk
 *
 * Invariants:
 *   1. buf <= tok <= pos, all in the same area (the chunk or buf); markers,
 *      when set, lie in that area too and not before tok.
 *   2. In DIRECT reading the limit is data + siz; in BUFFERED reading it is
 *      buf + lim_off, plus zero padding after the final chunk.
 *   3. need != 0 exactly while the lexer waits for a chunk (a fill answered
 *      DETECT_EAGAIN); the resumed lexer jumps past its fill check, so
 *      detect_re2c_begin must satisfy `need` first.
 *   4. After the final chunk a fill pads zero bytes instead of waiting;
 *      lim_off keeps marking the end of the real input, so a zero byte at
 *      or after buf + lim_off (detect_re2c_is_padding) is the end of input.
 *
 * Protocol for a lexer (see tests/toy/toy_lexer.re):
 *   - YYCURSOR is ctx->pos, YYMARKER ctx->mrk, YYCTXMARKER ctx->ctxmrk; the
 *     limit YYLIMIT is a local of the lexer function, set by begin.  The
 *     scanner state (YYGETSTATE/YYSETSTATE), the condition and yyaccept
 *     (re2c:variable:yyaccept) live in the lexer's own state; yych is a
 *     local.
 *   - At a token start (scanner state -1), set ctx->tok = ctx->pos, then
 *     call detect_re2c_begin(ctx, &lim, YYMAXFILL) on every call, also when
 *     resuming; a nonzero answer r is returned as -r (-DETECT_EAGAIN: wait
 *     for the next chunk).
 *   - YYFILL(n) calls detect_re2c_yyfill(ctx, &lim, n, YYMAXFILL) and returns
 *     -r on a nonzero answer, with the scanner state stored (re2c -f).
 *   - A lexer may move tok forward (never past pos, nor past a marker it
 *     may still return to) once it has copied the bytes before it: they are
 *     then no longer kept.  Actions that loop back into the scanner (skipped
 *     white space, one byte of a string) set tok = pos first.
 *   - A zero byte for which detect_re2c_is_padding() holds is the end of the
 *     input; the lexer leaves pos on it, so that a further call answers the
 *     end again.
 *   - A detector drives its lexer until it answers -DETECT_EAGAIN before it
 *     hands over the next chunk with detect_re2c_add_data, and stops calling
 *     it after any other negative answer (the buffer then answers ENOMEM for
 *     good).
 */
#ifndef VEXA_RE2C_H
#define VEXA_RE2C_H

#include <stddef.h>
#include <stdint.h>

/* Passed from a fill to its lexer: the chunk is used up. */
#define DETECT_EAGAIN 11

/* detect_re2c_ctx.flags */
#define DETECT_RE2C_FINAL    0x1u  /* the current chunk is the last */
#define DETECT_RE2C_BUFFERED 0x2u  /* the lexer reads from buf */
#define DETECT_RE2C_FAILED   0x4u  /* a fill ran out of memory: stays so */

typedef struct detect_re2c_ctx {
    unsigned char *buf;          /* owned; NULL until the first BUFFERED */
    const unsigned char *data;   /* caller's chunk; NULL once all copied */
    const unsigned char *tok;    /* start of the current token */
    const unsigned char *pos;    /* cursor */
    const unsigned char *mrk;    /* backtracking marker */
    const unsigned char *ctxmrk; /* trailing-context marker */
    uint64_t siz;                /* length of the current chunk */
    uint32_t need;               /* bytes after pos the pending fill wants */
    uint32_t consumed;           /* bytes of the chunk copied into buf */
    uint32_t lim_off;            /* BUFFERED: end of the real bytes in buf */
    uint32_t buf_size;           /* allocated size of buf */
    uint8_t flags;               /* DETECT_RE2C_* */
} detect_re2c_ctx;

/* All fields zero. */
void detect_re2c_init(detect_re2c_ctx *ctx);

/* Frees the owned buffer and zeroes the context. */
void detect_re2c_free(detect_re2c_ctx *ctx);

/* As detect_re2c_init for the next input, but the owned buffer (whose bytes
 * are never read before they are written again) is kept. */
void detect_re2c_reset(detect_re2c_ctx *ctx);

/* Hands over the next chunk (not owned; valid until the lexer asks for
 * another).  The previous chunk must have been lexed to its end.  0. */
int detect_re2c_add_data(detect_re2c_ctx *ctx, const void *data, uint64_t len,
                         int final);

/* Before each token (and on resumption): 0 when at least one byte, or the
 * pending need, stands between pos and *lim; DETECT_EAGAIN; ENOMEM. */
int detect_re2c_begin(detect_re2c_ctx *ctx, const unsigned char **lim,
                      uint32_t maxfill);

/* YYFILL: 0 when at least `need` (<= maxfill) bytes now stand after pos,
 * padded with zeros after the final chunk; DETECT_EAGAIN; ENOMEM. */
int detect_re2c_yyfill(detect_re2c_ctx *ctx, const unsigned char **lim,
                       uint32_t need, uint32_t maxfill);

/* Returns to reading the pending chunk in place when every byte from tok to
 * *lim was copied from it. */
void detect_re2c_try_direct(detect_re2c_ctx *ctx, const unsigned char **lim);

/* True when p lies in the zero padding after the end of the final input. */
static inline int detect_re2c_is_padding(const detect_re2c_ctx *ctx,
                                         const unsigned char *p)
{
    return (ctx->flags & DETECT_RE2C_BUFFERED) && (ctx->flags & DETECT_RE2C_FINAL)
        && p >= ctx->buf + ctx->lim_off;
}

#endif /* VEXA_RE2C_H */
