// Log masks: the grammar of mask texts, the pattern texts built for
// facility name lists, mask replacement, the caches and the quick reject.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "jlog.h"
#include "jlog/jlog_mask.h"

namespace {

// The severities enabled for a facility, as letters in severity order
// ("TDINWECAM"), tested without the caches.
std::string enabled(jlog *log, const std::string &facility)
{
    std::string out;
    for (uint32_t s = 0; s <= JLOG_EMERG; s++) {
        // Bypassing the caches has a second use: the call leaves the logger's bytes unchanged,
        // which the memcmp checks in the tests below depend on. For the mask "warn+" the loop
        // collects "WECAM".
        int rc = jlog_test(log, facility.data(), uint32_t(facility.size()), s, JLOG_TEST_NOCACHE);
        EXPECT_TRUE(rc == 0 || rc == EACCES) << rc;
        if (rc == 0)
            out += jlog_get_severity_desc(s)->letter;
    }
    return out;
}

int set_mask(jlog *log, const std::string &mask)
{
    // The mask is passed by length, so its end is set by the size and not by a terminator.
    return jlog_set_mask(log, mask.data(), uint32_t(mask.size()));
}

class Mask : public ::testing::Test {
protected:
    void SetUp() override { log_ = jlog_create(); }
    void TearDown() override { EXPECT_EQ(jlog_unref(log_), 0); }
    jlog *log_ = nullptr;
};

TEST(Severities, Table)
{
    // The position in both lists is the severity's number, from 0 for trace to 8 for emerg. Masks
    // with '+' and '-' depend on this order.
    const char *names[] = {"trace", "dbg", "info", "notice", "warn", "err", "crit", "alert", "emerg"};
    const char letters[] = "TDINWECAM";
    for (uint32_t i = 0; i < 9; i++) {
        const jlog_severity_desc *d = jlog_get_severity_desc(i);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, names[i]);
        EXPECT_EQ(d->name_len, strlen(names[i]));
        EXPECT_EQ(d->letter, letters[i]);
    }
    EXPECT_EQ(jlog_get_severity_desc(9), nullptr);
    EXPECT_EQ(jlog_get_severity_desc(UINT32_MAX), nullptr);
}

struct GrammarCase {
    const char *mask;
    const char *facility;
    const char *severities;  // letters of the enabled severities
};

