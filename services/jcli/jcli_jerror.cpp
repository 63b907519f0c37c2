// Coded job errors, their counters and the export-period gauge (see
// jcli_jerror.h).
#include "jcli_jerror.h"

namespace jorvane::jcli {

const svc::ErrorMark kJErrorMark{"jerror"};

Status new_jerror(int code, std::string_view component, Status err) {
  if (err.ok() || err.error().is(kJErrorMark)) return err;
  std::string where = component.empty() ? "" : "in " + std::string(component) + " ";
  Error e = Error::wrap("jorvane error " + where + "#" + std::to_string(code) + ": %w", err.error(), code);
  // The component is stored as the mark's subject, from which report_jerror_metrics later takes
  // the job label.
  e.set_mark(kJErrorMark, std::string(component));
  return e;
}

std::string job_error_metric_name(std::string_view component, int code) {
  return svc::format_text("jorvane_jcli_job_error{component=%q,code=\"%d\"}",
                          {component, std::to_string(code)});
}

void report_error_metrics(int code, std::string_view component, const Status& err, svc::Registry& registry) {
  if (err.ok()) return;
  // A counter that can't be had is skipped silently, so a metrics problem does not hide the job
  // error being reported.
  if (auto c = registry.counter(job_error_metric_name(component, code))) (*c)->inc();
}

void report_jerror_metrics(const Status& err, svc::Registry& registry) {
  if (err.ok()) return;
  const Error* j = find_jerror(err.error());
  if (j == nullptr) return;
  report_error_metrics(j->code(), j->subject(), err, registry);
}

void register_error_metrics(std::string_view component, svc::Registry& registry) {
  for (int code = kFirstJErrorCode; code <= kLastJErrorCode; ++code)
    (void)registry.counter(job_error_metric_name(component, code));
}

double ExportPeriodMetric::State::metric() {
  int64_t now = now_ns();
  constexpr int64_t kIdleNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleAfter).count();
  if (now - last_input.load() <= kIdleNs) {
    // Whole seconds and the remainder are converted apart to keep precision. With input 30 s ago
    // and the last export 90.5 s ago this gives 90 + 0.5.
    int64_t since = now - last_export.load();
    return static_cast<double>(since / 1000000000) + static_cast<double>(since % 1000000000) / 1e9;
  }
  // Reading the gauge has a side effect: while the job is idle each read moves the last export to
  // now, so a quiet spell is not counted as delay once input returns.
  last_export.store(now);
  return 0;
}

ExportPeriodMetric::ExportPeriodMetric(std::string_view name, svc::Registry& registry)
    : state_(std::make_shared<State>(registry.clock())) {
  int64_t now = state_->now_ns();
  // A day is well past the 600 s limit, so the gauge reads 0 until refresh_input is first called.
  state_->last_input.store(now - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24)).count());
  state_->last_export.store(now);
  // The function holds its own shared pointer to the state, not `this`, so it stays valid after
  // the record is destroyed.
  registered_ = registry.gauge_func(name, [state = state_] { return state->metric(); });
}

std::string job_export_period_name(std::string_view component) {
  return svc::format_text("jorvane_jcli_job_export_period{component=%q}", {component});
}

}  // namespace jorvane::jcli
