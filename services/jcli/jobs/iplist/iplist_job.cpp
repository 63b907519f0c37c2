// The IP-list job (see iplist_job.h).
#include "iplist_job.h"

namespace jorvane::jcli::iplist {

namespace {

// Fills the local IP-list database from the cloud, page by page. The work step fetches the user
// record, puts the client id and the run mode into the configuration, opens the database and
// passes it to pages. There each sync call returns the continuation that the next one starts from,
// and a failure ends the run with an error code. Expired rows are cleared before the first page
// and, in daemon mode, again between pages.
constexpr std::string_view kName = "iplist";

sync::FrameSpec iplist_spec() {
  sync::FrameSpec spec;
  spec.subject = "ip list synchronization";
  spec.default_period = std::chrono::seconds(60);
  spec.min_period = std::chrono::seconds(60);
  spec.skip_post_analytic = true;
  // Errors from work and pages already carry their own code and "can't ..." text.
  spec.wrap_work_error = false;
  return spec;
}

}  // namespace

IpListJob::IpListJob(bool daemon, sync::JobEnv env)
    : SyncJob(sync::job_row(kName), iplist_spec(), daemon, std::move(env)) {}

Result<JoberPtr> IpListJob::create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env) {
  return made(std::shared_ptr<IpListJob>(new IpListJob(daemon, std::move(env))), cmd_line);
}

Status IpListJob::apply_environment(NodeConfig& cfg) {
  cfg.iplist.file_path = sync::under_prefix(cfg.iplist.file_path);
  cfg.iplist.file_mode = kDatabaseFileMode;
  cfg.iplist.path_mode = kDatabaseDirMode;
  return Status::success();
}

Status IpListJob::pages(const svc::Context& ctx, svc::japi::Api& api, IpListDb& db) {
  const IpListCfg& c = cfg_->iplist;
  const svc::Clock& clock = *env_.clock;
  if (Status st = db.clear_expired(); !st.ok())
    return code(kLocalDatabase, Error::wrap("can't clear expired records for ip list: %w", st.error()));
  auto last_clear = clock.now();
  Result<int64_t> start = db.current_continuation();
  if (!start.ok()) return code(kLocalDatabase, Error::wrap("can't get ip list start continuation: %w", start.error()));
  int64_t continuation = *start;
  auto on_bad = [this](const svc::japi::IPListEvent& e, const Error& why) {
    log_.error("ip list event skipped").num("rule_id", e.rule_id).err(why).send();
    report_error_metrics(kDataProcessing, info_.name, why, *env_.registry);
  };
  for (;;) {
    if (daemon_ && ctx.done()) return Status::success();
    Result<SyncResult> page = db.sync(api, continuation, on_bad);
    if (!page.ok()) return code(kLocalDatabase, Error::wrap("can't sync ip list: %w", page.error()));
    continuation = page->continuation;
    log_.info("ip list sync").unum("records", page->stored).num("continuation", continuation).send();
    // Skipped events count too: a page with 0 stored and 5 skipped is not the end of the export,
    // so a one-shot run goes on.
    const bool empty = page->stored + page->skipped == 0;
    if (!daemon_) {
      if (empty) return Status::success();
      continue;
    }
    // Tested only between pages, so the real gap is ClearPeriod plus whatever time the current
    // page takes.
    if (clock.now() - last_clear > c.clear_period) {
      log_.info("clear expired").send();
      if (Status st = db.clear_expired(); !st.ok())
        return code(kLocalDatabase, Error::wrap("can't clear expired records for ip list: %w", st.error()));
      last_clear = clock.now();
    }
    if (empty && !clock.sleep(ctx, kEmptyPagePause)) return Status::success();
  }
}

Status IpListJob::work(const svc::Context& ctx, svc::japi::Api& api) {
  Result<svc::japi::UserResponse> user = api.user(ctx);
  if (!user.ok()) return code(kCloudApi, Error::wrap("can't execute 'user' API method: %w", user.error()));
  IpListCfg& c = cfg_->iplist;
  // These three must be set before open, because IpListDb keeps its own copy of the configuration.
  c.client_id = user->client_id;
  c.exclude_expired = !daemon_;
  c.no_wait = !daemon_;
  Status st;
  {
    // The inner scope closes the database before the corruption check below may delete its files.
    Result<std::unique_ptr<IpListDb>> db = IpListDb::open(c);
    st = db.ok() ? pages(ctx, api, **db)
                 : code(kLocalDatabase, Error::wrap("can't allocate ip list synchronization object: %w", db.error()));
  }
  if (sync::is_db_corrupted(st)) {
    log_.warn("DB corrupted, removing").str("name", c.get_file_name()).send();
    sync::remove_database(c.get_file_name());
  }
  // The failure is returned even after the files are removed, so the run still counts as failed.
  return st;
}

}  // namespace jorvane::jcli::iplist