// An entry is a severity list, then optionally '@' and a facility list; ';' separates entries.
// Matching entries add up, so a '!' can't take away what another entry grants. For
// "all,!dbg@main;err+@*", facility "core" misses the first entry and gets ECAM from the second,
// while "main" gets everything but dbg from the first, and err+ adds nothing new. A name covers
// itself and whatever follows it after a dot: "core" takes "core.mem" but not "corex".
const GrammarCase kGrammar[] = {
    {"info", "x", "I"},
    {"info", "", "I"},
    {"warn+", "parser.json", "WECAM"},
    {"dbg-@core", "core", "TD"},
    {"dbg-@core", "core.mem", "TD"},
    {"dbg-@core", "corex", ""},
    {"dbg-@core", "cor", ""},
    {"all,!dbg@main;err+@*", "main", "TINWECAM"},
    {"all,!dbg@main;err+@*", "main.tag", "TINWECAM"},
    {"all,!dbg@main;err+@*", "core", "ECAM"},
    {"all@*;!dbg@main", "main", "TDINWECAM"},  // negation stays in its entry
    {"none+", "x", "TDINWECAM"},
    {"none", "x", ""},
    {"none-", "x", ""},
    {"all-", "x", "TDINWECAM"},
    {"trace+", "x", "TDINWECAM"},
    {"emerg-", "x", "TDINWECAM"},
    {"emerg+", "x", "M"},
    {"notice-", "x", "TDIN"},
    {"all,!warn+", "x", "TDIN"},
    {"!info,info", "x", "I"},  // words apply left to right
    {"info,!info", "x", ""},
    {" \t info , warn @ core ;", "core", "IW"},
    {"warn +", "x", "WECAM"},
    {"all, ! dbg", "x", "TINWECAM"},
    {"dbg,,info", "x", "DI"},
    {"info;warn@x", "x", "IW"},
    {"info;warn@x", "y", "I"},
    {"@x", "x", ""},
    {"info@", "anything", "I"},
    {"info@ \t", "anything", "I"},
    // name lists
    {"info@a,,b", "a", "I"},
    {"info@a,,b", "b.c", "I"},
    {"info@a,,b", "c", ""},
    {"info@ a , b ", "b", "I"},
    {"info@a.b", "a.b", "I"},
    {"info@a.b", "a.b.c", "I"},
    {"info@a.b", "axb", ""},
    {"info@a.b", "a.bc", ""},
    {"info@a.b", "a", ""},
    {"info@parser,!parser.xml", "parser", "I"},
    {"info@parser,!parser.xml", "parser.json", "I"},
    {"info@parser,!parser.xml", "parser.xml", ""},
    {"info@parser,!parser.xml", "parser.xml.x", ""},
    {"info@parser,!parser.xml", "parser.xmlx", "I"},
    {"info@parser,!parser.xml", "parserx", ""},
    {"info@!parser.xml", "parser.json", ""},
    {"info@!parser.xml", "parser.xml", ""},
    {"info@!x,y", "y", "I"},
    {"info@!x,y", "x", ""},
    {"info@a,b,!a.x", "a.x", "I"},  // the negation belongs to b's group
    {"info@a,b,!b.x", "b.x", ""},
    {"info@a,b,!b.x", "b", "I"},
    {"info@*", "", "I"},
    {"info@*", "any.thing", "I"},
    {"info@*,!main", "main", ""},
    {"info@*,!main", "main.tag", ""},
    {"info@*,!main", "mainx", "I"},
    {"info@!main,*", "main", "I"},
    {"info@! main", "main", ""},
    {"info@a*b", "a*b", "I"},  // escaped operators are literals
    {"info@a*b", "ab", ""},
    {"info@a|b", "a|b", "I"},
    {"info@a|b", "a", ""},
    {"info@~a", "~a", "I"},
    {"info@~a", "b", ""},
    {"info@a&b(c)\\", "a&b(c)\\", "I"},
    {"info@a&b(c)\\", "a&b(c)\\.x", "I"},
    {"info@ , ,", "", "I"},  // a list without names: only the empty facility
    {"info@ , ,", "x", ""},
    {"info@x@y", "x@y", "I"},  // cut at the first '@'
    {"info@core;warn@core.mem", "core.mem", "IW"},
    {"info@core;warn@core.mem", "core", "I"},
};

TEST_F(Mask, Grammar)
{
    for (const GrammarCase &c : kGrammar) {
        // The rows share one logger, so each mask also has to replace the one before it
        // completely.
        ASSERT_EQ(set_mask(log_, c.mask), 0) << c.mask;
        EXPECT_EQ(enabled(log_, c.facility), c.severities)
            << "mask " << c.mask << " facility " << c.facility;
    }
}

TEST_F(Mask, SeveritiesIsTheUnionOfEntries)
{
    // The last entry names no severity. It adds no bit to the union but still counts as an entry.
    ASSERT_EQ(set_mask(log_, "info@a;err@b;@c"), 0);
    EXPECT_EQ(log_->severities, (1u << JLOG_INFO) | (1u << JLOG_ERR));
    EXPECT_EQ(log_->entries_count, 3u);
    ASSERT_EQ(set_mask(log_, "all"), 0);
    // "all" sets all 32 bits, including those above emerg, and "none+" gives the same.
    EXPECT_EQ(log_->severities, ~0u);
    ASSERT_EQ(set_mask(log_, "none+"), 0);
    EXPECT_EQ(log_->severities, ~0u);
}

TEST_F(Mask, EmptyMasks)
{
    for (const char *text : {"", " ", ";", " \t; ;;\t", ";;;"}) {
        // "all" is installed first, so the checks show that an empty mask really clears the old
        // one and isn't just ignored.
        ASSERT_EQ(set_mask(log_, "all"), 0);
        ASSERT_EQ(set_mask(log_, text), 0) << "[" << text << "]";
        EXPECT_EQ(log_->severities, 0u);
        EXPECT_EQ(log_->entries_count, 0u);
        // With no entries there is nothing to match, and the matcher of the previous mask must not
        // stay behind.
        EXPECT_EQ(log_->matcher, nullptr);
        EXPECT_EQ(enabled(log_, "main"), "");
        EXPECT_EQ(jlog_test(log_, "main", 4, JLOG_EMERG, 0), EACCES);
    }
    // A null text is accepted only together with length 0, where it means the empty mask; the next
    // test shows length 3 being refused.
    EXPECT_EQ(jlog_set_mask(log_, nullptr, 0), 0);
}

