/*
 * Streaming input buffer.  The first group drives the buffer by hand, as a
 * lexer would, and checks where the bytes are after each step; the second
 * lexes a table of inputs with the toy lexer cut into chunks at every
 * position and checks that the tokens never depend on the cuts.
 */
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toy.h"
#include "vexa_re2c.h"
#include "vexa_test_util.h"

using vexa_test::Chunk;
using vexa_test::chunkings;
using vexa_test::cut;
using vexa_test::show;

namespace {

typedef const unsigned char *cptr;

/* A buffer and the lexer's limit, with chunks kept alive by the test. */
struct Buf : ::testing::Test {
    detect_re2c_ctx b;
    cptr lim = nullptr;
    std::vector<std::unique_ptr<std::string>> chunks;

    void SetUp() override { detect_re2c_init(&b); }
    void TearDown() override { detect_re2c_free(&b); }

    cptr add(const char *s, bool final)
    {
        chunks.push_back(std::make_unique<std::string>(s));
        cptr d = reinterpret_cast<cptr>(chunks.back()->data());
        detect_re2c_add_data(&b, d, chunks.back()->size(), final);
        return d;
    }
    /* A new token starts at the cursor. */
    int begin(uint32_t maxfill = 13)
    {
        if (b.need == 0)
            b.tok = b.pos;
        return detect_re2c_begin(&b, &lim, maxfill);
    }
    /* The lexer reads n bytes, filling as its YYFILL would. */
    int read(size_t n, uint32_t maxfill = 13)
    {
        for (size_t i = 0; i < n; i++) {
            if (lim <= b.pos) {
                int rc = detect_re2c_yyfill(&b, &lim, 1, maxfill);
                if (rc)
                    return rc;
            }
            b.pos++;
        }
        return 0;
    }
    std::string token() const { return std::string(reinterpret_cast<const char *>(b.tok), b.pos - b.tok); }
    bool buffered() const { return b.flags & DETECT_RE2C_BUFFERED; }
};

TEST_F(Buf, WholeFinalChunkIsReadInPlace)
{
    cptr d = add("select 1", true);
    ASSERT_EQ(0, begin());
    EXPECT_EQ(d, b.pos);
    EXPECT_EQ(d + 8, lim);
    ASSERT_EQ(0, read(7)); /* "select " */
    ASSERT_EQ(0, begin());
    EXPECT_EQ(nullptr, b.buf) << "no copy while the lookahead stays inside";
    EXPECT_FALSE(buffered());

    /* The lookahead passes the end: the token's bytes and zero padding. */
    ASSERT_EQ(0, detect_re2c_yyfill(&b, &lim, 13, 13));
    ASSERT_TRUE(buffered());
    EXPECT_EQ(b.buf, b.tok);
    EXPECT_EQ(13u, b.buf_size) << "cursor's offset in the token plus the largest fill";
    EXPECT_EQ(1u, b.lim_off);
    EXPECT_EQ(b.pos + 13, lim);
    EXPECT_EQ('1', b.buf[0]);
    for (int i = 1; i < 13; i++)
        EXPECT_EQ(0, b.buf[i]);
    EXPECT_FALSE(detect_re2c_is_padding(&b, b.buf));
    EXPECT_TRUE(detect_re2c_is_padding(&b, b.buf + 1));

    /* At the end, every new token start pads again without growing. */
    ASSERT_EQ(0, read(1));
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, begin());
        EXPECT_EQ(1, lim - b.pos);
        EXPECT_EQ(0, *b.pos);
    }
    EXPECT_EQ(13u, b.buf_size);
}

