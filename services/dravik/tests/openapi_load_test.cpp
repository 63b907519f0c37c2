// Loading stored specifications: the texts of each failure, the security
// copy, references, YAML reading and its bounds.
#include <gtest/gtest.h>

#include <chrono>

#include "openapi_document.h"
#include "openapi_tree.h"
#include "yaml_cpp_reader.h"

namespace oa = jorvane::dravik::openapi;
namespace js = jorvane::dravik::jsonschema;
using nlohmann::json;

namespace {

// A member without outer braces, to be spliced into a larger JSON object.
const std::string kInfo = R"("info":{"title":"t","version":"1"})";
const std::string kOk = R"({"responses":{"200":{"description":"ok"}}})";

// `rest` holds further members without a leading comma. The comma is added only when there are
// some, since JSON allows none before the closing brace.
std::string doc30(const std::string& rest) { return R"({"openapi":"3.0.3",)" + kInfo + (rest.empty() ? "" : "," + rest) + "}"; }

// Gives success a text as well, so a row that loads against expectation shows "loaded" in the
// failure message.
std::string load_error(const std::string& content) {
  auto doc = oa::ParseOAS(content, "1700000000", 5);
  return doc ? "loaded" : doc.error().text();
}

// Both prefixes repeat the version and ID that load_error and FailureTexts pass to ParseOAS;
// change the arguments and these texts together.
const std::string kParsing = "OpenAPI specification parsing error: schema version '1700000000', schema ID 5: ";
const std::string kValidation = "OpenAPI specification validation error: schema version '1700000000', schema ID 5: ";

// The text "validation" is a marker: such a row accepts whatever follows the validation prefix.
// The code is compared only when loading fails, so the 0 of a "loaded" row is never looked at.
struct LoadRow {
  const char* what;
  std::string content;
  std::string text;  // the whole error text, or "loaded"
  int code;
};

// The rows fix which stage refuses a document: a wrong kind or version is a parsing error, a wrong
// structure a validation error with a pointer to the place. Having no paths is accepted in 3.0.3,
// while 3.1.0 needs one of three members.
TEST(OpenAPILoad, FailureTexts) {
  const LoadRow rows[] = {
      {"not a specification document", "hello: world",
       kParsing + "the document is not an OpenAPI document: it has no \"openapi\" or \"swagger\" field", oa::kParsingErrorCode},
      {"not a mapping at all", "[1, 2]",
       kParsing + "the document is not an OpenAPI document: it has no \"openapi\" or \"swagger\" field", oa::kParsingErrorCode},
      {"OpenAPI 2", R"({"swagger":"2.0","info":{"title":"t","version":"1"},"paths":{}})",
       kParsing + "documents of version 2.0 (\"swagger\") are not read: only OpenAPI 3.0 and 3.1 are supported",
       oa::kParsingErrorCode},
      {"a missing required field", R"({"openapi":"3.0.3","paths":{}})", kValidation + "#: missing properties: 'info': ",
       oa::kValidationErrorCode},
      {"an operation without responses", doc30(R"("paths":{"/a":{"get":{}}})"),
       kValidation + "#/paths/~1a/get: missing properties: 'responses': ", oa::kValidationErrorCode},
      {"no paths", doc30(""), "loaded", 0},
      {"no paths in 3.1", R"({"openapi":"3.1.0",)" + kInfo + R"(,"components":{}})", "loaded", 0},
      {"3.1 needs one of paths, components, webhooks", R"({"openapi":"3.1.0",)" + kInfo + "}",
       kValidation + "#: one of 'paths', 'components' or 'webhooks' is required: ", oa::kValidationErrorCode},
      // Found by the fuzzer: a text where the flag must be a boolean threw
      // out of the model builder and ended the process.
      {"a parameter's required flag that is a text",
       doc30(R"("paths":{"/b/{id}":{"get":{"parameters":[{"name":"id","in":"path","required":"yes",)"
             R"("schema":{"type":"integer"}}],"responses":{"200":{"description":"d"}}}}})"),
       "validation", oa::kValidationErrorCode},
      {"a request body's required flag that is a number",
       doc30(R"("paths":{"/b":{"post":{"requestBody":{"required":1,"content":{}},)"
             R"("responses":{"200":{"description":"d"}}}}})"),
       "validation", oa::kValidationErrorCode},
      {"a version that is not 3", R"({"openapi":"4.0.0"})",
       kParsing + "OpenAPI version \"4.0.0\" is not supported: only 3.0 and 3.1 are read", oa::kParsingErrorCode},
  };
  for (const auto& row : rows) {
    auto doc = oa::ParseOAS(row.content, "1700000000", 5);
    // rfind with position 0 only matches at the start, so this tests for the prefix without
    // searching the rest of the text.
    if (row.text == "validation") {  // any schema failure will do
      EXPECT_TRUE(!doc && doc.error().text().rfind(kValidation, 0) == 0) << row.what;
    } else {
      EXPECT_EQ(doc ? "loaded" : doc.error().text(), row.text) << row.what;
    }
    // A loaded document has no error to ask for a code.
    if (!doc) {
      EXPECT_EQ(doc.error().find_code(), row.code) << row.what;
    }
  }
  // A parsing failure keeps the reader's error as its cause.
  auto doc = oa::ParseOAS("a: [", "v", 1);
  ASSERT_FALSE(doc.ok());
  // Stops the test here, because the next line dereferences the cause.
  ASSERT_NE(doc.error().cause(), nullptr);
  // Only the start is compared; what follows is the reader's own description of the broken YAML.
  EXPECT_EQ(doc.error().cause()->text().rfind("the document is not valid YAML: ", 0), 0u) << doc.error().text();
}

// Returns a pointer into the document's model, so the document must outlive it. An undeclared path
// gives null.
const oa::Operation* op(const oa::OpenAPIDocument& d, const std::string& path, const std::string& method) {
  for (const auto& item : d.model().paths)
    if (item.path == path) return item.find(method);
  return nullptr;
}

// Three operations cover the cases: /own has its own security list, /none has no such member, and
// /public has an empty one. The same paths are loaded under a filled and then an empty
// document-level list.
TEST(OpenAPILoad, SecurityCopy) {
  std::string paths = R"("paths":{"/own":{"get":{"security":[{"key":[]}],"responses":{"200":{"description":"ok"}}}},
      "/none":{"get":)" + kOk + R"(},
      "/public":{"get":{"security":[],"responses":{"200":{"description":"ok"}}}}})";
  auto doc = oa::ParseOAS(doc30(R"("security":[{"bearer":[]},{"basic":[]}],)" + paths), "v", 1);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  const auto& d = **doc;
  using Req = oa::SecurityRequirement;
  // An operation's own list replaces the document's: bearer and basic are not added to key.
  EXPECT_EQ(op(d, "/own", "get")->security, (oa::SecurityList{Req{{"key", {}}}}));
  // Without a list of its own, the operation gets a copy of the document's two requirements, in
  // their order.
  EXPECT_EQ(op(d, "/none", "get")->security, (oa::SecurityList{Req{{"bearer", {}}}, Req{{"basic", {}}}}));
  EXPECT_TRUE(op(d, "/public", "get")->security.empty()) << "security: [] marks a public operation";

  // An empty document list is copied like any other, so /none ends up with no requirement, while
  // /own still keeps its one.
  auto empty = oa::ParseOAS(doc30(R"("security":[],)" + paths), "v", 1);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(op(**empty, "/none", "get")->security.empty());
  EXPECT_EQ(op(**empty, "/own", "get")->security.size(), 1u);
}

