// The REST parser: the fallback style.  One entry per request, named by
// the method and the path in which identifier-like and numeric segments
// became "{parameter_N}" (N counted from 1 along the path); one point per
// such segment and per request or response value with content, each typed
// as an OpenAPI (type, format).
//
// Segment variables, first row that matches:
//   uuid 8-4-4-4-12 hex      ("string", "uuid")
//   [-+]?digits              ("integer", "int")
//   [-+]?digits.digits       ("number", "float")
//   >= 8 hex digits          ("string", "hex")
//   an e-mail address        ("string", "email")  (also an action name
//                            together with its extension)
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "apid_types.h"

namespace jorvane::apid::rest {

struct OpenAPIRecognizer {
  std::string Type;
  std::string Format;
  std::shared_ptr<const re2::RE2> Pattern;  // null: matches everything
  bool (*Validator)(std::string_view) = nullptr;

  bool Validate(std::string_view value) const;
};

// The 15 rows in precedence order, built once.
const std::vector<OpenAPIRecognizer>& GetOpenAPIRecognizers();
// (type, format) of the first row that accepts the value; ("string", "").
std::pair<std::string, std::string> GetFieldTypeFormat(std::string_view value);
// The path with placeholders, and its variable points in path order.
std::pair<Path, EntryPoints> ApplyVariability(const Path& path);

class Parser final : public types::Parser {
 public:
  // "get", "post", "response_body", "header", "response_header".
  explicit Parser(std::array<std::string, 5> types);
  EntryType EntryTypeByPoint(const Point&) const override { return EntryType::Unknown; }
  svc::Result<ParsedRequest> ParseRequest(const RequestInfo& info) const override;

 private:
  std::array<std::string, 5> types_;
};

}  // namespace jorvane::apid::rest
