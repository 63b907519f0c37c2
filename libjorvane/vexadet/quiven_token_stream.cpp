// The tokenizer of the token module on the request side (see the state
// list in quiven_token.h): it turns an entry's bytes, read in place from
// the entry's buffer chain as they arrive, into footsteps for one token
// group.  Each call reads from where the previous one stopped up to the
// chunk descriptor it is given; a candidate that dies sends the scan back
// to its restart point, which may lie in an earlier chunk.
//
// Invariants:
//   1. `at` never passes the descriptor's chunk and offset;
//   2. `tail` is the end of the current token's last non-ignored byte and
//      `tail.ignored` the ignored bytes between its first and that byte;
//      `tail_ignored` counts the ignored bytes read after it;
//   3. a candidate's `match` is where its footstep ends: the last lexer end
//      (pos 0: none yet), or the end of the identifier it fell back to;
//   4. the pending footstep is written only when a different one follows
//      or the data end, so repeats fold whatever the chunk boundaries.

#include <cstring>

#include "core/quiven_bits.h"
#include "vexadet/quiven_token.h"

namespace {

// The byte classes of a group (quiven_token_group::classes).
constexpr uint8_t kStart = 0x01;   // begins an identifier: a letter or a start character
constexpr uint8_t kCont = 0x02;    // continues one: a letter, a digit or a middle character
constexpr uint8_t kDigit = 0x04;
constexpr uint8_t kIgnore = 0x08;
constexpr uint8_t kLexStart = 0x10;  // some lexer token may begin with it

constexpr uint64_t kNoEnd = 0;  // match.pos of a candidate without a lexer end

struct reader {
    quiven_tokenizer *t;
    const quiven_buf_chain *chain;
    const quiven_buf_chunk *end_chunk;
    uint64_t end_off;