// One document exercises references to a parameter, a request body and schemas, the last also
// inside allOf. The paths are written in reverse alphabetical order, so a model that sorted them
// would fail.
TEST(OpenAPILoad, ModelKeepsDocumentOrderAndFollowsReferences) {
  std::string content = R"(openapi: 3.0.3
info: {title: t, version: "1"}
paths:
  /zeta/{id}:
    parameters:
      - $ref: '#/components/parameters/Id'
    post:
      parameters:
        - {name: q, in: query, schema: {type: integer, format: int32}}
      requestBody:
        $ref: '#/components/requestBodies/User'
      responses:
        200: {description: ok}
  /alpha:
    get:
      responses:
        default: {description: ok}
components:
  parameters:
    Id: {name: id, in: path, required: true, schema: {type: string}}
  requestBodies:
    User:
      required: true
      content:
        application/json:
          schema:
            $ref: '#/components/schemas/User'
            properties:
              extra: {type: boolean}
  schemas:
    Base:
      properties:
        id: {type: integer, readOnly: true}
    User:
      allOf:
        - $ref: '#/components/schemas/Base'
        - type: object
          required: [name]
          properties:
            name: {type: string}
)";
  auto doc = oa::ParseOAS(content, "v", 1);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  const auto& m = (*doc)->model();
  EXPECT_EQ(m.version, "3.0.3");
  ASSERT_EQ(m.paths.size(), 2u);
  // /zeta stays first although /alpha sorts before it.
  EXPECT_EQ(m.paths[0].path, "/zeta/{id}");
  EXPECT_EQ(m.paths[1].path, "/alpha");
  // The referenced parameter belongs to the path item. It is not merged into the operation, whose
  // list below holds only q.
  ASSERT_EQ(m.paths[0].parameters.size(), 1u);
  EXPECT_EQ(m.paths[0].parameters[0].name, "id");
  EXPECT_TRUE(m.paths[0].parameters[0].required);
  const oa::Operation* post = m.paths[0].find("post");
  ASSERT_NE(post, nullptr);
  ASSERT_EQ(post->parameters.size(), 1u);
  // Two pointers are followed here, the model's schema entry and the compiled schema inside it, so
  // both are checked before use.
  ASSERT_TRUE(post->parameters[0].schema && post->parameters[0].schema->schema);
  // 5000000000 is an integer but lies above the int32 maximum of 2147483647, so only the format
  // can reject it.
  EXPECT_FALSE(post->parameters[0].schema->schema->validate(5000000000));
  ASSERT_TRUE(post->request_body.has_value());
  EXPECT_TRUE(post->request_body->required);
  const oa::MediaType* media = post->request_body->find("application/json");
  ASSERT_TRUE(media && media->schema && media->schema->schema);
  // $ref with a sibling list: both apply, and both lists of names count.
  EXPECT_EQ(media->schema->properties, (std::vector<std::string>{"extra", "id", "name"}));
  // A reference into the model owned by doc; it must not be used after doc is gone.
  const auto& body = *media->schema->schema;
  js::ValidateOptions request;
  // The body is validated as a request, the direction in which OpenAPI's readOnly matters; Base
  // marks id with it.
  request.request = true;
  EXPECT_TRUE(body.validate(json::parse(R"({"name":"n","extra":true})"), request));
  // User says nothing about extra, so this failure can only come from the properties written
  // beside the $ref.
  EXPECT_FALSE(body.validate(json::parse(R"({"name":"n","extra":1})"), request));
  // The value has no name, which the second member of allOf requires, so it fails whatever is made
  // of id.
  EXPECT_FALSE(body.validate(json::parse(R"({"id":1})"), request));
}

