// The metrics push and endpoint job (see victoriametric_job.h).
#include "victoriametric_job.h"

#include <thread>

#include "svc_duration.h"
#include "svc_files.h"
#include "svc_local_http.h"
#include "svc_metrics_push.h"
#include "svc_process_metrics.h"

namespace jorvane::jcli::victoriametric {

namespace {

// Pushes the process's metrics to the cloud and serves them over local HTTP. A run loads the node
// config first; one-shot mode then writes it back and ends, and a disabled section ends the run
// too. Otherwise three threads work until the context is cancelled: one reloads the config and
// makes a new API client, one keeps the push set up, one serves the registry. They share the
// config and the client through atomic shared pointers, so a task works on its own snapshot while
// a newer one is stored.
constexpr std::string_view kName = "victoriametric";
constexpr auto kRetryWithoutConfig = std::chrono::seconds(10);
// Gives the reloader time to make the first client. If the pusher looked too early it would find
// none and wait a whole push interval, 60 s by default, before looking again.
constexpr auto kPusherStartDelay = std::chrono::seconds(1);

sync::FrameSpec victoriametric_spec() {
  sync::FrameSpec spec;
  spec.subject = kName;
  spec.default_period = std::chrono::seconds(60);
  spec.min_period = Duration(0);
  spec.config_may_be_missing = false;
  spec.wrap_new_job_error = false;
  spec.write_error_code = kDataProcessing;
  return spec;
}

}  // namespace

// Values are escaped so that a quote or backslash in one cannot end its label early. The id 7 with
// "c-1" and "n-1" gives client_id="7",client_uuid="c-1",node_uuid="n-1", without braces around it.
std::string push_labels(int64_t client_id, std::string_view client_uuid, std::string_view node_uuid) {
  auto pair = [](std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + svc::escape_label_value(value) + "\"";
  };
  return pair("client_id", std::to_string(client_id)) + "," + pair("client_uuid", client_uuid) + "," +
         pair("node_uuid", node_uuid);
}

// Only the first character of the path is checked. An empty path passes and gives the base address
// alone.
Result<std::string> push_address(std::string_view api_addr, std::string_view path) {
  // Appended as text: "@host/x" or ":1/x" would take the node's
  // credentials to another origin.
  if (!path.empty() && path.front() != '/') return Error("push path must begin with \"/\"");
  return std::string(api_addr) + std::string(path);
}

VictoriaMetricJob::VictoriaMetricJob(bool daemon, sync::JobEnv env)
    : SyncJob(sync::job_row(kName), victoriametric_spec(), daemon, std::move(env)) {}

Result<JoberPtr> VictoriaMetricJob::create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env) {
  auto job = std::shared_ptr<VictoriaMetricJob>(new VictoriaMetricJob(daemon, std::move(env)));
  // Must run before the interval checks, because it is what fills the members from the command
  // line.
  if (Status st = job->init(cmd_line); !st.ok()) return st.error();
  // A timer of no length would spin: non-positive intervals are refused.
  std::pair<const char*, Duration> intervals[] = {{"config-reload-time", job->config_reload_time_},
                                                  {"metrics-push-interval", job->metrics_push_interval_},
                                                  {"period", job->period_given()}};
  // The first bad flag in the order of the table is the one reported, even if several are wrong.
  for (auto [flag, d] : intervals)
    if (d <= Duration(0))
      return job->code(kInitialization, Error("-" + std::string(flag) + " must be positive; got " +
                                              svc::format_duration(d)))
          .error();
  return JoberPtr(std::move(job));
}

void VictoriaMetricJob::add_own_flags(svc::FlagSet& flags) {
  flags.add_duration("config-reload-time", &config_reload_time_, "Time period between node config file reload");
  flags.add_string("metrics-push-url", &metrics_push_url_, "The metrics are pushed via this url");
  flags.add_duration("metrics-push-interval", &metrics_push_interval_,
                     "Frequency of pushing metrics to victoria metrics");
  flags.add_string("prometheus-listen-addr", &prometheus_listen_addr_,
                   "Endpoint for prometheus compatible metrics output");
}

