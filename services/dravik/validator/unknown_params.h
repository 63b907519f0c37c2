// Unknown-parameter detection: query arguments and top-level body
// properties that a request sends although its operation does not declare
// them.  Headers, cookies and path parameters are not examined.
//
// Declared names:
//   - the operation's parameters and the path item's (an operation's
//     parameter overrides the path item's of the same name and location);
//   - the query, header and cookie names of the operation's apiKey security
//     schemes, and access_token when it has an oauth2 or openIdConnect one
//     (a credential is not an unknown argument);
//   - for a body, the property names of the media type's schema (through
//     $ref and allOf; without a property list, those of its oneOf and anyOf
//     members, or of an array's items; with none at all nothing is
//     reported, except for XML, where every key is).
//
// Query: an argument whose name is a declared query parameter followed by
// "[...]" (a deepObject member) counts as that parameter.  Body: read from
// the decoded body (gzip JSON hides its keys), by the Content-Type value
// looked up whole in the content map; JSON (and +json, and
// multipart/form-data, which fails to decode as JSON), form-urlencoded and
// XML (and +xml) are read, text/plain and other media types are not.
//
// The only failure is the decoder's (kDecoderError), reported together
// with the groups found before it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_parser.h"
#include "openapi_document.h"
#include "pathops.h"
#include "request.h"
#include "request_validator.h"

namespace jorvane::dravik::validator {

struct RequestParameterDetails {
  std::string Name;
  std::string Placeholder;  // "query" or "body"
  std::string Type;         // identifyData of its value
};

struct RequestUnknownParameterError {
  std::vector<RequestParameterDetails> Parameters;
  std::string Message;
};

struct UnknownParameters {
  std::vector<RequestUnknownParameterError> groups;  // query first, each not empty
  bool decoder_failed = false;  // the body could not be decoded (kDecoderError)
};

// The validator gives the document and its security schemes.
UnknownParameters ValidateUnknownRequestParameters(const Request& request, const openapi::PathDetails& details,
                                                   const RequestValidator& validator, JsonParser& parser);

// (media type, suffix) of a Content-Type value: the text before ";",
// trimmed, and its subtype's part from the last "+" on ("+json"), if any.
std::pair<std::string_view, std::string_view> parseMediaType(std::string_view contentType);

// "integer", "float", "string" or "unknown" for a decoded value: texts are
// read as numbers when they read whole as one, JSON numbers and every
// other kind are "unknown".
std::string_view identifyData(const nlohmann::json& value);
std::string_view identifyText(std::string_view text);

}  // namespace jorvane::dravik::validator
