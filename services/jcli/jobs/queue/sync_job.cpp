// Jobs that refresh a download every import period (see sync_job.h).
#include "sync_job.h"

#include <algorithm>

namespace jorvane::jcli::queue {

namespace {
// Settles the import period from the default, the flag and the configuration, decides whether this
// process loads at all, then alternates a download and a sleep until the context is cancelled.
// Derived classes supply the configuration section, the client and the download itself. The run
// holds one configuration snapshot, so the enabled state, the mode and the period stay as they
// were at its start.
constexpr auto kMinImportPeriod = std::chrono::seconds(60);
constexpr auto kDisabledRetryMin = std::chrono::hours(1);
}  // namespace

SyncJobBase::SyncJobBase(const JobInfo& info, bool daemon, JobEnv env, nanoseconds enabled_retry,
                         std::string import_help)
    : QueueJobBase(info, daemon, env, StartTexts{"", "", "", "synchronization done with error", ""}),
      enabled_retry_(enabled_retry),
      import_help_(std::move(import_help)) {
  pre_create_error_metrics_ = true;
  config_error_code_ = kRunFailed;
}

Status SyncJobBase::init(const CmdLine& cmd_line, bool enabled_default, nanoseconds import_default) {
  // Set before the flag set is built, because add_flags binds this field and its value serves as
  // the flag's default.
  import_period_ = import_default;
  FlagSpec spec;
  spec.store_queue = false;
  spec.enabled = enabled_default;
  return init_flag_set(cmd_line, spec);
}

void SyncJobBase::add_flags(svc::FlagSet& set) { set.add_duration("import-period", &import_period_, import_help_); }

void SyncJobBase::apply_clamps(NodeConfig& cfg) {
  ImportCfg& s = section(cfg);
  if (flag_given("import-period")) s.import_period = import_period_;
  // Checked after the flag is applied, so both sources obey the minimum: -import-period=10s ends
  // as 60 s.
  if (s.import_period < kMinImportPeriod) s.import_period = kMinImportPeriod;
}

std::chrono::nanoseconds SyncJobBase::retry_period() const {
  std::shared_ptr<const NodeConfig> cfg = node_config();
  if (!cfg) return enabled_retry_;
  const ImportCfg& s = section(const_cast<NodeConfig&>(*cfg));  // read only
  if (s.enabled) return enabled_retry_;
  // A disabled job is retried rarely: a period of 5 min gives 1 h, one of 3 h stays 3 h.
  return std::max<nanoseconds>(s.import_period, kDisabledRetryMin);
}

Status SyncJobBase::work(const svc::Context& ctx) {
  if (Status st = init_node_config(); !st.ok()) return st;
  std::shared_ptr<const NodeConfig> cfg = node_config();
  if (!daemon()) {
    if (Status st = write_back(*cfg); !st.ok()) return st;
    log().info("synchronization skipped (not a daemon)").send();
    return Status::success();
  }
  if (!enabled_in(*cfg)) {
    log().info("synchronization skipped (disabled)").send();
    settle();
    return Status::success();
  }
  if (cfg->mode.string() == Mode::kFiltering) {
    log().info(svc::format_text("synchronization skipped for node mode: %v", {cfg->mode.string()})).send();
    settle();
    return Status::success();
  }
  set_api(make_api(*cfg));
  start_config_reloader(ctx);
  // A later reload changes the client, not the period of a running job.
  const nanoseconds period = section(const_cast<NodeConfig&>(*cfg)).import_period;
  do {
    log().info("synchronization start").send();
    if (Status st = refresh(ctx); !st.ok()) {
      // A refresh that failed because of cancellation is not logged as an error and the job ends
      // with success; other failures are logged and tried again after the period.
      if (ctx.done()) break;
      log().error("synchronization done with error").err(st.error()).send();
    } else {
      log().info("synchronization done").send();
    }
  } while (clock().sleep(ctx, period));
  return Status::success();
}

}  // namespace jorvane::jcli::queue
