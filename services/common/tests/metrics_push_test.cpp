// Extra labels on samples, the process family, and the periodic push
// against the fake cloud on a driven clock.
#include <gtest/gtest.h>

#include <thread>

#include "fake_cloud.h"
#include "svc_metrics_push.h"
#include "svc_test_process.h"

namespace jorvane::svc {
namespace {

using testing::FakeCloud;
using testing::FakeReply;

// Covers the path from registry text to pushed request: samples get extra labels, the target URL
// is joined and checked, and a background push sends the result at each interval. Pushing ties a
// fake cloud, a registry and a manual clock together, so time moves when a test calls tick(). The
// tests then read the recorded requests, the sent and failed counters and the collected error
// lines.
TEST(MetricsPush, ExtraLabelsGoOnEverySample) {
  const std::string extra = R"(client_id="7",node_uuid="u")";
  // The third row has a closing brace and an escaped quote inside a label value, so the end of the
  // label set must be found with quoting in mind.
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"# TYPE m counter\nm 1\n", "# TYPE m counter\nm{client_id=\"7\",node_uuid=\"u\"} 1\n"},
      {"m{a=\"b\"} 2\n", "m{a=\"b\",client_id=\"7\",node_uuid=\"u\"} 2\n"},
      {"m{a=\"x} y\\\"\"} 2\n", "m{a=\"x} y\\\"\",client_id=\"7\",node_uuid=\"u\"} 2\n"},
      {"m{} 3", "m{client_id=\"7\",node_uuid=\"u\"} 3"},
      {"s_sum{q=\"1\"} 0.5\ns_count 4\n",
       "s_sum{q=\"1\",client_id=\"7\",node_uuid=\"u\"} 0.5\ns_count{client_id=\"7\",node_uuid=\"u\"} 4\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(add_labels_to_samples(r.in, extra), r.want) << r.in;
  // Empty extra labels leave the text untouched, without adding an empty pair of braces.
  EXPECT_EQ(add_labels_to_samples("m 1\n", ""), "m 1\n");
  EXPECT_EQ(label_pair("client_uuid", "a\"b\\c\nd"), R"(client_uuid="a\"b\\c\nd")");
}

TEST(MetricsPush, PushAddressKeepsTheOrigin) {
  EXPECT_EQ(*push_address("https://h:443", "/v2/node/stat/victoriametrics"), "https://h:443/v2/node/stat/victoriametrics");
  EXPECT_EQ(*push_address("https://h:443", ""), "https://h:443");
  // Joined blindly, "@evil.test/x" would turn h:443 into user info and make evil.test the host;
  // ":8080/x" and "x" would corrupt the port.
  for (const char* bad : {"@evil.test/x", ":8080/x", "x"}) EXPECT_FALSE(push_address("https://h:443", bad).ok()) << bad;
}

TEST(MetricsPush, SetUpRejectsBadOptions) {
  Registry registry;
  struct Row {
    PushOptions o;
    const char* error;
  } rows[] = {
      {{"http://127.0.0.1:1/x", std::chrono::seconds(0)}, "interval must be positive; got 0s"},
      {{"http://127.0.0.1:1/x", std::chrono::seconds(-5)}, "interval must be positive; got -5s"},
      {{"ftp://h/x", std::chrono::seconds(1)}, "invalid push URL"},
      {{"http://127.0.0.1:1/x", std::chrono::seconds(1), "a=unquoted"}, "invalid extra labels"},
      {{"http://127.0.0.1:1/x", std::chrono::seconds(1), "", {{"X-A", "v\r\nInjected: 1"}}}, "invalid header"},
  };
  // Bad options fail in start() itself, before a push object exists. rfind with position 0 tests
  // for a prefix, so the error may carry more detail after it.
  for (const Row& r : rows) {
    Result<std::unique_ptr<MetricsPush>> p = MetricsPush::start(Context::background(), registry, r.o);
    ASSERT_FALSE(p.ok()) << r.error;
    EXPECT_EQ(p.error().text().rfind(r.error, 0), 0u) << p.error().text();
  }
}

// A push on a driven clock against the fake cloud.
struct Pushing {
  FakeCloud cloud;
  Registry registry;
  ManualClock clock;
  // Guards errors, which the on_error callback appends to while the test may be reading.
  std::mutex mu;
  std::vector<std::string> errors;
  // Declared last so that it is destroyed first, while the clock, registry, mutex and error list
  // it uses still exist.
  std::unique_ptr<MetricsPush> push;

