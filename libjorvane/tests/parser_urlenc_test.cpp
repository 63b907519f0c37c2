// The URL-encoded parser under the split driver: every case gives the same
// tree in one piece, in every two-way split, in one-byte pieces and in
// random pieces, with a run after each piece and with one run at the end,
// and that tree is the one written down here.

#include <gtest/gtest.h>

#include <string>

#include "main/parsers/urlenc.h"
#include "parser_driver.h"

namespace {

// Both levels are plain uint32_t in the order decode, plus, so swapped arguments would compile
// silently. Most rows of the table use the defaults of one level each.
jv_test::FeedSpec urlenc(uint32_t decode = 1, uint32_t plus = 1)
{
    return {QUIVEN_PT_URLENC, jv_test::level_args(decode, plus)};
}

struct Case {
    // Names the row in a failure, since all rows run inside one test.
    const char *what;
    std::string input;
    // How many times percent escapes are undone, in names and values alike: "%2541" stays as it is
    // at 0, becomes "%41" at 1 and "A" at 2.
    uint32_t decode;
    // At 0 a '+' is kept. At 1 a literal '+' becomes a space but one decoded from "%2B" stays a
    // '+'. At 2 the decoded one becomes a space too.
    uint32_t plus;
    // Compared as printed text: inside the raw strings "\xff" is four characters, just as the dump
    // writes that byte.
    const char *tree;  // below the parsed entry's own line
};

// Names are listed in sorted order, not input order, while the values of one name keep input
// order. In "=&=x&&" the first three parameters give the values "", "x" and "", joined to ",x,";
// the end after the last '&' looks up the empty name but adds no value. Leading spaces of a name
// are dropped after decoding, so "+%20z" becomes "z", while a value keeps its own.
const Case kCases[] = {
    {"two keys", "a=1&b=2", 1, 1, R"(  urlenc
    ["a"]
      value "1" done
      key "a" done
    ["b"]
      value "2" done
      key "b" done
)"},
    {"a key twice is combined", "a=1&a=2", 1, 1, R"(  urlenc
    ["a"]
      value "1" done
      value "2" done
      key "a" done
      combined "1,2" done
)"},
    {"a name without '=' has an empty value", "a&b=2", 1, 1, R"(  urlenc
    ["a"]
      value "" done
      key "a" done
    ["b"]
      value "2" done
      key "b" done
)"},
    {"only the first '=' separates", "a=b=c", 1, 1, R"(  urlenc
    ["a"]
      value "b=c" done
      key "a" done
)"},
    {"'=' at the end", "a=", 1, 1, R"(  urlenc
    ["a"]
      value "" done
      key "a" done
)"},
    {"'&' at the end looks up the empty name", "a=1&", 1, 1, R"(  urlenc
    [""]
      key "" done
    ["a"]
      value "1" done
      key "a" done
)"},
    {"an empty body", "", 1, 1, R"(  urlenc
)"},
    {"empty names and values", "=&=x&&", 1, 1, R"(  urlenc
    [""]
      value "" done
      value "x" done
      value "" done
      key "" done
      combined ",x," done
)"},
    {"name decoded one level", "%2541=x", 1, 1, R"(  urlenc
    ["%41"]
      value "x" done
      key "%41" done
)"},
    {"name decoded two levels", "%2541=x", 2, 1, R"(  urlenc
    ["A"]
      value "x" done
      key "A" done
)"},
    {"decode level 0 decodes nothing", "%2541=%41", 0, 1, R"(  urlenc
    ["%2541"]
      value "%41" done
      key "%2541" done
)"},
    {"plus level 1", "x=1+2&y=%2B", 1, 1, R"(  urlenc
    ["x"]
      value "1 2" done
      key "x" done
    ["y"]
      value "+" done
      key "y" done
)"},
    {"plus level 0", "x=1+2", 1, 0, R"(  urlenc
    ["x"]
      value "1+2" done
      key "x" done
)"},
    {"plus level 2 reaches decoded '+'", "y=%2B", 1, 2, R"(  urlenc
    ["y"]
      value " " done
      key "y" done
)"},
    {"leading spaces of names only", "  x=  y&+%20z=1", 1, 1, R"(  urlenc
    ["x"]
      value "  y" done
      key "x" done
    ["z"]
      value "1" done
      key "z" done
)"},
    {"an escape cut at the end stays literal", "x=%41&y=%4", 1, 1, R"(  urlenc
    ["x"]
      value "A" done
      key "x" done
    ["y"]
      value "%4" done
      key "y" done
)"},
    {"a name cut inside an escape", "%4", 1, 1, R"(  urlenc
    ["%4"]
      value "" done
      key "%4" done
)"},
    {"brackets make dictionaries", "a[b][c]=1&a[b][]=2", 1, 1, R"(  urlenc
    ["a"]
      nested "" open
        dict
          ["b"]
            nested "" open
              dict
                ["0"]
                  value "2" done
                  key "0" done
                ["c"]
                  value "1" done
                  key "c" done
            key "b" done
      key "a" done
)"},
    {"semicolons do not split", "a=1;b=2", 1, 1, R"(  urlenc
    ["a"]
      value "1;b=2" done
      key "a" done
)"},
    {"the end finishes joined values", "a=1&a=2&b", 1, 1, R"(  urlenc
    ["a"]
      value "1" done
      value "2" done
      key "a" done
      combined "1,2" done
    ["b"]
      value "" done
      key "b" done
)"},
    {"bytes outside ASCII pass through", "k=%ff%00\xc3\xa9", 1, 1, R"(  urlenc
    ["k"]
      value "\xff\x00\xc3\xa9" done
      key "k" done
)"},
};

TEST(Urlenc, TreesUnderEveryChunking)
{
    // One handle serves all rows, so state left behind by one row would show up as a wrong tree in
    // a later one.
    jv_test::ParserHandle h({"urlenc"});
    ASSERT_NE(h.get(), nullptr);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        jv_test::FeedResult r = jv_test::split_check(h.get(), urlenc(c.decode, c.plus), c.input);
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);
        // The first line of the dump is the entry's own raw value, built here from the input so
        // that the rows hold just what lies below it.
        EXPECT_EQ(r.tree, "value " + jv_test::quoted(c.input) + " done\n" + c.tree);
    }
}

