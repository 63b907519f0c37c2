// Request validation and its error codes: golden JSON records for requests
// against one specification (parameters in their styles, bodies, security),
// the conversion rules on hand-made findings, and the sampling.
#include <gtest/gtest.h>

#include <set>

#include "validator_fixture.h"

namespace jorvane::dravik::validator {
namespace {

using testing::Fixture;
using testing::MakeRequest;
using testing::Validate;

// Checks the validator by comparing whole JSON texts, so a change in the wording, field order or
// escaping of a record fails a row just as a wrong code does. A Row holds a request and its
// expected text, and RunRows sends it through the shared Fixture. ConversionRules instead feeds
// hand-built findings straight to ConvertOASValidationErrors, and SampleSlice needs no fixture.
// Since the fixture's counters outlive a single test, FailedCallsAreCounted clears them before it
// counts.
struct Row {
  const char* what;
  // In the form MakeRequest splits: method, one blank, path and an optional query, as in "GET
  // /deep?color[R]=300".
  const char* line;
  std::vector<std::string> headers;
  std::string body;
  // "[]" stands for a request without findings, and a text starting with "error: " for a call that
  // failed before it gave records.
  std::string want;  // the records' JSON
};

// Unknown-parameter detection is on unless a caller turns it off, so an undeclared query parameter
// in a row would add a record of its own to the result.
void RunRows(const std::vector<Row>& rows, bool unknown = true) {
  Fixture& f = Fixture::get();
  for (const auto& row : rows) {
    Request r = MakeRequest(row.line, row.headers, row.body);
    // EXPECT rather than ASSERT, so the rows after a failing one still run; row.what tells which
    // row of the table failed.
    EXPECT_EQ(Validate(f, r, unknown), row.want) << row.what;
  }
}

// Meets the two requirements of /items that lie outside the query, so that a row about a query
// parameter gets only its own record. "abcd" has exactly the 4 characters X-Request-Id needs, and
// "en" is one of the two values listed for lang.
const std::vector<std::string> kItemHeaders = {"X-Request-Id: abcd", "Cookie: lang=en"};

// The code is chosen by the parameter's location and by whether it is absent or has a bad value.
// It starts with "required_" even for an optional parameter: limit is not required, yet limit=500
// gives required_query_parameter_invalid_value.
TEST(Validator, Parameters) {
  RunRows({
      {"all present and valid", "GET /items?id=5&limit=100&code=abc", kItemHeaders, "", "[]"},
      {"a required query parameter is missing", "GET /items", kItemHeaders, "", 
       "[{\"message\":\"parameter 'id' in query is missing\",\"code\":\"required_query_parameter_missed\",\"schema_id\":7,\"related_fields\":[\"id\"],\"related_fields_details\":[{\"name\":\"id\"}]}]"},
      {"an integer sent as a text", "GET /items?id=abc", kItemHeaders, "", 
       "[{\"message\":\"parameter 'id' in query has an invalid value: expected integer, but got string\",\"code\":\"required_query_parameter_invalid_value\",\"schema_id\":7,\"related_fields\":[\"id\"],\"related_fields_details\":[{\"name\":\"id\",\"expected_type\":\"integer\"}]}]"},
      {"a pattern broken", "GET /items?id=1&code=ABC", kItemHeaders, "", 
       "[{\"message\":\"parameter 'code' in query has an invalid value: does not match pattern ^[a-z]+$\",\"code\":\"required_query_parameter_invalid_value\",\"schema_id\":7,\"related_fields\":[\"code\"],\"related_fields_details\":[{\"name\":\"code\",\"expected_type\":\"string\",\"pattern\":\"^[a-z]+$\"}]}]"},
      {"a maximum passed", "GET /items?id=1&limit=500", kItemHeaders, "", 
       "[{\"message\":\"parameter 'limit' in query has an invalid value: must be \\u003c= 100 but found 500\",\"code\":\"required_query_parameter_invalid_value\",\"schema_id\":7,\"related_fields\":[\"limit\"],\"related_fields_details\":[{\"name\":\"limit\",\"expected_type\":\"integer\"}]}]"},
      {"a required header is missing", "GET /items?id=1", {"Cookie: lang=en"}, "", 
       "[{\"message\":\"parameter 'X-Request-Id' in header is missing\",\"code\":\"required_header_missed\",\"schema_id\":7,\"related_fields\":[\"X-Request-Id\"],\"related_fields_details\":[{\"name\":\"X-Request-Id\"}]}]"},
      {"a header too short", "GET /items?id=1", {"x-request-id: ab", "Cookie: lang=en"}, "", 
       "[{\"message\":\"parameter 'X-Request-Id' in header has an invalid value: length must be \\u003e= 4, but got 2\",\"code\":\"required_header_invalid_value\",\"schema_id\":7,\"related_fields\":[\"X-Request-Id\"],\"related_fields_details\":[{\"name\":\"X-Request-Id\",\"expected_type\":\"string\"}]}]"},
      {"a required cookie is missing", "GET /items?id=1", {"X-Request-Id: abcd"}, "", 
       "[{\"message\":\"parameter 'lang' in cookie is missing\",\"code\":\"required_cookie_parameter_missed\",\"schema_id\":7,\"related_fields\":[\"lang\"],\"related_fields_details\":[{\"name\":\"lang\"}]}]"},
      {"a cookie not in the enumeration", "GET /items?id=1", {"X-Request-Id: abcd", "Cookie: a=b; lang=fr"}, "", 
       "[{\"message\":\"parameter 'lang' in cookie has an invalid value: value must be one of the listed values\",\"code\":\"required_cookie_parameter_invalid_value\",\"schema_id\":7,\"related_fields\":[\"lang\"],\"related_fields_details\":[{\"name\":\"lang\",\"expected_type\":\"string\"}]}]"},
      {"no operation for the method", "DELETE /items", {}, "", 
       "[{\"message\":\"method and path are not found\",\"code\":\"method_and_path_not_found\",\"schema_id\":7}]"},
      {"no path", "GET /nowhere", {}, "", 
       "[{\"message\":\"method and path are not found\",\"code\":\"method_and_path_not_found\",\"schema_id\":7}]"},
  });
}

// Checks how a raw value is taken apart by its style before the schema sees it. A value that does
// not fit the style, such as "blue" without the label's dot, is reported as an invalid value and
// not as a missing one.
TEST(Validator, Styles) {
  // A failure inside a value is reported on the whole parameter: in "blue,red" the item "red"
  // breaks the enumeration, but expected_type is "array", and color[R]=300 breaks the maximum of
  // 255 under expected_type "object". "/label/" still matches /label/{color}, with an empty
  // segment, so it reports a missing parameter and not an unknown path.
  RunRows({
      {"simple array blue,black", "GET /simple/blue,black", {}, "", "[]"},
      {"simple array with a bad item", "GET /simple/blue,red", {}, "", 
       "[{\"message\":\"parameter 'color' in path has an invalid value: value must be one of the listed values\",\"code\":\"required_path_parameter_invalid_value\",\"schema_id\":7,\"related_fields\":[\"color\"],\"related_fields_details\":[{\"name\":\"color\",\"expected_type\":\"array\"}]}]"},
      {"label .blue", "GET /label/.blue", {}, "", "[]"},
      {"label without its dot", "GET /label/blue", {}, "", 
       "[{\"message\":\"parameter 'color' in path has an invalid value: the value 'blue' does not read in style label\",\"code\":\"required_path_parameter_invalid_value\",\"schema_id\":7,\"related_fields\":[\"color\"],\"related_fields_details\":[{\"name\":\"color\",\"expected_type\":\"string\"}]}]"},
      {"matrix ;color=blue", "GET /matrix/;color=blue", {}, "", "[]"},
      {"matrix of another name", "GET /matrix/;colour=blue", {}, "", 
       "[{\"message\":\"parameter 'color' in path has an invalid value: the value ';colour=blue' does not read in style matrix\",\"code\":\"required_path_parameter_invalid_value\",\"schema_id\":7,\"related_fields\":[\"color\"],\"related_fields_details\":[{\"name\":\"color\",\"expected_type\":\"string\"}]}]"},
      {"deepObject color[R]=100", "GET /deep?color[R]=100&color[G]=7", {}, "", "[]"},
      {"deepObject member too large", "GET /deep?color[R]=300", {}, "", 
       "[{\"message\":\"parameter 'color' in query has an invalid value: must be \\u003c= 255 but found 300\",\"code\":\"required_query_parameter_invalid_value\",\"schema_id\":7,\"related_fields\":[\"color\"],\"related_fields_details\":[{\"name\":\"color\",\"expected_type\":\"object\"}]}]"},
      {"deepObject member not an integer", "GET /deep?color[G]=x", {}, "", 
       "[{\"message\":\"parameter 'color' in query has an invalid value: expected integer, but got string\",\"code\":\"required_query_parameter_invalid_value\",\"schema_id\":7,\"related_fields\":[\"color\"],\"related_fields_details\":[{\"name\":\"color\",\"expected_type\":\"object\"}]}]"},
      {"an empty path parameter is missing", "GET /label/", {}, "", 
       "[{\"message\":\"parameter 'color' in path is missing\",\"code\":\"required_path_parameter_missed\",\"schema_id\":7,\"related_fields\":[\"color\"],\"related_fields_details\":[{\"name\":\"color\"}]}]"},
  });
}

// A header line for MakeRequest, used by the rows that post JSON; the validator picks the body's
// schema by this media type.
const char* kJSON = "Content-Type: application/json";

// Schema failures of one body are gathered into a single record. related_fields holds just the
// last part of a location, while related_fields_details holds the full path from request_body; a
// failure of the body as a whole is named request_body alone.
TEST(Validator, Bodies) {
  // In the nested row, tags ["a","bb","cc"] breaks two limits: "a" has length 1 where 2 is needed,
  // and 3 items exceed 2. current_value is therefore the measured "1" and "3", not the offending
  // value, and the item comes before its array. An empty body is a finding for /users, which
  // requires one, but not for /emails. The cut-off JSON is 8 characters long, so the error is at
  // column 9; that wording comes from the JSON library.
  RunRows({
      {"a valid body", "POST /users", {kJSON}, R"({"user":{"email":"a","name":"b"},"age":3})", "[]"},
      {"two required properties missing", "POST /users", {kJSON}, R"({"user":{}})", 
       "[{\"message\":\"request body has an error: doesn't match the schema\",\"code\":\"required_body_parameter_missed\",\"schema_id\":7,\"related_fields\":[\"email\",\"name\"],\"related_fields_details\":[{\"name\":\"request_body.email\"},{\"name\":\"request_body.name\"}]}]"},
      {"one required property missing", "POST /emails", {kJSON}, R"({"name":"x"})", 
       "[{\"message\":\"request body has an error: doesn't match the schema\",\"code\":\"required_body_parameter_missed\",\"schema_id\":7,\"related_fields\":[\"email\"],\"related_fields_details\":[{\"name\":\"request_body.email\",\"pattern\":\"required\"}]}]"},
      {"an integer sent as a text", "POST /users", {kJSON}, R"({"age":"x"})", 
       "[{\"message\":\"request body has an error: doesn't match the schema\",\"code\":\"required_body_parameter_invalid_value\",\"schema_id\":7,\"related_fields\":[\"age\"],\"related_fields_details\":[{\"name\":\"request_body.age\",\"expected_type\":\"integer\"}]}]"},
      {"nested array limits", "POST /users", {kJSON}, R"({"user":{"email":"a","name":"b","tags":["a","bb","cc"]}})", 
       "[{\"message\":\"request body has an error: doesn't match the schema\",\"code\":\"required_body_parameter_invalid_value\",\"schema_id\":7,\"related_fields\":[\"tags[0]\",\"tags\"],\"related_fields_details\":[{\"name\":\"request_body.user.tags[0]\",\"pattern\":\"length \\u003e= 2\",\"current_value\":\"1\"},{\"name\":\"request_body.user.tags\",\"pattern\":\"items \\u003c= 2\",\"current_value\":\"3\"}]}]"},
      {"an empty body where one is required", "POST /users", {kJSON}, "", 
       "[{\"message\":\"request body has an error: body is empty\",\"code\":\"required_body_missed\",\"schema_id\":7}]"},
      {"an empty body where none is required", "POST /emails", {kJSON}, "", "[]"},
      {"not JSON", "POST /users", {kJSON}, "{\"user\":", 
       "[{\"message\":\"request body has an error: body cannot be decoded: parse error at line 1, column 9: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal\",\"code\":\"required_body_parse_error\",\"schema_id\":7}]"},
      {"a content type not accepted", "POST /users", {"Content-Type: application/xml"}, "<a/>", 
       "[{\"message\":\"request body has an error: header Content-Type has an unexpected value 'application/xml'\",\"code\":\"required_body_parse_error\",\"schema_id\":7}]"},
      {"the media type with parameters", "POST /users", {"Content-Type: application/json; charset=utf-8"}, "{}", "[]"},
      {"a form typed per property", "POST /forms", {"Content-Type: application/x-www-form-urlencoded"}, "a=x", 
       "[{\"message\":\"request body has an error: doesn't match the schema\",\"code\":\"required_body_parameter_invalid_value\",\"schema_id\":7,\"related_fields\":[\"a\"],\"related_fields_details\":[{\"name\":\"request_body.a\",\"expected_type\":\"integer\"}]}]"},
      {"a text body too long", "POST /forms", {"Content-Type: text/plain"}, "toolong", 
       "[{\"message\":\"request body has an error: doesn't match the schema\",\"code\":\"required_body_parameter_invalid_value\",\"schema_id\":7,\"related_fields\":[\"request_body\"],\"related_fields_details\":[{\"name\":\"request_body\",\"pattern\":\"length \\u003c= 5\",\"current_value\":\"7\"}]}]"},
      {"a media type checked for presence only", "POST /shapes", {"Content-Type: text/csv"}, "a,b", "[]"},
      {"an unsupported Content-Encoding", "POST /users", {kJSON, "Content-Encoding: zstd"}, "{}", 
       "error: request body decompression error: unsupported Content-Encoding"},
  });
}

// The alternatives in a security list are joined by "or", the schemes inside one alternative by
// "and". A record names the header, query or cookie field for an API key and Authorization for the
// http schemes; for oauth2 and openIdConnect it has no related fields, since the token may come
// from either of two places.
TEST(Validator, Security) {
  // Header names and the scheme word match in any case, as X-API-KEY and "basic dTpw" show. With
  // neither alternative of /sec/either met, only the first one's failure is reported, so the
  // record speaks of Basic and not of the key. For /sec/both the key is present, so only Bearer is
  // named.
  RunRows({
      {"apiKey in a header present", "GET /sec/key", {"X-API-KEY: k"}, "", "[]"},
      {"apiKey in a header absent", "GET /sec/key", {}, "", 
       "[{\"message\":\"security requirements failed: the API key 'X-Api-Key' is not in the header\",\"code\":\"required_security_requirements_failed\",\"schema_id\":7,\"related_fields\":[\"X-Api-Key\"],\"related_fields_details\":[{\"name\":\"X-Api-Key\"}]}]"},
      {"apiKey in the query present", "GET /sec/qkey?api_key=k", {}, "", "[]"},
      {"apiKey in the query absent", "GET /sec/qkey", {}, "", 
       "[{\"message\":\"security requirements failed: the API key 'api_key' is not in the query\",\"code\":\"required_security_requirements_failed\",\"schema_id\":7,\"related_fields\":[\"api_key\"],\"related_fields_details\":[{\"name\":\"api_key\"}]}]"},
      {"apiKey in a cookie present", "GET /sec/ckey", {"Cookie: session=1"}, "", "[]"},
      {"apiKey in a cookie absent", "GET /sec/ckey", {"Cookie: other=1"}, "", 
       "[{\"message\":\"security requirements failed: the API key 'session' is not in a cookie\",\"code\":\"required_security_requirements_failed\",\"schema_id\":7,\"related_fields\":[\"session\"],\"related_fields_details\":[{\"name\":\"session\"}]}]"},
      {"basic present", "GET /sec/basic", {"Authorization: basic dTpw"}, "", "[]"},
      {"basic absent", "GET /sec/basic", {"Authorization: Bearer t"}, "", 
       "[{\"message\":\"security requirements failed: no Basic credentials in the Authorization header\",\"code\":\"required_security_requirements_failed\",\"schema_id\":7,\"related_fields\":[\"Authorization\"],\"related_fields_details\":[{\"name\":\"Authorization\"}]}]"},
      {"bearer present", "GET /sec/bearer", {"Authorization: Bearer t"}, "", "[]"},
      {"bearer without a token", "GET /sec/bearer", {"Authorization: Bearer "}, "", 
       "[{\"message\":\"security requirements failed: no Bearer credentials in the Authorization header\",\"code\":\"required_security_requirements_failed\",\"schema_id\":7,\"related_fields\":[\"Authorization\"],\"related_fields_details\":[{\"name\":\"Authorization\"}]}]"},
      {"digest present", "GET /sec/digest", {"Authorization: Digest username=\"u\""}, "", "[]"},
      {"digest absent", "GET /sec/digest", {}, "", 
       "[{\"message\":\"security requirements failed: no Digest credentials in the Authorization header\",\"code\":\"required_security_requirements_failed\",\"schema_id\":7,\"related_fields\":[\"Authorization\"],\"related_fields_details\":[{\"name\":\"Authorization\"}]}]"},
      {"oauth2 by header", "GET /sec/oauth", {"Authorization: Bearer t"}, "", "[]"},
      {"oauth2 by access_token", "GET /sec/oauth?access_token=t", {}, "", 
       "[]"},
      {"oauth2 absent", "GET /sec/oauth", {}, "", 
       "[{\"message\":\"security requirements failed: no Bearer token in the Authorization header or the access_token query parameter\",\"code\":\"required_security_requirements_failed\",\"schema_id\":7}]"},
      {"openIdConnect absent", "GET /sec/oidc", {}, "", 
       "[{\"message\":\"security requirements failed: no Bearer token in the Authorization header or the access_token query parameter\",\"code\":\"required_security_requirements_failed\",\"schema_id\":7}]"},
      {"the second of two alternatives met", "GET /sec/either", {"X-Api-Key: k"}, "", "[]"},
      {"neither alternative met: the first one's schemes", "GET /sec/either", {}, "", 
       "[{\"message\":\"security requirements failed: no Basic credentials in the Authorization header\",\"code\":\"required_security_requirements_failed\",\"schema_id\":7,\"related_fields\":[\"Authorization\"],\"related_fields_details\":[{\"name\":\"Authorization\"}]}]"},
      {"one scheme of an alternative missing", "GET /sec/both", {"X-Api-Key: k"}, "", 
       "[{\"message\":\"security requirements failed: no Bearer credentials in the Authorization header\",\"code\":\"required_security_requirements_failed\",\"schema_id\":7,\"related_fields\":[\"Authorization\"],\"related_fields_details\":[{\"name\":\"Authorization\"}]}]"},
      {"an empty alternative makes it public", "GET /sec/public", {}, "", "[]"},
  });
}

// The same request runs twice, so the flag is the only difference between the two results. It is
// valid apart from debug, which neither the path nor the operation declares.
TEST(Validator, UnknownParameterDetectionSwitch) {
  RunRows({{"switched off", "GET /items?id=1&debug=1", kItemHeaders, "", "[]"}}, false);
  // This record lists the name in related_fields but has no related_fields_details, unlike a
  // finding on a declared parameter.
  RunRows({{"switched on", "GET /items?id=1&debug=1", kItemHeaders, "", 
       "[{\"message\":\"query parameter not defined in the OpenAPI specification\",\"code\":\"unknown_parameter_found\",\"schema_id\":7,\"related_fields\":[\"debug\"]}]"}}, true);
}

// Covers a call that fails outright: the caller gets an error instead of records, and the failure
// is counted once.
TEST(Validator, FailedCallsAreCounted) {
  Fixture& f = Fixture::get();
  // The fixture is shared with the other tests, whose failed calls may already have been counted.
  // Without this, the exact comparison below would depend on which tests ran before.
  f.metrics.counts.clear();
  // The header announces gzip but the body has no gzip header, so decompression fails before any
  // JSON is read. The end of the expected message is zlib's own text.
  Request r = MakeRequest("POST /users", {kJSON, "Content-Encoding: gzip"}, "not gzip");
  EXPECT_EQ(Validate(f, r), "error: request body decompression error: gzip: incorrect header check");
  // The key holds the kind of error without its detail: "gzip: incorrect header check" is in the
  // returned text but not in the counter. Comparing the whole map also rules out a second count
  // under another name.
  EXPECT_EQ(f.metrics.counts, (std::map<std::string, int>{{"request body decompression error/7", 1}}));
}

namespace js = jorvane::dravik::jsonschema;

// Builds one node of a failure tree. The location is relative to the parent node, so a cause at
// "age" below a node at "a" is reported as a.age. Other fields, such as names, keep their defaults
// and are set by the caller.
js::ValidationError schema_error(js::ErrorKind kind, std::vector<std::string> location,
                                 std::vector<js::ValidationError> causes = {}) {
  js::ValidationError e;
  e.kind = kind;
  e.location = std::move(location);
  e.causes = std::move(causes);
  return e;
}

// Builds a finding without a request behind it. The reason and hint may be left out because only
// the security rows need them; SchemaFailures starts empty and is filled separately for a body
// finding.
Finding finding(const char* type, const char* sub_type, const char* message, const char* reason = "",
                const char* hint = "") {
  Finding f;
  f.Type = type;
  f.SubType = sub_type;
  f.Message = message;
  f.Reason = reason;
  f.FixHint = hint;
  return f;
}

// The conversion on findings no request of the fixture gives.
TEST(Validator, ConversionRules) {
  js::ValidationError age = schema_error(js::ErrorKind::kType, {"age"});
  // Has to be set before age is copied into the tree below, so that both copies carry it. It comes
  // out as expected_type "integer" in the two details for age.
  age.names = {"integer"};
  // The same cause sits below "a" and below "b", which gives the paths a, a.age, b and b.age. The
  // last parts are a, age, b and age, so related_fields drops the second age while the details
  // keep all four paths. The root has an empty location and adds no entry of its own.
  js::ValidationError twice = schema_error(
      js::ErrorKind::kSchema, {},
      {schema_error(js::ErrorKind::kAllOf, {"a"}, {age}), schema_error(js::ErrorKind::kAllOf, {"b"}, {age})});
  Finding body_twice = finding("requestBody", "schema", "request body has an error: doesn't match the schema");
  // The tree is attached here because finding() fills only the text fields; without it the record
  // would have no fields to list.
  body_twice.SchemaFailures.push_back({"doesn't match the schema", twice});

  // Like Row, but with findings in place of a request, so the conversion can be tested on inputs
  // that need no matching route or body.
  struct ConvertRow {
    const char* what;
    std::vector<Finding> findings;
    std::string want;
  };
  // After the path finding the one for 'b' is dropped, while 'a' before it stays. Sub-type and
  // wording are matched without regard to case: "APIKEY" counts as apiKey, and "IS MISSING" gives
  // required_header_missed. Only the first quoted name is used, so 'K' is listed and 'L' is not.
  // In "parameter '' in 'q' is missing" the empty pair gives no name; the match starts at the
  // second quote and yields " in " with its blanks.
  const ConvertRow rows[] = {
      {"a path finding ends the list",
       {finding("parameter", "query", "parameter 'a' in query is missing"), finding("path", "missingOperation", "no op"),
        finding("parameter", "query", "parameter 'b' in query is missing")},
       R"([{"message":"parameter 'a' in query is missing","code":"required_query_parameter_missed","schema_id":3,)"
       R"("related_fields":["a"],"related_fields_details":[{"name":"a"}]},)"
       R"({"message":"no op","code":"method_and_path_not_found","schema_id":3}])"},
      {"equal names are listed once", {body_twice},
       R"([{"message":"request body has an error: doesn't match the schema","code":"required_body_parameter_invalid_value",)"
       R"("schema_id":3,"related_fields":["a","age","b"],"related_fields_details":[{"name":"request_body.a"},)"
       R"({"name":"request_body.a.age","expected_type":"integer"},{"name":"request_body.b"},)"
       R"({"name":"request_body.b.age","expected_type":"integer"}]}])"},
      {"an apiKey hint without a quoted name", {finding("security", "apiKey", "no key", "absent", "send a key")},
       R"([{"message":"no key","code":"required_security_requirements_failed","schema_id":3}])"},
      {"an apiKey hint names the field", {finding("security", "APIKEY", "no key", "absent", "send 'K' or 'L'")},
       R"([{"message":"no key","code":"required_security_requirements_failed","schema_id":3,)"
       R"("related_fields":["K"],"related_fields_details":[{"name":"K"}]}])"},
      {"a parameter of another location", {finding("parameter", "body", "parameter 'a' is missing")},
       R"([{"message":"parameter 'a' is missing","code":"unknown_validation_error","schema_id":3}])"},
      {"a parameter message without a quoted name", {finding("parameter", "header", "a header IS MISSING")},
       R"([{"message":"a header IS MISSING","code":"required_header_missed","schema_id":3}])"},
      {"a request finding", {finding("request", "", "bad request")},
       R"([{"message":"bad request","code":"unknown_validation_error","schema_id":3}])"},
      {"body sub-types", {finding("requestBody", "requestBody", "x"), finding("requestBody", "other", "y")},
       R"([{"message":"x","code":"required_body_parse_error","schema_id":3},)"
       R"({"message":"y","code":"unknown_validation_error","schema_id":3}])"},
      {"quoted names as the expression finds them", {finding("parameter", "query", "parameter '' in 'q' is missing")},
       R"([{"message":"parameter '' in 'q' is missing","code":"required_query_parameter_missed","schema_id":3,)"
       R"("related_fields":[" in "],"related_fields_details":[{"name":" in "}]}])"},
      {"empty findings are skipped", {Finding{}}, "[]"},
  };
  // Schema id 3 differs from the fixture's 7, so the expected texts also show that the id comes
  // from the argument and not from the loaded specification.
  for (const auto& row : rows) EXPECT_EQ(ToJSON(ConvertOASValidationErrors(row.findings, 3)), row.want) << row.what;
}

// Checks the limits first and then the random choice. A sample size of zero, a negative one, or
// one that reaches the slice's length gives the whole slice back in its original order.
TEST(Validator, SampleSlice) {
  std::vector<int> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(SampleSlice(ten, 0), ten);
  EXPECT_EQ(SampleSlice(ten, 10), ten);
  EXPECT_EQ(SampleSlice(ten, 11), ten);
  // A negative size means no sampling, just as 0 does.
  EXPECT_EQ(SampleSlice(ten, -2), ten);
  // Gathers the first element of each sample across the rounds, to show that the choice is not
  // tied to the front of the slice.
  std::set<int> seen_first;
  // The rounds make a chance failure very unlikely. If each element comes first with probability
  // 1/10, a given one is absent from 200 rounds with probability 0.9^200, about 7 in 10^10, so
  // some element is absent in about 7 of 10^9 runs.
  for (int round = 0; round < 200; ++round) {
    auto three = SampleSlice(ten, 3);
    // ASSERT stops the test here, because front() below must not be called on an empty vector.
    ASSERT_EQ(three.size(), 3u);
    // The ten inputs differ from one another, so three distinct values prove that no position was
    // drawn twice.
    EXPECT_EQ(std::set<int>(three.begin(), three.end()).size(), 3u);
    seen_first.insert(three.front());
  }
  EXPECT_EQ(seen_first.size(), 10u);  // every element can come first
}

}  // namespace
}  // namespace jorvane::dravik::validator
