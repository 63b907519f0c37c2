// The credential-stuffing export job: the take replies it reads, the
// option maps it registers with, the pieces without a store or a client;
// then the job in process against the real jstore and the fake cloud:
// only the 10-character prefixes reach the leaked-password check, only
// the requests with a credential that came back whole (same type) are
// exported, each marked once per leaked credential, and a failed check
// exports nothing and counts a code-7 job error.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "export_road.h"
#include "jobs/credstuff/credstuff_job.h"
#include "jobs/pii/pii.h"
#include "stream_builder.h"

namespace jorvane::jcli::credstuff {
namespace {

using namespace std::chrono_literals;
using svc::testing::FakeReply;
using testing::ExportRoad;
using sreq_test::W;
namespace mp = svc::mp;

const JobInfo& row() { return *queue::registry_row(kJobName); }

CmdLine cmd(Args args) { return CmdLine{"jcli", {{kJobName, std::move(args)}}}; }

// ---- take replies ----

TEST(CredstuffTasks, TakeReplies) {
  auto task = [](W& w, uint64_t id, const char* request) {
    w.map(2).s("task_id").u(id).s("request").s(request);
  };
  struct Row {
    const char* name;
    std::string data;
    std::string error;  // empty: the tasks parse
    std::map<uint64_t, std::string> want;
  } rows[] = {
      {"no data", sreq_test::enc([](W& w) { w.arr(0); }), "", {}},
      {"two tasks", sreq_test::enc([&](W& w) {
         w.arr(1).arr(2);
         task(w, 1, "a");
         task(w, 7, "b");
       }),
       "", {{1, "a"}, {7, "b"}}},
      {"no list", sreq_test::enc([](W& w) { w.arr(1).u(5); }), "Invalid response from tarantool", {}},
      {"not a map", sreq_test::enc([](W& w) { w.arr(1).arr(1).u(5); }), "Invalid task", {}},
      {"no id", sreq_test::enc([](W& w) { w.arr(1).arr(1).map(1).s("request").s("a"); }), "Invalid task id", {}},
      {"text id", sreq_test::enc([](W& w) { w.arr(1).arr(1).map(2).s("task_id").s("1").s("request").s("a"); }),
       "Invalid task id", {}},
      {"no request", sreq_test::enc([](W& w) { w.arr(1).arr(1).map(1).s("task_id").u(1); }), "Invalid request", {}},
      {"same id twice", sreq_test::enc([&](W& w) {
         w.arr(1).arr(2);
         task(w, 3, "a");
         task(w, 3, "b");
       }),
       "Task with ID 3 already exists", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    mp::Reader rd(r.data);
    auto v = rd.next();
    ASSERT_TRUE(v.ok());
    Result<Tasks> got = parse_tasks(*v);
    if (r.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), r.error);
    }
  }
}

// ---- options ----

TEST(CredstuffOptions, AlwaysNoAck) {
  struct Row {
    Args args;
    std::string want;  // the options as JSON, or the error's text
  } rows[] = {
      {{}, R"({"inactive_ttl":2147483647,"tube_options":{"mode":"no_ack","ttr":300}})"},
      {{"-tarantool-processor-options", R"({"tube_options":{"mode":"ack","ttr":60}})"},
       R"({"inactive_ttl":2147483647,"tube_options":{"mode":"no_ack","ttr":60.0}})"},
      {{"-tarantool-processor-options", R"({"inactive_ttl":7})"},
       R"({"inactive_ttl":7.0,"tube_options":{"mode":"no_ack","ttr":300}})"},
      {{"-tarantool-processor-options", R"({"tube_options":[]})"},
       "credstuff: jorvane error in credstuff #6: unexpected tube_options type"},
      {{"-tarantool-throttle-options", "5"},
       "credstuff: jorvane error in credstuff #4: parsing tarantool processor throttle options: expected a JSON object"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    auto j = Job::create(row(), cmd(r.args), true);
    if (j.ok()) {
      EXPECT_EQ((*j)->processor_options().general.dump(), r.want);
    } else {
      EXPECT_EQ(j.error().text().rfind(r.want, 0), 0u) << j.error().text();
    }
  }
}

// ---- requests ----

const char kType1[] = "1";

// A 40-character hash made of `c`.
std::string hash_of(char c) { return std::string(40, c); }

struct Cred {
  std::string header;  // the header that carries it
  std::string hash;
  uint64_t type = 1;
};

// A request that says it carries credentials, with the given ones in
// field 35 (each at a header of its own).
std::string cred_request(const std::vector<Cred>& creds) {
  std::map<size_t, std::string> f;
  f[27] = sreq_test::enc([](W& w) {
    w.map(3).s("acl_list").s("none").s("has_credentials").b(true).s("detailed_export").s("disabled");
  });
  f[22] = sreq_test::enc([&](W& w) {
    w.map(static_cast<uint32_t>(1 + creds.size())).s("HOST");
    sreq_test::entry(w, "Host", "example.com");
    for (const Cred& c : creds) {
      w.s(c.header);
      sreq_test::entry(w, c.header.c_str(), "secret");
    }
  });
  f[35] = sreq_test::enc([&](W& w) {
    w.arr(static_cast<uint32_t>(creds.size()));
    for (const Cred& c : creds) {
      w.arr(3).arr(1).arr(3).u(18).s(c.header).b(false);
      w.s(c.hash).u(c.type);
    }
  });
  return sreq_test::request_bytes(17, 39, f);
}

TEST(CredstuffTasks, NoConnectionNoClient) {
  auto j = Job::create(row(), cmd({}), true);
  ASSERT_TRUE(j.ok());
  svc::Context ctx;
  Status st = (*j)->requests_poller_do(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "jorvane error in credstuff #8: jstore connection is not ready");
  // Nothing to check: done before the client is needed.
  EXPECT_TRUE((*j)->requests_sender_do(ctx, {{1, cred_request({})}}).ok());
  st = (*j)->requests_sender_do(ctx, {{2, cred_request({{"X-PASS", hash_of('a')}})}, {3, "not a request"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "jorvane error in credstuff #7: API client is not ready");
  EXPECT_EQ((*j)->stats().requestsFailed.load(), 1u);     // the one that does not decode
  EXPECT_EQ((*j)->stats().requestsProcessed.load(), 3u);  // every task of a take counts
}

// ---- against the real store and the fake cloud ----

struct RunningJob : testing::JobRun<Job> {
  explicit RunningJob(ExportRoad& road, svc::Registry* registry = nullptr)
      : JobRun(road, kJobName, {"-req-poll-restart-time=200ms"}, registry) {}
};

const char kLeakedPath[] = "/v1/leaked/passwords";

// Whether the store knows the job's queue (it fills it only from then on).
bool registered(svc::StoreClient& c) {
  auto r = c.call("jorvane.requests_processing.stats", "\x90");
  return r.ok() && ExportRoad::to_json(r->data())[0][0].contains(kQueueId);
}

// The leaked-password reply: each hash whole under its prefix and type.
std::string leaked_reply(const std::vector<std::pair<std::string, uint64_t>>& leaked) {
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [hash, type] : leaked)
    body[hash.substr(0, kHashPrefix) + ":" + std::to_string(type)].push_back(hash.substr(kHashPrefix));
  body["no type"] = nlohmann::json::array({"x"});
  return nlohmann::json{{"status", 200}, {"body", body}}.dump();
}

// The header names of the credential-stuffing groups of a hit.
std::set<std::string> marked_headers(const sreq::Request& r) {
  std::set<std::string> out;
  sreq::ValuePtr g = r.Field(sreq::kFieldGroupedAttacks);
  if (!g) return out;
  for (const sreq::ValuePtr& group : g->items) {
    EXPECT_EQ(group->items[0]->u, 24u);
    for (const sreq::ValuePtr& vector : group->items[2]->items) {
      const sreq::ValuePtr& point = vector->items[0];
      out.insert(point->items[0]->items[1]->s);
    }
  }
  return out;
}

TEST(CredstuffRoad, OnlyLeakedCredentialsExported) {
  pii::SetReady();
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  const std::string leaked = hash_of('a'), kept = hash_of('b'), other_type = hash_of('c'), both1 = hash_of('d'),
                    both2 = hash_of('e');
  road.cloud().standing(kLeakedPath,
                        FakeReply::json(200, leaked_reply({{leaked, 1}, {other_type, 2}, {both1, 1}, {both2, 1}})));
  auto c = road.client();
  ASSERT_TRUE(c);
  RunningJob run(road);
  ASSERT_TRUE(ExportRoad::eventually([&] { return registered(*c); }));
  road.add_request(*c, cred_request({{"X-PASS", leaked}}));
  road.add_request(*c, cred_request({{"X-PASS", kept}}));
  road.add_request(*c, cred_request({{"X-PASS", other_type, 1}}));
  road.add_request(*c, cred_request({{"X-PASS", "abc"}}));  // too short to check
  road.add_request(*c, cred_request({}));
  road.add_request(*c, cred_request({{"X-ONE", both1}, {"X-TWO", both2}}));
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.cloud().requests_to(testing::kHitsPath).size() >= 1; }));
  ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().stats().requestsProcessed.load() == 6; }));
  EXPECT_EQ(road.queue_stats(*c, kQueueId).take, 6u);
  EXPECT_EQ(run.job().stats().tarantoolRequests.load(), 6u);
  EXPECT_EQ(run.job().stats().requestsFailed.load(), 0u);

  // The check saw prefixes only: one filter per checked credential.
  size_t filters = 0;
  for (const svc::testing::Recorded& post : road.cloud().requests_to(kLeakedPath)) {
    nlohmann::json body = nlohmann::json::parse(post.body);
    for (const nlohmann::json& f : body["filters"]) {
      EXPECT_EQ(f["value"].get<std::string>().size(), kHashPrefix);
      ++filters;
    }
    for (const std::string& h : {leaked, kept, other_type, both1, both2})
      EXPECT_EQ(post.body.find(h), std::string::npos);
  }
  EXPECT_EQ(filters, 5u);

  // Two hits: the leaked one marked once, the double one twice.
  std::vector<std::string> hits = road.hits();
  ASSERT_EQ(hits.size(), 2u);
  std::set<std::set<std::string>> marks;
  for (const std::string& h : hits) {
    auto r = sreq::NewRequest(h);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.AttackTypeLocal(), 0x1000000u);
    marks.insert(marked_headers(r.value));
  }
  EXPECT_EQ(marks, (std::set<std::set<std::string>>{{"X-PASS"}, {"X-ONE", "X-TWO"}}));
}