  explicit Pushing(std::string path = "/push") {
    (void)registry.counter(R"(jorvane_jcli_job_error{component="datasync",code="2"})");
    PushOptions o;
    o.url = cloud.base() + path;
    o.interval = std::chrono::seconds(10);
    o.extra_labels = R"(client_id="1",client_uuid="c-1",node_uuid="n-1")";
    o.headers = {{"X-JorvaneApi-UUID", "n-1"}, {"X-JorvaneApi-Secret", "s3cr3t"}};
    o.clock = &clock;
    o.on_error = [this](std::string_view line) {
      std::lock_guard lock(mu);
      errors.emplace_back(line);
    };
    Result<std::unique_ptr<MetricsPush>> p = MetricsPush::start(Context::background(), registry, o);
    EXPECT_TRUE(p.ok());
    push = std::move(*p);
  }
  // Moves one interval on and waits until that tick is done.
  void tick() {
    // Read before the clock moves; a quick push could otherwise already be in the count, and the
    // loop would wait for one more.
    uint64_t before = push->sent() + push->failed();
    // Time may advance once the push is waiting on the clock.
    clock.await_waiters(1);
    clock.advance(std::chrono::seconds(10));
    // Failed pushes count as done too. The wait is capped at 4000 × 5 ms, about 20 seconds, after
    // which the caller's own checks report the missing push.
    for (int i = 0; i < 4000 && push->sent() + push->failed() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

TEST(MetricsPush, EveryIntervalAGetWithTheLabelledTextAndTheHeaders) {
  Pushing p;
  // Starting sends nothing; the first push comes after a full interval.
  EXPECT_TRUE(p.cloud.requests().empty());
  p.tick();
  std::vector<testing::Recorded> got = p.cloud.requests_to("/push");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header("content-type"), "text/plain");
  EXPECT_EQ(got[0].header("x-jorvaneapi-uuid"), "n-1");
  EXPECT_EQ(got[0].header("x-jorvaneapi-secret"), "s3cr3t");
  EXPECT_FALSE(got[0].has_header("content-encoding"));
  EXPECT_NE(got[0].body.find(
                R"(jorvane_jcli_job_error{component="datasync",code="2",client_id="1",client_uuid="c-1",node_uuid="n-1"} 0)"),
            std::string::npos)
      << got[0].body;
  EXPECT_EQ(got[0].body.find("process_"), std::string::npos);

  // A push answered 500 loses that tick only.
  p.cloud.script("/push", {FakeReply::json(500, "no")});
  // This tick receives the scripted 500, the next one the normal reply.
  p.tick();
  p.tick();
  // One earlier push plus two ticks makes three; a retry after the 500 would make it four.
  EXPECT_EQ(p.cloud.requests_to("/push").size(), 3u);
  EXPECT_EQ(p.push->sent(), 2u);
  EXPECT_EQ(p.push->failed(), 1u);
  {
    std::lock_guard lock(p.mu);
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_EQ(p.errors[0].rfind("ERROR: metrics.push: unexpected status code", 0), 0u) << p.errors[0];
  }
  // Stopped: no final push.
  p.push->stop();
  EXPECT_EQ(p.cloud.requests_to("/push").size(), 3u);
}

TEST(MetricsPush, CredentialsNeverFollowARedirectElsewhere) {
  FakeCloud elsewhere;
  Pushing p("/moved");
  p.cloud.standing("/moved", FakeReply::redirect(307, elsewhere.base() + "/taken"));
  p.tick();
  std::vector<testing::Recorded> got = elsewhere.requests_to("/taken");
  // The redirect is followed, so the request does arrive, but without the two credential headers.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].has_header("x-jorvaneapi-secret"));
  EXPECT_FALSE(got[0].has_header("x-jorvaneapi-uuid"));
}

TEST(MetricsPush, ProcessFamilyAndLabelledTextPassPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  Registry registry;
  (void)registry.counter(R"(jorvane_test_total{k="v"})");
  registry.set_help("jorvane_test_total", "A test counter.");
  std::string text = process_metrics_text();
  // The leading newline and trailing space match a sample line without labels, not the family's
  // TYPE line.
  for (const char* family : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                             "process_max_fds", "process_start_time_seconds"})
    EXPECT_NE(text.find(std::string("\n") + family + " "), std::string::npos) << family;
  text += add_labels_to_samples(registry.expose(), R"(client_id="1",node_uuid="n")");
  testing::ChildProcess promtool({"promtool", "check", "metrics"});
  promtool.write_stdin(text);
  // promtool reads its input to the end, so stdin must be closed before waiting for its output.
  promtool.close_stdin();
  std::string out;
  while (std::optional<std::string> line = promtool.read_line()) out += *line + "\n";
  // The process family carries no HELP lines: promtool says so and nothing else.
  std::string rest;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);)
    if (l.find("no help text") == std::string::npos) rest += l + "\n";
  EXPECT_EQ(rest, "") << out;
}

}  // namespace
}  // namespace jorvane::svc
