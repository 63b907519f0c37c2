// JSON Schema validation with structured errors, for dravik's request checks.
//
// Schemas are compiled once (when a specification is loaded) by valijson's
// schema parser into constraint trees; instances are checked by our own walk
// over those trees, which reports every failure as a tree of
// `ValidationError` values instead of flat text.
//
// Dialects:
//   - kDraft4, kDraft7: plain JSON Schema.
//   - kOpenAPI30: draft 4 plus the Schema Object of OpenAPI 3.0: `nullable`
//     lets null through a `type` check; in a request, a required property
//     whose schema is `readOnly` may be absent.
//   - kOpenAPI31: draft 7 plus the `readOnly` rule above.
//   In every dialect `format` is asserted for int32, int64, date, date-time
//   and byte; other formats, `discriminator`, `example` and `x-*` are
//   annotations.
//
// Compilation invariants:
//   1. Only local references ("#/json/pointer") are followed, through any
//      keyword and recursively.  A remote or file reference, a pointer that
//      names nothing, and a cycle of schemas that never descends into the
//      instance (a chain of `$ref`, or `$ref` through allOf/anyOf/oneOf/not)
//      are compile errors naming the reference.
//   2. `pattern` and `patternProperties` run on RE2 (linear time on request
//      values); a pattern RE2 refuses is a compile error naming its location.
//   3. A compiled schema is immutable and safe to share between threads.
//
// Error trees:
//   - `Validate` fills one root error of kind kSchema whose causes are the
//     failures found.  Failures under properties, items and the like are
//     direct causes of the nearest wrapping error; allOf/anyOf/oneOf/not and
//     if/then/else wrap their members' failures as causes.
//   - `location` is the path of instance segments from the instance of the
//     error holding this one as a cause (the root's is empty), so a type
//     failure at user.tags[0] under an allOf applied to user reads
//     allOf at ["user"], cause type at ["tags", "0"].
//   - Each kind has one English message (kKindTable); `message()` fills it
//     in.  Only kRequired and kDependencies say "missing", and they put each
//     missing name in single quotes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "svc_error.h"

namespace jorvane::dravik::jsonschema {

enum class Dialect : uint8_t { kDraft4, kDraft7, kOpenAPI30, kOpenAPI31 };

enum class ErrorKind : uint8_t {
  kSchema,                // the whole schema: only wraps its causes
  kFalseSchema,           // a `false` schema
  kType,                  // names: allowed types; found: the instance's type
  kRequired,              // names: the missing properties
  kConst,                 // found: the value
  kEnum,                  // found: the value
  kMinimum,               // limit, found; exclusive
  kMaximum,               // limit, found; exclusive
  kMultipleOf,            // limit (the divisor), found
  kMinLength,             // limit, found (code points)
  kMaxLength,             // limit, found
  kPattern,               // text: the pattern
  kFormat,                // text: the format
  kMinItems,              // limit, found
  kMaxItems,              // limit, found
  kUniqueItems,           // limit, found: the positions of two equal items
  kAdditionalItems,       // limit: items allowed, found: items present
  kContains,              // no item matched
  kMinProperties,         // limit, found
  kMaxProperties,         // limit, found
  kAdditionalProperties,  // names: the properties not allowed
  kPropertyNames,         // names: the property names refused
  kDependencies,          // text: the property; names: what it needs and lacks
  kAllOf,                 // causes: the failing members'
  kAnyOf,                 // causes: every member's
  kOneOf,                 // names: matching member positions, or causes of all
  kNot,                   // the value matched the `not` schema
  kIfThen,                // causes: the `then` member's
  kIfElse,                // causes: the `else` member's
};

// One English message per kind.  Placeholders: {limit}, {found}, {names}
// (each in single quotes, joined by ", "), {types} (joined by ", "), {text},
// {cmp} ("=" or "" for inclusive and exclusive limits).
struct KindInfo {
  ErrorKind kind;
  std::string_view name;
  std::string_view format;
};
inline constexpr KindInfo kKindTable[] = {
    {ErrorKind::kSchema, "schema", "doesn't match the schema"},
    {ErrorKind::kFalseSchema, "false", "no value is allowed here"},
    {ErrorKind::kType, "type", "expected {types}, but got {found}"},
    {ErrorKind::kRequired, "required", "missing properties: {names}"},
    {ErrorKind::kConst, "const", "value must be the constant of the schema"},
    {ErrorKind::kEnum, "enum", "value must be one of the listed values"},
    {ErrorKind::kMinimum, "minimum", "must be >{cmp} {limit} but found {found}"},
    {ErrorKind::kMaximum, "maximum", "must be <{cmp} {limit} but found {found}"},
    {ErrorKind::kMultipleOf, "multipleOf", "{found} is not a multiple of {limit}"},
    {ErrorKind::kMinLength, "minLength", "length must be >= {limit}, but got {found}"},
    {ErrorKind::kMaxLength, "maxLength", "length must be <= {limit}, but got {found}"},
    {ErrorKind::kPattern, "pattern", "does not match pattern {text}"},
    {ErrorKind::kFormat, "format", "is not valid {text}"},
    {ErrorKind::kMinItems, "minItems", "minimum {limit} items required, but found {found} items"},
    {ErrorKind::kMaxItems, "maxItems", "maximum {limit} items allowed, but found {found} items"},
    {ErrorKind::kUniqueItems, "uniqueItems", "items at index {limit} and {found} are equal"},
    {ErrorKind::kAdditionalItems, "additionalItems", "only {limit} items are allowed, but found {found} items"},
    {ErrorKind::kContains, "contains", "no items match the contains schema"},
    {ErrorKind::kMinProperties, "minProperties", "minimum {limit} properties required, but found {found} properties"},
    {ErrorKind::kMaxProperties, "maxProperties", "maximum {limit} properties allowed, but found {found} properties"},
    {ErrorKind::kAdditionalProperties, "additionalProperties", "additional properties {names} not allowed"},
    {ErrorKind::kPropertyNames, "propertyNames", "invalid property names {names}"},
    {ErrorKind::kDependencies, "dependencies", "missing properties: {names}, needed with property {text}"},
    {ErrorKind::kAllOf, "allOf", "allOf failed"},
    {ErrorKind::kAnyOf, "anyOf", "anyOf failed"},
    {ErrorKind::kOneOf, "oneOf", "oneOf failed"},
    {ErrorKind::kNot, "not", "not failed"},
    {ErrorKind::kIfThen, "if-then", "if-then failed"},
    {ErrorKind::kIfElse, "if-else", "if-else failed"},
};

const KindInfo& kind_info(ErrorKind kind);

struct ValidationError {
  ErrorKind kind = ErrorKind::kSchema;
  std::vector<std::string> location;  // relative to the error holding this one
  nlohmann::json limit;               // the kind's limit (see ErrorKind)
  nlohmann::json found;               // what the instance has
  bool exclusive = false;             // kMinimum/kMaximum: the limit itself fails
  std::vector<std::string> names;     // types, property names, member positions
  std::string text;                   // pattern, format, property
  std::vector<ValidationError> causes;

