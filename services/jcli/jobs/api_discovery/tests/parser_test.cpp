// The request parser: its filters, the extraction of points, the choice of
// style, sensitive data and authentication, over streams read by the real
// adapter and type parsers that record what they get.
#include <gtest/gtest.h>

#include <thread>

#include "apid_parser.h"
#include "apid_streams.h"
#include "apid_test_parsers.h"

namespace jorvane::apid {
namespace {

using test::EncodeRequest;
using test::RecordingParser;
using test::StreamRequest;

// The baseline passes ValidateHeader as it stands, which the rows that set 200 or PATCH rely on.
// Its last two path elements, action and extension, are empty.
RequestHeader good_header() {
  RequestHeader h;
  h.HTTPCode = 200;
  h.HTTPMethod = "GET";
  h.HTTPHost = "shop.example";
  h.HTTPPath = Path({"", "api", "", ""});
  return h;
}

TEST(ValidateHeaderTest, Rows) {
  struct Row {
    const char* name;
    // Each edit changes one field of a fresh good_header(), so an error can be traced to that
    // field alone.
    std::function<void(RequestHeader&)> edit;
    const char* want;  // "" passes
  } rows[] = {
      {"199", [](RequestHeader& h) { h.HTTPCode = 199; }, "invalid http status code: 199"},
      {"300", [](RequestHeader& h) { h.HTTPCode = 300; }, "invalid http status code: 300"},
      {"200", [](RequestHeader& h) { h.HTTPCode = 200; }, ""},
      {"299", [](RequestHeader& h) { h.HTTPCode = 299; }, ""},
      {"get", [](RequestHeader& h) { h.HTTPMethod = "get"; }, "invalid http method: get"},
      {"HEAD", [](RequestHeader& h) { h.HTTPMethod = "HEAD"; }, "invalid http method: HEAD"},
      {"OPTIONS", [](RequestHeader& h) { h.HTTPMethod = "OPTIONS"; }, "invalid http method: OPTIONS"},
      {"PATCH", [](RequestHeader& h) { h.HTTPMethod = "PATCH"; }, ""},
      {"localhost", [](RequestHeader& h) { h.HTTPHost = "localhost"; }, "invalid http host: localhost"},
      {"localhost port", [](RequestHeader& h) { h.HTTPHost = "localhost:8080"; }, ""},
      {"127.0.0.1 port", [](RequestHeader& h) { h.HTTPHost = "127.0.0.1:8080"; }, "invalid http host: 127.0.0.1:8080"},
      {"127.0.0.1", [](RequestHeader& h) { h.HTTPHost = "127.0.0.1"; }, "invalid http host: 127.0.0.1"},
      // dots are literal and the address whole
      {"10.127.0.0.15", [](RequestHeader& h) { h.HTTPHost = "10.127.0.0.15"; }, ""},
      {"127a0b0c1", [](RequestHeader& h) { h.HTTPHost = "127a0b0c1"; }, ""},
      {"::1", [](RequestHeader& h) { h.HTTPHost = "::1"; }, "invalid http host: ::1"},
      {"long v6", [](RequestHeader& h) { h.HTTPHost = "0:0:0:0:0:0:0:1"; }, "invalid http host: 0:0:0:0:0:0:0:1"},
      {"[::1]:8080", [](RequestHeader& h) { h.HTTPHost = "[::1]:8080"; }, "invalid http host: [::1]:8080"},
      {"1", [](RequestHeader& h) { h.HTTPHost = "1"; }, ""},
      {"jsessionid", [](RequestHeader& h) { h.HTTPPath = Path({"", "app;JSESSIONID=abc", ""}); },
       "invalid path: invalid action: app;jsessionid=abc"},
      {"app.css", [](RequestHeader& h) { h.HTTPPath = Path({"", "app", "css"}); },
       "invalid path: invalid action:app extestion: css"},
      {"app.JS", [](RequestHeader& h) { h.HTTPPath = Path({"", "app", "JS"}); },
       "invalid path: invalid action:app extestion: js"},
      {"x.MAP", [](RequestHeader& h) { h.HTTPPath = Path({"", "x", "MAP"}); },
       "invalid path: invalid action:x extestion: map"},
      // a path of the extension alone has no action to name
      {"only css", [](RequestHeader& h) { h.HTTPPath = Path({"css"}); },
       "invalid path: invalid action: extestion: css"},
      {"/api/js", [](RequestHeader& h) { h.HTTPPath = Path({"", "api", "js", ""}); }, ""},
      {"café", [](RequestHeader& h) { h.HTTPPath = Path({"", "café", "", ""}); }, "invalid path: invalid path: café"},
      {"a%20b", [](RequestHeader& h) { h.HTTPPath = Path({"", "a%20b", ""}); }, "invalid path: invalid path: a%20b"},
      {"a..b", [](RequestHeader& h) { h.HTTPPath = Path({"", "a..b", ""}); }, "invalid path: invalid path: a..b"},
      {"x2.1 a-b c {id}", [](RequestHeader& h) { h.HTTPPath = Path({"", "x2.1", "a-b c", "{id}", ""}); }, ""},
      {"ideographic", [](RequestHeader& h) { h.HTTPPath = Path({"", "a\xe3\x80\x81", ""}); },
       "invalid path: contains invalid part: a\xe3\x80\x81"},
  };
  for (const Row& r : rows) {
    RequestHeader h = good_header();
    r.edit(h);
    Status st = ValidateHeader(h);
    // A passing status is turned into "", so one comparison covers both outcomes, and an
    // unexpected error shows its text beside the row's name.
    EXPECT_EQ(st.ok() ? "" : st.error().text(), r.want) << r.name;
  }
}

TEST(EntryPointFromAnySliceTest, Rows) {
  using sreq::MakeStr;
  using sreq::MakeUint;
  // An integer is an array index and gets no element of its own: it adds "_all" to the element
  // before it. "items" followed by 0 becomes "items_all", so all indexes of an array lead to one
  // point.
  Result<EntryPoint> a = EntryPointFromAnySlice(
      {MakeStr("post"), MakeStr("json_doc"), MakeStr("hash"), MakeStr("items"), MakeUint(0), MakeStr("name")}, "v");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->point, (Point{"post", "json_doc", "hash", "items_all", "name"}));
  // Each integer in a run adds its own suffix, negative ones included, so "a", 0, -1 ends as
  // "a_all_all".
  Result<EntryPoint> nested = EntryPointFromAnySlice({MakeStr("get"), MakeStr("a"), MakeUint(0), sreq::MakeInt(-1)}, "");
  EXPECT_EQ(nested->point, (Point{"get", "a_all_all"}));
  // For a multipart file the point stops after the file's name, which drops "x", and a fixed text
  // takes the place of the uploaded bytes.
  Result<EntryPoint> file = EntryPointFromAnySlice(
      {MakeStr("post"), MakeStr("multipart"), MakeStr("file"), MakeStr("avatar"), MakeStr("x")}, "bytes");
  EXPECT_EQ(file->point, (Point{"post", "multipart", "file", "avatar"}));
  EXPECT_EQ(file->Value, "file_content");
  // A leading integer has no element before it to take the suffix, so it is an error and not an
  // empty point.
  Result<EntryPoint> first = EntryPointFromAnySlice({MakeUint(0)}, "");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "first int point");
  EXPECT_FALSE(EntryPointFromAnySlice({MakeStr("get"), sreq::MakeBool(true)}, "").ok());
}

