// Every cloud API operation against the fake: the request it makes (method,
// path, query, body) and what it makes of the reply.
#include <gtest/gtest.h>

#include <functional>

#include "fake_cloud.h"
#include "svc_japi.h"

namespace jorvane::svc::japi {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::FakeReply;

// A real Api pointed at a fake server. The registry and the configuration are declared before
// `api` and so are destroyed after it, which matters because the Api is given a pointer to the
// registry.
struct Client {
  Registry registry;
  std::shared_ptr<ApiConfig> cfg = std::make_shared<ApiConfig>();
  std::unique_ptr<Api> api;
  explicit Client(const FakeCloud& fake) {
    cfg->host = "127.0.0.1";
    cfg->port = fake.port();
    cfg->use_ssl = false;
    // The fake checks no credentials unless told to, so these two can be arbitrary.
    cfg->uuid = "u";
    cfg->secret = "s";
    // With no retries an error reply ends the call at once, which keeps the request counts and the
    // order of requests predictable.
    cfg->retry_max = 0;
    ApiOptions o;
    o.registry = &registry;
    api = std::make_unique<Api>(cfg, "test", Logger(), o);
  }
};

// Turns a result into text, so that a row can state success and failure in the same string.
// Callers name T explicitly: it cannot be deduced from a lambda passed as std::function.
template <typename T>
std::string outcome(const Result<T>& r, std::function<std::string(const T&)> show) {
  return r ? show(*r) : "error: " + r.error().text();
}
// For operations that return no value: success is the bare word "ok".
std::string outcome(const Status& s) { return s ? "ok" : "error: " + s.error().text(); }
// For operations that hand back the reply's body as it is, shown as compact JSON.
std::string body_text(const Result<Json>& r) { return r ? r->dump() : "error: " + r.error().text(); }
// Names the alternative that is held, so that the number 17 and the text "17" do not look the same
// in the expected string.
std::string show_id(const IntOrText& v) {
  if (std::holds_alternative<int64_t>(v)) return "int " + std::to_string(std::get<int64_t>(v));
  if (std::holds_alternative<std::string>(v)) return "text " + std::get<std::string>(v);
  return "empty";
}

// The three ids differ on purpose of the paths: an instance is created under /v2/node/3, from
// `id`, while the heartbeat goes to /v2/node/9/instance/3, from `cloud_node_id` and then `id`.
// Swapped ids would show in the path.
const std::string kUser = R"({"status":200,"body":{"clientid":7,"id":3,"cloud_node_id":9}})";

// One operation: the replies the fake stands ready with, the call, its result as text and the last
// request it made. Without replies the fake answers status 200 with an empty body object. An empty
// method means that no request may be sent.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, FakeReply>> replies;  // path, reply
  std::function<std::string(Api&)> call;
  std::string want;
  // the last request: method, path, query, body ("*" for any)
  std::string method, path, query, body;
};

// The HTTP status is 200; rows that test the status inside the JSON envelope write that one into
// the body themselves.
FakeReply ok(std::string body) { return FakeReply::json(200, std::move(body)); }