    // The byte at the cursor, when one may be read.
    bool peek(uint8_t *b)
    {
        quiven_buf_ptr &at = t->at;
        if (at.chunk == nullptr) {
            if (chain->first == nullptr)
                return false;
            at = quiven_buf_ptr{chain->first, 0, 0};
        }
        for (;;) {
            uint64_t limit = at.chunk == end_chunk ? end_off : at.chunk->len;
            if (at.off < limit) {
                *b = static_cast<uint8_t>(at.chunk->data[at.off]);
                return true;
            }
            if (at.chunk == end_chunk || at.chunk->next == nullptr)
                return false;
            at.chunk = at.chunk->next;
            at.off = 0;
        }
    }
    void advance()
    {
        t->at.off++;
        t->at.pos++;
    }
    // Moves on over the bytes of the cursor's chunk whose class, masked by
    // `mask`, is `want`; the number of bytes passed.
    uint64_t run(const uint8_t *classes, uint8_t mask, uint8_t want)
    {
        quiven_buf_ptr &at = t->at;
        if (at.chunk == nullptr)
            return 0;
        const uint64_t limit = at.chunk == end_chunk ? end_off : at.chunk->len;
        const auto *d = reinterpret_cast<const uint8_t *>(at.chunk->data);
        uint64_t off = at.off;
        while (off < limit && (classes[d[off]] & mask) == want)
            off++;
        const uint64_t n = off - at.off;
        at.off = off;
        at.pos += n;
        return n;
    }
};

struct writer {
    quiven_token_footstep *out;
    uint32_t room;
    uint32_t written;
    bool full() const { return written >= room; }
};

// Emission: drops "no token", folds repeats, writes the pending footstep
// when another one follows.
void emit(quiven_tokenizer *t, writer *w, int32_t token, int32_t index, const quiven_token_end &end)
{
    if (token < 0)
        return;
    uint64_t start = t->cur.start;
    if (token == QUIVEN_TOKEN_IDENT)
        start &= ~QUIVEN_FOOTSTEP_WORD;
    quiven_token_footstep &p = t->pending;
    // (No pending footstep has token -1, which no token equals.)
    if (p.token == token && !((p.start | start) & QUIVEN_FOOTSTEP_WORD)) {
        p.len |= QUIVEN_FOOTSTEP_REPEAT;
        return;
    }
    if (p.token >= 0)
        w->out[w->written++] = p;
    p.start = start;
    p.len = end.pos - (start & QUIVEN_FOOTSTEP_VALUE) - end.ignored;
    p.ignored = end.ignored;
    p.token = token;
    p.index = index;
}

// The lowest live index that may end at position k with byte b.
bool lexer_end(const quiven_token_lexer *lx, const uint64_t *live, uint32_t k, uint8_t b,
               int32_t *index)
{
    const uint64_t *end = quiven_token_lexer_set(lx, k, b, QUIVEN_TOKEN_END);
    for (uint32_t i = 0; i < lx->words; i++) {
        uint64_t x = live[i] & end[i];
        if (x != 0) {
            *index = static_cast<int32_t>(i * 64 + static_cast<uint32_t>(__builtin_ctzll(x)));
            return true;
        }
    }
    return false;
}

// A candidate's first byte (of class c): the live set of position 0.
bool lexer_first(quiven_tokenizer *t, const quiven_token_lexer *lx, uint8_t b, uint8_t c)
{
    if (!(c & kLexStart))
        return false;
    const uint64_t *in = quiven_token_lexer_set(lx, 0, b, QUIVEN_TOKEN_IN);
    for (uint32_t i = 0; i < lx->words; i++)
        t->live[i] = in[i];
    return true;
}

// A later byte at position k; false when the candidate dies.  The sets are
// a few words: plain loops beat a kernel call here.
bool lexer_step(quiven_tokenizer *t, const quiven_token_lexer *lx, uint8_t b)
{
    if (t->k >= lx->positions)
        return false;
    const uint64_t *in = quiven_token_lexer_set(lx, t->k, b, QUIVEN_TOKEN_IN);
    uint64_t any = 0;
    for (uint32_t i = 0; i < lx->words; i++)
        any |= (t->live[i] &= in[i]);
    return any != 0;
}

// The byte at position `pos` is part of the token.
void consume_at(quiven_tokenizer *t, uint64_t pos)
{
    t->tail.ignored += t->tail_ignored;
    t->tail_ignored = 0;
    t->tail.pos = pos + 1;
}

// The byte at the cursor is part of the token.
void consume(quiven_tokenizer *t, reader *r)
{
    consume_at(t, t->at.pos);
    r->advance();
}

// A token begins with the byte at the cursor.
void begin(quiven_tokenizer *t, int32_t token, int32_t index)
{
    t->cur.start = t->at.pos;
    t->cur.token = token;
    t->cur.index = index;
    t->tail = quiven_token_end{t->at.pos, 0};
    t->tail_ignored = 0;
    t->match = quiven_token_end{kNoEnd, 0};
    t->k = 0;
}

// Token index idx ends at the consumed byte: it becomes the candidate's
// best, with the restart just after it (the cursor).
void took_end(quiven_tokenizer *t, const quiven_token_group *g, int32_t idx)
{
    t->cur.token = g->lexer.ids[idx];
    t->cur.index = idx;
    t->match = t->tail;
    t->restart = t->at;
}

// After a lexer step on the consumed byte at position k - 1: whether a
// token ends there.
bool try_end(quiven_tokenizer *t, const quiven_token_group *g, uint8_t b)
{
    const uint32_t at = (t->k - 1) * 256 + b;
    if (!((g->lexer_ends[at / 64] >> (at % 64)) & 1))
        return false;
    int32_t idx;
    if (!lexer_end(&g->lexer, t->live, t->k - 1, b, &idx))
        return false;
    took_end(t, g, idx);
    return true;
}

// A state 3 candidate died before the byte at the cursor (or the end).
void lexer_died(quiven_tokenizer *t, writer *w, reader *r)
{
    t->at = t->restart;
    if (t->cur.token < 0)
        r->advance();  // one byte after the candidate's first
    else
        emit(t, w, t->cur.token, t->cur.index, t->match);
    t->state = QUIVEN_TOK_BETWEEN;
}

// A state 4 candidate whose tokens died (or that met the end) before a
// byte that does not continue the identifier.
void ident_lexer_ends(quiven_tokenizer *t, writer *w)
{
    if (t->match.pos != kNoEnd && t->match.pos == t->tail.pos)
        emit(t, w, t->cur.token, t->cur.index, t->match);
    else
        emit(t, w, QUIVEN_TOKEN_IDENT, QUIVEN_TOKEN_IDENT, t->tail);
    t->state = QUIVEN_TOK_BETWEEN;
}

void between(quiven_tokenizer *t, reader *r, const quiven_token_group *g, uint8_t b, uint8_t c)
{
    const quiven_token_lexer *lx = &g->lexer;
    if (c & kDigit) {
        begin(t, QUIVEN_TOKEN_NUMBER, QUIVEN_TOKEN_NUMBER);
        consume(t, r);
        t->state = QUIVEN_TOK_NUMBER;
        return;
    }
    if (c & kStart) {
        begin(t, QUIVEN_TOKEN_IDENT, QUIVEN_TOKEN_IDENT);
        t->restart = t->at;
        bool live = lexer_first(t, lx, b, c);
        consume(t, r);
        t->k = 1;
        if (live) {
            t->cur.start |= QUIVEN_FOOTSTEP_WORD;
            try_end(t, g, b);
            t->state = QUIVEN_TOK_IDENT_LEXER;
        } else {
            t->state = QUIVEN_TOK_IDENT;
        }
        return;
    }
    if (lexer_first(t, lx, b, c)) {
        begin(t, -1, -1);
        t->restart = t->at;
        consume(t, r);
        t->k = 1;
        try_end(t, g, b);
        t->state = QUIVEN_TOK_LEXER;
        return;
    }
    r->advance();
}

// A state 4 candidate lives on past the identifier's end (the byte before
// `here`): unless a token ended on that byte or just before it, it falls
// back to the identifier, which a longer lexer token found later replaces.
void identifier_leaves(quiven_tokenizer *t, bool token_ended, const quiven_token_end &before,
                       const quiven_buf_ptr &here)
{
    if (!token_ended) {
        t->cur.token = QUIVEN_TOKEN_IDENT;
        t->cur.index = QUIVEN_TOKEN_IDENT;
        t->match = before;
        t->restart = here;
    }
    t->state = QUIVEN_TOK_LEXER;
}

void ident_lexer(quiven_tokenizer *t, writer *w, reader *r, const quiven_token_group *g, uint8_t b,
                 uint8_t c)
{
    const quiven_token_lexer *lx = &g->lexer;
    if (!lexer_step(t, lx, b)) {
        if (c & kCont) {
            t->cur.token = QUIVEN_TOKEN_IDENT;
            t->cur.index = QUIVEN_TOKEN_IDENT;
            consume(t, r);
            t->state = QUIVEN_TOK_IDENT;
        } else {
            ident_lexer_ends(t, w);
        }
        return;
    }
    const bool ended_before = t->match.pos != kNoEnd && t->match.pos == t->tail.pos;
    const quiven_token_end before = t->tail;
    const quiven_buf_ptr here = t->at;
    consume(t, r);
    t->k++;
    const bool ended = try_end(t, g, b);
    if (c & kCont)
        return;
    identifier_leaves(t, ended || ended_before, before, here);
}

// The end of the entry's data, read as if a byte of no class followed:
// true while a candidate or token was resolved (the loop goes on), false
// once the pending footstep is written and the tokenizer is finished.
bool data_end(quiven_tokenizer *t, writer *w, reader *r)
{
    switch (t->state) {
    case QUIVEN_TOK_NUMBER:
    case QUIVEN_TOK_IDENT:
        emit(t, w, t->cur.token, t->cur.index, t->tail);
        t->state = QUIVEN_TOK_BETWEEN;
        return true;
    case QUIVEN_TOK_LEXER:
        lexer_died(t, w, r);
        return true;
    case QUIVEN_TOK_IDENT_LEXER:
        ident_lexer_ends(t, w);
        return true;
    default:
        break;
    }
    if (t->pending.token >= 0) {
        w->out[w->written++] = t->pending;
        t->pending.token = -1;
    }
    t->state = QUIVEN_TOK_DONE;
    return false;
}

// The byte loop over the group's automaton: the states of the list in
// quiven_token.h, byte for byte as the bit-set loop below takes them, over
// the cursor's chunk up to the readable end, with the cursor in locals.
// It returns when the chunk is read, the output is full, or a dead
// candidate sent the cursor back into an earlier chunk.  `Ignores`: whether
// the group ignores any byte; without, no byte is counted as ignored, so
// the tail's ignored count stays 0 and goes unchecked.
template <bool Ignores>
class dfa_scan {
public:
    dfa_scan(quiven_tokenizer *t, writer *w, const reader *r, const quiven_token_group *g)
        : t_(t), w_(w), g_(g), a_(&g->dfa), cls_(g->classes), chunk_(t->at.chunk),
          d_(reinterpret_cast<const uint8_t *>(t->at.chunk->data)),
          limit_(t->at.chunk == r->end_chunk ? r->end_off : t->at.chunk->len),
          base_(t->at.pos - t->at.off), off_(t->at.off)
    {
    }
    dfa_scan(const dfa_scan &) = delete;
    dfa_scan &operator=(const dfa_scan &) = delete;

