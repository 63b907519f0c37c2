// Bot request details: the pieces (session id, UTF-8 repair, tag forms,
// rule ids, GraphQL operations, the abuse test), then GetDetailsFromRequest
// over stream fixtures, each record posted through the cloud client to the
// fake cloud and compared byte for byte with its golden JSON.
#include <gtest/gtest.h>

#include <cctype>

#include "fake_cloud.h"
#include "jobs/botexp/botexp_details.h"
#include "jobs/pii/pii.h"
#include "stream_builder.h"
#include "svc_japi.h"

namespace jorvane::jcli::botexp {
namespace {

using sreq_test::W;
namespace japi = svc::japi;

// Items may be names or indexes, as in pt({"post", ..., "array", 0}), so one call can spell out a
// whole point.
sreq::Point pt(std::initializer_list<sreq::Point::Item> items) { return sreq::Point(items); }

TEST(BotexpDetails, SessionIdHasNoSeparator) {
  // The values are joined with nothing between them before hashing, so both sides hash "abc". The
  // digest in the next check is the well-known SHA-256 of that text, in lower-case hex.
  EXPECT_EQ(calculateSessionId({"ab", "c"}), calculateSessionId({"a", "bc"}));
  EXPECT_EQ(calculateSessionId({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(BotexpDetails, InvalidUtf8AndNul) {
  // Strings holding a NUL are built with an explicit length, since a plain literal would end at
  // it. Some literals are split because a letter such as b right after \xfe would be read as part
  // of the escape. A NUL counts as invalid, and each unbroken run of invalid bytes becomes a
  // single U+FFFD.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"plain", "plain"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"a\xff\xfe" "b", "a\xEF\xBF\xBD" "b"},                            // one run, one U+FFFD
      {std::string("x\0y\xff\xfez", 6), "x\xEF\xBF\xBDy\xEF\xBF\xBDz"},  // two
      {"\xe2\x82", "\xEF\xBF\xBD"},                                     // cut short
      {"\xed\xa0\x80", "\xEF\xBF\xBD"},                                 // a surrogate
      {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
  };
  for (const Row& r : rows) EXPECT_EQ(replaceInvalidUTF8(r.in), r.out) << r.in;
}

TEST(BotexpDetails, TagForms) {
  // One tag of each value type. The map is given with z before a, to show that the printed form
  // sorts its keys.
  Tags tags = {{"s", sreq::MakeStr("x")},
               {"n", sreq::MakeInt(-3)},
               {"u", sreq::MakeUint(7)},
               {"f", sreq::MakeFloat64(1.5)},
               {"big", sreq::MakeFloat64(1e21)},
               {"b", sreq::MakeBool(true)},
               {"bytes", sreq::MakeBin("\x01\x02")},
               {"l", sreq::MakeList({sreq::MakeUint(1), sreq::MakeStr("a")})},
               {"m", sreq::MakeMap({sreq::MakeStr("z"), sreq::MakeUint(1), sreq::MakeStr("a"), sreq::MakeNil()})},
               {"nil", sreq::MakeNil()},
               {"__request_body_chunks", sreq::MakeList()},
               {"lom_leaf_path", sreq::MakeStr("p")}};
  // Bytes print as a list of numbers, nil as <nil>, and 1e21 in exponent form. The tags
  // __request_body_chunks and lom_leaf_path are missing here because stringifyTags leaves them
  // out.
  std::map<std::string, std::string> want = {{"s", "x"},         {"n", "-3"},       {"u", "7"},
                                             {"f", "1.5"},       {"big", "1e+21"},  {"b", "true"},
                                             {"bytes", "[1 2]"}, {"l", "[1 a]"},    {"m", "map[a:<nil> z:1]"},
                                             {"nil", "<nil>"}};
  EXPECT_EQ(stringifyTags(tags), want);
}

TEST(BotexpDetails, RuleIdsAndStates) {
  // An id needs a key starting with enum_rule_ and a text value of "id:" followed by a whole
  // integer. Negative numbers and a key with nothing after the prefix are accepted; an empty
  // number, trailing letters, an unsigned value in place of text and a number beyond int64 give
  // none.
  struct Row {
    const char* key;
    sreq::ValuePtr value;
    std::optional<int64_t> id;
  } rows[] = {{"enum_rule_7", sreq::MakeStr("id:42"), 42}, {"enum_rule_", sreq::MakeStr("id:-5"), -5},
              {"enum_rule_7", sreq::MakeStr("id:"), std::nullopt}, {"enum_rule_7", sreq::MakeStr("id:4x"), std::nullopt},
              {"enum_rule_7", sreq::MakeUint(42), std::nullopt},  {"enum_rul", sreq::MakeStr("id:1"), std::nullopt},
              {"enum_rule_7", sreq::MakeStr("id:99999999999999999999"), std::nullopt}};
  for (const Row& r : rows) EXPECT_EQ(tagsdata::extractEnumRuleIDTag(r.key, r.value), r.id) << r.key;
  // "none" maps to the text "nil", while an unknown list name gives an empty state.
  for (auto [acl, state] : {std::pair<const char*, const char*>{"grey", "greylisted"}, {"none", "nil"},
                            {"allow", "allowlisted"}, {"block", "blocked"}, {"other", ""}})
    EXPECT_EQ(tagsdata::ExtractData({{"acl_list", sreq::MakeStr(acl)}}).IPState, state);
  // A binary value is taken as text just as a string is.
  EXPECT_EQ(tagsdata::ExtractData({{"session_state", sreq::MakeBin("s1")}}).SessionState, "s1");
}

TEST(BotexpDetails, GraphqlOperations) {
  // The operation is the type after gql_ and the first hash name below it: in the second row that
  // is login, not the deeper x. The prefix before gql may vary. A fragment, an array index in
  // place of a hash, the names __typename and __schema, and a point without gql give no operation.
  struct Row {
    sreq::Point point;
    std::optional<std::string> op;
  } rows[] = {
      {pt({"post", "gql", "gql_query", "q", "hash", "users"}), "query|users"},
      {pt({"get", "query", "gql", "gql_mutation", "m", "hash", "login", "hash", "x"}), "mutation|login"},
      {pt({"post", "gql", "gql_subscription", "s", "hash", "feed"}), "subscription|feed"},
      {pt({"post", "gql", "gql_query", "q", "hash", "__typename"}), std::nullopt},
      {pt({"post", "gql", "gql_query", "q", "hash", "__schema"}), std::nullopt},
      {pt({"post", "gql", "gql_fragment", "f", "hash", "users"}), std::nullopt},
      {pt({"post", "gql", "gql_query", "q", "array", 0}), std::nullopt},
      {pt({"post", "json_doc", "hash", "users"}), std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(entdata::identifyGQLEntryOperation(r.point), r.op) << r.point.String();
  EXPECT_EQ(entdata::entryOperationByGQLSpecificTypeAndGQLEntryID("gql", "x"), "gql|x");
}

TEST(BotexpDetails, AbuseTest) {
  // Applications and lists are in ascending order, as ClientFilter states for its fields.
  ClientFilter active{true, false, "u", {3, 5}, {"block", "grey"}};
  // A missing tag or one of the wrong type does not switch the mode off; a tag of the right type
  // must be found in the filter's list. Application 4 as an unsigned value is therefore off, but
  // "4" as a string is on. An empty list in the filter admits every value.
  struct Row {
    const char* name;
    Tags tags;
    ClientFilter filter;
    bool on;
  } rows[] = {
      {"listed app and list", {{"applications", sreq::MakeUint(3)}, {"acl_list", sreq::MakeStr("grey")}}, active, true},
      {"no abuse tag does not disable", {}, active, true},
      {"abuse disabled", {{"api_abuse_mode", sreq::MakeStr("disabled")}}, active, false},
      {"not kessrin active", {}, ClientFilter{}, false},
      {"other app", {{"applications", sreq::MakeUint(4)}}, active, false},
      {"app not unsigned", {{"applications", sreq::MakeStr("4")}}, active, true},
      {"list not under protection", {{"acl_list", sreq::MakeStr("none")}}, active, false},
      {"acl not a text", {{"acl_list", sreq::MakeUint(1)}}, active, true},
      {"no lists in the filter", {{"acl_list", sreq::MakeStr("none")}}, ClientFilter{true, false, "u", {}, {}}, true},
  };
  for (const Row& r : rows) EXPECT_EQ(apiAbuseModeEnabled(r.tags, r.filter), r.on) << r.name;
}

// ---- records of stream fixtures ----

// An entry whose value may hold any bytes.
void entry_of(W& w, const std::string& name, const std::string& value) {
  // An entry is a pair, name part and value part, each an array of ten. Here the name, seven nils,
  // an empty array and an empty map make up the ten; if the count and the elements disagreed,
  // everything after them would be read wrongly.
  w.arr(2).arr(10).s(name);
  for (int k = 0; k < 7; k++) w.nil();
  w.arr(0).map(0);
  w.arr(10).s(value).u(0).f64(0).f64(0).u(0).u(0).nil().nil().arr(0).map(0);
}

using Fields = std::map<size_t, std::string>;

sreq::Request request_of(const Fields& fields) {
  // The helper returns a value, so it can use EXPECT but not ASSERT, which needs a void function.
  auto [r, err] = sreq::NewRequest(sreq_test::request_bytes(17, 39, fields));
  EXPECT_FALSE(err) << err.message();
  return r;
}

std::string headers(const std::vector<std::pair<std::string, std::string>>& h) {
  W w;
  w.map(static_cast<uint32_t>(h.size()));
  for (const auto& [name, value] : h) {
    std::string key = name;
    // The key is upper-cased while the entry keeps the original spelling, so points name headers
    // as X-SID. The cast is needed because toupper is undefined for negative char values, which
    // bytes above 0x7f can be.
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    w.s(key);
    entry_of(w, name, value);
  }
  return w.out;
}

ClientSettings client_of(std::vector<std::vector<sreq::Point>> groups, std::optional<SessionExportConf> exp,
                         bool kessrin) {
  ClientSettings c;
  c.requestProcessorVersion = 1;
  c.clientFilter = ClientFilter{kessrin, false, "u1", {}, {}};
  // Client id 31 differs on purpose from the 41 in the export settings below: the golden records
  // show 31, so a mix-up of the two would be caught.
  c.sessionIdentConf = SessionIdentConf{31, std::move(groups)};
  c.sessionExportConf = std::move(exp);
  return c;
}

// The record as the cloud client posts it (one element of the array).
std::string posted(const japi::BotRequest& r) {
  svc::testing::FakeCloud cloud;
  cloud.standing("/v2/kessrin/api/requests", svc::testing::FakeReply::json(200, R"({"status":201,"body":{}})"));
  japi::ApiConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = cloud.port();
  cfg.use_ssl = false;
  // No retries, so a failed post shows up as an error at once and is not hidden by a second
  // request.
  cfg.retry_max = 0;
  japi::Api api(std::make_shared<const japi::ApiConfig>(cfg), "botexp", svc::Logger());
  auto got = api.bot_requests({}, {r}, false);
  EXPECT_TRUE(got.ok()) << got.error().text();
  auto reqs = cloud.requests_to("/v2/kessrin/api/requests");
  // The cloud is new for each call, so exactly one request is expected. Otherwise the empty string
  // makes the golden comparison fail.
  if (reqs.size() != 1) return "";
  const std::string& body = reqs[0].body;
  // Drops the surrounding brackets of the one-element array, leaving the record's own bytes.
  return body.size() >= 2 ? body.substr(1, body.size() - 2) : body;
}

TEST(BotexpDetails, GoldenRecords) {
  // The pii state outlives a single test, so it is cleared before this one relies on its own
  // configuration.
  pii::ResetForTest();
  NodeConfig cfg;
  cfg.api.uuid = "node-uuid-1";
  cfg.pii.enabled = false;

  Fields full;
  full[5] = sreq_test::enc([](W& w) { w.s(std::string("\xc0\xa8\x01\x02", 4)); });
  full[7] = sreq_test::enc([](W& w) { w.s(std::string("\x0a\x00\x00\x05", 4)); });
  full[2] = sreq_test::enc([](W& w) { w.u(12); });
  // The values exercise the output: <, > and & are escaped in the JSON, and X-Note's NUL and its
  // ff fe run become one U+FFFD each.
  full[22] = headers({{"Host", "shop.example"},
                      {"User-Agent", "bot <b>&"},
                      {"X-Jorvane-Ulvo", "tok"},
                      {"Authorization", "Bearer s3cr3t"},
                      {"X-Note", std::string("a\0b\xff\xfe" "c", 6)},
                      {"X-Sid", "S1"}});
  full[27] = sreq_test::enc([](W& w) {
    // The count must equal the number of pairs that follow, eleven here. Ten reach the golden
    // tags, because the body chunks are left out.
    w.map(11).s("api_session_mode").s("enabled").s("acl_list").s("grey").s("__blocked").b(true);
    // Both times are in microseconds and the record holds whole seconds, so two values 100 ms
    // apart both become 1700000000.
    w.s("req_start").u(1700000000123456).s("rsp_start").u(1700000000223456).s("__request_id").s("r-1");
    // One chunk of the pair 100 and 20, which the record adds up to a request_size of 120.
    w.s("__request_body_chunks").arr(1).arr(2).u(100).u(20);
    w.s("enum_rule_7").s("id:42").s("session_state").s("active").s("detailed_export").s("keep_headers");
    w.s("weight").f64(1.5);
  });
  full[28] = sreq_test::enc([](W& w) { sreq_test::entry(w, nullptr, "/api/login?id=42"); });
  // X-NOTE and remote_addr are exported by value, while the sensitive AUTHORIZATION point appears
  // as an MD5 digest.
  SessionExportConf exp{41, {pt({"header", "X-NOTE"}), pt({"remote_addr"})}, {pt({"header", "AUTHORIZATION"})}};
  // Group 1 lacks a value; group 2 matches, its keys in group order.
  ClientSettings full_client = client_of({{pt({"header", "X-MISSING"}), pt({"header", "X-SID"})},
                                          {pt({"header", "X-SID"}), pt({"get", "id"})}},
                                         exp, false);

  // Nil, zero and empty values here replace the fixture's defaults, so the golden has a null port,
  // null attack types and status 0 where the first record has 443, two types and 200.
  Fields minimal;
  minimal[7] = sreq_test::enc([](W& w) { w.s(std::string("\x0a\x00\x00\x05", 4)); });
  minimal[8] = sreq_test::enc([](W& w) { w.nil(); });
  minimal[11] = sreq_test::enc([](W& w) { w.nil(); });
  minimal[15] = sreq_test::enc([](W& w) { w.u(0); });
  minimal[22] = sreq_test::enc([](W& w) { w.map(0); });
  // There is no api_session_mode, so sessions count as disabled and the record exists because the
  // client is kessrin active. The list name "weird" is unknown and gives an empty ip_state.
  minimal[27] = sreq_test::enc([](W& w) {
    w.map(3).s("acl_list").s("weird").s("detailed_export").s("enabled").s("__request_body_chunks").arr(1).arr(0);
  });
  // Without export settings additional_data is an empty object, not null.
  ClientSettings minimal_client = client_of({{pt({"remote_addr"})}}, std::nullopt, true);

  // Without addresses the ip becomes "none", and the host made up from the node address is
  // "unknown_" with nothing after it. The remote_addr group still matches, so a record is made.
  Fields no_server = minimal;
  no_server[5] = sreq_test::enc([](W& w) { w.nil(); });
  no_server[7] = sreq_test::enc([](W& w) { w.nil(); });

  struct Row {
    const char* name;
    Fields fields;
    ClientSettings client;
    std::string golden;  // empty: no record
  } rows[] = {
      {"session mode, every field", full, full_client,
       R"({"ip":"192.168.1.2","host":"shop.example","method":"POST","uri":"/api/login","ua":"bot \u003cb\u003e\u0026",)"
       R"("application_id":12,"response_status_code":200,"attack_types":["xss","sqli"],"experimental_attack_types":null,)"
       R"("blocked":true,"client_id":31,"request_time":1700000000,"response_time":1700000000,"request_id":"r-1",)"
       R"("request_size":120,"response_size":1234,"api_abuse_disabled":true,"api_sessions_disabled":false,)"
       R"("valid_html":true,"node_ip":"10.0.0.5","node_port":443,"node_uuid":"node-uuid-1",)"
       R"("session_id":"SID","session_keys":["[\"header\",\"X-SID\"]","[\"get\",\"id\"]"],)"
       R"("additional_data":{"[\"header\",\"AUTHORIZATION\"]":"c28e27fb442a943a9c2fa1f1670d44f0",)"
       // the writer puts U+FFFD as its bytes
       R"("[\"header\",\"X-NOTE\"]":"a)" "\xEF\xBF\xBD" "b" "\xEF\xBF\xBD" R"(c",)"
       R"("[\"remote_addr\"]":"192.168.1.2"},)"
       R"("tags":{"__blocked":"true","__request_id":"r-1","acl_list":"grey","api_session_mode":"enabled",)"
       R"("detailed_export":"keep_headers","enum_rule_7":"id:42","req_start":"1700000000123456",)"
       R"("rsp_start":"1700000000223456","session_state":"active","weight":"1.5"},)"
       R"("ulvo_token":"tok","enum_rule_ids":[42],"entry_type":"","entry_operations":null,)"
       R"("session_state":"active","ip_state":"greylisted"})"},
      {"abuse mode, no headers, remote_addr session", minimal, minimal_client,
       R"({"ip":"127.0.0.1","host":"unknown_10.0.0.5","method":"POST","uri":"/api/login?id=42","ua":"",)"
       R"("application_id":-1,"response_status_code":0,"attack_types":null,"experimental_attack_types":null,)"
       R"("blocked":false,"client_id":31,"request_time":0,"response_time":0,"request_id":"","request_size":0,)"
       R"("response_size":1234,"api_abuse_disabled":false,"api_sessions_disabled":true,"valid_html":true,)"
       R"("node_ip":"10.0.0.5","node_port":null,"node_uuid":"node-uuid-1","session_id":"SID",)"
       R"("session_keys":["[\"remote_addr\"]"],"additional_data":{},)"
       R"("tags":{"acl_list":"weird","detailed_export":"enabled"},"ulvo_token":"","enum_rule_ids":null,)"
       R"("entry_type":"","entry_operations":null,"session_state":"","ip_state":""})"},
      {"no client or server address", no_server, minimal_client,
       R"({"ip":"none","host":"unknown_","method":"POST","uri":"/api/login?id=42","ua":"",)"
       R"("application_id":-1,"response_status_code":0,"attack_types":null,"experimental_attack_types":null,)"
       R"("blocked":false,"client_id":31,"request_time":0,"response_time":0,"request_id":"","request_size":0,)"
       R"("response_size":1234,"api_abuse_disabled":false,"api_sessions_disabled":true,"valid_html":true,)"
       R"("node_ip":"","node_port":null,"node_uuid":"node-uuid-1","session_id":"SID",)"
       R"("session_keys":["[\"remote_addr\"]"],"additional_data":{},)"
       R"("tags":{"acl_list":"weird","detailed_export":"enabled"},"ulvo_token":"","enum_rule_ids":null,)"
       R"("entry_type":"","entry_operations":null,"session_state":"","ip_state":""})"},
      {"abuse disabled, no session mode", [&] {
         // A copy, so that replacing the tags leaves the shared fixture as it is for the other
         // rows.
         Fields f = minimal;
         // With abuse handling disabled and no session mode set, nothing asks for this request, so
         // no record results.
         f[27] = sreq_test::enc([](W& w) { w.map(1).s("api_abuse_mode").s("disabled"); });
         return f;
       }(),
       minimal_client, ""},
      {"no group matches", full, client_of({{pt({"header", "X-MISSING"})}}, std::nullopt, true), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sreq::Request req = request_of(r.fields);
    auto got = GetDetailsFromRequest(req, 77, r.client, cfg);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // A request without a record is not an error: the result is ok and holds nothing.
    if (r.golden.empty()) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    // The session id, computed here, in place of its mark.
    std::string want = r.golden;
    std::vector<std::string> values;
    std::vector<std::string> keys;
    // The values come from the same group the record uses. The keys are not needed here, since the
    // golden spells out session_keys literally.
    ASSERT_TRUE(buildSessionParams(req, r.client.sessionIdentConf, &keys, &values).ok());
    // The first "SID" in the golden is the mark in session_id; the X-SID in session_keys comes
    // after it and is left alone.
    want.replace(want.find("SID"), 3, calculateSessionId(values));
    // Comparing the posted bytes instead of parsed JSON also checks field order, escaping and the
    // difference between null and empty.
    std::string body = posted(**got);
    EXPECT_EQ(body.find("s3cr3t"), std::string::npos);  // only its MD5 digest
    EXPECT_EQ(body, want);
  }
}

}  // namespace
}  // namespace jorvane::jcli::botexp
