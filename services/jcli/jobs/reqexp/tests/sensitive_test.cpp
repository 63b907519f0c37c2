// Sensitive data on the export road: the real jstore, the real `jcli run`
// with the stripping and masking jobs loading from the fake cloud, and the
// request export.  Requests carrying a card number in a JSON body, a query
// argument and a header arrive stripped by the served allowlist, with each
// matching value replaced by its mask; no 16-digit run leaves the node.
#include <gtest/gtest.h>

#include <set>

#include "export_road.h"
#include "serializedrequest/serializedrequest.h"
#include "stream_builder.h"

namespace jorvane::jcli::reqexp {
namespace {

using namespace std::chrono_literals;
using svc::testing::FakeReply;
using sreq_test::W;
using sreq_test::enc;
using sreq_test::entry;
using testing::ExportRoad;
using testing::JcliRun;

// Exactly 16 digits, so it matches the served pattern and also trips the digit scan over the
// posted bodies.
const std::string kCard = "4111111111111111";
const std::string kCardMask = "3ac";

// Builds one request with the card in a header, a query argument, the JSON body and the uri. `tag`
// decides whether the export strips it; `marker` travels as the second path element, so the test
// can tell the arrived requests apart.
std::string card_request(const std::string& tag, const std::string& marker) {
  std::map<size_t, std::string> f;
  f[27] = enc([&](W& w) { w.map(2).s("acl_list").s("none").s("detailed_export").s(tag); });
  f[19] = enc([&](W& w) {
    w.arr(2);
    entry(w, nullptr, "api");
    entry(w, nullptr, marker.c_str());
  });
  // Of these three headers only X-CARD is on the served allowlist, so X-OTHER shows what stripping
  // removes.
  f[22] = enc([](W& w) {
    w.map(3).s("HOST");
    entry(w, "Host", "example.com");
    w.s("X-CARD");
    entry(w, "X-Card", kCard.c_str());
    w.s("X-OTHER");
    entry(w, "X-Other", "plain");
  });
  f[23] = enc([](W& w) {
    w.map(1).s("card");
    entry(w, "card", kCard.c_str());
  });
  // The body holds the card twice, in its raw text and in the parsed tree under "pan"; masking
  // just one of them would leave 16 digits in the post.
  f[24] = enc([](W& w) {
    w.map(1).s("0");
    entry(w, nullptr, ("{\"pan\":\"" + kCard + "\"}").c_str(), 0, [](W& w) {
      w.map(1).u(22);
      entry(w, nullptr, nullptr, 0, [](W& w) {
        w.map(1).u(23).map(1).s("pan");
        entry(w, "pan", kCard.c_str());
      });
    });
  });
  f[28] = enc([](W& w) { entry(w, nullptr, ("/api/x?card=" + kCard).c_str()); });
  return sreq_test::request_bytes(17, 39, f);
}

TEST(ReqexpSensitive, StrippedByTheServedAllowlistAndMasked) {
  ExportRoad road;
  road.cloud().standing("/v1/user", FakeReply::json(200, R"({"status":200,"body":{"clientid":9,"uuid":"c","id":1}})"));
  road.cloud().standing("/v1/clients/9/sensitive-data/nodeapi/config/allowlist",
                        FakeReply::json(200, R"({"status":200,"body":{"points":[["header","X-CARD"],
                                                ["post","json_doc","hash","pan"]]}})"));
  // The raw literal keeps both backslashes, and JSON decoding leaves the regex \d{16}.
  road.cloud().standing("/v3/appstructure/pii_recognizer",
                        FakeReply::json(200, R"({"status":200,"body":{"objects":[{"enabled":true,
                          "recognizer_configuration":{"patterns":[{"regex":"\\d{16}"}]}}]}})"));
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  JcliRun jcli(road, {"run", "job:reqexp", "-req-sender-flush-time=100ms", "-req-poll-sleep-time=20ms"},
               {"JORVANE_JCLI__PII__IMPORT_PERIOD=60"});
  // Requests are added only once the allowlist is loaded: under the initial empty list a
  // "disabled" request would lose X-CARD and "pan", which are expected masked below.
  ASSERT_TRUE(ExportRoad::eventually([&] { return jcli.count("loaded 2 whitelisted points") >= 1; }, 60s))
      << jcli.log();
  auto c = road.client();
  const int n = 6;
  for (int i = 0; i < n; ++i) road.add_request(*c, card_request(i % 2 ? "enabled" : "disabled", "m" + std::to_string(i)));
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.queue_stats(*c, "reqexp_all").ack == n; }, 60s)) << jcli.log();

  for (const auto& post : road.cloud().requests_to(testing::kHitsPath)) {
    size_t digits = 0;
    for (char ch : post.body) {
      // Length of the current run of digits, reset by any other character: "a12b" gives 0, 1, 2,
      // 0.
      digits = ch >= '0' && ch <= '9' ? digits + 1 : 0;
      ASSERT_LT(digits, 16u) << "a card number left the node";
    }
  }
  std::vector<std::string> hits = road.hits();
  ASSERT_EQ(hits.size(), static_cast<size_t>(n));
  std::set<std::string> markers;
  for (const std::string& h : hits) {
    auto r = sreq::NewRequest(h);
    ASSERT_FALSE(r.err);
    auto path = r.value.Path();
    ASSERT_EQ(path.value.size(), 2u);
    const std::string marker = path.value[1].String();
    markers.insert(marker);
    // The parity of the marker's last digit recovers the tag given when adding: "m3" was "enabled"
    // and is not stripped, "m4" was "disabled" and is.
    const bool enabled = (marker.back() - '0') % 2 == 1;
    SCOPED_TRACE(marker);
    EXPECT_EQ(r.value.HeaderWithKey("X-CARD").value.String(), kCardMask);  // allowed, then masked
    EXPECT_EQ(r.value.HeaderWithKey("HOST").value.String(), "example.com");
    // Not on the allowlist, so it survives only where stripping is off.
    EXPECT_EQ(r.value.HeaderWithKey("X-OTHER").value.String(), enabled ? "plain" : "");
    auto card = r.value.GetWithKey("card");
    EXPECT_EQ(card.value.String(), enabled ? kCardMask : "");  // the query goes with stripping
    // Present in both modes, since the allowlist names this point; the served list spells the
    // object step "hash", the lookup here "json_obj".
    auto pan = r.value.EntryByPoint(sreq::Point{"post", "json_doc", "json_obj", "pan"});
    ASSERT_FALSE(pan.err);
    EXPECT_EQ(pan.value.String(), kCardMask);
  }
  EXPECT_EQ(markers.size(), static_cast<size_t>(n));  // each once
  EXPECT_EQ(jcli.stop(), 0);
}

}  // namespace
}  // namespace jorvane::jcli::reqexp
