// The jcli program: top-level command line, command selection, node.yaml,
// the single-instance lock, and the command's job run beside the signal
// handler.
//
//   jcli [-mode m] [-cfg path] [-log-level l] [-lock path] init|run [command flags] [job:<name> args...]...
//
// Start:
//   1. "jcli start";
//   2. the lock file (-lock, default $TMPDIR/.jorvane.jcli.lock or
//      /tmp/.jorvane.jcli.lock) is opened with O_NOFOLLOW, so a planted
//      link cannot make the process create or lock another file, and
//      locked exclusively without waiting ("another instance of jcli
//      already running: can't lock <path>");
//   3. the command's job and the signal handler run side by side; whichever
//      ends first stops the other;
//   4. the lock is released; a stop by a signal counts as success: "jcli
//      done", else "jcli done with error".
//
// Signals: SIGINT, SIGTERM and SIGUSR1 arrive through one task (see
// main.cpp), which hands the first to the handler here; a second one while
// the stop is under way ends the process at once.
#pragma once

#include <memory>
#include <string>

#include "jcli_job.h"
#include "svc_channel.h"
#include "svc_context.h"

namespace jorvane::jcli {

// The error a signal stops the program with; a result holding it is a
// clean end.
extern const svc::ErrorMark kShuttingDownMark;

// The name a signal is reported by ("terminated", "interrupt", "user
// defined signal 1").
std::string signal_name(int sig);

class Jcli {
 public:
  // NewJCLI: `args` with the program path first.  Failures were logged (or
  // the help text printed) already.
  static Result<std::unique_ptr<Jcli>> create(const Args& args);
  // The command's job beside the handler of the signals `signals` delivers.
  Status start(const svc::Context& ctx, svc::SlotChannel<int>& signals);

  const JobInfo& command() const { return *info_; }
  const NodeConfig& config() const { return cfg_; }
  const std::string& lock_path() const { return lock_; }

 private:
  Jcli() = default;
  Status init_flag_set(const Args& args);
  Status init_node_config();
  Status handle_signals(const svc::Context& ctx, svc::SlotChannel<int>& signals);

  svc::Logger log_;
  NodeFlags node_;
  std::string lock_;
  CmdLine cmd_line_;
  const JobInfo* info_ = nullptr;
  bool daemon_ = false;
  NodeConfig cfg_;
  JoberPtr job_;
};

// The default lock path for the environment's TMPDIR.
std::string default_lock_path();

}  // namespace jorvane::jcli
