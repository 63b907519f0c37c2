// Validating one request against one schema and turning every finding
// into a coded `ValidationError`.
//
// `APIModeValidateRequest` runs, for one schema id:
//   1. no operation found: one record "method_and_path_not_found";
//   2. the decoded body (shared by all schemas of the request); a body that
//      cannot be decoded ends the call with "request body decompression
//      error: ..." and counts that error type;
//   3. the request validator; its findings become records
//      (`ConvertOASValidationErrors`);
//   4. when switched on, the unknown-parameter detection; one record
//      "unknown_parameter_found" per parameter, query ones first;
//   5. anything thrown inside (an allocation failure) ends the call with
//      "panic: ..." and counts "request processing error".
// An error result means the request was not validated against the schema;
// the list is then empty.
//
// The conversion's rules are the codes' contract with the analysis
// library; validator_test.cpp holds them as golden JSON tables.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "finding.h"
#include "json_parser.h"
#include "pathops.h"
#include "request.h"
#include "request_validator.h"
#include "svc_error.h"
#include "validation_error.h"

namespace jorvane::dravik::validator {

// Error types counted when a call fails.
inline constexpr std::string_view kErrorTypeRequestProcessing = "request processing error";
inline constexpr std::string_view kErrorTypeRequestContext = "request context error";
inline constexpr std::string_view kErrorTypeDecompression = "request body decompression error";
inline constexpr std::string_view kErrorTypeUnknownParameters = "unknown parameter detection error";

// The part of the service's metrics recorder this file counts into.
class ErrorTypeCounter {
 public:
  virtual ~ErrorTypeCounter() = default;
  virtual void IncErrorTypeCounter(std::string_view errorType, int64_t schemaID) = 0;
};

svc::Result<std::vector<ValidationError>> APIModeValidateRequest(const Request& request,
                                                                 const RequestValidator& requestValidator,
                                                                 const std::optional<openapi::PathDetails>& pathDetails,
                                                                 JsonParserPool& parserPool, ErrorTypeCounter& metrics,
                                                                 int64_t schemaID, bool unknownParametersDetection);

std::vector<ValidationError> ConvertOASValidationErrors(const std::vector<Finding>& findings, int64_t schemaID);

// What one finding contributes to its record.
struct FieldsResult {
  std::string_view code;
  std::vector<std::string> fields;
  std::vector<FieldTypeError> details;
};
FieldsResult checkParameterValidation(const Finding& finding);
FieldsResult checkSecurityParameterValidation(const Finding& finding);
FieldsResult checkRequestBodyValidation(const Finding& finding);
std::vector<FieldTypeError> getFieldsErrors(const Finding& finding, const std::string& baseName);
// The inside of the first single-quoted text, as a one-element list.
std::vector<std::string> getFieldsFromMessage(std::string_view text);
// The insides of every single-quoted text, in order.
std::vector<std::string> quotedNames(std::string_view text);
// True when the lower-cased text contains `part` (given in lower case).
bool contains(std::string_view text, std::string_view part);

// A random generator per thread, for the sampling.
std::mt19937_64& SamplingGenerator();

// At most n elements: the list itself when n <= 0 or n >= its length,
// else n distinct elements in random order.
template <typename T>
std::vector<T> SampleSlice(const std::vector<T>& list, int64_t n) {
  if (n <= 0 || static_cast<uint64_t>(n) >= list.size()) return list;
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto& gen = SamplingGenerator();
  std::vector<T> out;
  out.reserve(static_cast<size_t>(n));
  // The first n steps of a Fisher-Yates shuffle are a uniform draw.
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    std::uniform_int_distribution<size_t> pick(i, order.size() - 1);
    std::swap(order[i], order[pick(gen)]);
    out.push_back(list[order[i]]);
  }
  return out;
}

}  // namespace jorvane::dravik::validator
