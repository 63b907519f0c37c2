// The metrics registry: name parsing, kinds, the sliding summary window on a
// driven clock, sets removed whole, and the text checked by promtool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include "svc_metrics.h"

namespace jorvane::svc {
namespace {

using namespace std::chrono_literals;

TEST(MetricName, ParsesOrRefuses) {
  struct Case {
    const char* full;
    bool ok;
    std::vector<std::pair<std::string, std::string>> labels;
  } cases[] = {
      {"jorvane_jcli_job_error{component=\"reqexp\",code=\"8\"}", true, {{"component", "reqexp"}, {"code", "8"}}},
      {"plain_name", true, {}},
      {"a:b{x=\"q\\\"uote\\\\back\\nline\"}", true, {{"x", "q\"uote\\back\nline"}}},
      {"x{}", true, {}},
      {"1bad", false, {}},
      {"", false, {}},
      {"x{a=b}", false, {}},
      {"x{a=\"b\"", false, {}},
      {"x{a=\"b}", false, {}},
      {"x{a=\"b\" c=\"d\"}", false, {}},
      {"x{a=\"b\",a=\"c\"}", false, {}},
      {"x{__a=\"b\"}", false, {}},
      {"x{a:b=\"c\"}", false, {}},
      {"x{a=\"\\t\"}", false, {}},
  };
  for (const Case& c : cases) {
    auto r = parse_metric_name(c.full);
    EXPECT_EQ(r.ok(), c.ok) << c.full;
    if (r.ok() && c.ok) {
      EXPECT_EQ(r->labels, c.labels) << c.full;
    }
  }
  EXPECT_EQ(escape_label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(Registry, KindsAndRegistration) {
  Registry reg;
  auto a = reg.counter("c_total{component=\"x\"}");
  ASSERT_TRUE(a.ok());
  (*a)->add(3);
  auto again = reg.counter("c_total{component=\"x\"}");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), a->get());  // the same counter comes back
  EXPECT_FALSE(reg.counter("c_total{component=\"x\"").ok());  // a broken name is refused
  EXPECT_FALSE(reg.gauge_func("c_total{component=\"x\"}", [] { return 1.0; }).ok());  // other kind
  EXPECT_FALSE(reg.gauge_func("c_total{component=\"y\"}", [] { return 1.0; }).ok());  // family is a counter

  // The first value function of a gauge stays.
  ASSERT_TRUE(reg.gauge_func("g", [] { return 1.5; }).ok());
  ASSERT_TRUE(reg.gauge_func("g", [] { return 7.0; }).ok());
  std::string text = reg.expose();
  EXPECT_NE(text.find("g 1.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("c_total{component=\"x\"} 3\n"), std::string::npos) << text;
}

TEST(Summary, ForgetsSamplesAfterTheWindow) {
  ManualClock clock;
  Registry reg(clock);
  auto s = reg.summary("lat_ms", {0.5, 1});
  ASSERT_TRUE(s.ok());
  for (double v : {10.0, 20.0, 30.0}) (*s)->observe(v);
  clock.advance(200s);
  (*s)->observe(1000);
  auto snap = (*s)->snapshot();
  EXPECT_EQ(snap.count, 4u);
  EXPECT_EQ(snap.quantiles[0].second, 20);
  EXPECT_EQ(snap.quantiles[1].second, 1000);
  clock.advance(101s);  // the first three are now older than 300 s
  snap = (*s)->snapshot();
  EXPECT_EQ(snap.count, 1u);
  EXPECT_EQ(snap.sum, 1000);
  EXPECT_EQ(snap.quantiles[0].second, 1000);
  clock.advance(300s);
  snap = (*s)->snapshot();
  EXPECT_EQ(snap.count, 0u);
  EXPECT_TRUE(std::isnan(snap.quantiles[0].second));
}

TEST(Histogram, CumulativeBuckets) {
  Histogram h({1, 5, 10});
  for (double v : {0.5, 1.0, 3.0, 11.0}) h.observe(v);
  auto snap = h.snapshot();
  ASSERT_EQ(snap.buckets.size(), 3u);
  EXPECT_EQ(snap.buckets[0].second, 2u);  // le is inclusive
  EXPECT_EQ(snap.buckets[1].second, 3u);
  EXPECT_EQ(snap.buckets[2].second, 3u);
  EXPECT_EQ(snap.count, 4u);
  EXPECT_EQ(snap.sum, 15.5);
}

TEST(MetricSet, RemovedAsOneUnit) {
  Registry reg;
  {
    MetricSet set(reg);
    ASSERT_TRUE(set.counter("set_a_total").ok());
    ASSERT_TRUE(set.gauge_func("set_b", [] { return 2.0; }).ok());
    EXPECT_TRUE(reg.contains("set_a_total"));
    EXPECT_TRUE(reg.contains("set_b"));
  }
  EXPECT_FALSE(reg.contains("set_a_total"));
  EXPECT_FALSE(reg.contains("set_b"));
  EXPECT_EQ(reg.expose(), "");
}

// Runs promtool over the text; returns its findings (lines of its output).
std::set<std::string> promtool_findings(const std::string& text, int* status) {
  char path[] = "/tmp/jv_metrics_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::set<std::string> lines;
  char buf[1024];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) lines.insert(line);
  }
  *status = p != nullptr ? pclose(p) : -1;
  unlink(path);
  return lines;
}

TEST(Exposition, PromtoolParsesTheRegistry) {
  if (system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool missing (scripts/install-deps)";
  ManualClock clock;
  Registry reg(clock);
  for (const char* comp : {"reqexp", "we\"ird\\job"}) {
    for (int code = 1; code <= 2; ++code) {
      std::string name = std::string("jorvane_jcli_job_error{component=\"") + escape_label_value(comp) +
                         "\",code=\"" + std::to_string(code) + "\"}";
      ASSERT_TRUE(reg.counter(name).ok()) << name;
    }
  }
  reg.set_help("jorvane_jcli_job_error", "Coded job errors.");
  auto s = reg.summary("jorvane_test_latency_seconds{component=\"reqexp\"}", {0.5, 0.9, 0.97, 0.99, 1});
  ASSERT_TRUE(s.ok());
  (*s)->observe(12);
  (*s)->observe(40);
  reg.set_help("jorvane_test_latency_seconds", "Call latency.");
  auto h = reg.histogram("jorvane_test_sizes_bytes", {100, 1000});
  ASSERT_TRUE(h.ok());
  (*h)->observe(500);
  reg.set_help("jorvane_test_sizes_bytes", "Sizes.\nSecond line \\ kept.");
  ASSERT_TRUE(reg.gauge_func("jorvane_jcli_job_export_period{component=\"reqexp\"}", [] { return 0.25; }).ok());
  reg.set_help("jorvane_jcli_job_export_period", "Seconds without export while there was input.");
  {
    MetricSet gone(reg);
    ASSERT_TRUE(gone.counter("jorvane_removed_total{x=\"1\"}").ok());
    ASSERT_TRUE(gone.summary("jorvane_removed_ms", {0.5}).ok());
  }
  std::string text = reg.expose();
  EXPECT_EQ(text.find("jorvane_removed"), std::string::npos) << text;
  int status = 0;
  std::set<std::string> findings = promtool_findings(text, &status);
  // The only finding: the fixed name of the job error counter lacks the
  // suffix the convention wants.  promtool exits 3 for lint findings only.
  std::set<std::string> expected = {
      "jorvane_jcli_job_error counter metrics should have \"_total\" suffix"};
  EXPECT_EQ(findings, expected) << text;
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 3)) << status;

