// The metrics push and endpoint job: its flags, the runs of each mode, the
// push the fake cloud receives and the local endpoint.
#include <gtest/gtest.h>

#include <thread>

#include "jcli_test_dir.h"
#include "jobs/victoriametric/victoriametric_job.h"
#include "svc_download.h"
#include "svc_local_http.h"
#include "svc_test_process.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using namespace std::chrono_literals;
using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using svc::testing::Recorded;
using testing::code_of;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using victoriametric::VictoriaMetricJob;

// Runs VictoriaMetricJob against a fake cloud on the loopback interface and checks what it pushes,
// serves and logs. Rig prepares the configuration, registry and log, Running drives the job on a
// second thread, and the tests poll through eventually because the job works on its own timers. A
// test declares Rig and any ScopedEnv before Running, so that the thread is joined before the
// things it uses are destroyed or the environment is restored.
constexpr const char* kPushPath = "/v2/node/stat/victoriametrics";

// Polls f every 20 ms until it holds or the limit passes. The last call after the loop catches a
// condition that came true during the final sleep, and means that f runs at least once even with a
// limit of zero.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 8000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(VictoriaMetric, Labels) {
  EXPECT_EQ(victoriametric::push_labels(7, "c-1", "n-1"), R"(client_id="7",client_uuid="c-1",node_uuid="n-1")");
  // Quotes and backslashes get a backslash in front, and a real newline becomes the two characters
  // \n, so a value can't break out of its quotes or its line.
  EXPECT_EQ(victoriametric::push_labels(0, "a\"b", "x\\y\n"), R"(client_id="0",client_uuid="a\"b",node_uuid="x\\y\n")");
}

TEST(VictoriaMetric, FlagsAndRow) {
  CmdLine c;
  Result<JoberPtr> job = VictoriaMetricJob::create(c, true);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ((*job)->job_info().description, "Flush victoria metrics to cloud periodically");
  EXPECT_EQ((*job)->retry_period(), 10s);
  // Zero is refused like a negative duration, for each of the three intervals.
  for (const char* bad : {"-metrics-push-interval=0s", "-config-reload-time=-1s", "-period=0s"}) {
    CmdLine b;
    b.args["victoriametric"] = {bad};
    Result<JoberPtr> refused = VictoriaMetricJob::create(b, true);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(code_of(refused.error()), kInitialization) << bad;
    // rfind with position 0 matches only at the start, so this checks that the error text doesn't
    // begin with the job's name.
    EXPECT_EQ(refused.error().text().rfind("victoriametric: ", 0), std::string::npos) << refused.error().text();
  }
  CmdLine u;
  u.args["victoriametric"] = {"-nope"};
  Result<JoberPtr> unknown = VictoriaMetricJob::create(u, true);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(code_of(unknown.error()), kInitialization);
}

// A node.yaml against the fake cloud and a job over it.
struct Rig {
  TempDir dir;
  FakeCloud cloud;
  LogCapture logs;
  svc::Registry registry;
  NodeConfig cfg = new_node_config();
  // Fills the configuration in memory only: node.yaml doesn't exist until write() is called, which
  // the missing-file test relies on. The port comes from the running fake cloud, and retries are
  // off so that a failed request shows up at once.
  Rig() {
    cfg.api.host = "127.0.0.1";
    cfg.api.port = cloud.port();
    cfg.api.use_ssl = false;
    cfg.api.retry_max = 0;
    cfg.api.uuid = "n-1";
    cfg.api.secret = "s-1";
    cloud.standing("/v1/user", FakeReply::json(200, R"({"status":200,"body":{"clientid":7,"client_uuid":"c-1"}})"));
    cloud.standing(kPushPath, FakeReply::json(200, "{}"));
    (*registry.counter("jorvane_test_total"))->add(3);
  }
  void write() { ASSERT_TRUE(cfg.write(dir.file("node.yaml")).ok()); }
  // Builds a job with short intervals to keep the tests quick. Port 0 lets the system pick a free
  // port, so tests running side by side don't collide. The extra flags go after the defaults. The
  // job gets a pointer to the rig's registry, so the rig must outlive it.
  std::shared_ptr<VictoriaMetricJob> job(bool daemon, std::vector<std::string> extra = {}) {
    CmdLine c;
    c.args["victoriametric"] = {"-cfg", dir.file("node.yaml"), "-metrics-push-interval=1s",
                                "-config-reload-time=300ms", "-prometheus-listen-addr=127.0.0.1:0"};
    for (auto& e : extra) c.args["victoriametric"].push_back(e);
    sync::JobEnv env;
    env.registry = &registry;
    env.logger = logs.logger();
    Result<JoberPtr> made = VictoriaMetricJob::create(c, daemon, env);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text());
    return std::static_pointer_cast<VictoriaMetricJob>(*made);
  }
};

