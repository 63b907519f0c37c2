// The catalogue of the findings' texts.  They reach the cloud in the
// validation answers and the conversion into coded records reads them
// (finding.h lists what it relies on), so every text of a finding is made
// here and nowhere else.
#pragma once

#include <string>
#include <string_view>

namespace jorvane::dravik::validator::texts {

// Parameters: name first, in single quotes (rule 1 of finding.h).
std::string ParameterMissing(std::string_view name, std::string_view in);
std::string ParameterInvalid(std::string_view name, std::string_view in, std::string_view reason);
inline constexpr std::string_view kReasonValueRequired = "a value is required";
// A value that does not read in its style ("matrix", "label", ...).
std::string StyleUnreadable(std::string_view value, std::string_view style);
// A parameter with JSON content whose value is not JSON.
std::string ContentUnreadable(std::string_view error);

// Bodies (rule 2).
inline constexpr std::string_view kBodyEmpty = "request body has an error: body is empty";
inline constexpr std::string_view kReasonBodyRequired = "a request body is required";
std::string BodyUndecodableReason(std::string_view error);  // "body cannot be decoded: ..."
std::string BodyUndecodable(std::string_view error);
std::string BodyContentType(std::string_view content_type);
inline constexpr std::string_view kBodySchema = "request body has an error: doesn't match the schema";

// Security (rule 3 for apiKey hints).
std::string SecurityFailed(std::string_view reason);
std::string ApiKeyMissing(std::string_view name, std::string_view in);
std::string ApiKeyHint(std::string_view name, std::string_view in);
std::string HttpSchemeMissing(std::string_view scheme);  // scheme as written in the header, e.g. "Basic"
std::string HttpSchemeHint(std::string_view scheme);
inline constexpr std::string_view kBearerTokenMissing =
    "no Bearer token in the Authorization header or the access_token query parameter";
inline constexpr std::string_view kBearerTokenHint =
    "send a token in the 'Authorization' header with the Bearer scheme or in the 'access_token' query parameter";

// Unknown parameters (the two group messages) and the decoder failure.
inline constexpr std::string_view kQueryParameterNotDefined = "query parameter not defined in the OpenAPI specification";
inline constexpr std::string_view kBodyParameterNotDefined = "body parameter not defined in the OpenAPI specification";
inline constexpr std::string_view kDecoderError = "the decoder returned the error";

}  // namespace jorvane::dravik::validator::texts