TEST_F(Buf, ResetKeepsTheBufferForTheNextInput)
{
    add("select 1", true);
    ASSERT_EQ(0, begin());
    ASSERT_EQ(0, read(7));
    ASSERT_EQ(0, begin());
    ASSERT_EQ(0, detect_re2c_yyfill(&b, &lim, 13, 13));
    ASSERT_TRUE(buffered());
    unsigned char *kept = b.buf;

    detect_re2c_reset(&b);
    EXPECT_EQ(kept, b.buf);
    EXPECT_EQ(13u, b.buf_size);
    EXPECT_EQ(0, b.flags);
    EXPECT_EQ(nullptr, b.data);
    EXPECT_EQ(0u, b.need);
    EXPECT_EQ(0u, b.lim_off);

    /* The next input reads as on a new buffer; its padding overwrites the
     * old bytes. */
    cptr d = add("ab", true);
    ASSERT_EQ(0, begin());
    EXPECT_EQ(d, b.pos);
    ASSERT_EQ(0, read(2));
    ASSERT_EQ(0, begin());
    ASSERT_EQ(0, detect_re2c_yyfill(&b, &lim, 5, 13));
    EXPECT_EQ(kept, b.buf) << "no new allocation";
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(0, b.buf[i]);
    EXPECT_TRUE(detect_re2c_is_padding(&b, b.buf));
}

TEST_F(Buf, TokenSplitOverThreeChunks)
{
    add("xx ab", false);
    ASSERT_EQ(0, begin());
    ASSERT_EQ(0, read(3));
    ASSERT_EQ(0, begin()); /* token "ab..." starts */
    EXPECT_EQ(DETECT_EAGAIN, read(2 + 1));
    EXPECT_TRUE(buffered());
    EXPECT_EQ(nullptr, b.data);
    EXPECT_EQ(1u, b.need);
    EXPECT_EQ("ab", token());

    /* The pending need is met from the next chunk before the lexer
     * resumes; the cursor has stopped just before the limit. */
    add("cd", false);
    ASSERT_EQ(0, begin());
    EXPECT_EQ(0u, b.need);
    EXPECT_EQ(1, lim - b.pos);
    EXPECT_EQ(DETECT_EAGAIN, read(2 + 1));
    EXPECT_EQ("abcd", token());

    cptr d = add("e f", true);
    ASSERT_EQ(0, begin());
    ASSERT_EQ(0, read(1));
    ASSERT_EQ(0, detect_re2c_yyfill(&b, &lim, 1, 13)); /* lookahead: ' ' */
    EXPECT_EQ(' ', *b.pos);
    EXPECT_EQ("abcde", token());
    EXPECT_TRUE(buffered());

    /* The next token starts in bytes copied from this chunk: reading
     * returns to the chunk itself. */
    ASSERT_EQ(0, begin());
    EXPECT_FALSE(buffered());
    EXPECT_EQ(d + 1, b.pos);
    EXPECT_EQ(d + 3, lim);
}

TEST_F(Buf, NeedOf13MetByFiveThenThreeThenMore)
{
    add("12345", false);
    ASSERT_EQ(0, begin());
    EXPECT_EQ(DETECT_EAGAIN, detect_re2c_yyfill(&b, &lim, 13, 13));
    EXPECT_EQ(5u, b.lim_off);
    EXPECT_EQ(13u, b.need);

    add("678", false);
    EXPECT_EQ(DETECT_EAGAIN, begin()) << "3 bytes copied, still 5 short";
    EXPECT_EQ(8u, b.lim_off);
    EXPECT_EQ(nullptr, b.data);
    EXPECT_EQ(13u, b.need);
    EXPECT_EQ(0, memcmp(b.buf, "12345678", 8));

    cptr d = add("9abcdefgh", false);
    ASSERT_EQ(0, begin());
    EXPECT_EQ(0u, b.need);
    EXPECT_TRUE(buffered());
    EXPECT_EQ(13, lim - b.pos);
    EXPECT_EQ(5u, b.consumed) << "only the missing bytes are copied";
    EXPECT_EQ(0, memcmp(b.buf, "123456789abcd", 13));

    /* A token of 8 bytes; the next one starts at '9', which was copied
     * from the pending chunk: back to direct reading. */
    b.pos += 8;
    ASSERT_EQ(0, begin());
    EXPECT_FALSE(buffered());
    EXPECT_EQ(d, b.pos);
    EXPECT_EQ(d + 9, lim);
}