// Without arguments the parser decodes one level and turns '+' into a space.
TEST(Urlenc, DefaultsWithoutArguments)
{
    jv_test::ParserHandle h({"urlenc"});
    // The single piece of 9 bytes is the whole input, so the 9 has to change with the text. The
    // null in the spec leaves the parser without arguments.
    jv_test::FeedResult r =
        jv_test::feed(h.get(), {QUIVEN_PT_URLENC, nullptr}, "a+b=%2541", {9}, true);
    EXPECT_EQ(r.tree, R"(value "a+b=%2541" done
  urlenc
    ["a b"]
      value "%41" done
      key "a b" done
)");
}

// A long name and value across many pieces: nothing is kept by address
// between pieces, and each byte is read once.
TEST(Urlenc, LongParametersAcrossPieces)
{
    jv_test::ParserHandle h({"urlenc"});
    std::string name(5000, 'n');
    std::string value;
    for (int i = 0; i < 2000; i++)
        value += "%41+";
    std::string input = name + "=" + value + "&x=1";
    // The input is 5000 + 1 + 8000 + 4 = 13005 bytes, which gives 13 pieces of 997 and a last one
    // of 44. The name spans six pieces. As 997 is one more than a multiple of 4, the cut moves by
    // one byte within the repeated "%41+" each time, so escapes are split at different places.
    std::vector<size_t> pieces;
    for (size_t left = input.size(); left > 0;) {
        size_t k = std::min<size_t>(left, 997);
        pieces.push_back(k);
        left -= k;
    }
    // The one-piece tree is the reference for both chunked runs; the two searches at the end then
    // check that it is itself right.
    jv_test::FeedResult whole = jv_test::feed(h.get(), urlenc(), input, {input.size()}, true);
    for (bool run_each : {true, false})
        EXPECT_EQ(jv_test::feed(h.get(), urlenc(), input, pieces, run_each).tree, whole.tree);
    std::string decoded;
    for (int i = 0; i < 2000; i++)
        decoded += "A ";
    // Each "%41+" becomes "A ", so the 8000 bytes shrink to 4000 and the value ends in a space.
    EXPECT_NE(whole.tree.find("value \"" + decoded + "\" done"), std::string::npos);
    EXPECT_NE(whole.tree.find("key \"" + name + "\" done"), std::string::npos);
}

}  // namespace
