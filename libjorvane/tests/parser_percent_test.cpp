// The percent parser under the split driver: the decoded child, or the
// parser's withdrawal when nothing was decoded, whatever the chunking.

#include <gtest/gtest.h>

#include <string>

#include "main/parsers/percent.h"
#include "parser_driver.h"

namespace {

jv_test::FeedSpec percent(uint32_t decode = 1, uint32_t plus = 1)
{
    return {QUIVEN_PT_PERCENT, jv_test::level_args(decode, plus)};
}

// The tree below the parsed entry when the child is `child`.
std::string decoded(const std::string &child)
{
    return "  percent\n    [#0]\n      value " + jv_test::quoted(child) + " done\n";
}
// A withdrawn parser stays listed on the entry as closed and has no children, so no [#0] line
// follows.
const char kWithdrawn[] = "  percent closed\n";

struct Case {
    const char *what;
    std::string input;
    uint32_t decode;
    uint32_t plus;
    std::string tree;
};

// Each level decodes the result of the one before: "%252541" becomes "%2541", then "%41", then
// "A". The plus level counts in the same way: "%2B+" turns into "+ " on the first pass, and a plus
// level of 2 lets the second pass turn that decoded plus into a space as well. Malformed or
// cut-off escapes are kept as they are and do not count as decoding.
const Case kCases[] = {
    {"nothing to decode", "plain text", 1, 1, kWithdrawn},
    {"an empty value", "", 1, 1, kWithdrawn},
    {"a plus with plus level 1", "a+b", 1, 1, decoded("a b")},
    {"a plus with plus level 0", "a+b", 1, 0, kWithdrawn},
    {"one level", "%2541", 1, 1, decoded("%41")},
    {"two levels", "%2541", 2, 1, decoded("A")},
    {"three levels", "%252541%20", 3, 1, decoded("A ")},
    {"an escape", "x%41y", 1, 1, decoded("xAy")},
    {"a lone escape start at the end", "%41%4", 1, 1, decoded("A%4")},
    {"a '%' at the end", "%41%", 1, 1, decoded("A%")},
    {"a bad escape stays", "%zz%41", 1, 1, decoded("%zzA")},
    {"only a bad escape", "%zz", 1, 1, kWithdrawn},
    {"decoded plus with plus level 2", "%2B+", 1, 2, decoded("  ")},
    {"decoded plus with plus level 1", "%2B+", 1, 1, decoded("+ ")},
    {"mixed case digits", "%4a%4A", 1, 1, decoded("JJ")},
    {"a zero byte", "%00", 1, 1, decoded(std::string(1, '\0'))},
};

TEST(Percent, TreesUnderEveryChunking)
{
    jv_test::ParserHandle h({"percent"});
    ASSERT_NE(h.get(), nullptr);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        jv_test::FeedResult r = jv_test::split_check(h.get(), percent(c.decode, c.plus), c.input);
        // Withdrawal is a normal outcome, so rows without anything to decode expect the OK code
        // too.
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);
        EXPECT_EQ(r.tree, "value " + jv_test::quoted(c.input) + " done\n" + c.tree);
    }
}

// The child grows with every piece while the value still arrives, and what
// it already holds goes when the final piece shows nothing was decoded.
TEST(Percent, ChildGrowsUntilTheEnd)
{
    jv_test::ParserHandle h({"percent"});
    jlog *log = h.log();
    quiven_flow *flow = quiven_flow_alloc(h.get(), 0, log);
    ASSERT_NE(flow, nullptr);
    quiven_entry *e = quiven_entry_alloc(flow);
    void *ctx = quiven_level_ctx_alloc(&flow->env);
    quiven_subentry *sub = quiven_parser_subentry_alloc(flow, QUIVEN_PT_PERCENT, QUIVEN_SUB_OPEN);
    sub->slot->ctx = ctx;
    // The instance is created and attached by hand, not by the driver, so that the test can look
    // at the parser's child between two pieces.
    sub->slot->instance = quiven_parser_create(flow, QUIVEN_PT_PERCENT, nullptr, ctx, nullptr);
    ASSERT_NE(sub->slot->instance, nullptr);
    ASSERT_EQ(quiven_entry_subentry_add(flow, e, sub), QUIVEN_RC_OK);
    auto *p = static_cast<quiven_parser_percent *>(sub->slot->instance);

    // The piece lacks the last flag and stops inside an escape. One more hex digit could still
    // complete "%4", so these two bytes must be held back from the child.
    ASSERT_EQ(quiven_entry_buf_add(flow, e, "abc%4", 5, 0), QUIVEN_RC_OK);
    quiven_flow_mark_pending_entry(flow, e);
    ASSERT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
    ASSERT_NE(p->child, nullptr);
    EXPECT_EQ(jv_test::entry_data(p->child), "abc");  // "%4" is pending
    EXPECT_FALSE(quiven_entry_finished(p->child));

    // The "x" makes "%4x" a bad escape, so the whole value "abc%4x" equals its decoded form and
    // the child has no use.
    ASSERT_EQ(quiven_entry_buf_add(flow, e, "x", 1, QUIVEN_ENTRY_BUF_LAST), QUIVEN_RC_OK);
    quiven_flow_mark_pending_entry(flow, e);
    ASSERT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_subentry_state(sub), QUIVEN_SUB_CLOSED);
    EXPECT_EQ(sub->children, nullptr);
    // Closing the parser also takes it off the entry's count of open parsers.
    EXPECT_EQ(e->open_parsers, 0);
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
}

}  // namespace