TEST(MaskValueTest, Rows) {
  struct Row {
    const char* value;
    bool symbols;
    // min_part is the least share that must end up masked, and keep_part the share left readable,
    // split between both ends. With 16 characters and keep_part 0.5, four stay at each end and
    // eight are masked. That share of 0.5 satisfies a min_part of 0.3 but not 0.6, where the
    // result is empty.
    double min_part, keep_part;
    // Unless symbols is set, punctuation stays visible inside the masked stretch. In the last row
    // the literal is split because a hex escape would otherwise take the following b as another
    // digit.
    const char* want;
  } rows[] = {
      {"abcdefghijklmnop", false, 0.3, 0.5, "abcd********mnop"},
      {"abcdefghijklmnop", false, 0.6, 0.5, ""},
      {"ab.cd-ef", false, 0.5, 0.25, "a*.**-*f"},
      {"ab.cd-ef", true, 0.5, 0.25, "a******f"},
      {"ab", false, 0, 1, ""},            // nothing masked: no sample
      {"...", false, 0, 0, ""},           // only symbols, kept
      {"é\xff" "b", true, 0, 0, "***"},   // an invalid byte is one rune
  };
  for (const Row& r : rows) EXPECT_EQ(MaskValue(r.value, r.symbols, r.min_part, r.keep_part), r.want) << r.value;
}