// Requests are compared byte for byte, so the rows also pin the order of keys and query parameters
// and what happens to unset fields. ExportCounters, for instance, sends MessagePack: 0x81 0xa1
// 0x61 0x01 is the map {"a": 1}.
TEST(Endpoints, EveryOperation) {
  Case cases[] = {
      {"User", {{"/v1/user", ok(kUser)}},
       [](Api& a) { return outcome<UserResponse>(a.user({}), [](auto& u) { return std::to_string(u.client_id); }); },
       "7", "POST", "/v1/user", "", "{}"},
      {"User client_id fallback", {{"/v1/user", ok(R"({"status":200,"body":{"clientid":0,"client_id":5}})")}},
       [](Api& a) { return outcome<UserResponse>(a.user({}), [](auto& u) { return std::to_string(u.client_id); }); },
       "5", "POST", "/v1/user", "", "{}"},
      {"User wrong kind", {{"/v1/user", ok(R"({"status":200,"body":{"id":"3"}})")}},
       [](Api& a) { return outcome<UserResponse>(a.user({}), [](auto& u) { return std::to_string(u.id); }); },
       "error: japi: decoding id: expected integer, got string", "POST", "/v1/user", "", "{}"},
      {"SamplingSettings",
       {{"/v1/user", ok(R"({"status":200,"body":{"session_sampling":{"period":0.5,"threshold":10}}})")}},
       [](Api& a) {
         // The settings are taken out of the /v1/user reply, so there is no request of their own.
         // std::to_string prints a floating-point period with six decimals, hence "0.500000".
         return outcome<SamplingSettings>(a.sampling_settings(), [](auto& s) {
           return std::to_string(s.period) + "/" + std::to_string(s.threshold);
         });
       },
       "0.500000/10", "POST", "/v1/user", "", "{}"},
      {"CreateCloudNode", {{"/v3/node/register", ok(R"({"status":200,"body":{"token":"tok"}})")}},
       [](Api& a) { return outcome<Node>(a.create_cloud_node({}, "h1"), [](auto& n) { return n.token; }); }, "tok",
       "POST", "/v3/node/register", "", R"({"hostname":"h1"})"},
      {"CreateInstance",
       {{"/v1/user", ok(kUser)}, {"/v2/node/3/instance", ok(R"({"status":200,"body":{"uuid":"U","secret":"S"}})")}},
       [](Api& a) {
         // Takes two requests: /v1/user gives the id 3, which goes into the path of the second.
         // The row checks the second. The argument passed as std::nullopt does not appear in the
         // body.
         return outcome<CreateInstanceResponse>(a.create_instance({}, "nginx", std::nullopt, {{"k", "v"}}),
                                                [](auto& r) { return r.uuid + "/" + r.secret; });
       },
       "U/S", "POST", "/v2/node/3/instance", "", R"({"labels":{"k":"v"},"sub_type":"nginx"})"},
      {"CreateInstance user fails",
       {{"/v1/user", FakeReply::json(403, "")}},
       [](Api& a) {
         // When the user request is denied, its error is returned and no instance request follows:
         // the last one seen is still /v1/user.
         return outcome<CreateInstanceResponse>(a.create_instance({}, std::nullopt, std::nullopt, {}),
                                                [](auto& r) { return r.uuid; });
       },
       "error: japi: PostEx: request []: access denied", "POST", "/v1/user", "", "{}"},
      {"HeartBeat",
       {{"/v1/user", ok(kUser)}, {"/v2/node/9/instance/3/action/heartbeat", ok(R"({"status":200,"body":{"result":"ok"}})")}},
       [](Api& a) { return outcome<HeartBeatResponse>(a.heart_beat({}), [](auto& r) { return r.result; }); }, "ok",
       "POST", "/v2/node/9/instance/3/action/heartbeat", "", "{}"},
      {"DeleteNode", {{"/v2/node/4/instance/5", FakeReply::json(404, "")}},
       [](Api& a) { return outcome(a.delete_node({}, 4, 5)); }, "error: japi: DeleteNode: request []: not found",
       "DELETE", "/v2/node/4/instance/5", "", ""},
      {"EnvExp", {{"/v2/node/stat/environment", ok(R"({"status":200,"body":"fine"})")}},
       [](Api& a) {
         // Here the reply's body is itself the text, not an object with a field. The next row
         // sends an object in its place and must fail to decode.
         return outcome<EnvExpResponse>(a.env_exp(Body{{"os", "linux"}}), [](auto& r) { return r.result; });
       },
       "fine", "POST", "/v2/node/stat/environment", "", R"({"os":"linux"})"},
      {"EnvExp object body", {{"/v2/node/stat/environment", ok(R"({"status":200,"body":{}})")}},
       [](Api& a) { return outcome<EnvExpResponse>(a.env_exp(Body::object()), [](auto& r) { return r.result; }); },
       "error: japi: decoding body: expected string, got object", "POST", "/v2/node/stat/environment", "", "{}"},
      {"NodeData",
       {{"/v4/node_data",
         ok(R"({"status":200,"body":{"attack_stamp_catalog":{"checksum":1,"format":2,"version":3,"url":"u"},"custom_ruleset":null}})")}},
       [](Api& a) {
         // The kind "db" is asked for as quiven_formats and answered in attack_stamp_catalog;
         // "lom" goes out as custom_ruleset_formats and comes back in custom_ruleset. A null there
         // leaves lom_info empty without failing the reply. A kind outside the known ones, as in
         // the next row, fails before anything is sent.
         return outcome<NodeDataResponse>(a.node_data({{"db", {1, 2}}, {"lom", {3}}}), [](auto& r) {
           return std::to_string(r.db_info->version) + (r.lom_info ? " lom" : " nolom");
         });
       },
       "3 nolom", "GET", "/v4/node_data", "custom_ruleset_formats%5B%5D=3&quiven_formats%5B%5D=1&quiven_formats%5B%5D=2",
       ""},
      {"NodeData bad kind", {},
       [](Api& a) { return outcome<NodeDataResponse>(a.node_data({{"db", {1}}, {"x", {1}}}), [](auto&) { return ""; }); },
       "error: invalid type of node data: x", "", "", "", ""},
      {"IPFeed", {{"/v1/ipfeeds", ok(R"({"md5":"m","size":5,"url":"u","version":2})")}},
       [](Api& a) {
         // This reply has no status and body around it: its fields stand at the top level.
         return outcome<IPFeedResponse>(a.ip_feed(), [](auto& r) { return r.md5 + std::to_string(r.size); });
       },
       "m5", "GET", "/v1/ipfeeds", "", ""},
      {"IPListEvents continuation",
       {{"/v4/ip_rules/export/events",
         ok(R"({"status":200,"body":{"continuation":"43","objects":[{"event_type":"add","additional_info":{"author_trigger_id":"17","abuse_event_id":"x1"}},{"additional_info":null},{"additional_info":{"author_trigger_id":1.5,"abuse_event_id":null}}]}})")}},
       [](Api& a) {
         // The caller passes the last position it has, and the request asks for the one after it:
         // "41" goes out as "42".
         IPListEventsArgs args;
         args.continuation = "41";
         args.limit = 10;
         return outcome<IPListEventsResponse>(a.ip_list_events(args), [](auto& r) {
           // The continuation in the reply is handed on unchanged, with no step added; the step
           // belongs to the request.
           std::string s = r.continuation;
           // The text "17" becomes an integer, while "x1" stays a text. Values of another kind are
           // kept as their JSON text, so 1.5 gives "1.5" and a null gives "null". When
           // additional_info is itself null, both ids stay empty.
           for (auto& o : r.objects)
             s += "|" + show_id(o.additional_info.author_trigger_id) + "," + show_id(o.additional_info.abuse_event_id);
           return s;
         });
       },
       "43|int 17,text x1|empty,empty|text 1.5,text null", "POST", "/v4/ip_rules/export/events", "",
       R"({"continuation":"42","limit":10})"},
      {"IPListEvents bad continuation", {},
       [](Api& a) {
         IPListEventsArgs args;
         // A continuation that is not a number is sent as "1", just as 0 would be, and the call
         // does not fail. With none given, as in the next row, the key is left out.
         args.continuation = "abc";
         return outcome<IPListEventsResponse>(a.ip_list_events(args), [](auto&) { return "ok"; });
       },
       "ok", "POST", "/v4/ip_rules/export/events", "", R"({"continuation":"1"})"},
      {"IPListEvents none", {},
       [](Api& a) { return outcome<IPListEventsResponse>(a.ip_list_events({}), [](auto&) { return "ok"; }); }, "ok",
       "POST", "/v4/ip_rules/export/events", "", "{}"},
      {"IPListEvents info not object",
       {{"/v4/ip_rules/export/events", ok(R"({"status":200,"body":{"objects":[{"additional_info":[1]}]}})")}},
       [](Api& a) { return outcome<IPListEventsResponse>(a.ip_list_events({}), [](auto&) { return "ok"; }); },
       "error: japi: decoding additional_info: expected object, got array", "POST", "/v4/ip_rules/export/events", "",
       "{}"},
      {"GetAPISpecs",
       {{"/v4/clients/7/rules/api-specs",
         ok(R"({"items":[{"id":1,"file":{"signed_url":"s","checksum":"c","mime_type":"m"},"file_changed_at":"t"}],"total_pages":2})")}},
       [](Api& a) {
         // Asking for format "3" sends both 3 and 2 in the filter. An empty time for
         // file_changed_after is still sent, as an empty value. The result "1s2" reads as 1 item,
         // the url "s" and 2 pages.
         return outcome<APISpecsResponse>(a.get_api_specs({}, "3", 7, 50, "", 1), [](auto& r) {
           return std::to_string(r.items.size()) + r.items[0].file.signed_url + std::to_string(r.total_pages);
         });
       },
       "1s2", "GET", "/v4/clients/7/rules/api-specs",
       "filter%5Bfile_changed_after%5D=&filter%5Bformat%5D%5B%5D=3&filter%5Bformat%5D%5B%5D=2&filter%5Bstatus%5D=ready"
       "&filter%5Bwith_policy%5D=true&order_by%5B%5D%5Bdirection%5D=asc&order_by%5B%5D%5Bname%5D=file_changed_at"
       "&page=1&per_page=50",
       ""},
      {"GetAPISpecs error prefix", {{"/v4/clients/7/rules/api-specs", FakeReply::json(404, "")}},
       [](Api& a) {
         // The error carries two prefixes, that of the operation around that of the GET it is
         // built on. The query is left unchecked, since the row above covers it.
         return outcome<APISpecsResponse>(a.get_api_specs({}, "2", 7, 1, "x", 1), [](auto&) { return ""; });
       },
       "error: japi: GetAPISpecs: japi: GetEx: request []: not found", "GET", "/v4/clients/7/rules/api-specs", "*",
       ""},
      {"SendAPISpecsStat 201 fails", {{"/v2/node/stat/api_specs", ok(R"({"status":201})")}},
       [](Api& a) { return outcome(a.send_api_specs_stat({}, APISpecsStat{{{1, 2, 3}}})); },
       "error: unexpected HTTP response status code 201", "POST", "/v2/node/stat/api_specs", "",
       R"({"api_specs":[{"id":1,"version":2,"synced_at":3}]})"},
      {"SendAPISpecsStat", {{"/v2/node/stat/api_specs", ok(R"({"status":200})")}},
       [](Api& a) { return outcome(a.send_api_specs_stat({}, APISpecsStat{})); }, "ok", "POST",
       "/v2/node/stat/api_specs", "", R"({"api_specs":null})"},
      {"ExportMetrics", {{"/v1/objects/node/stat/bulk_create", ok(R"({"status":200,"body":[1]})")}},
       [](Api& a) {
         // The missing uuid and the empty data are sent as explicit nulls; the keys are not left
         // out.
         NodeMetrics m;
         m.by_client_and_app.push_back({5, std::nullopt, {}});
         return body_text(a.export_metrics(m));
       },
       "[1]", "POST", "/v1/objects/node/stat/bulk_create", "",
       R"({"by_client_and_app":[{"app_id":5,"client_uuid":null,"data":null}]})"},
      {"ExportCounters", {},
       [](Api& a) { return body_text(a.export_counters(Body{{"a", 1}})); }, "{}", "POST", "/v3/brute/counter", "",
       "\x81\xa1\x61\x01"},
      {"SyncCounters",
       {{"/v2/brute/violation",
         ok(std::string("\x82\xa6status\xcc\xc8\xa4\x62ody\x81\xa4\x62ola\x91\x92\x01\xa1x", 26))}},
       [](Api& a) {
         // This reply is MessagePack, not JSON: 0xcc 0xc8 is the status 200 and the body maps
         // "bola" to [[1, "x"]]. It is converted to JSON here just to compare it.
         return outcome<SyncCountersResponse>(a.sync_counters(),
                                              [](auto& r) { return Json(r.bola).dump(); });
       },
       R"([[1,"x"]])", "GET", "/v2/brute/violation", "", ""},
      {"SendBlockedStats", {},
       [](Api& a) {
         // Only these four fields are set. client_uuid is not, and goes out as null instead of
         // being dropped, and app_id is sent under the name application_id.
         BlockedStats s;
         BlockedBucket b;
         b.app_id = 1;
         b.timestamp = 2;
         b.hit_count = 3;
         b.country = "DE";
         s.buckets.push_back(b);
         return body_text(a.send_blocked_stats(s));
       },
       "{}", "POST", "/v2/attacks/blocked/stat", "",
       R"({"buckets":[{"application_id":1,"timestamp":2,"hit_count":3,"client_uuid":null,"country":"DE"}]})"},
      {"CheckLeakedPasswords 500",
       {{"/v1/leaked/passwords", ok(R"({"status":500,"body":{"a":["b"]}})")}},
       [](Api& a) {
         // Filled through the second argument even though the call fails: the HTTP status is 200
         // but the status inside is 500. The caller gets the error and can still read the body,
         // here "b".
         std::optional<LeakedPasswordsResponse> reply;
         auto r = a.check_leaked_passwords(LeakedPasswordsRequest{{{1, "h"}}}, &reply);
         return outcome<LeakedPasswordsResponse>(r, [](auto&) { return "ok"; }) + " / " +
                (reply ? reply->body["a"][0] : "none");
       },
       "error: bad response status: 500 / b", "POST", "/v1/leaked/passwords", "",
       R"({"filters":[{"type":1,"value":"h"}]})"},
      {"BotSettings 404", {{"/v1/kessrin/api/settings/node", FakeReply::json(404, "")}},
       [](Api& a) {
         // A 404 is not an error for this operation: it gives default settings, with partner false
         // and no clients, printed as "00". A 403, in the next row, is still reported.
         return outcome<BotSettings>(a.bot_settings(),
                                     [](auto& s) { return std::to_string(s.partner) + std::to_string(s.clients.size()); });
       },
       "00", "GET", "/v1/kessrin/api/settings/node", "", ""},
      {"BotSettings 403", {{"/v1/kessrin/api/settings/node", FakeReply::json(403, "")}},
       [](Api& a) { return outcome<BotSettings>(a.bot_settings(), [](auto&) { return "ok"; }); },
       "error: japi: GetEx: request []: access denied", "GET", "/v1/kessrin/api/settings/node", "", ""},
      {"BotSettings normalised",
       {{"/v1/kessrin/api/settings/node",
         ok(R"({"status":200,"body":{"partner":true,"clients":{"a":{"client_id":1,"applications":[3,1],"all_applications":true,"acl_list":["z","a"]},"b":{"applications":[3,1]}}}})")}},
       [](Api& a) {
         // The settings are normalised as they are decoded. Client "a" has all_applications, so
         // its list [3,1] is emptied; the list of "b" is sorted to [1,3], and the access list
         // ["z","a"] to ["a","z"].
         return outcome<BotSettings>(a.bot_settings(), [](auto& s) {
           const auto& ca = s.clients.at("a");
           const auto& cb = s.clients.at("b");
           return Json(ca.apps).dump() + Json(ca.acl_list).dump() + Json(cb.apps).dump();
         });
       },
       R"([]["a","z"][1,3])", "GET", "/v1/kessrin/api/settings/node", "", ""},
      {"BotRequests 200 fails", {{"/v2/kessrin/api/requests", ok(R"({"status":200,"body":{}})")}},
       [](Api& a) { return body_text(a.bot_requests({}, {BotRequest{}}, false)); },
       "error: unexpected HTTP response status code 200", "POST", "/v2/kessrin/api/requests", "", "*"},
      {"BotRequests 201", {{"/v2/kessrin/api/requests", ok(R"({"status":201,"body":{"n":1}})")}},
       [](Api& a) {
         // This operation wants 201 inside the reply. The row above shows that a 200, the success
         // value elsewhere, is an error here.
         BotRequest r;
         r.ip = "1.2.3.4";
         r.node_port = 8080;
         return body_text(a.bot_requests({}, {r}, false));
       },
       R"({"n":1})", "POST", "/v2/kessrin/api/requests", "", "*"},
      {"SessionIdent",
       {{"/v4/clients/7/api_sessions/identifications/node",
         ok(R"({"status":200,"body":{"partner_schema":true,"default":[{"rules":[{"points":{"a":["header","X"]},"priority":2}]}],"clients":{}}})")}},
       [](Api& a) {
         // std::to_string prints the boolean as 1. A point is kept as raw JSON, so its array comes
         // back exactly as it was sent.
         return outcome<SessionIdentResponse>(a.session_ident(7), [](auto& r) {
           return std::to_string(r.partner) + r.default_configs[0].rules[0].points.at("a").dump();
         });
       },
       R"(1["header","X"])", "GET", "/v4/clients/7/api_sessions/identifications/node", "", ""},
      {"SessionExport",
       {{"/v4/clients/7/api_sessions/export_configs/node",
         ok(R"({"status":200,"body":{"clients":{"c":{"client_id":7,"configs":[{"rules":[{"point":null,"sensitive":true}]}]}}}})")}},
       [](Api& a) {
         return outcome<SessionExportResponse>(a.session_export(7), [](auto& r) {
           // A null point decodes to an empty one, and the rule with its other fields is kept.
           auto& rule = r.clients.at("c").configs[0].rules[0];
           return std::to_string(rule.sensitive) + (rule.point ? "point" : "nopoint");
         });
       },
       "1nopoint", "GET", "/v4/clients/7/api_sessions/export_configs/node", "", ""},
      {"JWTSettings",
       {{"/v2/jwt/settings", ok(R"({"status":200,"body":{"partner":false,"clients":{"x":{"client_id":2,"detect_rate":0.25}}}})")}},
       [](Api& a) {
         // The rate 0.25 is printed with six decimals by std::to_string.
         return outcome<JWTSettingsResponse>(a.jwt_settings(),
                                             [](auto& r) { return std::to_string(r.clients.at("x").detect_rate); });
       },
       "0.250000", "GET", "/v2/jwt/settings", "", ""},
      {"SendJWTWeak", {},
       [](Api& a) {
         // Unset texts are sent as empty texts (0xa0), the unset client id as 0 and the unset
         // headers as nil. The expected bytes contain a zero, so the literal needs its length of
         // 73. A letter such as the "d" of "domain" is written as \x64, because a hex escape would
         // otherwise swallow it as one more digit.
         JWTWeak w;
         w.alg = "HS256";
         return body_text(a.send_jwt_weak(w));
       },
       "{}", "POST", "/v2/jwt/weak", "",
       std::string("\x86\xa9parameter\xa0\xb1status_code_group\xa0\xa6\x64omain\xa0\xa3\x61lg\xa5HS256\xa9\x63lient_id"
                   "\x00\xab\x6awt_headers\xc0",
                   73)},
      {"SendJWTCompromised", {},
       [](Api& a) {
         // The body is not compared in this row; it covers the path, the method and the empty
         // reply.
         JWTCompromised c;
         c.compromised_key = "k";
         return body_text(a.send_jwt_compromised(c));
       },
       "{}", "POST", "/v2/jwt/compromised", "", "*"},
      {"GetAllMarkers",
       {{"/v1/objects/client/marker", ok(R"({"status":200,"body":[{"id":1,"poolid":null},{"id":2,"poolid":4}]})")}},
       [](Api& a) {
         // A standing reply of two markers to pages of three: one page.
         return outcome<std::vector<Marker>>(a.get_all_markers(7, 3), [](auto& m) {
           // The result "2-4" reads as 2 markers, a null pool id on the first and 4 on the second.
           return std::to_string(m.size()) + (m[0].pool_id ? "p" : "-") + std::to_string(m[1].pool_id.value_or(0));
         });
       },
       "2-4", "POST", "/v1/objects/client/marker", "", R"({"filter":{"clientid":7},"limit":3,"offset":0})"},
  };
  for (const Case& c : cases) {
    // A new server and client for each row, so that requests and standing replies do not carry
    // over to the next one.
    FakeCloud fake;
    for (auto& [path, reply] : c.replies) fake.standing(path, reply);
    Client client(fake);
    EXPECT_EQ(c.call(*client.api), c.want) << c.name;
    auto seen = fake.requests();
    // Arguments refused by the client itself must not reach the network.
    if (c.method.empty()) {
      EXPECT_TRUE(seen.empty()) << c.name;
      continue;
    }
    // Has to stop the test here, as back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty()) << c.name;
    const auto& last = seen.back();
    EXPECT_EQ(last.method, c.method) << c.name;
    EXPECT_EQ(last.path, c.path) << c.name;
    // The check is skipped for "*"; an empty string, by contrast, requires that there is no query
    // at all.
    if (c.query != "*") {
      EXPECT_EQ(last.query, c.query) << c.name;
    }
    if (c.body != "*") {
      EXPECT_EQ(last.body, c.body) << c.name;
    }
  }
}

