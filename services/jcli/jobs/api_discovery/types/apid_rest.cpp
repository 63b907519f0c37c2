// The REST parser (see apid_rest.h).
#include "apid_rest.h"

#include <mutex>

#include "apid_numbers.h"
#include "apid_text.h"
#include "svc_textfmt.h"

namespace jorvane::apid::rest {
namespace {

// Describes a request as one REST entry: ApplyVariability swaps variable path segments for
// numbered placeholders, and GetFieldTypeFormat gives each non-empty value an OpenAPI type and
// format. Both walk an ordered table and stop at the first row that accepts the text, so row order
// decides the result. The tables and their compiled patterns are built on first use and then
// shared read-only by later calls. ParseRequest puts the path variables first in the entry and
// adds the values after them.
std::shared_ptr<const re2::RE2> compile(const char* pattern) {
  if (!*pattern) return nullptr;
  auto re = std::make_shared<const re2::RE2>(pattern);
  if (!re->ok()) std::abort();  // fixed texts: a failure is a build fault
  return re;
}

bool boolean_validator(std::string_view v) {
  std::string l = LowerUnicode(v);
  return l == "true" || l == "false";
}
bool int32_validator(std::string_view v) { return ParseDecimalInt(v, 32).has_value(); }
bool int64_validator(std::string_view v) { return ParseDecimalInt(v, 64).has_value(); }
bool float_validator(std::string_view v) { return ParseFloatText(v, 32).has_value(); }
bool double_validator(std::string_view v) { return ParseFloatText(v, 64).has_value(); }

// A format missing from this list yields an empty type, which collect_recognizers would store in
// the row, so a new format row needs a pair here too.
const char* format_type(std::string_view format) {
  static constexpr std::pair<std::string_view, const char*> kFormats[] = {
      {"date", "string"},  {"date-time", "string"}, {"email", "string"}, {"ipv4", "string"},
      {"ipv6", "string"},  {"mac", "string"},       {"uri", "string"},   {"uuid", "string"},
      {"int32", "integer"}, {"int64", "integer"},   {"float", "number"}, {"double", "number"}};
  for (const auto& [f, t] : kFormats)
    if (f == format) return t;
  return "";
}

constexpr const char* kEmailPattern =
    R"(^\b((([!#$%&'*+\-/=?^_`{|}~\w])|([!#$%&'*+\-/=?^_`{|}~\w][!#$%&'*+\-/=?^_`{|}~\.\w]{0,}[!#$%&'*+\-/=?^_`{|}~\w]))[@]\w+([-.]\w+)*\.\w+([-.]\w+)*)\b$)";

std::vector<OpenAPIRecognizer> collect_recognizers() {
  struct Row {
    const char* type;
    const char* format;
    const char* pattern;
    bool (*validator)(std::string_view);
  };
  // Narrow rows stand before wide ones: an integer that both the 32-bit and the 64-bit parse
  // refuse can still reach the pattern row and come out as "integer" with no format. The patterns
  // carry their own ^ and $ because Validate uses PartialMatch, which would otherwise accept a
  // match inside a longer text.
  static const Row kRows[] = {
      {"boolean", "", "", boolean_validator},
      {"", "date", R"(^\d{4}-\d{2}-\d{2}$)", nullptr},
      {"", "date-time", R"(^((?:(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2}(?:\.\d+)?))(Z|[\+-]\d{2}:\d{2})?)$)", nullptr},
      {"", "email", kEmailPattern, nullptr},
      {"", "int32", "", int32_validator},
      {"", "int64", "", int64_validator},
      {"integer", "", R"(^([-+]?[1-9][0-9]*|[0-9][0-9]*)$)", nullptr},
      {"", "ipv4",
       R"(^\b(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\b$)",
       nullptr},
      {"", "ipv6",
       R"((?i)^(([0-9a-f]{1,4}:){7,7}[0-9a-f]{1,4}|([0-9a-f]{1,4}:){1,7}:|([0-9a-f]{1,4}:){1,6}:[0-9a-f]{1,4}|([0-9a-f]{1,4}:){1,5}(:[0-9a-f]{1,4}){1,2}|([0-9a-f]{1,4}:){1,4}(:[0-9a-f]{1,4}){1,3}|([0-9a-f]{1,4}:){1,3}(:[0-9a-f]{1,4}){1,4}|([0-9a-f]{1,4}:){1,2}(:[0-9a-f]{1,4}){1,5}|[0-9a-f]{1,4}:((:[0-9a-f]{1,4}){1,6})|:((:[0-9a-f]{1,4}){1,7}|:)|fe80:(:[0-9a-f]{0,4}){0,4}%[0-9a-zA-Z]{1,}|::(ffff(:0{1,4}){0,1}:){0,1}((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|([0-9a-f]{1,4}:){1,4}:((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|::)$)",
       nullptr},
      {"", "mac", R"((?i)^([0-9a-f]{1,2}[:-]){5}([0-9a-f]{1,2})$)", nullptr},
      {"", "float", "", float_validator},
      {"", "double", "", double_validator},
      {"number", "", R"(^[-+]?([0-9]+\.[0-9]*|[0-9]*\.[0-9]+|[1-9])([eE][-+]?[0-9]+)?$)", nullptr},
      {"", "uri", R"((?i)^(https?|ftp):\/\/(?:www\.)?(?:[a-z0-9-]+\.)+[a-z]{2,}(?::\d{1,5})?(?:\/[^\s]*)?$)", nullptr},
      {"", "uuid", R"((?i)^([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{32})$)", nullptr},
  };
  std::vector<OpenAPIRecognizer> out;
  for (const Row& r : kRows) {
    OpenAPIRecognizer rec{r.type, r.format, compile(r.pattern), r.validator};
    if (!rec.Format.empty()) rec.Type = format_type(rec.Format);
    out.push_back(std::move(rec));
  }
  return out;
}

// A row sets either a pattern or a matcher; match calls the matcher unchecked when the pattern is
// null, so a row with neither would crash.
struct VariableParameter {
  const char* field_type;
  const char* field_format;
  std::shared_ptr<const re2::RE2> pattern;
  bool (*matcher)(std::string_view);