    // Each state has its own place in the loop, so a byte costs no dispatch
    // on the state: a state that changes jumps to its successor's place with
    // the byte still in hand.  t_->state is kept written for the way out.
    void run(reader *r)
    {
        uint8_t b;
        uint8_t c;
        uint8_t state = t_->state;
    dispatch:
        switch (state) {
        case QUIVEN_TOK_BETWEEN:
            goto between;
        case QUIVEN_TOK_NUMBER:
            goto number;
        case QUIVEN_TOK_IDENT:
            goto ident;
        case QUIVEN_TOK_LEXER:
            goto lexer;
        case QUIVEN_TOK_IDENT_LEXER:
            goto ident_lexer;
        default:
            return sync();
        }
    between:
        // Bytes that begin nothing, at once up to the next that may.
        while (off_ < limit_ && !(cls_[d_[off_]] & (kDigit | kStart | kLexStart | kIgnore)))
            off_++;
        if (!byte(&b, &c))
            return sync();
        if (Ignores && !(c & (kDigit | kStart | kLexStart)))
            goto between;  // the byte after ignored ones begins nothing
        state = begin_token(b, c);
        goto dispatch;
    number:
        if (!plain(kDigit))
            return sync();
        goto between;
    ident:
        if (!plain(kCont))
            return sync();
        goto between;
    lexer:
        for (;;) {
            if (!byte(&b, &c))
                return sync();
            const uint32_t n = next(t_->dfa_state, b);
            if (n == QUIVEN_TOKEN_DFA_DEAD)
                break;
            step(n);
        }
        sync();
        lexer_died(t_, w_, r);
        if (w_->full() || t_->at.chunk != chunk_)
            return;
        off_ = t_->at.off;
        goto between;
    ident_lexer:
        for (;;) {
            if (!byte(&b, &c))
                return sync();
            const uint32_t n = next(t_->dfa_state, b);
            if (n == QUIVEN_TOKEN_DFA_DEAD) {
                if (c & kCont) {
                    t_->cur.token = QUIVEN_TOKEN_IDENT;
                    t_->cur.index = QUIVEN_TOKEN_IDENT;
                    consume();
                    t_->state = QUIVEN_TOK_IDENT;
                    goto ident;
                }
                ident_lexer_ends(t_, w_);
                if (w_->full())
                    return sync();
                goto between;
            }
            if (c & kCont) {
                step(n);
                continue;
            }
            const bool ended_before = t_->match.pos != kNoEnd && t_->match.pos == t_->tail.pos;
            const quiven_token_end before = t_->tail;
            const quiven_buf_ptr here{chunk_, pos(), off_};
            step(n);
            identifier_leaves(t_, ended_ || ended_before, before, here);
            goto lexer;
        }
    }

private:
    uint32_t next(uint32_t state, uint8_t b) const { return a_->next[state * a_->class_count + a_->classes[b]]; }
    uint64_t pos() const { return base_ + off_; }
    void sync()
    {
        t_->at.off = off_;
        t_->at.pos = base_ + off_;
    }
    void consume()
    {
        if constexpr (Ignores)
            consume_at(t_, pos());
        else
            t_->tail.pos = pos() + 1;
        off_++;
    }
    // The candidate lives on byte `n` led to (consumed): a token that
    // ends there becomes its best.
    void step(uint32_t n)
    {
        t_->dfa_state = n;
        consume();
        ended_ = a_->end[n] >= 0;
        if (ended_) {
            sync();
            took_end(t_, g_, a_->end[n]);
        }
    }
    // The byte at the cursor and its class, past the ignored bytes before
    // it (counted towards the token's tail); false at the chunk's end.
    bool byte(uint8_t *b, uint8_t *c)
    {
        for (;;) {
            if (off_ >= limit_)
                return false;
            *b = d_[off_];
            *c = cls_[*b];
            if (!Ignores || !(*c & kIgnore))
                return true;
            off_++;
            t_->tail_ignored++;
        }
    }
    // A token begins with the byte at the cursor, of class c (a digit, a
    // start character or one a lexer token may begin with): the state it
    // leads to.
    uint8_t begin_token(uint8_t b, uint8_t c)
    {
        sync();
        if (c & kDigit) {
            begin(t_, QUIVEN_TOKEN_NUMBER, QUIVEN_TOKEN_NUMBER);
            consume();
            return t_->state = QUIVEN_TOK_NUMBER;
        }
        const uint32_t n = (c & kLexStart) ? next(QUIVEN_TOKEN_DFA_ROOT, b) : QUIVEN_TOKEN_DFA_DEAD;
        if (c & kStart) {
            begin(t_, QUIVEN_TOKEN_IDENT, QUIVEN_TOKEN_IDENT);
            t_->restart = t_->at;
            if (n == QUIVEN_TOKEN_DFA_DEAD) {
                consume();
                return t_->state = QUIVEN_TOK_IDENT;
            }
            t_->cur.start |= QUIVEN_FOOTSTEP_WORD;
            step(n);
            return t_->state = QUIVEN_TOK_IDENT_LEXER;
        }
        begin(t_, -1, -1);
        t_->restart = t_->at;
        step(n);
        return t_->state = QUIVEN_TOK_LEXER;
    }
    // A number (more: digits) or an identifier (more: identifier bytes):
    // its bytes at once, up to the first that ends it, which emits it.
    // False when the chunk ended first, or the output filled up at its end.
    bool plain(uint8_t more)
    {
        uint8_t b;
        uint8_t c;
        for (;;) {
            if (!byte(&b, &c))
                return false;
            if (!(c & more))
                break;
            consume();
            while (off_ < limit_ && (cls_[d_[off_]] & (more | kIgnore)) == more)
                off_++;
            t_->tail.pos = pos();
        }
        emit(t_, w_, t_->cur.token, t_->cur.index, t_->tail);
        t_->state = QUIVEN_TOK_BETWEEN;
        return !w_->full();
    }