TEST(CredstuffRoad, FailedCheckExportsNothing) {
  pii::SetReady();
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  testing::ApiKnobs knobs;
  knobs.retry_max = 0;
  road.write_node_yaml(knobs);
  road.cloud().standing(kLeakedPath, FakeReply::json(500, "{}"));
  auto c = road.client();
  ASSERT_TRUE(c);
  svc::Registry reg;
  RunningJob run(road, &reg);
  ASSERT_TRUE(ExportRoad::eventually([&] { return registered(*c); }));
  road.add_request(*c, cred_request({{"X-PASS", hash_of('a')}}));
  const std::string metric = "jorvane_jcli_job_error{component=\"credstuff\",code=\"7\"} 1";
  ASSERT_TRUE(ExportRoad::eventually([&] { return reg.expose().find(metric) != std::string::npos; })) << reg.expose();
  EXPECT_EQ(road.queue_stats(*c, kQueueId).take, 1u);  // gone: the queue does not wait for acknowledgements
  EXPECT_TRUE(road.cloud().requests_to(testing::kHitsPath).empty());
  EXPECT_EQ(run.job().stats().requestsProcessed.load(), 1u);
}

// The registry row in the real binary: `jcli run job:credstuff` exports the
// leaked request, marked, once, and ends with 0 on SIGTERM.
TEST(CredstuffRoad, RealJcliRun) {
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  const std::string leaked = hash_of('f');
  road.cloud().standing("/v1/user", FakeReply::json(200, R"({"status":200,"body":{"clientid":7,"uuid":"c","id":1}})"));
  road.cloud().standing(kLeakedPath, FakeReply::json(200, leaked_reply({{leaked, 1}})));
  auto c = road.client();
  ASSERT_TRUE(c);
  testing::JcliRun jcli(road, {"run", "job:credstuff", "-log-level=info"});
  ASSERT_TRUE(ExportRoad::eventually([&] { return registered(*c); }, 30s)) << jcli.log();
  road.add_request(*c, cred_request({{"X-PASS", hash_of('g')}}));
  road.add_request(*c, cred_request({{"X-PASS", leaked}}));
  // reqexp runs too and exports both through "reqexp_all": the marked hit is ours.
  auto marked = [&] {
    size_t n = 0;
    for (const std::string& h : road.hits()) {
      auto r = sreq::NewRequest(h);
      if (!r.err && r.value.AttackTypeLocal() == 0x1000000u) ++n;
    }
    return n;
  };
  ASSERT_TRUE(ExportRoad::eventually([&] { return marked() == 1; }, 30s)) << jcli.log();
  EXPECT_EQ(road.queue_stats(*c, kQueueId).take, 2u);
  EXPECT_EQ(jcli.log().find(leaked), std::string::npos);
  EXPECT_EQ(jcli.stop(), 0);
}