  bool match(std::string_view text) const {
    return pattern ? RE2::PartialMatch(text, *pattern) : matcher(text);
  }
};

constexpr size_t kMinHexSegment = 8;

// The length floor keeps short words made of hex letters, such as "cafe", as fixed parts of the
// route. In the table walk, segments of digits alone do not get this far, since the integer row
// precedes this one.
bool hex_segment(std::string_view s) {
  if (s.size() < kMinHexSegment) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

const std::vector<VariableParameter>& variable_parameters() {
  static const std::vector<VariableParameter> kRows = {
      {"string", "uuid", compile("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"), nullptr},
      {"integer", "int", compile("^[-+]?[0-9]+$"), nullptr},
      {"number", "float", compile("^[-+]?[0-9]+[.][0-9]+$"), nullptr},
      {"string", "hex", nullptr, hex_segment},
      // An e-mail address in a path is a user's, never part of the route.
      {"string", "email", compile(kEmailPattern), nullptr},
  };
  return kRows;
}

// Depends on the e-mail row staying last in the table; a row added behind it would change what
// ApplyVariability tests the joined action name against.
const VariableParameter& email_row() { return variable_parameters().back(); }

// Replaces the segment by the next placeholder when a row matches it.
bool variable_part(const std::string& point_name, std::string& segment, int& counter, EntryPoints& points) {
  if (segment.empty()) return false;
  for (const VariableParameter& row : variable_parameters()) {
    if (!row.match(segment)) continue;
    // Counted only on a match, so placeholder numbers have no gaps.
    counter++;
    EntryPoint p;
    p.point = {point_name, svc::Format("{parameter_%d}", {counter})};
    // The original text must be saved before segment is overwritten with the placeholder below.
    p.Value = segment;
    p.FieldType = row.field_type;
    p.FieldFormat = row.field_format;
    segment = p.point[1];
    points.push_back(std::move(p));
    return true;
  }
  return false;
}

}  // namespace

bool OpenAPIRecognizer::Validate(std::string_view value) const {
  if (Validator && !Validator(value)) return false;
  return !Pattern || RE2::PartialMatch(value, *Pattern);
}

const std::vector<OpenAPIRecognizer>& GetOpenAPIRecognizers() {
  static const std::vector<OpenAPIRecognizer> kList = collect_recognizers();
  return kList;
}

std::pair<std::string, std::string> GetFieldTypeFormat(std::string_view value) {
  for (const OpenAPIRecognizer& r : GetOpenAPIRecognizers())
    if (r.Validate(value)) return {r.Type, r.Format};
  return {"string", ""};
}

std::pair<Path, EntryPoints> ApplyVariability(const Path& path) {
  Path out = path;
  EntryPoints points;
  int counter = 0;
  const size_t n = out.size();
  for (size_t i = 0; i < n; i++) {
    // The last element is the extension and the one before it the action name. For users, 42 and
    // an empty extension, users is "path" and 42 is "action_name", which becomes {parameter_1}.
    // Writing i + 2 < n avoids an unsigned underflow on paths shorter than two.
    const std::string name = i + 2 < n ? "path" : "action_name";
    // An action name that is an e-mail address together with its
    // extension (jane@example.com) becomes one variable.
    if (i + 2 == n && !out[i].empty() && !out[n - 1].empty()) {
      // Splitting off the extension can take away the only dot the e-mail pattern requires after
      // the @, so the two parts are joined again for the test.
      std::string whole = out[i] + "." + out[n - 1];
      if (email_row().match(whole)) {
        variable_part(name, whole, counter, points);
        out[i] = std::move(whole);
        // The extension is now part of the variable; leaving it would repeat it in the path.
        out[n - 1].clear();
        break;
      }
    }
    variable_part(name, out[i], counter, points);
  }
  return {std::move(out), std::move(points)};
}

Parser::Parser(std::array<std::string, 5> types) : types_(std::move(types)) {}

svc::Result<ParsedRequest> Parser::ParseRequest(const RequestInfo& info) const {
  auto [path, points] = ApplyVariability(info.Header.HTTPPath);
  ParsedRequest r;
  r.Header = info.Header;
  // The header carries the same placeholder path as the entry ID built next, so requests with the
  // same method that differ only in the text of variable segments can share one entry name.
  r.Header.HTTPPath = path;
  EntryHeader h{EntryType::REST, info.Header.HTTPMethod, path.String()};
  for (const std::string& type : types_) {
    auto it = info.PointsByType.find(type);
    if (it == info.PointsByType.end()) continue;
    for (const EntryPoint& p : it->second) {
      if (p.Value.empty()) continue;
      EntryPoint q = p;
      std::tie(q.FieldType, q.FieldFormat) = GetFieldTypeFormat(q.Value);
      points.push_back(std::move(q));
    }
  }
  // Reached for any input, so even a request without variables or values yields its entry.
  r.Entries.emplace(std::move(h), std::move(points));
  return r;
}

}  // namespace jorvane::apid::rest