    quiven_tokenizer *t_;
    writer *w_;
    const quiven_token_group *g_;
    const quiven_token_dfa *a_;
    const uint8_t *cls_;
    quiven_buf_chunk *chunk_;
    const uint8_t *d_;
    uint64_t limit_;
    uint64_t base_;  // the position of the chunk's first byte
    uint64_t off_;
    bool ended_ = false;  // whether the last step's byte ended a token
};

}  // namespace

void quiven_token_group_classes(quiven_token_group *g)
{
    std::memset(g->classes, 0, sizeof(g->classes));
    for (int b = 0; b < 256; b++) {
        bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
        bool digit = b >= '0' && b <= '9';
        uint8_t c = 0;
        if (letter)
            c |= kStart | kCont;
        if (digit)
            c |= kDigit | kCont;
        g->classes[b] = c;
    }
    auto mark = [g](const char *s, uint8_t bit) {
        for (const char *p = s; p != nullptr && *p != 0; p++)
            g->classes[static_cast<uint8_t>(*p)] |= bit;
    };
    mark(g->start_chars, kStart);
    mark(g->middle_chars, kCont);
    mark(g->ignore_chars, kIgnore);
    std::memset(g->lexer_ends, 0, sizeof(g->lexer_ends));
    const quiven_token_lexer *lx = &g->lexer;
    if (lx->positions == 0 || lx->words == 0 || lx->bits == nullptr)
        return;
    for (int b = 0; b < 256; b++)
        if (!quiven_bits_is_zero(quiven_token_lexer_set(lx, 0, static_cast<uint32_t>(b), QUIVEN_TOKEN_IN), lx->words))
            g->classes[b] |= kLexStart;
    const uint32_t positions = lx->positions < QUIVEN_TOKEN_POSITIONS ? lx->positions : QUIVEN_TOKEN_POSITIONS;
    for (uint32_t k = 0; k < positions; k++)
        for (uint32_t b = 0; b < 256; b++)
            if (!quiven_bits_is_zero(quiven_token_lexer_set(lx, k, b, QUIVEN_TOKEN_END), lx->words)) {
                const uint32_t at = k * 256 + b;
                g->lexer_ends[at / 64] |= UINT64_C(1) << (at % 64);
            }
}

