// The jcli binary's reports to the cloud end to end: `jcli run` with the
// environment export, the node metrics export (a status document served on
// the loopback) and the metrics push against the fake cloud.  The pushes
// hold the job error counters of every job and no process family; a push
// answered 500 loses that tick only (logged as "failed to push metrics"); SIGTERM ends the runner with
// "jcli done", status 0 and no final push.
//
// What waits: the status document comes from a loopback server of the test,
// not from a harness nginx's status location (the module's status page is
// built elsewhere); registration is off (the node.yaml holds credentials).
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "jcli_nodeconfig.h"
#include "jcli_test_dir.h"
#include "nlohmann/json.hpp"
#include "svc_download.h"
#include "svc_local_http.h"
#include "svc_test_process.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using namespace std::chrono_literals;
using svc::testing::ChildProcess;
using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using svc::testing::Recorded;
using testing::TempDir;

constexpr const char* kPush = "/v2/node/stat/victoriametrics";
constexpr const char* kBulk = "/v1/objects/node/stat/bulk_create";
constexpr const char* kEnv = "/v2/node/stat/environment";
constexpr const char* kStatus =
    R"({"requests":10,"attacks":1,"timestamp":1700000000.5,"startid":3,)"
    R"("split":{"clients":[{"client_id":"c-1","applications":[{"app_id":3,"requests":6}]}]}})";

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 20000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

TEST(ReportsEndToEnd, EnvironmentMetricsAndPushesArrive) {
  const std::string jcli = env_or_empty("JV_JCLI");
  if (jcli.empty()) GTEST_SKIP() << "binary not given";
  TempDir dir;
  FakeCloud cloud;
  cloud.expect_credentials("n-1", "s-1");
  cloud.standing("/v1/user", FakeReply::json(200, R"({"status":200,"body":{"clientid":7,"client_uuid":"c-1"}})"));
  cloud.standing(kEnv, FakeReply::json(200, R"({"status":200,"body":"ok"})"));
  cloud.script(kPush, {FakeReply::json(200, "{}"), FakeReply::json(500, "{}")});
  cloud.standing(kPush, FakeReply::json(200, "{}"));
  NodeConfig cfg = new_node_config();
  cfg.api.host = "127.0.0.1";
  cfg.api.port = cloud.port();
  cfg.api.use_ssl = false;
  cfg.api.uuid = "n-1";
  cfg.api.secret = "s-1";
  ASSERT_TRUE(cfg.write(dir.file("node.yaml")).ok());

  // The status document on a loopback server of the test.
  auto web = svc::http::LocalServer::listen("127.0.0.1:0");
  ASSERT_TRUE(web.ok());
  svc::Context web_ctx = svc::Context::background().child();
  std::thread web_thread([&] {
    (void)(*web)->serve(web_ctx, [](std::string_view path) {
      if (path != "/jorvane-status") return svc::http::not_found_answer();
      return svc::http::LocalAnswer{200, "application/json", kStatus};
    });
  });
  int endpoint_port = 0;
  {
    auto probe = svc::http::LocalServer::listen("127.0.0.1:0");
    ASSERT_TRUE(probe.ok());
    endpoint_port = (*probe)->port();
  }

  std::vector<std::string> argv = {"env",
                                   "JORVANE_JCLI_PREFIX=" + dir.path(),
                                   "JORVANE_SYNCNODE=false",
                                   "JORVANE_COMPONENT_NAME=web",
                                   "JORVANE_COMPONENT_VERSION=1.2_3",
                                   "JORVANE_METRICS_ADDR=127.0.0.1",
                                   "JORVANE_METRICS_PORT=" + std::to_string((*web)->port()),
                                   "JORVANE_JCLI__METRICS__LISTEN_ADDRESS=127.0.0.1:" + std::to_string(endpoint_port),
                                   jcli,
                                   "-cfg",
                                   dir.file("node.yaml"),
                                   "-lock",
                                   dir.file("jcli.lock"),
                                   "run",
                                   "job:register",
                                   "-enabled=false",
                                   "job:victoriametric",
                                   "-metrics-push-interval",
                                   "1s"};
  for (std::string& a : testing::jobs_off({"envexp", "metricsexp", "victoriametric"})) argv.push_back(std::move(a));
  ChildProcess p(argv);
  std::string seen;
  std::thread reader([&] {
    while (std::optional<std::string> line = p.read_line(std::chrono::seconds(60))) seen += *line + "\n";
  });

  ASSERT_TRUE(eventually([&] { return !cloud.requests_to(kEnv).empty(); }));
  EXPECT_EQ(nlohmann::json::parse(cloud.requests_to(kEnv).front().body)["packages"].dump(), R"({"web":"1.2-3"})");
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to(kBulk).empty(); }));
  nlohmann::json bulk = nlohmann::json::parse(cloud.requests_to(kBulk).front().body);
  EXPECT_EQ(bulk["by_client_and_app"][0]["app_id"], 3);
  EXPECT_EQ(bulk["by_client_and_app"][0]["client_uuid"], "c-1");
  EXPECT_EQ(bulk["by_client_and_app"].back()["app_id"], -1);
  EXPECT_EQ(bulk["by_client_and_domain"][0]["hosts"], nlohmann::json::array());

  // Three pushes: the second was answered 500, the third came all the same.
  ASSERT_TRUE(eventually([&] { return cloud.requests_to(kPush).size() >= 3; }));
  std::vector<Recorded> pushes = cloud.requests_to(kPush);
  for (const Recorded& push : pushes) {
    EXPECT_EQ(push.method, "GET");
    EXPECT_EQ(push.header("x-jorvaneapi-uuid"), "n-1");
    EXPECT_EQ(push.body.find("process_"), std::string::npos);
    for (const char* job : {"envexp", "metricsexp", "victoriametric"})
      EXPECT_NE(push.body.find(std::string(R"(jorvane_jcli_job_error{client_id="7",client_uuid="c-1",node_uuid="n-1",component=")") + job + R"(",code="1"} )"),
                std::string::npos)
          << job << "\n" << push.body;
  }
  // The local endpoint has the process family.
  auto local = svc::http::Downloader(svc::http::DownloadConfig{})
                   .to_memory(svc::Context::background(),
                              "http://127.0.0.1:" + std::to_string(endpoint_port) + "/metrics", 1 << 20);
  ASSERT_TRUE(local.ok()) << local.error().text();
  EXPECT_NE(local->body.find("process_open_fds"), std::string::npos);

  const size_t before = cloud.requests_to(kPush).size();
  p.signal(SIGTERM);
  reader.join();
  EXPECT_EQ(p.wait(), 0) << seen;
  EXPECT_NE(seen.find("jcli done"), std::string::npos) << seen;
  EXPECT_LE(cloud.requests_to(kPush).size(), before + 1);  // at most the tick already under way
  EXPECT_NE(seen.find("failed to push metrics"), std::string::npos) << seen;
  web_ctx.cancel();
  web_thread.join();
}

}  // namespace
}  // namespace jorvane::jcli