// GoogleTest builds a new fixture for each test, so what the parsers recorded, a forced failure or
// a changed cfg cannot reach the next test.
struct Fixture : ::testing::Test {
  std::shared_ptr<RecordingParser> gql = std::make_shared<RecordingParser>(EntryType::GQL, "gql");
  std::shared_ptr<RecordingParser> rest = std::make_shared<RecordingParser>(EntryType::REST, "");
  std::shared_ptr<RecordingParser> soap = std::make_shared<RecordingParser>(EntryType::SOAP, "xml");
  std::shared_ptr<RecordingParser> grpc = std::make_shared<RecordingParser>(EntryType::GRPC, "grpc_all");
  // Members are initialised in the order they are declared, so the four type parsers must stay
  // above this line, which copies their pointers. The tests keep their own pointers to see which
  // parser was called and with what.
  RequestParser parser{std::make_shared<StreamAdapter>(), gql, rest, soap, grpc};
  Config cfg;

  Fixture() {
    cfg.APIDiscovery.Types = {true, true, true, true};
  }
  // The request goes through its encoded bytes, so the stream adapter runs too. cfg is read at
  // each call, so a test can change it between two parses.
  Result<ParsedRequest> parse(const StreamRequest& s) { return parser.ParseRequest(EncodeRequest(s), cfg); }
  static StreamRequest base() {
    StreamRequest s;
    s.headers = {{"HOST", "shop.example"}};
    s.path = {"api"};
    return s;
  }
  // An empty result means the request was parsed; the tables use "" in the same way for requests
  // that must pass.
  std::string error_of(const StreamRequest& s) {
    Result<ParsedRequest> r = parse(s);
    return r.ok() ? "" : r.error().text();
  }
};

TEST_F(Fixture, Filters) {
  struct Row {
    const char* name;
    // The edit may change the request, the configuration or both. For the attack tag, the type and
    // the value both count: the unsigned 4 is refused, while an unsigned 0 and the string "4"
    // pass.
    std::function<void(StreamRequest&, Config&)> edit;
    // The start of each text tells which stage refused the request: header, tags, extension or
    // point extraction. The scanner header is refused only when it has a value, and the disabled
    // type shows up only during extraction.
    const char* want;
  } rows[] = {
      {"status", [](StreamRequest& s, Config&) { s.status = "404"; },
       "not a valid request header: invalid http status code: 404"},
      {"method", [](StreamRequest& s, Config&) { s.method = "HEAD"; }, "not a valid request header: invalid http method: HEAD"},
      {"host", [](StreamRequest& s, Config&) { s.headers = {{"HOST", "localhost"}}; },
       "not a valid request header: invalid http host: localhost"},
      {"jsessionid", [](StreamRequest& s, Config&) { s.action_name = "app;JSESSIONID=abc"; },
       "not a valid request header: invalid path: invalid action: app;jsessionid=abc"},
      {"attack tag", [](StreamRequest& s, Config&) { s.tags["__attack_type"] = sreq::MakeUint(4); },
       "not a valid request tags: request contains attack type: 4"},
      {"attack tag zero", [](StreamRequest& s, Config&) { s.tags["__attack_type"] = sreq::MakeUint(0); }, ""},
      {"attack tag text", [](StreamRequest& s, Config&) { s.tags["__attack_type"] = sreq::MakeStr("4"); }, ""},
      {"whitelist JSON", [](StreamRequest& s, Config& c) {
         s.action_name = "list";
         // The whitelist holds "json" in lower case, so this row passes only if the case of the
         // extension is ignored.
         s.action_ext = "JSON";
         c.ExtensionWhitelist = std::make_shared<ExtensionWhitelistConfig>(ExtensionWhitelistConfig{true, {"json"}});
       }, ""},
      {"whitelist none", [](StreamRequest&, Config& c) {
         // The base request has no extension, and an enabled whitelist refuses that as well, which
         // is why the expected text ends after the colon.
         c.ExtensionWhitelist = std::make_shared<ExtensionWhitelistConfig>(ExtensionWhitelistConfig{true, {"json"}});
       }, "not an allowed extension: "},
      {"scanner header", [](StreamRequest& s, Config&) { s.headers.push_back({"X-JORVANE-SCANNER-INFO", "1"}); },
       "failed to extract pp: failed to extract response points: extractHeaderPoints: processor: "
       "{[header X-JORVANE-SCANNER-INFO]}"},
      {"scanner header empty", [](StreamRequest& s, Config&) { s.headers.push_back({"X-JORVANE-SCANNER-INFO", ""}); }, ""},
      {"dirbuster", [](StreamRequest& s, Config&) { s.headers.push_back({"USER-AGENT", "DirBuster-1.0"}); },
       "failed to extract pp: failed to extract response points: extractHeaderPoints: processor: {[header USER-AGENT]}"},
      {"rest disabled", [](StreamRequest&, Config& c) { c.APIDiscovery.Types.Rest = false; },
       "failed to extract pp: failed to extract request points: type is not enabled: rest"},
  };
  for (const Row& r : rows) {
    StreamRequest s = base();
    // The edits also write to cfg, so it is rebuilt for each row. Otherwise the whitelist of one
    // row would still be refusing requests in the rows after it.
    cfg = Config{};
    cfg.APIDiscovery.Types = {true, true, true, true};
    r.edit(s, cfg);
    EXPECT_EQ(error_of(s), r.want) << r.name;
  }
}

