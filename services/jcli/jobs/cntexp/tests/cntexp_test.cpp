// The counter export job: the rows it converts and skips; then the job in
// process against the real jstore and the fake cloud: counters fed by
// stored requests arrive as MessagePack maps with their kinds, rows
// without a partner client carry the account's client uuid, nothing is
// read without a client uuid, and a short read pauses the poller.
#include <gtest/gtest.h>

#include <set>

#include "export_road.h"
#include "jobs/cntexp/cntexp_job.h"
#include "stream_builder.h"

namespace jorvane::jcli::cntexp {
namespace {

using namespace std::chrono_literals;
using svc::testing::FakeReply;
using testing::ExportRoad;
using sreq_test::W;
namespace mp = svc::mp;

constexpr char kCounterPath[] = "/v3/brute/counter";
constexpr char kAccountUuid[] = "acc0-uuid";
const std::string kIp4("\x0a\x00\x00\x07", 4);

// ---- rows ----

TEST(CntexpRows, Conversion) {
  struct Row {
    const char* name;
    std::string row;
    std::optional<std::string> want;  // "name pool cluster time count client", none: skipped
  } rows[] = {
      {"unsigned application", sreq_test::enc([](W& w) { w.arr(7).s("b").u(5).u(0).s(kIp4).u(30).u(2).s("p"); }),
       "b 5 0 30 2 p"},
      {"application -1, no partner", sreq_test::enc([](W& w) { w.arr(7).s("b").i(-1).u(0).s(kIp4).u(30).u(1).s(""); }),
       "b -1 0 30 1 acc0-uuid"},
      {"no integers: -1", sreq_test::enc([](W& w) { w.arr(7).s("b").nil().s("0").s(kIp4).u(30).u(1).s("p"); }),
       "b -1 -1 30 1 p"},
      {"a longer row", sreq_test::enc([](W& w) { w.arr(8).s("b").u(1).u(0).s(kIp4).u(30).u(1).s("p").u(9); }),
       "b 1 0 30 1 p"},
      {"six elements", sreq_test::enc([](W& w) { w.arr(6).s("b").u(1).u(0).s(kIp4).u(30).u(1); }), std::nullopt},
      {"not a list", sreq_test::enc([](W& w) { w.s("b"); }), std::nullopt},
      {"name a number", sreq_test::enc([](W& w) { w.arr(7).u(1).u(1).u(0).s(kIp4).u(30).u(1).s("p"); }), std::nullopt},
      {"time a text", sreq_test::enc([](W& w) { w.arr(7).s("b").u(1).u(0).s(kIp4).s("30").u(1).s("p"); }),
       std::nullopt},
      {"negative count", sreq_test::enc([](W& w) { w.arr(7).s("b").u(1).u(0).s(kIp4).u(30).i(-2).s("p"); }),
       std::nullopt},
      {"partner nil", sreq_test::enc([](W& w) { w.arr(7).s("b").u(1).u(0).s(kIp4).u(30).u(1).nil(); }), std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    mp::Reader rd(r.row);
    auto v = rd.next();
    ASSERT_TRUE(v.ok());
    std::optional<Counter> c = convert_to_counter(*v, kAccountUuid);
    ASSERT_EQ(c.has_value(), r.want.has_value());
    if (!c) continue;
    EXPECT_EQ(c->Ip, kIp4);
    EXPECT_EQ(c->Name + " " + std::to_string(c->PoolId) + " " + std::to_string(c->ClusterId) + " " +
                  std::to_string(c->Time) + " " + std::to_string(c->Count) + " " + c->ClientUUID,
              *r.want);
  }
  // The skipped row as its error line shows it: raw bytes replaced.
  mp::Reader rd(rows[5].row);
  EXPECT_EQ(row_text(*rd.next()), R"("b")");
  std::string odd = sreq_test::enc([](W& w) { w.arr(2).s("\xff").u(1); });
  mp::Reader rd2(odd);
  EXPECT_EQ(row_text(*rd2.next()), "[\"\xEF\xBF\xBD\",1]");
}

// ---- against the real store and the fake cloud ----

std::string user_reply(const std::string& client_uuid) {
  return nlohmann::json{{"status", 200}, {"body", {{"clientid", 7}, {"client_uuid", client_uuid}, {"id", 1}}}}.dump();
}

// A stored request feeding counters: its tags, status and start time.
std::string counted_request(std::optional<uint64_t> app, const std::string& brute, const char* status,
                            const std::string& bola = "", const std::string& partner = "") {
  std::map<size_t, std::string> f;
  f[5] = sreq_test::enc([](W& w) { w.s(kIp4); });
  f[9] = sreq_test::enc([](W& w) { w.u(1700000025); });
  f[11] = sreq_test::enc([&](W& w) { w.s(status); });
  f[15] = sreq_test::enc([](W& w) { w.u(0); });
  f[27] = sreq_test::enc([&](W& w) {
    uint32_t n = 1 + (app ? 1 : 0) + (!bola.empty() ? 1 : 0) + (!partner.empty() ? 1 : 0);
    w.map(n).s("brute_counter").s(brute);
    if (app) w.s("applications").u(*app);
    if (!bola.empty()) w.s("bola_counter").s(bola);
    if (!partner.empty()) w.s("partner_client_uuid").s(partner);
  });
  return sreq_test::request_bytes(17, 39, f);
}

// Every counter map posted, in order, as "name pool cluster time count
// client", and the kinds of the first one's values by key.
std::vector<std::string> posted(const ExportRoad& road, std::vector<std::string>* keys = nullptr) {
  std::vector<std::string> out;
  for (const svc::testing::Recorded& r : road.cloud().requests_to(kCounterPath)) {
    EXPECT_EQ(r.header("content-type"), "application/msgpack");
    mp::Reader rd(r.body);
    auto top = rd.next();
    if (!top.ok()) continue;
    nlohmann::json j = ExportRoad::to_json(*top);
    for (const auto& c : j["brute_counters"]) {
      out.push_back(c["name"].get<std::string>() + " " + std::to_string(c["pool_id"].get<int64_t>()) + " " +
                    std::to_string(c["clusterid"].get<int64_t>()) + " " + std::to_string(c["time"].get<uint64_t>()) +
                    " " + std::to_string(c["count"].get<uint64_t>()) + " " + c["client_uuid"].get<std::string>());
      EXPECT_EQ(c["ip"], kIp4);
    }
    if (keys && keys->empty()) {
      mp::Elements kv(*top);
      mp::Value k, list;
      kv.next(&k);
      kv.next(&list);
      mp::Elements items(list);
      mp::Value first;
      items.next(&first);
      mp::Elements fkv(first);
      mp::Value fk, fv;
      while (fkv.next(&fk) && fkv.next(&fv))
        keys->push_back(std::string(*fk.as_str()) + ":" + std::string(mp::type_name(fv.kind())) + ":" +
                        std::to_string(static_cast<unsigned char>(fv.data[0])));
    }
  }
  return out;
}

struct RunningJob : testing::JobRun<Job> {
  RunningJob(ExportRoad& road, Args args, svc::Registry* registry = nullptr)
      : JobRun(road, kJobName, with_defaults(std::move(args)), registry) {}
  static Args with_defaults(Args args) {
    args.insert(args.begin(), "-cnt-poll-restart-time=200ms");
    return args;
  }
};

// Brute counters of every request, dirbust of the 404 ones, bola where
// named; one read, one post of MessagePack maps with the seven keys.
TEST(CntexpRoad, CountersArriveWithTheirKinds) {
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  road.cloud().standing("/v1/user", FakeReply::json(200, user_reply(kAccountUuid)));
  auto c = road.client();
  ASSERT_TRUE(c);
  road.add_request(*c, counted_request(5, "login", "200", "", "p1"));
  road.add_request(*c, counted_request(std::nullopt, "", "404"));
  road.add_request(*c, counted_request(5, "login", "403", "obj", "p1"));
  RunningJob run(road, {"-cnt-sender-flush-time=50ms"});
  ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().stats().apiCountersSent.load() == 4; }));
  std::vector<std::string> keys;
  std::vector<std::string> got = posted(road, &keys);
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            (std::multiset<std::string>{"login 5 0 1700000010 2 p1", "obj 5 0 1700000010 1 p1",
                                        " -1 0 1700000010 1 acc0-uuid", "dirbust -1 0 1700000010 1 acc0-uuid"}));
  EXPECT_EQ(road.cloud().requests_to(kCounterPath).size(), 1u);
  ASSERT_EQ(keys.size(), 7u);
  const char* const names[] = {"name:", "pool_id:", "clusterid:", "ip:", "time:", "count:", "client_uuid:"};
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].rfind(names[i], 0), 0u) << keys[i];
  // The shortest forms: clusterid a positive fixint 0, ip a fixstr of 4 bytes.
  EXPECT_EQ(keys[2], "clusterid:uint64:0");
  EXPECT_EQ(keys[3], "ip:string:164");
  EXPECT_EQ(keys[4].rfind("time:uint64:206", 0), 0u);  // uint 32
  EXPECT_EQ(run.job().stats().tarantoolCounters.load(), 4u);
  EXPECT_EQ(run.job().stats().apiCountersFailed.load(), 0u);

  // pool_id -1 as a negative fixint.
  bool minus_one = false;
  for (const svc::testing::Recorded& r : road.cloud().requests_to(kCounterPath))
    minus_one = r.body.find(std::string("\xa7pool_id\xff", 9)) != std::string::npos;
  EXPECT_TRUE(minus_one);
}