  std::string message() const;
};

struct ValidateOptions {
  // A request body or parameter: required `readOnly` properties may be absent.
  bool request = false;
  // Failures recorded at most (the verdict stays exact past it).
  size_t max_errors = 100;
};

class CompiledSet;  // the compiled constraint trees of one document

// A handle on one compiled schema; cheap to copy, shares its document.
class Schema {
 public:
  Schema() = default;
  bool valid() const { return root_ != nullptr; }

  // True when `instance` satisfies the schema.  Otherwise, when `error` is
  // given, it becomes the root (kSchema) of the failures.  Never throws for
  // any instance; memory grows with the instance and `max_errors`.
  bool validate(const nlohmann::json& instance, const ValidateOptions& options = {},
                ValidationError* error = nullptr) const;

  // The valijson subschema (for comparisons with valijson's own validator).
  const void* valijson_root() const { return root_; }

 private:
  friend class CompiledSet;
  Schema(std::shared_ptr<const CompiledSet> owner, const void* root) : owner_(std::move(owner)), root_(root) {}
  std::shared_ptr<const CompiledSet> owner_;
  const void* root_ = nullptr;
};

// Compiles `document` as one schema.
svc::Result<Schema> compile(const nlohmann::json& document, Dialect dialect);

// Compiles the schemas at the JSON pointers `pointers` of `document` (for
// example "/components/schemas/User" of an OpenAPI document), sharing what
// they reference.  The result holds one schema per pointer, in order.
svc::Result<std::vector<Schema>> compile_all(const nlohmann::json& document,
                                             const std::vector<std::string>& pointers, Dialect dialect);

// The node a JSON pointer names in `root` ("" is the root; tokens are
// percent-decoded as in a URI fragment, then "~1" and "~0" unescaped), or
// null when it names nothing.
const nlohmann::json* resolve_pointer(const nlohmann::json& root, std::string_view pointer);

// "$" then each segment: digits as "[n]", identifiers as ".name", anything
// else as "['text']" with backslashes doubled and quotes escaped.
std::string path_form(const std::vector<std::string>& location);

}  // namespace jorvane::dravik::jsonschema