// A daemon job running on a thread of its own until the rig's test ends it.
struct Running {
  // A child context, so that cancelling it ends this job only.
  svc::Context ctx = svc::Context::background().child();
  std::shared_ptr<VictoriaMetricJob> job;
  std::thread thread;
  Status result = Status::success();
  explicit Running(std::shared_ptr<VictoriaMetricJob> j) : job(std::move(j)) {
    // Started in the body, when all members are built. The thread writes result, which is declared
    // after thread and would not be ready yet if the thread started in the initialiser list.
    thread = std::thread([this] { result = job->start(ctx); });
  }
  ~Running() {
    // Cancelling must come before the join: a daemon job runs until its context ends, so the join
    // would otherwise wait forever.
    ctx.cancel();
    thread.join();
  }
};

// Fetches a path from the local endpoint without retries. An HTTP error such as 404 has to arrive
// as a reply, since callers compare the status; only a failed transfer fails the test here and
// yields a default reply.
svc::http::Reply get(int port, const std::string& path) {
  svc::http::DownloadConfig dc;
  dc.retry_max = 0;
  svc::http::Downloader d(dc);
  Result<svc::http::Reply> r = d.to_memory(svc::Context::background(), "http://127.0.0.1:" + std::to_string(port) + path,
                                           1 << 20);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : svc::http::Reply{};
}

TEST(VictoriaMetric, MissingConfigFailsWithCodeSixAndRetriesEveryTenSeconds) {
  Rig rig;
  EXPECT_EQ(rig.job(true)->retry_period(), 10s);
  // No rig.write() came before, so the load fails. A job made with daemon false returns from start
  // by itself and needs no Running.
  Status st = rig.job(false)->start(svc::Context::background());
  EXPECT_EQ(code_of(st), kInitialization);
  EXPECT_TRUE(rig.cloud.requests().empty());
}

TEST(VictoriaMetric, OneShotWritesTheFileOnly) {
  Rig rig;
  rig.write();
  auto job = rig.job(false, {"-enabled=false"});
  Status st = job->start(svc::Context::background());
  // Even with the job disabled, a single run succeeds and logs that it is done, without contacting
  // the cloud.
  EXPECT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(rig.cloud.requests().empty());
  EXPECT_TRUE(rig.logs.has("victoriametric done"));
}

TEST(VictoriaMetric, DisabledSkipsEachRun) {
  Rig rig;
  rig.write();
  {
    // The section is never stored in node.yaml: the flags switch it.
    Running r(rig.job(true, {"-enabled=false", "-period=50ms"}));
    // Two skip messages show that the run repeats with the 50 ms period instead of ending after
    // the first.
    EXPECT_TRUE(eventually([&] { return rig.logs.count("victoriametric skipped (disabled)") >= 2; }));
    EXPECT_EQ(r.job->endpoint_port(), 0);
    EXPECT_EQ(r.job->retry_period(), 50ms);
  }
  // Checked after the inner scope has joined the thread, so no late request can slip in behind the
  // check.
  EXPECT_TRUE(rig.cloud.requests().empty());
}

TEST(VictoriaMetric, PushesTheLabelledRegistryAndServesTheEndpoint) {
  Rig rig;
  rig.write();
  // Unsets both variables, because they win over the flags and a value from the developer's shell
  // would move the endpoint.
  ScopedEnv env{{"JORVANE_JCLI__METRICS__LISTEN_ADDRESS", std::nullopt},
                {"JORVANE_JCLI__METRICS__ENDPOINT", std::nullopt}};
  Running r(rig.job(true));
  ASSERT_TRUE(eventually([&] { return rig.cloud.requests_to(kPushPath).size() >= 2; }));
  Recorded push = rig.cloud.requests_to(kPushPath).front();
  EXPECT_EQ(push.method, "GET");
  EXPECT_EQ(push.header("x-jorvaneapi-uuid"), "n-1");
  EXPECT_EQ(push.header("x-jorvaneapi-secret"), "s-1");
  EXPECT_EQ(push.header("content-type"), "text/plain");
  // The 3 is what Rig added to the counter. The labels exist only in the pushed text; the local
  // endpoint below shows the same counter without them.
  EXPECT_NE(push.body.find(R"(jorvane_test_total{client_id="7",client_uuid="c-1",node_uuid="n-1"} 3)"),
            std::string::npos)
      << push.body;
  // Process metrics stay out of the push but are served locally.
  EXPECT_EQ(push.body.find("process_"), std::string::npos);
  // The user record is fetched once per cloud client, not at every tick.
  EXPECT_LE(rig.cloud.requests_to("/v1/user").size(), rig.logs.count("node config reloaded"));
  // At least two pushes have arrived by now, so a single set-up shows that later ticks reuse it.
  EXPECT_EQ(r.job->push_setups(), 1u);

  // Waited for separately, as a push arriving doesn't prove that the listener is up.
  ASSERT_TRUE(eventually([&] { return r.job->endpoint_port() != 0; }));
  EXPECT_TRUE(rig.logs.has("started prometheus metrics output listener"));
  svc::http::Reply local = get(r.job->endpoint_port(), "/metrics");
  EXPECT_EQ(local.status, 200);
  EXPECT_NE(local.body.find("jorvane_test_total 3"), std::string::npos) << local.body;
  EXPECT_NE(local.body.find("process_resident_memory_bytes"), std::string::npos);
  EXPECT_EQ(get(r.job->endpoint_port(), "/other").status, 404);
}

