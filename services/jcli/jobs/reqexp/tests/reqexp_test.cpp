// The request export job in process: option maps as the store gets them
// (keys in the order of the JSON object, sorted),
// the environment and flag rows of its configuration, its retry period,
// the tasks without a store or a client; then the job against the real
// jstore and the fake cloud: a batch with one bad request (9 of 10
// exported, 10 acknowledged), masking rules not loaded (nothing
// acknowledged), and the memory budget holding the poller.
#include <gtest/gtest.h>
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <msgpuck.h>

#include <sstream>
#include <thread>

#include "export_road.h"
#include "jobs/pii/pii.h"
#include "jobs/reqexp/reqexp_job.h"
#include "stream_builder.h"

namespace jorvane::jcli::reqexp {
namespace {

using namespace std::chrono_literals;
using testing::ExportRoad;
namespace mp = svc::mp;

const JobInfo& row() { return *queue::registry_row(kJobName); }

CmdLine cmd(Args args) { return CmdLine{"jcli", {{kJobName, std::move(args)}}}; }

// A MessagePack value with the kinds of its numbers: 300u, -1i, 60f.
std::string kinds(const mp::Value& v) {
  switch (v.kind()) {
    case mp::Kind::uint: return std::to_string(*v.as_uint()) + "u";
    case mp::Kind::integer: return std::to_string(*v.as_int()) + "i";
    case mp::Kind::float64: {
      const char* p = v.data;
      double d = mp_decode_double(&p);
      std::ostringstream os;
      os << d << "f";
      return os.str();
    }
    case mp::Kind::str: return std::string(*v.as_str());
    case mp::Kind::boolean: return *v.as_bool() ? "true" : "false";
    case mp::Kind::array:
    case mp::Kind::map: {
      bool is_map = v.kind() == mp::Kind::map;
      std::string out = is_map ? "{" : "[";
      mp::Elements it(v);
      mp::Value e;
      bool first = true, key = true;
      while (it.next(&e)) {
        if (!first) out += is_map && !key ? ":" : " ";
        first = false;
        out += kinds(e);
        if (is_map) key = !key;
      }
      return out + (is_map ? "}" : "]");
    }
    default: return std::string(mp::type_name(v.kind()));
  }
}

std::string register_text(const Job& j) {
  std::string t = register_tuple(kProcessorId, j.processor_options());
  mp::Reader r(t);
  auto v = r.next();
  return v.ok() ? kinds(*v) : "?";
}

TEST(ReqexpOptions, MapsAsTheStoreGetsThem) {
  const std::string base = "[reqexp_all ";
  const std::string filter = " [{attack:true acl_list:[none block grey]}] ";
  struct Row {
    Args args;
    std::string want;  // the register tuple, or the error's text
  } rows[] = {
      {{}, base + "{inactive_ttl:2147483647u tube_options:{ttr:300u}}" + filter + "{}]"},
      {{"-tarantool-processor-options", R"({"tube_options":{"ttr":60}})"},
       base + "{inactive_ttl:2147483647u tube_options:{ttr:60f}}" + filter + "{}]"},
      {{"-tarantool-processor-options", "null", "-tarantool-throttle-options", R"({"percents":5,"threshold":[1.5,-2]})"},
       base + "{inactive_ttl:2147483647u tube_options:{ttr:300u}}" + filter + "{percents:5f threshold:[1.5f -2f]}]"},
      {{"-tarantool-processor-options", R"({"inactive_ttl":7})"},
       base + "{inactive_ttl:7f tube_options:{ttr:300u}}" + filter + "{}]"},
      {{"-tarantool-processor-options", R"({"tube_options":5})"},
       "reqexp: jorvane error in reqexp #6: unexpected tube_options type"},
      {{"-tarantool-processor-options", "{"}, "reqexp: jorvane error in reqexp #4: parsing tarantool processor general options: "},
      {{"-tarantool-throttle-options", "[1]"},
       "reqexp: jorvane error in reqexp #4: parsing tarantool processor throttle options: expected a JSON object"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    auto j = Job::create(row(), cmd(r.args), true);
    if (j.ok()) {
      EXPECT_EQ(register_text(**j), r.want);
    } else {
      EXPECT_EQ(j.error().text().rfind(r.want, 0), 0u) << j.error().text();
    }
  }
}

class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* name : {"JORVANE_APID_ONLY", "JORVANE_JCLI__JOB_MEM_ARENA", "JORVANE_JCLI__REQEXP_SENDERS"})
      unsetenv(name);
    for (auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    vars_ = std::move(vars);
  }
  ~EnvGuard() {
    for (auto& [k, v] : vars_) unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

TEST(ReqexpConfig, EnvironmentThenFlags) {
  testing::TempDir dir;
  testing::write_file(dir / "node.yaml", "");
  const std::string cfg = (dir / "node.yaml").string();
  struct Row {
    std::vector<std::pair<std::string, std::string>> env;
    Args args;
    bool enabled;
    int64_t arena;
    int64_t senders;
  } rows[] = {
      {{}, {}, true, 0, 2},
      {{{"JORVANE_APID_ONLY", "true"}}, {}, false, 0, 2},
      {{{"JORVANE_APID_ONLY", "true"}}, {"-enabled=true"}, true, 0, 2},
      {{{"JORVANE_APID_ONLY", "false"}}, {}, true, 0, 2},
      {{{"JORVANE_APID_ONLY", "false"}}, {"-enabled=false"}, false, 0, 2},
      {{{"JORVANE_JCLI__JOB_MEM_ARENA", "10M"}}, {}, true, kMinJobMemArena, 2},
      {{{"JORVANE_JCLI__JOB_MEM_ARENA", "0"}}, {}, true, 0, 2},
      {{{"JORVANE_JCLI__JOB_MEM_ARENA", "1G"}}, {}, true, 1073741824, 2},
      {{{"JORVANE_JCLI__JOB_MEM_ARENA", "-5"}}, {}, true, -5, 2},
      {{{"JORVANE_JCLI__REQEXP_SENDERS", "4"}}, {"-req-senders=1"}, true, 0, 4},
      {{{"JORVANE_JCLI__REQEXP_SENDERS", "x"}}, {"-req-senders=3"}, true, 0, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args) + " " + (r.env.empty() ? "" : r.env[0].first + "=" + r.env[0].second));
    EnvGuard env(r.env);
    Args args = r.args;
    args.insert(args.begin(), {"-cfg", cfg});
    auto j = Job::create(row(), cmd(args), true);
    ASSERT_TRUE(j.ok()) << j.error().text();
    EXPECT_EQ((*j)->retry_period(), 10s);  // no configuration yet
    ASSERT_TRUE((*j)->init_node_config().ok());
    std::shared_ptr<const NodeConfig> c = (*j)->node_config();
    EXPECT_EQ(c->reqexp.enabled, r.enabled);
    EXPECT_EQ(c->reqexp.job_mem_arena, r.arena);
    EXPECT_EQ((*j)->senders(), r.senders);
    EXPECT_EQ((*j)->retry_period(), r.enabled ? std::chrono::nanoseconds(10s) : std::chrono::nanoseconds(1h));
  }
  auto missing = Job::create(row(), cmd({"-cfg", (dir / "none.yaml").string()}), true);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE((*missing)->init_node_config().ok());  // a missing node.yaml is an error
}

// The early returns of `start`: one-shot only writes node.yaml back, a
// disabled section and the filtering mode skip, an unreadable node.yaml
// fails with code 6.
TEST(ReqexpStart, EarlyReturns) {
  testing::TempDir dir;
  const bool root_without_group = ::getuid() == 0 && ::getgrnam("jorvane") == nullptr;
  struct Row {
    const char* name;
    std::string yaml;  // nullptr-like: empty means no file
    bool daemon;
    Args args;
    std::string want_error;  // empty: success
  } rows[] = {
      {"one-shot", "sub_type: all\n", false, {},
       root_without_group ? "jorvane error in reqexp #2: can't write config file: " : ""},
      {"disabled", "sub_type: all\n", true, {"-enabled=false"}, ""},
      {"filtering", "sub_type: filtering\n", true, {}, ""},
      {"missing", "", true, {}, "jorvane error in reqexp #6: open "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string cfg = (dir / (std::string(r.name) + ".yaml")).string();
    if (!r.yaml.empty()) testing::write_file(cfg, r.yaml);
    Args args = r.args;
    args.insert(args.begin(), {"-cfg", cfg});
    auto j = Job::create(row(), cmd(args), r.daemon);
    ASSERT_TRUE(j.ok());
    // The daemon loop would retry; one run of the work is what is checked.
    svc::Context ctx;
    Status st = r.daemon ? (*j)->start_once_for_test(ctx) : (*j)->start(ctx);
    if (r.want_error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text().rfind(r.want_error, 0), 0u) << st.error().text();
    }
    EXPECT_EQ((*j)->connection(), nullptr);  // nothing started
    EXPECT_EQ((*j)->api(), nullptr);
    if (std::string(r.name) == "one-shot" && !root_without_group) {
      std::ifstream in(cfg);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_NE(text.find("reqexp: {}"), std::string::npos) << text;  // written back whole
    }
  }
}

// Without a store connection or a client: the pieces fail as the skeleton
// says and count what they dropped.
TEST(ReqexpTasks, NoConnectionNoClient) {
  auto j = Job::create(row(), cmd({}), true);
  ASSERT_TRUE(j.ok());
  svc::Context ctx;
  for (Status st : {(*j)->requests_poller_do(ctx), (*j)->requests_acker_do(ctx)}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "jorvane error in reqexp #8: jstore connection is not ready");
  }
  std::vector<RequestDetails> batch(3);
  for (RequestDetails& r : batch) r.Size = 100;
  (*j)->charge_for_test(300);
  (*j)->flush(ctx, batch);
  EXPECT_EQ((*j)->stats().apiRequestsFailed.load(), 3u);
  EXPECT_EQ((*j)->stats().apiRequestsSent.load(), 0u);
  EXPECT_EQ((*j)->memory_used(), 0);  // the budget is given back on failure too
}

// ---- against the real store and the fake cloud ----

std::string attack_request(const std::string& detailed_export, const std::string& marker) {
  using sreq_test::W;
  std::map<size_t, std::string> fields;
  fields[27] = sreq_test::enc([&](W& w) {
    w.map(2).s("acl_list").s("none").s("detailed_export").s(detailed_export);
  });
  fields[23] = sreq_test::enc([&](W& w) {
    w.map(1).s("q");
    sreq_test::entry(w, "q", marker.c_str());
  });
  return sreq_test::request_bytes(17, 39, fields);
}

// Accepted by the store (its head is sound), refused by the stripping: the
// uri it must cut is a number.
std::string unstrippable_request() {
  std::map<size_t, std::string> fields;
  fields[27] = sreq_test::enc([](sreq_test::W& w) { w.map(2).s("acl_list").s("none").s("detailed_export").s("disabled"); });
  fields[28] = sreq_test::enc([](sreq_test::W& w) { w.u(5); });
  return sreq_test::request_bytes(17, 39, fields);
}

struct RunningJob : testing::JobRun<Job> {
  explicit RunningJob(ExportRoad& road)
      : JobRun(road, kJobName,
               {"-req-poll-restart-time=200ms", "-req-poll-sleep-time=20ms", "-req-sender-flush-time=100ms"}) {}
};

TEST(ReqexpRoad, UnstrippableRequestLeftOutTheRestExported) {
  pii::SetReady();
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  auto c = road.client();
  ASSERT_TRUE(c);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 10; ++i)
    ids.push_back(road.add_request(*c, i == 4 ? unstrippable_request() : attack_request("enabled", "m" + std::to_string(i))));
  RunningJob run(road);
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.queue_stats(*c, kProcessorId).ack == 10; }))
      << road.queue_stats(*c, kProcessorId).ack;
  std::vector<std::string> hits = road.hits();
  ASSERT_EQ(hits.size(), 9u);
  EXPECT_EQ(road.cloud().requests_to(testing::kHitsPath).size(), 1u);  // one batch
  EXPECT_EQ(run.job().stats().apiRequestsSent.load(), 9u);
  EXPECT_EQ(run.job().stats().apiRequestsFailed.load(), 1u);
  EXPECT_EQ(run.job().stats().tarantoolAcks.load(), 10u);
  EXPECT_EQ(run.job().stats().tarantoolRequests.load(), 10u);
}

