// Unknown-parameter detection: golden records for requests against the
// fixture specification, the type labels of the values found, and the
// helpers that read media types and values.
#include <gtest/gtest.h>

#include "compress_support.h"
#include "unknown_params.h"
#include "validator_fixture.h"

namespace jorvane::dravik::validator {
namespace {

using testing::Fixture;
using testing::MakeRequest;
using testing::Validate;

std::string gzip(std::string_view data) { return testing::Deflated(data, 31); }

// One record per unknown parameter.
std::string unknown(const char* message, std::vector<const char*> names) {
  // Each name gets a record of its own, even when several come from one body. The result is
  // compared as text, so the member order and the schema_id of 7 must stay as the validator writes
  // them.
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",";
    out += std::string(R"({"message":")") + message + R"(","code":"unknown_parameter_found","schema_id":7,)" +
           R"("related_fields":[")" + names[i] + R"("]})";
  }
  return out + "]";
}
const char* kQuery = "query parameter not defined in the OpenAPI specification";
const char* kBody = "body parameter not defined in the OpenAPI specification";

// `line` is the method and the target with its query; `want` is the complete list of records, "[]"
// when there is nothing to report.
struct Row {
  const char* what;
  const char* line;
  std::vector<std::string> headers;
  std::string body;
  std::string want;
};

// Sent by both /items rows. Neither the header nor the cookie appears in the records they want.
const std::vector<std::string> kItemHeaders = {"X-Request-Id: abcd", "Cookie: lang=en"};

TEST(UnknownParameters, Records) {
  // Joins two lists into one: the first loses its closing bracket, the second its opening one, and
  // a comma goes between, so [A] and [B] become [A,B].
  const std::string both = unknown(kQuery, {"zz"}).substr(0, unknown(kQuery, {"zz"}).size() - 1) + "," +
                           unknown(kBody, {"b"}).substr(1);
  // Rows to read in pairs: the body {"zzz":1} sent to /users gives a record as application/json,
  // also when gzipped, but none once a charset parameter is added. For /lists, b and c come from
  // different objects of the array, yet share one result in array order. The last row puts the
  // decoder's error before the query record.
  const Row rows[] = {
      {"an undeclared argument; the path item's parameter is declared", "GET /items?id=1&limit=5&debug=1&trace=x",
       kItemHeaders, "", unknown(kQuery, {"debug"})},
      {"a member of a declared deepObject counts as it, detection goes on", "GET /items?id=1&filter[name]=x&other[n]=y",
       kItemHeaders, "", unknown(kQuery, {"other[n]"})},
      {"a bracket first is part of the name", "GET /deep?[x]=1", {}, "", unknown(kQuery, {"[x]"})},
      {"a JSON property the schema lacks; nested ones are not looked at", "POST /users",
       {"Content-Type: application/json"}, R"({"user":{"email":"a","name":"b","extra":1},"zzz":1})",
       unknown(kBody, {"zzz"})},
      {"each object of a JSON array", "POST /lists", {"Content-Type: application/json"},
       R"([{"a":1,"b":2},{"c":3}])", unknown(kBody, {"b", "c"})},
      {"a Content-Type with parameters is not a declared key", "POST /users",
       {"Content-Type: application/json; charset=utf-8"}, R"({"zzz":1})", "[]"},
      {"a +json media type reads as JSON", "POST /forms", {"Content-Type: application/vnd.api+json"},
       R"({"a":1,"b":2})", unknown(kBody, {"b"})},
      {"XML names compared in lower case, attributes with a dash", "POST /forms",
       {"Content-Type: application/xml"}, R"(<user id="1"><Name>x</Name><age>3</age><extra/></user>)",
       unknown(kBody, {"-id", "extra"})},
      {"a form argument the schema lacks", "POST /forms", {"Content-Type: application/x-www-form-urlencoded"},
       "a=1&b=x.y", unknown(kBody, {"b"})},
      {"a text/plain body has no parameters", "POST /forms", {"Content-Type: text/plain"}, "b=1", "[]"},
      {"a multipart body fails the JSON decoder: the query group stays", "POST /forms?zz=1",
       {"Content-Type: multipart/form-data"}, "--x\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n1\r\n--x--",
       unknown(kQuery, {"zz"})},
      {"query group first, then the body group", "POST /forms?zz=1",
       {"Content-Type: application/x-www-form-urlencoded"}, "a=1&b=2", both},
      {"a gzip JSON body is read decoded", "POST /users",
       {"Content-Type: application/json", "Content-Encoding: gzip"}, gzip(R"({"zzz":1})"), unknown(kBody, {"zzz"})},
      {"an API key in the query is declared", "GET /sec/qkey?api_key=k&x=1", {}, "", unknown(kQuery, {"x"})},
      {"an access token is declared with oauth2", "GET /sec/oauth?access_token=t&x=1", {}, "",
       unknown(kQuery, {"x"})},
      {"oneOf members lend their properties", "POST /shapes", {"Content-Type: application/json"},
       R"({"circle":1,"other":2})", unknown(kBody, {"other"})},
      {"a schema without any property list reports nothing", "POST /free", {"Content-Type: application/json"},
       R"({"any":1})", "[]"},
      {"a JSON text is the decoder's failure, not a finding", "POST /lists?q=1", {"Content-Type: application/json"},
       R"("text")",
       R"([{"message":"request body has an error: doesn't match the schema","code":"required_body_parameter_invalid_value",)"
       R"("schema_id":7,"related_fields":["request_body"],"related_fields_details":[{"name":"request_body",)"
       R"("expected_type":"array"}]},)" + unknown(kQuery, {"q"}).substr(1)},
  };
  Fixture& f = Fixture::get();
  for (const auto& row : rows) {
    Request r = MakeRequest(row.line, row.headers, row.body);
    // The whole text is compared, so the order of the records counts as well as their content.
    EXPECT_EQ(Validate(f, r), row.want) << row.what;
  }
}

// name:type of every parameter found, groups separated by "|".
std::string found(const Request& r) {
  Fixture& f = Fixture::get();
  // The request must match a path and method of the fixture, because the result is dereferenced
  // below.
  auto details = openapi::GetDetails(*f.paths, r.method, r.path);
  JsonParser parser;
  UnknownParameters u = ValidateUnknownRequestParameters(r, *details, *f.validator, parser);
  std::string out;
  for (const auto& g : u.groups) {
    if (!out.empty()) out += "|";
    // Every entry ends with a space, which is why the expected texts show one before "|" and at
    // the end.
    for (const auto& p : g.Parameters) out += p.Name + ":" + p.Placeholder + ":" + p.Type + " ";
  }
  // The mark follows whatever groups were collected before the decoder gave up, so a failed body
  // does not hide the query findings.
  return out + (u.decoder_failed ? "(decoder failed)" : "");
}

TEST(UnknownParameters, TypeLabels) {
  // Query and form values arrive as texts, so their labels come from what the text looks like: -7
  // is an integer, 1.5 a float, and x.y neither.
  EXPECT_EQ(found(MakeRequest("POST /forms?i=5&f=1.5&s=x", {"Content-Type: application/x-www-form-urlencoded"},
                              "b=1.5&c=-7&d=x.y")),
            "i:query:integer f:query:float s:query:string |b:body:float c:body:integer d:body:string ");
  // In a JSON body only a text is examined: "12" is labelled integer, while the number 1.5, the
  // boolean, the object and null are all unknown. The names come out sorted, not in the order
  // sent.
  EXPECT_EQ(found(MakeRequest("POST /forms", {"Content-Type: application/vnd.api+json"},
                              R"({"n":1.5,"t":"12","b":true,"o":{},"z":null})")),
            "b:body:unknown n:body:unknown o:body:unknown t:body:integer z:body:unknown ");
  // An empty object adds no group, so no "|" appears.
  EXPECT_EQ(found(MakeRequest("POST /forms?q=1", {"Content-Type: application/json"}, "{}")), "q:query:integer ");
  EXPECT_EQ(found(MakeRequest("POST /forms?q=1", {"Content-Type: multipart/form-data"}, "--x")),
            "q:query:integer (decoder failed)");
  // The elements are never closed, so decoding fails, and with no query there is nothing before
  // the mark.
  EXPECT_EQ(found(MakeRequest("POST /forms", {"Content-Type: application/xml"}, "<a><b>")), "(decoder failed)");
}

// A text is an integer only if it fits in 64 signed bits: 9223372036854775807 does, and one more
// becomes a float. 1e999 is too large for a double and stays a string, not infinity. Hexadecimal
// counts only with a binary exponent, so 0x1p-2 is a float and 0x10 a string.
TEST(UnknownParameters, IdentifyText) {
  const std::pair<const char*, const char*> rows[] = {
      {"5", "integer"},       {"-5", "integer"},   {"+5", "integer"},      {"9223372036854775807", "integer"},
      {"-9223372036854775808", "integer"},         {"9223372036854775808", "float"},
      {"1.5", "float"},       {"1e3", "float"},    {"inf", "float"},       {"-Infinity", "float"},
      {"NaN", "float"},       {"0x1p-2", "float"}, {"0x10", "string"},     {"", "string"},
      {"abc", "string"},      {" 5", "string"},    {"nan(1)", "string"},   {"1e999", "string"},
      {"--5", "string"},      {"+-5", "string"},
  };
  for (const auto& [text, label] : rows) EXPECT_EQ(identifyText(text), label) << text;
}

// Parameters and surrounding spaces are dropped, and letter case is kept. The suffix starts at the
// last "+" of the subtype, so a+b+xml gives +xml, while a "+" before the slash, or in a text
// without one, gives none.
TEST(UnknownParameters, ParseMediaType) {
  const std::array<const char*, 3> rows[] = {
      {"application/json", "application/json", ""},
      {" application/vnd.api+json ; charset=utf-8", "application/vnd.api+json", "+json"},
      {"application/a+b+xml", "application/a+b+xml", "+xml"},
      {"a+json", "a+json", ""},
      {"app+x/json", "app+x/json", ""},
      {"Text/Plain", "Text/Plain", ""},
  };
  for (const auto& row : rows) {
    auto [media, suffix] = parseMediaType(row[0]);
    EXPECT_EQ(media, row[1]) << row[0];
    EXPECT_EQ(suffix, row[2]) << row[0];
  }
}

}  // namespace
}  // namespace jorvane::dravik::validator
