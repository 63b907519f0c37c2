// Error trees of the JSON Schema walk, the OpenAPI 3.0 dialect, and the
// compile errors of references and patterns.
#include <gtest/gtest.h>

#include <fstream>

#include "jsonschema.h"

namespace js = jorvane::dravik::jsonschema;
using nlohmann::json;

namespace {

// One line per error, indented by depth: "<path> <kind>: <message>".
void render(const js::ValidationError& e, int depth, std::string& out) {
  // The location is printed as the error holds it, relative to the error above it, so a nested
  // line does not repeat its parent's path. The root is at depth 0 and each level below adds two
  // spaces.
  out += std::string(depth * 2, ' ') + js::path_form(e.location) + " " + std::string(js::kind_info(e.kind).name) +
         ": " + e.message() + "\n";
  for (const auto& c : e.causes) render(c, depth + 1, out);
}

// Runs compile and validate and turns the outcome into one string: "compile: ..." when the schema
// is refused, "valid" when the instance passes, else the rendered tree. A row can therefore not
// mistake a schema that failed to compile for an instance that failed to validate.
std::string errors_of(const json& schema, const json& instance, js::Dialect dialect = js::Dialect::kDraft4,
                      js::ValidateOptions options = {}) {
  auto compiled = js::compile(schema, dialect);
  if (!compiled) return "compile: " + compiled.error().text();
  js::ValidationError root;
  // The tree is rendered only after a failed validation; on success `root` is not looked at.
  if (compiled->validate(instance, options, &root)) return "valid";
  std::string out;
  render(root, 0, out);
  return out;
}

// One schema and one instance, both as JSON text, with the exact rendering expected. The
// comparison covers the whole tree, so an extra or missing cause fails the row as well as a
// changed message.
struct TreeRow {
  const char* what;
  const char* schema;
  const char* instance;
  const char* tree;
};

// These rows run under the default dialect of `errors_of`, draft 4, which is why `nullable` has no
// effect in the second one. The root line is the same throughout; what differs is below it. For
// anyOf with 5, both members fail (not a string, less than 10) and both stay as causes, while for
// oneOf with 5 both members pass, so there is no failure to list. In the allOf row the causes
// start again at "$", which there stands for `$.user`.
const TreeRow kTrees[] = {
    {"type", R"({"type":"integer"})", R"("7")", "$ schema: doesn't match the schema\n  $ type: expected integer, but got string\n"},
    {"nullable needs the dialect", R"({"type":"string","nullable":true})", "null",
     "$ schema: doesn't match the schema\n  $ type: expected string, but got null\n"},
    {"required names each missing property", R"({"required":["name","email"]})", "{}",
     "$ schema: doesn't match the schema\n  $ required: missing properties: 'email', 'name'\n"},
    {"const", R"({"const":3})", "4", "$ schema: doesn't match the schema\n  $ const: value must be the constant of the schema\n"},
    {"enum", R"({"enum":["a","b"]})", R"("c")", "$ schema: doesn't match the schema\n  $ enum: value must be one of the listed values\n"},
    {"minimum", R"({"minimum":3})", "2", "$ schema: doesn't match the schema\n  $ minimum: must be >= 3 but found 2\n"},
    {"exclusive maximum", R"({"maximum":3,"exclusiveMaximum":true})", "3",
     "$ schema: doesn't match the schema\n  $ maximum: must be < 3 but found 3\n"},
    {"multipleOf", R"({"multipleOf":2})", "3", "$ schema: doesn't match the schema\n  $ multipleOf: 3 is not a multiple of 2\n"},
    {"min length counts code points", R"({"minLength":3})", "\"\u00e9\u00e9\"",
     "$ schema: doesn't match the schema\n  $ minLength: length must be >= 3, but got 2\n"},
    {"max length", R"({"maxLength":1})", R"("ab")", "$ schema: doesn't match the schema\n  $ maxLength: length must be <= 1, but got 2\n"},
    {"pattern", R"({"pattern":"^a+$"})", R"("ab")", "$ schema: doesn't match the schema\n  $ pattern: does not match pattern ^a+$\n"},
    {"format", R"({"format":"date"})", R"("2021-02-29")", "$ schema: doesn't match the schema\n  $ format: is not valid date\n"},
    {"min items", R"({"minItems":2})", "[1]", "$ schema: doesn't match the schema\n  $ minItems: minimum 2 items required, but found 1 items\n"},
    {"max items", R"({"maxItems":1})", "[1,2]", "$ schema: doesn't match the schema\n  $ maxItems: maximum 1 items allowed, but found 2 items\n"},
    {"unique items compare numbers by value", R"({"uniqueItems":true})", "[1,2,1.0]",
     "$ schema: doesn't match the schema\n  $ uniqueItems: items at index 0 and 2 are equal\n"},
    {"additional items", R"({"items":[{}],"additionalItems":false})", "[1,2]",
     "$ schema: doesn't match the schema\n  $ additionalItems: only 1 items are allowed, but found 2 items\n"},
    {"min properties", R"({"minProperties":1})", "{}",
     "$ schema: doesn't match the schema\n  $ minProperties: minimum 1 properties required, but found 0 properties\n"},
    {"max properties", R"({"maxProperties":0})", R"({"a":1})",
     "$ schema: doesn't match the schema\n  $ maxProperties: maximum 0 properties allowed, but found 1 properties\n"},
    {"additional properties", R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2,"c":3})",
     "$ schema: doesn't match the schema\n  $ additionalProperties: additional properties 'b', 'c' not allowed\n"},
    {"property dependency", R"({"dependencies":{"a":["b"]}})", R"({"a":1})",
     "$ schema: doesn't match the schema\n  $ dependencies: missing properties: 'b', needed with property a\n"},
    {"properties and items are direct causes", R"({"properties":{"user":{"properties":{"tags":{"items":{"type":"string"}}}}}})",
     R"({"user":{"tags":["x",5]}})", "$ schema: doesn't match the schema\n  $.user.tags[1] type: expected string, but got integer\n"},
    {"odd keys are quoted", R"({"properties":{"a b":{"type":"string"}}})", R"({"a b":1})",
     "$ schema: doesn't match the schema\n  $['a b'] type: expected string, but got integer\n"},
    {"allOf wraps its members, causes relative to it",
     R"({"properties":{"user":{"allOf":[{"properties":{"tags":{"items":{"type":"string"}}}},{"required":["id"]}]}}})",
     R"({"user":{"tags":[7]}})",
     "$ schema: doesn't match the schema\n  $.user allOf: allOf failed\n    $.tags[0] type: expected string, but got integer\n"
     "    $ required: missing properties: 'id'\n"},
    {"anyOf holds every member's failure", R"({"anyOf":[{"type":"string"},{"minimum":10}]})", "5",
     "$ schema: doesn't match the schema\n  $ anyOf: anyOf failed\n    $ type: expected string, but got integer\n"
     "    $ minimum: must be >= 10 but found 5\n"},
    {"oneOf with two matches has no causes", R"({"oneOf":[{"minimum":1},{"minimum":2}]})", "5",
     "$ schema: doesn't match the schema\n  $ oneOf: oneOf failed\n"},
    {"not", R"({"not":{"type":"integer"}})", "1", "$ schema: doesn't match the schema\n  $ not: not failed\n"},
    {"a passing anyOf leaves no trace", R"({"anyOf":[{"type":"string"},{"type":"integer"}],"minimum":2})", "1",
     "$ schema: doesn't match the schema\n  $ minimum: must be >= 2 but found 1\n"},
};

