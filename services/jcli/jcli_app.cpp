// The jcli program (see jcli_app.h).
#include "jcli_app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "jcli_runner.h"

namespace jorvane::jcli {

// Carries the program from its arguments to a final status. Jcli::create parses the options, picks
// the command, reads the node configuration and builds the job; Jcli::start then takes the lock
// file and runs the job beside a task that waits for a signal. Whichever task ends first cancels
// the context they share, which tells the other to stop. A stop by signal travels as an error
// bearing this mark, and start turns it back into success. The job exists only after create has
// succeeded, so start must come second.
const svc::ErrorMark kShuttingDownMark{"shutting down"};

namespace {

constexpr char kProgram[] = "jcli";

// Callers recognise this error by its mark rather than its text, so handle_signals is free to wrap
// it with the signal's name.
Error shutting_down() {
  Error e("shutting down");
  e.set_mark(kShuttingDownMark);
  return e;
}

std::string top_usage(const svc::FlagSet& flags) {
  std::string u = "Usage: " + flags.program() + " [OPTIONS] COMMAND\n\n";
  u += "Jorvane Command Line Interface\n\n";
  u += "Options:\n" + flags.defaults() + "\n";
  u += "Commands:\n";
  // The longest command name sets the column width, so the descriptions line up.
  size_t width = 0;
  for (const JobInfo& c : command_rows()) width = std::max(width, c.name.size());
  for (const JobInfo& c : command_rows()) u += "  " + padded(c.name, width) + "    " + c.description + "\n";
  u += "\nRun '" + std::string(kProgram) + " COMMAND --help' for more information on a command.\n\n";
  return u;
}

// An exclusive advisory lock on a file, released on destruction.
class LockFile {
 public:
  // A refused lock still leaves an open descriptor, which is closed here too. The file itself
  // stays on disk; only the lock on it tells whether an instance is running.
  ~LockFile() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  Status take(const std::string& path) {
    // O_NOFOLLOW: a link planted at a predictable path must not make us
    // create or lock the file it points to.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return Error("open " + path + ": " + std::strerror(errno));
    // LOCK_NB makes a second instance fail at once instead of waiting for the first to end.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK)
        return Error(svc::format_text("another instance of %v already running: can't lock %v", {kProgram, path}));
      return Error("flock " + path + ": " + std::strerror(errno));
    }
    return Status::success();
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGUSR1: return "user defined signal 1";
    default: return "signal " + std::to_string(sig);
  }
}

// A TMPDIR that is set but empty counts as unset. Without it the path is /tmp/.jorvane.jcli.lock.
std::string default_lock_path() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return svc::format_text("%v/.jorvane.%v.lock", {dir, kProgram});
}

Result<std::unique_ptr<Jcli>> Jcli::create(const Args& args) {
  std::unique_ptr<Jcli> j(new Jcli());
  // This logger serves until init_flag_set replaces it with one at the chosen level, so early
  // failures can be logged as well.
  j->log_ = process_logger().with("component", kProgram);
  Status st = j->init_flag_set(args);
  // The order matters: reading the configuration needs the parsed node flags, and making the job
  // needs the info_ and cmd_line_ that init_flag_set fills. The first failure skips the remaining
  // steps.
  if (st.ok()) st = j->init_node_config();
  if (st.ok()) {
    Result<JoberPtr> job = j->info_->make(j->cmd_line_, j->daemon_);
    if (job.ok()) {
      j->job_ = *job;
    } else {
      st = job.error();
    }
  }
  if (!st.ok()) {
    Error e = Error::wrap(std::string(kProgram) + ": %w", st.error());
    // A request for help also arrives as an error; it is handed to the caller but not logged.
    if (!e.is(kHelpRequestedMark)) j->log_.error("").err(e).send();
    return e;
  }
  return j;
}

