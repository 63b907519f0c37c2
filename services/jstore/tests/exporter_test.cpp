// The metrics push against the fake cloud on a driven clock: what goes on
// the wire (GET, the text body with the node's labels, both credential
// headers), one start for unchanged refreshes, a restart for a new secret,
// no call when disabled, and a cloud that refuses at start picked up by the
// refresh task once it answers.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_cloud.h"
#include "jstore_exporter.h"
#include "jstore_test_harness.h"

namespace jorvane::jstore {
namespace {

using namespace std::chrono_literals;
using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using svc::testing::Recorded;

constexpr char kPushPath[] = "/v1/metrics/push";
// The client_id of this answer comes back as the label client_id="42" on the pushed metrics, which
// ties the push to the user call.
constexpr char kUser[] = R"({"status":200,"body":{"client_id":42,"client_uuid":"cu","id":7}})";

struct Fixture {
  Fixture() {
    cloud.standing("/v1/user", FakeReply::json(200, kUser));
    write_node("sec-1");
    cloud.expect_credentials("node-u", "sec-1");
    cfg.node_config = (dir / "node.yaml").string();
    metrics.push_enabled = true;
    metrics.push_url = kPushPath;
    metrics.push_interval = 30s;
    (void)registry.counter("jorvane_test_total");
  }
  void write_node(const std::string& secret) {
    testing::write_file(dir / "node.yaml", "api:\n  host: 127.0.0.1\n  port: " + std::to_string(cloud.port()) +
                                               "\n  use_ssl: false\n  uuid: node-u\n  secret: \"" + secret +
                                               "\"\n  retry_max: 0\n");
  }
  std::unique_ptr<ApiHolder> holder() {
    // The API client runs on the system clock, so its calls do not depend on a test moving the
    // manual one. Its own registry keeps its metrics out of the text that the exporter pushes.
    auto h = ApiHolder::New(cfg, log, svc::japi::ApiOptions{&svc::system_clock(), &api_registry});
    EXPECT_TRUE(h.ok()) << h.error().text();
    return std::move(h).value();
  }
  // Waits (on real time, bounded) until `n` pushes reached the cloud.
  std::vector<Recorded> pushes(size_t n) {
    // At most 4000 waits of 5 ms, about 20 seconds. After that the caller gets whatever has
    // arrived, and its check of the size reports the shortage.
    for (int i = 0; i < 4000; ++i) {
      auto got = cloud.requests_to(kPushPath);
      if (got.size() >= n) return got;
      std::this_thread::sleep_for(5ms);
    }
    return cloud.requests_to(kPushPath);
  }

  testing::TempDir dir;
  FakeCloud cloud;
  ApiConfig cfg;
  MetricsConfig metrics;
  svc::ManualClock clock;
  // Members are built in the order they are declared, so the clock has to stay above both
  // registries that take it. In the same way the directory and the cloud exist before the
  // constructor body writes the node file with the cloud's port.
  svc::Registry registry{clock};
  svc::Registry api_registry{clock};
  svc::Logger log{svc::stdout_sink()};
};

TEST(MetricsPush, OnTheWire) {
  Fixture f;
  auto holder = f.holder();
  Exporter e(f.metrics, *holder, f.log, f.registry, f.clock);
  ASSERT_TRUE(e.Refresh().ok());
  // The push has to be waiting on the manual clock before time moves. If the clock went first, the
  // push would set its deadline from the later time and the 30 seconds would be lost.
  f.clock.await_waiters(1);
  f.clock.advance(30s);
  auto got = f.pushes(1);
  ASSERT_EQ(got.size(), 1u);
  const Recorded& r = got[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.header("x-jorvaneapi-uuid"), "node-u");
  EXPECT_EQ(r.header("x-jorvaneapi-secret"), "sec-1");
  EXPECT_FALSE(r.has_header("content-encoding"));
  // The newlines on both sides pin the whole line. The counter was registered without labels, so
  // client_id and node_uuid were added for the push.
  EXPECT_NE(r.body.find("\njorvane_test_total{client_id=\"42\",node_uuid=\"node-u\"} 0\n"), std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("process_"), std::string::npos);
  EXPECT_EQ(f.cloud.requests_to("/v1/user").size(), 1u);
  EXPECT_EQ(e.running_push()->url, "http://127.0.0.1:" + std::to_string(f.cloud.port()) + kPushPath);
}

TEST(MetricsPush, StartsOnceRestartsOnANewSecret) {
  Fixture f;
  auto holder = f.holder();
  Exporter e(f.metrics, *holder, f.log, f.registry, f.clock);
  ASSERT_TRUE(e.Refresh().ok());
  // The holder reads the same node file again, so the exporter sees equal settings and keeps its
  // running push: the start count stays at 1.
  ASSERT_TRUE(holder->Refresh().ok());
  ASSERT_TRUE(e.Refresh().ok());
  EXPECT_EQ(e.push_starts(), 1u);

  f.write_node("sec-2");
  f.cloud.expect_credentials("node-u", "sec-2");
  // The holder has to pick up the new secret before the exporter refreshes, because the exporter
  // takes its credentials from the holder.
  ASSERT_TRUE(holder->Refresh().ok());
  ASSERT_TRUE(e.Refresh().ok());
  EXPECT_EQ(e.push_starts(), 2u);
  f.clock.await_waiters(1);
  f.clock.advance(30s);
  auto got = f.pushes(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("x-jorvaneapi-secret"), "sec-2");
}

TEST(MetricsPush, DisabledCallsNothing) {
  Fixture f;
  f.metrics.push_enabled = false;
  auto holder = f.holder();
  Exporter e(f.metrics, *holder, f.log, f.registry, f.clock);
  ASSERT_TRUE(e.Refresh().ok());
  EXPECT_FALSE(e.running_push());
  // This covers all paths, so even the user call is not made when the push is off.
  EXPECT_TRUE(f.cloud.requests().empty());
}

TEST(MetricsPush, CloudRefusingAtStartIsPickedUpByTheRefreshTask) {
  Fixture f;
  // The scripted 403 serves one call and then the standing 200 answer applies again, so the first
  // refresh fails and the task's later one succeeds.
  f.cloud.script("/v1/user", {FakeReply::json(403, R"({"status":403,"body":"access denied"})")});
  auto holder = f.holder();
  Exporter e(f.metrics, *holder, f.log, f.registry, f.clock);
  EXPECT_FALSE(e.Refresh().ok());
  EXPECT_FALSE(e.running_push());
  e.StartRefreshTask(60s);
  f.clock.await_waiters(1);
  f.clock.advance(60s);
  // The refresh runs on another thread once the clock has moved, so its result is polled in real
  // time, again for at most about 20 seconds.
  for (int i = 0; i < 4000 && !e.running_push(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(e.running_push());
  f.clock.await_waiters(2);  // the refresh task and the push
  f.clock.advance(30s);
  EXPECT_EQ(f.pushes(1).size(), 1u);
  EXPECT_TRUE(e.Shutdown().ok());
}

}  // namespace
}  // namespace jorvane::jstore