// Both texts are parsed afresh for each row, and `what` names the row when the comparison fails.
TEST(JsonSchemaErrors, TreePerKind) {
  for (const auto& row : kTrees)
    EXPECT_EQ(errors_of(json::parse(row.schema), json::parse(row.instance)), row.tree) << row.what;
}

// Keywords run under draft 7, each with an instance that breaks just one of them.
TEST(JsonSchemaErrors, DraftSevenKinds) {
  // 3 meets `minimum` 0, so `then` applies and 3 fails `multipleOf` 2. The `else` branch would
  // fail too, since 3 is not -1, but it must not show up in the tree.
  EXPECT_EQ(errors_of(json::parse(R"({"if":{"minimum":0},"then":{"multipleOf":2},"else":{"const":-1}})"), 3,
                      js::Dialect::kDraft7),
            "$ schema: doesn't match the schema\n  $ if-then: if-then failed\n    $ multipleOf: 3 is not a multiple of 2\n");
  EXPECT_EQ(errors_of(json::parse(R"({"contains":{"const":1}})"), json::parse("[2]"), js::Dialect::kDraft7),
            "$ schema: doesn't match the schema\n  $ contains: no items match the contains schema\n");
  // The error is placed at the object, and the message carries the offending name: "ab" has two
  // characters where one is allowed.
  EXPECT_EQ(errors_of(json::parse(R"({"propertyNames":{"maxLength":1}})"), json::parse(R"({"ab":1})"),
                      js::Dialect::kDraft7),
            "$ schema: doesn't match the schema\n  $ propertyNames: invalid property names 'ab'\n");
  // A schema that is plain `false` refuses whatever value is there, and the error sits at the
  // property, not at the object holding it.
  EXPECT_EQ(errors_of(json::parse(R"({"properties":{"a":false}})"), json::parse(R"({"a":1})"), js::Dialect::kDraft7),
            "$ schema: doesn't match the schema\n  $.a false: no value is allowed here\n");
}

