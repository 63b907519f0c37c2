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

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string pattern(bool anchors)
    {
        std::string out;
        for (int i = 0, n = pick(4) == 0 ? 2 : 1; i < n; ++i) {
            if (i)
                out += "|";
            if (anchors && pick(4) == 0)
                out += "^";
            out += concatenation(3);
            if (anchors && pick(4) == 0)
                out += "$";
        }
        return out;
    }

    std::string input()
    {
        static const char kBytes[] = {'a', 'b', 'c', 'A', '0', '\n', '\xe9', '.'};
        std::string s;
        for (int i = 0, n = pick(9); i < n; ++i)
            s += kBytes[pick(8)];
        return s;
    }

private:
    std::string concatenation(int depth)
    {
        std::string out;
        for (int i = 0, n = pick(4); i < n; ++i)
            out += iteration(depth);
        return out;
    }

    std::string alternative(int depth)
    {
        std::string out = concatenation(depth);
        for (int i = 0, n = pick(3); i < n; ++i)
            out += "|" + concatenation(depth);
        return out;
    }

    std::string iteration(int depth)
    {
        std::string t = term(depth);
        switch (pick(10)) {
        case 0:
            return t + "*";
        case 1:
            return t + "+";
        case 2:
            return t + "?";
        case 3:
            return t + "{" + std::to_string(pick(3)) + "}";
        case 4:
            return t + "{" + std::to_string(pick(2)) + ",}";
        case 5: {
            int lo = pick(3);
            return t + "{" + std::to_string(lo) + "," + std::to_string(lo + pick(3)) + "}";
        }
        default:
            return t;
        }
    }

    std::string term(int depth)
    {
        static const char *const kAtoms[] = {
            "a", "b", "c", "A", "0", "\xe9", ".", "\\.", "\\d", "\\D", "\\x61", "\\xe9", "\\n",
            "\\*", "\\\\", "]", "}",
        };
        static const char *const kItems[] = {
            "a", "b", "c", "A", "0", "\xe9", "a-c", "\\d", "\\n", "*", "\\]", "\\\\", "\\^",
        };
        int r = pick(100);
        if (depth > 0 && r < 20)
            return "(" + alternative(depth - 1) + ")";
        if (r < 35) {
            std::string s = pick(3) == 0 ? "[^" : "[";
            for (int i = 0, n = 1 + pick(3); i < n; ++i)
                s += kItems[pick(sizeof kItems / sizeof kItems[0])];
            return s + "]";
        }
        return kAtoms[pick(sizeof kAtoms / sizeof kAtoms[0])];
    }

    std::mt19937 rng_;
};

std::string show(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

void run_differential(bool whole, uint32_t seed)
{
    Generator gen(seed);
    int pairs = 0, matched = 0;
    for (int round = 0; round < 1000; ++round) {
        bool ci = round % 3 == 2;
        std::string pattern = gen.pattern(!whole);
        Pcre ref(pattern, ci);
        ASSERT_TRUE(ref.ok()) << "the reference refused [" << show(pattern) << "]";
        auto sc = orvex_test::compile(pattern, {.surround = !whole, .ci = ci, .flags = uint32_t(round & 1)});
        ASSERT_TRUE(sc) << "pattern [" << show(pattern) << "] errno " << errno;
        for (int i = 0; i < 12; ++i) {
            std::string text = gen.input();
            int expect = ref.match(text, whole);
            if (expect < 0)
                continue;
            bool got = whole ? orvex_test::accepts_plain(sc.get(), text)
                             : orvex_test::accepts_marked(sc.get(), text);
            ASSERT_EQ(got, expect == 1) << "pattern [" << show(pattern) << "] ci " << ci << " text ["
                                        << show(text) << "]";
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

}  // namespace
