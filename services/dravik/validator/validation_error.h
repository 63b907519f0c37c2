// The validation service's finding records, their error codes and their
// JSON form.
//
// A `ValidationError` is what the validation answer lists for one schema:
// the message, a fixed code, the fields concerned and per-field details.
// The analysis library maps each code onto an attack type and a mode, so a
// code is a contract: a wrong one blocks a good request or passes a bad one.
//
// JSON form (keys in this order; "-" marks a key left out when empty):
//
//   "message"                 text
//   "code"                    text, one of kCode...
//   "schema_version"        - text
//   "schema_id"               integer, or null when unset
//   "related_fields"        - list of texts
//   "related_fields_details"- list of {"name", "expected_type"-, "pattern"-,
//                             "current_value"-}
//
// `FieldTypeError::Reason` is never written: it only carries the collected
// reason texts while a finding is converted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc_error.h"
#include "svc_json_writer.h"

namespace jorvane::dravik::validator {

// Error codes: what the request did wrong.
inline constexpr std::string_view kCodeMethodAndPathNotFound = "method_and_path_not_found";
inline constexpr std::string_view kCodeUnknownParameterFound = "unknown_parameter_found";
inline constexpr std::string_view kCodeBodyParameterInvalidValue = "required_body_parameter_invalid_value";
inline constexpr std::string_view kCodePathParameterInvalidValue = "required_path_parameter_invalid_value";
inline constexpr std::string_view kCodeQueryParameterInvalidValue = "required_query_parameter_invalid_value";
inline constexpr std::string_view kCodeCookieParameterInvalidValue = "required_cookie_parameter_invalid_value";
inline constexpr std::string_view kCodeHeaderInvalidValue = "required_header_invalid_value";
inline constexpr std::string_view kCodeBodyParameterMissed = "required_body_parameter_missed";
inline constexpr std::string_view kCodePathParameterMissed = "required_path_parameter_missed";
inline constexpr std::string_view kCodeQueryParameterMissed = "required_query_parameter_missed";
inline constexpr std::string_view kCodeCookieParameterMissed = "required_cookie_parameter_missed";
inline constexpr std::string_view kCodeHeaderMissed = "required_header_missed";
inline constexpr std::string_view kCodeSecurityRequirementsFailed = "required_security_requirements_failed";
inline constexpr std::string_view kCodeBodyMissed = "required_body_missed";
inline constexpr std::string_view kCodeBodyParseError = "required_body_parse_error";
inline constexpr std::string_view kCodeUnknownValidationError = "unknown_validation_error";

// The service's fixed errors: only the first is the message of a record,
// the others start the texts of service failures.
inline constexpr std::string_view kMethodAndPathNotFound = "method and path are not found";
inline constexpr std::string_view kSchemaNotFound = "schema not found";
inline constexpr std::string_view kRequestParsingError = "request parsing error";
inline constexpr std::string_view kSpecificationParsingError = "OpenAPI specification parsing error";
inline constexpr std::string_view kSpecificationValidatorError = "OpenAPI specification validator error";
inline constexpr std::string_view kSpecificationReadingError = "OpenAPI specifications reading from database error";

struct FieldTypeError {
  std::string Name;
  std::string Reason;  // never written
  std::string ExpectedType;
  std::string Pattern;
  std::string CurrentValue;

  bool operator==(const FieldTypeError&) const = default;
};

struct ValidationError {
  std::string Message;
  std::string Code;
  std::string SchemaVersion;
  std::optional<int64_t> SchemaID;
  std::vector<std::string> Fields;
  std::vector<FieldTypeError> FieldsDetails;
};

// Writes one record as the JSON object above.
void WriteJSON(svc::JsonWriter& out, const ValidationError& error);
// The JSON text of one record, or of a list of them.
std::string ToJSON(const ValidationError& error);
std::string ToJSON(const std::vector<ValidationError>& errors);

}  // namespace jorvane::dravik::validator