// The walk the validation answer makes over a tree (the naming rules of the
// answer's field details): a cause's location is read against its holder's.
void name_errors(const js::ValidationError& e, const std::string& name, std::vector<std::string>& out) {
  // The path form of the root is "$", so a location such as `$.user` has one character to replace
  // by the name built so far.
  std::string loc = js::path_form(e.location);
  // With the name "request_body", `$.user` gives "request_body.user"; a cause below it at
  // `$.tags[0]` then gives "request_body.user.tags[0]". An empty form leaves the name as it is.
  loc = loc.empty() ? name : name + loc.substr(1);
  // The root wrapper adds no entry of its own, but its causes are still visited.
  if (e.kind != js::ErrorKind::kSchema) out.push_back(loc + " " + std::string(js::kind_info(e.kind).name));
  for (const auto& c : e.causes) name_errors(c, loc, out);
}

// Guards the rule that causes under allOf are relative to it. Were they given from the document
// root, joining them to the holder's name would yield "request_body.user.user.tags[0]".
TEST(JsonSchemaErrors, NamesUnderAllOfSayEachSegmentOnce) {
  auto schema = js::compile(json::parse(R"({"properties":{"user":{"allOf":[
      {"properties":{"tags":{"items":{"type":"string"}}}}]}}})"),
                            js::Dialect::kOpenAPI30);
  ASSERT_TRUE(schema.ok());
  js::ValidationError root;
  ASSERT_FALSE(schema->validate(json::parse(R"({"user":{"tags":[1]}})"), {}, &root));
  std::vector<std::string> names;
  name_errors(root, "request_body", names);
  EXPECT_EQ(names, (std::vector<std::string>{"request_body.user allOf", "request_body.user.tags[0] type"}));
}

// `request` goes into the validate options, where it decides whether a missing readOnly property
// is forgiven; `valid` is the verdict expected. The error tree is not compared for these rows.
struct DialectRow {
  const char* what;
  const char* schema;
  const char* instance;
  bool request;
  bool valid;
};

