// The request parser (see apid_parser.h).
#include "apid_parser.h"

#include <random>

#include <re2/re2.h>

#include "apid_error.h"
#include "apid_text.h"
#include "svc_textfmt.h"

namespace jorvane::apid {
namespace {

using svc::Error;
using svc::Result;
using svc::Status;

// Loopback hosts.  127.0.0.1 is that address (an optional port), the IPv6
// loopback needs a colon and may come bracketed with a port.
const RE2& host_pattern(int k) {
  // Compiled once, on the first call, then shared by all threads. The index k must stay below
  // kHostPatterns. The third pattern takes "::1", "0:0:0:0:0:0:0:1" and "[::1]:8080".
  static const RE2 kPatterns[] = {
      RE2("^localhost$"),
      RE2(R"(^127\.0\.0\.1(?::[0-9]*)?$)"),
      RE2(R"(^(?:(?:0*:)+:?0*1|\[(?:0*:)+:?0*1\](?::[0-9]*)?)$)"),
  };
  return kPatterns[k];
}
// Must match the number of entries in kPatterns, since ValidateHeader loops up to it.
constexpr int kHostPatterns = 3;

// Runs of word characters, braces, blanks and hyphens, joined by single "." or "@": "v1.2" passes,
// "a..b" does not. In RE2 \w is ASCII, so a part with an accented letter fails.
const RE2& path_part_pattern() {
  static const RE2 kPattern(R"(^[\w{}\s\-]+(?:[.@][\w{}\s\-]+)*$)");
  return kPattern;
}

constexpr const char* kAllowedMethods[] = {"GET", "PUT", "POST", "PATCH", "DELETE"};
constexpr std::string_view kAttackTypeTag = "__attack_type";
constexpr std::string_view kPartnerClientUUIDTag = "partner_client_uuid";
constexpr std::string_view kFileContent = "file_content";
constexpr uint16_t kFirstGoodStatus = 200, kLastGoodStatus = 299;

// A uniform number in [0, 1) of 53 random bits; each thread has its own
// generator, so the draw takes no lock.
double draw_uniform() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The shift leaves the top 53 bits, which a double holds exactly; the largest result is 1 -
  // 2^-53, so a threshold of 1 is above every draw.
  return static_cast<double>(gen() >> 11) * 0x1p-53;
}

std::string point_text(const Point& p) {
  std::string out = "[";
  for (size_t i = 0; i < p.size(); i++) out += (i ? " " : "") + p[i];
  return out + "]";
}

bool contains_ideographic_punctuation(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.valid && r.value >= 0x3000 && r.value <= 0x303F) return true;
    i += r.size;
  }
  return false;
}

// Pass 1: multipart part headers are no parameters; the style is settled
// by the first point a detector claims.
using PointFilter = std::function<Result<bool>(const EntryPoint&)>;

// Pulls points until the iterator is done and groups them in out by their first element. The first
// error ends the walk and leaves what was gathered in out; extract_valid_points then drops it with
// the error.
Status extract_iterator_points(PointIterator& it, EntryPointsByType& out, bool take_empty,
                               const PointFilter& filter) {
  for (;;) {
    Result<PointStep> step = it.Next();
    if (!step.ok()) return Error::wrap("failed to extract next point: %w", step.error());
    if (step->done) return Status::success();
    if (step->value.empty() && !take_empty) continue;
    Result<EntryPoint> ep = EntryPointFromAnySlice(step->point, std::move(step->value));
    if (!ep.ok()) return Error::wrap("entryPointFromAnySlice: %w", ep.error());
    // Beyond the type a point needs one more element; the filters rely on this when they read
    // point[1].
    if (ep->point.size() < 2 || ep->point.back() == "base64") continue;
    if (filter) {
      Result<bool> keep = filter(*ep);
      // The rejected point, without its value: a rejected value may be anything.
      if (!keep.ok()) return Error("processor: {" + point_text(ep->point) + "}");
      // A filter has three answers: true keeps the point, false skips it quietly, and an error
      // ends the pass and with it the request.
      if (!*keep) continue;
    }
    EntryPoints& list = out[ep->point.front()];
    // Compares with the last entry of the list alone, so an entry is replaced just by the next
    // point kept under the same type. The iterator's order therefore matters.
    if (!list.empty() && list.back().IsPrefixFor(*ep, true)) list.back() = std::move(*ep);
    else list.push_back(std::move(*ep));
  }
}

