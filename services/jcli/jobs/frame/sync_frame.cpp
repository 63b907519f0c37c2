// The frame of the synchronisation jobs (see sync_frame.h).
#include "sync_frame.h"

#include <cstdlib>

#include "svc_duration.h"

namespace jorvane::jcli::sync {

// Carries a job from its command line through one run or a daemon's loop. made calls init, which
// reads the flags once; start then calls run, and each run loads the configuration again, applies
// the flags over it and hands control to the derived class's work. run_steps yields the outcome,
// and finish_run codes and logs it. The last good configuration stays in cfg_, where pause finds
// the period for the next sleep.
std::string jcli_prefix() {
  const char* p = std::getenv("JORVANE_JCLI_PREFIX");
  if (p == nullptr || *p == '\0') return std::string(kDefaultPrefix);
  // Trailing slashes are dropped, so "/srv/x//" gives "/srv/x", but a lone "/" stays.
  std::string prefix(p);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

// Swaps the default root for the configured one, but only where the root ends at a path element:
// with root /r, /r/etc moves while /r2/etc comes back unchanged.
std::string under_prefix(std::string_view default_path) {
  std::string_view root = kDefaultPrefix;
  if (!default_path.starts_with(root) ||
      (default_path.size() > root.size() && default_path[root.size()] != '/'))
    return std::string(default_path);
  return jcli_prefix() + std::string(default_path.substr(root.size()));
}

std::string job_usage(const JobInfo& info, const svc::FlagSet& flags) {
  return "Usage: " + flags.program() + " [OPTIONS]\n\n" + info.description + "\n\nOptions:\n" + flags.defaults() +
         "\n";
}

const JobInfo& job_row(std::string_view name) {
  for (const JobInfo& row : job_registry())
    if (row.name == name) return row;
  // Static, so the reference returned for an unknown name stays valid.
  static const JobInfo none;
  return none;
}

SyncJob::SyncJob(const JobInfo& info, FrameSpec spec, bool daemon, JobEnv env)
    : info_(info), spec_(spec), daemon_(daemon), env_(std::move(env)) {}

// Kept out of the constructor because it calls virtual functions of the derived job, which are not
// reachable until construction is complete.
Status SyncJob::init(const CmdLine& cmd_line) {
  auto step = [&]() -> Status {
    // The built-in configuration supplies the flags' starting values. Whether a flag was really
    // given is asked later, in init_node_config, so these defaults do not override the file.
    NodeConfig defaults = new_node_config();
    SectionRef def = section(defaults);
    enabled_ = *def.enabled;
    if (def.period != nullptr) period_ = *def.period;
    Result<std::string> level = jorvane_log_level();
    if (!level.ok()) return level.error();
    log_level_ = *level;
    flags_ = std::make_unique<svc::FlagSet>(info_.name);
    svc::FlagSet& flags = *flags_;
    flags.set_usage([this, &flags] { return job_usage(info_, flags); });
    flags.add_string("cfg", &conf_name_, "Jorvane node config file");
    flags.add_string("log-level", &log_level_, kLogLevelHelp);
    flags.add_bool("enabled", &enabled_, "Toggles a job execution");
    if (spec_.has_period_flag)
      flags.add_duration("period", &period_, "Sets time period between repeating a job (daemon only)");
    add_own_flags(flags);
    if (Status st = parse_flags(flags, cmd_line.args_for_job(info_.name)); !st.ok()) return st;
    // Parsed only after the flags, since log-level may have replaced the value from
    // jorvane_log_level.
    Result<svc::Level> parsed = svc::parse_level(log_level_);
    if (!parsed.ok()) return parsed.error();
    log_ = env_.logger.with_level(*parsed).with("component", info_.name);
    return Status::success();
  };
  Status st = step();
  if (st.ok()) return st;
  Status coded = code(spec_.flag_error_code, st);
  if (!spec_.wrap_new_job_error) return coded;
  return Error::wrap(info_.name + ": %w", coded.error());
}

Result<JoberPtr> SyncJob::made(std::shared_ptr<SyncJob> job, const CmdLine& cmd_line) {
  if (Status st = job->init(cmd_line); !st.ok()) return st.error();
  return JoberPtr(std::move(job));
}

Status SyncJob::init_node_config() {
  Result<NodeConfig> loaded = get_node_config_ex(conf_name_, spec_.config_may_be_missing);
  if (!loaded.ok()) return loaded.error();
  NodeConfig cfg = std::move(loaded).value();
  // The order sets the precedence: file, then environment, then flags given on the command line.
  // The minimum period comes last, so it binds whichever of them set the value.
  if (Status st = apply_environment(cfg); !st.ok()) return st;
  SectionRef sec = section(cfg);
  if (flag_given("enabled")) *sec.enabled = enabled_;
  if (sec.period != nullptr && flag_given("period")) *sec.period = period_;
  apply_own_flags(cfg);
  // With a minimum of 120 s, a period of 60 s is raised to 120 s. A job without a period has a
  // null pointer here and is passed over.
  if (sec.period != nullptr && *sec.period < spec_.min_period) {
    *sec.period = spec_.min_period;
    log_.warn("minimum period allowed is " + svc::format_duration(spec_.min_period)).send();
  }
  // Reached only when every step succeeded, so a failed load in a daemon leaves the previous
  // configuration in place.
  cfg_ = std::move(cfg);
  return Status::success();
}

std::unique_ptr<svc::japi::Api> SyncJob::make_api(std::shared_ptr<const ApiConfig> api) const {
  svc::japi::ApiOptions options;
  options.clock = env_.clock;
  options.registry = env_.registry;
  return std::make_unique<svc::japi::Api>(std::move(api), info_.name, log_, options);
}

svc::http::DownloadConfig SyncJob::download_config(Duration req_timeout) const {
  svc::http::DownloadConfig dc;
  dc.retry_max = env_.download_retry_max;
  dc.wait_min = env_.download_wait_min;
  dc.wait_max = env_.download_wait_max;
  dc.req_timeout = req_timeout;
  dc.clock = env_.clock;
  dc.log = log_;
  return dc;
}

Status SyncJob::finish_run(Status st) const {
  const std::string subject(spec_.subject);
  if (st.ok()) {
    log_.info(subject + " done").send();
    return st;
  }
  Status coded = code(kRunFailed, std::move(st));
  log_.error(subject + " done with error").err(coded.error()).send();
  return coded;
}

Status SyncJob::run_steps(const svc::Context& ctx) {
  const std::string subject(spec_.subject);
  if (Status st = init_node_config(); !st.ok()) return spec_.code_load_error ? code(kInitialization, st) : st;
  NodeConfig& cfg = *cfg_;
  // Comes before the enabled test, so a single run writes the file even for a disabled job. A
  // daemon does not write it here.
  if (!daemon_) {
    if (Status st = cfg.write_ex(conf_name_, false); !st.ok())
      return code(spec_.write_error_code, Error::wrap("can't write config file: %w", st.error()));
  }
  if (!*section(cfg).enabled) {
    log_.info(subject + " skipped (disabled)").send();
    return Status::success();
  }
  if (spec_.skip_post_analytic && cfg.mode.string() == Mode::kPostAnalytic) {
    log_.info(subject + " skipped for node mode: " + cfg.mode.string()).send();
    return Status::success();
  }
  // The client gets its own copy of the settings, independent of cfg_.
  std::unique_ptr<svc::japi::Api> api = make_api(std::make_shared<const ApiConfig>(cfg.api));
  Status st = work(ctx, *api);
  if (st.ok() || !spec_.wrap_work_error) return code(kDataProcessing, st);
  return code(kDataProcessing, Error::wrap("can't execute " + subject + ": %w", st.error()));
}

Status SyncJob::run(const svc::Context& ctx) {
  log_.info(std::string(spec_.subject) + " start").send();
  return finish_run(run_steps(ctx));
}

Duration SyncJob::pause() const {
  // No load has succeeded yet, so there is no configured period to use.
  if (!cfg_) return spec_.default_period;
  // section hands out pointers into a configuration that it may change, so this const method gives
  // it a copy.
  NodeConfig copy = *cfg_;
  SectionRef sec = section(copy);
  return sec.period != nullptr ? *sec.period : spec_.default_period;
}

Status SyncJob::start(const svc::Context& parent) {
  svc::Context ctx = parent.child();
  if (!daemon_) {
    Status st = run(ctx);
    ctx.cancel();
    return st;
  }
  register_error_metrics(info_.name, *env_.registry);
  // A failed run does not end the loop: its status goes to the metrics and the next run follows
  // after the pause. What a daemon returns is therefore the result of after_loop, while a single
  // run returns its own status.
  while (!ctx.done()) {
    Status st = run(ctx);
    report_jerror_metrics(st, *env_.registry);
    // pause is asked after the run, so a period changed in the file takes effect with this sleep.
    if (!env_.clock->sleep(ctx, pause())) break;
  }
  Status st = after_loop();
  ctx.cancel();
  return st;
}

}  // namespace jorvane::jcli::sync