// The number rows sit at the edges of the formats: 2147483647 is the largest int32 and passes,
// 2147483648 is one more and fails; -9223372036854775808 is the smallest int64 and passes. For
// `byte`, "aGk=" is padded to four characters and passes, while "aGk" lacks the padding and fails.
// The readOnly rows find the mark through a reference or a sibling allOf member, but not on a
// property of a nested object.
const DialectRow kOpenAPI[] = {
    {"nullable lets null through the type", R"({"type":"string","nullable":true})", "null", false, true},
    {"nullable false does not", R"({"type":"string","nullable":false})", "null", false, false},
    {"nullable leaves enum in force", R"({"type":"string","nullable":true,"enum":["a"]})", "null", false, false},
    {"a required readOnly property may be absent from a request",
     R"({"required":["id"],"properties":{"id":{"type":"integer","readOnly":true}}})", "{}", true, true},
    {"but not from a response", R"({"required":["id"],"properties":{"id":{"readOnly":true}}})", "{}", false, false},
    {"readOnly through a reference",
     R"({"required":["id"],"properties":{"id":{"$ref":"#/definitions/Id"}},"definitions":{"Id":{"readOnly":true}}})",
     "{}", true, true},
    {"required in one allOf member, readOnly in another",
     R"({"allOf":[{"properties":{"id":{"readOnly":true}}},{"required":["id"]}]})", "{}", true, true},
    {"readOnly beside a reference",
     R"({"required":["id"],"properties":{"id":{"allOf":[{"$ref":"#/definitions/Id"},{"readOnly":true}]}},
        "definitions":{"Id":{"type":"integer"}}})", "{}", true, true},
    {"readOnly of a nested object's property does not count",
     R"({"required":["id"],"properties":{"o":{"properties":{"id":{"readOnly":true}}}}})", "{}", true, false},
    {"other required properties stay required", R"({"required":["id","n"],"properties":{"id":{"readOnly":true}}})",
     R"({})", true, false},
    {"int32 overflow", R"({"type":"integer","format":"int32"})", "2147483648", false, false},
    {"int32 upper bound", R"({"type":"integer","format":"int32"})", "2147483647", false, true},
    {"int32 lower bound", R"({"type":"integer","format":"int32"})", "-2147483649", false, false},
    {"int64 overflow", R"({"type":"integer","format":"int64"})", "9223372036854775808", false, false},
    {"int64 bound", R"({"type":"integer","format":"int64"})", "-9223372036854775808", false, true},
    {"bad date-time month", R"({"type":"string","format":"date-time"})", R"("2020-13-01T00:00:00Z")", false, false},
    {"date-time without zone", R"({"type":"string","format":"date-time"})", R"("2020-01-01T00:00:00")", false, false},
    {"date-time with offset", R"({"type":"string","format":"date-time"})", R"("2020-01-01T10:00:00.5+02:00")", false, true},
    {"byte", R"({"type":"string","format":"byte"})", R"("aGk=")", false, true},
    {"bad byte", R"({"type":"string","format":"byte"})", R"("aGk")", false, false},
    {"other formats are annotations", R"({"type":"string","format":"email"})", R"("nope")", false, true},
    {"discriminator, example and x- keys are annotations",
     R"({"type":"object","discriminator":{"propertyName":"k"},"example":{"k":1},"x-any":[1]})", R"({"k":2})", false, true},
};

TEST(JsonSchemaErrors, OpenAPIDialect) {
  for (const auto& row : kOpenAPI) {
    auto schema = js::compile(json::parse(row.schema), js::Dialect::kOpenAPI30);
    // A row whose schema does not compile stops the test here, since the schema is dereferenced
    // below.
    ASSERT_TRUE(schema.ok()) << row.what << ": " << schema.error().text();
    js::ValidateOptions options;
    options.request = row.request;
    js::ValidationError error;
    EXPECT_EQ(schema->validate(json::parse(row.instance), options, &error), row.valid) << row.what;
  }
}