// Runs one pass: InitFiltered, the walk, Close (also after a failure).
Status run_pass(PointIterator& it, IteratorFilter filter, EntryPointsByType& out, bool take_empty,
                const PointFilter& point_filter, const char* walk_error) {
  // A failed InitFiltered returns without Close; once it succeeds, Close runs before the status is
  // looked at. extract_valid_points puts one iterator through three such passes, each with its own
  // filter.
  if (Status st = it.InitFiltered(filter); !st.ok()) return Error::wrap("error getting iterator: %w", st.error());
  Status st = extract_iterator_points(it, out, take_empty, point_filter);
  it.Close();
  if (!st.ok()) return Error::wrap(walk_error, st.error());
  return Status::success();
}

// Needs a point of at least two elements, as the walk ensures. The agent is compared in lower
// case, so "DirBuster/1.0" is refused; the scanner header is refused whatever its value. Header
// names are compared exactly, in upper case.
Status validate_request_by_header_point(const EntryPoint& p) {
  const std::string& name = p.point[1];
  if ((name == "USER-AGENT" && LowerUnicode(p.Value).find("dirbuster") != std::string::npos) ||
      name == "X-JORVANE-SCANNER-INFO")
    return Error(svc::Format("not a valid request header: %v", {name}));
  return Status::success();
}

}  // namespace

Status ValidateTags(const Tags& tags) {
  auto it = tags.find(std::string(kAttackTypeTag));
  // A missing tag, a tag of another kind and the value 0 all pass.
  if (it != tags.end() && sreq::IsKind(it->second, sreq::Kind::Uint) && it->second->u != 0)
    return Error(svc::Format("request contains attack type: %d", {it->second->u}));
  return Status::success();
}

// Stops at the first bad part. The session id and extension tests apply to action parts alone, the
// punctuation and pattern tests to all parts.
Status ValidatePath(const Path& p) {
  const size_t n = p.size();
  for (size_t i = 0; i < n; i++) {
    const std::string& e = p[i];
    if (contains_ideographic_punctuation(e)) return Error(svc::Format("contains invalid part: %s", {e}));
    if (p.IsAction(i)) {
      std::string lower = LowerUnicode(e);
      if (lower.find(";jsessionid=") != std::string::npos) return Error(svc::Format("invalid action: %s", {lower}));
      // Stylesheets, scripts and source maps are no endpoints; the
      // extension decides (an action named js is an endpoint like any).
      if (p.IsExtension(i) && (lower == "css" || lower == "js" || lower == "map"))
        return Error(svc::Format("invalid action:%s extestion: %s", {n >= 2 ? LowerUnicode(p[n - 2]) : std::string(), lower}));
    }
    // The pattern needs at least one character, so empty parts are let through explicitly.
    if (!e.empty() && !RE2::PartialMatch(e, path_part_pattern())) return Error(svc::Format("invalid path: %s", {e}));
  }
  return Status::success();
}

Status ValidateHeader(const RequestHeader& h) {
  if (h.HTTPCode < kFirstGoodStatus || h.HTTPCode > kLastGoodStatus)
    return Error(svc::Format("invalid http status code: %d", {h.HTTPCode}));
  bool method_ok = false;
  // The comparison is exact: "get" is not an allowed method.
  for (const char* m : kAllowedMethods) method_ok = method_ok || h.HTTPMethod == m;
  if (!method_ok) return Error(svc::Format("invalid http method: %s", {h.HTTPMethod}));
  for (int k = 0; k < kHostPatterns; k++)
    if (RE2::PartialMatch(h.HTTPHost, host_pattern(k))) return Error(svc::Format("invalid http host: %s", {h.HTTPHost}));
  if (Status st = ValidatePath(h.HTTPPath); !st.ok()) return Error::wrap("invalid path: %w", st.error());
  return Status::success();
}

// Array indices are not kept, so the elements of an array share one point: "get", "ids", 0 becomes
// "get", "ids_all", and two indices in a row give "ids_all_all".
Result<EntryPoint> EntryPointFromAnySlice(const std::vector<sreq::ValuePtr>& elements, std::string value) {
  EntryPoint ep;
  for (const sreq::ValuePtr& e : elements) {
    if (sreq::IsKind(e, sreq::Kind::Str)) {
      ep.point.push_back(e->s);
      const size_t n = ep.point.size();
      // Stops after the element that follows "multipart", "file". That element stays in the point;
      // later ones and the real content are dropped.
      if (n >= 3 && ep.point[n - 2] == "file" && ep.point[n - 3] == "multipart") {
        ep.Value = kFileContent;
        return ep;
      }
    } else if (sreq::IsKind(e, sreq::Kind::Uint) || sreq::IsKind(e, sreq::Kind::Int)) {
      // An index folds onto the name before it, so it can't come first.
      if (ep.point.empty()) return Error("first int point");
      ep.point.back() += "_all";
    } else {
      return Error(svc::Format("invalid point type: %%!t(%s=%v)", {sreq::KindName(e), sreq::FormatValue(e)}));
    }
  }
  ep.Value = std::move(value);
  return ep;
}

