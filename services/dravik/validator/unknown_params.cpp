// Unknown-parameter detection (see unknown_params.h).
#include "unknown_params.h"

#include <charconv>
#include <set>

#include "finding_texts.h"
#include "references.h"
#include "request_validator.h"
#include "xml_map.h"

namespace jorvane::dravik::validator {
namespace {

using nlohmann::json;
namespace oa = jorvane::dravik::openapi;
namespace js = jorvane::dravik::jsonschema;

// Bounds the walk through references, members and items, so a schema that contains itself ends.
constexpr int kMaxMemberDepth = 16;

// A set of exact, case-sensitive pairs: the same name in another location does not count, so a
// declared header does not excuse a query argument.
struct Declared {
  std::set<std::pair<std::string, std::string>> names;  // (location, name)
  bool has(std::string_view in, std::string_view name) const {
    return names.count({std::string(in), std::string(name)}) != 0;
  }
};

// Dereferences both pointers of `details`, so the caller must have checked them for null.
Declared declared_parameters(const oa::PathDetails& details, const SecuritySchemes& schemes) {
  Declared d;
  for (const oa::Parameter* p : EffectiveParameters(*details.PathItem, *details.PathOp)) d.names.insert({p->in, p->name});
  // The schemes of each security alternative are added, whether or not the request uses that
  // alternative, so a credential for any of them is not reported. A name without a known scheme is
  // skipped.
  for (const auto& alternative : details.PathOp->security)
    for (const auto& [name, scopes] : alternative)
      if (const SecurityScheme* s = schemes.find(name)) {
        if (s->kind == SecurityScheme::Kind::kApiKey) d.names.insert({s->in, s->name});
        if (s->kind == SecurityScheme::Kind::kOAuth2 || s->kind == SecurityScheme::Kind::kOpenIdConnect)
          d.names.insert({"query", std::string(kAccessTokenArgument)});
      }
  return d;
}

// Property names lent by the members of a schema without a property list
// of its own (through $ref, allOf, oneOf, anyOf, and an array's items).
void member_properties(const json& tree, const json& raw, int depth, std::set<std::string>& out, bool& found) {
  if (depth > kMaxMemberDepth || !raw.is_object()) return;
  const json* node = FollowReferences(tree, raw);
  if (node == nullptr || !node->is_object()) return;
  if (auto props = node->find("properties"); props != node->end() && props->is_object()) {
    // Set even when the list is empty: an empty property list still makes every key unknown, while
    // no list at all turns reporting off in property_names.
    found = true;
    for (auto it = props->begin(); it != props->end(); ++it) out.insert(it.key());
  }
  for (const char* key : {"allOf", "oneOf", "anyOf"})
    if (auto members = node->find(key); members != node->end() && members->is_array())
      for (const auto& m : *members) member_properties(tree, m, depth + 1, out, found);
  // `found` is shared by the whole walk, so items are entered only while no property list has been
  // met, neither on this node nor in a member read earlier.
  if (auto items = node->find("items"); !found && items != node->end() && items->is_object())
    member_properties(tree, *items, depth + 1, out, found);
}

// The property names a JSON or form body is compared with, or none when
// the schema gives no property list at all.
std::optional<std::set<std::string>> property_names(const json& tree, const oa::SchemaUse& use) {
  std::set<std::string> names(use.properties.begin(), use.properties.end());
  // The names prepared with the schema are enough when it has its own list; the document is
  // searched only without one.
  if (use.has_properties) return names;
  bool found = false;
  if (const json* node = js::resolve_pointer(tree, use.pointer)) member_properties(tree, *node, 0, names, found);
  if (!found) return std::nullopt;
  return names;
}

RequestParameterDetails body_param(const std::string& name, std::string_view type) {
  return {name, "body", std::string(type)};
}

// Each key of a mapping, or of each mapping of a list, that is not a
// property name; false when something else is met.
bool findUnknownParamsInBody(const json& value, const std::set<std::string>& names,
                             std::vector<RequestParameterDetails>& out) {
  if (value.is_array()) {
    // The first element that is neither mapping nor list ends the walk with false, but names
    // gathered before it stay in `out`. With a known, [{"b": 1}, 5] leaves b there and returns
    // false, so the caller must drop `out`.
    for (const auto& element : value)
      if (!findUnknownParamsInBody(element, names, out)) return false;
    return true;
  }
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it)
    if (!names.count(it.key())) out.push_back(body_param(it.key(), identifyData(it.value())));
  return true;
}

bool is_plain_number(std::string_view text, bool integer) {
  if (text.empty()) return false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // One sign has been removed, so a second one is refused here. Otherwise from_chars would accept
  // the minus of "+-5" as part of a floating-point number.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return false;
  const char* end = digits.data() + digits.size();
  if (integer) {
    uint64_t v = 0;
    auto r = std::from_chars(digits.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end) return false;
    // The digits are read unsigned so that the sign can set the limit: 9223372036854775808 is too
    // large by one, but with a minus it is the lowest int64 and passes.
    return text.front() == '-' ? v <= (uint64_t{1} << 63) : v < (uint64_t{1} << 63);
  }
  double v = 0;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    // from_chars does not take the "0x" prefix in its hex format, so it is cut off: "0x1p4" is
    // read as "1p4", which is 16.
    std::string_view hex = digits.substr(2);
    if (hex.find_first_of("pP") == std::string_view::npos) return false;  // a hexadecimal float needs its exponent
    auto r = std::from_chars(hex.data(), hex.data() + hex.size(), v, std::chars_format::hex);
    return r.ec == std::errc() && r.ptr == hex.data() + hex.size();
  }
  // The words "inf" and "nan" pass as floats, since finiteness is not asked for. A value beyond
  // the range of double, such as "1e400", does not.
  auto r = std::from_chars(digits.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) return false;
  // strtod's "nan(...)" form is no number word
  return digits.find('(') == std::string_view::npos;
}

}  // namespace

