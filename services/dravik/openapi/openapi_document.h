// The OpenAPI 3 document of one stored specification: its tree, the model
// the validation service reads, and the compiled schemas of its parameters
// and request bodies.
//
// Loading (`ParseOAS`) runs once per stored row when the database is read:
//   1. read the bytes into a tree (openapi_tree.h), type check included;
//   2. build the model (`BuildModel`): version, security lists, paths in
//      document order, operations by lower-case method, parameters, request
//      bodies; schemas compiled with the document's dialect (3.0.x: draft 4
//      with the OpenAPI 3.0 additions, 3.1.x: draft 7);
//   3. give every operation without a `security` key the document's list
//      (`copyGlobalSecurityToPathItems`); an explicit `security: []` stays
//      empty, it marks a public operation;
//   4. check the document (`ValidateOAS`): the schemas compiled, and the
//      document satisfies the OpenAPI 3.0 schema (3.1.x: "openapi", "info"
//      and one of "paths", "components", "webhooks").
// A failure at steps 1-3 is wrapped behind "OpenAPI specification parsing
// error", at step 4 behind "OpenAPI specification validation error", each
// with the schema version and id; `find_code()` gives kParsingErrorCode or
// kValidationErrorCode.
//
// References: local JSON pointers only, followed through parameters, request
// bodies, path items and schemas.  A schema `$ref` with sibling keywords
// applies both (it becomes allOf of the reference and the siblings) and its
// property list is the union of both.  Cycles through schemas stay shared
// references of the compiled schema, never expanded.
//
// Once loaded, a document is immutable and read by any number of threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonschema.h"
#include "svc_error.h"

namespace jorvane::dravik::openapi {

inline constexpr int kParsingErrorCode = 1501;
inline constexpr int kValidationErrorCode = 1502;
inline constexpr std::string_view kParsingError = "OpenAPI specification parsing error";
inline constexpr std::string_view kValidationError = "OpenAPI specification validation error";

// One security requirement: scheme name -> scopes, in the order written.
using SecurityRequirement = std::vector<std::pair<std::string, std::vector<std::string>>>;
using SecurityList = std::vector<SecurityRequirement>;

// A schema as used by a parameter or media type.
struct SchemaUse {
  std::string pointer;                    // where it sits in the document
  std::optional<jsonschema::Schema> schema{};  // set once compiled
  std::vector<std::string> properties{};    // property names, merged through $ref and allOf
  bool has_properties = false;            // some "properties" keyword was found
};

struct Parameter {
  std::string name;
  std::string in;  // "query", "header", "path", "cookie"
  bool required = false;
  std::optional<SchemaUse> schema;
  const nlohmann::json* node = nullptr;  // the parameter object, references followed
};

struct MediaType {
  std::string name;  // the content map's key as written
  std::optional<SchemaUse> schema;
  const nlohmann::json* node = nullptr;
};

struct RequestBody {
  bool required = false;
  std::vector<MediaType> content;  // by key (the tree keeps keys sorted)
  const nlohmann::json* node = nullptr;

  const MediaType* find(std::string_view media_type) const;
};

struct Operation {
  std::string method;  // lower case
  std::vector<Parameter> parameters;
  std::optional<RequestBody> request_body;
  bool has_security = false;  // the operation has its own `security` key
  SecurityList security;
  const nlohmann::json* node = nullptr;
};

struct PathItem {
  std::string path;  // the template as written
  std::vector<Parameter> parameters;
  std::vector<Operation> operations;  // in the standard's method order
  const nlohmann::json* node = nullptr;

  const Operation* find(std::string_view lower_method) const;
};

struct Model {
  std::string version;  // the "openapi" text
  jsonschema::Dialect dialect = jsonschema::Dialect::kOpenAPI30;
  SecurityList security;
  bool has_paths = false;
  std::vector<PathItem> paths;  // in document order
};

class OpenAPIDocument {
 public:
  const nlohmann::json& tree() const { return tree_; }
  const Model& model() const { return model_; }

 private:
  friend svc::Result<std::shared_ptr<OpenAPIDocument>> read_document(std::string_view content);
  friend svc::Status BuildModel(OpenAPIDocument& document);
  friend svc::Status copyGlobalSecurityToPathItems(OpenAPIDocument& document);
  friend svc::Status ValidateOAS(const OpenAPIDocument& document);

  nlohmann::json tree_;
  std::vector<std::string> path_order_;
  Model model_;
  bool built_ = false;
  std::vector<svc::Error> schema_errors_;  // compile failures, reported by ValidateOAS
};

// Steps 1-4 above.  The version text and id are only for the messages.
svc::Result<std::shared_ptr<const OpenAPIDocument>> ParseOAS(std::string_view content, std::string_view schemaVersion,
                                                             int64_t schemaID);

// Step 1 alone: the tree of a document, before its model.
svc::Result<std::shared_ptr<OpenAPIDocument>> read_document(std::string_view content);
// Step 2: builds the model once; later calls return at once.
svc::Status BuildModel(OpenAPIDocument& document);
// Step 3.
svc::Status copyGlobalSecurityToPathItems(OpenAPIDocument& document);
// Step 4.
svc::Status ValidateOAS(const OpenAPIDocument& document);

}  // namespace jorvane::dravik::openapi