std::string DetectPII(const Point& point, std::string_view value, const std::vector<Recognizer>* recognizers,
                      const SkipRecognizers* skip) {
  if (!recognizers) return {};
  // The tokens depend on the point alone, so they are made once for all recognisers.
  std::unique_ptr<TokenSet> tokens = TokenizePoint(point);
  std::string best;
  double best_score = 0;
  for (const Recognizer& r : *recognizers) {
    if (skip && skip->count(r.Entity)) continue;
    double s = r.GetPointScore(tokens.get(), value);
    // The strict comparison lets the earlier recogniser win a tie: two scores of 0.5 give the
    // first one's entity.
    if (s >= kRuleScoreThreshold && s > best_score) {
      best = r.Entity;
      best_score = s;
    }
  }
  return best;
}

// Keeps a share of the runes in clear at both ends and stars the rest. With 16 digits and
// keep_part 0.25, g is 4, so two stay at each end and 12 are masked; min_part 0.5 asks for 8, so
// the sample stands. Without mask_symbols, runes that are neither letters nor digits stay and
// don't count as masked.
std::string MaskValue(std::string_view value, bool mask_symbols, double min_part, double keep_part) {
  std::vector<char32_t> runes;
  for (size_t i = 0; i < value.size();) {
    Rune r = DecodeRune(value, i);
    runes.push_back(r.value);
    i += r.size;
  }
  const size_t n = runes.size();
  const auto g = static_cast<size_t>(keep_part * static_cast<double>(n));
  // An odd g gives the extra rune to the head: 5 makes 3 and 2.
  const size_t head = (g + 1) / 2, tail = g / 2;
  size_t masked = 0;
  // Written as k + tail < n because n - tail would wrap if tail were larger.
  for (size_t k = head; k + tail < n; k++) {
    if (mask_symbols || IsUnicodeLetterOrDigit(runes[k])) {
      runes[k] = '*';
      masked++;
    }
  }
  // A sample with nothing masked would carry the whole value in clear.
  if (masked == 0 || masked < static_cast<size_t>(min_part * static_cast<double>(n))) return {};
  std::string out;
  out.reserve(value.size());
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

void DetectAndSetPII(ParsedRequest& r, const Config& cfg) {
  const std::vector<Recognizer>* rules = cfg.PIIRules.get();
  for (auto& [header, points] : r.Entries) {
    for (EntryPoint& p : points) {
      if (p.SkipPII) continue;
      const SkipRecognizers* skip = cfg.PIIBlacklist ? cfg.PIIBlacklist->Entities(p.point) : nullptr;
      if (IsGlobal(skip)) continue;
      // Set even when nothing is found; points skipped above keep the value they had.
      p.PIIProbed = true;
      p.DiscoveredPII = DetectPII(p.point, p.Value, rules, skip);
      const SensitiveSamplesConfig& s = cfg.SensitiveSamples;
      // The sample may come back empty when too little was masked, while DiscoveredPII keeps its
      // entity.
      if (s.Enabled && !p.DiscoveredPII.empty()) p.PIISample = MaskValue(p.Value, s.MaskSymbols, s.MinPart, s.KeepPart);
    }
  }
}

void DetectAndSetAuth(ParsedRequest& r, const Trie& matcher, const Chain& chain) {
  for (auto& [header, points] : r.Entries) {
    for (EntryPoint& p : points) {
      std::string_view type = p.Type();
      if (type == "response_header" || type == "response_body") continue;
      // A point outside the matcher gets a default AuthType, which overwrites any earlier finding.
      p.Auth = matcher.Exists(p.point) ? chain.Detect(p.Value, p.point) : AuthType();
    }
  }
}

// Places each parser in the slot of its entry type. A null parser is accepted: its slot stays
// empty, and ParseRequest fails for requests of that style.
RequestParser::RequestParser(std::shared_ptr<const Adapter> adapter, std::shared_ptr<const types::Parser> graphql,
                             std::shared_ptr<const types::Parser> rest, std::shared_ptr<const types::Parser> soap,
                             std::shared_ptr<const types::Parser> grpc)
    : adapter_(std::move(adapter)) {
  ordered_[static_cast<int>(EntryType::GQL)] = std::move(graphql);
  ordered_[static_cast<int>(EntryType::REST)] = std::move(rest);
  ordered_[static_cast<int>(EntryType::SOAP)] = std::move(soap);
  ordered_[static_cast<int>(EntryType::GRPC)] = std::move(grpc);
  // This is the order in which the detectors are asked. REST is not among them, being the fallback
  // when none claims a point. The raw pointers stay valid because ordered_ owns the parsers.
  for (EntryType t : {EntryType::GQL, EntryType::SOAP, EntryType::GRPC})
    if (const auto& p = ordered_[static_cast<int>(t)]) detectors_.push_back(p.get());
}

Result<RequestParser::Points> RequestParser::extract_valid_points(PointIterator& it, const EntryTypes& enabled) const {
  Points out;
  const PointFilter request_filter = [&](const EntryPoint& p) -> Result<bool> {
    if (p.point.size() >= 2 && p.point[0] == "post" && p.point[1] == "multipart")
      for (size_t i = 2; i < p.point.size(); i++)
        if (p.point[i] == "header") return false;
    // Once a detector has named a style the loop no longer runs, so later points can't change it.
    // Points dropped above, such as part headers, have no say.
    for (size_t k = 0; out.type == EntryType::Unknown && k < detectors_.size(); k++)
      out.type = detectors_[k]->EntryTypeByPoint(p.point);
    return true;
  };
  Status st = run_pass(it, {{"get", true}, {"post", true}}, out.by_type, true, request_filter,
                       "error RequestIterator extractIteratorPoints: %w");
  if (st.ok()) {
    // The fallback comes before the enabled check, so REST has to be enabled like the others. A
    // disabled style ends here, before headers and response body are walked.
    if (out.type == EntryType::Unknown) out.type = EntryType::REST;
    if (!enabled.IsTypeEnabled(out.type))
      st = Error(svc::Format("type is not enabled: %s", {EntryTypeString(out.type)}));
  }
  if (!st.ok()) return Error::wrap("failed to extract request points: %w", st.error());

  const PointFilter header_filter = [](const EntryPoint& p) -> Result<bool> {
    if (p.Type() == "header") {
      if (Status s = validate_request_by_header_point(p); !s.ok()) return Error::wrap("invalid header point: %w", s.error());
    }
    return true;
  };
  st = run_pass(it, {{"header", true}, {"response_header", true}}, out.by_type, false, header_filter,
                "extractHeaderPoints: %w");
  if (st.ok())
    st = run_pass(it, {{"response_body", true}}, out.by_type, false, nullptr,
                  "extractResponseBodyPoints extractIteratorPoints: %w");
  if (!st.ok()) return Error::wrap("failed to extract response points: %w", st.error());
  return out;
}

// The checks on metadata come before the points are walked, so a request they refuse costs no
// iteration. The iterator belongs to meta, which must live until extract_valid_points has
// returned.
Result<ParsedRequest> RequestParser::ParseRequest(std::string_view bytes, const Config& cfg) const {
  Result<RequestMetadata> meta = adapter_->ParseRequestMetadata(bytes);
  if (!meta.ok()) return Error::wrap("failed to parse request with adapter: %w", meta.error());
  const RequestHeader& header = meta->header;
  if (const ExtensionWhitelistConfig* wl = cfg.ExtensionWhitelist.get(); wl && wl->Enabled) {
    // The extension is lowered but the list is not, so its entries must be in lower case to match.
    if (!wl->Extensions.count(LowerUnicode(header.HTTPActionExt)))
      return Error(svc::Format("not an allowed extension: %s", {header.HTTPActionExt}));
  }
  if (Status st = ValidateTags(meta->tags); !st.ok()) return Error::wrap("not a valid request tags: %w", st.error());
  if (Status st = ValidateHeader(header); !st.ok()) return Error::wrap("not a valid request header: %w", st.error());
  Result<Points> points = extract_valid_points(*meta->iterator, cfg.APIDiscovery.Types);
  if (!points.ok()) return Error::wrap("failed to extract pp: %w", points.error());
  const types::Parser* type_parser = ordered_[static_cast<int>(points->type)].get();
  if (!type_parser) return Error(svc::Format("failed to parse request with typeParser: no parser for %s", {EntryTypeString(points->type)}));
  RequestInfo info{header, points->type, std::move(points->by_type)};
  Result<ParsedRequest> parsed = type_parser->ParseRequest(info);
  if (!parsed.ok()) return Error::wrap("failed to parse request with typeParser: %w", parsed.error());
  ParsedRequest r = std::move(*parsed);
  // A missing tag or one that is not a string gives an empty uuid, not an error.
  auto uuid = meta->tags.find(std::string(kPartnerClientUUIDTag));
  r.PartnerClientUUID =
      uuid != meta->tags.end() && sreq::IsKind(uuid->second, sreq::Kind::Str) ? uuid->second->s : std::string();
  // The threshold is the share of requests probed: 0.25 takes about one in four, 0 none and 1 all.
  if (cfg.APIDiscovery.PIIDetectionThreshold > draw_uniform()) DetectAndSetPII(r, cfg);
  if (cfg.AuthMatcher) DetectAndSetAuth(r, *cfg.AuthMatcher, auth_chain_);
  return r;
}

}  // namespace jorvane::apid
