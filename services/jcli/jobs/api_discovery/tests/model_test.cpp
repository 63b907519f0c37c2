// The request model: entry type names, path texts, the prefix rule and the
// point matcher.
#include <gtest/gtest.h>

#include "apid_model.h"

namespace jorvane::apid {
namespace {

TEST(EntryTypeTest, Names) {
  // Zero has a text of its own, while the values just past either end, -1 and 5, give an empty
  // text instead of "unknown".
  const std::pair<int, const char*> rows[] = {{0, "unknown"}, {1, "gql"}, {2, "rest"}, {3, "soap"},
                                              {4, "grpc"},    {5, ""},    {-1, ""}};
  for (const auto& [v, text] : rows) EXPECT_EQ(EntryTypeString(static_cast<EntryType>(v)), text) << v;
}

TEST(PathTest, TextsAndPositions) {
  // The last element is the extension and the one before it the action, so {"", "a", "b", "x"}
  // prints as /a/b.x, and an empty extension adds no dot. No elements at all give an empty text,
  // not "/".
  const std::pair<std::vector<std::string>, const char*> rows[] = {
      {{"", "", ""}, "/"},
      {{"", "a", "b", ""}, "/a/b"},
      {{"", "a", "b", "x"}, "/a/b.x"},
      {{"", "api", "orders", "list", "json"}, "/api/orders/list.json"},
      {{"", "a", ""}, "/a"},
      {{}, ""},
  };
  for (const auto& [elements, text] : rows) EXPECT_EQ(Path(elements).String(), text) << text;
  Path p({"", "", ""});
  // IsAction accepts both of the last two positions and IsExtension just the last, so position 2
  // of these three answers yes to both.
  EXPECT_FALSE(p.IsAction(0));
  EXPECT_TRUE(p.IsAction(1));
  EXPECT_TRUE(p.IsAction(2));
  EXPECT_TRUE(p.IsExtension(2));
  EXPECT_FALSE(p.IsExtension(1));
  EXPECT_EQ(Path::New({"", "api"}, "list", "json").String(), "/api/list.json");
}

TEST(EntryPointTest, IsPrefixFor) {
  struct Row {
    Point p;
    // The value belongs to p and counts only under require_blank: "x" blocks the prefix in the
    // second row but not in the third.
    std::string value;
    Point q;
    bool require_blank;
    bool want;
  } rows[] = {
      {{"post", "json_doc"}, " \t", {"post", "json_doc", "name"}, true, true},
      {{"post", "json_doc"}, "x", {"post", "json_doc", "name"}, true, false},
      {{"post", "json_doc"}, "x", {"post", "json_doc", "name"}, false, true},
      {{"post", "json_doc"}, "", {"post", "json_doc"}, true, false},           // equal points
      {{"post", "json_doc"}, "", {"post", "json_doc"}, false, false},
      {{"post", "a"}, "", {"post", "b", "c"}, false, false},                   // differs
      {{"post", "json_doc"}, "\xc2\xa0\xe3\x80\x80", {"post", "json_doc", "n"}, true, true},  // U+00A0, U+3000
      {{"post", "json_doc"}, "\xff", {"post", "json_doc", "n"}, true, false},  // invalid byte is not blank
  };
  for (const Row& r : rows) {
    EntryPoint p{r.p, r.value}, q{r.q, "v"};
    EXPECT_EQ(p.IsPrefixFor(q, r.require_blank), r.want) << r.value;
  }
}

TEST(TrieTest, ExactPointsOnly) {
  Trie t;
  EXPECT_FALSE(t.Exists({}));
  t.Insert({"header", "HOST"});
  // Inserting the same point twice is allowed and changes no answer below.
  t.Insert({"header", "HOST"});
  const std::pair<Point, bool> rows[] = {
      {{"header"}, false}, {{"header", "host"}, false}, {{"header", "HOST", "x"}, false},
      {{"header", "HOST"}, true}, {{}, false},
  };
  for (const auto& [p, want] : rows) EXPECT_EQ(t.Exists(p), want) << p.size();
  // The empty point is found only once it is inserted itself; the longer point above did not bring
  // it in.
  t.Insert({});
  EXPECT_TRUE(t.Exists({}));
}

}  // namespace
}  // namespace jorvane::apid
