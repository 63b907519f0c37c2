// Coded job errors and their counters, and the export-period gauge.
//
// A coded job error is an `svc::Error` marked `kJErrorMark` whose code says
// what kind of thing failed and whose subject is the job; it reads
// "jorvane error in <job> #<code>: <inner text>" ("jorvane error #<code>: ..."
// without a job).  Wrapping an error that already holds one keeps it: the
// innermost code and job win.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "svc_clock.h"
#include "svc_error.h"
#include "svc_metrics.h"

namespace jorvane::jcli {

using svc::Error;
using svc::Status;

enum JErrorCode : int {
  kRunFailed = 1,
  kDataProcessing = 2,
  kUnused = 3,
  kInvalidOption = 4,
  kCancelledWaiting = 5,
  kInitialization = 6,
  kCloudApi = 7,
  kLocalStore = 8,
  kLocalDatabase = 9,
};
inline constexpr int kFirstJErrorCode = kRunFailed;
inline constexpr int kLastJErrorCode = kLocalDatabase;

extern const svc::ErrorMark kJErrorMark;

// Ok stays ok; an error holding a coded job error comes back unchanged;
// anything else is wrapped with the code and the job.
Status new_jerror(int code, std::string_view component, Status err);
// The outermost coded job error of the chain, nullptr when none.
inline const Error* find_jerror(const Error& err) { return err.find(kJErrorMark); }

// "jorvane_jcli_job_error{component=<quoted>,code="<code>"}".
std::string job_error_metric_name(std::string_view component, int code);
// Counts one error of the job and code; ok counts nothing.
void report_error_metrics(int code, std::string_view component, const Status& err,
                          svc::Registry& registry = svc::default_registry());
// Counts an error holding a coded job error under its code and job.
void report_jerror_metrics(const Status& err, svc::Registry& registry = svc::default_registry());
// The job's nine counters, at 0 until an error comes.
void register_error_metrics(std::string_view component, svc::Registry& registry = svc::default_registry());

// How long an export job has gone without exporting while it had input:
// the gauge reads the seconds since the last export while the last input is
// at most 600 s old, else 0 (and its clock restarts).
class ExportPeriodMetric {
 public:
  static constexpr std::chrono::seconds kIdleAfter{600};
  // Registers the gauge under `name` (a gauge already there keeps its own
  // value function and this record does not drive it).  The gauge shares
  // the record's times, so it stays readable after the record is gone.
  explicit ExportPeriodMetric(std::string_view name, svc::Registry& registry = svc::default_registry());
  void refresh_input() { state_->last_input.store(state_->now_ns()); }
  void succeed() { state_->last_export.store(state_->now_ns()); }
  double metric() { return state_->metric(); }
  const Status& registered() const { return registered_; }

 private:
  struct State {
    explicit State(const svc::Clock& c) : clock(c) {}
    int64_t now_ns() const {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
    }
    double metric();
    const svc::Clock& clock;
    std::atomic<int64_t> last_input{0};
    std::atomic<int64_t> last_export{0};
  };
  std::shared_ptr<State> state_;
  Status registered_;
};

// "jorvane_jcli_job_export_period{component=<quoted>}".
std::string job_export_period_name(std::string_view component);

}  // namespace jorvane::jcli
