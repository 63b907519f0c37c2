// Jobs of jcli: the interface every job implements, the row that describes
// it, and the registry of the node's sixteen jobs in their start order.
//
//    #  name            modes                            #  name            modes
//    1  register        all post_analytic filtering      9  cntexp          all post_analytic
//    2  pii             all post_analytic               10  metricsexp      all filtering
//    3  envexp          all post_analytic filtering     11  botexp          all post_analytic
//    4  datasync        all filtering                   12  blkexp          all post_analytic
//    5  iplist          all filtering                   13  apispec         all filtering
//    6  ipfeed          all filtering                   14  credstuff       all post_analytic
//    7  reqstrip        all post_analytic               15  api_discovery   all post_analytic
//    8  reqexp          all post_analytic               16  victoriametric  all post_analytic filtering
//
// A constructor reads its own group of the command line with its own flag
// set and returns its job, no job (api_discovery when disabled), or an
// error: a coded job error of code 6 and the job's name (an inner code, 4
// for a bad option or log level, is kept); api_discovery returns a plain
// error and counts it under code 6 itself.
//
// Jobs without their own code yet (job_constructor) are stand-ins: each
// reads -cfg, -log-level and -enabled, and its Start runs until its context ends in daemon mode and returns at once
// in one-shot mode.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jcli_cmdline.h"
#include "jcli_nodeconfig.h"
#include "svc_context.h"
#include "svc_log.h"

namespace jorvane::jcli {

struct JobInfo;

class Jober {
 public:
  virtual ~Jober() = default;
  virtual const JobInfo& job_info() const = 0;
  // The pause between two runs of the work in daemon mode.
  virtual std::chrono::nanoseconds retry_period() const = 0;
  // Daemon: runs the work repeatedly until `ctx` ends.  One-shot: once, and
  // returns its error.
  virtual Status start(const svc::Context& ctx) = 0;
};
using JoberPtr = std::shared_ptr<Jober>;

// nullptr with success: no job (the runner leaves it out).
using JobConstructor = std::function<Result<JoberPtr>(const CmdLine& cmd_line, bool daemon)>;

struct JobInfo {
  std::string name;
  std::string description;
  std::vector<std::string> supported_modes;
  JobConstructor make;

  bool supports(const Mode& mode) const;
  // The modes joined by ", ".
  std::string modes_text() const;
};

// The node's jobs, in start order.
const std::vector<JobInfo>& job_registry();
// The constructor of a job that has its own code (jobs/jobs.cpp); empty
// for a job still served by a stand-in.
JobConstructor job_constructor(std::string_view name);
inline constexpr std::string_view kRegisterJob = "register";
inline constexpr std::string_view kPiiJob = "pii";

// The error of a help request (-h and its forms), after the help text was
// printed: never logged as a failure.
extern const svc::ErrorMark kHelpRequestedMark;
Error help_requested();

// The process logger: JSON lines on standard output, filtering nothing;
// every component takes a copy with its own level and "component" field.
const svc::Logger& process_logger();
// The process logger at the level named by `level_text` with "component".
Result<svc::Logger> component_logger(std::string_view level_text, std::string_view component);

inline constexpr char kDefaultNodeConfigPath[] = "/opt/jorvane/etc/jorvane/node.yaml";
inline constexpr char kLogLevelHelp[] = "Sets log level: trace, debug, info, warn, error, fatal, panic, disabled";

// -mode, -cfg and -log-level as the program and its commands read them.
struct NodeFlags {
  Mode mode = new_node_config().mode;
  std::string conf_name = kDefaultNodeConfigPath;
  std::string log_level;
  bool mode_set = false;  // after the parse: -mode was given

  // Registers the three flags; the level's default is JORVANE_LOG_LEVEL
  // (its parse error is the error here, whatever -log-level will say).
  Status add_to(svc::FlagSet& flags);
  // node.yaml (a missing file gives the defaults), with -mode over the
  // file's node mode when it was given.
  Result<NodeConfig> read_config() const;
};

// A help word reached a constructor: its error (normally the help request
// its flag set printed), or "can't process help request".
Status help_from(const JobInfo& row, const CmdLine& cmd_line, bool daemon);

// `s` padded with blanks to `width`.
std::string padded(std::string_view s, size_t width);

// Parses a job's or command's arguments with `flags`: a help request gives
// help_requested(), a bad flag the flag set's message (both after the flag
// set printed them).
Status parse_flags(svc::FlagSet& flags, const Args& args);

// The readiness of the masking job (jobs/pii/pii.h): the runner starts the
// jobs after it only once it is ready.
namespace pii {
bool IsReady();
}  // namespace pii

}  // namespace jorvane::jcli
