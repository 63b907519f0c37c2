// Sensitive-data recognisers (see apid_pii.h).
#include "apid_pii.h"

#include <algorithm>

#include "apid_error.h"
#include "apid_text.h"

namespace jorvane::apid {

// Scores how well a value and the point it was found at fit a kind of sensitive data.
// NewRecognizer compiles a rule and puts its patterns and context words in an order that
// MaxPatternScore and GetPointScore rely on to stop early. Context words are looked up among the
// tokens of TokenizePoint, which are lower case, so the words must be too. Blacklist is a separate
// tree that gives the entities to skip at a point.
svc::Result<Pattern> NewPattern(std::string name, std::string_view regex, double score) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kPatternMemoryBudget);
  // The flags ignore case, let ^ and $ match at line ends, and let a dot match a newline.
  auto re = std::make_shared<const re2::RE2>("(?ims)" + std::string(regex), opts);
  if (!re->ok())
    return WrapContext("can't compile regex " + std::string(regex), svc::Error(re->error()));
  return Pattern{std::move(name), std::move(re), score};
}

svc::Result<Recognizer> NewRecognizer(const PIIRecogniserRule& rule) {
  Recognizer r{rule.Origin, rule.Enabled, rule.Group, rule.Name, rule.Entity, {}};
  for (const PIIPattern& p : rule.Patterns) {
    svc::Result<Pattern> pat = NewPattern(p.Name, p.Regex, p.Score);
    if (!pat.ok()) {
      svc::Error inner = WrapContext("can't create PII pattern " + p.Name, pat.error());
      return WrapContext("can't create PII recognizer " + rule.Entity, inner);
    }
    r.Configuration.Patterns.push_back(std::move(*pat));
  }
  // Highest score first, so the first match in MaxPatternScore is also the best.
  std::stable_sort(r.Configuration.Patterns.begin(), r.Configuration.Patterns.end(),
                   [](const Pattern& a, const Pattern& b) { return a.Score > b.Score; });
  for (const PIIContext& c : rule.Context) r.Configuration.Context.push_back({c.Word, c.Score, c.IsDefinitive});
  std::stable_partition(r.Configuration.Context.begin(), r.Configuration.Context.end(),
                        [](const ContextWord& w) { return w.IsDefinitive; });
  return r;
}

std::pair<bool, double> Recognizer::MaxPatternScore(std::string_view value) const {
  // Without patterns any value counts as found with score 0, and the context words alone decide.
  if (Configuration.Patterns.empty()) return {true, 0};
  for (const Pattern& p : Configuration.Patterns)
    if (RE2::PartialMatch(value, *p.Regex)) return {true, p.Score};
  return {false, 0};
}

double Recognizer::GetPointScore(const TokenSet* tokens, std::string_view value) const {
  if (!Enabled) return 0;
  auto [found, pattern_score] = MaxPatternScore(value);
  if (!found) return 0;
  double sum = 0;
  int definitive = 0;
  for (const ContextWord& w : Configuration.Context) {
    if (w.IsDefinitive) definitive++;
    else if (definitive > 0 && sum == 0) break;
    if (tokens && tokens->count(w.Word)) sum += w.Score;
  }
  if (definitive > 0 && !(sum > 0)) return 0;
  return std::min(1.0, pattern_score + sum);
}

int ClassifyRune(char32_t r) {
  if (r < 0x80 && r > 0x20 && r < 0x7F && !(r >= '0' && r <= '9') && !(r >= 'a' && r <= 'z') &&
      !(r >= 'A' && r <= 'Z'))
    return 0;
  if (IsUnicodeUpper(r)) return 1;
  if (IsUnicodeLower(r)) return 2;
  if (IsUnicodeDecimalDigit(r)) return 3;
  return 4;
}

void Tokenize(std::string_view t, TokenSet* set) {
  if (t.empty() || !ValidUTF8(t)) return;
  int prev = 0;
  bool open = false;
  size_t start = 0;
  for (size_t i = 0; i < t.size();) {
    Rune r = DecodeRune(t, i);
    const int c = ClassifyRune(r.value);
    // A capital followed by a small letter stays in one token: "userID2" gives "user", "id" and
    // "2", but "HTTPServer" is not split.
    if (c != prev && c != 4 && !(c == 2 && prev == 1) && open) {
      set->insert(LowerUnicode(t.substr(start, i - start)));
      open = false;
    }
    if (c != 0 && !open) {
      open = true;
      start = i;
    }
    prev = c;
    i += r.size;
  }
  if (open) set->insert(LowerUnicode(t.substr(start)));
  // The whole element is a token as well, so a context word like "user_id" can match.
  set->insert(LowerUnicode(t));
}

std::unique_ptr<TokenSet> TokenizePoint(const Point& point) {
  if (point.empty()) return nullptr;
  auto set = std::make_unique<TokenSet>();
  for (const std::string& e : point) Tokenize(e, set.get());
  return set;
}

Blacklist::Blacklist(const std::vector<BlacklistPoint>& points) {
  for (const BlacklistPoint& p : points) {
    if (p.point.empty()) continue;
    Node* n = &root_;
    for (const std::string& e : p.point) n = &n->next[e];
    if (!n->entities) n->entities = std::make_unique<SkipRecognizers>();
    n->entities->insert(p.Entity);
  }
}

// Matches the full point: an entry for a, b covers neither a nor a, b, c. The result belongs to
// the tree and lives as long as it does.
const SkipRecognizers* Blacklist::Entities(const Point& point) const {
  if (point.empty()) return nullptr;
  const Node* n = &root_;
  for (const std::string& e : point) {
    auto it = n->next.find(e);
    if (it == n->next.end()) return nullptr;
    n = &it->second;
  }
  return n->entities.get();
}

}  // namespace jorvane::apid