TEST(ReqexpRoad, MaskingRulesNotLoadedFailTheWholeBatch) {
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  auto c = road.client();
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) road.add_request(*c, attack_request("disabled", "x"));
  pii::ResetForTest();
  {
    RunningJob run(road);
    ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().stats().apiRequestsFailed.load() == 3; }));
    EXPECT_TRUE(road.cloud().requests_to(testing::kHitsPath).empty());
    EXPECT_EQ(road.queue_stats(*c, kProcessorId).take, 3u);
    EXPECT_EQ(road.queue_stats(*c, kProcessorId).ack, 0u);
  }
  pii::SetReady();
}

TEST(ReqexpRoad, BudgetHoldsThePoller) {
  pii::SetReady();
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  auto c = road.client();
  ASSERT_TRUE(c);
  EnvGuard env(std::vector<std::pair<std::string, std::string>>{{"JORVANE_JCLI__JOB_MEM_ARENA", "50M"}});
  RunningJob run(road);
  run.job().charge_for_test(kMinJobMemArena);  // as if that much were taken and in flight
  road.add_request(*c, attack_request("enabled", "held"));
  // The poller registers and then waits: the request stays in the queue.
  ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().connection() != nullptr; }));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(road.queue_stats(*c, kProcessorId).take, 0u);
    std::this_thread::sleep_for(10ms);
  }
  run.job().charge_for_test(-kMinJobMemArena);  // the senders finished
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.queue_stats(*c, kProcessorId).ack == 1; }));
  EXPECT_EQ(road.hits().size(), 1u);
  EXPECT_EQ(run.job().memory_used(), 0);
}

}  // namespace
}  // namespace jorvane::jcli::reqexp