  // A text without the fixed names is clean.
  Registry clean(clock);
  ASSERT_TRUE(clean.counter("jorvane_ok_total{component=\"a\"}").ok());
  clean.set_help("jorvane_ok_total", "Fine.");
  findings = promtool_findings(clean.expose(), &status);
  EXPECT_TRUE(findings.empty()) << *findings.begin();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace jorvane::svc

namespace jorvane::svc {
namespace {

TEST(Timer, SafeResetDropsAFiredTick) {
  using namespace std::chrono_literals;
  ManualClock clock;
  Timer plain(clock, 10s);
  Timer safe(clock, 10s);
  clock.advance(11s);  // both fired, ticks not taken
  plain.reset(5s);
  EXPECT_FALSE(safe.safe_reset(5s));  // it was not running any more
  EXPECT_TRUE(plain.try_receive());   // the old tick leaks through a plain reset
  EXPECT_FALSE(safe.try_receive());   // but not through safe_reset
  clock.advance(4s);
  EXPECT_FALSE(safe.try_receive());
  clock.advance(1s);
  EXPECT_TRUE(safe.try_receive());  // the next tick after the new duration
  EXPECT_FALSE(safe.try_receive());
  EXPECT_TRUE(safe.safe_reset(1s) == false);
  EXPECT_TRUE(safe.reset(1s));  // still running: reset reports it
  EXPECT_TRUE(safe.stop());
  clock.advance(2s);
  EXPECT_FALSE(safe.try_receive());  // a stopped timer never ticks
}

}  // namespace
}  // namespace jorvane::svc