// An undecodable request is skipped while the others of its take go on; a
// restarted jstore is reconnected, the queue registered again, and what
// comes after is checked and exported.
TEST(CredstuffRoad, UndecodableSkippedRestartSurvived) {
  pii::SetReady();
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  const std::string before = hash_of('a'), after = hash_of('b');
  road.cloud().standing(kLeakedPath, FakeReply::json(200, leaked_reply({{before, 1}, {after, 1}})));
  RunningJob run(road);
  {
    auto c = road.client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(ExportRoad::eventually([&] { return registered(*c); }));
    std::map<size_t, std::string> bad;
    bad[27] = sreq_test::enc([](W& w) { w.map(1).s("has_credentials").b(true); });
    bad[35] = sreq_test::enc([](W& w) { w.map(0); });  // not a list: CredStuffData fails
    road.add_request(*c, sreq_test::request_bytes(17, 39, bad));
    road.add_request(*c, cred_request({{"X-PASS", before}}));
    ASSERT_TRUE(ExportRoad::eventually([&] { return road.hits().size() == 1; }));
    EXPECT_EQ(run.job().stats().requestsFailed.load(), 1u);
  }
  road.stop_store();
  ASSERT_TRUE(road.start_store());
  auto c = road.client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(ExportRoad::eventually([&] { return registered(*c); }, 30s));
  road.add_request(*c, cred_request({{"X-PASS", after}}));
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.hits().size() == 2; }, 30s));
  EXPECT_EQ(road.queue_stats(*c, kQueueId).take, 1u);  // the new store's count
}

}  // namespace
}  // namespace jorvane::jcli::credstuff
