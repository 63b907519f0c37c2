// Accepted sets compared with a second engine (PCRE2, byte mode) on random
// patterns and inputs from the syntax both engines share.
//
// Correspondence: our surrounded automaton fed with begin and end marks is
// an unanchored search; our plain automaton fed without marks is a match of
// the whole text (PCRE2_ANCHORED | PCRE2_ENDANCHORED).  The dot is DOTALL,
// '$' is DOLLAR_ENDONLY, and case folding is ASCII-only on both sides.
// Anchors appear only at the ends of top-level alternatives, where '^' and
// '$' mean the same in both engines, and only in the search mode.
#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvex_test_patterns.h"
#include "orvex_test_util.h"

namespace {

class Pcre {
public:
    Pcre(const std::string &pattern, bool ci)
    {
        int err = 0;
        PCRE2_SIZE off = 0;
        uint32_t opts = PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY | (ci ? PCRE2_CASELESS : 0);
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts,
                              &err, &off, nullptr);
        if (code_)
            data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~Pcre()
    {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }
    bool ok() const { return code_ && data_; }

    // 1 match, 0 no match, -1 an error of the engine (such as its own
    // backtracking limit).
    int match(const std::string &text, bool whole) const
    {
        uint32_t opts = whole ? PCRE2_ANCHORED | PCRE2_ENDANCHORED : 0;
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, opts,
                             data_, nullptr);
        if (rc >= 0)
            return 1;
        return rc == PCRE2_ERROR_NOMATCH ? 0 : -1;
    }

private:
    pcre2_code *code_ = nullptr;
    pcre2_match_data *data_ = nullptr;
};

void run_differential(bool whole, uint32_t seed)
{
    orvex_test::PatternGenerator gen(seed);
    int pairs = 0, matched = 0;
    for (int round = 0; round < 1000; ++round) {
        bool ci = round % 3 == 2;
        std::string pattern = gen.pattern(!whole);
        Pcre ref(pattern, ci);
        ASSERT_TRUE(ref.ok()) << "the reference refused [" << orvex_test::show(pattern) << "]";
        auto sc = orvex_test::compile(pattern, {.surround = !whole, .ci = ci, .flags = uint32_t(round & 1)});
        ASSERT_TRUE(sc) << "pattern [" << orvex_test::show(pattern) << "] errno " << errno;
        for (int i = 0; i < 12; ++i) {
            std::string text = gen.input();
            int expect = ref.match(text, whole);
            if (expect < 0)
                continue;
            bool got = whole ? orvex_test::accepts_plain(sc.get(), text)
                             : orvex_test::accepts_marked(sc.get(), text);
            ASSERT_EQ(got, expect == 1) << "pattern [" << orvex_test::show(pattern) << "] ci " << ci << " text ["
                                        << orvex_test::show(text) << "]";
            ++pairs;
            matched += expect == 1;
        }
    }
    EXPECT_GE(pairs, 10000);
    // Both answers must be common, or the comparison says little.
    EXPECT_GT(matched, pairs / 20);
    EXPECT_LT(matched, pairs - pairs / 20);
}

TEST(Differential, SearchAnywhereMatchesPcre2)
{
    run_differential(false, 7);
}

TEST(Differential, WholeTextMatchesPcre2)
{
    run_differential(true, 11);
}

// Long counted repetitions: their copies sit side by side in the automaton
// and the subset construction handles them as spans of states, so texts
// long enough to run through every copy, and past the last one, are fed.
TEST(Differential, LongCountsMatchPcre2)
{
    static const char *const kPatterns[] = {
        "a{5,12}",        "[ab]{3,9}c",   "(ab|c){4,10}",  "(a.){3,8}b",   ".{2,9}ab.{1,6}",
        "(a{2,3}b){3,5}", "(a|bc?){6}",   "x(ab){3,}",     "[^a]{4,11}a",  "(a|b)*a(a|b){5}",
        "(abc){0,7}x",    "(a|b|c){9}",   "((ab){2}c){3}", "(a?b){4,8}",   "c.{0,14}c",
        "(a|b)(b|c)(c|a)x", "a?b?c?a?x",  "(a|bc|cab){2,7}", "((a|b)c?){3,6}x",
    };
    std::mt19937 rng(5);
    for (const char *pattern : kPatterns) {
        for (bool whole : {false, true}) {
            Pcre ref(pattern, false);
            ASSERT_TRUE(ref.ok()) << pattern;
            auto sc = orvex_test::compile(pattern, {.surround = !whole});
            ASSERT_TRUE(sc) << pattern << " errno " << errno;
            for (int i = 0; i < 400; ++i) {
                std::string text;
                for (int n = std::uniform_int_distribution<int>(0, 40)(rng); n > 0; --n)
                    text += "abcx"[std::uniform_int_distribution<int>(0, i % 2 ? 1 : 3)(rng)];
                int expect = ref.match(text, whole);
                if (expect < 0)
                    continue;
                bool got = whole ? orvex_test::accepts_plain(sc.get(), text)
                                 : orvex_test::accepts_marked(sc.get(), text);
                ASSERT_EQ(got, expect == 1) << "pattern [" << pattern << "] whole " << whole << " text [" << text
                                            << "]";
            }
        }
    }
}

}  // namespace
