// The runner: the job behind both commands.  `init` builds every job the
// node mode supports and runs them once, one after another; `run` starts
// them side by side and runs until one of them returns or a signal stops
// them.
//
// Construction (NewJob), in order; the first failure is the result,
// wrapped "<command>: <error>":
//   1. flags of the command's group (-mode, -cfg, -log-level,
//      -pprof-listen-address); an explicit -mode goes down to "register",
//      -cfg and -log-level to every job; a help word among the positional
//      arguments asks the named job for its help instead;
//   2. node.yaml (a missing file gives the defaults); an explicit -mode
//      replaces the file's;
//   3. the profiling address (JORVANE_JCLI__PPROF__LISTEN_ADDRESS wins);
//   4. every registry row the mode supports, in order ("job skipped since
//      it isn't supported in the current mode" for the others).
//
// Daemon start: the profiling task, then one task per job; "register" is
// followed by a pause (5 s), "pii" by a wait for its readiness that watches
// the stop; no job starts after a stop.  The first job task that returns
// ("job is done, this will cause the termination of other jobs") stops the
// others.  One-shot start: the first job that fails ends the sequence and
// its error is counted under its code.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "jcli_job.h"
#include "jcli_pprof.h"
#include "svc_clock.h"

namespace jorvane::jcli {

// What a runner is built over; tests give their own rows and a short pause.
struct RunnerEnv {
  const std::vector<JobInfo>* registry = &job_registry();
  const svc::Clock* clock = &svc::system_clock();
  std::chrono::nanoseconds register_pause = std::chrono::seconds(5);
  std::chrono::nanoseconds ready_poll = std::chrono::seconds(1);
  std::function<bool()> pii_ready = pii::IsReady;
};

class Runner final : public Jober {
 public:
  static Result<std::shared_ptr<Runner>> create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                                RunnerEnv env = {});
  const JobInfo& job_info() const override { return info_; }
  std::chrono::nanoseconds retry_period() const override { return std::chrono::seconds(10); }
  Status start(const svc::Context& ctx) override;

  const std::vector<JoberPtr>& jobs() const { return jobs_; }
  const NodeConfig& config() const { return cfg_; }
  const std::string& pprof_address() const { return pprof_address_; }

 private:
  Runner(const JobInfo& info, bool daemon, RunnerEnv env) : info_(info), daemon_(daemon), env_(std::move(env)) {}
  Status init_flag_set(CmdLine cmd_line);
  Status init_node_config();
  Status init_jobs();
  Status run_once(const svc::Context& ctx);
  Status run_daemon(const svc::Context& ctx);
  std::string usage(const svc::FlagSet& flags) const;

  const JobInfo& info_;
  bool daemon_;
  RunnerEnv env_;
  CmdLine cmd_line_;
  NodeFlags node_;
  std::string pprof_address_;
  svc::Logger log_;
  NodeConfig cfg_;
  std::vector<JoberPtr> jobs_;
};

// The command rows: "run" and "init".
const std::vector<JobInfo>& command_rows();

}  // namespace jorvane::jcli
