// The table of HTML named character references and its longest-prefix
// matcher, checked against a linear scan of the same table.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/parsers/htmljs_charref.h"
#include "test_support.h"

namespace {

// The 32 bytes the matcher may read, in a buffer of exactly that size so
// that a read past them is caught; the end is padded with zero bytes.
const htmljs_charref *lookup(const std::string &text)
{
    std::vector<char> buf(HTMLJS_CHARREF_MAX_LEN, '\0');
    // A text longer than the buffer is cut to it. No match is lost that way, because the Table
    // test pins the longest name to HTMLJS_CHARREF_MAX_LEN.
    memcpy(buf.data(), text.data(), std::min(text.size(), buf.size()));
    return htmljs_charref_lookup(buf.data());
}

// The slow answer to compare with: it walks the whole table and keeps the longest name that starts
// the text, or null when none does.
const htmljs_charref *linear(const std::string &text)
{
    const htmljs_charref *best = nullptr;
    for (size_t i = 0; i < htmljs_charrefs_count; i++) {
        const htmljs_charref &r = htmljs_charrefs[i];
        if (text.empty() || text[0] != r.name[0])
            continue;
        // compare() takes at most r.len bytes of the text against the whole name, so a text
        // shorter than the name cannot match: "notin" fails against "notin;" and the scan is left
        // with "not".
        if (text.compare(0, r.len, r.name) == 0 && (best == nullptr || r.len > best->len))
            best = &r;
    }
    return best;
}

TEST(HtmlCharref, Table)
{
    ASSERT_EQ(htmljs_charrefs_count, 2231u);
    size_t with_semicolon = 0, two = 0, longest = 0;
    for (size_t i = 0; i < htmljs_charrefs_count; i++) {
        const htmljs_charref &r = htmljs_charrefs[i];
        EXPECT_EQ(strlen(r.name), r.len) << r.name;
        EXPECT_TRUE(r.count == 1 || r.count == 2) << r.name;
        EXPECT_EQ(r.count == 1, r.codepoints[1] == 0) << r.name;
        // Strictly ascending byte order also rules out duplicate names; a name sorts right before
        // its longer forms, as "amp" before "amp;".
        if (i > 0) {
            EXPECT_LT(strcmp(htmljs_charrefs[i - 1].name, r.name), 0) << r.name;
        }
        // The comparison adds 0 or 1. The names without a semicolon are the remainder: 2231 - 2125
        // = 106.
        with_semicolon += r.name[r.len - 1] == ';';
        two += r.count == 2;
        longest = std::max<size_t>(longest, r.len);
    }
    EXPECT_EQ(with_semicolon, 2125u);
    EXPECT_EQ(htmljs_charrefs_count - with_semicolon, 106u);
    EXPECT_EQ(two, 93u);
    EXPECT_EQ(longest, HTMLJS_CHARREF_MAX_LEN);
}

TEST(HtmlCharref, EveryNameAloneGivesItsRow)
{
    // Row addresses are compared, not contents. For "amp" the zero padding after the name keeps
    // the row of "amp;" from matching.
    for (size_t i = 0; i < htmljs_charrefs_count; i++)
        ASSERT_EQ(lookup(htmljs_charrefs[i].name), &htmljs_charrefs[i]) << htmljs_charrefs[i].name;
}

TEST(HtmlCharref, LongestPrefix)
{
    // The expected name can be shorter than the text: "notin" without its semicolon falls back to
    // "not", while "acE" has no shorter form and gives null.
    const struct {
        std::string text;
        const char *name;  // null: no match
        uint32_t cp0, cp1;
    } cases[] = {
        {"ampx", "amp", 0x26, 0},
        {"amp;x", "amp;", 0x26, 0},
        {"AMP;", "AMP;", 0x26, 0},
        {"Amp;", nullptr, 0, 0},
        {"lt;", "lt;", 0x3C, 0},
        {"ltx", "lt", 0x3C, 0},
        {"notin;", "notin;", 0x2209, 0},
        {"notin", "not", 0xAC, 0},
        {"copysr", "copy", 0xA9, 0},
        {"acE;", "acE;", 0x223E, 0x333},
        {"acE", nullptr, 0, 0},
        {"CounterClockwiseContourIntegral;", "CounterClockwiseContourIntegral;", 0x2233, 0},
        {"CounterClockwiseContourIntegral", nullptr, 0, 0},
        {"frac12", "frac12", 0xBD, 0},
        {"l", nullptr, 0, 0},
        {"xyz", nullptr, 0, 0},
        {"", nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const htmljs_charref *r = lookup(c.text);
        if (c.name == nullptr) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        // Must be an ASSERT, since the lines below dereference r.
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->name, c.name);
        EXPECT_EQ(r->len, strlen(c.name));
        EXPECT_EQ(r->codepoints[0], c.cp0);
        EXPECT_EQ(r->codepoints[1], c.cp1);
        EXPECT_EQ(r->count, c.cp1 != 0 ? 2u : 1u);
    }
}

TEST(HtmlCharref, AgreesWithLinearScan)
{
    // every head of every name, followed by the bytes that decide matches
    std::vector<std::string> texts;
    for (size_t i = 0; i < htmljs_charrefs_count; i++) {
        const std::string name = htmljs_charrefs[i].name;
        // k runs up to the full length, so "amp" gives "a", "am" and "amp", each with five tails:
        // 15 texts.
        for (size_t k = 1; k <= name.size(); k++)
            for (const char *tail : {"", ";", "x", "A", ";;"})
                texts.push_back(name.substr(0, k) + tail);
    }
    test_rng rng(3);
    for (int i = 0; i < 20000; i++)
        texts.push_back(rng.text("anotiplmcgtA;Eqr", 10));
    // Both sides return a pointer into the same table or null, so equality means the same row.
    for (const std::string &t : texts)
        ASSERT_EQ(lookup(t), linear(t)) << t;
}

}  // namespace