TEST_F(Mask, MalformedMaskKeepsTheInstalledOne)
{
    ASSERT_EQ(set_mask(log_, "warn@main;info@core"), 0);
    // The caches keep the facility's address, so the tests that fill them use an array that
    // outlives the calls.
    const char kCached[] = "main";
    // One allowed and one denied answer fill both caches, so the byte comparison below also shows
    // that a refused mask leaves them alone.
    ASSERT_EQ(jlog_test(log_, kCached, 4, JLOG_WARN, 0), 0);
    ASSERT_EQ(jlog_test(log_, kCached, 4, JLOG_DBG, 0), EACCES);
    // A plain byte copy for comparison only: its pointers still belong to log_, and it must not be
    // released.
    const jlog before = *log_;

    // Severity words must be complete and in lower case, take at most one sign, and a '!' needs a
    // word or name after it. One bad entry spoils the whole mask, even when it comes last, as in
    // "info@x;warn@y;nope@z".
    const char *bad[] = {
        "All", "W", "INFO", "inf", "infox", "info x", "info+x", "info++", "info+-", "+", "-",
        "!", "!+", " ! ", "info,!", "!,info", "info@!", "info@a,!,b", "info@a, ! ", "info;bogus",
        "info@x;warn@y;nope@z", "trace;T", "dbg@!;info",
    };
    for (const char *text : bad) {
        EXPECT_EQ(set_mask(log_, text), EINVAL) << text;
        EXPECT_EQ(memcmp(&before, log_, sizeof(jlog)), 0) << text;
        // Equal bytes prove only that the pointers are unchanged; these lookups show that the
        // matcher behind them still works.
        EXPECT_EQ(enabled(log_, "main"), "W") << text;
        EXPECT_EQ(enabled(log_, "core.mem"), "I") << text;
    }
    EXPECT_EQ(jlog_set_mask(log_, nullptr, 3), EINVAL);

    // a pattern the matcher refuses after entries were already compiled:
    // the partial matcher is released and the installed mask stays
    for (const char *text : {"info@a;err@b;info@re:(", "info@re:a)", "info@a;info@re:a**;info@b"}) {
        EXPECT_EQ(set_mask(log_, text), EINVAL) << text;
        EXPECT_EQ(memcmp(&before, log_, sizeof(jlog)), 0) << text;
        EXPECT_EQ(enabled(log_, "main"), "W") << text;
    }
}

struct PatternCase {
    const char *facility_part;
    const char *pattern;
};

// A name becomes "(name|name\..*)", '*' becomes "(.*)", and a comma becomes '|'. A negated name is
// joined with "&~", which binds tighter than '|' and so narrows only the group before it. In
// "a,b,!a.x" that group is b's, and "a.x" still matches through a. A list that opens with '!'
// starts from "~(.*)", which matches nothing. Eight operator characters are escaped; others, such
// as '+' and '[', go through unchanged. "re:" at the start hands over the rest as written, inner
// blanks included.
const PatternCase kPatterns[] = {
    {"", ""},
    {" \t ", ""},
    {"a", "^((a|a\\..*))$"},
    {"*", "^((.*))$"},
    {"a,b", "^((a|a\\..*)|(b|b\\..*))$"},
    {"a,,b", "^((a|a\\..*)|(b|b\\..*))$"},
    {" a , ! b ", "^((a|a\\..*)&~(b|b\\..*))$"},
    {"parser,!parser.xml", "^((parser|parser\\..*)&~(parser\\.xml|parser\\.xml\\..*))$"},
    {"!x", "^(~(.*)&~(x|x\\..*))$"},
    {"!x,a", "^(~(.*)&~(x|x\\..*)|(a|a\\..*))$"},
    {"!x,!y", "^(~(.*)&~(x|x\\..*)&~(y|y\\..*))$"},
    {"*,!x", "^((.*)&~(x|x\\..*))$"},
    {"a,*", "^((a|a\\..*)|(.*))$"},
    {"!*", "^(~(.*)&~(.*))$"},
    {"&()*.\\|~", "^((\\&\\(\\)\\*\\.\\\\\\|\\~|\\&\\(\\)\\*\\.\\\\\\|\\~\\..*))$"},
    {"a+b?[c]{d}^$", "^((a+b?[c]{d}^$|a+b?[c]{d}^$\\..*))$"},
    {",", "^()$"},
    {"re:json", "json"},
    {"  re:^json$", "^json$"},
    {"re: a b ", " a b "},
    {"re:", ""},
    {"re", "^((re|re\\..*))$"},
    {"x,re:y", "^((x|x\\..*)|(re:y|re:y\\..*))$"},
};

