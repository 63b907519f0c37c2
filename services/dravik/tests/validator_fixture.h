// One specification for the validator's tests, and a call that validates a
// request against it and gives the records as their JSON text.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "openapi_document.h"
#include "pathops.h"
#include "validate.h"
#include "validator_support.h"

namespace jorvane::dravik::validator::testing {

// Turns a short text such as "GET /items?id=5" into a request, validates it and flattens the
// outcome to one string a test can compare. Fixture::get loads the specification below on its
// first call, MakeRequest builds the request, and Validate passes it with the fixture's counters
// to LoadedSpec. The counters are shared and keep growing between calls, so a test that checks
// exact counts clears them first. The expected records quote names, limits and patterns from this
// specification, so an edit here, such as to limit's maximum of 100, changes those texts as well.
inline const char* const kSpec = R"(
openapi: 3.0.3
info: {title: t, version: "1"}
components:
  securitySchemes:
    key: {type: apiKey, in: header, name: X-Api-Key}
    qkey: {type: apiKey, in: query, name: api_key}
    ckey: {type: apiKey, in: cookie, name: session}
    basic: {type: http, scheme: basic}
    bearer: {type: http, scheme: bearer}
    digest: {type: http, scheme: digest}
    oauth: {type: oauth2, flows: {clientCredentials: {tokenUrl: "https://auth.invalid/t", scopes: {}}}}
    oidc: {type: openIdConnect, openIdConnectUrl: "https://auth.invalid/.well-known"}
  schemas:
    User:
      type: object
      required: [email, name]
      properties:
        email: {type: string}
        name: {type: string}
        tags: {type: array, maxItems: 2, items: {type: string, minLength: 2}}
    OnlyEmail:
      type: object
      required: [email]
      properties: {email: {type: string}, name: {type: string}}
  responses:
    ok: {description: ok}
paths:
  /items:
    parameters:
      - {name: trace, in: query, schema: {type: string}}
    get:
      parameters:
        - {name: id, in: query, required: true, schema: {type: integer}}
        - {name: limit, in: query, schema: {type: integer, maximum: 100}}
        - {name: code, in: query, schema: {type: string, pattern: "^[a-z]+$"}}
        - {name: filter, in: query, style: deepObject, schema: {type: object, properties: {name: {type: string}}}}
        - {name: X-Request-Id, in: header, required: true, schema: {type: string, minLength: 4}}
        - {name: lang, in: cookie, required: true, schema: {type: string, enum: [en, de]}}
      responses: {"200": {$ref: "#/components/responses/ok"}}
  /simple/{color}:
    get:
      parameters:
        - {name: color, in: path, required: true, schema: {type: array, items: {type: string, enum: [blue, black]}}}
      responses: {"200": {$ref: "#/components/responses/ok"}}
  /label/{color}:
    get:
      parameters:
        - {name: color, in: path, required: true, style: label, schema: {type: string, enum: [blue]}}
      responses: {"200": {$ref: "#/components/responses/ok"}}
  /matrix/{color}:
    get:
      parameters:
        - {name: color, in: path, required: true, style: matrix, schema: {type: string, enum: [blue]}}
      responses: {"200": {$ref: "#/components/responses/ok"}}
  /deep:
    get:
      parameters:
        - name: color
          in: query
          style: deepObject
          schema: {type: object, properties: {R: {type: integer, maximum: 255}, G: {type: integer}}}
      responses: {"200": {$ref: "#/components/responses/ok"}}
  /users:
    post:
      requestBody:
        required: true
        content:
          application/json:
            schema:
              type: object
              properties:
                user: {$ref: "#/components/schemas/User"}
                age: {type: integer}
      responses: {"200": {$ref: "#/components/responses/ok"}}
  /emails:
    post:
      requestBody:
        content:
          application/json:
            schema: {$ref: "#/components/schemas/OnlyEmail"}
      responses: {"200": {$ref: "#/components/responses/ok"}}
  /forms:
    post:
      requestBody:
        content:
          application/x-www-form-urlencoded:
            schema: {type: object, properties: {a: {type: integer}}}
          text/plain:
            schema: {type: string, maxLength: 5}
          application/xml:
            schema: {type: object, properties: {name: {type: string}, age: {type: integer}}}
          application/vnd.api+json:
            schema: {type: object, properties: {a: {type: integer}}}
          multipart/form-data:
            schema: {type: object, properties: {a: {type: string}}}
      responses: {"200": {$ref: "#/components/responses/ok"}}
  /lists:
    post:
      requestBody:
        content:
          application/json:
            schema: {type: array, items: {type: object, properties: {a: {type: integer}}}}
      responses: {"200": {$ref: "#/components/responses/ok"}}
  /shapes:
    post:
      requestBody:
        content:
          application/json:
            schema:
              oneOf:
                - {type: object, required: [circle], properties: {circle: {type: number}}}
                - {type: object, required: [square], properties: {square: {type: number}}}
          text/csv:
            schema: {type: string}
      responses: {"200": {$ref: "#/components/responses/ok"}}
  /free:
    post:
      requestBody:
        content:
          application/json:
            schema: {type: object}
      responses: {"200": {$ref: "#/components/responses/ok"}}
  /sec/key: {get: {security: [{key: []}], responses: {"200": {$ref: "#/components/responses/ok"}}}}
  /sec/qkey: {get: {security: [{qkey: []}], responses: {"200": {$ref: "#/components/responses/ok"}}}}
  /sec/ckey: {get: {security: [{ckey: []}], responses: {"200": {$ref: "#/components/responses/ok"}}}}
  /sec/basic: {get: {security: [{basic: []}], responses: {"200": {$ref: "#/components/responses/ok"}}}}
  /sec/bearer: {get: {security: [{bearer: []}], responses: {"200": {$ref: "#/components/responses/ok"}}}}
  /sec/digest: {get: {security: [{digest: []}], responses: {"200": {$ref: "#/components/responses/ok"}}}}
  /sec/oauth: {get: {security: [{oauth: [read]}], responses: {"200": {$ref: "#/components/responses/ok"}}}}
  /sec/oidc: {get: {security: [{oidc: []}], responses: {"200": {$ref: "#/components/responses/ok"}}}}
  /sec/either: {get: {security: [{basic: []}, {key: []}], responses: {"200": {$ref: "#/components/responses/ok"}}}}
  /sec/both: {get: {security: [{key: [], bearer: []}], responses: {"200": {$ref: "#/components/responses/ok"}}}}
  /sec/public: {get: {security: [{}, {key: []}], responses: {"200": {$ref: "#/components/responses/ok"}}}}
)";

