// Job rows, the registry and the stand-in jobs (see jcli_job.h).
#include "jcli_job.h"

#include <atomic>
#include <map>

#include "jcli_jerror.h"

namespace jorvane::jcli {

const svc::ErrorMark kHelpRequestedMark{"flag: help requested"};

// The mark lets callers recognise a help request without comparing texts, and it is still an
// error, so construction stops as it does for bad flags.
Error help_requested() {
  Error e("flag: help requested");
  e.set_mark(kHelpRequestedMark);
  return e;
}

// Compares the mode's text exactly. "all" is no wildcard here, so a row must list it by name.
bool JobInfo::supports(const Mode& mode) const {
  for (const std::string& m : supported_modes)
    if (m == mode.string()) return true;
  return false;
}

std::string JobInfo::modes_text() const {
  std::string out;
  for (const std::string& m : supported_modes) out += (out.empty() ? "" : ", ") + m;
  return out;
}

const svc::Logger& process_logger() {
  // Lets everything from trace up through. The limit is set on the derived logger in
  // component_logger, so one component's level does not affect another's.
  static const svc::Logger logger(svc::stdout_sink(), svc::Level::trace);
  return logger;
}

Result<svc::Logger> component_logger(std::string_view level_text, std::string_view component) {
  Result<svc::Level> level = svc::parse_level(level_text);
  if (!level.ok()) return level.error();
  return process_logger().with_level(*level).with("component", component);
}

Status parse_flags(svc::FlagSet& flags, const Args& args) {
  switch (flags.parse(args)) {
    case svc::FlagSet::Outcome::ok: return Status::success();
    case svc::FlagSet::Outcome::help: return help_requested();
    // Leaves the switch for the return below, which carries the parser's own text.
    case svc::FlagSet::Outcome::error: break;
  }
  return Error(flags.error_text());
}

Status NodeFlags::add_to(svc::FlagSet& flags) {
  // Read before the flags are added, so that the environment gives the default and -log-level can
  // replace it. A bad JORVANE_LOG_LEVEL fails here, even if the command line would have given a
  // good level.
  Result<std::string> level = jorvane_log_level();
  if (!level.ok()) return level.error();
  log_level = *level;
  // The flag set keeps pointers into this object, here and in the two calls below, so the object
  // must stay in place until parsing is over. An empty text from the function means that the value
  // was accepted.
  flags.add_value("mode", "value", mode.string(), "Jorvane node mode: " + Mode::valid_list(),
                  [this](std::string_view v) -> std::string {
                    Status s = mode.set(v);
                    mode_set = true;
                    return s.ok() ? std::string() : s.error().text();
                  });
  flags.add_string("cfg", &conf_name, "Jorvane node config file");
  flags.add_string("log-level", &log_level, kLogLevelHelp);
  return Status::success();
}

Result<NodeConfig> NodeFlags::read_config() const {
  Result<NodeConfig> cfg = get_node_config_ex(conf_name, true);
  if (!cfg.ok()) return cfg.error();
  // The file's mode is replaced only if -mode was given. Otherwise the flag's default would
  // override what the file says.
  if (mode_set) cfg->mode = mode;
  return cfg;
}

Status help_from(const JobInfo& row, const CmdLine& cmd_line, bool daemon) {
  // The constructor is run for its flag parsing: on meeting the help flag it is expected to fail
  // with the help error, which is passed on. If it builds a job instead, the request was not
  // handled and the line below reports that.
  Result<JoberPtr> j = row.make(cmd_line, daemon);
  if (!j.ok()) return j.error();
  return Error("can't process help request");
}

// Text longer than `width` comes back whole, so a long name shifts its column but is never cut.
std::string padded(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

namespace {

constexpr auto kStandInRetryPeriod = std::chrono::seconds(10);

// A job whose subsystem has not landed: it reads its group's flags and
// otherwise only waits for its stop.
class StandInJob final : public Jober {
 public:
  StandInJob(const JobInfo& info, bool daemon) : info_(info), daemon_(daemon) {}
  const JobInfo& job_info() const override { return info_; }
  std::chrono::nanoseconds retry_period() const override { return kStandInRetryPeriod; }
  Status start(const svc::Context& ctx) override {
    // As a daemon the job stays until its context ends. Otherwise it returns success at once, so a
    // single run is not held up.
    if (daemon_) ctx.wait();
    return Status::success();
  }

 private:
  // Only a reference: the row belongs to the static table of job_registry, which is not changed
  // after it is built.
  const JobInfo& info_;
  bool daemon_;
};

// The flags every stand-in reads.
struct StandInFlags {
  std::string cfg = kDefaultNodeConfigPath;
  std::string log_level;
  bool enabled = true;
};

Status read_stand_in_flags(const JobInfo& info, const CmdLine& cmd_line, StandInFlags* f) {
  Result<std::string> level = jorvane_log_level();
  if (!level.ok()) return new_jerror(kInvalidOption, info.name, level.error());
  f->log_level = *level;
  svc::FlagSet flags(info.name);
  flags.add_string("cfg", &f->cfg, "Jorvane node config file");
  flags.add_string("log-level", &f->log_level, kLogLevelHelp);
  flags.add_bool("enabled", &f->enabled, "Enables the job");
  // Returned without a code, so stand_in decides how to wrap it. The level errors around it are
  // already coded kInvalidOption, and new_jerror keeps that code.
  if (Status st = parse_flags(flags, cmd_line.args_for_job(info.name)); !st.ok()) return st;
  // Checked after parsing because the flag may have replaced the text taken from the environment.
  if (Result<svc::Level> l = svc::parse_level(f->log_level); !l.ok())
    return new_jerror(kInvalidOption, info.name, l.error());
  return Status::success();
}

JobConstructor stand_in(std::string name) {
  return [name](const CmdLine& cmd_line, bool daemon) -> Result<JoberPtr> {
    const JobInfo* info = nullptr;
    // The row is looked up when the job is built, not when this function is made. make_registry
    // calls stand_in while the static table is still being initialised, and calling job_registry
    // at that point would enter the same initialisation again. The name comes from a row, so the
    // search finds one.
    for (const JobInfo& row : job_registry())
      if (row.name == name) info = &row;
    StandInFlags f;
    Status st = read_stand_in_flags(*info, cmd_line, &f);
    // This job reports differently from the rest: it adds its own prefix, counts the failure
    // itself under kInitialization and returns an error without a job code. When disabled it gives
    // an empty pointer, so callers must expect success without a job.
    if (name == "api_discovery") {
      if (!st.ok()) {
        Error e = Error::wrap("apidexp newJob initFlagSet: %w", st.error());
        report_error_metrics(kInitialization, name, e);
        return e;
      }
      if (!f.enabled) return JoberPtr();
    } else if (!st.ok()) {
      // A bad flag becomes kInitialization here, while a bad log level keeps the kInvalidOption it
      // already has.
      return new_jerror(kInitialization, name, st).error();
    }
    return JoberPtr(std::make_shared<StandInJob>(*info, daemon));
  };
}

std::vector<JobInfo> make_registry() {
  const std::string all(Mode::kAll), post(Mode::kPostAnalytic), filt(Mode::kFiltering);
  const std::vector<std::string> every{all, post, filt}, post_only{all, post}, filt_only{all, filt};
  struct Row {
    const char* name;
    const char* description;
    const std::vector<std::string>* modes;
  } rows[] = {
      {"register", "Register node instance in cloud", &every},
      {"pii", "Masks sensitive data in serialized requests", &post_only},
      {"envexp", "Export node environment in cloud", &every},
      {"datasync", "Sync node data from cloud", &filt_only},
      {"iplist", "Sync node IP list from cloud", &filt_only},
      {"ipfeed", "Sync node IP feed from cloud", &filt_only},
      {"reqstrip", "Removes sensitive data from serialized request", &post_only},
      {"reqexp", "Export requests with attacks to cloud for additional processing", &post_only},
      {"cntexp", "Export counters to cloud", &post_only},
      {"metricsexp", "Export node metrics to cloud", &filt_only},
      {"botexp", "Export kessrin requests information to cloud", &post_only},
      {"blkexp", "Export statistics about requests blocked by ACL to cloud", &post_only},
      {"apispec", "Sync node API specs from cloud", &filt_only},
      {"credstuff", "Sync credential stuffing with cloud", &post_only},
      {"api_discovery", "Collects metrics from buffer and sends it as a chunk to api-discovery-server on timer",
       &post_only},
      {"victoriametric", "Flush victoria metrics to cloud periodically", &every},
  };
  std::vector<JobInfo> out;
  for (const Row& r : rows) {
    JobConstructor own = job_constructor(r.name);
    out.push_back(JobInfo{r.name, r.description, *r.modes, own ? own : stand_in(r.name)});
  }
  return out;
}

}  // namespace

const std::vector<JobInfo>& job_registry() {
  // Built on first use, and the language makes that initialisation thread-safe. Jobs keep
  // references to the rows, so the table must stay constant.
  static const std::vector<JobInfo> registry = make_registry();
  return registry;
}

}  // namespace jorvane::jcli
