// The jcli binary's reports to the cloud end to end: `jcli run` with the
// environment export, the node metrics export and the metrics push against
// the fake cloud.  The pushes hold the job error counters of every job and
// no process family; a push answered 500 loses that tick only (logged as
// "failed to push metrics"); SIGTERM ends the runner with "jcli done",
// status 0 and no final push.
//
// Two rows: a status document served on the loopback by the test, with a
// node.yaml that already holds credentials; and a node that registers
// first (the registration job on), whose metrics export reads the status
// page of a harness nginx with the module (status_nginx.py).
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
using testing::RegistrationCloud;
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


// The status page of a harness nginx (status_nginx.py, run by the given
// interpreter); stopped by closing its standard input, awaited when the
// row ends.
class StatusNginx {
 public:
  StatusNginx(const std::string& python, const std::string& script, const std::string& client)
      : p_({python, script, client}) {
    while (std::optional<std::string> line = p_.read_line(std::chrono::seconds(90))) {
      if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
        port_ = std::stoi(*line);
        return;
      }
      output_ += *line + "\n";
    }
  }
  StatusNginx(const StatusNginx&) = delete;
  StatusNginx& operator=(const StatusNginx&) = delete;
  ~StatusNginx() {
    p_.close_stdin();
    (void)p_.wait(std::chrono::seconds(60));
  }
  int port() const { return port_; }
  const std::string& output() const { return output_; }

 private:
  ChildProcess p_;
  int port_ = 0;
  std::string output_;
};

// The value of the series named `name` in a bulk_create entry.
std::optional<int64_t> series_value(const nlohmann::json& entry, const std::string& name) {
  for (const nlohmann::json& s : entry["data"])
    if (s["type_instance"] == name) return s["values"][0].get<int64_t>();
  return std::nullopt;
}

TEST(ReportsEndToEnd, RegisteredNodeReportsTheStatusPageOfANginx) {
  const std::string jcli = env_or_empty("JV_JCLI");
  const std::string python = env_or_empty("JV_PYTHON");
  const std::string script = env_or_empty("JV_STATUS_NGINX");
  if (jcli.empty() || python.empty() || script.empty()) GTEST_SKIP() << "binaries not given";
  constexpr const char* kClient = "0123abcd-4567-89ef-0123-456789abcdef";
  TempDir dir;
  FakeCloud cloud;
  RegistrationCloud reg(cloud);
  reg.set_client_uuid(kClient);
  const testing::Token token = testing::make_token(1);
  reg.add_token(token);
  cloud.standing(kEnv, FakeReply::json(200, R"({"status":200,"body":"ok"})"));
  cloud.standing(kPush, FakeReply::json(200, "{}"));
  cloud.standing(kBulk, FakeReply::json(204, ""));
  // No credentials yet: the registration job makes them.
  NodeConfig cfg = new_node_config();
  cfg.api.host = "127.0.0.1";
  cfg.api.port = cloud.port();
  cfg.api.use_ssl = false;
  ASSERT_TRUE(cfg.write(dir.file("node.yaml")).ok());

  StatusNginx ngx(python, script, kClient);
  ASSERT_GT(ngx.port(), 0) << ngx.output();

  std::vector<std::string> argv = {"env",
                                   "JORVANE_JCLI_PREFIX=" + dir.path(),
                                   "JORVANE_SYNCNODE=false",
                                   "JORVANE_API_TOKEN=" + token.text,
                                   "JORVANE_NODE_NAME=edge-1",
                                   "JORVANE_METRICS_URL=http://127.0.0.1:" + std::to_string(ngx.port()) +
                                       "/jorvane-status",
                                   "JORVANE_JCLI__METRICS__LISTEN_ADDRESS=",
                                   jcli,
                                   "-cfg",
                                   dir.file("node.yaml"),
                                   "-lock",
                                   dir.file("jcli.lock"),
                                   "run",
                                   "job:victoriametric",
                                   "-metrics-push-interval",
                                   "1s"};
  for (std::string& a : testing::jobs_off({"register", "envexp", "metricsexp", "victoriametric"}))
    argv.push_back(std::move(a));
  ChildProcess p(argv);
  std::string seen;
  std::thread reader([&] {
    while (std::optional<std::string> line = p.read_line(std::chrono::seconds(90))) seen += *line + "\n";
  });

  ASSERT_TRUE(eventually([&] { return reg.instances() == 1; }));
  const std::string uuid = reg.last_uuid();
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to(kEnv).empty(); }));
  EXPECT_EQ(cloud.requests_to(kEnv).front().header("x-jorvaneapi-uuid"), uuid);

  // The three requests nginx counted, the third an attack, under the
  // partner client and application 3.
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to(kBulk).empty(); }));
  const Recorded bulk_request = cloud.requests_to(kBulk).front();
  EXPECT_EQ(bulk_request.header("x-jorvaneapi-uuid"), uuid);
  nlohmann::json bulk = nlohmann::json::parse(bulk_request.body);
  const nlohmann::json& apps = bulk["by_client_and_app"];
  ASSERT_EQ(apps.size(), 2u) << bulk.dump();
  EXPECT_EQ(apps[0]["app_id"], 3);
  EXPECT_EQ(apps[0]["client_uuid"], kClient);
  EXPECT_EQ(series_value(apps[0], "requests"), 3);
  EXPECT_EQ(series_value(apps[0], "attacks"), 1);
  EXPECT_EQ(series_value(apps[0], "blocked"), 0);
  EXPECT_EQ(apps[1]["app_id"], -1);
  EXPECT_EQ(bulk["by_client_and_domain"][0]["client_uuid"], kClient);

  // The pushes carry the registered instance and the client uuid of its
  // user reply, with the error counters of the four jobs.
  ASSERT_TRUE(eventually([&] { return cloud.requests_to(kPush).size() >= 2; }));
  for (const Recorded& push : cloud.requests_to(kPush)) {
    EXPECT_EQ(push.header("x-jorvaneapi-uuid"), uuid);
    EXPECT_EQ(push.body.find("process_"), std::string::npos);
    for (const char* job : {"register", "envexp", "metricsexp", "victoriametric"})
      EXPECT_NE(push.body.find(std::string(R"(jorvane_jcli_job_error{client_id="1",client_uuid=")") + kClient +
                               R"(",node_uuid=")" + uuid + R"(",component=")" + job + R"(",code="1"} )"),
                std::string::npos)
          << job << "\n" << push.body;
  }

  p.signal(SIGTERM);
  reader.join();
  EXPECT_EQ(p.wait(), 0) << seen;
  EXPECT_NE(seen.find("node instance registered"), std::string::npos) << seen;
  EXPECT_NE(seen.find("jcli done"), std::string::npos) << seen;
  EXPECT_EQ(reg.instances(), 1u);
}

}  // namespace
}  // namespace jorvane::jcli