std::pair<std::string_view, std::string_view> parseMediaType(std::string_view contentType) {
  std::string_view media = MediaTypeOf(contentType);
  size_t slash = media.find('/');
  if (slash == std::string_view::npos) return {media, {}};
  size_t plus = media.rfind('+');
  // A plus before the slash belongs to the type, not to a suffix. "application/problem+json" gives
  // the suffix "+json"; without a plus the suffix is empty.
  if (plus == std::string_view::npos || plus < slash) return {media, {}};
  return {media, media.substr(plus)};
}

std::string_view identifyText(std::string_view text) {
  // Integer has to be tried first, because whole numbers read as floats too. "12" is an integer
  // and "1.5" a float; 9223372036854775808 exceeds int64 and so is also a float.
  if (is_plain_number(text, true)) return "integer";
  if (is_plain_number(text, false)) return "float";
  return "string";
}

std::string_view identifyData(const json& value) {
  if (value.is_string()) return identifyText(value.get_ref<const std::string&>());
  return "unknown";
}

UnknownParameters ValidateUnknownRequestParameters(const Request& request, const oa::PathDetails& details,
                                                   const RequestValidator& validator, JsonParser& parser) {
  UnknownParameters result;
  // Must come before declared_parameters, which uses both pointers unchecked.
  if (details.PathOp == nullptr || details.PathItem == nullptr) return result;
  const oa::Operation& op = *details.PathOp;
  Declared declared = declared_parameters(details, validator.security_schemes());

  RequestUnknownParameterError query{{}, std::string(texts::kQueryParameterNotDefined)};
  for (const auto& a : request.query_args()) {
    size_t bracket = a.name.find('[');
    // Position 0 is left out because an argument such as "[a]" has no name before the bracket.
    if (bracket != std::string::npos && bracket > 0 && declared.has("query", std::string_view(a.name).substr(0, bracket)))
      continue;  // a member of a declared deepObject parameter
    if (!declared.has("query", a.name)) query.Parameters.push_back({a.name, "query", std::string(identifyText(a.value))});
  }
  RequestUnknownParameterError body{{}, std::string(texts::kBodyParameterNotDefined)};
  // The one way out once the query has been examined, so query findings survive whatever happens
  // to the body. It moves the groups and the result out and must run only once per call. The
  // explicit move is needed because `result` is captured by reference.
  auto finish = [&](bool decoder_failed) {
    if (!query.Parameters.empty()) result.groups.push_back(std::move(query));
    if (!body.Parameters.empty()) result.groups.push_back(std::move(body));
    result.decoder_failed = decoder_failed;
    return std::move(result);
  };

  if (!op.request_body || op.request_body->content.empty()) return finish(false);
  std::string_view bytes = request.decoded_body().bytes;
  // An empty body has no keys to compare, and one that could not be decoded is not counted as a
  // decoder failure here.
  if (bytes.empty() || !request.decoded_body().status) return finish(false);
  std::string_view content_type = request.header("Content-Type").value_or("");
  const oa::MediaType* media = op.request_body->find(content_type);
  // Without a declared media type and schema there is nothing to compare the body with.
  if (media == nullptr || !media->schema) return finish(false);
  auto [media_type, suffix] = parseMediaType(content_type);
  if (media_type == "text/plain" || suffix == "+plain") return finish(false);

  if (media_type == "application/x-www-form-urlencoded") {
    auto names = property_names(validator.document().tree(), *media->schema);
    if (names)
      for (const auto& a : ParseArguments(bytes))
        if (!names->count(a.name)) body.Parameters.push_back(body_param(a.name, identifyText(a.value)));
    return finish(false);
  }
  if (media_type == "application/json" || media_type == "multipart/form-data" || suffix == "+json") {
    const Request::ParsedJSON& parsed = request.json_body(parser);
    if (!parsed.status) return finish(true);
    const json& value = parsed.value;
    auto names = property_names(validator.document().tree(), *media->schema);
    std::vector<RequestParameterDetails> found;
    // The walk runs even when the schema has no property list, because it also finds out whether
    // the body is made of mappings. The names it gathers are then kept only if there was a list.
    if (!findUnknownParamsInBody(value, names.value_or(std::set<std::string>()), found)) return finish(true);
    if (names) body.Parameters = std::move(found);
    return finish(false);
  }
  if (media_type == "application/xml" || suffix == "+xml") {
    std::set<std::string> names;
    // XML names are compared in lower case on both sides, unlike JSON and form names, so <Id>
    // matches the property id.
    for (const auto& n : media->schema->properties) names.insert(Lower(n));
    auto decoded = DecodeXMLMap(bytes);
    if (!decoded || !decoded->is_object() || decoded->empty()) return finish(true);
    auto report = [&](const json& mapping) {
      for (auto it = mapping.begin(); it != mapping.end(); ++it)
        if (!names.count(Lower(it.key()))) body.Parameters.push_back(body_param(it.key(), identifyData(it.value())));
    };
    // A single key is taken as the root element: its own name is not reported, only its children
    // are compared. {"order": {"id": "1", "x": "2"}} with id declared reports x. A root that holds
    // only text reports nothing.
    if (decoded->size() == 1) {
      for (auto it = decoded->begin(); it != decoded->end(); ++it)
        if (it->is_object()) report(*it);
    } else {
      report(*decoded);
    }
    return finish(false);
  }
  return finish(false);
}

}  // namespace jorvane::dravik::validator
