// Path templates to expressions and the choice of the most specific match;
// the rules are in pathops.h.
#include "pathops.h"

#include <algorithm>
#include <cctype>

namespace jorvane::dravik::openapi {
namespace {

// RE2 would otherwise log a bad expression itself; here the error text reaches the caller through
// PatternToRegex instead.
RE2::Options regex_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// One matching entry while GetDetails looks for the best. It only borrows the entry, so it must
// not outlive the Paths.
struct Candidate {
  const Paths::Entry* entry;
  // True when this candidate is more specific than `other`.
  bool beats(const Candidate& other) const {
    const auto& a = *entry;
    const auto& b = *other.entry;
    // Fewer braces decide first, so "/users/me" (0) beats "/users/{id}" (1). On a tie the longer
    // template text wins, placeholder names included, then byte order. Two identical templates do
    // not beat each other.
    if (a.param_count != b.param_count) return a.param_count < b.param_count;
    if (a.spec.Path.size() != b.spec.Path.size()) return a.spec.Path.size() > b.spec.Path.size();
    return a.spec.Path < b.spec.Path;
  }
};

}  // namespace

// `literal` marks the start of text not yet written, and flush quotes that run when a placeholder
// or the end is reached. "/files/{name}.json" flushes "/files/", adds the group, then flushes
// ".json", which gives "^\/files\/([^/]*)\.json$".
std::string PatternToRegexText(std::string_view t) {
  std::string out = "^";
  size_t literal = 0;
  auto flush = [&](size_t end) {
    if (end > literal) out += RE2::QuoteMeta(re2::StringPiece(t.data() + literal, end - literal));
  };
  for (size_t i = 0; i < t.size();) {
    if (t[i] != '{') {
      ++i;
      continue;
    }
    size_t segment_end = t.find('/', i);
    if (segment_end == std::string_view::npos) segment_end = t.size();
    // The last "}" of the segment closes the placeholder, so "{a}-{b}" becomes one group. The
    // search may also land before i, which the next test treats as unclosed.
    size_t close = t.rfind('}', segment_end - 1);
    if (close == std::string_view::npos || close < i + 2) {
      ++i;  // "{}" or an unclosed "{" is literal text
      continue;
    }
    flush(i);
    out += "([^/]*)";
    i = close + 1;
    literal = i;
  }
  flush(t.size());
  out += "$";
  return out;
}

svc::Result<std::unique_ptr<RE2>> PatternToRegex(std::string_view path_template) {
  auto re = std::make_unique<RE2>(PatternToRegexText(path_template), regex_options());
  if (!re->ok())
    return svc::Error("path template '" + std::string(path_template) + "' does not compile: " + re->error());
  return re;
}

svc::Result<std::shared_ptr<const Paths>> NewPathItemsOps(const std::shared_ptr<const OpenAPIDocument>& document) {
  auto paths = std::make_shared<Paths>();
  paths->document_ = document;
  const Model& model = document->model();
  auto set = std::make_unique<RE2::Set>(regex_options(), RE2::UNANCHORED);
  bool set_ok = true;
  for (const PathItem& item : model.paths) {
    auto re = PatternToRegex(item.path);
    if (!re) return re.error();
    Paths::Entry& e = paths->entries_.emplace_back();
    e.regex = std::move(re.value());
    e.spec.Path = item.path;
    e.spec.PathItem = &item;
    // Counts braces rather than groups: "{a}-{b}" is one group but counts 2.
    e.param_count = std::count(item.path.begin(), item.path.end(), '{');
    // If a method occurs twice, emplace keeps the first operation. The pointers lead into the
    // model, which document_ keeps alive.
    for (const Operation& op : item.operations) e.spec.PathOps.emplace(op.method, &op);
    // GetDetails uses the set's hits as positions in entries_, so both must grow in step. After
    // one failed Add the whole set is given up and matching runs entry by entry.
    if (set_ok && set->Add(e.regex->pattern(), nullptr) < 0) set_ok = false;
  }
  if (set_ok && !paths->entries_.empty() && set->Compile()) paths->set_ = std::move(set);
  return std::shared_ptr<const Paths>(std::move(paths));
}

std::optional<PathDetails> GetDetails(const Paths& paths, std::string_view method, std::string_view requestPath) {
  std::optional<Candidate> best;
  auto consider = [&](const Paths::Entry& e) {
    Candidate c{&e};
    if (!best || c.beats(*best)) best = c;
  };
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  re2::StringPiece text(requestPath.data(), requestPath.size());
  if (paths.set_ && paths.set_->Match(text, &hits, &info)) {
    for (int i : hits) consider(paths.entries_[static_cast<size_t>(i)]);
  } else if (!paths.set_ || info.kind != RE2::Set::kNoError) {
    // No set, or its DFA ran out of memory: one expression at a time.
    for (const auto& e : paths.entries_)
      if (RE2::FullMatch(text, *e.regex)) consider(e);
  }
  if (!best) return std::nullopt;
  std::string lower(method);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const PathSpec& spec = best->entry->spec;
  auto op = spec.PathOps.find(lower);
  if (op == spec.PathOps.end()) return std::nullopt;
  return PathDetails{op->second, spec.PathItem, spec.Path};
}

}  // namespace jorvane::dravik::openapi
