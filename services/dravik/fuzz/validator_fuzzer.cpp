// Fuzzes request validation against one specification: the input is a
// request as text ("METHOD target", header lines, a blank line, the body).
// Every call gives records with known codes, or a failed call, and never
// throws.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "validate.h"
#include "validator_support.h"

namespace v = jorvane::dravik::validator;

namespace {

// The parameters differ in place and style so that requests to one path can reach several
// decoders: matrix in the path, deepObject and pipeDelimited in the query, JSON content in a
// cookie. The two security entries are alternatives, as OpenAPI defines a list of requirements:
// meeting either one is enough.
const char* const kSpec = R"(
openapi: 3.0.3
info: {title: t, version: "1"}
components:
  securitySchemes:
    key: {type: apiKey, in: query, name: api_key}
    basic: {type: http, scheme: basic}
paths:
  /items/{id}:
    parameters:
      - {name: id, in: path, required: true, style: matrix, explode: true, schema: {type: array, items: {type: integer}}}
    get:
      parameters:
        - {name: q, in: query, required: true, schema: {type: string, pattern: "^[a-z]+$"}}
        - {name: f, in: query, style: deepObject, schema: {type: object, properties: {n: {type: integer}}}}
        - {name: p, in: query, style: pipeDelimited, schema: {type: array, items: {type: number}}}
        - {name: X-Id, in: header, schema: {type: object}}
        - {name: c, in: cookie, content: {application/json: {schema: {type: object}}}}
      security: [{key: []}, {basic: []}]
      responses: {"200": {description: ok}}
    post:
      requestBody:
        required: true
        content:
          application/json:
            schema: {type: object, required: [a], properties: {a: {type: array, maxItems: 3, items: {type: string}}}}
          application/x-www-form-urlencoded:
            schema: {type: object, properties: {n: {type: integer}}}
          application/xml:
            schema: {type: object, properties: {name: {type: string}}}
          text/plain:
            schema: {type: string, maxLength: 8}
      responses: {"200": {description: ok}}
)";

// Loaded on the first call and shared by the later ones, so an input costs only its own
// validation. release() gives up ownership, and the object stays alive until the process ends.
v::testing::LoadedSpec& spec() {
  static v::testing::LoadedSpec* s = v::testing::LoadedSpec::Load(kSpec).release();
  return *s;
}

// A code the validator may report has to be listed here, or the first input that yields it traps.
const std::set<std::string_view> kCodes = {
    v::kCodeMethodAndPathNotFound,      v::kCodeUnknownParameterFound,       v::kCodeBodyParameterInvalidValue,
    v::kCodePathParameterInvalidValue,  v::kCodeQueryParameterInvalidValue,  v::kCodeCookieParameterInvalidValue,
    v::kCodeHeaderInvalidValue,         v::kCodeBodyParameterMissed,         v::kCodePathParameterMissed,
    v::kCodeQueryParameterMissed,       v::kCodeCookieParameterMissed,       v::kCodeHeaderMissed,
    v::kCodeSecurityRequirementsFailed, v::kCodeBodyMissed,                  v::kCodeBodyParseError,
    v::kCodeUnknownValidationError};

// Cuts the first line off rest and drops one trailing CR: "a: b\r\nx" gives "a: b" and leaves "x".
// Without a newline the whole text is the line and rest becomes empty, which ends the header loop.
std::string_view next_line(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  v::Request r;
  std::string_view first = next_line(rest);
  size_t blank = first.find(' ');
  // "GET /items/;id=1?q=ab" gives method GET, path /items/;id=1 and query q=ab. Without a blank,
  // find returns npos, so the whole line is the method and the target is "/".
  r.method = std::string(first.substr(0, blank));
  std::string_view target = blank == std::string_view::npos ? std::string_view("/") : first.substr(blank + 1);
  size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    if (line.empty()) break;
    size_t colon = line.find(':');
    // A line without a colon becomes a header named by the whole line, with an empty value. The
    // value is trimmed, the name isn't.
    r.headers.push_back({std::string(line.substr(0, colon)),
                         colon == std::string_view::npos ? std::string() : std::string(v::Trim(line.substr(colon + 1)))});
  }
  // Empty when the input ended before a blank line; otherwise everything after it, newlines and
  // NUL bytes included.
  r.body = std::string(rest);
  // 1,048,576, the same bound that body_decoders_fuzzer.cpp passes to GetDecompressedRequestBody.
  r.max_decoded_body = 1 << 20;
  v::testing::NoMetrics metrics;
  auto out = spec().Validate(r, metrics);
  if (!out) return 0;
  // An unlisted code traps, which stops the process on that input. Known records then go through
  // ToJSON just to exercise it; its result is dropped.
  for (const auto& e : out.value())
    if (!kCodes.count(e.Code)) __builtin_trap();
  (void)v::ToJSON(out.value());
  return 0;
}