// Keeps the counts in memory, where NoMetrics drops them. A test can compare the whole map, which
// also shows that no other error type was counted.
class CountingMetrics : public ErrorTypeCounter {
 public:
  void IncErrorTypeCounter(std::string_view errorType, int64_t schemaID) override {
    // Type and schema id form one key: "request body decompression error" with id 7 gives "request
    // body decompression error/7". A key seen for the first time starts at 0 in the map, so the
    // increment leaves it at 1.
    counts[std::string(errorType) + "/" + std::to_string(schemaID)]++;
  }
  std::map<std::string, int> counts;
};

// The loaded fixture, shared by the tests of one program.
struct Fixture {
  // Has to stay above the two references: members are initialised in order of declaration, and
  // both bind to fields of the object owned here. Replacing this pointer later would leave them
  // referring to a destroyed object.
  std::unique_ptr<LoadedSpec> spec = LoadedSpec::Load(kSpec);
  // Refers to the shared_ptr inside spec and adds no owner, so code that needs the validator for
  // longer than the fixture lives has to copy the pointer.
  const std::shared_ptr<const RequestValidator>& validator = spec->validator;
  const std::shared_ptr<const openapi::Paths>& paths = spec->paths;
  CountingMetrics metrics;

  static Fixture& get() {
    // Built on the first call and kept until the program ends, so the specification is parsed
    // once. One that does not load aborts the program inside whichever test calls first.
    static Fixture f;
    return f;
  }
};

// "METHOD /path?query" with headers "Name: value" lines and a body.
inline Request MakeRequest(std::string_view line, const std::vector<std::string>& headers = {},
                           std::string body = {}) {
  Request r;
  // The line needs a blank between method and target. Without one, find gives npos, npos + 1 wraps
  // to 0, and the whole line becomes both the method and the target.
  size_t blank = line.find(' ');
  r.method = std::string(line.substr(0, blank));
  std::string_view target = line.substr(blank + 1);
  // The first '?' divides the target and a later one stays in the query. Nothing is decoded here,
  // so "color[R]=100" is passed on as written.
  size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  // The guard matters because npos + 1 is 0, which would copy the whole target into the query.
  // "/items" and "/items?" both end with an empty query.
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& h : headers) {
    // Splits at the first colon, so a value may hold further colons. A header line needs at least
    // one, or the whole line would serve as both name and value.
    size_t colon = h.find(':');
    r.headers.push_back({h.substr(0, colon), std::string(Trim(std::string_view(h).substr(colon + 1)))});
  }
  r.body = std::move(body);
  return r;
}

// The records of one request as JSON, or "error: <text>".
inline std::string Validate(Fixture& f, const Request& r, bool unknown = true) {
  auto out = f.spec->Validate(r, f.metrics, unknown);
  // Findings about the request are not errors; this branch is for a call that gives no records at
  // all, such as one with an unsupported Content-Encoding. The prefix keeps it apart from record
  // lists, which the tests expect to start with '['.
  if (!out) return "error: " + out.error().text();
  return ToJSON(out.value());
}

}  // namespace jorvane::dravik::validator::testing