// The schema refers to itself through `kids`, which is allowed because every step goes down to a
// child value. Contrast the cycles in `kCompileErrors`, which come back to the same value.
TEST(JsonSchemaErrors, TreeSchemaChecksAHundredLevels) {
  auto schema = js::compile(json::parse(R"({"$ref":"#/definitions/node","definitions":{"node":{"type":"object",
      "required":["v"],"properties":{"v":{"type":"integer"},"kids":{"type":"array","items":{"$ref":"#/definitions/node"}}}}}})"),
                            js::Dialect::kOpenAPI30);
  ASSERT_TRUE(schema.ok()) << schema.error().text();
  json value = {{"v", 0}};
  // Each of the 99 rounds wraps the value so far as the single child of a new node, giving 100
  // levels: the outermost `v` is 99 and the innermost 0.
  for (int i = 1; i < 100; ++i) value = {{"v", i}, {"kids", json::array({value})}};
  EXPECT_TRUE(schema->validate(value));
  json* leaf = &value;
  // Takes the same 99 steps back down to the innermost node, whose `v` then becomes a string, so
  // exactly one place in the document is wrong.
  for (int i = 1; i < 100; ++i) leaf = &(*leaf)["kids"][0];
  (*leaf)["v"] = "x";
  js::ValidationError error;
  ASSERT_FALSE(schema->validate(value, {}, &error));
  // One cause directly below the root: properties, items and references add no levels of their own
  // to the tree.
  ASSERT_EQ(error.causes.size(), 1u);
  // Each of the 99 steps adds two segments, "kids" and an index, and the final "v" makes 199.
  EXPECT_EQ(error.causes[0].location.size(), 99u * 2 + 1);
  EXPECT_EQ(error.causes[0].location.back(), "v");
}

// A schema that must be refused at compile time; no instance is involved.
struct CompileRow {
  const char* what;
  const char* schema;
  const char* error;  // a part of the compile error's text
};

// The first row's text stops before the definition's name, so the cycle may be reported through
// either `a` or `b`. The `allOf` row with "#" loops without moving to a child value, so it could
// never finish. The two pattern rows use a backreference and a lookbehind, which RE2 does not
// support. References to other documents are refused by their form, whether they name a URL or a
// file.
const CompileRow kCompileErrors[] = {
    {"a cycle of references alone",
     R"({"$ref":"#/definitions/a","definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}}})",
     "reference cycle through #/definitions/"},
    {"a self reference", R"({"definitions":{"a":{"$ref":"#/definitions/a"}},"properties":{"x":{"$ref":"#/definitions/a"}}})",
     "reference cycle through #/definitions/a"},
    {"a cycle through allOf on one value", R"({"allOf":[{"$ref":"#"}]})", "reference cycle through #"},
    {"a remote reference", R"({"properties":{"a":{"$ref":"http://127.0.0.1:1/s.json#/x"}}})",
     "reference 'http://127.0.0.1:1/s.json#/x' at #/properties/a is not local"},
    {"a file reference", R"({"items":{"$ref":"other.yaml#/components/schemas/A"}})",
     "reference 'other.yaml#/components/schemas/A' at #/items is not local"},
    {"a reference naming nothing", R"({"not":{"$ref":"#/definitions/none"}})",
     "reference '#/definitions/none' at #/not names nothing"},
    {"a pattern RE2 refuses", R"({"properties":{"p":{"pattern":"(a)\\1"}}})", "pattern at #/properties/p/pattern is not supported"},
    {"a pattern property RE2 refuses", R"({"patternProperties":{"(?<=a)b":{}}})", "pattern at #/patternProperties/(?<=a)b"},
    {"valijson's own refusal", R"({"type":"integers"})", "schema does not compile: Unrecognised JSON type name 'integers'"},
    {"nullable must be a boolean", R"({"nullable":"yes"})", "'nullable' must be a boolean"},
};

TEST(JsonSchemaErrors, CompileErrorsNameTheirPlace) {
  for (const auto& row : kCompileErrors) {
    auto schema = js::compile(json::parse(row.schema), js::Dialect::kOpenAPI30);
    ASSERT_FALSE(schema.ok()) << row.what;
    // A substring match, so a row can give just the part that matters, such as the place in the
    // schema, without fixing the full message.
    EXPECT_NE(schema.error().text().find(row.error), std::string::npos) << row.what << ": " << schema.error().text();
  }
}

// Several schemas are compiled out of one document, and a reference inside one is resolved against
// that whole document, not against the schema holding it.
TEST(JsonSchemaErrors, SchemasAtPointersShareTheirDocument) {
  json doc = json::parse(R"({"openapi":"3.0.3","components":{"schemas":{
      "Id":{"type":"integer","format":"int32"},
      "User":{"type":"object","required":["id"],"properties":{"id":{"$ref":"#/components/schemas/Id"}}}}}})");
  // The results come in the order of the pointers: index 0 is `User` and index 1 is `Id`.
  auto schemas = js::compile_all(doc, {"/components/schemas/User", "/components/schemas/Id"}, js::Dialect::kOpenAPI30);
  ASSERT_TRUE(schemas.ok()) << schemas.error().text();
  ASSERT_EQ(schemas->size(), 2u);
  EXPECT_TRUE((*schemas)[0].validate(json::parse(R"({"id":5})")));
  // 5000000000 is above the int32 maximum of 2147483647, so this fails only if the reference from
  // `User` to `Id` was followed and its format applied.
  EXPECT_FALSE((*schemas)[0].validate(json::parse(R"({"id":5000000000})")));
  // The argument becomes the JSON string "5", not the number, so the integer type refuses it.
  EXPECT_FALSE((*schemas)[1].validate("5"));
  // A pointer that names nothing fails the whole call, and the error says which pointer it was.
  auto missing = js::compile_all(doc, {"/components/schemas/None"}, js::Dialect::kOpenAPI30);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("/components/schemas/None"), std::string::npos);
}

