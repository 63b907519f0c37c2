// The specification synchronisation job (see apispec_job.h).
#include "apispec_job.h"

#include <zlib.h>

#include <mutex>
#include <optional>
#include <thread>

#include "svc_duration.h"

namespace jorvane::jcli::apispec {

namespace {

// Synchronises API documents between the cloud and a local SQLite database, once or as a daemon.
// run() calls run_steps(), which builds a NodeCore, opens the SpecDb and either imports once or
// hands over to daemon_tasks(). There three threads share the database handle and core_, whose
// pointer reloader() replaces while the other two load it afresh on each pass. Documents come in
// through fetch_specs(), download_spec() and SpecDb::store(); statuses go out through
// applied_page(), the report and mark_synced(). init_node_core() must have succeeded first, as the
// import and the report use core_ without a null test.
constexpr std::string_view kName = "apispec";
constexpr auto kImportPeriodWithoutCore = std::chrono::seconds(10);
constexpr auto kNotifyPeriodWithoutCore = std::chrono::seconds(5);
constexpr auto kEndPause = std::chrono::milliseconds(100);
// 256 MiB (268435456 bytes) is the limit passed for one document. It also keeps the length within
// zlib's 32-bit uInt, to which checksum_text() casts it.
constexpr size_t kMaxSpecBytes = size_t{256} << 20;
// Sent as the lower bound when no "sync" time is stored, so that the cloud lists every document
// and not only recent changes.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

sync::FrameSpec apispec_spec() {
  sync::FrameSpec spec;
  spec.subject = "synchronization";
  spec.default_period = std::chrono::seconds(60);
  spec.min_period = std::chrono::seconds(60);
  spec.config_may_be_missing = false;
  spec.skip_post_analytic = true;
  spec.has_period_flag = false;
  spec.code_load_error = false;
  return spec;
}

// Searches the error for the mark instead of comparing the whole of it, because poller() wraps the
// errors of import_specs() in text of its own.
bool is_cancellation(const Status& st) { return !st.ok() && st.error().find(svc::kCancelledMark) != nullptr; }

// The first error of the run's tasks.
class Cause {
 public:
  // Later calls change nothing. When one task fails, the others end with a cancellation error,
  // which must not replace the failure that caused it.
  void set(Status st) {
    std::lock_guard lock(mu_);
    if (!cause_) cause_ = std::move(st);
  }
  Status get() {
    std::lock_guard lock(mu_);
    return cause_ ? *cause_ : Status::success();
  }