// Separates two kinds of recursion: a schema that refers to itself through array items is usable,
// because each step goes deeper into the value, while references that only lead to one another
// never reach a schema.
TEST(OpenAPILoad, TreeSchemasLoadAndReferenceErrorsFail) {
  std::string tree = doc30(R"("paths":{"/t":{"post":{"requestBody":{"content":{"application/json":{"schema":
      {"$ref":"#/components/schemas/Node"}}}},"responses":{"200":{"description":"ok"}}}}},
      "components":{"schemas":{"Node":{"allOf":[{"type":"object","properties":{
        "kids":{"type":"array","items":{"$ref":"#/components/schemas/Node"}},
        "v":{"type":"integer"}}}]}}})");
  auto doc = oa::ParseOAS(tree, "v", 1);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  const auto& schema = *(*doc)->model().paths[0].operations[0].request_body->content[0].schema->schema;
  // Node is entered three times, for v of 1, 2 and 3. The next line makes the innermost v a text,
  // which is rejected only if the reference is followed at each level.
  EXPECT_TRUE(schema.validate(json::parse(R"({"v":1,"kids":[{"v":2,"kids":[{"v":3}]}]})")));
  EXPECT_FALSE(schema.validate(json::parse(R"({"v":1,"kids":[{"v":2,"kids":[{"v":"3"}]}]})")));

  // Both arguments are raw JSON: `schema` becomes the body schema of POST /t, and `components` the
  // whole schemas object, "{}" when there is nothing to refer to.
  auto with_schema = [](const std::string& schema, const std::string& components) {
    return doc30(R"("paths":{"/t":{"post":{"requestBody":{"content":{"application/json":{"schema":)" + schema +
                 R"(}}},"responses":{"200":{"description":"ok"}}}}},"components":{"schemas":)" + components + "}");
  };
  struct Row {
    const char* what;
    std::string content;
    std::string part;  // in the error text
  };
  // The first row's part stops before the schema name, so the cycle may be reported at A or at B.
  // The reference rows also fix the pointer to the place of the $ref, in which the slash of
  // application/json is written as ~1.
  const Row rows[] = {
      {"a cycle of references alone", with_schema(R"({"$ref":"#/components/schemas/A"})",
                                                  R"({"A":{"$ref":"#/components/schemas/B"},"B":{"$ref":"#/components/schemas/A"}})"),
       kValidation + "reference cycle through #/components/schemas/"},
      {"an http reference", with_schema(R"({"$ref":"http://127.0.0.1:9/s.json#/A"})", "{}"),
       "reference 'http://127.0.0.1:9/s.json#/A' at #/paths/~1t/post/requestBody/content/application~1json/schema is not local"},
      {"a file reference", with_schema(R"({"properties":{"a":{"$ref":"common.yaml#/A"}}})", "{}"),
       "reference 'common.yaml#/A' at #/paths/~1t/post/requestBody/content/application~1json/schema/properties/a is not local"},
      {"a parameter reference cycle",
       doc30(R"("paths":{"/t":{"parameters":[{"$ref":"#/components/parameters/P"}],"get":)" + kOk +
             R"(}},"components":{"parameters":{"P":{"$ref":"#/components/parameters/P"}}})"),
       kParsing + "reference cycle through '#/components/parameters/P'"},
      {"a 2020-12 keyword without counterpart",
       R"({"openapi":"3.1.0",)" + kInfo + R"(,"paths":{"/t":{"post":{"requestBody":{"content":{"application/json":
           {"schema":{"type":"object","unevaluatedProperties":false}}}}}}}})",
       kParsing + "schema keyword 'unevaluatedProperties' at #/paths/~1t/post/requestBody/content/application~1json/schema"},
  };
  for (const auto& row : rows) {
    // If the document loads after all, the text is "loaded", which contains none of the parts, so
    // the row fails.
    std::string text = load_error(row.content);
    EXPECT_NE(text.find(row.part), std::string::npos) << row.what << ": " << text;
  }
}

