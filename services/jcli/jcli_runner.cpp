// The runner (see jcli_runner.h).
#include "jcli_runner.h"

#include <cstdio>
#include <cstdlib>

#include "jcli_jerror.h"

namespace jorvane::jcli {

namespace {

// Builds the jobs a node runs and drives them, either one after another or side by side. The two
// factories sit in the command table and call Runner::create, whose steps depend on one another:
// reading the config needs the parsed flags, and choosing the jobs needs the config. start then
// hands the finished list to run_once or run_daemon under a child context, which it cancels at the
// end.
Result<JoberPtr> new_job_run(const CmdLine& c, bool daemon);
Result<JoberPtr> new_job_init(const CmdLine& c, bool daemon);

}  // namespace

const std::vector<JobInfo>& command_rows() {
  // Static because a Runner keeps a reference to its row. The order counts: new_job_init reads
  // index 0 and new_job_run index 1.
  static const std::vector<JobInfo> rows = {
      {"init", "Init Jorvane node", {"all", "post_analytic", "filtering"}, new_job_init},
      {"run", "Run Jorvane node daemon", {"all", "post_analytic", "filtering"}, new_job_run},
  };
  return rows;
}

namespace {
Result<JoberPtr> new_job_run(const CmdLine& c, bool daemon) {
  Result<std::shared_ptr<Runner>> r = Runner::create(command_rows()[1], c, daemon);
  if (!r.ok()) return r.error();
  return JoberPtr(*r);
}
Result<JoberPtr> new_job_init(const CmdLine& c, bool daemon) {
  Result<std::shared_ptr<Runner>> r = Runner::create(command_rows()[0], c, daemon);
  if (!r.ok()) return r.error();
  return JoberPtr(*r);
}
}  // namespace

std::string Runner::usage(const svc::FlagSet& flags) const {
  std::string u = "Usage: " + info_.name +
                  " [OPTIONS] job:job1name job1arg1 job1arg2... job:job2name job2arg1 job2arg2...\n\n";
  u += info_.description + "\n\n";
  u += "Options:\n" + flags.defaults() + "\n";
  u += "Jobs:\n";
  for (const JobInfo& row : *env_.registry) {
    u += "  " + row.name + ":\n";
    u += "    " + padded("description:", 16) + "    " + row.description + "\n";
    u += "    " + padded("supported modes:", 16) + "    " + row.modes_text() + "\n";
  }
  u += "\nRun '" + info_.name + " JOB --help' for more information on a job.\n\n";
  return u;
}

Result<std::shared_ptr<Runner>> Runner::create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                               RunnerEnv env) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Runner> r(new Runner(info, daemon, std::move(env)));
  Status st = r->init_flag_set(cmd_line);
  if (st.ok()) st = r->init_node_config();
  if (st.ok()) {
    // The profiling address: the environment wins over the flag.
    const char* a = std::getenv("JORVANE_JCLI__PPROF__LISTEN_ADDRESS");
    // A variable set to an empty text counts as unset and leaves the flag's value in place.
    if (a != nullptr && *a != '\0') r->pprof_address_ = a;
  }
  if (st.ok()) st = r->init_jobs();
  if (!st.ok()) return Error::wrap(info.name + ": %w", st.error());
  return r;
}

Status Runner::init_flag_set(CmdLine cmd_line) {
  cmd_line_ = std::move(cmd_line);
  svc::FlagSet flags(info_.name);
  // The callback holds a reference to the local flag set, so it must not be called after this
  // method returns.
  flags.set_usage([this, &flags] { return usage(flags); });
  if (Status st = node_.add_to(flags); !st.ok()) return st;
  flags.add_string("pprof-listen-address", &pprof_address_, "Enables pprof listener on specific listen address");
  if (Status st = parse_flags(flags, cmd_line_.args_for_job(info_.name)); !st.ok()) return st;
  Result<svc::Logger> log = component_logger(node_.log_level, info_.name);
  if (!log.ok()) return log.error();
  log_ = *log;

  // Has to come after the parse, which fills node_, and before init_jobs, which hands cmd_line_ to
  // the job factories.
  cmd_line_.prepend_flags_for_job(std::string(kRegisterJob), flags, {{"mode", node_.mode.string()}});
  for (const JobInfo& row : *env_.registry)
    cmd_line_.prepend_flags_for_job(row.name, flags, {{"cfg", node_.conf_name}, {"log-level", node_.log_level}});

  const Args& rest = flags.positional();
  if (args_contain_help(rest)) {
    const JobInfo* row = nullptr;
    for (const JobInfo& r : *env_.registry)
      if (r.name == rest[0]) row = &r;
    if (row == nullptr) return Error(svc::format_text("unknown job: '%v'", {rest[0]}));
    // The help status becomes this step's result, so create goes on to the config only if it is a
    // success.
    return help_from(*row, parse_cmd_line(rest), daemon_);
  }
  return Status::success();
}