 private:
  std::mutex mu_;
  std::optional<Status> cause_;
};

}  // namespace

// The CRC is first written in decimal without padding, then each digit becomes its ASCII code in
// hex: '8' is 0x38, so 0x38 >> 4 gives '3' and 0x38 & 15 gives '8'. Empty content has CRC 0 and
// yields "30". The result must match the cloud's text exactly, since import_specs() compares the
// strings.
std::string checksum_text(std::string_view content) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (char c : std::to_string(static_cast<uint32_t>(crc))) {
    out += hex[static_cast<unsigned char>(c) >> 4];
    out += hex[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

ApiSpecJob::ApiSpecJob(bool daemon, sync::JobEnv env)
    : SyncJob(sync::job_row(kName), apispec_spec(), daemon, std::move(env)) {
  // Both flag fields are zero in the class, and create() refuses a zero period. They take the
  // configuration's defaults here, before init() deals with the command line.
  NodeConfig defaults = new_node_config();
  import_period_flag_ = defaults.apispec.import_period;
  notify_period_flag_ = defaults.apispec.notify_period;
}

Result<JoberPtr> ApiSpecJob::create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env) {
  // The constructor is private, so std::make_shared cannot be used here.
  auto job = std::shared_ptr<ApiSpecJob>(new ApiSpecJob(daemon, std::move(env)));
  if (Status st = job->init(cmd_line); !st.ok()) return st.error();
  // A timer of no length would spin: non-positive periods are refused.
  std::pair<const char*, Duration> periods[] = {{"import_period", job->import_period_flag_},
                                                {"notify_period", job->notify_period_flag_},
                                                {"config-reload-time", job->config_reload_time_}};
  for (auto [flag, d] : periods)
    if (d <= Duration(0))
      return Error::wrap(std::string(kName) + ": %w",
                         job->code(kInitialization, Error("-" + std::string(flag) + " must be positive; got " +
                                                          svc::format_duration(d)))
                             .error());
  return JoberPtr(std::move(job));
}

void ApiSpecJob::add_own_flags(svc::FlagSet& flags) {
  flags.add_duration("config-reload-time", &config_reload_time_, "Time period between node config file reload");
  flags.add_duration("import_period", &import_period_flag_, "Sets specs import period (daemon only)");
  flags.add_duration("notify_period", &notify_period_flag_, "Sets specs notify period (daemon only)");
}

// The prefix and the two modes are written into the configuration itself, so what SpecDb::open()
// later reads from it already holds them. The modes replace any value that was there.
Status ApiSpecJob::apply_environment(NodeConfig& cfg) {
  cfg.apispec.file_path = sync::under_prefix(cfg.apispec.file_path);
  cfg.apispec.file_mode = kDatabaseFileMode;
  cfg.apispec.path_mode = kDatabaseDirMode;
  return Status::success();
}

// A period is copied only if its flag was given. Otherwise the flag's default would hide the
// configured value: with 30 s configured and no flag, 30 s stays.
void ApiSpecJob::apply_own_flags(NodeConfig& cfg) {
  if (flag_given("import_period")) cfg.apispec.import_period = import_period_flag_;
  if (flag_given("notify_period")) cfg.apispec.notify_period = notify_period_flag_;
}

// core_ is empty until init_node_core() first succeeds, and pause() may ask before that; the fixed
// fallback covers this case. Later calls see the value of the latest reload.
Duration ApiSpecJob::import_period() const {
  std::shared_ptr<const NodeCore> c = core_.load();
  return c ? c->cfg.apispec.import_period : Duration(kImportPeriodWithoutCore);
}

Duration ApiSpecJob::notify_period() const {
  std::shared_ptr<const NodeCore> c = core_.load();
  return c ? c->cfg.apispec.notify_period : Duration(kNotifyPeriodWithoutCore);
}

int64_t ApiSpecJob::unix_now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(env_.clock->now().time_since_epoch()).count();
}

// Builds a complete new snapshot and publishes it last, so a reader of core_ sees either the old
// pair of configuration and client or the new one, never a mix. On failure core_ keeps its
// previous value. run_steps() calls this before the tasks start, and after that only reloader()
// does.
Result<std::shared_ptr<const NodeCore>> ApiSpecJob::init_node_core() {
  if (Status st = init_node_config(); !st.ok()) return Error::wrap("can't init node config: %w", st.error());
  auto core = std::make_shared<NodeCore>();
  core->cfg = *cfg_;
  core->api = std::shared_ptr<svc::japi::Api>(make_api(std::make_shared<const ApiConfig>(core->cfg.api)));
  std::shared_ptr<const NodeCore> out = core;
  core_.store(out);
  return out;
}

Status ApiSpecJob::download_spec(const svc::Context& ctx, svc::http::Downloader& downloader,
                                 svc::japi::APISpecsItem& item) {
  // Adds the document's id to the error but keeps the code it already carries. The callers of
  // import_specs() look for that code to tell kDataProcessing from a database failure.
  auto failed = [&](Status st) {
    const Error* coded = find_jerror(st.error());
    Error wrapped = Error::wrap("spec id " + std::to_string(item.id) + " file download error: %w", st.error());
    return coded ? code(coded->code(), wrapped) : Status(wrapped);
  };
  Result<svc::http::Reply> reply = downloader.to_memory(ctx, item.file.signed_url, kMaxSpecBytes);
  if (!reply.ok()) return failed(reply.error());
  // Only 200 counts as success. Any other status, 204 and 206 included, fails the whole import.
  if (reply->status != 200) return failed(code(kDataProcessing, Error("status code " + std::to_string(reply->status))));
  item.file.content = std::move(reply->body);
  return Status::success();
}

Result<std::vector<svc::japi::APISpecsItem>> ApiSpecJob::fetch_specs(const svc::Context& ctx, SpecDb& db) {
  // One snapshot serves the whole listing, so all pages use the same client and batch size even if
  // reloader() swaps core_ in between.
  std::shared_ptr<const NodeCore> core = core_.load();
  Result<svc::japi::UserResponse> user = core->api->cached_user(svc::japi::CallContext(ctx));
  if (!user.ok()) return user.error();
  Result<std::optional<int64_t>> since = db.event_time("sync");
  if (!since.ok()) return since.error();
  const std::string after = since->has_value() ? format_rfc3339(**since) : std::string(kZeroTime);
  std::vector<svc::japi::APISpecsItem> items;
  // Pages count from 1, and the test comes after the request, so one request is made even when
  // total_pages is 0. With total_pages 3, pages 1, 2 and 3 are fetched.
  for (int64_t page = 1;; ++page) {
    Result<svc::japi::APISpecsResponse> got = core->api->get_api_specs(
        svc::japi::CallContext(ctx), "3", user->client_id, core->cfg.apispec.batch_size, after, page);
    if (!got.ok()) return got.error();
    for (auto& item : got->items) items.push_back(std::move(item));
    if (page >= got->total_pages) break;
  }
  return items;
}

Status ApiSpecJob::import_specs(const svc::Context& ctx, SpecDb& db, svc::http::Downloader& downloader) {
  log_.info("importing specs").send();
  // Taken before the list is requested. A document changed in the cloud while the import runs is
  // then later than the stored "sync" time and is listed again next time.
  const int64_t started = unix_now();
  Result<std::vector<svc::japi::APISpecsItem>> items = fetch_specs(ctx, db);
  if (!items.ok()) return items.error();
  log_.debug("specs to import").unum("count", items->size()).send();
  // Nothing is stored for an empty list, so the "sync" time does not move and the next import asks
  // from the same point.
  if (items->empty()) return Status::success();
  // All contents stay in memory until every document has been downloaded and checked. One failure
  // returns before store(), leaving the database as it was.
  for (svc::japi::APISpecsItem& item : *items) {
    if (Status st = download_spec(ctx, downloader, item); !st.ok()) return st;
    std::string actual = checksum_text(item.file.content);
    if (item.file.checksum != actual)
      return code(kDataProcessing, Error("spec id " + std::to_string(item.id) + " checksum mismatch expected " +
                                         item.file.checksum + " actual " + actual));
  }
  if (Status st = db.store(*items, started); !st.ok()) return st;
  log_.info("specs imported").unum("count", items->size()).send();
  return Status::success();
}

Status ApiSpecJob::notify_status(const svc::Context& ctx, SpecDb& db) {
  log_.debug("specs status notify").send();
  std::shared_ptr<const NodeCore> core = core_.load();
  const int64_t batch = core->cfg.apispec.batch_size;
  int64_t cursor = 0;
  // Reads pages by id until one is shorter than the batch. With a batch of 100, 250 rows take
  // pages of 100, 100 and 50; 200 rows take a third, empty page, for which nothing is sent.
  for (;;) {
    Result<std::vector<AppliedRow>> rows = db.applied_page(cursor, batch);
    if (!rows.ok()) return rows.error();
    const int64_t synced_at = unix_now();
    if (!rows->empty()) {
      svc::japi::APISpecsStat stat;
      for (const AppliedRow& r : *rows) stat.infos.push_back({r.id, r.version, synced_at});
      log_.debug("syncing applied specs").unum("count", rows->size()).send();
      // The report goes first and the mark second. If marking fails, the rows stay "applied" and
      // are reported again later; the other way round, a failed report would be lost.
      if (Status st = core->api->send_api_specs_stat(svc::japi::CallContext(ctx), stat); !st.ok()) return st;
      if (Status st = db.mark_synced(*rows); !st.ok()) return st;
      log_.info("applied specs synced").unum("count", rows->size()).send();
    }
    if (static_cast<int64_t>(rows->size()) < batch) return Status::success();
    // Moving past the last id keeps the loop finite: a row that mark_synced() left "applied" is
    // not read again in this pass but in the next one.
    cursor = rows->back().id;
  }
}

namespace {

// Logs a task's end: at info level when it ended cleanly or was cancelled,
// at error level with the error otherwise.
void log_stopped(const svc::Logger& log, const char* what, const Status& st) {
  if (st.ok() || is_cancellation(st))
    log.info(what).send();
  else
    log.error(what).err(st.error()).send();
}

// A pass every `period()` from the start of the previous one (at once
// when a pass took longer), the first at once; the context's error once
// it ends.
template <typename Pass, typename Period>
Status every(const svc::Clock& clock, const svc::Context& ctx, Period period, Pass pass) {
  // The deadline is fixed before the pass runs, so the time the pass takes counts towards the
  // period: with 60 s and a pass of 20 s, the wait is 40 s. period() is asked again after each
  // wait, so a reloaded value applies from the following round.
  svc::Clock::time_point deadline = clock.now() + period();
  for (;;) {
    if (Status st = pass(); !st.ok()) return st;
    if (!clock.sleep_until(ctx, deadline)) return ctx.err();
    deadline = clock.now() + period();
  }
}

}  // namespace

// The first reload happens at once, although run_steps() has just built a core. A failed reload
// ends this task, and through daemon_tasks() the whole run.
Status ApiSpecJob::reloader(const svc::Context& ctx) {
  Status st = [&]() -> Status {
    for (;;) {
      Result<std::shared_ptr<const NodeCore>> core = init_node_core();
      if (!core.ok()) return core.error();
      log_.info("node config reloaded").send();
      if (!env_.clock->sleep(ctx, config_reload_time_)) return ctx.err();
    }
  }();
  log_stopped(log_, "node config reloader stopped", st);
  return st;
}

Status ApiSpecJob::poller(const svc::Context& ctx, SpecDb& db, svc::http::Downloader& downloader) {
  Status st = every(*env_.clock, ctx, [this] { return import_period(); }, [&]() -> Status {
    std::shared_ptr<const NodeCore> core = core_.load();
    const auto clear_period =
        std::chrono::duration_cast<std::chrono::seconds>(core->cfg.apispec.clear_period);
    // Must come before the import. When a full round is due, this call drops the "sync" time and
    // marks every row stalled, so the import below lists everything and store() clears the mark on
    // each listed row.
    Result<bool> clear = db.is_clear_required(unix_now(), clear_period);
    if (!clear.ok())
      return code(kLocalDatabase, Error::wrap("can't get last clear time record: %w", clear.error()));
    if (Status st = import_specs(ctx, db, downloader); !st.ok()) {
      const Error* coded = find_jerror(st.error());
      // Only kDataProcessing keeps its code; any other error is reported as kLocalDatabase.
      int c = coded && coded->code() == kDataProcessing ? kDataProcessing : kLocalDatabase;
      return code(c, Error::wrap("can't import specs: %w", st.error()));
    }
    // Reached only after a successful import, so the rows still stalled are those the cloud did
    // not list. If rows 1, 2 and 3 were marked and the cloud listed 1 and 3, row 2 goes. If it
    // listed none, all three go.
    if (*clear)
      if (Status st = db.clear_stalled(unix_now()); !st.ok())
        return code(kLocalDatabase, Error::wrap("can't clear stalled records: %w", st.error()));
    return Status::success();
  });
  log_stopped(log_, "specs poller stopped", st);
  return st;
}

Status ApiSpecJob::notifier(const svc::Context& ctx, SpecDb& db) {
  Status st = every(*env_.clock, ctx, [this] { return notify_period(); }, [&] { return notify_status(ctx, db); });
  log_stopped(log_, "notifier stopped", st);
  return st;
}

Status ApiSpecJob::daemon_tasks(const svc::Context& ctx, SpecDb& db, svc::http::Downloader& downloader) {
  // A child context lets one task's end stop the other two without cancelling the caller's
  // context, which run() tests to tell a requested stop from a failure.
  svc::Context run_ctx = ctx.child();
  Cause cause;
  auto task = [&](auto body) {
    return std::thread([&, body] {
      // The cause is recorded before the cancel. In the reverse order another task could wake and
      // record its cancellation first, hiding the real error.
      cause.set(body());
      run_ctx.cancel();
    });
  };
  std::thread t1 = task([&] { return reloader(run_ctx); });
  std::thread t2 = task([&] { return poller(run_ctx, db, downloader); });
  std::thread t3 = task([&] { return notifier(run_ctx, db); });
  // Returns when a task has ended or the caller's context has been cancelled. The threads hold
  // references to locals of this function, so all three must be joined before it returns.
  run_ctx.wait();
  log_.info("synchronization cancellation requested").send();
  // The database is closed by the caller only once every task has ended.
  t1.join();
  t2.join();
  t3.join();
  return cause.get();
}

Status ApiSpecJob::run_steps(const svc::Context& ctx) {
  Result<std::shared_ptr<const NodeCore>> core = init_node_core();
  if (!core.ok()) return core.error();
  // Refers into the snapshot held by the local core, so it stays valid when reloader() replaces
  // core_ during the run.
  const NodeConfig& cfg = (*core)->cfg;
  // The one-shot mode writes the configuration before the checks below, so it is written even when
  // the job is disabled or skipped for the node's mode.
  if (!daemon_) {
    if (Status st = cfg.write_ex(conf_name(), false); !st.ok())
      return code(kDataProcessing, Error::wrap("can't write config file: %w", st.error()));
  }
  if (!cfg.apispec.enabled) {
    log_.info("synchronization skipped (disabled)").send();
    return Status::success();
  }
  if (cfg.mode.string() == Mode::kPostAnalytic) {
    log_.info("synchronization skipped for node mode: " + cfg.mode.string()).send();
    return Status::success();
  }
  svc::http::Downloader downloader(download_config(cfg.apispec.req_timeout));
  const std::string file = cfg.apispec.get_file_name();
  Status st;
  {
    // The inner scope closes the handle before a corrupt database is removed below. st is declared
    // outside it to carry the outcome, including a failure to open.
    Result<std::unique_ptr<SpecDb>> db = SpecDb::open(cfg.apispec);
    if (!db.ok()) {
      st = code(kLocalDatabase, Error::wrap("can't create DB handle: %w", db.error()));
    } else if (daemon_) {
      st = daemon_tasks(ctx, **db, downloader);
    } else if (Status c = (*db)->clear_stalled(unix_now()); !c.ok()) {
      st = code(kLocalDatabase, Error::wrap("can't clear stalled records: %w", c.error()));
    } else if (Status i = import_specs(ctx, **db, downloader); !i.ok()) {
      const Error* coded = find_jerror(i.error());
      int c2 = coded && coded->code() == kDataProcessing ? kDataProcessing : kLocalDatabase;
      st = code(c2, Error::wrap("can't import specs: %w", i.error()));
    }
  }
  if (sync::is_db_corrupted(st)) {
    log_.warn("DB corrupted, removing").str("name", file).send();
    sync::remove_database(file);
  }
  std::this_thread::sleep_for(kEndPause);
  return st;
}

Status ApiSpecJob::run(const svc::Context& ctx) {
  log_.info("synchronization start").send();
  // A cancellation becomes success below only if the caller's own context is done as well.
  Status st = run_steps(ctx);
  // A stop of the runner ends the daemon's tasks: no failure.
  if (is_cancellation(st) && ctx.done()) st = Status::success();
  return finish_run(std::move(st));
}

}  // namespace jorvane::jcli::apispec
