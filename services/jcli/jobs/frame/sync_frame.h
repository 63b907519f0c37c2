// The frame every node synchronisation job stands on: its flag set and
// usage text, the loader that rebuilds the job's view of node.yaml before
// every run, the start loop of both modes and the fixed steps of one run.
// A job states only its own flags, environment, defaults and work.
//
// One run (`run`):
//
//     "<subject> start"
//       -> load node.yaml, the job's environment, explicit flags, the
//          period's minimum ("minimum period allowed is 2m0s")   code 6 *
//       -> one-shot: node.yaml written back ("can't write config
//          file: %w")                                            code 2 *
//       -> section disabled: "<subject> skipped (disabled)", done
//       -> node mode post_analytic (for the jobs that say so):
//          "<subject> skipped for node mode: <mode>", done
//       -> the cloud client, then the job's work ("can't execute
//          <subject>: %w")                                      code 2
//     "<subject> done" | "<subject> done with error" (an uncoded error
//     is coded 1)
//   * the codes a job's `FrameSpec` may change.
//
// Daemon mode repeats runs until the runner stops the job, pausing the
// job's period between them (the section's default period while no
// node.yaml has ever loaded); the pause watches the stop, and so does
// whatever a run waits for, so a stop never waits for a period to pass.
// Failed runs are counted in jorvane_jcli_job_error of the job.
//
// Files: JORVANE_JCLI_PREFIX (default /opt/jorvane) moves every default
// path under /opt/jorvane that a job writes, so that tests and packages can
// place them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jcli_jerror.h"
#include "jcli_job.h"
#include "jcli_nodeconfig.h"
#include "svc_clock.h"
#include "svc_context.h"
#include "svc_download.h"
#include "svc_flags.h"
#include "svc_japi.h"
#include "svc_log.h"
#include "svc_metrics.h"

namespace jorvane::jcli::sync {

// What a job runs over; tests give a driven clock, their own registry and
// a logger they read.
struct JobEnv {
  const svc::Clock* clock = &svc::system_clock();
  svc::Registry* registry = &svc::default_registry();
  svc::Logger logger = process_logger();
  // The retries of downloads (the retrying client's defaults).
  int64_t download_retry_max = 4;
  Duration download_wait_min = std::chrono::seconds(1);
  Duration download_wait_max = std::chrono::seconds(30);
};

inline constexpr std::string_view kDefaultPrefix = "/opt/jorvane";
// JORVANE_JCLI_PREFIX when set and not empty, else /opt/jorvane.
std::string jcli_prefix();
// A default path under /opt/jorvane moved under the prefix; any other
// path unchanged.
std::string under_prefix(std::string_view default_path);

// How a job fills the frame.
struct FrameSpec {
  std::string_view subject;  // "node data synchronization"
  Duration default_period{0};
  Duration min_period{0};
  bool config_may_be_missing = true;
  bool skip_post_analytic = false;
  bool has_period_flag = true;
  int flag_error_code = kInitialization;  // register: kInvalidOption
  bool wrap_new_job_error = true;         // "<job>: <coded error>"
  bool code_load_error = true;            // false: passed on, coded 1 at the end
  int write_error_code = kDataProcessing;
  bool wrap_work_error = true;  // "can't execute <subject>: %w"
};

// The enabled switch and the period of the job's section in a configuration.
struct SectionRef {
  bool* enabled;
  Duration* period;  // null for a job without a period
};

class SyncJob : public Jober {
 public:
  const JobInfo& job_info() const override { return info_; }
  std::chrono::nanoseconds retry_period() const override { return pause(); }
  Status start(const svc::Context& ctx) override;

  // The configuration of the latest successful load.
  const std::optional<NodeConfig>& cfg() const { return cfg_; }
  const svc::Logger& log() const { return log_; }
  bool daemon() const { return daemon_; }
  const std::string& conf_name() const { return conf_name_; }

 protected:
  SyncJob(const JobInfo& info, FrameSpec spec, bool daemon, JobEnv env);

  // NewJob's work: the flag set parsed from the job's group of the command
  // line, the job's logger.  The error is coded as the frame spec says.
  Status init(const CmdLine& cmd_line);
  // The job's constructor's result from `init`'s.
  static Result<JoberPtr> made(std::shared_ptr<SyncJob> job, const CmdLine& cmd_line);

  // ---- what a job fills in ----
  virtual void add_own_flags(svc::FlagSet& flags) {}
  virtual SectionRef section(NodeConfig& cfg) const = 0;
  // The job's environment variables, applied after the file.
  virtual Status apply_environment(NodeConfig& cfg) { return Status::success(); }
  // The job's own flags that were given explicitly.
  virtual void apply_own_flags(NodeConfig& cfg) {}
  virtual Status work(const svc::Context& ctx, svc::japi::Api& api) = 0;
  // One run; register replaces it.
  virtual Status run(const svc::Context& ctx);
  // Daemon mode, after the loop: register unregisters.
  virtual Status after_loop() { return Status::success(); }
  // The pause between two daemon runs.
  virtual Duration pause() const;

  // ---- frame pieces a job's own run reuses ----
  // Algorithm of the loader: file, environment, explicit flags, minimum.
  Status init_node_config();
  // The run's end: "<subject> done" or the error coded 1 unless coded and
  // logged as "<subject> done with error".
  Status finish_run(Status st) const;
  Status code(int code, Status st) const { return new_jerror(code, info_.name, std::move(st)); }
  std::unique_ptr<svc::japi::Api> make_api(std::shared_ptr<const ApiConfig> api) const;
  // A download client of the job: its clock, its logger, the retries of
  // the environment, the whole-download limit given.
  svc::http::DownloadConfig download_config(Duration req_timeout) const;
  bool flag_given(std::string_view name) const { return flags_ && flags_->is_set(name); }
  // The value of -period (the section's default when not given).
  Duration period_given() const { return period_; }

  const JobInfo& info_;
  const FrameSpec spec_;
  const bool daemon_;
  const JobEnv env_;
  std::optional<NodeConfig> cfg_;
  svc::Logger log_;

 private:
  Status run_steps(const svc::Context& ctx);

  std::unique_ptr<svc::FlagSet> flags_;
  std::string conf_name_ = kDefaultNodeConfigPath;
  std::string log_level_;
  bool enabled_ = true;
  Duration period_{0};
};

// The usage text of a job's flag set.
std::string job_usage(const JobInfo& info, const svc::FlagSet& flags);

// The registry row of a job by name (the rows live in job_registry()).
const JobInfo& job_row(std::string_view name);

}  // namespace jorvane::jcli::sync