// Reads the published snapshot, which a failed reload does not clear, so the short retry applies
// only until the first successful load.
Duration VictoriaMetricJob::pause() const {
  std::shared_ptr<const NodeConfig> cfg = config_.load();
  return cfg ? cfg->victoria_metric.period : Duration(kRetryWithoutConfig);
}

// Publishes a constant copy of cfg_, so a later load can refill cfg_ without touching a snapshot
// another task holds. cfg_ itself has no lock: run_steps calls this before it starts the threads,
// and after that only the reloader does. On failure the earlier snapshot stays in use.
Status VictoriaMetricJob::load() {
  if (Status st = init_node_config(); !st.ok()) return st;
  config_.store(std::make_shared<const NodeConfig>(*cfg_));
  return Status::success();
}

void VictoriaMetricJob::config_reloader(const svc::Context& ctx) {
  // The body comes before the first sleep, so a client is made as soon as the thread starts.
  do {
    if (Status st = load(); !st.ok()) {
      Status coded = code(kInitialization, st);
      report_error_metrics(kInitialization, kName, coded, *env_.registry);
      log_.error("can't load node config").err(coded.error()).send();
      // In a do-while loop this jumps to the condition, so a failed load still waits the full
      // reload time and still notices a cancelled context.
      continue;
    }
    log_.info("node config reloaded").send();
    std::shared_ptr<const NodeConfig> cfg = config_.load();
    // Each good reload makes a new client, even from unchanged settings. The one it replaces lives
    // on while a task still holds it.
    api_.store(std::shared_ptr<svc::japi::Api>(make_api(std::make_shared<const ApiConfig>(cfg->api))));
  } while (env_.clock->sleep(ctx, config_reload_time_));
}

void VictoriaMetricJob::metrics_pusher(const svc::Context& ctx) {
  std::unique_ptr<svc::MetricsPusher> push;
  // The settings of the push now running, set together with push after a successful start. Both
  // are locals of this thread and need no lock.
  std::optional<ApiConfig> remembered;
  if (env_.clock->sleep(ctx, kPusherStartDelay)) {
    do {
      log_.debug("metricsPusher update attempt").send();
      std::shared_ptr<const NodeConfig> cfg = config_.load();
      std::shared_ptr<svc::japi::Api> api = api_.load();
      std::string client_uuid;
      int64_t client_id = 0;
      if (!api) {
        log_.warn("can't push metrics: API client is not ready").send();
      } else if (Result<svc::japi::UserResponse> user = api->cached_user(svc::japi::CallContext(ctx)); !user.ok()) {
        log_.error("can't push metrics: can't get User").err(user.error()).send();
      } else {
        client_uuid = user->client_uuid;
        client_id = user->client_id;
        if (client_uuid.empty()) log_.error("can't push metrics: can't get clientUUID from API").send();
      }
      // Goes on only when the client uuid and the config are known and there is either no push yet
      // or a change in the api settings. With equal settings the round ends here and the running
      // push is left alone.
      if (client_uuid.empty() || !cfg || (push && remembered && !api_settings_changed(*remembered, cfg->api)))
        continue;
      // The reference points into the snapshot, which cfg keeps alive for this round.
      const ApiConfig& a = cfg->api;
      Result<std::unique_ptr<svc::MetricsPusher>> started = [&]() -> Result<std::unique_ptr<svc::MetricsPusher>> {
        // Checked before the old push is stopped, so a refused path leaves that push running.
        Result<std::string> url = push_address(a.api_addr(), metrics_push_url_);
        if (!url.ok()) return url.error();
        svc::PushSettings settings;
        settings.url = *url;
        settings.interval = std::chrono::duration_cast<std::chrono::seconds>(metrics_push_interval_);
        settings.options.extra_labels = push_labels(client_id, client_uuid, a.uuid);
        settings.options.headers = {"X-JorvaneApi-UUID: " + a.uuid, "X-JorvaneApi-Secret: " + a.secret};
        svc::http::TransportConfig transport;
        transport.verify_peer = a.ca_verify;
        // One second longer than the interval: 61 s for the default of 60 s.
        transport.timeout = metrics_push_interval_ + std::chrono::seconds(1);
        // The old push ends before the new one starts, so the two do not send the same registry
        // side by side. If the start fails, remembered still holds the old settings, and while the
        // config differs from them each round tries again.
        if (push) push->Stop();
        return svc::MetricsPusher::Start(std::move(settings), *env_.registry, log_, transport, *env_.clock);
      }();
      if (!started.ok()) {
        log_.error("victoria metrics error").err(started.error()).send();
        continue;
      }
      push = std::move(started).value();
      remembered = a;
      // Counts successful set-ups only; failed starts have left the round above.
      push_setups_.fetch_add(1);
      log_.debug("metricsPusher settings updated").send();
    } while (env_.clock->sleep(ctx, metrics_push_interval_));
  }
  // Reached once the context is cancelled; push is null if no set-up ever succeeded.
  if (push) push->Stop();
}