// promtool's findings on a text, but the "no help text" ones (the test's
// own counter and the process family carry no HELP line).
std::string promtool_findings(const std::string& text) {
  svc::testing::ChildProcess promtool({"promtool", "check", "metrics"});
  promtool.write_stdin(text);
  // promtool reads its input to the end before it reports, so the reads below would hang with
  // stdin left open.
  promtool.close_stdin();
  std::string rest;
  while (std::optional<std::string> line = promtool.read_line())
    if (line->find("no help text") == std::string::npos) rest += *line + "\n";
  return rest;
}

TEST(VictoriaMetric, EndpointAndPushedTextsPassPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  Rig rig;
  rig.write();
  // Registers the error counters up front, so that the code 6 series is in the text although no
  // error has happened. The check below therefore leaves out the value.
  register_error_metrics("victoriametric", rig.registry);
  ScopedEnv env{{"JORVANE_JCLI__METRICS__LISTEN_ADDRESS", std::nullopt},
                {"JORVANE_JCLI__METRICS__ENDPOINT", std::nullopt}};
  Running r(rig.job(true));
  ASSERT_TRUE(eventually([&] { return !rig.cloud.requests_to(kPushPath).empty() && r.job->endpoint_port() != 0; }));
  const std::string pushed = rig.cloud.requests_to(kPushPath).front().body;
  EXPECT_NE(pushed.find(R"(jorvane_jcli_job_error{client_id="7",client_uuid="c-1",node_uuid="n-1",component="victoriametric",code="6"})"),
            std::string::npos)
      << pushed;
  // Only the findings that the fixed metric names of the cloud client and
  // of the job errors cause.
  const std::string fixed_names =
      "jorvane_jcli_api_bytes_rx counter metrics should have \"_total\" suffix\n"
      "jorvane_jcli_api_bytes_tx counter metrics should have \"_total\" suffix\n"
      "jorvane_jcli_api_latency_ms metric names should not contain abbreviated units\n"
      "jorvane_jcli_api_request_count counter metrics should have \"_total\" suffix\n"
      "jorvane_jcli_api_request_count non-histogram and non-summary metrics should not have \"_count\" suffix\n"
      "jorvane_jcli_job_error counter metrics should have \"_total\" suffix\n";
  // The comparison is exact, order included, so a new metric with a name promtool dislikes fails
  // here.
  EXPECT_EQ(promtool_findings(pushed), fixed_names);
  EXPECT_EQ(promtool_findings(get(r.job->endpoint_port(), "/metrics").body), fixed_names);
}

TEST(VictoriaMetric, EndpointPathFromTheEnvironment) {
  Rig rig;
  rig.write();
  ScopedEnv env{{"JORVANE_JCLI__METRICS__LISTEN_ADDRESS", "127.0.0.1:0"},
                {"JORVANE_JCLI__METRICS__ENDPOINT", "/prom"}};
  // The flag names port 1, which an ordinary process normally can't bind, so a working endpoint
  // shows that the variable wins.
  Running r(rig.job(true, {"-prometheus-listen-addr=127.0.0.1:1"}));
  ASSERT_TRUE(eventually([&] { return r.job->endpoint_port() != 0; }));
  EXPECT_EQ(get(r.job->endpoint_port(), "/prom").status, 200);
  // The configured path replaces the default one instead of being added to it.
  EXPECT_EQ(get(r.job->endpoint_port(), "/metrics").status, 404);
}