// With the last argument true the requests are sent as gzip. The data is then declared as plain
// bytes in the content type and not through a content encoding, so both headers are checked.
TEST(Endpoints, BotRequestsCompressed) {
  FakeCloud fake;
  fake.standing("/v2/kessrin/api/requests", ok(R"({"status":201,"body":{}})"));
  Client client(fake);
  RetryStatistics stats;
  BotRequest r;
  r.ip = "10.0.0.1";
  // The first argument carries the caller's context together with a pointer to its statistics,
  // which have to live until the call returns.
  ASSERT_TRUE(client.api->bot_requests({Context(), &stats}, {r}, true).ok());
  EXPECT_EQ(stats.attempts.size(), 1u);  // the caller's statistics see the attempt
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(seen[0].body.substr(0, 2), "\x1f\x8b");  // gzip, no content encoding
  EXPECT_FALSE(seen[0].has_header("content-encoding"));
}

// Pages are read until one holds fewer markers than the limit. With a limit of 2, the first page
// is full and the second, with one marker, is the last.
TEST(Endpoints, GetAllMarkersPagesUntilAShortPage) {
  FakeCloud fake;
  // Scripted replies are played in order, one for each request, so the two requests get different
  // pages.
  fake.script("/v1/objects/client/marker", {ok(R"({"status":200,"body":[{"id":1},{"id":2}]})"),
                                            ok(R"({"status":200,"body":[{"id":3}]})")});
  Client client(fake);
  auto all = client.api->get_all_markers(7, 2);
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].id, 3);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The second request starts at offset 2, the number of markers already read.
  EXPECT_EQ(seen[1].body, R"({"filter":{"clientid":7},"limit":2,"offset":2})");
}