// An empty address or a failed listen ends this task alone. The run goes on with the other two,
// since run_steps waits for the context and not for the endpoint.
void VictoriaMetricJob::prometheus_endpoint(const svc::Context& ctx) {
  std::string address = prometheus_listen_addr_;
  if (auto v = svc::env_text("JORVANE_JCLI__METRICS__LISTEN_ADDRESS")) address = std::string(*v);
  if (address.empty()) return;
  std::string path = "/metrics";
  if (auto v = svc::env_text("JORVANE_JCLI__METRICS__ENDPOINT"); v && !v->empty()) path = std::string(*v);
  Result<std::unique_ptr<svc::http::LocalServer>> server = svc::http::LocalServer::listen(address);
  if (!server.ok()) {
    log_.error("Prometheus metrics listener failed").err(server.error()).send();
    return;
  }
  if (!(*server)->loopback())
    log_.warn("prometheus metrics listener is reachable beyond the loopback and has no login").str("addr", address).send();
  // Stored before serve, which blocks until the end. With port 0 in the address this is how a
  // caller learns the port the system chose.
  endpoint_port_.store((*server)->port());
  log_.info("started prometheus metrics output listener").str("addr", address).str("endpoint", path).send();
  svc::Registry& registry = *env_.registry;
  Status st = (*server)->serve(ctx, [&](std::string_view p) {
    // The path must match exactly; with the default, "/metrics/" gets the not-found answer.
    if (p != path) return svc::http::not_found_answer();
    // Built anew for each request, so the answer shows the values of that moment.
    return svc::http::LocalAnswer{200, "text/plain; version=0.0.4; charset=utf-8",
                                  registry.expose() + svc::process_metrics_text()};
  });
  endpoint_port_.store(0);
  if (!st.ok()) log_.error("Prometheus metrics listener failed").err(st.error()).send();
}

Status VictoriaMetricJob::run_steps(const svc::Context& ctx) {
  if (Status st = load(); !st.ok()) return code(kInitialization, st);
  if (!daemon_) {
    if (Status st = cfg_->write_ex(conf_name(), false); !st.ok())
      return code(kDataProcessing, Error::wrap("can't write config file: %w", st.error()));
    return Status::success();
  }
  if (!cfg_->victoria_metric.enabled) {
    log_.info(std::string(kName) + " skipped (disabled)").send();
    return Status::success();
  }
  // The threads hold ctx by reference, which is valid because all three are joined before this
  // method returns.
  std::thread reloader([this, &ctx] { config_reloader(ctx); });
  std::thread pusher([this, &ctx] { metrics_pusher(ctx); });
  std::thread endpoint([this, &ctx] { prometheus_endpoint(ctx); });
  // Blocks until cancellation. The tasks sleep and serve under the same context, so the joins
  // below come to an end; without them, destroying a running std::thread would terminate the
  // process.
  ctx.wait();
  reloader.join();
  pusher.join();
  endpoint.join();
  return Status::success();
}

Status VictoriaMetricJob::run(const svc::Context& ctx) {
  log_.info(std::string(kName) + " start").send();
  return finish_run(run_steps(ctx));
}

}  // namespace jorvane::jcli::victoriametric
