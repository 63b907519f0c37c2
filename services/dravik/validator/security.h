// Security schemes of a document and the check of an operation's security
// requirements against a request.
//
// A requirement list is met when one of its alternatives is: an empty
// alternative ({}) or an empty list makes the operation public.  An
// alternative is met when each of its schemes is:
//   - apiKey: the named header, query argument or cookie is present;
//   - http: the Authorization header carries the scheme (basic, bearer,
//     digest or any other, letter case aside) and credentials;
//   - oauth2, openIdConnect: a Bearer token in the Authorization header or
//     a non-empty access_token query argument;
//   - mutualTLS: always (the client certificate is checked by the proxy in
//     front of the service, not visible here).
// When no alternative is met, each unmet scheme of the first alternative
// gives one finding (type "security").
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "finding.h"
#include "openapi_document.h"
#include "request.h"
#include "svc_error.h"

namespace jorvane::dravik::validator {

// The query argument that may carry an oauth2 or openIdConnect token.
inline constexpr std::string_view kAccessTokenArgument = "access_token";

struct SecurityScheme {
  enum class Kind { kApiKey, kHttp, kOAuth2, kOpenIdConnect, kMutualTLS };
  Kind kind = Kind::kApiKey;
  std::string in;      // apiKey: "header", "query" or "cookie"
  std::string name;    // apiKey: the header, argument or cookie name
  std::string scheme;  // http: the scheme, lower case
};

class SecuritySchemes {
 public:
  const SecurityScheme* find(const std::string& name) const;

 private:
  friend svc::Result<SecuritySchemes> ReadSecuritySchemes(const openapi::OpenAPIDocument& document);
  std::map<std::string, SecurityScheme> schemes_;
};

// components/securitySchemes of a document; a requirement naming a scheme
// that is not there, or a scheme that is not well-formed, is an error.
svc::Result<SecuritySchemes> ReadSecuritySchemes(const openapi::OpenAPIDocument& document);

// Appends the findings of `requirements` for `request` (none when met).
void CheckSecurity(const Request& request, const openapi::SecurityList& requirements, const SecuritySchemes& schemes,
                   std::vector<Finding>& findings);

}  // namespace jorvane::dravik::validator