Status Runner::init_node_config() {
  Result<NodeConfig> cfg = node_.read_config();
  if (!cfg.ok()) return cfg.error();
  cfg_ = std::move(cfg).value();
  return Status::success();
}

Status Runner::init_jobs() {
  for (const JobInfo& row : *env_.registry) {
    if (!row.supports(cfg_.mode)) {
      log_.debug("job skipped since it isn't supported in the current mode")
          .str("job", row.name)
          .str("mode", cfg_.mode.string())
          .send();
      continue;
    }
    Result<JoberPtr> j = row.make(cmd_line_, daemon_);
    if (!j.ok()) return j.error();
    // A factory may succeed with a null pointer, which adds no job: rows A, B and C with a null B
    // leave A and C in jobs_.
    if (*j) jobs_.push_back(*j);
  }
  return Status::success();
}

Status Runner::run_once(const svc::Context& ctx) {
  for (const JoberPtr& job : jobs_) {
    // A stop between two jobs ends the sequence as a success, with the remaining jobs not started.
    if (ctx.done()) return Status::success();
    if (Status st = job->start(ctx); !st.ok()) {
      report_jerror_metrics(st);
      return st;
    }
  }
  return Status::success();
}

Status Runner::run_daemon(const svc::Context& ctx) {
  svc::TaskGroup group;
  PprofServer pprof(pprof_address_, log_);
  // The task uses pprof by reference, so the group must be waited for before this method returns.
  // Unlike the job tasks it does not cancel ctx when it ends, so an empty address, which makes it
  // return at once, leaves the jobs running.
  group.go([&pprof, ctx] { return pprof.listen_and_serve(ctx); });
  for (const JoberPtr& job : jobs_) {
    if (ctx.done()) break;
    group.go([job, ctx, log = log_] {
      Status st = job->start(ctx);
      const std::string& name = job->job_info().name;
      if (st.ok()) {
        log.info("job is done, this will cause the termination of other jobs").str("job", name).send();
      } else {
        log.error("job is done, this will cause the termination of other jobs").str("job", name).err(st.error()).send();
      }
      // Reached after success as well as failure. ctx is the child made in start, which the tasks
      // share.
      ctx.cancel();
      return st;
    });
    const std::string& name = job->job_info().name;
    if (name == kRegisterJob) env_.clock->sleep(ctx, env_.register_pause);
    // This wait runs on the starting thread and so holds back the jobs after this one. With the
    // default poll of 1 s, a readiness that comes after 2.5 s is seen at the fourth check, about 3
    // s in.
    if (name == kPiiJob) {
      // The wait watches the stop: a signal here starts no further job.
      while (!ctx.done() && !env_.pii_ready()) env_.clock->sleep(ctx, env_.ready_poll);
    }
  }
  return group.wait();
}

Status Runner::start(const svc::Context& parent) {
  log_.info(info_.name + " start").send();
  svc::Context ctx = parent.child();
  Status st = daemon_ ? run_daemon(ctx) : run_once(ctx);
  ctx.cancel();
  if (st.ok()) {
    log_.info(info_.name + " done").send();
    return st;
  }
  Error e = Error::wrap(info_.name + ": %w", st.error());
  log_.error(info_.name + " done with error").err(e).send();
  return e;
}

}  // namespace jorvane::jcli