// The path key holds each character that needs escaping in the schema's pointer: "/" becomes ~1,
// "~" becomes ~0 and "%" becomes %25. So /p%{x}/a~b turns into ~1p%25{x}~1a~0b, with the braces
// left as they are.
TEST(OpenAPILoad, KeysWithPercentAndSlashNameTheirSchemas) {
  auto doc = oa::ParseOAS(doc30(R"("paths":{"/p%{x}/a~b":{"parameters":[{"name":"x","in":"path","required":true,
      "schema":{"type":"integer"}}],"get":)" + kOk + "}}"),
                          "v", 1);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  const auto& param = (*doc)->model().paths[0].parameters[0];
  ASSERT_TRUE(param.schema && param.schema->schema);
  EXPECT_EQ(param.schema->pointer, "/paths/~1p%25{x}~1a~0b/parameters/0/schema");
  // A wrong lookup could still yield some schema; rejecting a text shows that this is the integer
  // one.
  EXPECT_FALSE(param.schema->schema->validate("x"));
}

// prefixItems sets the type by position and items covers the elements after it. [1,"a","b"] fits,
// ["a"] breaks the first position, and [1,2] breaks the rule for the rest. The empty
// dependentRequired must not stop the load.
TEST(OpenAPILoad, OpenAPI31MapsPrefixItems) {
  auto doc = oa::ParseOAS(R"({"openapi":"3.1.0",)" + kInfo + R"(,"paths":{"/t":{"post":{"requestBody":{"content":
      {"application/json":{"schema":{"type":"array","prefixItems":[{"type":"integer"}],"items":{"type":"string"},
       "dependentRequired":{}}}}}}}}})",
                          "v", 1);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  const auto& schema = *(*doc)->model().paths[0].operations[0].request_body->content[0].schema->schema;
  EXPECT_TRUE(schema.validate(json::parse(R"([1,"a","b"])")));
  EXPECT_FALSE(schema.validate(json::parse(R"(["a"])")));
  EXPECT_FALSE(schema.validate(json::parse(R"([1,2])")));
}