TEST_F(Fixture, Points) {
  StreamRequest s = base();
  s.points = {
      {{"get", "id"}, "42"},
      {{"get", "empty"}, ""},  // request values are taken even empty
      {{"post", "json_doc", "json_obj", "items", "json_array", "0"}, "a"},
      {{"post", "json_doc", "json_obj", "items", "json_array", "1"}, "b"},
      {{"post", "multipart", "file", "file"}, "PNG..."},
      {{"post", "multipart", "avatar", "header", "CONTENT-TYPE"}, "image/png"},
  };
  // Empty values are treated differently on the two sides: X-EMPTY is dropped from the response
  // headers, while the empty get parameter above is kept.
  s.response_headers = {{"CONTENT-TYPE", "application/json"}, {"X-EMPTY", ""}};
  s.tags["partner_client_uuid"] = sreq::MakeStr("p-1");
  Result<ParsedRequest> r = parse(s);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->PartnerClientUUID, "p-1");
  // last() gives what the REST parser was handed, so the checks below see the points as they were
  // before any type parser worked on them.
  std::optional<RequestInfo> info = rest->last();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Type, EntryType::REST);
  // Flattens one section to lines such as "get/id=42", keeping the order of the points, so the
  // comparisons below check order as well as content.
  auto texts = [&](const char* section) {
    std::vector<std::string> out;
    for (const EntryPoint& p : info->PointsByType[section]) {
      std::string t;
      for (const std::string& e : p.point) t += (t.empty() ? "" : "/") + e;
      out.push_back(t + "=" + p.Value);
    }
    return out;
  };
  EXPECT_EQ(texts("get"), (std::vector<std::string>{"get/id=42", "get/empty="}));
  // The blank body containers were replaced by their first child; the
  // array's elements share one point; the part's header is left out (its
  // blank container stays: nothing replaced it).
  EXPECT_EQ(texts("post"), (std::vector<std::string>{"post/json_doc/json_obj/items/json_array_all=a",
                                                     "post/json_doc/json_obj/items/json_array_all=b",
                                                     "post/multipart/file/file=file_content",
                                                     "post/multipart/avatar="}));
  EXPECT_EQ(texts("response_header"), (std::vector<std::string>{"response_header/CONTENT-TYPE=application/json"}));
  EXPECT_EQ(texts("header"), (std::vector<std::string>{"header/HOST=shop.example"}));
}

TEST_F(Fixture, FirstClaimingDetectorDecides) {
  StreamRequest s = base();
  // Two points here can be claimed, grpc_all under b and gql under c. gRPC wins, although gql is
  // the first type parser given to the constructor.
  s.points = {{{"post", "json_doc", "json_obj", "a"}, "1"},
              {{"post", "json_doc", "json_obj", "b", "json_obj", "grpc_all"}, "2"},
              {{"post", "json_doc", "json_obj", "c", "json_obj", "gql"}, "3"}};
  Result<ParsedRequest> r = parse(s);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(grpc->last());
  // Only the chosen parser is called; the one that lost must have recorded nothing.
  EXPECT_FALSE(gql->last());
  EXPECT_EQ(r->Entries.begin()->first.Type, EntryType::GRPC);
  // Switching off the winning type does not pass the request on to gql or REST: the choice stands
  // and the request fails.
  cfg.APIDiscovery.Types.Grpc = false;
  EXPECT_EQ(error_of(s), "failed to extract pp: failed to extract request points: type is not enabled: grpc");
  rest->fail_with("boom");
  cfg.APIDiscovery.Types.Grpc = true;
  // Only point a is left, which neither marker claims, so the request falls to the REST parser and
  // its forced error comes back behind the prefix.
  s.points.resize(1);
  EXPECT_EQ(error_of(s), "failed to parse request with typeParser: boom");
}