TEST(FacilityPattern, Texts)
{
    for (const PatternCase &c : kPatterns) {
        jlog_pattern p;
        ASSERT_EQ(jlog_facility_pattern(c.facility_part, uint32_t(strlen(c.facility_part)), &p), 0)
            << c.facility_part;
        EXPECT_EQ(std::string(p.text, p.len), c.pattern) << c.facility_part;
        // A pattern with its own buffer has to report the first size, 248, as each text in the
        // table is short enough to fit it.
        if (p.owned != nullptr) {
            EXPECT_EQ(p.size, 248u) << c.facility_part;
        }
        jlog_pattern_release(&p);
    }
}

TEST(FacilityPattern, BufferDoublesFrom248)
{
    std::string list;
    std::string expect = "^(";
    // The first name adds "(core\.n0|core\.n0\..*)", and each later one does the same behind a
    // '|'.
    for (int i = 0; i < 40; i++) {
        std::string name = "core.n" + std::to_string(i);
        std::string esc = "core\\.n" + std::to_string(i);
        list += (i ? "," : "") + name;
        expect += (i ? "|(" : "(") + esc + "|" + esc + "\\..*)";
    }
    expect += ")$";
    jlog_pattern p;
    ASSERT_EQ(jlog_facility_pattern(list.data(), uint32_t(list.size()), &p), 0);
    EXPECT_EQ(std::string(p.text, p.len), expect);
    // the smallest 248 * 2^k that holds the text and its terminator
    uint32_t size = 248;
    // The text has 1023 characters, so 1024 bytes with the terminator: 248, 496 and 992 are too
    // small, and the buffer ends at 1984.
    while (size < expect.size() + 1)
        size *= 2;
    EXPECT_EQ(p.size, size);
    EXPECT_GT(size, 248u * 4);
    // The terminator is there but not counted in len.
    EXPECT_EQ(p.text[p.len], '\0');
    jlog_pattern_release(&p);

    jlog *log = jlog_create();
    // The 5 is the length of "info@". The joined string is a temporary that lasts until the end of
    // this statement, long enough for the call.
    ASSERT_EQ(jlog_set_mask(log, ("info@" + list).data(), uint32_t(list.size() + 5)), 0);
    // The last name of the list still matches, so nothing was lost while the buffer grew; the name
    // after it must not match.
    EXPECT_EQ(enabled(log, "core.n39.x"), "I");
    EXPECT_EQ(enabled(log, "core.n40"), "");
    jlog_unref(log);
}

TEST(FacilityPattern, NegationWithoutName)
{
    jlog_pattern p;
    // The '!' needs a name before the next comma or the end, and blanks don't count as one.
    for (const char *part : {"!", " ! ", "a,!", "!\t,a"})
        EXPECT_EQ(jlog_facility_pattern(part, uint32_t(strlen(part)), &p), EINVAL) << part;
}

