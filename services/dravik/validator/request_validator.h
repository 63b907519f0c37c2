// The request validator of one OpenAPI document: parameters, body and
// security of a request against the operation it addresses.
//
// Built once per loaded document (`GetOASValidator`), immutable after, and
// read by any number of request tasks at once.  `ValidateRequest` checks:
//   1. parameters of the path item and the operation (the operation's
//      overrides the path item's of the same name and location), by their
//      styles, typed by their schemas; required ones must be present; the
//      header parameters Accept, Content-Type and Authorization are not
//      checked (the standard ignores them);
//   2. the body, when the operation declares one: empty and required is a
//      finding; the Content-Type must name a media type of the content map
//      (exactly, then without parameters, then type/* and */*); JSON and
//      +json bodies are parsed (nesting bounded) and checked, form bodies
//      typed per property and checked, text/plain checked as one text,
//      other media types only need to be present;
//   3. the security requirements (security.h).
// Findings follow that order.  The body read is the decoded body of the
// request; its decoding must have succeeded before the call.
#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "finding.h"
#include "json_parser.h"
#include "openapi_document.h"
#include "request.h"
#include "security.h"
#include "styles.h"
#include "svc_error.h"

namespace jorvane::dravik::validator {

class RequestValidator {
 public:
  // False when a finding was appended to `findings`.
  bool ValidateRequest(const Request& request, const openapi::PathItem& item, JsonParserPool& parsers,
                       std::vector<Finding>& findings) const;

  const SecuritySchemes& security_schemes() const { return schemes_; }
  const openapi::OpenAPIDocument& document() const { return *document_; }

 private:
  friend svc::Result<std::shared_ptr<const RequestValidator>> GetOASValidator(
      std::shared_ptr<const openapi::OpenAPIDocument> document);

  struct ParamInfo {
    Style style;
    TypeShape shape;
    ParameterSchema context;
    bool json_content = false;  // `content` with a JSON media type
  };
  struct PathInfo {
    std::unique_ptr<RE2> extract;  // one group per placeholder
    std::vector<std::string> names;
  };

  void check_parameter(const Request& request, const openapi::Parameter& p, const PathInfo* path,
                       const std::vector<std::string>& path_values, std::vector<Finding>& findings) const;
  void check_body(const Request& request, const openapi::Operation& op, JsonParserPool& parsers,
                  std::vector<Finding>& findings) const;

  std::shared_ptr<const openapi::OpenAPIDocument> document_;
  SecuritySchemes schemes_;
  std::unordered_map<const openapi::Parameter*, ParamInfo> params_;
  std::unordered_map<const openapi::PathItem*, PathInfo> paths_;
  std::unordered_map<const openapi::MediaType*, TypeShape> bodies_;
};

// The validator of a loaded document; an error when the document's
// security requirements name schemes it does not define.
svc::Result<std::shared_ptr<const RequestValidator>> GetOASValidator(
    std::shared_ptr<const openapi::OpenAPIDocument> document);

// The parameters that apply to an operation: its own, then the path item's
// that it does not override.
std::vector<const openapi::Parameter*> EffectiveParameters(const openapi::PathItem& item, const openapi::Operation& op);

// The message of the first failure without causes of a schema error tree.
std::string FirstLeafMessage(const jsonschema::ValidationError& error);

}  // namespace jorvane::dravik::validator