// Without a client uuid in the account's record nothing is read: the
// counters stay in the store and the run fails with code 7.
TEST(CntexpRoad, NoClientUuidNothingRead) {
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  road.cloud().standing("/v1/user", FakeReply::json(200, user_reply("")));
  auto c = road.client();
  ASSERT_TRUE(c);
  road.add_request(*c, counted_request(5, "login", "200"));
  svc::Registry reg;
  {
    RunningJob run(road, {"-cnt-sender-flush-time=50ms"}, &reg);
    const std::string metric = "jorvane_jcli_job_error{component=\"cntexp\",code=\"7\"}";
    ASSERT_TRUE(ExportRoad::eventually([&] { return reg.expose().find(metric) != std::string::npos; }))
        << reg.expose();
    EXPECT_EQ(run.job().stats().tarantoolCounters.load(), 0u);
  }
  std::string read;
  mp::Writer(read).array(1).uint(100);
  auto rows = c->call("jorvane.counter.read", read);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->data().count().value_or(0), 1u);
  EXPECT_TRUE(road.cloud().requests_to(kCounterPath).empty());
}

// A full read is followed by the next at once; a short one pauses for the
// flush time, and what arrives meanwhile stays in the store.
TEST(CntexpRoad, ShortReadPauses) {
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  road.cloud().standing("/v1/user", FakeReply::json(200, user_reply(kAccountUuid)));
  auto c = road.client();
  ASSERT_TRUE(c);
  for (const char* name : {"a", "b", "c"}) road.add_request(*c, counted_request(1, name, "200"));
  RunningJob run(road, {"-cnt-select-size=2", "-cnt-batch-size=1", "-cnt-sender-flush-time=1h", "-cnt-senders=1"});
  ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().stats().apiCountersSent.load() == 3; }));
  EXPECT_EQ(road.cloud().requests_to(kCounterPath).size(), 2u);
  road.add_request(*c, counted_request(1, "d", "200"));
  std::string read;
  mp::Writer(read).array(1).uint(100);
  auto rows = c->call("jorvane.counter.read", read);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->data().count().value_or(0), 1u);
  EXPECT_EQ(run.job().stats().tarantoolCounters.load(), 3u);
}

}  // namespace
}  // namespace jorvane::jcli::cntexp
