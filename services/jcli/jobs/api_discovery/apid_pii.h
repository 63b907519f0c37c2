// Sensitive-data recognisers: patterns and context words from the cloud,
// the tokenizer that turns a point into context tokens, the score of one
// value under one recogniser, and the blacklist of points that some or all
// recognisers skip.
//
// Score of a value under a recogniser:
//   1. disabled: 0;
//   2. the highest score among the patterns that match (patterns are kept
//      sorted, highest first); none matches: 0 (a recogniser without
//      patterns counts as matching with 0);
//   3. plus the context words found among the point's tokens; when the
//      recogniser has definitive words, at least one must be present, else
//      the score is 0;
//   4. capped at 1.
//
// Everything is read-only after construction and read by all tasks at once.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "apid_model.h"
#include "apid_records.h"
#include "svc_error.h"

namespace jorvane::apid {

// Memory budget of one compiled cloud pattern; a pattern past it is refused
// like one that does not compile.
inline constexpr int64_t kPatternMemoryBudget = 8 << 20;

struct Pattern {
  std::string Name;
  std::shared_ptr<const re2::RE2> Regex;
  double Score = 0;
};

// Compiles "(?ims)" + regex; "can't compile regex %v: %w".
svc::Result<Pattern> NewPattern(std::string name, std::string_view regex, double score);

struct ContextWord {
  std::string Word;
  double Score = 0;
  bool IsDefinitive = false;
};

struct RecognizerConfiguration {
  std::vector<Pattern> Patterns;     // highest score first
  std::vector<ContextWord> Context;  // definitive words first
};

using TokenSet = std::set<std::string, std::less<>>;

struct Recognizer {
  std::string Origin;
  bool Enabled = false;
  std::string Group;
  std::string Name;
  std::string Entity;
  RecognizerConfiguration Configuration;

  double GetPointScore(const TokenSet* tokens, std::string_view value) const;
  // (found, score) of the first matching pattern in sorted order.
  std::pair<bool, double> MaxPatternScore(std::string_view value) const;
};

// "can't create PII recognizer %s: %w" <- "can't create PII pattern %s: %w".
svc::Result<Recognizer> NewRecognizer(const PIIRecogniserRule& rule);

// Rune classes of the tokenizer: 0 ASCII punctuation (separator), 1 upper,
// 2 lower, 3 decimal digit, 4 anything else.
int ClassifyRune(char32_t r);
// Adds the lower-cased tokens of one text and the whole text lower-cased;
// nothing for an empty text or one that is not valid UTF-8.
void Tokenize(std::string_view text, TokenSet* set);
// The tokens of every element of the point; none for an empty point.
std::unique_ptr<TokenSet> TokenizePoint(const Point& point);

inline constexpr std::string_view kBlacklistEntityAll = "blacklist_entity_all";

using SkipRecognizers = std::set<std::string, std::less<>>;
inline bool IsGlobal(const SkipRecognizers* s) { return s && s->count(kBlacklistEntityAll) != 0; }

struct BlacklistPoint {
  Point point;
  std::string Entity;
};

// The blacklist tree: a node per point element, entity sets where a
// blacklisted point ends.
class Blacklist {
 public:
  explicit Blacklist(const std::vector<BlacklistPoint>& points = {});
  // The entity set of the node that the whole point reaches; null when an
  // element is missing, for an empty point, or when the node has none.
  const SkipRecognizers* Entities(const Point& point) const;

 private:
  struct Node {
    std::map<std::string, Node, std::less<>> next;
    std::unique_ptr<SkipRecognizers> entities;
  };
  Node root_;
};

}  // namespace jorvane::apid
