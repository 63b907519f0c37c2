// Coded job errors: innermost code wins, texts, counters per job and code;
// the export-period gauge on a driven clock.
#include <gtest/gtest.h>

#include "jcli_jerror.h"

namespace jorvane::jcli {
namespace {

using namespace std::chrono_literals;

TEST(JError, NewKeepsTheInnermostAndReadsFromOutside) {
  Status io = Error("connection refused");
  Status store = new_jerror(kLocalStore, "reqexp", io);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text(), "jorvane error in reqexp #8: connection refused");

  // Wrapped further and coded again: the inner code and job win.
  Status wrapped = Error::wrap("run: %w", store.error());
  Status again = new_jerror(kInitialization, "other", wrapped);
  EXPECT_EQ(again.error().text(), wrapped.error().text());
  const Error* j = find_jerror(again.error());
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->code(), kLocalStore);
  EXPECT_EQ(j->subject(), "reqexp");

  EXPECT_TRUE(new_jerror(kRunFailed, "reqexp", Status::success()).ok());
  EXPECT_EQ(new_jerror(kCloudApi, "", io).error().text(), "jorvane error #7: connection refused");
  EXPECT_EQ(find_jerror(io.error()), nullptr);
}

TEST(JError, CountersPerJobAndCode) {
  svc::Registry reg;
  register_error_metrics("pii", reg);
  for (int code = 1; code <= 9; ++code) {
    auto c = reg.counter(job_error_metric_name("pii", code));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->get(), 0u) << code;
  }
  EXPECT_EQ(job_error_metric_name("reqexp", 8), "jorvane_jcli_job_error{component=\"reqexp\",code=\"8\"}");

  Status coded = Error::wrap("outer: %w", new_jerror(kLocalStore, "reqexp", Error("x")).error());
  report_jerror_metrics(coded, reg);
  report_jerror_metrics(Error("no code"), reg);  // not counted
  report_jerror_metrics(Status::success(), reg);
  report_error_metrics(kCloudApi, "reqexp", Status::success(), reg);  // ok counts nothing
  report_error_metrics(kCloudApi, "reqexp", Error("api"), reg);
  EXPECT_EQ((*reg.counter(job_error_metric_name("reqexp", 8)))->get(), 1u);
  EXPECT_EQ((*reg.counter(job_error_metric_name("reqexp", 7)))->get(), 1u);
  // A job name with a quote still gives a name the registry takes.
  report_error_metrics(kRunFailed, "odd\"job", Error("e"), reg);
  EXPECT_TRUE(reg.contains(job_error_metric_name("odd\"job", 1)));
}

TEST(ExportPeriod, GaugeOnADrivenClock) {
  svc::ManualClock clock;
  svc::Registry reg(clock);
  std::string name = job_export_period_name("reqexp");
  EXPECT_EQ(name, "jorvane_jcli_job_export_period{component=\"reqexp\"}");
  auto metric = std::make_unique<ExportPeriodMetric>(name, reg);
  ASSERT_TRUE(metric->registered().ok());
  EXPECT_EQ(metric->metric(), 0);  // no input in the last 600 s

  metric->refresh_input();
  clock.advance(30s + 250ms);
  EXPECT_DOUBLE_EQ(metric->metric(), 30.25);
  EXPECT_NE(reg.expose().find(name + " 30.25\n"), std::string::npos) << reg.expose();
  metric->succeed();
  EXPECT_EQ(metric->metric(), 0);
  clock.advance(601s - 30s - 250ms);  // 601 s after the input
  EXPECT_EQ(metric->metric(), 0);
  clock.advance(5s);
  EXPECT_EQ(metric->metric(), 0);  // idle: the clock restarted at the last reading

  // A second record of the same name does not drive the registered gauge,
  // which stays readable after its record is gone.
  ExportPeriodMetric second(name, reg);
  second.refresh_input();
  clock.advance(10s);
  metric.reset();
  EXPECT_NE(reg.expose().find(name + " 0\n"), std::string::npos) << reg.expose();
}

}  // namespace
}  // namespace jorvane::jcli