TEST_F(Buf, FinalChunkTooShortForTheNeedIsPadded)
{
    add("12345", false);
    ASSERT_EQ(0, begin());
    EXPECT_EQ(DETECT_EAGAIN, detect_re2c_yyfill(&b, &lim, 13, 13));
    add("678", true);
    ASSERT_EQ(0, begin());
    EXPECT_EQ(0u, b.need);
    EXPECT_EQ(13, lim - b.pos);
    EXPECT_EQ(8u, b.lim_off) << "the real input ends here";
    EXPECT_EQ(0, memcmp(b.buf, "12345678\0\0\0\0\0", 13));
}

TEST_F(Buf, EmptyFinalChunkPadsThePendingNeed)
{
    add("ab", false);
    ASSERT_EQ(0, begin(4));
    EXPECT_EQ(DETECT_EAGAIN, detect_re2c_yyfill(&b, &lim, 4, 4));
    detect_re2c_add_data(&b, nullptr, 0, 1);
    ASSERT_EQ(0, begin(4));
    EXPECT_EQ(4, lim - b.pos);
    EXPECT_EQ(0, memcmp(b.pos, "ab\0\0", 4));
    EXPECT_TRUE(detect_re2c_is_padding(&b, b.pos + 2));
}

TEST_F(Buf, MarkersKeepTheirPlaceAcrossBothMoves)
{
    cptr d1 = add("xyabcd", false);
    ASSERT_EQ(0, begin());
    b.pos = b.tok = d1 + 2;
    b.mrk = d1 + 3;    /* 'b' */
    b.ctxmrk = d1 + 5; /* 'd' */
    b.pos = d1 + 6;
    EXPECT_EQ(DETECT_EAGAIN, detect_re2c_yyfill(&b, &lim, 2, 13));
    EXPECT_EQ('b', *b.mrk);
    EXPECT_EQ('d', *b.ctxmrk);
    EXPECT_EQ(b.buf + 1, b.mrk);

    /* A token that starts inside the next chunk returns to it; markers set
     * in the copied bytes follow. */
    cptr d2 = add("efgh", false);
    ASSERT_EQ(0, begin());
    b.pos += 1;
    b.tok = b.pos;        /* 'f', copied from d2 */
    b.mrk = b.pos + 1;    /* 'g' */
    b.ctxmrk = b.buf;     /* stale: before the token */
    detect_re2c_try_direct(&b, &lim);
    EXPECT_FALSE(buffered());
    EXPECT_EQ(d2 + 1, b.tok);
    EXPECT_EQ(d2 + 2, b.mrk);
    EXPECT_EQ(nullptr, b.ctxmrk);
}

TEST_F(Buf, BufferGrowsByDoubling)
{
    add("a", false);
    ASSERT_EQ(0, begin(4));
    EXPECT_EQ(DETECT_EAGAIN, read(2, 4));
    EXPECT_EQ(5u, b.buf_size); /* 1 byte of token + 4 */
    std::vector<uint32_t> sizes{b.buf_size};
    for (int i = 0; i < 40; i++) {
        add("b", false);
        ASSERT_EQ(0, begin(4));
        EXPECT_EQ(DETECT_EAGAIN, read(2, 4));
        if (sizes.empty() || sizes.back() != b.buf_size)
            sizes.push_back(b.buf_size);
    }
    EXPECT_EQ((std::vector<uint32_t>{5, 10, 20, 40, 80}), sizes);
    std::string want(41, 'b');
    want[0] = 'a';
    EXPECT_EQ(want, token());
}

/* ---- the toy lexer over every chunking ---------------------------------- */

/* Lexes the chunks; each chunk is freed as soon as the lexer has asked for
 * the next one, so a reference kept into it would be caught. */
std::string lex(const std::vector<Chunk> &chunks, bool in_string)
{
    toy_lexer lx;
    toy_lexer_init(&lx);
    lx.in_string = in_string;
    std::string out;
    bool done = false;
    for (const Chunk &c : chunks) {
        if (done)
            break;
        std::unique_ptr<char[]> copy(new char[c.bytes.size() + 1]);
        memcpy(copy.get(), c.bytes.data(), c.bytes.size());
        detect_re2c_add_data(&lx.in, copy.get(), c.bytes.size(), c.final);
        for (;;) {
            toy_value v{};
            int t = toy_get_token(&lx, &v);
            if (t == -DETECT_EAGAIN)
                break;
            if (t < 0) {
                out += "ERR";
                out += std::to_string(-t);
                done = true;
                break;
            }
            if (!out.empty())
                out += ' ';
            out += toy_token_name(t);
            if (v.flags & TOY_VALUE_NEEDFREE) {
                out += '(';
                out.append(v.text, v.len);
                out += ')';
            }
            toy_value_free(&v);
            if (t == 0) {
                done = true;
                break;
            }
        }
    }
    toy_lexer_free(&lx);
    return out;
}

