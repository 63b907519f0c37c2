// What the request validator reports: one `Finding` per thing a request
// does wrong against its operation, before the findings become coded
// `ValidationError` records (validate.h).
//
// A finding is told apart by its type and sub-type; the conversion reads
// its texts, so the texts obey these rules (tested in validator_test.cpp):
//   1. A parameter finding's message names the parameter first, in single
//      quotes; a missing parameter's message holds "is missing", an invalid
//      one's never does.
//   2. A body that does not decode has a reason holding "cannot be
//      decoded"; an empty required body a message holding "body is empty".
//   3. An apiKey security finding names the key first, in single quotes, in
//      its fix hint.
// The texts themselves are the catalogue in finding_texts.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonschema.h"

namespace jorvane::dravik::validator {

// Finding types.
inline constexpr std::string_view kTypePath = "path";
inline constexpr std::string_view kTypeParameter = "parameter";
inline constexpr std::string_view kTypeSecurity = "security";
inline constexpr std::string_view kTypeRequestBody = "requestBody";
inline constexpr std::string_view kTypeRequest = "request";

// Sub-types of path findings.
inline constexpr std::string_view kSubTypeMissing = "missing";
inline constexpr std::string_view kSubTypeMissingOperation = "missingOperation";
// Sub-types of body findings.
inline constexpr std::string_view kSubTypeContentType = "contentType";
inline constexpr std::string_view kSubTypeRequestBody = "requestBody";
inline constexpr std::string_view kSubTypeSchema = "schema";
// Parameter findings take the parameter's location ("query", "path",
// "header", "cookie"); security findings the scheme's kind ("apiKey",
// "oauth2", "openIdConnect") or, for http schemes, the scheme name in lower
// case ("basic", "bearer", "digest", ...).

// One failure under a finding: a reason, and the JSON Schema error tree
// when the failure came from schema validation.
struct SchemaFailure {
  std::string Reason;
  std::optional<jsonschema::ValidationError> Error;
};

// The schema of a parameter whose value broke it: its own type list and
// pattern, as written.
struct ParameterSchema {
  std::vector<std::string> Types;
  std::string Pattern;
};

struct Finding {
  std::string Message;
  std::string Reason;
  std::string Type;
  std::string SubType;
  std::string FixHint;
  std::string ParameterName;
  std::vector<SchemaFailure> SchemaFailures;
  std::optional<ParameterSchema> Context;
};

}  // namespace jorvane::dravik::validator
