// Security schemes and requirement checks (see security.h).
#include "security.h"

#include "finding_texts.h"
#include "references.h"

namespace jorvane::dravik::validator {
namespace {

using nlohmann::json;

// The scheme as written in an Authorization header: "basic" -> "Basic".
std::string display(std::string scheme) {
  // Only the first letter is raised, and only in the ASCII range: "digest" becomes "Digest", and
  // an empty text stays empty.
  if (!scheme.empty() && scheme[0] >= 'a' && scheme[0] <= 'z') scheme[0] = static_cast<char>(scheme[0] - 'a' + 'A');
  return scheme;
}

// The credentials of an Authorization header of `scheme`, or none.
std::optional<std::string_view> credentials(const Request& request, std::string_view scheme) {
  auto value = request.header("Authorization");
  if (!value) return std::nullopt;
  // Trimming first keeps outer blanks from being taken for the separator. "Bearer  abc" splits at
  // position 6 into "Bearer" and "abc", while "Bearer " shrinks to a lone scheme without a
  // separator and gives none.
  std::string_view v = Trim(*value);
  size_t blank = v.find_first_of(" \t");
  if (blank == std::string_view::npos || !EqualFold(v.substr(0, blank), scheme)) return std::nullopt;
  std::string_view rest = Trim(v.substr(blank));
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Tests for presence only; the token itself is not examined. An empty access_token argument is
// passed over, and a later non-empty one still counts.
bool has_bearer_token(const Request& request) {
  if (credentials(request, "bearer")) return true;
  for (const auto& a : request.query_args())
    if (a.name == kAccessTokenArgument && !a.value.empty()) return true;
  return false;
}

bool api_key_present(const Request& request, const SecurityScheme& s) {
  if (s.in == "header") return request.header(s.name).has_value();
  if (s.in == "query") {
    for (const auto& a : request.query_args())
      if (a.name == s.name) return true;
    return false;
  }
  // What remains is a cookie, since read_scheme admits no location but header, query and cookie.
  for (const auto& c : request.cookies())
    if (c.name == s.name) return true;
  return false;
}

// Decides one scheme for one request; CheckSecurity calls it while searching the alternatives and
// again when choosing what to report.
bool met(const Request& request, const SecurityScheme& s) {
  switch (s.kind) {
    case SecurityScheme::Kind::kApiKey:
      return api_key_present(request, s);
    case SecurityScheme::Kind::kHttp:
      return credentials(request, s.scheme).has_value();
    case SecurityScheme::Kind::kOAuth2:
    case SecurityScheme::Kind::kOpenIdConnect:
      return has_bearer_token(request);
    case SecurityScheme::Kind::kMutualTLS:
      return true;
  }
  return false;
}

// Describes one unmet scheme. The subtype of an http scheme stays in lower case, while its texts
// show the capitalized form.
Finding finding_for(const SecurityScheme& s) {
  Finding f;
  f.Type = std::string(kTypeSecurity);
  switch (s.kind) {
    case SecurityScheme::Kind::kApiKey:
      f.SubType = "apiKey";
      f.Reason = texts::ApiKeyMissing(s.name, s.in);
      f.FixHint = texts::ApiKeyHint(s.name, s.in);
      break;
    case SecurityScheme::Kind::kHttp:
      f.SubType = s.scheme;
      f.Reason = texts::HttpSchemeMissing(display(s.scheme));
      f.FixHint = texts::HttpSchemeHint(display(s.scheme));
      break;
    case SecurityScheme::Kind::kOAuth2:
    case SecurityScheme::Kind::kOpenIdConnect:
      f.SubType = s.kind == SecurityScheme::Kind::kOAuth2 ? "oauth2" : "openIdConnect";
      f.Reason = std::string(texts::kBearerTokenMissing);
      f.FixHint = std::string(texts::kBearerTokenHint);
      break;
    // Not reached from CheckSecurity, because met() holds for this kind.
    case SecurityScheme::Kind::kMutualTLS:
      break;
  }
  // Built from the reason, so it has to follow the switch.
  f.Message = texts::SecurityFailed(f.Reason);
  return f;
}

// Turns one node of the document into a scheme, or into an error that names the scheme's key.
// Presence is tested before each indexing because a const JSON object must not be indexed with a
// key it lacks.
svc::Result<SecurityScheme> read_scheme(const std::string& key, const json& node) {
  auto fail = [&](const std::string& why) { return svc::Error("security scheme '" + key + "' " + why); };
  if (!node.is_object() || !node.contains("type") || !node["type"].is_string()) return fail("has no type");
  const std::string type = node["type"].get<std::string>();
  SecurityScheme s;
  // Gives an empty text for a field that is absent or not a string, so the emptiness tests below
  // cover both cases.
  auto text = [&](const char* field) { return node.contains(field) && node[field].is_string() ? node[field].get<std::string>() : std::string(); };
  if (type == "apiKey") {
    s.kind = SecurityScheme::Kind::kApiKey;
    s.in = text("in");
    s.name = text("name");
    if (s.name.empty() || (s.in != "header" && s.in != "query" && s.in != "cookie"))
      return fail("needs a name and a location of header, query or cookie");
  } else if (type == "http") {
    s.kind = SecurityScheme::Kind::kHttp;
    s.scheme = Lower(text("scheme"));
    if (s.scheme.empty()) return fail("has no scheme");
  } else if (type == "oauth2") {
    s.kind = SecurityScheme::Kind::kOAuth2;
  } else if (type == "openIdConnect") {
    s.kind = SecurityScheme::Kind::kOpenIdConnect;
  } else if (type == "mutualTLS") {
    s.kind = SecurityScheme::Kind::kMutualTLS;
  } else {
    return fail("has the unknown type '" + type + "'");
  }
  return s;
}

}  // namespace

// The lookup is exact in letter case. The pointer refers into the map and lasts as long as this
// object keeps the entry.
const SecurityScheme* SecuritySchemes::find(const std::string& name) const {
  auto it = schemes_.find(name);
  return it == schemes_.end() ? nullptr : &it->second;
}

// Works in two passes: first all defined schemes are read, then each requirement is checked
// against them. The first problem ends the reading, so a document that loads has no requirement
// with an unknown name.
svc::Result<SecuritySchemes> ReadSecuritySchemes(const openapi::OpenAPIDocument& document) {
  SecuritySchemes out;
  const json& tree = document.tree();
  const json* schemes = jsonschema::resolve_pointer(tree, "/components/securitySchemes");
  // A document without this section leaves the set empty, which is fine until a requirement names
  // a scheme.
  if (schemes != nullptr && schemes->is_object()) {
    for (auto it = schemes->begin(); it != schemes->end(); ++it) {
      const json* node = FollowReferences(tree, *it);  // a scheme may be a local reference
      if (node == nullptr) return svc::Error("security scheme '" + it.key() + "' refers to nothing");
      auto s = read_scheme(it.key(), *node);
      if (!s) return s.error();
      out.schemes_.emplace(it.key(), std::move(s.value()));
    }
  }
  // Only the names are checked here; the scopes are not looked at.
  auto check = [&](const openapi::SecurityList& list) -> svc::Status {
    for (const auto& alternative : list)
      for (const auto& [name, scopes] : alternative)
        if (out.find(name) == nullptr) return svc::Error("security scheme '" + name + "' is not defined");
    return {};
  };
  // The document-wide list is checked as well as each operation's own.
  if (auto st = check(document.model().security); !st) return st.error();
  for (const auto& item : document.model().paths)
    for (const auto& op : item.operations)
      if (auto st = check(op.security); !st) return st.error();
  return out;
}

void CheckSecurity(const Request& request, const openapi::SecurityList& requirements, const SecuritySchemes& schemes,
                   std::vector<Finding>& findings) {
  // Also guards the front() call below, which needs at least one alternative.
  if (requirements.empty()) return;
  for (const auto& alternative : requirements) {
    // Starts true, so an alternative without schemes is met at once. Schemes within one
    // alternative must all hold, while one met alternative is enough: for [{a}, {b, c}] a request
    // meeting b and c passes without a.
    bool all = true;
    for (const auto& [name, scopes] : alternative) {
      const SecurityScheme* s = schemes.find(name);
      if (s == nullptr || !met(request, *s)) {
        all = false;
        break;
      }
    }
    if (all) return;
  }
  // Only the first alternative is reported, and its schemes are tested again so that those already
  // met give no finding. For [{key, basic}, {oauth}] a request with only the key gets one finding,
  // for basic.
  for (const auto& [name, scopes] : requirements.front()) {
    const SecurityScheme* s = schemes.find(name);
    if (s != nullptr && !met(request, *s)) findings.push_back(finding_for(*s));
  }
}

}  // namespace jorvane::dravik::validator
