// Patterns past the engine's limits fail cleanly with EINVAL: the
// determinization state limit, the determinization memory budget, the size
// of counted repetitions and the nesting of groups.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "orvex_test_util.h"

namespace {

using orvex_test::Options;

TEST(Limits, StateLimitFailsTheCompile)
{
    // "The 21st letter from the end is an a" needs one state per pattern of
    // the last 21 letters: 2^21 states.
    auto fsm = orvex_test::parse("[ab]*a[ab]{20}");
    ASSERT_TRUE(fsm);
    errno = 0;
    EXPECT_EQ(orvex_fsm_compile(fsm.get()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // The automaton stays the caller's and usable.
    EXPECT_EQ(orvex_fsm_surround(fsm.get()), 0);

    // Surrounded, the minimal automaton is small, but the subsets on the way
    // track every recent 'a' and pass the limit all the same.
    EXPECT_EQ(orvex_test::compile("a[ab]{20}", Options{.surround = true}), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // Below the limit it compiles: 2^17 states and a dead one.
    auto ok = orvex_test::compile("[ab]*a[ab]{16}");
    ASSERT_TRUE(ok);
    EXPECT_EQ(orvex_scanner_states_count(ok.get()), (1u << 17) + 1);
    EXPECT_TRUE(orvex_test::accepts_plain(ok.get(), "ba" + std::string(16, 'b')));
    EXPECT_FALSE(orvex_test::accepts_plain(ok.get(), "ba" + std::string(17, 'b')));
}

TEST(Limits, StateLimitInsideAComplementFailsTheParse)
{
    EXPECT_EQ(orvex_test::parse_error("~(.*a[ab]{20})"), EINVAL);
    EXPECT_EQ(orvex_test::parse_error("x&.*a[ab]{20}"), EINVAL);
}

TEST(Limits, ShortPatternsPastTheBudgetAreRefused)
{
    // A few bytes each, from a rule file: subsets of thousands of positions
    // fill the determinization budget, inside an intersection at parse and
    // in the compile.  orvex_limits_bench shows how fast.
    EXPECT_EQ(orvex_test::parse_error("x&.{1,512}ab.{1,512}"), EINVAL);
    auto fsm = orvex_test::parse(".{1,999}ab.{1,999}");
    ASSERT_TRUE(fsm);
    errno = 0;
    EXPECT_EQ(orvex_fsm_compile(fsm.get()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // One size down in the intersection, they fit.
    EXPECT_EQ(orvex_test::parse_error("x&.{1,64}ab.{1,64}"), 0);
}

TEST(Limits, SubsetMemoryBudget)
{
    // Few states but each holds thousands of positions: the budget on
    // subset memory stops it long before memory runs out.
    auto fsm = orvex_test::parse(".{30000}", Options{.surround = true});
    ASSERT_TRUE(fsm);
    errno = 0;
    EXPECT_EQ(orvex_fsm_compile(fsm.get()), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Limits, RepetitionAndNesting)
{
    EXPECT_EQ(orvex_test::parse_error("a{1000000000}"), EINVAL);
    EXPECT_EQ(orvex_test::parse_error("(a{1000}){3000}"), EINVAL);
    EXPECT_EQ(orvex_test::parse_error("a{1000000001}"), EINVAL);
    EXPECT_EQ(orvex_test::parse_error(std::string(5000, '(') + "a" + std::string(5000, ')')), EINVAL);
    EXPECT_EQ(orvex_test::parse_error(std::string(200, '(') + "a" + std::string(200, ')')), 0);
    // Long flat patterns are fine.
    std::string many;
    for (int i = 0; i < 2000; ++i)
        many += "ab|";
    many += "c";
    EXPECT_EQ(orvex_test::parse_error(many), 0);
}

TEST(Limits, ArbitraryBytesParseOrFailCleanly)
{
    // Pattern texts come from configuration and rule files: any bytes must
    // give a scanner or EINVAL, never a crash (the test build runs with
    // address and undefined-behaviour checks).
    static const char kBytes[] = "()[]{}|&~^$.*+?\\-,0129axdDwWs\xe9\xff";
    std::mt19937 rng(5);
    int parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string p;
        for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i)
            p += kBytes[rng() % (sizeof kBytes - 1)];
        Options o{.surround = round % 2 == 0, .ci = round % 3 == 0,
                  .encoding = static_cast<int>(round % 3)};
        errno = 0;
        auto sc = orvex_test::compile(p, o);
        if (!sc) {
            ASSERT_EQ(errno, EINVAL) << "pattern [" << p << "]";
            continue;
        }
        ++parsed;
        orvex_scanner_state st;
        orvex_scanner_run_at_once(sc.get(), &st, p.data(), p.size());
        const size_t *first;
        size_t count;
        orvex_scanner_accepted_regexps(sc.get(), &st, &first, &count);
        ASSERT_EQ(count, static_cast<size_t>(orvex_scanner_final(sc.get(), &st)));
    }
    EXPECT_GT(parsed, 1000);
}

}  // namespace