// Facility sides written as expressions, matching anywhere in the facility
// unless they anchor themselves.
TEST_F(Mask, RegexFacilities)
{
    // An unescaped '.' stands for any character, so "js.n" finds "json". '&' and '~' work here
    // too: "^(a.*&~ab.*)$" takes "ac" but refuses "abc". Expressions and plain names can stand
    // side by side in one mask, and their severities add up as usual.
    const GrammarCase cases[] = {
        {"info@re:json", "parser.json", "I"},
        {"info@re:json", "json", "I"},
        {"info@re:json", "xml", ""},
        {"info@re:^json$", "json", "I"},
        {"info@re:^json$", "parser.json", ""},
        {"info@re:^json$", "json.x", ""},
        {"info@re:", "anything", "I"},
        {"info@re:^(a|b)$", "b", "I"},
        {"info@re:^(a|b)$", "ab", ""},
        {"info@re:^a.*$", "abc", "I"},
        {"info@re:^a.*$", "ba", ""},
        {"info@re:^(a.*&~ab.*)$", "ac", "I"},
        {"info@re:^(a.*&~ab.*)$", "abc", ""},
        {"info@re:a&~ab", "a", "I"},
        {"info@re:^parser\\.[a-z]+$", "parser.json", "I"},
        {"info@re:^parser\\.[a-z]+$", "parser.json.x", ""},
        {"info@re:js.n", "parser.json", "I"},
        {"info@re:^ab+$", "abbb", "I"},
        {"info@re: x", "a x", "I"},  // inner blanks are part of the pattern
        {"info@re: x", "ax", ""},
        {"info@re:JSON", "json", ""},  // case counts
        {"info@re:\\d", "core.v2", "I"},
        {"warn@re:^core;info@re:mem", "core.mem", "IW"},
        {"warn@re:^core;info@re:mem", "x.mem", "I"},
        {"err@main;info@re:^ma", "main.tag", "IE"},
    };
    for (const GrammarCase &c : cases) {
        ASSERT_EQ(set_mask(log_, c.mask), 0) << c.mask;
        EXPECT_EQ(enabled(log_, c.facility), c.severities)
            << "mask " << c.mask << " facility " << c.facility;
    }
    // Each of these is refused by the pattern matcher, not by the mask grammar, and gives the same
    // EINVAL.
    for (const char *bad : {"info@re:(", "info@re:a)", "info@re:\\", "info@re:a**", "info@re:[b"})
        EXPECT_EQ(set_mask(log_, bad), EINVAL) << bad;
}

// Every surrounded expression doubles the glued matcher (each may have
// matched or not): 16 single letters fit the 80000 states, 17 do not, and
// the failed mask leaves the installed one working.
TEST_F(Mask, MatcherPastItsSizeLimit)
{
    // letters(2) gives "info@re:a;info@re:b": one entry per letter, each matching a facility that
    // contains the letter anywhere.
    auto letters = [](int n) {
        std::string mask;
        for (int i = 0; i < n; i++)
            mask += std::string(i ? ";" : "") + "info@re:" + char('a' + i);
        return mask;
    };
    // Doubling per entry gives 2^16 = 65536 for 16 letters, below the limit, and 2^17 = 131072 for
    // 17, above it.
    ASSERT_EQ(set_mask(log_, letters(16)), 0);
    EXPECT_EQ(log_->entries_count, 16u);
    // 'p' is the 16th letter and 'q' the 17th, so only the first is covered.
    EXPECT_EQ(enabled(log_, "xpx"), "I");
    EXPECT_EQ(enabled(log_, "xqx"), "");

    // A mask unlike the lists of letters, so the checks below can tell which one is in force.
    ASSERT_EQ(set_mask(log_, "warn@main"), 0);
    const jlog before = *log_;
    // A matcher that grows too large has its own error, apart from the EINVAL of a malformed text.
    EXPECT_EQ(set_mask(log_, letters(17)), EOVERFLOW);
    EXPECT_EQ(memcmp(&before, log_, sizeof(jlog)), 0);
    EXPECT_EQ(enabled(log_, "main"), "W");
    EXPECT_EQ(enabled(log_, "xqx"), "");
}