// Pins how plain scalars are typed. Quoted ones stay texts, and so do words and forms that YAML
// 1.1 would convert, such as yes, on, 1_000 and 12:30.
TEST(OpenAPITree, YamlCoreScalars) {
  auto tree = oa::read_document_tree(R"(openapi: 3.0.3
a: [yes, no, on, 'true', true, ~, null, 0o17, 0x1F, -12, 1.5e3, .inf, "3", 007, 1_000, 12:30]
responses:
  200: ok
  '404': nf
)");
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  const json& a = tree->root["a"];
  EXPECT_EQ(a[0], "yes");
  EXPECT_EQ(a[1], "no");
  EXPECT_EQ(a[2], "on");
  EXPECT_EQ(a[3], "true");
  EXPECT_EQ(a[4], true);
  EXPECT_TRUE(a[5].is_null() && a[6].is_null());
  // The 0o prefix marks octal: 1 * 8 + 7 = 15.
  EXPECT_EQ(a[7], 15);
  EXPECT_EQ(a[8], 31);
  EXPECT_EQ(a[9], -12);
  EXPECT_EQ(a[10], 1500.0);
  EXPECT_TRUE(a[11].is_number_float());
  EXPECT_EQ(a[12], "3");
  // Leading zeros do not make a number octal; 007 is read as decimal.
  EXPECT_EQ(a[13], 7);
  EXPECT_EQ(a[14], "1_000");
  // YAML 1.1 would read this in base 60, as 12 * 60 + 30 = 750.
  EXPECT_EQ(a[15], "12:30");
  // The plain key 200 and the quoted '404' are both reached by text, since keys of a JSON object
  // are strings.
  EXPECT_EQ(tree->root["responses"]["200"], "ok");
  EXPECT_EQ(tree->root["responses"]["404"], "nf");
}

// Each input must be refused for its size or depth, so the error text is checked as well as the
// failure. The brackets are balanced, which rules out a syntax error as the cause.
TEST(OpenAPITree, BoundsFailFast) {
  std::string bomb = oa::testing::alias_bomb();
  // steady_clock never jumps back, so a change of the system time cannot disturb the measurement.
  auto start = std::chrono::steady_clock::now();
  auto tree = oa::read_document_tree(bomb);
  ASSERT_FALSE(tree.ok());
  EXPECT_NE(tree.error().text().find("too many values"), std::string::npos) << tree.error().text();
  // A wide margin for slow machines; it is there to catch a reader that expands the aliases before
  // it counts the values.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  std::string deep_json = R"({"openapi":"3.0.3","x":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  auto deep = oa::read_document_tree(deep_json);
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().text().find("nests deeper than"), std::string::npos) << deep.error().text();

  // The YAML text goes through its own reader, so depth is tested separately, here with 300 levels
  // against 1000 for JSON.
  std::string deep_yaml = "openapi: 3.0.3\nx: " + std::string(300, '[') + std::string(300, ']') + "\n";
  auto deep2 = oa::read_document_tree(deep_yaml);
  ASSERT_FALSE(deep2.ok());
  EXPECT_NE(deep2.error().text().find("nests deeper than"), std::string::npos) << deep2.error().text();
}

}  // namespace
