/*
 * The SQL detector: its lexer on its own (token streams, texts, flags,
 * limits), the detector's answers per context type, and hostile input.
 * Every input is also cut into chunks at every position (and byte by byte):
 * token streams and answers must not depend on where chunks end.
 */
#include <errno.h>
#include <stdio.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqli/sqli.h"
#include "vexa.h"
#include "vexa_detect.h"
#include "vexa_test_util.h"

using vexa_test::Chunk;
using vexa_test::chunkings;
using vexa_test::cut;
using vexa_test::dump_results;
using vexa_test::feed;
using vexa_test::Outcome;
using vexa_test::run_detector;
using vexa_test::results_of;
using vexa_test::show;

namespace {

enum { DATA = 0, STR = 1, RCE = 2, DATA_NUM = 3, STR_NUM = 4, RCE_NUM = 5 };

/* Token numbers the tests look at (the grammar's terminals). */
enum { T_DATA = 263, T_NAME = 264, T_OPERATOR = 265, T_NUM = 266, T_REJECT = 374 };

std::string escaped(const char *p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

/* ---- the lexer on its own ---------------------------------------------- */

/* A token as the tests print it: keywords by their canonical text, one-
 * character tokens as themselves, the others as KIND(text). */
std::string token_str(int tok, const sqli_value &v)
{
    std::string s = sqli_token_name(tok);
    if (tok == T_DATA || tok == T_NAME || tok == T_OPERATOR || tok == T_NUM)
        s += "(" + escaped(v.text, v.len) + ")";
    return s;
}

struct Lexed {
    std::string tokens;      /* space-separated token_str */
    std::vector<sqli_value> values; /* texts freed; kind, flags and len kept */
};

/* Lexes the chunks as one context type would: after each chunk until the
 * lexer waits for more, and after the final one until the end. */
Lexed lex(const std::vector<Chunk> &chunks, bool numeric, bool in_string = false)
{
    Lexed out;
    sqli_ctx st{};
    detect_re2c_init(&st.in);
    sqli_lexer_reset(&st);
    st.numeric = numeric;
    st.in_string = in_string;
    bool done = false;
    for (const Chunk &c : chunks) {
        if (done)
            break;
        std::vector<char> copy(c.bytes.begin(), c.bytes.end());
        detect_re2c_add_data(&st.in, copy.data(), copy.size(), c.final);
        for (;;) {
            sqli_value v = sqli_none();
            int tok = sqli_get_token(&st, &v);
            if (tok == -DETECT_EAGAIN && !c.final)
                break;
            if (tok == -DETECT_EAGAIN)
                tok = 0;
            if (tok < 0) {
                out.tokens += " ERROR" + std::to_string(tok);
                done = true;
                break;
            }
            if (!out.tokens.empty())
                out.tokens += ' ';
            out.tokens += token_str(tok, v);
            sqli_value kept = v;
            kept.text = nullptr;
            out.values.push_back(kept);
            sqli_value_free(&v);
            if (tok == 0 || tok == T_REJECT) {
                done = true;
                break;
            }
        }
    }
    sqli_lexer_free(&st);
    sqli_arena_free(&st.texts);
    detect_re2c_free(&st.in);
    return out;
}

std::string lex_whole(const std::string &in, bool numeric, bool in_string = false)
{
    return lex(cut(in, {}), numeric, in_string).tokens;
}

/* Every cut into two and three chunks (three only for short inputs), byte
 * by byte, and with the final flag on an extra empty chunk. */
std::vector<std::vector<Chunk>> all_cuts(const std::string &in)
{
    std::vector<std::vector<Chunk>> out;
    for (int parts : {2, 3}) {
        if (parts == 3 && in.size() > 40)
            break;
        for (const auto &cuts : chunkings(in.size(), parts)) {
            out.push_back(cut(in, cuts));
            out.push_back(cut(in, cuts, true));
        }
    }
    return out;
}

void expect_split_invariant_lex(const std::string &in, bool numeric, bool in_string = false)
{
    std::string whole = lex_whole(in, numeric, in_string);
    for (const auto &chunks : all_cuts(in))
        ASSERT_EQ(whole, lex(chunks, numeric, in_string).tokens) << show(chunks);
}

struct LexCase {
    const char *in;
    const char *plain;   /* without the numeric flag */
    const char *numeric; /* with it; nullptr: the same */
};

const LexCase lex_cases[] = {
    /* keywords, canonical texts, names that only begin like keywords */
    {"SeLeCt", "SELECT END", nullptr},
    {"selected select_1 select1 select$x", "NAME(selected) NAME(select_1) NAME(select1) SELECT NAME($x) END", nullptr},
    {"EXEC EXECUTE EXISTS exist data database DATA2 or2", "EXECUTE EXECUTE NAME(EXISTS) EXIST DATA2 DATABASE NAME(DATA2) NAME(or2) END", nullptr},
    {"Low_Priority low_priorityx", "LOW_PRIORITY NAME(low_priorityx) END", nullptr},
    {"&& || | & ! <> != % ^ <=>", "AND OR2 OPERATOR(|) OPERATOR(&) OPERATOR(!) OPERATOR(<>) OPERATOR(!=) OPERATOR(%) OPERATOR(^) OPERATOR(<=>) END", nullptr},
    {"a<=b a=b a=<b", "NAME(a) OPERATOR(<=) NAME(b) NAME(a) = NAME(b) NAME(a) = OPERATOR(<) NAME(b) END", nullptr},
    {"* + - / ( ) , : ; = { } ~ .", "* + - OPERATOR(/) ( ) , : ; = { } ~ . END", nullptr},
    {"@@version $x a$b#c x#y", "NAME(@@version) NAME($x) NAME(a$b#c) NAME(x#y) END", nullptr},
    /* quoting */
    {"'it''s'", "DATA(it's) END", nullptr},
    {"'abc", "DATA(abc) END", nullptr},
    {"\"a\"\"b\" `c``d` [e f] []", "DATA(a\"b) DATA(c`d) NAME(e f) NAME() END", nullptr},
    {"'a\\'", "DATA(a\\) END", nullptr},
    {"N'a' n'b' X'cd' x'ef'", "DATA(a) DATA(b) DATA(cd) DATA(ef) END", nullptr},
    {"b'101' B'1'x 0b'11' 0b101 0b2 b'2'", "DATA(0b101) DATA(0b1) NAME(x) DATA(0b11) DATA(0b101) NUM(0) NAME(b2) NAME(b) DATA(2) END",
     "DATA(0b101) DATA(0b1) NAME(x) DATA(0b11) DATA(0b101) NAME(0b2) NAME(b) DATA(2) END"},
    {"0x1fg 0XAB", "NUM(0x1f) NAME(g) NUM(0xAB) END", nullptr},
    {"_utf8'a' _LATIN1  'b' _latin7\t'c' _utf8x _utf8 x _utf8,", "DATA(a) DATA(b) DATA(c) NAME(_utf8x) NAME(_utf8) NAME(x) NAME(_utf8) , END", nullptr},
    {"_utf8", "NAME(_utf8) END", nullptr},
    /* numbers */
    {"1 1.5 .5 1. 1e5 1.5e3 1E2", "NUM(1) NUM(1.5) NUM(.5) NUM(1.) NUM(1e5) NUM(1.5e3) NUM(1E2) END", nullptr},
    {"1e+3 1e5.3 1e.2 1.2.3", "NUM(1e) + NUM(3) . NUM(3) . NUM(2) NUM(1.2) NUM(.3) END", nullptr},
    {"1abc 1e5x 2_ 3$", "NUM(1) NAME(abc) NUM(1e5) NAME(x) NUM(2) NAME(_) NUM(3) NAME($) END",
     "NAME(1abc) NUM(1e5) NAME(x) NAME(2_) NAME(3$) END"},
    {"1ex", "NUM(1e) NAME(x) END", "NAME(1ex) END"},
    {"t.5 t.a", "NAME(t) NUM(.5) NAME(t) . NAME(a) END", "NAME(t) . NUM(5) NAME(t) . NAME(a) END"},
    {"\\N \\N, \\Nx \\5", "NAME() NAME() , NUM(\\) NAME(Nx) NUM(\\5) END", "NAME() NAME() , NAME(\\Nx) NUM(\\5) END"},
    /* comments and executable comments */
    {"1 -- x\n2", "NUM(1) NUM(2) END", nullptr},
    {"1+--x\n2", "NUM(1) + NUM(2) END", nullptr},
    {"1+-- x", "NUM(1) + END", nullptr},
    {"1 # x\r2 /* y */ 3 /* z", "NUM(1) NUM(2) NUM(3) END", nullptr},
    {"/*!50000select*/1", "NUM(50000) SELECT NUM(1) END", "NAME(50000select) NUM(1) END"},
    {"+/*!50000select*/1", "+ SELECT NUM(1) END", nullptr},
    {"1<>/*!12345union*/", "NUM(1) OPERATOR(<>) UNION END", nullptr},
    {"/*M!100000 select*/ +/*M!5 or*/", "SELECT + OR END", nullptr},
    {"1 */ 2 +*/3 <*/4", "NUM(1) NUM(2) + NUM(3) OPERATOR(<) NUM(4) END", nullptr},
    {"-/**/-", "- - END", nullptr},
    /* bytes: white space, zero bytes, UTF-8 */
    {"\x01\x1f \x7f\x80\x81\x88\x8d\x8f\x90\x98\x9d\xa0\xc2\xa0" "1", "NUM(1) END", nullptr},
    {"\xc3\xa9t\xc3\xa9 a\xc3\xa9", "NAME(\\xc3\\xa9t\\xc3\\xa9) NAME(a\\xc3\\xa9) END", nullptr},
    {"select\xc3\xa9", "SELECT NAME(\\xc3\\xa9) END", nullptr},
    {"1 \xe2\x80\x99", "NUM(1) REJECT", nullptr},
    {"\xf0\x9f\x98\x80", "REJECT", nullptr},
    {"\x82", "REJECT", nullptr},
    {"\xc3(", "REJECT", nullptr},
    {"a ?", "NAME(a) REJECT", nullptr},
    {"a ]", "NAME(a) REJECT", nullptr},
    {"'\xe2\x80\x99?]'", "DATA(\\xe2\\x80\\x99?]) END", nullptr},
    {"", "END", nullptr},
};

TEST(SqliLexer, TokenStreams)
{
    for (const LexCase &c : lex_cases) {
        for (bool numeric : {false, true}) {
            const char *want = numeric && c.numeric ? c.numeric : c.plain;
            EXPECT_EQ(want, lex_whole(c.in, numeric)) << escaped(c.in, strlen(c.in))
                                                      << (numeric ? " (numeric)" : "");
            expect_split_invariant_lex(c.in, numeric);
        }
    }
}

TEST(SqliLexer, ZeroBytesInsideTheInput)
{
    /* Skipped between tokens, kept in strings, the end of a comment. */
    const std::string in("1\0" "2 'a\0b' -- c\0" "3", 17);
    EXPECT_EQ("NUM(1) NUM(2) DATA(a\\x00b) NUM(3) END", lex_whole(in, false));
    expect_split_invariant_lex(in, false);
}

TEST(SqliLexer, StartInsideAString)
{
    struct { const char *in, *want; } cases[] = {
        {"x' or 1", "DATA(x) OR NUM(1) END"},
        {"' or 1=1", "DATA() OR NUM(1) = NUM(1) END"},
        {"a''b\"\"c``d\"e", "DATA(a'b\"c`d) NAME(e) END"},
        {"a`", "DATA(a) END"},
        {"tbl] or 1", "NAME(tbl) OR NUM(1) END"},
        {"admin", "DATA(admin) END"},
        {"", "DATA() END"},
        {"x\xe2'\xe2", "DATA(x\\xe2) REJECT"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.want, lex_whole(c.in, false, true)) << c.in;
        expect_split_invariant_lex(c.in, false, true);
    }
}

TEST(SqliLexer, ValueTextsAndFlags)
{
    const uint32_t I = SQLI_VALUE_INSTR, RD = SQLI_VALUE_READ, W = SQLI_VALUE_WRITE,
                   OWN = SQLI_VALUE_NEEDFREE;
    struct { const char *in; uint64_t len; uint32_t flags; } cases[] = {
        {"SeLeCt", 6, RD | I},
        {"delete", 6, W | I}, {"DROP", 4, W | I}, {"exec", 7, W | I},
        {"insert", 6, W | I}, {"update", 6, W | I},
        {"or", 2, I}, {"&&", 3, I}, {"||", 3, I}, {"data", 5, I}, {"union", 5, I},
        {"(", 1, I}, {"*", 1, I}, {"<=", 2, I | OWN},
        {"'abc'", 3, OWN}, {"abc", 3, OWN}, {"12", 2, OWN},
    };
    for (const auto &c : cases) {
        Lexed l = lex(cut(c.in, {}), false);
        ASSERT_EQ(2u, l.values.size()) << c.in;
        EXPECT_EQ(c.len, l.values[0].len) << c.in;
        EXPECT_EQ(c.flags, l.values[0].flags) << c.in;
    }
}

TEST(SqliLexer, TokenLengthLimits)
{
    struct { std::string prefix, fill, suffix; size_t max; const char *kind; } cases[] = {
        {"", "a", "", 256, "NAME"},
        {"", "1", "", 256, "NUM"},
        {"0b", "1", "", 256, "DATA"},
        {"0x", "f", "", 2048, "NUM"},
        {"'", "a", "'", 1024, "DATA"},
        {"\"", "a", "\"", 1024, "DATA"},
        {"[", "a", "]", 1024, "NAME"},
        {"1 ", "<", " 2", 1024, "OPERATOR"},
    };
    for (const auto &c : cases) {
        /* The text holds what follows the prefix ("0b" and "0x" are text). */
        size_t text_prefix = (c.prefix == "0b" || c.prefix == "0x") ? 2 : 0;
        for (size_t n : {c.max - text_prefix, c.max - text_prefix + 1}) {
            std::string in = c.prefix + std::string(n, c.fill[0]) + c.suffix;
            bool fits = n + text_prefix <= c.max;
            for (const auto &chunks : {cut(in, {}), cut(in, {in.size() / 2}), cut(in, {1, in.size() - 1})}) {
                std::string got = lex(chunks, false).tokens;
                EXPECT_EQ(fits, got.find("REJECT") == std::string::npos)
                    << c.kind << " of " << n + text_prefix << " bytes, cut " << chunks.size();
                if (fits) {
                    EXPECT_NE(std::string::npos, got.find(std::string(c.kind) + "(")) << c.kind;
                }
            }
        }
    }
    /* The first token of a str context is a string of at most 1024 bytes. */
    EXPECT_EQ(std::string::npos, lex_whole(std::string(1024, 'a') + "'", false, true).find("REJECT"));
    EXPECT_EQ("REJECT", lex_whole(std::string(1025, 'a') + "'", false, true));
}

/* The quiet scan knows the keywords by their spellings: a single word is
 * quiet exactly when the lexer reads it as a name.  The words: every
 * keyword text in three cases, without its digits (DATA2), every prefix of
 * it (EXEC of EXECUTE) and every word of two letters. */
TEST(SqliLexer, QuietScanKnowsEveryKeywordSpelling)
{
    std::vector<std::string> words;
    for (char a = 'a'; a <= 'z'; a++)
        for (char b = 'a'; b <= 'z'; b++)
            words.push_back(std::string{a, b});
    size_t keywords = 0;
    for (int tok = 1; tok < T_REJECT; tok++) {
        std::string text = sqli_token_name(tok);
        if (text.size() < 2 || text == "?" || tok == T_DATA || tok == T_NAME || tok == T_OPERATOR || tok == T_NUM)
            continue;
        keywords++;
        std::string lower, letters;
        for (char c : text) {
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!std::isdigit(static_cast<unsigned char>(c)))
                letters += lower.back();
        }
        for (size_t n = 2; n < letters.size(); n++)
            words.push_back(letters.substr(0, n));
        std::string mixed = letters;
        for (size_t i = 0; i < mixed.size(); i += 2)
            mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
        for (const std::string &w : {text, lower, letters, mixed})
            words.push_back(w);
    }
    EXPECT_GT(keywords, 100u);
    size_t named = 0;
    for (const std::string &w : words) {
        const bool name = lex_whole(w, false) == "NAME(" + w + ") END";
        named += name ? 1 : 0;
        EXPECT_EQ(name, sqli_input_is_quiet(reinterpret_cast<const unsigned char *>(w.data()), w.size()))
            << w << " lexes as " << lex_whole(w, false);
    }
    EXPECT_GT(named, 600u);
}

/* ---- the detector ------------------------------------------------------ */

Outcome run(const std::vector<Chunk> &chunks, std::vector<uint32_t> disabled = {})
{
    return run_detector("sqli", chunks, disabled);
}

struct Sqli : vexa_test::Registry {};

/* The context types an example names, and what each must answer; the
 * results are checked where the example states them. */
struct Example {
    const char *in;
    int type;
    int attack;
    const char *results; /* nullptr: not checked */
};

const Example examples[] = {
    {"1", DATA, 0, nullptr},
    {"1 union select 1", DATA, 1, "INSTR{SELECT:1}1 READ{SELECT:1}1"},
    {"1 or 1", DATA, 1, "INSTR{OR:1}1"},
    {"1=1", DATA, 0, nullptr},
    {"hello world", DATA, 0, nullptr},
    {"1;drop table x", DATA, 1, "INSTR{DROP:1,TABLE:1}2 WRITE{DROP:1}1"},
    {"1) or (1", DATA, 1, nullptr},
    {"1 waitfor delay '0:0:5'", DATA, 1, "INSTR{DELAY:1,WAITFOR:1}2 | DATA=0:0:5"},
    {"select", DATA, 0, nullptr},
    {"1 order by 1", DATA, 1, "INSTR{BY:1,ORDER:1}2"},
    {"1<=2", DATA, 0, ""},
    {"-1", DATA, 0, nullptr},
    {"1,2", DATA, 0, nullptr},
    {"x' or 1", STR, 1, "INSTR{OR:1}1"},
    {"' or 1=1", STR, 1, nullptr},
    {"admin'", STR, 0, nullptr},
    {"x", STR, 0, nullptr},
    {"select 1", RCE, 1, nullptr},
    {"select * from t where a=1", RCE, 1, "INSTR{*:1,FROM:1,SELECT:1,WHERE:1}4 READ{SELECT:1}1"},
    {"set x", RCE, 0, ""},
    {"hello", RCE, 0, nullptr},
};

TEST_F(Sqli, ExamplesInEveryChunking)
{
    for (const Example &e : examples) {
        Outcome whole = run(cut(e.in, {}));
        EXPECT_EQ(e.attack, whole.attack[e.type]) << e.in << whole;
        if (e.results) {
            EXPECT_EQ(e.results, whole.results[e.type]) << e.in;
        }
        for (const auto &chunks : all_cuts(e.in))
            ASSERT_EQ(whole, run(chunks)) << show(chunks);
    }
}

TEST_F(Sqli, AnswersComeOnlyWithTheFinalChunk)
{
    detect_ctx *ctx = detect_create("sqli");
    ASSERT_EQ(0, detect_start(ctx));
    ASSERT_EQ(0, detect_add_data(ctx, "1 union select 1", 16, 0));
    EXPECT_EQ(0, detect_has_attack(ctx, DATA));
    ASSERT_EQ(0, detect_add_data(ctx, "", 0, 1));
    EXPECT_EQ(1, detect_has_attack(ctx, DATA));

    /* Stopped and started again, the same input gives the same answers. */
    ASSERT_EQ(0, detect_stop(ctx));
    EXPECT_EQ("", dump_results(results_of(ctx, DATA)));
    ASSERT_EQ(0, detect_start(ctx));
    ASSERT_EQ(0, detect_add_data(ctx, "1 union select 1", 16, 1));
    EXPECT_EQ(1, detect_has_attack(ctx, DATA));
    detect_destroy(ctx);
}

TEST_F(Sqli, DisabledAndRejectedTypesAnswerNo)
{
    Outcome r = run(cut("1 or 1", {}), {DATA});
    EXPECT_EQ(0, r.attack[DATA]);
    EXPECT_EQ("", r.results[DATA]) << "never parsed";
    EXPECT_EQ(1, r.attack[DATA_NUM]);

    /* Keywords recorded before a lexer rejection do not count. */
    r = run(cut("1 or 1 ?", {}));
    EXPECT_EQ(0, r.attack[DATA]);
    EXPECT_EQ("INSTR{OR:1}1", r.results[DATA]);
}

TEST_F(Sqli, NumericTypesReadLeadingNumbersAsNames)
{
    /* 1or and 1abc are names for the _num types, a number and a word for
     * the others. */
    Outcome r = run(cut("1or 1", {}));
    EXPECT_EQ(1, r.attack[DATA]);
    EXPECT_EQ(0, r.attack[DATA_NUM]) << r;
    r = run(cut("1abc or 1", {}));
    EXPECT_EQ(0, r.attack[DATA]);
    EXPECT_EQ(1, r.attack[DATA_NUM]) << r;
}

TEST_F(Sqli, FinishCallbackOnlyForFinishesByAToken)
{
    detect_ctx *ctx = detect_create("sqli");
    vexa_test::Finishes f;
    f.answer = 7;
    f.attach(ctx);
    ASSERT_EQ(0, detect_start(ctx));
    /* SELECT ends the data parse at its first token: that finish passes
     * the callback's answer on at once, before the other types saw the
     * chunk.  (The chunk is longer than the lexer's lookahead, so that the
     * token is read before the final chunk.) */
    const char in[] = "select 1 from t where 1=1";
    EXPECT_EQ(7, detect_add_data(ctx, in, sizeof in - 1, 0));
    ASSERT_EQ(1u, f.seen.size());
    EXPECT_EQ(DATA, static_cast<int>(f.seen[0].first));
    EXPECT_EQ(5u, f.seen[0].second);

    /* Finishes at the end of the input pass nothing on. */
    f.answer = 0;
    EXPECT_EQ(0, detect_add_data(ctx, "", 0, 0));
    f.answer = 9;
    detect_ctx_disable(ctx, STR);
    EXPECT_EQ(0, detect_add_data(ctx, "", 0, 1));
    EXPECT_EQ(6u, f.seen.size());
    EXPECT_EQ(0u, f.seen.back().second);
    detect_destroy(ctx);
}

TEST_F(Sqli, StopFinishesRunningTypes)
{
    detect_ctx *ctx = detect_create("sqli");
    uint32_t calls = 0;
    ctx->finish_cb = [](detect_ctx *, uint32_t, uint32_t, void *u) {
        ++*static_cast<uint32_t *>(u);
        return 0;
    };
    ctx->finish_data = &calls;
    ASSERT_EQ(0, detect_start(ctx));
    /* Inside a string, a name, a comment: texts and stacks are pending. */
    ASSERT_EQ(0, detect_add_data(ctx, "1 or (select 'abc", 17, 0));
    ASSERT_EQ(0, detect_stop(ctx));
    EXPECT_EQ(6u, calls);
    detect_destroy(ctx);
}

/* ---- hostile input ------------------------------------------------------ */

TEST_F(Sqli, TenThousandOpeningParentheses)
{
    const std::string in(10000, '(');
    for (const auto &chunks : {cut(in, {}), cut(in, {4999}), cut(in, {1, 5000, 9999})}) {
        detect_ctx *ctx = detect_create("sqli");
        ASSERT_EQ(0, detect_start(ctx));
        ASSERT_EQ(0, feed(ctx, chunks));
        for (uint32_t i = 0; i < 6; i++) {
            EXPECT_EQ(0, detect_has_attack(ctx, i)) << i;
            EXPECT_TRUE(results_of(ctx, i)->flags & DETECT_TYPE_REJECTED) << i;
        }
        detect_destroy(ctx);
    }
    /* Nested a little less deep, the parse goes on. */
    Outcome r = run(cut(std::string(3000, '(') + "1) or 1", {}));
    EXPECT_EQ(1, r.attack[DATA]);
}

TEST_F(Sqli, VeryLongTokens)
{
    const size_t n = 1 << 20;
    const std::string inputs[] = {
        std::string(n, 'a'),                          /* name past its limit */
        "'" + std::string(n, 'a') + "'",              /* string past its limit */
        "1 or 1 -- " + std::string(n, 'x'),           /* comment: no limit */
        "1 or 1 /*" + std::string(n, '*'),
        std::string(n, ' ') + "1 or 1",               /* white space */
        "1 " + std::string(n, '<') + " 1",            /* operator run */
        std::string(n, '1'),                          /* number */
        "0x" + std::string(n, 'f'),
    };
    const int want[] = {0, 0, 1, 1, 1, 0, 0, 0};
    for (size_t k = 0; k < sizeof(want) / sizeof(want[0]); k++) {
        const std::string &in = inputs[k];
        for (const auto &chunks : {cut(in, {}), cut(in, {1, in.size() / 3, in.size() - 7})}) {
            Outcome r = run(chunks);
            EXPECT_EQ(want[k], r.attack[DATA]) << "input " << k;
        }
    }
    /* Many adjacent strings are joined into one value. */
    std::string joined;
    for (int i = 0; i < 20000; i++)
        joined += "'ab' ";
    Outcome r = run(cut("1 union select " + joined, {}));
    EXPECT_EQ(1, r.attack[DATA]);
}

/* Token texts stay where the lexer built them for the whole input, and
 * adjacent strings are joined where they lie: a text that outgrows its
 * block moves to the next one, and a join whose parts are not side by side
 * is copied.  Names before the strings put the block ends at every offset
 * of the strings; the joined value must be whole, whether the input comes
 * in one chunk or in pieces, and in a context reused input after input. */
TEST_F(Sqli, JoinedStringsAcrossTextBlocks)
{
    detect_ctx *ctx = detect_create("sqli");
    ASSERT_NE(nullptr, ctx);
    std::mt19937 rng(7);
    for (size_t pad = 0; pad < 700; pad += 1 + rng() % 9) {
        std::string in = "select " + std::string(1 + pad % 200, 'n');
        for (size_t left = pad; left > 200; left -= 200)
            in += ", " + std::string(200, 'm');
        in += "; waitfor delay";
        std::string joined;
        const size_t strings = 1 + rng() % 60;
        for (size_t k = 0; k < strings; k++) {
            const std::string part(1 + rng() % 40, static_cast<char>('a' + k % 26));
            in += " '" + part + "'";
            joined += part;
        }
        const std::vector<size_t> pieces = {in.size() / 3, in.size() / 2};
        for (const auto &chunks : {cut(in, {}), cut(in, pieces)}) {
            Outcome fresh = run(chunks);
            EXPECT_EQ(1, fresh.attack[RCE]) << show(chunks);
            const std::string &r = fresh.results[RCE];
            const std::string want = "| DATA=" + joined;
            EXPECT_EQ(want, r.substr(r.size() < want.size() ? 0 : r.size() - want.size())) << show(chunks);
            ASSERT_EQ(0, detect_start(ctx));
            ASSERT_EQ(0, feed(ctx, chunks));
            for (uint32_t i = 0; i < detect_ctx_count(ctx); i++) {
                EXPECT_EQ(fresh.attack[i], detect_has_attack(ctx, i)) << show(chunks) << " type " << i;
                EXPECT_EQ(fresh.results[i], dump_results(results_of(ctx, i))) << show(chunks) << " type " << i;
            }
            ASSERT_EQ(0, detect_stop(ctx));
        }
    }
    detect_destroy(ctx);
}

/* One context started, fed and stopped input after input (as a flow keeps
 * its contexts) answers every input as a fresh context does: nothing of an
 * earlier input (texts, result nodes, parser state) shows in a later one. */
TEST_F(Sqli, ReusedContextAnswersAsFreshOnes)
{
    std::vector<std::string> inputs;
    for (const Example &e : examples)
        inputs.push_back(e.in);
    std::mt19937 rng(99);
    static const char *const pieces[] = {
        "select ", "union ", "1 ", "or ", "'a' ", "'b''c' ", "x.y ", "t.* ", "(", ")", ";",
        "waitfor delay '0:0:5' ", "declare @x int ", "top 5 ", "exec p a=b ", "\\N ", "1abc ",
        "-- c\n", "/*!50000 select*/ ", "\xc3\xa9 ", "",
    };
    for (int k = 0; k < 300; k++)
        inputs.push_back(vexa_test::random_value(rng, pieces, 24));
    inputs.push_back(std::string(5000, 'a'));
    inputs.push_back("1 union select " + std::string(3000, 'x') + ", 'a' 'b' 'c'");
    detect_ctx *ctx = detect_create("sqli");
    ASSERT_NE(nullptr, ctx);
    for (int pass = 0; pass < 2; pass++) {
        for (const std::string &in : inputs) {
            const std::vector<Chunk> chunks = pass == 0 ? cut(in, {}) : vexa_test::random_cut(rng, in, false);
            const Outcome fresh = run(chunks);
            ASSERT_EQ(0, detect_start(ctx));
            ASSERT_EQ(0, feed(ctx, chunks));
            Outcome reused;
            for (uint32_t i = 0; i < detect_ctx_count(ctx); i++) {
                reused.attack.push_back(detect_has_attack(ctx, i));
                reused.results.push_back(dump_results(results_of(ctx, i)));
            }
            ASSERT_EQ(0, detect_stop(ctx));
            EXPECT_EQ(fresh, reused) << escaped(in.data(), in.size());
        }
    }
    detect_destroy(ctx);
}

/* Random bytes, and random soups of SQL tokens that drive the grammar deep
 * into its states and error recovery: whatever the chunking, the same
 * answers and results, and nothing leaks or reads past a chunk. */
/* A numeric type takes its twin's answer for an input that comes whole and
 * that the lexer reads alike with and without `numeric`; cut in two, every
 * type lexes and parses it.  Both give the same answers and results, also
 * for the inputs at the edges of that condition (a `.`, a digit or a
 * backslash before a word start or before other bytes). */
TEST_F(Sqli, TwinsAnswerAlikeWholeAndCut)
{
    static const char *const inputs[] = {
        "1 union select 1", "1 or 1=1", "' or '1'='1", "x' or 1 --", "1abc union select 1",
        "1_a or 1", "1$a or 1", "1@a or 1", "1#a or 1", "1 a or 1", "1e5 or 1", "1e5x or 1",
        "1ex or 1", "\\N or 1", "\\ N or 1", "a\\", "1\\", "a.b or 1", "1.5 or 1", "a .b",
        "select name from users", "drop table users; select 1", "field9", "value 71271",
        "leave it at the door 372", "", " ", "1", "42", "1'", "1) or (1", "1;drop table x",
        "\xc3\xa9 or 1", "1\xc3\xa9 or 1", "x' union all select 1,2,3 -- -",
    };
    for (const char *in : inputs) {
        const std::string s(in);
        Outcome whole = run(cut(s, {}));
        for (size_t at = 1; at < s.size(); at++)
            EXPECT_EQ(whole, run(cut(s, {at}))) << escaped(s.data(), s.size()) << " cut at " << at;
        const Outcome alone = run(cut(s, {}), {0, 1, 2});
        for (size_t i = 3; i < 6; i++) {
            EXPECT_EQ(whole.attack[i], alone.attack[i]) << escaped(s.data(), s.size()) << " type " << i << " alone";
            EXPECT_EQ(whole.results[i], alone.results[i]) << escaped(s.data(), s.size()) << " type " << i << " alone";
        }
    }
}

TEST_F(Sqli, RandomInputIsSplitInvariant)
{
    static const char *const words[] = {
        "select", "union", "all", "from", "where", "or", "and", "not", "in", "(", ")", "(", ")",
        ",", ";", "=", "*", "+", "-", ".", ":", "1", "'a'", "x", "t.c", "order", "by", "group",
        "having", "limit", "case", "when", "then", "else", "end", "is", "null", "like", "exec",
        "drop", "table", "insert", "into", "values", "waitfor", "delay", "begin", "if", "declare",
        "{", "}", "<=", "||", "/*", "*/", "--", "\n", "'", "\"", "@@v", "0x1f", "1e5", "as", "on",
        "join", "left", "distinct", "top", "for", "xml", "path", "update", "set", "delete", "call",
    };
    std::mt19937 rng(20240611);
    for (int round = 0; round < 400; round++) {
        std::string in;
        if (round % 2 == 0) {
            size_t len = rng() % 120;
            for (size_t i = 0; i < len; i++)
                in += static_cast<char>(rng() % 256);
        } else {
            size_t len = rng() % 40;
            for (size_t i = 0; i < len; i++) {
                in += words[rng() % (sizeof(words) / sizeof(words[0]))];
                in += ' ';
            }
        }
        Outcome whole = run(cut(in, {}));
        std::vector<size_t> cuts;
        for (size_t c = 1; c < in.size(); c++)
            if (rng() % 4 == 0)
                cuts.push_back(c);
        ASSERT_EQ(whole, run(cut(in, cuts))) << escaped(in.data(), in.size());
        if (in.size() < 60) {
            ASSERT_EQ(whole, run(cut(in, chunkings(in.size(), 1).back())))
                << escaped(in.data(), in.size());
        }
    }
}

} // namespace
