// The job api_discovery (see apid_job.h).
//
// Flags, in the order of registration:
//   -cfg                          text      node.yaml path
//   -config-reload-time           duration  180s, parsed and not used
//   -log-level                    text      JORVANE_LOG_LEVEL, else info
//   -enabled                      bool      true (the apidisc section's default)
//   -processor-pool-size          int       1
//   -config-refresh-period        duration  10s (0 gives 10s)
//   -tarantool-processor-options  JSON object of the queue's general options
//   -tarantool-throttle-options   JSON object of its throttle options
#include "apid_job.h"

#include <thread>

#include "apid_parsers.h"
#include "jcli_jerror.h"
#include "jcli_metering.h"
#include "jcli_nodeconfig.h"
#include "svc_duration.h"
#include "svc_textfmt.h"

namespace jorvane::apid {
namespace {

constexpr char kDescription[] = "Collects metrics from buffer and sends it as a chunk to api-discovery-server on timer";

// Empty text leaves *out untouched, so the setting keeps its initial value. The word in `what`
// goes into the format ahead of "%w" and must not hold those bytes itself; the callers pass fixed
// words, giving for example "parsing tarantool throttling options: <cause>".
Status options_to_msgpack(const std::string& text, const char* what, std::string* out) {
  if (text.empty()) return Status::success();
  Result<std::string> m = JSONObjectToMsgPack(text);
  if (!m.ok()) return Error::wrap(std::string("parsing tarantool ") + what + " options: %w", m.error());
  *out = std::move(*m);
  return Status::success();
}

}  // namespace

// The checks run in turn and the first failure is returned, so a caller gets either a complete
// JobCfg or one error.
Result<JobCfg> ConfigFromFlags(const JobFlags& f) {
  JobCfg c;
  c.Enabled = f.enabled;
  if (f.config_refresh_period < std::chrono::nanoseconds::zero())
    return Error("-config-refresh-period must not be negative: " + svc::format_duration(f.config_refresh_period));
  // Zero keeps the period JobCfg starts with, so 0 gives 10s and 30s gives 30s. The value reaches
  // beyond the configuration refresh: it is also the pause between Init attempts, the pause before
  // a crashed cycle is restarted, and the call deadline of the store connection.
  if (f.config_refresh_period != std::chrono::nanoseconds::zero()) c.ConfigWorkerPeriod = f.config_refresh_period;
  if (f.processor_pool_size < 0)
    return Error(svc::Format("-processor-pool-size must not be negative: %d", {f.processor_pool_size}));
  c.Processor.PoolSize = f.processor_pool_size;
  if (Status st = options_to_msgpack(f.tarantool_processor_options, "processor", &c.Processor.ProcOptsMsgPack); !st.ok())
    return st.error();
  if (Status st = options_to_msgpack(f.tarantool_throttle_options, "throttling", &c.Processor.ThrottleOptsMsgPack);
      !st.ok())
    return st.error();
  return c;
}

// The cloud client is built once here and shared by the cycles, while cycle() makes the stores,
// the queue and the other workers anew, so a restart begins with an empty aggregate.
Job::Job(JobCfg cfg, JobDeps deps, bool daemon) : cfg_(std::move(cfg)), deps_(std::move(deps)), daemon_(daemon) {
  api_client_ = std::make_shared<DefaultClient>(deps_.log, deps_.api_refresher, deps_.cloud_reporter,
                                                cfg_.ConfigWorkerPeriod, *deps_.clock);
}

// CatchPanic gives false when the cycle crashed, and only then is there a pause and another cycle.
// The result of the sleep can be ignored because the loop condition looks at the context again.
Status Job::Start(const Context& ctx) {
  if (!daemon_) return Status::success();
  while (!ctx.done()) {
    bool ok = CatchPanic(deps_.log.with("worker", "start"), "panic in job", "panic stacktrace", [&] { cycle(ctx); });
    if (ok || ctx.done()) break;
    const double seconds = std::chrono::duration<double>(cfg_.ConfigWorkerPeriod).count();
    deps_.log.info("job restarting").str("restart in", svc::FormatFloat(seconds)).send();
    deps_.clock->sleep(ctx, cfg_.ConfigWorkerPeriod);
  }
  return Status::success();
}

void Job::cycle(const Context& ctx) {
  auto store = std::make_shared<ConfigStore>(cfg_);
  svc::MetricSet metrics(*deps_.registry);
  DescribeCycleMetrics(*deps_.registry);
  auto datastore = std::make_shared<DataStore>(deps_.log, store, &metrics, *deps_.clock);
  auto config_worker = std::make_shared<CloudConfigWorker>(deps_.log.with("worker", "cloudconfig"), api_client_, store,
                                                           kAdditionalConfigPeriod, *deps_.clock);
  auto flusher = std::make_shared<Flusher>(deps_.log.with("worker", "pointflusher"), datastore, store, api_client_,
                                           FlusherMetrics::New(&metrics), *deps_.clock);
  auto queue = std::make_shared<Queue>(deps_.log.with("worker", "syncqueue"), std::string(kQueueID),
                                       deps_.store_refresher, deps_.store_reporter, store, *deps_.clock);
  auto processor = std::make_shared<Processor>(deps_.log.with("worker", "processor"), NewDefaultRequestParser(),
                                               std::make_shared<QueueSource>(queue), datastore, store,
                                               ProcessorMetrics::New(&metrics), *deps_.clock);
  // The cycle's own context: a crash during an Init stops the tasks started.
  const Context cycle_ctx = ctx.child();
  // Destroying a std::thread that is still joinable terminates the process, so both ways out of
  // this function must go through stop() before the vector goes away.
  std::vector<std::thread> tasks;
  auto stop = [&] {
    // In order: the processor finishes its batches and closes the store's
    // input, the store merges what it holds, the flusher reports it.
    if (tasks.size() == 6) tasks[5].join();
    // Closing before the processor is joined would lose requests, since AddRequest drops them once
    // the queue is closed. Closing is also what ends the listener: without it the join of the
    // datastore's task below would not return. With fewer than six tasks no processor was started,
    // so there is nothing to wait for first.
    datastore->Close();
    // Goes from the last task to the first and skips the processor if it was joined above. The
    // flusher is joined before the datastore, which works because the flusher itself waits for the
    // listener to stop.
    for (size_t k = tasks.size(); k-- > 0;)
      if (tasks[k].joinable()) tasks[k].join();
  };
  try {
    // The positions matter: stop() takes the sixth task, tasks[5], for the processor. A worker
    // added or moved here needs the count and the index in stop() changed with it.
    run_workers_as_daemons(cycle_ctx, {api_client_, config_worker, queue, datastore, flusher, processor}, &tasks);
  } catch (...) {
    // After a crash the job's own context may still be running, so the child must be cancelled
    // before the joins, or they would wait for daemons that nobody told to end. The rethrow lets
    // Start see the crash and begin another cycle.
    cycle_ctx.cancel();
    stop();
    throw;
  }
  stop();
}

void Job::run_workers_as_daemons(const Context& ctx, const std::vector<std::shared_ptr<Worker>>& workers,
                                 std::vector<std::thread>* tasks) {
  for (const std::shared_ptr<Worker>& w : workers) {
    // A failed Init is repeated for as long as the context lives, and its error isn't logged here.
    // When the sleep is cut short the function returns with only the workers started so far in
    // `tasks`, which stop() allows for.
    while (!w->Init(ctx).ok()) {
      if (!deps_.clock->sleep(ctx, cfg_.ConfigWorkerPeriod)) return;
    }
    // The worker pointer and the context are captured by value, so the thread doesn't depend on
    // this function's variables.
    tasks->emplace_back([w, ctx] { w->RunAsDaemon(ctx); });
  }
  ctx.wait();
}

namespace {

// Adapts a Job to the interface jcli runs. It keeps a reference to the registry row, not a copy,
// so the row must outlive it.
class Jober final : public jcli::Jober {
 public:
  Jober(const jcli::JobInfo& info, std::shared_ptr<Job> job, std::chrono::nanoseconds retry)
      : info_(info), job_(std::move(job)), retry_(retry) {}
  const jcli::JobInfo& job_info() const override { return info_; }
  std::chrono::nanoseconds retry_period() const override { return retry_; }
  Status start(const Context& ctx) override { return job_->Start(ctx); }