TEST_F(Mask, Caches)
{
    ASSERT_EQ(set_mask(log_, "info;warn@main"), 0);
    // Two arrays with different addresses; the checks below compare the cached pointers with them.
    const char main[] = "main";
    const char core[] = "core";

    EXPECT_EQ(jlog_test(log_, main, 4, JLOG_INFO, 0), 0);
    EXPECT_EQ(log_->allowed_facility, main);
    EXPECT_EQ(log_->allowed_length, 4u);
    EXPECT_EQ(log_->allowed_severities, 1u << JLOG_INFO);
    EXPECT_EQ(jlog_test(log_, main, 4, JLOG_WARN, 0), 0);  // same facility: bit added
    EXPECT_EQ(log_->allowed_severities, (1u << JLOG_INFO) | (1u << JLOG_WARN));
    // Each cache holds one facility. The bits of the old one must go with it, or the warn allowed
    // for "main" would count for "core" too.
    EXPECT_EQ(jlog_test(log_, core, 4, JLOG_INFO, 0), 0);  // other facility: replaced
    EXPECT_EQ(log_->allowed_facility, core);
    EXPECT_EQ(log_->allowed_severities, 1u << JLOG_INFO);

    EXPECT_EQ(jlog_test(log_, core, 4, JLOG_WARN, 0), EACCES);
    EXPECT_EQ(log_->denied_facility, core);
    EXPECT_EQ(log_->denied_length, 4u);
    EXPECT_EQ(log_->denied_severities, 1u << JLOG_WARN);
    EXPECT_EQ(jlog_test(log_, core, 4, JLOG_ERR, 0), EACCES);
    EXPECT_EQ(log_->denied_severities, (1u << JLOG_WARN) | (1u << JLOG_ERR));
    // The address is the same but the length differs, so this is the facility "cor". Its entry
    // starts with the err bit alone.
    EXPECT_EQ(jlog_test(log_, core, 3, JLOG_ERR, 0), EACCES);  // other length: replaced
    EXPECT_EQ(log_->denied_length, 3u);
    EXPECT_EQ(log_->denied_severities, 1u << JLOG_ERR);

    // flags bit 0: the caches are left alone
    const jlog before = *log_;
    // Both answers concern "main" while the caches hold "core" and "cor", so any write to them
    // would change the bytes compared below.
    EXPECT_EQ(jlog_test(log_, main, 4, JLOG_WARN, JLOG_TEST_NOCACHE), 0);
    EXPECT_EQ(jlog_test(log_, main, 4, JLOG_ERR, JLOG_TEST_NOCACHE), EACCES);
    EXPECT_EQ(memcmp(&before, log_, sizeof(jlog)), 0);

    // a new mask empties both caches
    ASSERT_EQ(set_mask(log_, "err"), 0);
    EXPECT_EQ(log_->allowed_facility, nullptr);
    EXPECT_EQ(log_->denied_facility, nullptr);
    // The OR of two values is zero only if both are, so one check covers both caches.
    EXPECT_EQ(log_->allowed_length | log_->denied_length, 0u);
    EXPECT_EQ(log_->allowed_severities | log_->denied_severities, 0u);
    EXPECT_EQ(jlog_test(log_, main, 4, JLOG_INFO, 0), EACCES);
    EXPECT_EQ(jlog_test(log_, main, 4, JLOG_ERR, 0), 0);
}

TEST_F(Mask, SeveritiesPastTheTable)
{
    ASSERT_EQ(set_mask(log_, "all"), 0);
    EXPECT_EQ(jlog_test(log_, "x", 1, 9, 0), 0);  // "all" sets every bit
    EXPECT_EQ(jlog_test(log_, "x", 1, 31, 0), 0);
    // The severities are 32 bits, so 31 is the last one with a bit. A shift by 32 or more would be
    // undefined, and such severities have to be denied without one.
    EXPECT_EQ(jlog_test(log_, "x", 1, 32, 0), EACCES);
    EXPECT_EQ(jlog_test(log_, "x", 1, UINT32_MAX, 0), EACCES);
}

TEST_F(Mask, QuickRejectSkipsTheArguments)
{
    int evaluated = 0;
    // Counts how often the macro evaluates its argument, which shows whether a message was turned
    // away before the call.
    auto arg = [&evaluated] { return ++evaluated; };

    JLOG(log_, JLOG_INFO, "main", "%d", arg());  // nothing enabled
    EXPECT_EQ(evaluated, 0);

    ASSERT_EQ(set_mask(log_, "dbg@core"), 0);
    // The union of the entries holds only dbg, so info can be rejected without looking at the
    // facility, even for "core".
    JLOG(log_, JLOG_INFO, "core", "%d", arg());  // severity off everywhere
    EXPECT_EQ(evaluated, 0);
    // Dbg is in the union, so the quick check lets this one through and the argument is evaluated.
    // The full test then denies "main" and remembers it; the length 4 below is that entry.
    JLOG(log_, JLOG_DBG, "main", "%d", arg());  // reaches jlog_log, denied there
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(log_->denied_length, 4u);
    // Relies on the call just above: without the entry it left in the denied cache, the argument
    // would be evaluated again.
    JLOG(log_, JLOG_DBG, "main", "%d", arg());  // the denied cache answers inline
    EXPECT_EQ(evaluated, 1);
    // The denied entry for "main" must not hold back another facility with the same severity and
    // the same length.
    JLOG(log_, JLOG_DBG, "core", "%d", arg());  // enabled: evaluated
    EXPECT_EQ(evaluated, 2);
}

}  // namespace