// All 1000 items are integers where strings are required. The limit of 10 cuts the recorded
// causes, but validation must still report failure.
TEST(JsonSchemaErrors, RecordsAtMostMaxErrorsAndKeepsTheVerdict) {
  auto schema = js::compile(json::parse(R"({"items":{"type":"string"}})"), js::Dialect::kDraft4);
  ASSERT_TRUE(schema.ok());
  json many = json::array();
  for (int i = 0; i < 1000; ++i) many.push_back(i);
  js::ValidateOptions options;
  options.max_errors = 10;
  js::ValidationError error;
  EXPECT_FALSE(schema->validate(many, options, &error));
  EXPECT_EQ(error.causes.size(), 10u);
}

// Reads the schema from an installed system path, so the test depends on that file: if it cannot
// be opened, `json::parse` finds no input and throws, failing the test.
TEST(JsonSchemaErrors, OpenAPIMetaSchema) {
  std::ifstream in("/usr/share/openapi-specification/schemas/v3.0/schema.json");
  // The OpenAPI schema is compiled here as an ordinary draft 4 schema; the OpenAPI dialect is for
  // the schemas inside such a document.
  auto schema = js::compile(json::parse(in), js::Dialect::kDraft4);
  ASSERT_TRUE(schema.ok()) << schema.error().text();
  json doc = json::parse(R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":{"/a":{"get":{
      "responses":{"200":{"description":"ok"}}}}}})");
  // The document must pass first, so that the failure after the erase can be put down to the
  // missing `info` alone.
  EXPECT_TRUE(schema->validate(doc));
  doc.erase("info");
  js::ValidationError error;
  ASSERT_FALSE(schema->validate(doc, {}, &error));
  // Removing one required member must give one cause, with no further errors from the parts that
  // are still right. The assert also protects the indexing below.
  ASSERT_EQ(error.causes.size(), 1u);
  EXPECT_EQ(error.causes[0].kind, js::ErrorKind::kRequired);
  EXPECT_EQ(error.causes[0].message(), "missing properties: 'info'");
}

}  // namespace