 private:
  const jcli::JobInfo& info_;
  std::shared_ptr<Job> job_;
  std::chrono::nanoseconds retry_;
};

// The returned function asks for the node configuration on each call instead of holding one, and
// replaces *place only on success, so a failed refresh leaves the caller's previous client there.
ApiRefresher node_config_api_refresher(std::string path) {
  return [path](const Context&, const svc::Logger& log, std::shared_ptr<CloudApi>* place) -> Status {
    Result<jcli::NodeConfig> cfg = jcli::get_node_config(path);
    if (!cfg.ok()) return Error::wrap("can't load node config: %w", cfg.error());
    auto section = std::make_shared<const svc::japi::ApiConfig>(cfg->api);
    *place = std::make_shared<ApiWrapper>(std::make_shared<svc::japi::Api>(section, kJobName, log));
    return Status::success();
  };
}

// Follows the same pattern as the cloud refresher: configuration first, then the connection, and
// *place is set only once both succeeded. The deadline is fixed when the function is made.
StoreRefresher node_config_store_refresher(std::string path, std::chrono::nanoseconds call_deadline) {
  return [path, call_deadline](const Context&, const svc::Logger& log, std::unique_ptr<StoreConnection>* place) -> Status {
    Result<jcli::NodeConfig> cfg = jcli::get_node_config(path);
    if (!cfg.ok()) return Error::wrap("can't load node config: %w", cfg.error());
    const jcli::JstoreCfg& store = cfg->jstore;
    svc::StoreClientOptions opts = jcli::metered_store_options(kStoreComponent);
    Result<std::unique_ptr<svc::StoreClient>> client =
        svc::StoreClient::connect(store.host, static_cast<uint16_t>(store.port), std::move(opts));
    if (!client.ok()) return Error::wrap("tarantool connect error: %w", client.error());
    log.info("tarantool connection checker done").str("nodeConfig.TNT.HostAndPort()", store.host_and_port()).send();
    *place = std::make_unique<StoreClientConnection>(std::move(*client), call_deadline);
    return Status::success();
  };
}

// Passes the error through unchanged after counting it as an initialization failure, so that
// new_job can count and return in one expression.
Error counted(Error e) {
  jcli::report_error_metrics(jcli::kInitialization, kJobName, e);
  return e;
}

std::string usage_text(const svc::FlagSet& flags) {
  return svc::Format("Usage: %s [OPTIONS]\n%s\nOptions:\n", {flags.program(), kDescription}) + flags.defaults() + "\n";
}

// Builds the job in steps: defaults, flags, logger, settings, dependencies. Each failing step
// returns an error whose text names it.
Result<jcli::JoberPtr> new_job(const jcli::JobInfo& info, const jcli::CmdLine& cmd_line, bool daemon) {
  JobFlags f;
  {
    // The node configuration's defaults must be in place before the flags are registered and
    // parsed, so that a flag missing from the command line keeps them.
    const jcli::NodeConfig defaults = jcli::new_node_config();
    f.enabled = defaults.apidisc.enabled;
    f.config_refresh_period = defaults.apidisc.config_worker_period;
  }
  Result<std::string> level = jcli::jorvane_log_level();
  if (!level.ok()) return counted(Error::wrap("apidexp newJob initFlagSet: %w", level.error()));
  f.log_level = *level;
  svc::FlagSet flags(kJobName);
  flags.set_usage([&flags] { return usage_text(flags); });
  flags.add_string("cfg", &f.conf_name, "Jorvane node config file");
  flags.add_duration("config-reload-time", &f.config_reload_time, "Time period between node config file reload");
  flags.add_string("log-level", &f.log_level, jcli::kLogLevelHelp);
  flags.add_bool("enabled", &f.enabled, "Toggles a job execution");
  flags.add_int("processor-pool-size", &f.processor_pool_size, "Number of parallel processor routines");
  flags.add_duration("config-refresh-period", &f.config_refresh_period, "Sets config refresh period (daemon only)");
  flags.add_string("tarantool-processor-options", &f.tarantool_processor_options,
                   "Tarantool processor general options in json format");
  flags.add_string("tarantool-throttle-options", &f.tarantool_throttle_options,
                   "Tarantool processor throttle options in json format");
  if (Status st = jcli::parse_flags(flags, cmd_line.args_for_job(kJobName)); !st.ok())
    return counted(Error::wrap("apidexp newJob initFlagSet: %w", st.error()));
  Result<svc::Logger> log = jcli::component_logger(f.log_level, kJobName);
  if (!log.ok()) return counted(Error::wrap("apidexp newJob logLevel: %w", log.error()));
  // A disabled job gives an empty pointer, not an error. Flags and log level have been checked by
  // then, so a malformed flag fails even here, while the checks of ConfigFromFlags are passed
  // over.
  if (!f.enabled) return jcli::JoberPtr();
  Result<JobCfg> cfg = ConfigFromFlags(f);
  if (!cfg.ok()) return counted(Error::wrap("apidexp newJob cant create config from flagset: %w", cfg.error()));
  log->info("new job")
      .num("pool size", cfg->Processor.PoolSize)
      .num("timeout", cfg->Processor.TimeoutSeconds)
      .str("tarantool processor options", f.tarantool_processor_options)
      .str("tarantool throttle options", f.tarantool_throttle_options)
      .send();
  JobDeps deps;
  deps.log = *log;
  deps.api_refresher = node_config_api_refresher(f.conf_name);
  deps.store_refresher = node_config_store_refresher(f.conf_name, cfg->ConfigWorkerPeriod);
  deps.cloud_reporter = [](const Error& e) { jcli::report_error_metrics(jcli::kCloudApi, kJobName, e); };
  deps.store_reporter = [](const Error& e) { jcli::report_error_metrics(jcli::kLocalStore, kJobName, e); };
  // Must be read before the next statement, which moves the settings out of cfg.
  const auto retry = cfg->Processor.WaitingConnectionPeriod;
  auto job = std::make_shared<Job>(std::move(*cfg), std::move(deps), daemon);
  return jcli::JoberPtr(std::make_shared<Jober>(info, std::move(job), retry));
}

}  // namespace

// The row is looked up when the constructor is called, not when it is made.
jcli::JobConstructor NewJobConstructor() {
  return [](const jcli::CmdLine& cmd_line, bool daemon) -> Result<jcli::JoberPtr> {
    for (const jcli::JobInfo& row : jcli::job_registry())
      if (row.name == kJobName) return new_job(row, cmd_line, daemon);
    return Error("api_discovery: no registry row");
  };
}

}  // namespace jorvane::apid
