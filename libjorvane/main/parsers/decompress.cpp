// The driver of the decompressing parsers (see decompress.h).

#include "main/parsers/decompress.h"

#include <utility>

#include "main/quiven_mem_owned.h"

namespace {

struct step_ctx {
    quiven_decomp *d;
    quiven_flow *flow;
};

// The bomb test: whether the first QUIVEN_DECOMP_BOMB_PROBE bytes of the
// child's data pass a fresh decoder of the same variant without a format
// error and expand.  The expansion is asked for as well because a raw
// deflate or brotli decoder reads some ordinary bytes for a long while
// without an error (a run of digits as fixed-Huffman codes, noise as an
// uncompressed brotli block), yet then gives back no more than it was fed;
// a nested stream that makes a bomb always gives more.  OK (a bomb),
// ABSENT (no bomb) or FAIL.  The decoder's output is counted and thrown
// away buffer by buffer.
int bomb_probe(quiven_decomp *d, quiven_flow *flow)
{
    const quiven_env *env = &flow->env;
    quiven_mem_owned<uint8_t> out(
        env->mem, static_cast<uint8_t *>(quiven_mem_malloc(env, QUIVEN_DECOMP_BUFFER)));
    if (!out) {
        d->codec->note(env->log, QUIVEN_DE_NOMEM);
        return QUIVEN_RC_FAIL;
    }
    quiven_decomp_stream s;
    if (d->codec->open(env, &s, d->variant) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    int result = QUIVEN_RC_OK;
    uint64_t left = QUIVEN_DECOMP_BOMB_PROBE;
    uint64_t made = 0;
    for (const quiven_buf_chunk *c = d->child->data.first; c != nullptr && left > 0 &&
                                                            result == QUIVEN_RC_OK;
         c = c->next) {
        size_t k = c->len < left ? static_cast<size_t>(c->len) : static_cast<size_t>(left);
        left -= k;
        quiven_decomp_io io{reinterpret_cast<const uint8_t *>(c->data), k, nullptr, 0};
        for (;;) {
            io.out = out.get();
            io.room = QUIVEN_DECOMP_BUFFER;
            int st = d->codec->step(&s, &io, nullptr);
            made += QUIVEN_DECOMP_BUFFER - io.room;
            if (st == QUIVEN_DS_DATA_ERROR) {
                result = QUIVEN_RC_ABSENT;
                break;
            }
            if (st == QUIVEN_DS_FAIL) {
                result = QUIVEN_RC_FAIL;
                break;
            }
            if (st == QUIVEN_DS_NEED_INPUT)
                break;
        }
    }
    d->codec->close(&s);
    if (result == QUIVEN_RC_OK && made <= QUIVEN_DECOMP_BOMB_PROBE - left)
        result = QUIVEN_RC_ABSENT;
    return result;
}

// Records the data bomb on the child.  OK or FAIL.
int mark_attack(quiven_decomp *d, quiven_flow *flow)
{
    if (quiven_entry_data_bomb_add(d->child, flow) == QUIVEN_RC_OK)
        return QUIVEN_RC_OK;
    d->codec->note(flow->env.log, QUIVEN_DE_ATTACK_FAIL);
    return QUIVEN_RC_FAIL;
}

// The guards (invariant 2), run with the child's data at a boundary or
// complete: OK, ATTACK (the parser stops) or FAIL.
int guards(quiven_decomp *d, quiven_flow *flow)
{
    if (!(d->flags & QUIVEN_DECOMP_TESTED) && d->total > QUIVEN_DECOMP_BOMB_PROBE) {
        d->flags |= QUIVEN_DECOMP_TESTED;
        int r = bomb_probe(d, flow);
        if (r == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        if (r == QUIVEN_RC_OK) {
            d->codec->note(flow->env.log, QUIVEN_DE_BOMB);
            d->flags |= QUIVEN_DECOMP_BOMB;
            if (mark_attack(d, flow) != QUIVEN_RC_OK ||
                quiven_entry_subentry_disable(d->child, QUIVEN_PT_GZIP, flow) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            return QUIVEN_RC_ATTACK;
        }
    }
    if (d->total > d->limit) {
        d->codec->note(flow->env.log, QUIVEN_DE_LIMIT);
        d->flags |= QUIVEN_DECOMP_LIMITED;
        return mark_attack(d, flow) == QUIVEN_RC_OK ? QUIVEN_RC_ATTACK : QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// Hands n bytes of buf (taken over in every case) to the child, with the
// end mark when last; the guards run when at_point.  The child is queued
// whenever it got something, also when a guard stopped the parser, so
// that what it holds is looked at in every chunking.
int hand_over(quiven_decomp *d, quiven_flow *flow, uint8_t *buf, size_t n, bool last, bool at_point)
{
    if (n == 0) {
        quiven_mem_free(flow->env.mem, buf);
        buf = nullptr;
        if (!last)
            return QUIVEN_RC_OK;
    }
    uint32_t flags = QUIVEN_ENTRY_BUF_ADOPT | (last ? QUIVEN_ENTRY_BUF_LAST : 0u);
    if (quiven_entry_buf_add(flow, d->child, reinterpret_cast<const char *>(buf), n, flags) !=
        QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    d->total += n;
    int r = at_point ? guards(d, flow) : QUIVEN_RC_OK;
    if (r == QUIVEN_RC_FAIL)
        return r;
    if (quiven_flow_mark_pending_entry(flow, d->child) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return r;
}

int piece_step(void *user, const char *bytes, size_t len, bool final)
{
    auto *c = static_cast<step_ctx *>(user);
    quiven_decomp *d = c->d;
    quiven_flow *flow = c->flow;
    if (d->flags & (QUIVEN_DECOMP_BOMB | QUIVEN_DECOMP_LIMITED))
        return QUIVEN_RC_ATTACK;
    if (len > 0)
        d->flags |= QUIVEN_DECOMP_SEEN;
    else if (!final)
        return QUIVEN_RC_OK;
    else if (!(d->flags & QUIVEN_DECOMP_SEEN))
        return QUIVEN_RC_ABSENT;  // the entry had no bytes at all
    quiven_decomp_io io{reinterpret_cast<const uint8_t *>(bytes), len, nullptr, 0};
    if (d->flags & QUIVEN_DECOMP_PENDING) {
        // Invariant 2a: what the decoder reads without output room first.
        uint8_t none;
        io.out = &none;
        io.room = 0;
        int st = d->codec->step(&d->stream, &io, flow->env.log);
        if (st == QUIVEN_DS_DATA_ERROR || st == QUIVEN_DS_FAIL)
            return st == QUIVEN_DS_DATA_ERROR ? QUIVEN_RC_ABSENT : QUIVEN_RC_FAIL;
        if (io.in_len == 0 && !final)
            return QUIVEN_RC_OK;  // it may read on in the next piece
        d->flags &= ~QUIVEN_DECOMP_PENDING;
        if (int r = guards(d, flow); r != QUIVEN_RC_OK)
            return r;
    }
    for (;;) {
        // Invariant 1: the buffer ends at the next boundary.
        // A spare buffer was left by a piece that wrote nothing, so the total
        // and with it the room are still those it was made for.
        size_t room = QUIVEN_DECOMP_BUFFER - static_cast<size_t>(d->total % QUIVEN_DECOMP_BUFFER);
        uint8_t *buf = std::exchange(d->spare, nullptr);
        if (buf == nullptr)
            buf = static_cast<uint8_t *>(quiven_mem_malloc(&flow->env, room));
        if (buf == nullptr) {
            d->codec->note(flow->env.log, QUIVEN_DE_NOMEM);
            return QUIVEN_RC_FAIL;
        }
        io.out = buf;
        io.room = room;
        int st = d->codec->step(&d->stream, &io, flow->env.log);
        if (st == QUIVEN_DS_DATA_ERROR || st == QUIVEN_DS_FAIL) {
            quiven_mem_free(flow->env.mem, buf);
            return st == QUIVEN_DS_DATA_ERROR ? QUIVEN_RC_ABSENT : QUIVEN_RC_FAIL;
        }
        size_t n = room - io.room;
        if (io.room == 0) {
            // A boundary: more output may be pending, with or without input.
            // The decoder has stalled for output when input is left.
            bool stalled = io.in_len > 0 || final;
            int r = hand_over(d, flow, buf, n, false, stalled);
            if (r != QUIVEN_RC_OK)
                return r;
            if (!stalled) {
                d->flags |= QUIVEN_DECOMP_PENDING;
                return QUIVEN_RC_OK;
            }
            continue;
        }
        if (n == 0 && !final) {
            d->spare = buf;  // kept for the next piece (1-byte pieces allocate once)
            return QUIVEN_RC_OK;
        }
        return hand_over(d, flow, buf, n, final, final);
    }
}

}  // namespace

quiven_decomp *quiven_decomp_create(const quiven_env *env, const quiven_decomp_codec *codec,
                                    uint32_t variant)
{
    quiven_mem_owned<quiven_decomp> d(
        env->mem, static_cast<quiven_decomp *>(quiven_mem_calloc(env, 1, sizeof(quiven_decomp))));
    if (!d) {
        codec->note(env->log, QUIVEN_DE_NOMEM);
        return nullptr;
    }
    if (quiven_parser_common_init(env, d.get()) != QUIVEN_RC_OK)
        return nullptr;
    d->limit = QUIVEN_DECOMP_LIMIT;
    d->variant = variant;
    d->codec = codec;
    if (codec->open(env, &d->stream, variant) != QUIVEN_RC_OK) {
        quiven_parser_common_deinit(env, d.get());
        return nullptr;
    }
    return d.release();
}

void quiven_decomp_destroy(const quiven_env *env, quiven_decomp *d)
{
    if (d == nullptr)
        return;
    quiven_parser_common_deinit(env, d);
    d->codec->close(&d->stream);
    quiven_mem_free(env->mem, d->spare);
    quiven_mem_free(env->mem, d);
}

int quiven_decomp_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *d = static_cast<quiven_decomp *>(sub->slot->instance);
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    if (d->child == nullptr) {
        d->parent = sub->entry;
        d->child = quiven_parser_single_child(sub, flow, d->parent);
        if (d->child == nullptr)
            return QUIVEN_RC_FAIL;
    }
    step_ctx c{d, flow};
    return quiven_parser_walk(sub, &start, end, piece_step, &c);
}