struct LexCase {
    const char *name;
    std::string in;
    std::string tokens; /* empty: only compared across chunkings */
    bool in_string;
};

const LexCase lex_cases[] = {
    {"words", "select a,b from t", "SELECT NAME(a) ',' NAME(b) NAME(from) NAME(t) END", false},
    {"keyword_13", "waitfor delay '0:5'", "WAITFOR_DELAY STR(0:5) END", false},
    {"keyword_backtrack", "waitfor dela", "NAME(waitfor) NAME(dela) END", false},
    {"keyword_prefix", "selected or1 or", "NAME(selected) NAME(or1) OR END", false},
    {"trailing_ctx", "f  (1)", "FUNC(f) '(' NUM(1) ')' END", false},
    {"trailing_ctx_fails", "fn   x", "NAME(fn) NAME(x) END", false},
    /* Tokens longer than the 13 bytes of lookahead at a token start are read
     * in place up to a boundary that falls while a marker is set. */
    {"long_trailing_ctx", "function_name_x   (1)", "FUNC(function_name_x) '(' NUM(1) ')' END", false},
    {"long_trailing_ctx_fails", "function_name_x   y", "NAME(function_name_x) NAME(y) END", false},
    {"long_backtrack", "1234567890123456.x", "NUM(1234567890123456) REJECT NAME(x) END", false},
    {"numbers", "1.5 2.x", "NUM(1.5) NUM(2) REJECT NAME(x) END", false},
    {"strings", "'it''s' 'a", "STR(it's) STR(a) END", false},
    {"empty_strings", "'''''' ''", "STR('') STR() END", false},
    {"comment", "-- note\nor -- end", "OR END", false},
    {"nul_inside", std::string("a\0b", 3), "NAME(a) NAME(b) END", false},
    {"nul_in_string", std::string("'a\0b'", 5), std::string("STR(a\0b) END", 12), false},
    {"reject", "x\xe2y", "NAME(x) REJECT NAME(y) END", false},
    {"empty", "", "END", false},
    {"lone_quote", "abc'", "NAME(abc) STR() END", false},
    {"start_in_string", "x'' or' or 1", "STR(x' or) OR NUM(1) END", true},
    {"long_name", std::string(40, 'n') + " 1", "", false},
};

class LexSplit : public ::testing::TestWithParam<LexCase> {};

void expect_same_for_every_chunking(const std::string &in, bool in_string, const std::string &tokens)
{
    std::string whole = lex(cut(in, {}), in_string);
    if (!tokens.empty()) {
        EXPECT_EQ(tokens, whole);
    }
    for (int parts : {2, 3}) {
        for (const auto &cuts : chunkings(in.size(), parts)) {
            for (bool empty_final : {false, true}) {
                auto chunks = cut(in, cuts, empty_final);
                ASSERT_EQ(whole, lex(chunks, in_string)) << show(chunks);
            }
        }
    }
}

TEST_P(LexSplit, TokensDoNotDependOnChunkBoundaries)
{
    const LexCase &c = GetParam();
    expect_same_for_every_chunking(c.in, c.in_string, c.tokens);
}

INSTANTIATE_TEST_SUITE_P(Toy, LexSplit, ::testing::ValuesIn(lex_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ToyLexer, StringPastItsTextLimitIsRejected)
{
    std::string text(TOY_TEXT_MAX, 'x');
    EXPECT_EQ("STR(" + text + ") END", lex(cut("'" + text + "'", {}), false));
    EXPECT_EQ(0u, lex(cut("'y" + text + "'", {}), false).find("REJECT"));
}

} // namespace