// The batch is told its number of hits beforehand and must receive exactly that many before it can
// be sent, once.
TEST(Endpoints, HitsBatch) {
  FakeCloud fake;
  fake.standing("/v1/objects/hit/create", ok(R"({"status":200,"body":{"taken":3}})"));
  Client client(fake);
  // More than 31 bytes, so its length no longer fits in the type byte and takes the form 0xd9 with
  // one length byte.
  std::string big(40, 'h');
  {
    HitsExporter batch(*client.api, 3);
    ASSERT_TRUE(batch.add_hit("a").ok());
    // An empty hit is valid and counts as one of the three.
    ASSERT_TRUE(batch.add_hit("").ok());
    ASSERT_TRUE(batch.add_hit(big).ok());
    // The refused fourth hit does not spoil the batch: the export below still sends the first
    // three.
    EXPECT_FALSE(batch.add_hit("x").ok());  // beyond n
    auto r = batch.export_batch();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->dump(), R"({"taken":3})");
    // A batch can be exported once. The single request counted below shows that the second try
    // sent nothing.
    EXPECT_FALSE(batch.export_batch().ok());  // spent
  }
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("content-type"), "application/msgpack");
  // Reads as a map of one key, "hits", with an array of 3 (0x93): "a", the empty text 0xa0, then
  // 0xd9 0x28 for the 40 bytes of `big`. The literal is split before "a", which would otherwise be
  // read as another hex digit.
  EXPECT_EQ(seen[0].body, std::string("\x81\xa4hits\x93\xa1" "a\xa0\xd9\x28", 12) + big);
  // A batch short of n hits is refused before anything is sent.
  HitsExporter shorter(*client.api, 2);
  ASSERT_TRUE(shorter.add_hit("a").ok());
  auto refused = shorter.export_batch();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "japi: hits batch holds 1 of 2 hits");
  // Still the one request of the first batch.
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace jorvane::svc::japi

