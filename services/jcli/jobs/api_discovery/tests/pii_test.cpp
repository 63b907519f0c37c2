// Sensitive-data recognisers: tokens of a point, scores, construction
// failures and the blacklist tree.
#include <gtest/gtest.h>

#include "apid_pii.h"

namespace jorvane::apid {
namespace {

// An element splits at underscores, lower-to-upper changes and letter-digit boundaries, and the
// parts are kept in lower case beside the whole element. userName gives user, name and username,
// while the run of capitals in XMLParser stays in one piece.
TEST(TokenizeTest, Points) {
  struct Row {
    Point point;
    TokenSet want;
  } rows[] = {
      {{"post", "json_doc", "userName"}, {"post", "json", "doc", "json_doc", "user", "name", "username"}},
      {{"XMLParser"}, {"xmlparser"}},
      {{"card2Number"}, {"card", "2", "number", "card2number"}},
      {{"first name"}, {"first ", "name", "first name"}},
      {{"items_all"}, {"items", "all", "items_all"}},
      {{"\xff" "abc"}, {}},                          // not UTF-8: nothing at all
      {{"ÄrgerÖl"}, {"ärger", "öl", "ärgeröl"}},    // Unicode cases
      {{"x-\xe4\xb8\xad"}, {"x", "\xe4\xb8\xad", "x-\xe4\xb8\xad"}},  // class 4 after a separator
  };
  for (const Row& r : rows) {
    auto got = TokenizePoint(r.point);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r.want) << r.point[0];
  }
  // An empty point gives no set at all, whereas the non-UTF-8 element above gives a set that
  // exists and is empty.
  EXPECT_EQ(TokenizePoint({}), nullptr);
}

// Fills the fixed fields of an enabled rule. ENTITY matters because the errors expected in
// BadPatterns quote it.
PIIRecogniserRule rule(std::vector<PIIPattern> patterns, std::vector<PIIContext> context) {
  return {"cloud", true, "g", "n", "ENTITY", std::move(patterns), std::move(context)};
}

// A matching pattern's score and a found context word's score add up: 4111 matches low for 0.5 and
// pan adds 0.3, giving 0.8. With the context flag true, a missing word forces 0 despite the match.
// The sum is capped, so 0.8 + 0.4 gives 1.0.
TEST(RecognizerTest, Scores) {
  struct Row {
    const char* name;
    PIIRecogniserRule rule;
    Point point;
    const char* value;
    double want;
  } rows[] = {
      {"definitive word present",
       rule({{"low", "^4[0-9]+$", 0.5}, {"high", "^5[0-9]+$", 0.9}}, {{"pan", 0.3, true}}),
       {"post", "pan"}, "4111", 0.8},
      {"definitive word missing",
       rule({{"low", "^4[0-9]+$", 0.5}, {"high", "^5[0-9]+$", 0.9}}, {{"pan", 0.3, true}}),
       {"post", "x"}, "4111", 0.0},
      {"capped", rule({{"p", "a", 0.8}}, {{"word", 0.4, false}}), {"get", "word"}, "a", 1.0},
      {"no patterns", rule({}, {{"ssn", 0.35, true}}), {"get", "ssn"}, "whatever", 0.35},
      {"no match", rule({{"p", "^[0-9]+$", 0.8}}, {}), {"get", "a"}, "abc", 0.0},
      {"flags i m s", rule({{"p", "^abc.def$", 0.6}}, {}), {"get", "a"}, "x\nABC\nDEF", 0.6},
  };
  for (const Row& r : rows) {
    svc::Result<Recognizer> rec = NewRecognizer(r.rule);
    ASSERT_TRUE(rec.ok()) << r.name;
    auto tokens = TokenizePoint(r.point);
    EXPECT_DOUBLE_EQ(rec->GetPointScore(tokens.get(), r.value), r.want) << r.name;
  }
  // Disabling does not make construction fail. The value a would score 0.8 if enabled, so the 0
  // comes from the flag alone.
  PIIRecogniserRule off = rule({{"p", "a", 0.8}}, {});
  off.Enabled = false;
  EXPECT_EQ(NewRecognizer(off)->GetPointScore(nullptr, "a"), 0);
}

TEST(RecognizerTest, BadPatterns) {
  const std::pair<const char*, const char*> rows[] = {
      {"(", "can't create PII recognizer ENTITY: can't create PII pattern bad: can't compile regex (: "},
      // past the memory budget of a compiled pattern
      {"((((a{1,100}){1,100}){1,100}){1,100})", "can't create PII recognizer ENTITY: can't create PII pattern bad: "},
      {"%w(", "can't compile regex %w(: "},
  };
  for (const auto& [re, prefix] : rows) {
    svc::Result<Recognizer> rec = NewRecognizer(rule({{"bad", re, 0.5}}, {}));
    ASSERT_FALSE(rec.ok()) << re;
    // A substring search leaves the regex library's own wording, which follows the colon, out of
    // the comparison.
    EXPECT_NE(rec.error().text().find(prefix), std::string::npos) << rec.error().text();
  }
}

TEST(BlacklistTest, Entities) {
  // Two entries share the point post/a, so their entities must merge into one set rather than the
  // later replacing the earlier.
  Blacklist b({{{"post", "a"}, "X"}, {{"post", "a"}, "Y"}, {{}, "Z"}, {{"get", "t"}, std::string(kBlacklistEntityAll)}});
  ASSERT_NE(b.Entities({"post", "a"}), nullptr);
  EXPECT_EQ(*b.Entities({"post", "a"}), (SkipRecognizers{"X", "Y"}));
  // Lookup needs the exact point: neither a shorter prefix nor a longer extension of post/a
  // inherits its entities, and the entry with an empty point cannot be looked up.
  EXPECT_EQ(b.Entities({"post"}), nullptr);
  EXPECT_EQ(b.Entities({"post", "a", "b"}), nullptr);
  EXPECT_EQ(b.Entities({}), nullptr);
  EXPECT_FALSE(IsGlobal(b.Entities({"post", "a"})));
  EXPECT_TRUE(IsGlobal(b.Entities({"get", "t"})));
}

}  // namespace
}  // namespace jorvane::apid
