// The API-style parsers and their value readers.
#include <gtest/gtest.h>

#include <cmath>

#include "apid_graphql.h"
#include "apid_grpc.h"
#include "apid_numbers.h"
#include "apid_rest.h"
#include "apid_soap.h"

namespace jorvane::apid {
namespace {

using svc::Result;

// The prefix selects the base, and a bare leading zero means octal: 017 is 1*8 + 7 = 15, while 08
// is refused because 8 is not an octal digit. An underscore may stand singly between digits or
// after a base prefix, but not first, last or doubled.
TEST(NumbersTest, IntegerLiterals) {
  struct Row {
    const char* text;
    // Width of the signed result. A number outside it gives no value rather than a clamped one:
    // 2147483648 fails at 32 bits, one above the maximum.
    int bits;
    std::optional<int64_t> want;
  } rows[] = {
      {"0", 32, 0},          {"0x1F", 32, 31},      {"0X1f", 32, 31},  {"0o17", 32, 15},  {"0b101", 32, 5},
      {"017", 32, 15},       {"0_7", 32, 7},        {"1_000", 32, 1000}, {"-0x10", 32, -16}, {"+5", 32, 5},
      {"2147483647", 32, 2147483647}, {"-2147483648", 32, -2147483648LL}, {"2147483648", 32, std::nullopt},
      {"9223372036854775807", 64, INT64_MAX}, {"9223372036854775808", 64, std::nullopt},
      {"-9223372036854775808", 64, INT64_MIN},
      {"0x", 32, std::nullopt}, {"1__0", 32, std::nullopt}, {"_1", 32, std::nullopt}, {"1_", 32, std::nullopt},
      {"08", 32, std::nullopt}, {"", 32, std::nullopt},     {"1.5", 32, std::nullopt}, {"0x_1F", 32, 31},
  };
  for (const Row& r : rows) EXPECT_EQ(ParseIntLiteral(r.text, r.bits), r.want) << r.text;
  // The decimal reader treats leading zeros as plain digits and knows neither base prefixes nor
  // underscores.
  EXPECT_EQ(ParseDecimalInt("007", 32), 7);
  EXPECT_EQ(ParseDecimalInt("0x1", 32), std::nullopt);
  EXPECT_EQ(ParseDecimalInt("1_0", 32), std::nullopt);
}

// The whole text must be a number, so a trailing newline fails. A hexadecimal float needs its p
// exponent, and nan takes no sign although infinity does.
TEST(NumbersTest, Floats) {
  struct Row {
    const char* text;
    // Overflow depends on the width: 1e39 exceeds the largest float, about 3.4e38, but fits a
    // double, while 1e400 fits neither. Underflow is no error, so 1e-400 passes at both widths.
    bool ok32, ok64;
  } rows[] = {
      {"1.5", true, true},   {".5", true, true},     {"1.", true, true},     {"1e5", true, true},
      {"1e39", false, true}, {"1e400", false, false}, {"1e-400", true, true}, {"nan", true, true},
      {"NaN", true, true},   {"-nan", false, false},  {"Infinity", true, true}, {"-inf", true, true},
      {"0x1p-2", true, true}, {"0x1.8", false, false}, {"nan(1)", false, false}, {"1_000", false, false},
      {"", false, false},    {".", false, false},      {"1e", false, false},    {"5\n", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ParseFloatText(r.text, 32).has_value(), r.ok32) << r.text;
    EXPECT_EQ(ParseFloatText(r.text, 64).has_value(), r.ok64) << r.text;
  }
}

TEST(NumbersTest, DateTimesAndURIs) {
  // The date must exist in the calendar, so 30 February fails. The T separator and a zone are
  // required, and hour 24 is refused.
  const std::pair<const char*, bool> dates[] = {
      {"2024-01-31T10:20:30Z", true}, {"2024-01-31T10:20:30.5+02:00", true}, {"2024-02-30T10:20:30Z", false},
      {"2024-01-31 10:20:30Z", false}, {"2024-01-31T10:20:30", false},       {"2024-01-31T24:00:00Z", false},
  };
  for (const auto& [t, want] : dates) EXPECT_EQ(IsRFC3339DateTime(t), want) << t;
  // Accepted forms are a lone asterisk, a path starting with a slash, and a scheme followed by a
  // colon. A scheme cannot be empty or start with a digit, and a percent sign needs two hex digits
  // after it.
  const std::pair<const char*, bool> uris[] = {
      {"*", true},         {"/orders/1", true}, {"mailto:x", true}, {"https://a.example/x?y", true},
      {"hello", false},    {"/a%zz", false},    {"/a\x01", false},  {":x", false}, {"1a:b", false},
  };
  for (const auto& [t, want] : uris) EXPECT_EQ(IsRequestURI(t), want) << t;
}

// The format narrows with size. 2147483647 is the int32 limit, so 3000000000 becomes int64, and a
// 25-digit number stays an integer with no format. In the same way 1e39 is a double and 1e400 a
// number without format. Underscored digits count as a string here, although ParseIntLiteral
// accepts them.
TEST(RestTest, ValueTypes) {
  const std::tuple<std::string, const char*, const char*> rows[] = {
      {"true", "boolean", ""},       {"FALSE", "boolean", ""},
      {"2024-01-31", "string", "date"},
      {"2024-01-31T10:20:30.5+02:00", "string", "date-time"},
      {"jane@example.com", "string", "email"},
      {"0", "integer", "int32"},     {"+5", "integer", "int32"}, {"007", "integer", "int32"},
      {"-2147483648", "integer", "int32"}, {"3000000000", "integer", "int64"},
      {"1234567890123456789012345", "integer", ""},
      {"1.5", "number", "float"},    {".5", "number", "float"},  {"1.", "number", "float"}, {"1e5", "number", "float"},
      {"1e39", "number", "double"},  {"1e400", "number", ""},
      {"nan", "number", "float"},    {"Infinity", "number", "float"},
      {"10.0.0.1", "string", "ipv4"}, {"fe80::1", "string", "ipv6"},
      {"01-23-45-67-89-AB", "string", "mac"},
      {"https://shop.example/a", "string", "uri"},
      {"0123456789abcdef0123456789abcdef", "string", "uuid"},
      {"hello", "string", ""},       {"5\n", "string", ""},       {"1_000", "string", ""},
  };
  for (const auto& [v, type, format] : rows) {
    // Returns the type and the format together; an empty format means that nothing narrower than
    // the type applies.
    auto [t, f] = rest::GetFieldTypeFormat(v);
    EXPECT_EQ(t, type) << v;
    EXPECT_EQ(f, format) << v;
  }
}

std::string point_text(const Point& p) {
  std::string t;
  // The slash depends on the text so far, not on the position, so a leading empty element leaves
  // no trace. A later empty one shows as a double slash, which the GraphQL rows rely on for
  // blanked operation names.
  for (const std::string& e : p) t += (t.empty() ? "" : "/") + e;
  return t;
}

// Path elements that look like values become numbered parameters, counted from the left across the
// whole path. The last element acts as an extension: when not empty it is joined with a dot, so
// report and 2023 give /report.{parameter_1}. Eight hex digits are replaced, but the four of dead
// are not.
TEST(RestTest, Templating) {
  struct Row {
    std::vector<std::string> path;
    const char* id;
    // Points of earlier elements start with path, while those of the last name or its extension
    // start with action_name. In the e-mail row the name and extension are joined first, so
    // jane@example and com yield a single parameter.
    std::vector<std::string> vars;  // point=value (type, format)
  } rows[] = {
      {{"", "users", "42", "orders", "7", ""}, "/users/{parameter_1}/orders/{parameter_2}",
       {"path/{parameter_1}=42 integer int", "action_name/{parameter_2}=7 integer int"}},
      {{"", "u", "123e4567-e89b-12d3-a456-426614174000", ""}, "/u/{parameter_1}",
       {"action_name/{parameter_1}=123e4567-e89b-12d3-a456-426614174000 string uuid"}},
      {{"", "v", "1.25", "x", ""}, "/v/{parameter_1}/x", {"path/{parameter_1}=1.25 number float"}},
      {{"", "deadbeef", "x", ""}, "/{parameter_1}/x", {"path/{parameter_1}=deadbeef string hex"}},
      {{"", "12345678", "x", ""}, "/{parameter_1}/x", {"path/{parameter_1}=12345678 integer int"}},
      {{"", "dead", "1.5e3", ""}, "/dead/1.5e3", {}},
      {{"", "report", "2023"}, "/report.{parameter_1}", {"action_name/{parameter_1}=2023 integer int"}},
      {{"", "", ""}, "/", {}},
      // an e-mail address is never a route
      {{"", "users", "jane", "jane@example", "com"}, "/users/jane/{parameter_1}",
       {"action_name/{parameter_1}=jane@example.com string email"}},
      {{"", "a@b.example", "x", ""}, "/{parameter_1}/x", {"path/{parameter_1}=a@b.example string email"}},
  };
  // The five arguments name the point sections to read.
  rest::Parser parser({"get", "post", "response_body", "header", "response_header"});
  for (const Row& r : rows) {
    RequestInfo info;
    info.Header.HTTPMethod = "GET";
    info.Header.HTTPPath = Path(r.path);
    Result<ParsedRequest> out = parser.ParseRequest(info);
    ASSERT_TRUE(out.ok());
    // A REST request yields exactly one entry, so reading the first one below covers the whole
    // result.
    ASSERT_EQ(out->Entries.size(), 1u);
    const auto& [h, points] = *out->Entries.begin();
    EXPECT_EQ(h.ID, r.id);
    EXPECT_EQ(h.Operation, "GET");
    // The templated path also replaces the one in the returned request header, not just the ID of
    // the entry.
    EXPECT_EQ(out->Header.HTTPPath.String(), r.id);
    std::vector<std::string> vars;
    for (const EntryPoint& p : points) vars.push_back(point_text(p.point) + "=" + p.Value + " " + p.FieldType + " " + p.FieldFormat);
    EXPECT_EQ(vars, r.vars) << r.id;
  }
}

TEST(RestTest, PointsInSectionOrder) {
  rest::Parser parser({"get", "post", "response_body", "header", "response_header"});
  RequestInfo info;
  info.Header.HTTPMethod = "POST";
  info.Header.HTTPPath = Path({"", "a", ""});
  // Headers are stored first on purpose: the output must still list get, then post, then header.
  info.PointsByType["header"] = {{{"header", "HOST"}, "h"}};
  // The point q has an empty value and is dropped, which is why three points remain out of four.
  info.PointsByType["get"] = {{{"get", "q"}, ""}, {{"get", "n"}, "5"}};
  // The type and format supplied with the point are overwritten by what the value shows, here
  // boolean with an empty format.
  info.PointsByType["post"] = {{{"post", "json_doc", "json_obj", "ok"}, "true", "stale", "stale"}};
  Result<ParsedRequest> out = parser.ParseRequest(info);
  const EntryPoints& points = out->Entries.begin()->second;
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(point_text(points[0].point), "get/n");
  EXPECT_EQ(points[1].FieldType, "boolean");
  EXPECT_EQ(points[1].FieldFormat, "");
  EXPECT_EQ(point_text(points[2].point), "header/HOST");
}

// Sets the header sections, the request sections, the response section and the path under which
// response fields are matched. Response points outside that path are left out of the result.
graphql::Parser gql_parser() {
  return graphql::Parser({{"header", "response_header"}, {"get", "post"}, "response_body"},
                         {"response_body", "json_doc", "json_obj", "data", "json_obj"});
}

// Builds a request point whose field path follows hash. With gql at index 4, the operation kind,
// operation name, hash and first field sit at indexes 5 to 8, the layout that Detection varies.
Point gql(std::initializer_list<std::string> tail, const char* op = "gql_query", const char* name = "GetUser") {
  Point p{"post", "json_doc", "json_obj", "query", "gql", op, name, "hash"};
  p.insert(p.end(), tail);
  return p;
}

// The positions are counted from the first gql element: kind at +1, name at +2, hash at +3 and a
// non-empty field at +4. In the last row the first gql is followed by y, so the well-formed
// sequence behind the second gql is not tried.
TEST(GraphQLTest, Detection) {
  auto parser = gql_parser();
  const std::pair<Point, EntryType> rows[] = {
      {gql({"user"}), EntryType::GQL},
      {gql({"createUser"}, "gql_mutation"), EntryType::GQL},
      {gql({}), EntryType::Unknown},                                     // no field name
      {gql({""}), EntryType::Unknown},
      {{"post", "gql", "gql_query", "N", "x", "user"}, EntryType::Unknown},  // m+3 not hash
      {{"post", "gql", "gql_other", "N", "hash", "u"}, EntryType::Unknown},
      {{"post", "x", "gql", "y", "gql", "gql_query", "N", "hash", "u"}, EntryType::Unknown},  // only the first gql
  };
  for (const auto& [p, want] : rows) EXPECT_EQ(parser.EntryTypeByPoint(p), want) << point_text(p);
}

struct GqlRow {
  const char* name;
  std::vector<EntryPoint> post, response, headers;
  // Keyed this way, points that end up under the same operation and field gather in one list, in
  // output order.
  std::map<std::string, std::vector<std::string>> want;  // "op id" -> "point=value type"
};

TEST(GraphQLTest, Requests) {
  // Operation names are blanked, hence the double slash before hash. Two requests that differ only
  // in that name therefore fall under one entry, which keeps both values.
  const std::string blank = "post/json_doc/json_obj/query/gql/gql_query//hash/";
  // Alias points do not appear in the result but rename response fields: with user aliased as u,
  // the response path u/id comes back as user/id. A directive point is cut before gql_dir and
  // keeps its value. Variable and fragment points are skipped, and a point that is a prefix of a
  // longer one is dropped whichever comes first.
  GqlRow rows[] = {
      {"argument", {{gql({"user", "gql_arg", "hash", "id"}), "5"}}, {}, {},
       {{"query user", {blank + "user/gql_arg/hash/id=5 Int"}}}},
      {"two operation names", {{gql({"user", "gql_arg", "hash", "id"}), "5"}, {gql({"user", "gql_arg", "hash", "id"}, "gql_query", "Other"), "6"}}, {}, {},
       {{"query user", {blank + "user/gql_arg/hash/id=5 Int", blank + "user/gql_arg/hash/id=6 Int"}}}},
      {"subscription", {{gql({"ticks"}, "gql_subscription"), ""}}, {}, {},
       {{"subscription ticks", {"post/json_doc/json_obj/query/gql/gql_subscription//hash/ticks= "}}}},
      {"top-level alias", {{gql({"user", "hash", "id"}), ""}, {gql({"user", "gql_alias"}), "u"}},
       {{{"response_body", "json_doc", "json_obj", "data", "json_obj", "u", "json_obj", "id"}, "7"}}, {},
       {{"query user", {blank + "user/hash/id= ", "response_body/json_doc/json_obj/data/json_obj/user/json_obj/id=7 Int"}}}},
      {"nested alias", {{gql({"user", "hash", "name", "gql_alias"}), "n"}},
       {{{"response_body", "json_doc", "json_obj", "data", "json_obj", "user", "json_obj", "n"}, "Jane"}}, {},
       {{"query user", {blank + "user/hash/name= ", "response_body/json_doc/json_obj/data/json_obj/user/json_obj/name=Jane String"}}}},
      {"directive cut", {{gql({"user", "hash", "name", "gql_dir", "include"}), "x"}}, {}, {},
       {{"query user", {blank + "user/hash/name=x String"}}}},
      {"skipped kinds", {{gql({"user", "gql_var", "id"}), "1"}, {gql({"user", "gql_fragment", "f"}), "1"}, {gql({"x"}), "1"}}, {}, {},
       {{"query x", {blank + "x=1 Int"}}}},
      {"prefix: longer second", {{gql({"user", "hash", "address"}), ""}, {gql({"user", "hash", "address", "hash", "city"}), ""}}, {}, {},
       {{"query user", {blank + "user/hash/address/hash/city= "}}}},
      {"prefix: shorter second", {{gql({"user", "hash", "address", "hash", "city"}), ""}, {gql({"user", "hash", "address"}), ""}}, {}, {},
       {{"query user", {blank + "user/hash/address/hash/city= "}}}},
      {"response outside", {{gql({"user"}), ""}},
       {{{"response_body", "json_doc", "json_obj", "errors", "json_obj", "user"}, "x"},
        {{"response_body", "json_doc", "json_obj", "data", "json_obj", "other"}, "x"}}, {},
       {{"query user", {blank + "user= "}}}},
      {"headers in every entry", {{gql({"a"}), "1"}, {gql({"b"}), "tRUE"}}, {},
       {{{"header", "HOST"}, "h"}, {{"header", "X-EMPTY"}, ""}},
       {{"query a", {blank + "a=1 Int", "header/HOST=h String", "header/X-EMPTY= "}},
        {"query b", {blank + "b=tRUE String", "header/HOST=h String", "header/X-EMPTY= "}}}},
  };
  auto parser = gql_parser();
  for (const GqlRow& r : rows) {
    RequestInfo info;
    // Stored by section, as the parser was configured; an empty list for response or headers
    // simply adds no points.
    info.PointsByType["post"] = r.post;
    info.PointsByType["response_body"] = r.response;
    info.PointsByType["header"] = r.headers;
    Result<ParsedRequest> out = parser.ParseRequest(info);
    ASSERT_TRUE(out.ok()) << r.name;
    std::map<std::string, std::vector<std::string>> got;
    // Header points are repeated in each entry. One with an empty value stays, with an empty type,
    // unlike the empty query parameter that the REST parser drops.
    for (const auto& [h, points] : out->Entries) {
      EXPECT_EQ(h.Type, EntryType::GQL);
      for (const EntryPoint& p : points) got[h.Operation + " " + h.ID].push_back(point_text(p.point) + "=" + p.Value + " " + p.FieldType);
    }
    EXPECT_EQ(got, r.want) << r.name;
  }
  RequestInfo none;
  // An ordinary JSON field contains no gql element, so no entry can be formed and the parser
  // reports an error instead of returning an empty result.
  none.PointsByType["post"] = {{{"post", "json_doc", "json_obj", "a"}, "1"}};
  Result<ParsedRequest> out = parser.ParseRequest(none);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "unsupported protocol");
}

// Int is limited to 32 bits, so 3000000000 falls through to Float, and 1e400, too large for a
// double, falls through to String. Integers may use base prefixes and underscores. Booleans are
// case-sensitive, so tRUE is a String.
TEST(GraphQLTest, ValueTypes) {
  const std::tuple<const char*, const char*, bool> rows[] = {
      {"true", "Boolean", false}, {"tRUE", "String", false}, {"0x1F", "Int", false}, {"1_000", "Int", false},
      {"3000000000", "Float", false}, {"1e400", "String", false}, {"nan", "Float", false}, {"", "", true},
  };
  // The second member of the pair is true just for the empty value, which has no type to report.
  for (const auto& [v, type, skip] : rows) EXPECT_EQ(graphql::GqlFieldType(v), std::make_pair(std::string(type), skip)) << v;
}

// Builds a point of ten elements before the tail: the envelope is at index 3, the body or header
// at 6 and the method at 9. The SOAP checks depend on these positions.
Point envelope(const char* env, const char* body, const char* method, std::initializer_list<std::string> tail,
               const char* section = "post") {
  Point p{section, "xml", "xml_tag", env, "xml_tag_array_all", "xml_tag", body, "xml_tag_array_all", "xml_tag", method};
  p.insert(p.end(), tail);
  return p;
}

// The method is taken from request points under Body and becomes the entry's ID. Header points are
// returned but cannot supply a method, and OpResponse in the response does not count as a second
// one. Two different methods are an error, while the same method in two points is fine.
TEST(SoapTest, Requests) {
  soap::Parser parser({"post", "response_body", {"header", "response_header"}});
  // Namespace prefixes are trimmed to a bare bar on Body, Header and the tags below the method,
  // while the envelope and the method keep theirs. A method with two bars keeps its first and last
  // parts, so a|b|GetUser becomes a|GetUser. Envelope must carry a bar, though the part before it
  // may be empty.
  struct Row {
    const char* name;
    std::vector<EntryPoint> post, response;
    const char* want_id;  // "" for an error
    std::vector<std::string> want;  // points, or the error text
  } rows[] = {
      {"namespaces", {{envelope("s|Envelope", "s|Body", "m|GetUser", {"xml_tag_array_all", "xml_tag", "m|id"}), "7"}}, {},
       "m|GetUser", {"post/xml/xml_tag/s|Envelope/xml_tag_array_all/xml_tag/|Body/xml_tag_array_all/xml_tag/m|GetUser/xml_tag_array_all/xml_tag/|id=7 Decimal"}},
      {"no namespace", {{envelope("s|Envelope", "s|Body", "GetUser", {}), ""}}, {}, "GetUser",
       {"post/xml/xml_tag/s|Envelope/xml_tag_array_all/xml_tag/|Body/xml_tag_array_all/xml_tag/GetUser= "}},
      {"a|b|GetUser", {{envelope("s|Envelope", "s|Body", "a|b|GetUser", {}), "x"}}, {}, "a|GetUser",
       {"post/xml/xml_tag/s|Envelope/xml_tag_array_all/xml_tag/|Body/xml_tag_array_all/xml_tag/a|GetUser=x String"}},
      {"|Envelope", {{envelope("|Envelope", "|Body", "Op", {}), "1.5"}}, {}, "Op",
       {"post/xml/xml_tag/|Envelope/xml_tag_array_all/xml_tag/|Body/xml_tag_array_all/xml_tag/Op=1.5 Float"}},
      {"Envelope without bar", {{envelope("Envelope", "Body", "Op", {}), "x"}}, {}, "", {"no method in soap request"}},
      {"header only", {{envelope("s|Envelope", "s|Header", "Auth", {}), "x"}}, {}, "", {"no method in soap request"}},
      {"header point and method",
       {{envelope("s|Envelope", "s|Header", "Auth", {}), "2024-01-31T10:20:30+02:00"},
        {envelope("s|Envelope", "s|Body", "m|Op", {}), "/orders/1"}},
       {{envelope("s|Envelope", "s|Body", "m|OpResponse", {}, "response_body"), "mailto:x"}},
       "m|Op",
       {"post/xml/xml_tag/s|Envelope/xml_tag_array_all/xml_tag/|Header/xml_tag_array_all/xml_tag/Auth=2024-01-31T10:20:30+02:00 Duration",
        "post/xml/xml_tag/s|Envelope/xml_tag_array_all/xml_tag/|Body/xml_tag_array_all/xml_tag/m|Op=/orders/1 URI",
        "response_body/xml/xml_tag/s|Envelope/xml_tag_array_all/xml_tag/|Body/xml_tag_array_all/xml_tag/m|OpResponse=mailto:x URI"}},
      {"two methods", {{envelope("s|Envelope", "s|Body", "A", {}), "x"}, {envelope("s|Envelope", "s|Body", "B", {}), "x"}}, {}, "",
       {"too many methods in soap request: {3 OPERATION A} {3 OPERATION B} <nil>"}},
      {"same method twice", {{envelope("s|Envelope", "s|Body", "A", {"xml_tag", "x"}), "1"}, {envelope("s|Envelope", "s|Body", "A", {"xml_tag", "y"}), "0x1F"}}, {}, "A",
       {"post/xml/xml_tag/s|Envelope/xml_tag_array_all/xml_tag/|Body/xml_tag_array_all/xml_tag/A/xml_tag/x=1 Decimal",
        "post/xml/xml_tag/s|Envelope/xml_tag_array_all/xml_tag/|Body/xml_tag_array_all/xml_tag/A/xml_tag/y=0x1F Decimal"}},
      {"ends in xml_tag", {{envelope("s|Envelope", "s|Body", "A", {"xml_tag"}), "x"}, {envelope("s|Envelope", "s|Body", "A", {}), "hello"}}, {}, "A",
       {"post/xml/xml_tag/s|Envelope/xml_tag_array_all/xml_tag/|Body/xml_tag_array_all/xml_tag/A=hello String"}},
  };
  for (const Row& r : rows) {
    RequestInfo info;
    info.PointsByType["post"] = r.post;
    info.PointsByType["response_body"] = r.response;
    // Each row gets this header as well. Its value 5 would be Decimal in a body point, so it shows
    // that headers skip the type detection.
    info.PointsByType["header"] = {{{"header", "X-N"}, "5"}};
    Result<ParsedRequest> out = parser.ParseRequest(info);
    // An empty want_id marks a row that must fail. The loop then moves on, because a failed result
    // has no entries to read.
    if (!*r.want_id) {
      ASSERT_FALSE(out.ok()) << r.name;
      EXPECT_EQ(out.error().text(), r.want[0]) << r.name;
      continue;
    }
    ASSERT_TRUE(out.ok()) << r.name << ": " << out.error().text();
    const auto& [h, points] = *out->Entries.begin();
    EXPECT_EQ(h.ID, r.want_id);
    EXPECT_EQ(h.Operation, "OPERATION");
    std::vector<std::string> got;
    for (const EntryPoint& p : points) got.push_back(point_text(p.point) + "=" + p.Value + " " + p.FieldType);
    // The row is const, so the expected list is copied before the common header point is added.
    // Its place at the end also fixes the order: request, response, headers.
    std::vector<std::string> want = r.want;
    want.push_back("header/X-N=5 String");  // header points always String
    EXPECT_EQ(got, want) << r.name;
  }
  Point nine(envelope("s|Envelope", "s|Body", "A", {}));
  // Removing the method leaves nine elements, one too few to be recognised as SOAP.
  nine.pop_back();
  EXPECT_EQ(parser.EntryTypeByPoint(nine), EntryType::Unknown);
  EXPECT_EQ(parser.EntryTypeByPoint(envelope("s|Envelope", "s|Body", "A", {})), EntryType::SOAP);
  // The shape is right but index 6 holds Header, and a header point alone does not identify a
  // request as SOAP.
  EXPECT_EQ(parser.EntryTypeByPoint(envelope("s|Envelope", "s|Header", "A", {})), EntryType::Unknown);
}

// A trailing protobuf_varint marker is removed and the value typed int64, while protobuf_bytes
// stays in the point and gives bytes. A point of two elements has no field and is left out. When A
// comes first with an empty value, the deeper A/B replaces it; in the other order, with a value on
// A, both stay.
TEST(GrpcTest, Requests) {
  grpc::Parser parser({{"post", "response_body"}, {"header", "response_header"}});
  struct Row {
    const char* name;
    std::vector<EntryPoint> post;
    std::vector<std::string> want;
  } rows[] = {
      {"marker", {{{"post", "grpc_all", "F", "protobuf_varint"}, "150"}}, {"post/grpc_all/F=150 int64"}},
      {"two elements", {{{"post", "grpc_all"}, "x"}}, {}},
      {"replacement", {{{"post", "grpc_all", "A"}, ""}, {{"post", "grpc_all", "A", "B", "protobuf_varint"}, "0x10"}},
       {"post/grpc_all/A/B=0x10 int64"}},
      {"other order", {{{"post", "grpc_all", "A", "B", "protobuf_varint"}, "1"}, {{"post", "grpc_all", "A"}, "x"}},
       {"post/grpc_all/A/B=1 int64", "post/grpc_all/A=x string"}},
      {"bytes and overflow", {{{"post", "grpc_all", "b", "protobuf_bytes"}, "\xff\xfe"}, {{"post", "grpc_all", "n"}, "9223372036854775808"}},
       {"post/grpc_all/b/protobuf_bytes=\xff\xfe bytes", "post/grpc_all/n=9223372036854775808 string"}},
  };
  for (const Row& r : rows) {
    RequestInfo info;
    // The last element is the empty extension, so it adds nothing and the ID becomes
    // /shop.Cart/AddItem.
    info.Header.HTTPPath = Path({"", "shop.Cart", "AddItem", ""});
    info.PointsByType["post"] = r.post;
    Result<ParsedRequest> out = parser.ParseRequest(info);
    ASSERT_TRUE(out.ok());
    const auto& [h, points] = *out->Entries.begin();
    // The whole header is compared: the operation is the fixed text RPC and the path, service and
    // method together, identifies the call.
    EXPECT_EQ(h, (EntryHeader{EntryType::GRPC, "RPC", "/shop.Cart/AddItem"}));
    std::vector<std::string> got;
    for (const EntryPoint& p : points) got.push_back(point_text(p.point) + "=" + p.Value + " " + p.FieldType);
    EXPECT_EQ(got, r.want) << r.name;
  }
  // At least one element must follow grpc_all before a point identifies the request as gRPC.
  EXPECT_EQ(parser.EntryTypeByPoint({"post", "grpc_all"}), EntryType::Unknown);
  EXPECT_EQ(parser.EntryTypeByPoint({"post", "grpc_all", "x"}), EntryType::GRPC);
  // Headers without any message field still produce an entry holding the header point, whereas the
  // GraphQL and SOAP parsers return an error when they find no operation.
  RequestInfo headers_only;
  headers_only.PointsByType["header"] = {{{"header", "CONTENT-TYPE"}, "application/grpc"}};
  Result<ParsedRequest> out = parser.ParseRequest(headers_only);
  EXPECT_EQ(out->Entries.begin()->second.size(), 1u);
}

}  // namespace
}  // namespace jorvane::apid
