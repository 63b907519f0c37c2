// Buffer chains: the chunk and buffer sizes that sequences of additions
// produce, failures that leave the chain as it was, walking ranges across
// chunk boundaries, and split invariance of walking and advancing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/quiven_buffer.h"
#include "quiven.h"
#include "quiven_test_env.h"

namespace {

// "<len><o|b>[e],...,/<allocated>[m]": o a chunk owning its buffer, b one
// borrowing, e end of part, m the chain's mark.
std::string describe(const quiven_buf_chain &c)
{
    std::string s;
    for (const quiven_buf_chunk *k = c.first; k != nullptr; k = k->next) {
        if (!s.empty())
            s += ',';
        s += std::to_string(k->len);
        s += (k->flags & QUIVEN_BUF_CHUNK_OWNS) ? 'o' : 'b';
        if (k->flags & QUIVEN_BUF_CHUNK_END)
            s += 'e';
    }
    s += '/' + std::to_string(c.allocated);
    if (c.flags & QUIVEN_BUF_CHAIN_MARK)
        s += 'm';
    return s;
}

// A copy of `n` bytes in a buffer of the chain's memory, for a chunk to
// adopt.
const char *adoptable_copy(TestEnv &t, const char *bytes, size_t n)
{
    auto *buf = static_cast<char *>(quiven_mem_malloc(t.e(), n));
    if (n > 0)
        memcpy(buf, bytes, n);
    return buf;
}

int append_piece(const quiven_buf_ptr *, const quiven_buf_piece *piece, void *ud)
{
    static_cast<std::string *>(ud)->append(piece->str->data, piece->str->len);
    return 0;
}

std::string content(const quiven_buf_chain &c, const quiven_buf_ptr *from = nullptr,
                    const quiven_buf_ptr *to = nullptr)
{
    quiven_buf_ptr start = {nullptr, 0, 0};
    std::string out;
    EXPECT_EQ(quiven_buf_ptr_foreach(&c, from != nullptr ? from : &start, to, append_piece, &out), 0);
    return out;
}

// Source bytes; borrowed chunks point into it, so it outlives every chain.
const std::string &source()
{
    static const std::string s = [] {
        std::string b(6'000'000, '\0');
        for (size_t i = 0; i < b.size(); i++)
            b[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
        return b;
    }();
    return s;
}

enum Op { ADD, INSERT, FINALIZE, SET_FINAL };
enum Src {
    BORROW,  // borrowed, right after the previous piece in memory
    APART,   // borrowed, not adjacent
    COPY,
    ADOPT,   // an env buffer holding the bytes passes to the chain
};

struct Step {
    Op op;
    Src src;
    uint64_t len;
    uint32_t flags;
    const char *expect;  // describe() after the step; NULL: not checked
};

// Runs steps on a chain, keeping the bytes it should hold.
struct Runner {
    TestEnv &t;
    quiven_buf_chain chain;
    std::string expected;
    size_t cursor = 0;

    explicit Runner(TestEnv &env) : t(env) { quiven_buf_chain_init(&chain); }
    ~Runner() { quiven_buf_chain_deinit(t.mem(), &chain); }

    int run(const Step &s)
    {
        if (s.op == FINALIZE)
            return quiven_buf_chain_finalize(t.e(), &chain);
        if (s.op == SET_FINAL)
            return quiven_buf_chain_set_final(t.e(), &chain);
        if (s.src == APART)
            cursor += 3;
        const char *bytes = source().data() + cursor;
        uint32_t flags = s.flags;
        if (s.src == COPY)
            flags |= QUIVEN_BUF_COPY;
        if (s.src == ADOPT) {
            bytes = adoptable_copy(t, bytes, s.len);
            flags |= QUIVEN_BUF_ADOPT;
        }
        int rc = s.op == ADD ? quiven_buf_chain_add_grow(t.e(), &chain, bytes, s.len, flags)
                             : quiven_buf_chain_insert(t.e(), &chain, bytes, s.len, flags);
        if (rc == 0) {
            expected.append(source().data() + cursor, s.len);
            cursor += s.len;
        }
        return rc;
    }
};

struct SizeCase {
    const char *name;
    std::vector<Step> steps;
};

TEST(BufChain, SizeTable)
{
    const uint32_t E = QUIVEN_BUF_END, X = QUIVEN_BUF_EXACT, N = QUIVEN_BUF_NEW;
    const SizeCase cases[] = {
        {"borrowed pieces back to back merge",
         {{ADD, BORROW, 100, 0, "100b/0"}, {ADD, BORROW, 100, 0, "200b/0"}, {ADD, BORROW, 100, 0, "300b/0"}}},
        {"copies grow by powers of two from 128",
         {{ADD, COPY, 10, 0, "10o/128"}, {ADD, COPY, 200, 0, "210o/256"}}},
        {"end of part allocates exactly",
         {{ADD, COPY, 10, E, "10oe/0"}, {ADD, COPY, 10, E, "20oe/20"}}},
        {"a huge copy is one exact chunk", {{ADD, COPY, 5'000'000, 0, "5000000o/0"}}},
        {"a huge adopted buffer is taken as it is", {{ADD, ADOPT, 5'000'000, 0, "5000000o/0"}}},
        {"small borrowed pieces are gathered",
         {{ADD, BORROW, 100, 0, "100b/0"}, {ADD, APART, 100, 0, "200o/256"}}},
        {"a borrowed tail over 511 bytes is not gathered",
         {{ADD, BORROW, 600, 0, nullptr}, {ADD, APART, 10, 0, "600b,10b/0"}}},
        {"a large borrowed piece after an owned chunk is not copied",
         {{ADD, COPY, 100, 0, "100o/128"}, {ADD, APART, 20000, 0, "100o,20000b/0"}}},
        {"a small borrowed piece fills an owned chunk",
         {{ADD, COPY, 10, 0, nullptr}, {ADD, APART, 20, 0, "30o/128"}}},
        {"no buffer grows past 4,194,176 bytes",
         {{ADD, COPY, 4'000'000, 0, "4000000o/4194176"},
          {ADD, COPY, 300'000, 0, "4000000o,300000o/524288"}}},
        {"NEW starts an exact chunk", {{ADD, COPY, 10, 0, nullptr}, {ADD, COPY, 10, N, "10o,10o/0"}}},
        {"an empty addition after an end of part adds nothing",
         {{ADD, COPY, 10, E, "10oe/0"}, {ADD, COPY, 0, 0, "10oe/0"}, {ADD, BORROW, 0, E, "10oe/0"}}},
        {"an empty borrowed insert is an empty chunk", {{INSERT, BORROW, 0, 0, "0b/0"}}},
        {"insert never grows the last chunk",
         {{INSERT, COPY, 10, 0, "10o/128"}, {INSERT, COPY, 10, E, "10o,10oe/0"}}},
        {"an end of part into spare room shrinks to fit",
         {{ADD, COPY, 10, 0, nullptr}, {ADD, COPY, 5, E, "15oe/15"}}},
        {"a borrowed chunk gets an exact buffer at an end of part",
         {{ADD, BORROW, 100, 0, nullptr}, {ADD, COPY, 100, E, "200oe/200"}}},
        {"finalize gives the spare room back",
         {{ADD, COPY, 10, 0, nullptr}, {FINALIZE, COPY, 0, 0, "10o/10"}, {ADD, COPY, 1, 0, "11o/128"}}},
        {"the mark keeps the room", {{ADD, COPY, 10, 0, nullptr}, {SET_FINAL, COPY, 0, 0, nullptr},
                                     {FINALIZE, COPY, 0, 0, "10o/128m"}}},
        {"the mark: fill the room, the rest a new chunk",
         {{ADD, COPY, 10, 0, nullptr}, {SET_FINAL, COPY, 0, 0, "10o/128m"}, {ADD, COPY, 200, 0, "128o,82o/128"}}},
        {"the mark: a borrowed continuation still merges",
         {{ADD, BORROW, 100, 0, nullptr}, {SET_FINAL, COPY, 0, 0, nullptr}, {ADD, BORROW, 100, 0, "200b/0m"}}},
        {"the mark: an adopted buffer that fits is copied in",
         {{ADD, COPY, 10, 0, nullptr}, {SET_FINAL, COPY, 0, 0, nullptr}, {ADD, ADOPT, 50, 0, "60o/128m"}}},
        {"the mark: an adopted buffer with a rest is split",
         {{ADD, COPY, 10, 0, nullptr}, {SET_FINAL, COPY, 0, 0, nullptr}, {ADD, ADOPT, 1000, 0, "128o,882o/1024"}}},
        {"the mark: an exact adopted buffer with a large rest stays whole",
         {{ADD, COPY, 10, 0, nullptr}, {SET_FINAL, COPY, 0, 0, nullptr}, {ADD, ADOPT, 1000, X, "10o,1000o/0"}}},
        {"the mark is set by flag bit 4 and cleared by an insert without it",
         {{ADD, COPY, 10, QUIVEN_BUF_MARK, "10o/128m"}, {INSERT, COPY, 10, 0, "10o,10o/128"}}},
        {"adopted buffers are resized by the size rule",
         {{ADD, ADOPT, 100, 0, "100o/128"}, {ADD, ADOPT, 28, 0, "128o/128"}}},
        {"an adopted buffer of the rule's size is kept", {{ADD, ADOPT, 128, 0, "128o/128"}}},
        {"an exact adopted buffer is kept", {{ADD, ADOPT, 100, X, "100o/0"}}},
    };
    for (const SizeCase &c : cases) {
        TestEnv t;
        {
            Runner r(t);
            for (size_t i = 0; i < c.steps.size(); i++) {
                const Step &s = c.steps[i];
                ASSERT_EQ(r.run(s), 0) << c.name << ", step " << i;
                if (s.expect != nullptr) {
                    EXPECT_EQ(describe(r.chain), s.expect) << c.name << ", step " << i;
                }
            }
            EXPECT_EQ(content(r.chain), r.expected) << c.name;
            EXPECT_EQ(r.chain.total, r.expected.size()) << c.name;
            EXPECT_EQ(quiven_buf_chain_tail_is_final(&r.chain),
                      (c.steps.back().flags & QUIVEN_BUF_END) ? 1 : 0)
                << c.name;
        }
    }
}

struct FailCase {
    const char *name;
    std::vector<Step> setup;
    Step failing;
    uint64_t room;  // bytes the checker still grants
};

// A refused allocation leaves the chain as it was; an adopted buffer is gone
// either way (the test environment's leak check sees it freed).
TEST(BufChain, FailedAdditionsLeaveTheChainAsItWas)
{
    const FailCase cases[] = {
        {"chunk record", {}, {ADD, COPY, 10, 0, nullptr}, 0},
        {"chunk record, adopting", {}, {ADD, ADOPT, 10, 0, nullptr}, 0},
        {"copy buffer", {}, {ADD, COPY, 10, 0, nullptr}, sizeof(quiven_buf_chunk) + 8},
        {"exact copy buffer", {}, {ADD, COPY, 10, QUIVEN_BUF_EXACT, nullptr}, sizeof(quiven_buf_chunk) + 8},
        {"resizing an adopted buffer", {}, {ADD, ADOPT, 100, 0, nullptr}, sizeof(quiven_buf_chunk) + 8},
        {"growing the last chunk", {{ADD, COPY, 10, 0, nullptr}}, {ADD, COPY, 200, 0, nullptr}, 0},
        {"gathering into a borrowed chunk", {{ADD, BORROW, 10, 0, nullptr}}, {ADD, APART, 10, 0, nullptr}, 0},
        {"the rest after filling the room",
         {{ADD, COPY, 10, 0, nullptr}, {SET_FINAL, COPY, 0, 0, nullptr}},
         {ADD, COPY, 200, 0, nullptr},
         0},
        {"the rest of an adopted buffer after filling the room",
         {{ADD, COPY, 10, 0, nullptr}, {SET_FINAL, COPY, 0, 0, nullptr}},
         {ADD, ADOPT, 1000, 0, nullptr},
         0},
    };
    for (const FailCase &c : cases) {
        TestEnv t;
        Runner r(t);
        for (const Step &s : c.setup)
            ASSERT_EQ(r.run(s), 0) << c.name;
        std::string before = describe(r.chain);
        uint64_t total = r.chain.total;
        // ADOPT's own buffer is allocated by the runner before the limit bites
        uint64_t adopt_room = c.failing.src == ADOPT ? c.failing.len + 8 : 0;
        t.limit(c.room + adopt_room);
        EXPECT_EQ(r.run(c.failing), -1) << c.name;
        EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT) << c.name;
        t.unlimit();
        EXPECT_EQ(describe(r.chain), before) << c.name;
        EXPECT_EQ(r.chain.total, total) << c.name;
        EXPECT_EQ(content(r.chain), r.expected) << c.name;
        // and the chain still works
        ASSERT_EQ(r.run({ADD, COPY, 5, 0, nullptr}), 0) << c.name;
        EXPECT_EQ(content(r.chain), r.expected) << c.name;
    }
}

struct Piece {
    std::string bytes;
    int end;
    uint64_t pos, off;
    bool operator==(const Piece &o) const
    {
        return bytes == o.bytes && end == o.end && pos == o.pos && off == o.off;
    }
};

std::ostream &operator<<(std::ostream &os, const Piece &p)
{
    return os << '"' << p.bytes << "\" end " << p.end << " at " << p.pos << "/" << p.off;
}

struct Collect {
    std::vector<Piece> pieces;
    int answer = 0;       // what the callback returns ...
    size_t answer_at = 0; // ... from this call on (0-based)
};

int collect(const quiven_buf_ptr *at, const quiven_buf_piece *piece, void *ud)
{
    auto *c = static_cast<Collect *>(ud);
    c->pieces.push_back({std::string(piece->str->data, piece->str->len), piece->end, at->pos, at->off});
    return c->pieces.size() > c->answer_at ? c->answer : 0;
}

// Chunks "abc" | "defg" (ends a part) | "hij" (ends a part).
struct ThreeChunks : ::testing::Test {
    TestEnv t;
    quiven_buf_chain chain;
    quiven_buf_chunk *c[3] = {};

    void SetUp() override
    {
        quiven_buf_chain_init(&chain);
        const uint32_t F = QUIVEN_BUF_COPY | QUIVEN_BUF_NEW;
        ASSERT_EQ(quiven_buf_chain_add_grow(t.e(), &chain, "abc", 3, F), 0);
        ASSERT_EQ(quiven_buf_chain_add_grow(t.e(), &chain, "defg", 4, F | QUIVEN_BUF_END), 0);
        ASSERT_EQ(quiven_buf_chain_add_grow(t.e(), &chain, "hij", 3, F | QUIVEN_BUF_END), 0);
        c[0] = chain.first;
        c[1] = c[0]->next;
        c[2] = c[1]->next;
    }
    void TearDown() override { quiven_buf_chain_deinit(t.mem(), &chain); }

    std::vector<Piece> walk(quiven_buf_ptr from, const quiven_buf_ptr *to, int *rc = nullptr)
    {
        Collect col;
        int r = quiven_buf_ptr_foreach(&chain, &from, to, collect, &col);
        if (rc != nullptr)
            *rc = r;
        return col.pieces;
    }
};

TEST_F(ThreeChunks, WalksRangesAcrossChunkBoundaries)
{
    quiven_buf_ptr mid1 = {c[0], 1, 1}, mid3 = {c[2], 9, 2}, start = {nullptr, 0, 0};
    EXPECT_EQ(walk(mid1, &mid3),
              (std::vector<Piece>{{"bc", 0, 1, 1}, {"defg", 1, 3, 0}, {"hi", 0, 7, 0}}));
    EXPECT_EQ(walk(start, nullptr),
              (std::vector<Piece>{{"abc", 0, 0, 0}, {"defg", 1, 3, 0}, {"hij", 1, 7, 0}}));

    // same chunk: the piece ends a part only when it reaches the chunk's end
    quiven_buf_ptr c3_1 = {c[2], 8, 1}, c3_end = {c[2], 10, 3}, c2_end = {c[1], 7, 4};
    EXPECT_EQ(walk(c3_1, &c3_end), (std::vector<Piece>{{"ij", 1, 8, 1}}));
    EXPECT_EQ(walk(c3_1, &mid3), (std::vector<Piece>{{"i", 0, 8, 1}}));
    EXPECT_TRUE(walk(c3_end, &c3_end).empty());  // from at the chunk's end: nothing
    EXPECT_TRUE(walk(mid3, &mid3).empty());        // an empty piece that ends nothing

    // from the end of a chunk that ends a part: its empty end is reported
    EXPECT_EQ(walk(c2_end, nullptr), (std::vector<Piece>{{"", 1, 7, 4}, {"hij", 1, 7, 0}}));
    // to at the start of a chunk: nothing of it
    quiven_buf_ptr c3_0 = {c[2], 7, 0};
    EXPECT_EQ(walk(mid1, &c3_0), (std::vector<Piece>{{"bc", 0, 1, 1}, {"defg", 1, 3, 0}}));
}

TEST_F(ThreeChunks, CallbackResultsStopOrAreRemembered)
{
    quiven_buf_ptr start = {nullptr, 0, 0};
    struct Case {
        int answer;
        size_t answer_at;
        size_t calls;
        int result;
    };
    const Case cases[] = {
        {0, 0, 3, 0},
        {-2, 1, 3, -2},   // -2 goes on and is the result
        {7, 1, 2, 7},     // anything else stops
        {-1, 0, 1, -1},
        {-2, 2, 3, -2},   // the last call's -2
    };
    for (const Case &k : cases) {
        Collect col;
        col.answer = k.answer;
        col.answer_at = k.answer_at;
        EXPECT_EQ(quiven_buf_ptr_foreach(&chain, &start, nullptr, collect, &col), k.result) << k.answer;
        EXPECT_EQ(col.pieces.size(), k.calls) << k.answer;
    }
}

TEST(BufChain, EmptyChainsAndAdvanceOverEmptyChunks)
{
    TestEnv t;
    quiven_buf_chain chain;
    chain.flags = 0xC1;  // owner bits survive init, the mark does not
    quiven_buf_chain_init(&chain);
    EXPECT_EQ(chain.flags, 0xC0 | (7 << 1));
    quiven_buf_ptr p = {nullptr, 0, 0};
    Collect col;
    EXPECT_EQ(quiven_buf_ptr_foreach(&chain, &p, nullptr, collect, &col), 0);
    EXPECT_TRUE(col.pieces.empty());
    EXPECT_EQ(quiven_buf_ptr_advance(&p, &chain, 5), 1);
    EXPECT_EQ(quiven_buf_chain_tail_is_final(&chain), 0);

    // "abc" | "" | "" | "de"
    ASSERT_EQ(quiven_buf_chain_insert(t.e(), &chain, "abc", 3, 0), 0);
    ASSERT_EQ(quiven_buf_chain_insert(t.e(), &chain, "", 0, 0), 0);
    ASSERT_EQ(quiven_buf_chain_insert(t.e(), &chain, "x", 0, 0), 0);
    ASSERT_EQ(quiven_buf_chain_insert(t.e(), &chain, "de", 2, 0), 0);
    quiven_buf_chunk *last = chain.first->next->next->next;

    p = {nullptr, 0, 0};
    EXPECT_EQ(quiven_buf_ptr_advance(&p, &chain, 0), 0);
    EXPECT_EQ(p.chunk, chain.first);
    EXPECT_EQ(quiven_buf_ptr_advance(&p, &chain, 3), 0);  // lands on the end of "abc"
    EXPECT_EQ(p.chunk, last);                              // moves past the empty chunks
    EXPECT_EQ(p.pos, 3u);
    EXPECT_EQ(p.off, 0u);
    EXPECT_EQ(quiven_buf_ptr_advance(&p, &chain, 2), 1);
    EXPECT_EQ(p.chunk, last);
    EXPECT_EQ(p.off, 2u);
    EXPECT_EQ(p.pos, 5u);
    EXPECT_EQ(quiven_buf_ptr_advance(&p, &chain, 100), 1);  // nothing left: stays
    EXPECT_EQ(p.pos, 5u);

    // empty whole chunks are passed as they are
    p = {nullptr, 0, 0};
    EXPECT_EQ(quiven_buf_ptr_foreach(&chain, &p, nullptr, collect, &col), 0);
    ASSERT_EQ(col.pieces.size(), 4u);
    EXPECT_EQ(col.pieces[1].bytes, "");
    quiven_buf_chain_deinit(t.mem(), &chain);
    EXPECT_EQ(chain.first, nullptr);
    EXPECT_EQ(chain.link, &chain.first);
}

// Whatever the chunk boundaries, a chain holds the bytes it was given, and
// walking it in steps of any size yields them in order.
TEST(BufChain, SplitInvariance)
{
    const std::string &src = source();
    const std::string data = src.substr(0, 40000);
    const std::string apart = data;  // the same bytes elsewhere: borrowing these breaks adjacency
    for (unsigned seed = 1; seed <= 40; seed++) {
        TestEnv t;
        std::mt19937 rng(seed);
        quiven_buf_chain chain;
        quiven_buf_chain_init(&chain);
        size_t at = 0;
        while (at < data.size()) {
            size_t n = rng() % 4 == 0 ? rng() % 20000 : rng() % 300;
            n = std::min(n, data.size() - at);
            uint32_t flags = 0;
            const char *bytes = data.data() + at;
            switch (rng() % 4) {
            case 0: break;  // borrow, usually adjacent
            case 1: bytes = apart.data() + at; break;
            case 2: flags |= QUIVEN_BUF_COPY; break;
            case 3: {
                bytes = adoptable_copy(t, bytes, n);
                flags |= QUIVEN_BUF_ADOPT;
                break;
            }
            }
            if (rng() % 8 == 0)
                flags |= QUIVEN_BUF_END;
            if (rng() % 8 == 0)
                flags |= QUIVEN_BUF_NEW;
            if (rng() % 10 == 0)
                quiven_buf_chain_set_final(t.e(), &chain);
            ASSERT_EQ(quiven_buf_chain_add_grow(t.e(), &chain, bytes, n, flags), 0) << seed;
            at += n;
        }
        ASSERT_EQ(chain.total, data.size()) << seed;
        EXPECT_EQ(content(chain), data) << seed;

        // walk in random steps: [p, q) pieces, q = p advanced
        quiven_buf_ptr p = {nullptr, 0, 0};
        std::string walked;
        int reached = 0;
        while (!reached) {
            quiven_buf_ptr q = p;
            uint64_t step = rng() % 3 == 0 ? rng() % 5000 : rng() % 50;
            reached = quiven_buf_ptr_advance(&q, &chain, step);
            ASSERT_EQ(q.pos, std::min<uint64_t>(p.pos + step, data.size())) << seed;
            walked += content(chain, &p, reached ? nullptr : &q);
            p = q;
        }
        EXPECT_EQ(walked, data) << seed;
        quiven_buf_chain_deinit(t.mem(), &chain);
    }
}

// The mark promises that no byte already in the chain moves again (parsers
// refer to the bytes of a marked entry instead of copying them): through
// random additions of every kind, with the mark set at random moments,
// every chunk present at a marking keeps its buffer and the bytes it had.
TEST(BufChain, MarkedBytesNeverMove)
{
    const std::string data = source().substr(0, 40000);
    struct Kept {
        const quiven_buf_chunk *chunk;
        const char *at;
        std::string bytes;
    };
    for (unsigned seed = 1; seed <= 40; seed++) {
        TestEnv t;
        std::mt19937 rng(seed);
        quiven_buf_chain chain;
        quiven_buf_chain_init(&chain);
        std::vector<Kept> kept;
        size_t at = 0;
        int marks = 0;
        while (at < data.size()) {
            if (rng() % 6 == 0) {
                quiven_buf_chain_set_final(t.e(), &chain);
                marks++;
                kept.clear();
                for (const quiven_buf_chunk *c = chain.first; c != nullptr; c = c->next)
                    kept.push_back({c, c->data, std::string(c->data, c->len)});
            }
            size_t n = std::min<size_t>(rng() % 8 == 0 ? rng() % 5000 : rng() % 300, data.size() - at);
            uint32_t flags = rng() % 8 == 0 ? QUIVEN_BUF_END : 0;
            const char *bytes = data.data() + at;
            switch (rng() % 3) {
            case 0: break;  // borrowed
            case 1: flags |= QUIVEN_BUF_COPY; break;
            case 2: {
                bytes = adoptable_copy(t, bytes, n);
                flags |= QUIVEN_BUF_ADOPT;
                break;
            }
            }
            ASSERT_EQ(quiven_buf_chain_add_grow(t.e(), &chain, bytes, n, flags), 0) << seed;
            at += n;
            if (rng() % 4 == 0) {
                ASSERT_EQ(quiven_buf_chain_finalize(t.e(), &chain), 0) << seed;
            }
            for (const Kept &k : kept) {
                ASSERT_EQ(k.chunk->data, k.at) << "seed " << seed << ": a marked chunk's buffer moved";
                ASSERT_EQ(std::string(k.chunk->data, k.bytes.size()), k.bytes) << seed;
            }
        }
        EXPECT_GT(marks, 3) << seed;
        EXPECT_EQ(content(chain), data) << seed;
        quiven_buf_chain_deinit(t.mem(), &chain);
    }
}

}  // namespace