Status Jcli::init_flag_set(const Args& args) {
  std::string program = args.empty() ? kProgram : args[0];
  lock_ = default_lock_path();
  svc::FlagSet flags(program);
  flags.set_usage([&flags] { return top_usage(flags); });
  if (Status st = node_.add_to(flags); !st.ok()) return st;
  flags.add_string("lock", &lock_, "Sets lock file path, used for limiting program to one instance");
  // The first argument is the program name and is skipped; the check keeps an empty list from
  // being stepped past its end.
  if (Status st = parse_flags(flags, Args(args.begin() + (args.empty() ? 0 : 1), args.end())); !st.ok()) return st;
  Result<svc::Logger> log = component_logger(node_.log_level, kProgram);
  if (!log.ok()) return log.error();
  log_ = *log;

  const Args& positional = flags.positional();
  if (positional.empty()) return Error("command required");
  for (const JobInfo& c : command_rows())
    if (c.name == positional[0]) info_ = &c;
  if (info_ == nullptr) return Error(svc::format_text("unknown command: '%v'", {positional[0]}));
  daemon_ = info_->name == "run";

  cmd_line_ = parse_cmd_line(positional);
  cmd_line_.prepend_flags_for_job(info_->name, flags,
                                  {{"cfg", node_.conf_name}, {"log-level", node_.log_level}, {"mode", node_.mode.string()}});
  // The mode of the registration group, when the command has none.
  Args own = cmd_line_.args_for_job(info_->name);
  if (std::find(own.begin(), own.end(), "-mode") == own.end()) {
    Args reg = cmd_line_.args_for_job(std::string(kRegisterJob));
    std::optional<std::string> found;
    // There is no early exit, so the last -mode wins: "-mode a -mode b" gives b. The bound i + 1
    // leaves out a -mode with no value after it.
    for (size_t i = 0; i + 1 < reg.size(); ++i)
      if (reg[i] == "-mode") found = reg[i + 1];
    if (found) cmd_line_.prepend_args_for_job(info_->name, {"-mode", *found});
  }
  // Help is answered only now because help_from takes the completed command line.
  if (args_contain_help(positional)) return help_from(*info_, cmd_line_, daemon_);
  return Status::success();
}

Status Jcli::init_node_config() {
  Result<NodeConfig> cfg = node_.read_config();
  if (!cfg.ok()) return cfg.error();
  cfg_ = std::move(cfg).value();
  return Status::success();
}

Status Jcli::handle_signals(const svc::Context& ctx, svc::SlotChannel<int>& signals) {
  svc::SlotChannel<int>::Received r = signals.receive(ctx);
  // No signal came before the context ended, for instance because the job finished; returning
  // success leaves the outcome to the job.
  if (r.end != svc::SlotChannel<int>::End::value) {
    log_.debug("signal handler: context canceled before signal received, shutting down...").send();
    return Status::success();
  }
  Error e = Error::wrap("signal handler: received signal: " + signal_name(*r.value) + ": %w", shutting_down());
  log_.warn(e.text()).send();
  return e;
}

Status Jcli::start(const svc::Context& parent, svc::SlotChannel<int>& signals) {
  log_.info(std::string(kProgram) + " start").send();
  // Cancelling this child stops both tasks without the code here cancelling the caller's context
  // itself.
  svc::Context ctx = parent.child();
  Status result;
  {
    // The lock's scope encloses the wait, so it is released only after both tasks have ended. If
    // it cannot be taken, neither task starts.
    LockFile lock;
    result = lock.take(lock_);
    if (result.ok()) {
      svc::TaskGroup group;
      group.go([this, ctx] {
        Status st = job_->start(ctx);
        // Wakes the signal task, which would otherwise keep the group waiting after the job is
        // done.
        ctx.cancel();
        return st;
      });
      group.go([this, ctx, &signals] {
        Status st = handle_signals(ctx, signals);
        // Tells the job to stop; the group still waits for it to return.
        ctx.cancel();
        return st;
      });
      result = group.wait();
    }
  }
  ctx.cancel();
  if (result.ok() || result.error().is(kShuttingDownMark)) {
    log_.info(std::string(kProgram) + " done").send();
    return Status::success();
  }
  Error e = Error::wrap(std::string(kProgram) + ": %w", result.error());
  log_.error(std::string(kProgram) + " done with error").err(e).send();
  return e;
}

}  // namespace jorvane::jcli