TEST_F(Fixture, SensitiveDataAndAuthentication) {
  StreamRequest s = base();
  s.headers.push_back({"AUTHORIZATION", "Bearer s3cr3t"});
  s.headers.push_back({"COOKIE", "sid=abc"});
  s.points = {{{"get", "email"}, "jane@example.com"}, {{"get", "note"}, "hello"}};
  s.response_headers = {{"SET-COOKIE", "sid=new"}};
  PIIRecogniserRule email{"cloud", true, "g", "email", "EMAIL", {{"e", "[a-z]+@[a-z]+\\.[a-z]+", 0.6}}, {}};
  AdditionalConfig add;
  add.PIIRules.push_back(*NewRecognizer(email));
  // Being listed here is needed for Auth but not enough: SET-COOKIE is listed and still gets none,
  // since it belongs to the response.
  add.AuthParameters.Points = {{"header", "AUTHORIZATION"}, {"header", "COOKIE"}, {"response_header", "SET-COOKIE"}};
  // The blacklist names a point together with an entity; this entry covers all entities, so
  // get/note is not even probed.
  add.PIIBlacklist = {{{"get", "note"}, std::string(kBlacklistEntityAll)}};
  ConfigStore store;
  APIDiscoveryConfig main;
  main.Types = {true, true, true, true};
  main.SensitiveSamples = {true, 20, 70, true};
  store.SetMainConfig(main);
  store.SetAdditionalConfig(add);

  for (double threshold : {0.0, 1.0}) {
    main.PIIDetectionThreshold = threshold;
    store.SetMainConfig(main);
    // The combined configuration has to be fetched again after SetMainConfig, or the parse would
    // use the previous threshold. The rules and points set before the loop still apply in both
    // rounds.
    cfg = store.CloudConfig();
    Result<ParsedRequest> r = parse(s);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::map<std::string, EntryPoint> by;
    // The key is the first two elements of a point, which is unique for the headers and get
    // parameters used here. Deeper points sharing both elements would overwrite each other.
    for (const EntryPoint& p : r->Entries.begin()->second) by[p.point[0] + "/" + p.point[1]] = p;
    // The authentication checks stand outside the branch because they must hold at both
    // thresholds: they do not depend on the search for sensitive data.
    EXPECT_EQ(by["header/AUTHORIZATION"].Auth, "bearer");
    EXPECT_EQ(by["header/COOKIE"].Auth, "cookie_session");
    EXPECT_EQ(by["header/HOST"].Auth, "");  // not an authentication point
    EXPECT_EQ(by["response_header/SET-COOKIE"].Auth, "");
    // The reference stays valid while later lookups add keys, because std::map does not move its
    // elements.
    const EntryPoint& mail = by["get/email"];
    if (threshold == 0) {
      // A threshold of zero turns probing off for every point, including the address that the rule
      // would match.
      for (const auto& [k, p] : by) EXPECT_FALSE(p.PIIProbed) << k;
    } else {
      EXPECT_TRUE(mail.PIIProbed);
      EXPECT_EQ(mail.DiscoveredPII, "EMAIL");
      // The address has 16 characters: two stay at each end and the 12 between them become stars,
      // the @ and the dot included.
      EXPECT_EQ(mail.PIISample, "ja************om");
      EXPECT_FALSE(by["get/note"].PIIProbed);  // blacklisted for all
      // PIIProbed says that a value was examined, not that something was found: the host is probed
      // and yields no entity.
      EXPECT_TRUE(by["header/HOST"].PIIProbed);
      EXPECT_EQ(by["header/HOST"].DiscoveredPII, "");
    }
  }
}

TEST_F(Fixture, ErrorChain) {
  Result<ParsedRequest> r = parser.ParseRequest("\xc0", cfg);
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the decoder's own wording open.
  EXPECT_EQ(r.error().text().rfind("failed to parse request with adapter: failed to parse request with go quiven: ", 0), 0u)
      << r.error().text();
}

TEST_F(Fixture, SharedAcrossThreads) {
  StreamRequest s = base();
  s.points = {{{"get", "id"}, "42"}, {{"post", "json_doc", "json_obj", "name"}, "x"}};
  const std::string bytes = EncodeRequest(s);
  // This single parse, made before any thread starts, is the reference that all later results are
  // compared with.
  Result<ParsedRequest> one = parser.ParseRequest(bytes, cfg);
  ASSERT_TRUE(one.ok());
  constexpr int kThreads = 8, kRounds = 200;
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  // The lambdas refer to locals of this test, so every thread must be joined before the test
  // returns. An ASSERT between here and the join could return early and destroy running threads,
  // which ends the process.
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&] {
      for (int k = 0; k < kRounds; k++) {
        Result<ParsedRequest> r = parser.ParseRequest(bytes, cfg);
        // A failed parse is not counted either, so an error and a differing result both show up as
        // a total below 8 * 200 = 1600.
        if (r.ok() && r->Entries == one->Entries && r->Header == one->Header) same++;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(same.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace jorvane::apid
