// The two statistics jobs in the real jcli binary against the real jstore:
// blocked-request records merged in each kind arrive with their sums,
// counters fed by stored requests arrive with the store's counts, and
// after a jstore restart both jobs reconnect while the acknowledgement of
// a batch read from the old instance is not sent to the new one.
#include <gtest/gtest.h>

#include <map>

#include "export_road.h"
#include "stream_builder.h"

namespace jorvane::jcli {
namespace {

using namespace std::chrono_literals;
using svc::testing::FakeReply;
using testing::ExportRoad;
using sreq_test::W;
namespace mp = svc::mp;

constexpr char kStatPath[] = "/v2/attacks/blocked/stat";
constexpr char kCounterPath[] = "/v3/brute/counter";
constexpr char kShortAck[] = "blockedStatStorage:\n  ackPeriod: 1\n  cleanupPeriod: 1\n";

// One record map: the common keys and one of the kind's.
std::string record(int64_t app, uint64_t hits, const std::vector<std::pair<std::string, std::string>>& kind) {
  std::string r;
  mp::Writer w(r);
  // The map header carries the final entry count: four common keys plus those of the kind, so a
  // record with a rule, an attack type and a domain has 7 and a plain one has 4.
  w.map(static_cast<uint32_t>(4 + kind.size())).str("client_uuid").str("c").str("application_id").integer(app)
      .str("timestamp").uint(120).str("hit_count").uint(hits);
  for (const auto& [k, v] : kind) w.str(k).str(v);
  return r;
}

void merge(svc::StoreClient& c, const std::vector<std::string>& records) {
  std::string t;
  mp::Writer w(t);
  w.array(1).array(static_cast<uint32_t>(records.size()));
  // The records are already encoded by record(), so their bytes are appended as they are; writing
  // them as strings would wrap them in another value.
  for (const std::string& r : records) w.raw(r);
  auto r = c.call("jorvane.blocked_stat.merge", t);
  ASSERT_TRUE(r.ok()) << r.error().text();
}

// Hits per (application, kind text) over every post the fake answered 200.
std::map<std::string, uint64_t> stat_sums(const ExportRoad& road) {
  std::map<std::string, uint64_t> out;
  for (const svc::testing::Recorded& r : road.cloud().requests_to(kStatPath)) {
    // With exceptions turned off, a body that is not JSON yields a discarded value, which the
    // object check on the next line skips.
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) continue;
    for (nlohmann::json b : body["buckets"]) {
      uint64_t hits = b["hit_count"].get<uint64_t>();
      // Removing these keys leaves the application and the kind as the map key, for example
      // {"application_id":1,"domain":"d"}. Plain json sorts its keys, so equal buckets give equal
      // text and their hits add up across posts.
      for (const char* k : {"hit_count", "timestamp", "client_uuid"}) b.erase(k);
      out[b.dump()] += hits;
    }
  }
  return out;
}

// Counts per counter name over every counter post.
std::map<std::string, uint64_t> counter_sums(const ExportRoad& road) {
  // Counter posts are msgpack, unlike the JSON statistics posts. Each key joins the counter name
  // and the client uuid, as in "login/acc".
  std::map<std::string, uint64_t> out;
  for (const svc::testing::Recorded& r : road.cloud().requests_to(kCounterPath)) {
    mp::Reader rd(r.body);
    auto top = rd.next();
    if (!top.ok()) continue;
    const nlohmann::json body = ExportRoad::to_json(*top);
    for (const auto& c : body["brute_counters"])
      out[c["name"].get<std::string>() + "/" + c["client_uuid"].get<std::string>()] += c["count"].get<uint64_t>();
  }
  return out;
}

// Builds a stored request that feeds the named brute counter, and a second counter too when bola
// is given. The map size, 2 or 3, has to follow that choice.
std::string counted_request(const std::string& brute, const char* status, const std::string& bola = "") {
  std::map<size_t, std::string> f;
  f[11] = sreq_test::enc([&](W& w) { w.s(status); });
  f[15] = sreq_test::enc([](W& w) { w.u(0); });
  f[27] = sreq_test::enc([&](W& w) {
    w.map(bola.empty() ? 2 : 3).s("brute_counter").s(brute).s("applications").u(3);
    if (!bola.empty()) w.s("bola_counter").s(bola);
  });
  return sreq_test::request_bytes(17, 39, f);
}

// Runs in three stages: both jobs deliver the expected sums; the store restarts while a post is
// held open, and the late acknowledgement is dropped; then both jobs deliver from the new
// instance, and jcli stops with exit code 0.
TEST(StatisticsExportE2E, BothJobsThroughARestart) {
  ExportRoad road;
  ASSERT_TRUE(road.start_store(kShortAck));
  road.write_node_yaml();
  // The client_uuid "acc" in this reply is the suffix of the counter names expected below.
  road.cloud().standing("/v1/user",
                        FakeReply::json(200, R"({"status":200,"body":{"clientid":7,"client_uuid":"acc","id":1}})"));
  auto c = road.client();
  ASSERT_TRUE(c);
  testing::JcliRun jcli(road, {"run", "job:blkexp", "-stat-sender-flush-time=100ms", "-stat-poll-restart-time=200ms",
                               "job:cntexp", "-cnt-sender-flush-time=100ms", "-cnt-poll-restart-time=200ms"});
  merge(*c, {record(1, 2, {{"block_rule_id", "r"}, {"attack_type", "sqli"}, {"domain", "d"}}),
             record(1, 1, {{"attack_type", "xss"}}), record(1, 1, {{"domain", "d"}}), record(1, 1, {{"country", "DE"}}),
             record(1, 1, {{"datacenter", "aws"}}), record(1, 1, {{"proxy_type", "tor"}}), record(2, 5, {})});
  // Sent while jcli is already running, so these may join waiting records or travel in a later
  // post. The sums are the same either way: 2 + 3 = 5 for the rule record and 5 + 1 = 6 for
  // application 2.
  merge(*c, {record(1, 3, {{"block_rule_id", "r"}, {"attack_type", "sqli"}, {"domain", "d"}}),
             record(2, 1, {})});
  // The three requests name "login", giving 3. The one with status 404 accounts for the single
  // "dirbust" count, and the last one also adds 1 to "orders".
  road.add_request(*c, counted_request("login", "200"));
  road.add_request(*c, counted_request("login", "404"));
  road.add_request(*c, counted_request("login", "200", "orders"));
  const std::map<std::string, uint64_t> want_stats = {
      {R"({"application_id":1,"attack_type":"sqli","block_rule_id":"r","domain":"d"})", 5},
      {R"({"application_id":1,"attack_type":"xss"})", 1},
      {R"({"application_id":1,"domain":"d"})", 1},
      {R"({"application_id":1,"country":"DE"})", 1},
      {R"({"application_id":1,"datacenter":"aws"})", 1},
      {R"({"application_id":1,"proxy_type":"tor"})", 1},
      {R"({"application_id":2})", 6},
  };
  const std::map<std::string, uint64_t> want_counters = {{"login/acc", 3}, {"dirbust/acc", 1}, {"orders/acc", 1}};
  ASSERT_TRUE(ExportRoad::eventually([&] { return stat_sums(road) == want_stats; }, 60s))
      << nlohmann::json(stat_sums(road)).dump() << jcli.log();
  ASSERT_TRUE(ExportRoad::eventually([&] { return counter_sums(road) == want_counters; }, 60s))
      << nlohmann::json(counter_sums(road)).dump() << jcli.log();

  // A post the cloud holds while the store restarts: its acknowledgement
  // belongs to the old instance.
  FakeReply slow = FakeReply::json(200, R"({"status":200,"body":{}})");
  // The answer has to stay open until the store has been stopped and started again, so that the
  // acknowledgement meets the new instance.
  slow.delay = 3000ms;
  road.cloud().script(kStatPath, {slow});
  // Taken before the merge, so that one more request than this can be recognised as the held post.
  const size_t posts = road.cloud().requests_to(kStatPath).size();
  merge(*c, {record(9, 1, {{"country", "NL"}})});
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.cloud().requests_to(kStatPath).size() == posts + 1; }))
      << jcli.log();
  c.reset();
  road.stop_store();
  ASSERT_TRUE(road.start_store(kShortAck));
  c = road.client();
  ASSERT_TRUE(c);
  const std::string dropped = "dropped acknowledgements read from another jstore instance";
  // Exactly one drop is expected, as one batch was in flight over the restart. Together with the
  // check for acker errors near the end, it shows that the mismatch does not end the acker.
  ASSERT_TRUE(ExportRoad::eventually([&] { return jcli.count(dropped) == 1; }, 60s)) << jcli.log();

  // Both jobs read the new instance.
  merge(*c, {record(9, 4, {{"country", "SE"}})});
  // The country SE and the counter "after" were not used before, so their sums can come only from
  // the new instance. Indexing the returned map yields 0 while a key is missing, so the waits
  // below simply go on.
  road.add_request(*c, counted_request("after", "200"));
  ASSERT_TRUE(ExportRoad::eventually(
      [&] { return stat_sums(road)[R"({"application_id":9,"country":"SE"})"] == 4; }, 60s))
      << jcli.log();
  ASSERT_TRUE(ExportRoad::eventually([&] { return counter_sums(road)["after/acc"] == 1; }, 60s)) << jcli.log();
  EXPECT_EQ(jcli.count("jstore stats acker done with error"), 0u) << jcli.log();
  EXPECT_EQ(jcli.stop(), 0);
}

}  // namespace
}  // namespace jorvane::jcli