void quiven_tokenizer_start(quiven_tokenizer *t, uint64_t *live)
{
    t->pending.token = -1;
    t->cur.token = -1;
    t->live = live;
}

void quiven_tokenizer_reset(quiven_tokenizer *t, uint64_t *live)
{
    *t = quiven_tokenizer{};
    quiven_tokenizer_start(t, live);
}

int quiven_tokenizer_init(const quiven_env *env, quiven_tokenizer *t, const quiven_token_group *g)
{
    uint32_t words = g->lexer.words != 0 ? g->lexer.words : 1;
    quiven_tokenizer_reset(t, static_cast<uint64_t *>(quiven_mem_calloc(env, words, sizeof(uint64_t))));
    return t->live != nullptr ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
}

void quiven_tokenizer_deinit(quiven_mem_handle *mem, quiven_tokenizer *t)
{
    quiven_mem_free(mem, t->live);
    t->live = nullptr;
}

bool quiven_token_data_final(const quiven_buf_ptr *end)
{
    return end != nullptr && end->chunk != nullptr && (end->chunk->flags & QUIVEN_BUF_CHUNK_END) &&
           end->off == end->chunk->len;
}

quiven_buf_ptr quiven_token_chain_end(const quiven_buf_chain *chain)
{
    quiven_buf_ptr end{nullptr, chain->total, 0};
    for (quiven_buf_chunk *c = chain->first; c != nullptr; c = c->next)
        end.chunk = c;
    if (end.chunk != nullptr)
        end.off = end.chunk->len;
    return end;
}

