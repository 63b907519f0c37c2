// The job api_discovery: its flags through the registry row, and the jcli
// binary end to end with the fake cloud and the real store.
#include <gtest/gtest.h>

#include <thread>

#include "apid_job.h"
#include "fake_cloud.h"
#include "jcli_jerror.h"
#include "jstore_test_harness.h"
#include "svc_metrics.h"

namespace jorvane::apid {
namespace {

using namespace std::chrono_literals;
namespace jt = jstore::testing;

const jcli::JobInfo& row() {
  for (const jcli::JobInfo& r : jcli::job_registry())
    if (r.name == kJobName) return r;
  throw std::runtime_error("no row");
}

Result<jcli::JoberPtr> make(std::vector<std::string> args, bool daemon = true) {
  jcli::CmdLine cl;
  cl.args[kJobName] = std::move(args);
  return row().make(cl, daemon);
}

uint64_t code6() { return (*svc::default_registry().counter(jcli::job_error_metric_name(kJobName, 6)))->get(); }

TEST(JobFlagsTest, Rows) {
  EXPECT_EQ(row().description, "Collects metrics from buffer and sends it as a chunk to api-discovery-server on timer");
  EXPECT_EQ(row().supported_modes, (std::vector<std::string>{"all", "post_analytic"}));
  EXPECT_FALSE(row().supports(jcli::Mode(std::string(jcli::Mode::kFiltering))));

  struct Row {
    std::vector<std::string> args;
    const char* want;  // "" a job; "none" no job; else the error's start
  } rows[] = {
      {{}, ""},
      {{"-enabled=false"}, "none"},
      {{"-tarantool-processor-options", "[1]"},
       "apidexp newJob cant create config from flagset: parsing tarantool processor options: json: cannot unmarshal"},
      {{"-tarantool-throttle-options", "{"},
       "apidexp newJob cant create config from flagset: parsing tarantool throttling options: "},
      {{"-config-refresh-period", "-1s"}, "apidexp newJob cant create config from flagset: -config-refresh-period must not"},
      {{"-processor-pool-size", "-2"}, "apidexp newJob cant create config from flagset: -processor-pool-size must not"},
      {{"-h"}, "apidexp newJob initFlagSet: flag: help requested"},
      {{"-log-level", "loud"}, "apidexp newJob logLevel: "},
      {{"-nosuch"}, "apidexp newJob initFlagSet: flag provided but not defined: -nosuch"},
  };
  for (const Row& r : rows) {
    const uint64_t before = code6();
    Result<jcli::JoberPtr> j = make(r.args);
    std::string got = j.ok() ? (*j ? "" : "none") : j.error().text();
    EXPECT_EQ(got.rfind(r.want, 0), 0u) << got;
    EXPECT_EQ(code6() - before, j.ok() ? 0u : 1u) << r.want;
  }
}

TEST(JobFlagsTest, Settings) {
  JobFlags f;
  f.config_refresh_period = 0s;
  Result<JobCfg> c = ConfigFromFlags(f);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ConfigWorkerPeriod, 10s);
  EXPECT_EQ(c->PointFlusherWorkerPeriod, 60s);
  EXPECT_EQ(c->Processor.FetchAmount, 100);
  EXPECT_EQ(c->Processor.WaitingConnectionPeriod, 2s);
  f.config_refresh_period = 1s;
  f.processor_pool_size = 0;
  f.tarantool_processor_options = R"({"tube_options":{"ttr":600}})";
  c = ConfigFromFlags(f);
  EXPECT_EQ(c->ConfigWorkerPeriod, 1s);
  EXPECT_EQ(c->Processor.PoolSize, 0);
  EXPECT_FALSE(c->Processor.ProcOptsMsgPack.empty());
  EXPECT_TRUE(c->Processor.ThrottleOptsMsgPack.empty());
}

TEST(JobFlagsTest, InitMakesNoTraffic) {
  svc::testing::FakeCloud fake;
  Result<jcli::JoberPtr> j = make({}, /*daemon=*/false);
  ASSERT_TRUE(j.ok() && *j);
  EXPECT_TRUE((*j)->start(Context()).ok());
  EXPECT_EQ((*j)->retry_period(), 2s);
  EXPECT_TRUE(fake.requests().empty());
}

// jcli run with api_discovery alone: the configuration comes from the fake
// cloud, the queue is registered in jstore; SIGTERM ends it with 0.
TEST(JobBinaryTest, RunFetchesAndRegisters) {
  jt::TempDir dir;
  jt::write_file(dir / "jstore.yaml",
                 "service:\n  address: \"127.0.0.1:0\"\n  logLevel: info\n  maxMemory: 268435456\n");
  jt::Jstore js(dir / "jstore.yaml");
  ASSERT_TRUE(js.wait_running());
  svc::testing::FakeCloud fake;
  fake.standing("/v1/user", svc::testing::FakeReply::json(200, R"({"status":200,"body":{"clientid":7}})"));
  fake.standing("/v1/clients/7/apid/nodeapi/config",
                svc::testing::FakeReply::json(200, R"({"status":200,"body":{"enabled":true,"protocols":{"rest":true}}})"));
  jt::write_file(dir / "node.yaml", "api:\n  host: 127.0.0.1\n  port: " + std::to_string(fake.port()) +
                                        "\n  use_ssl: false\n  retry_max: 0\njstore:\n  host: 127.0.0.1\n  port: " +
                                        std::to_string(js.plain_port()) + "\n");
  svc::testing::ChildProcess jcli({JCLI_BINARY, "-cfg", (dir / "node.yaml").string(), "-lock", (dir / "lock").string(),
                                   "run", "api_discovery", "job:api_discovery", "-config-refresh-period=1s",
                                   R"(-tarantool-processor-options={"tube_options":{"ttr":600}})"});
  auto stats = [&] {
    Result<std::unique_ptr<svc::StoreClient>> c = svc::StoreClient::connect("127.0.0.1", static_cast<uint16_t>(js.plain_port()));
    if (!c.ok()) return std::string();
    std::string args("\x90", 1);
    Result<svc::StoreReply> r = (*c)->call("jorvane.requests_processing.stats", args);
    return r.ok() ? svc::mp::to_text(r->data()) : std::string();
  };
  bool registered = false;
  for (int k = 0; k < 20000 && !registered; k++) {
    registered = stats().find("api_discovery") != std::string::npos;
    if (!registered) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(registered);
  EXPECT_FALSE(fake.requests_to("/v1/clients/7/apid/nodeapi/config").empty());
  EXPECT_FALSE(fake.requests_to("/v3/appstructure/pii_recognizer").empty());
  jcli.signal(SIGTERM);
  std::string out = jcli.read_all(20s);
  EXPECT_EQ(jcli.wait(), 0) << out;
  std::vector<std::string> rest;
  js.stop(&rest);
}

}  // namespace
}  // namespace jorvane::apid