namespace jorvane::svc::japi {
namespace {

// Replies that once overran a decoder: deep nesting (recursive parsers and
// copies) and MessagePack counts that wrap msgpuck's own check.
TEST(Decoders, HostileReplies) {
  // Well-formed JSON, 200 levels deep: the limit of 128 levels is the sole reason to refuse it.
  std::string deep_json = std::string(200, '[') + std::string(200, ']');
  auto j = parse_json(deep_json);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().text(), "japi: decoding reply: nested deeper than 128 levels");
  EXPECT_TRUE(parse_json(R"(["[[[[", "\"[[["])").ok());  // brackets inside texts do not count
  // 200 arrays of one element, each inside the other, with the number 1 in the innermost.
  std::string deep_mp(200, '\x91');
  deep_mp += '\x01';
  // An array of six whose third element claims 0xdd909290 elements, over 3.7 billion, with a
  // handful of bytes left to hold them.
  const std::string wrapped("\x96st\xdd\xdd\x90\x92\x90\x92\x01\xa1x", 13);
  // Besides the two above: a map that breaks off after its first key, and empty input.
  for (const std::string& bad : {deep_mp, wrapped, std::string("\x82\xa6status", 8), std::string()}) {
    auto r = decode_sync_counters(bad);
    EXPECT_FALSE(r.ok());
  }
  // A small well-formed reply must still pass. It has no status, and that alone does not make it
  // fail.
  EXPECT_TRUE(decode_sync_counters(std::string("\x81\xa4\x62ody\x81\xa4\x62ola\x91\x90", 14)).ok());
  // Kinds: a list where a record belongs fails the whole reply.
  UserResponse u;
  EXPECT_FALSE(decode(Json::parse(R"([1])"), &u).ok());
  APISpecsResponse specs;
  // The error names the innermost field of the wrong kind, `file`, and not the list it sits in.
  EXPECT_EQ(decode(Json::parse(R"({"items":[{"file":"x"}]})"), &specs).error().text(),
            "japi: decoding file: expected object, got string");
  IPFeedResponse feed;
  // A fraction where an integer belongs is refused, not rounded.
  EXPECT_FALSE(decode(Json::parse(R"({"size":1.5})"), &feed).ok());
  NodeDataResponse nd;
  // 4294967296 is 2^32, one more than 32 bits can hold: it must fail and not wrap to 0.
  EXPECT_FALSE(decode(Json::parse(R"({"attack_stamp_catalog":{"version":4294967296}})"), &nd).ok());
}

}  // namespace
}  // namespace jorvane::svc::japi