TEST(VictoriaMetric, NoEndpointWithAnEmptyAddressThePushStillWorks) {
  Rig rig;
  rig.write();
  ScopedEnv env{{"JORVANE_JCLI__METRICS__LISTEN_ADDRESS", ""}};
  Running r(rig.job(true));
  ASSERT_TRUE(eventually([&] { return !rig.cloud.requests_to(kPushPath).empty(); }));
  EXPECT_EQ(r.job->endpoint_port(), 0);
  EXPECT_FALSE(rig.logs.has("started prometheus metrics output listener"));
}

TEST(VictoriaMetric, PortInUseIsLoggedOnceAndThePushGoesOn) {
  Rig rig;
  rig.write();
  // Holds the port until the test ends, after the job's thread is joined, so the job can't bind it
  // at any time.
  Result<std::unique_ptr<svc::http::LocalServer>> taken = svc::http::LocalServer::listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  ScopedEnv env{{"JORVANE_JCLI__METRICS__LISTEN_ADDRESS", "127.0.0.1:" + std::to_string((*taken)->port())}};
  Running r(rig.job(true));
  ASSERT_TRUE(eventually([&] { return rig.cloud.requests_to(kPushPath).size() >= 2; }));
  // Two pushes have passed, so a count of one shows that the failure isn't logged again at each
  // tick.
  EXPECT_EQ(rig.logs.count("Prometheus metrics listener failed"), 1u);
}

TEST(VictoriaMetric, EmptyClientUuidSetsUpNoPush) {
  Rig rig;
  rig.cloud.standing("/v1/user", FakeReply::json(200, R"({"status":200,"body":{"clientid":7,"client_uuid":""}})"));
  rig.write();
  Running r(rig.job(true));
  // The second message shows that the set-up is tried again and not given up.
  ASSERT_TRUE(eventually([&] { return rig.logs.count("can't push metrics: can't get clientUUID from API") >= 2; }));
  EXPECT_EQ(r.job->push_setups(), 0u);
  EXPECT_TRUE(rig.cloud.requests_to(kPushPath).empty());
}

TEST(VictoriaMetric, UserRecordFailureIsLogged) {
  Rig rig;
  // Replaces Rig's good reply, and must do so before the job starts or a push could be set up
  // first.
  rig.cloud.standing("/v1/user", FakeReply::json(500, "{}"));
  rig.write();
  Running r(rig.job(true));
  ASSERT_TRUE(eventually([&] { return rig.logs.has("can't push metrics: can't get User"); }));
  EXPECT_EQ(r.job->push_setups(), 0u);
}

TEST(VictoriaMetric, ANewNodeUuidSetsThePushUpAgain) {
  Rig rig;
  rig.write();
  Running r(rig.job(true));
  ASSERT_TRUE(eventually([&] { return !rig.cloud.requests_to(kPushPath).empty(); }));
  rig.cfg.api.uuid = "n-2";
  rig.cfg.api.secret = "s-2";
  // The running job notices the new file at its next reload, within about 300 ms.
  rig.write();
  ASSERT_TRUE(eventually([&] {
    std::vector<Recorded> got = rig.cloud.requests_to(kPushPath);
    // Looks at the newest push, since the earlier ones still carry n-1.
    return !got.empty() && got.back().header("x-jorvaneapi-uuid") == "n-2";
  }));
  Recorded last = rig.cloud.requests_to(kPushPath).back();
  EXPECT_EQ(last.header("x-jorvaneapi-secret"), "s-2");
  EXPECT_NE(last.body.find(R"(node_uuid="n-2")"), std::string::npos);
  // One set-up for each node uuid, however many reloads took place.
  EXPECT_EQ(r.job->push_setups(), 2u);
}

TEST(VictoriaMetric, AReloadFailureKeepsTheConfigurationAndIsCounted) {
  Rig rig;
  rig.write();
  Running r(rig.job(true));
  ASSERT_TRUE(eventually([&] { return !rig.cloud.requests_to(kPushPath).empty(); }));
  // The bracket never closes, so the YAML parser rejects the file.
  testing::write_text(rig.dir.file("node.yaml"), "api: [unclosed\n");
  ASSERT_TRUE(eventually([&] { return rig.logs.has("can't load node config"); }));
  EXPECT_NE(r.job->current_config(), nullptr);
  EXPECT_NE(rig.registry.expose().find(R"(jorvane_jcli_job_error{component="victoriametric",code="6"} 1)"),
            std::string::npos)
      << rig.registry.expose();
  // Counted after the failure was logged, so any growth comes from pushes that use the kept
  // configuration.
  size_t before = rig.cloud.requests_to(kPushPath).size();
  EXPECT_TRUE(eventually([&] { return rig.cloud.requests_to(kPushPath).size() > before; }));
}

}  // namespace
}  // namespace jorvane::jcli