int s_token_stream_next(quiven_tokenizer *t, quiven_token_footstep *out, uint32_t *slots,
                        const quiven_token_group *g, const quiven_buf_chain *chain,
                        const quiven_buf_ptr *end)
{
    writer w{out, *slots, 0};
    *slots = 0;
    if (w.room == 0 || t->state == QUIVEN_TOK_DONE)
        return 0;
    quiven_buf_ptr fallback;
    if (end == nullptr) {
        fallback = quiven_token_chain_end(chain);
        end = &fallback;
    }
    if (end->chunk == nullptr)
        return 0;  // no data yet
    const bool final = quiven_token_data_final(end);
    const quiven_token_lexer *lx = &g->lexer;
    const bool automaton = g->dfa.next != nullptr;
    const bool ignores = g->ignore_chars != nullptr && g->ignore_chars[0] != 0;
    reader r{t, chain, end->chunk, end->off};
    while (!w.full()) {
        uint8_t b = 0;
        if (!r.peek(&b)) {
            if (!final || !data_end(t, &w, &r))
                break;
            continue;
        }
        if (automaton) {
            if (ignores)
                dfa_scan<true>(t, &w, &r, g).run(&r);
            else
                dfa_scan<false>(t, &w, &r, g).run(&r);
            continue;
        }
        const uint8_t c = g->classes[b];
        if (c & kIgnore) {
            r.advance();
            t->tail_ignored++;
            continue;
        }
        switch (t->state) {
        case QUIVEN_TOK_BETWEEN:
            if (!(c & (kDigit | kStart | kLexStart))) {
                // Bytes that begin nothing, at once up to the next that may.
                r.advance();
                r.run(g->classes, kDigit | kStart | kLexStart | kIgnore, 0);
                break;
            }
            between(t, &r, g, b, c);
            break;
        case QUIVEN_TOK_NUMBER:
        case QUIVEN_TOK_IDENT:
            // Digits go on with a number, identifier bytes with an identifier.
            if (const uint8_t more = t->state == QUIVEN_TOK_NUMBER ? kDigit : kCont; c & more) {
                consume(t, &r);
                // The rest of the run in this chunk (no ignored byte inside).
                if (r.run(g->classes, more | kIgnore, more) > 0)
                    t->tail.pos = t->at.pos;
            } else {
                emit(t, &w, t->cur.token, t->cur.index, t->tail);
                t->state = QUIVEN_TOK_BETWEEN;
            }
            break;
        case QUIVEN_TOK_LEXER:
            if (lexer_step(t, lx, b)) {
                consume(t, &r);
                t->k++;
                try_end(t, g, b);
            } else {
                lexer_died(t, &w, &r);
            }
            break;
        case QUIVEN_TOK_IDENT_LEXER:
            ident_lexer(t, &w, &r, g, b, c);
            break;
        default:
            break;
        }
    }
    *slots = w.written;
    return 0;
}
