// The store's metrics exporter and cloud-client holder (see jstore_exporter.h).
#include "jstore_exporter.h"

#include "jcli_nodeconfig.h"
#include "svc_process_metrics.h"

namespace jorvane::jstore {

using svc::Error;
using svc::Result;
using svc::Status;

namespace {

// Keeps a cloud API client in step with the node configuration and publishes the metrics registry
// in two ways, by answering scrapes and by running a pusher. ApiHolder::Refresh replaces the
// client and its configuration; Exporter::Refresh then derives push settings from them and
// replaces the pusher if they changed. The refresh thread repeats the two in that order. Each
// class guards its changing state with its own mutex, and Shutdown joins the thread before it
// takes the pusher and listener down.
constexpr char kMetricsPath[] = "/metrics";
constexpr char kExpositionType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

// ---- ApiHolder ----

Result<std::unique_ptr<ApiHolder>> ApiHolder::New(const ApiConfig& cfg, svc::Logger log,
                                                  svc::japi::ApiOptions options) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<ApiHolder> h(new ApiHolder(cfg, std::move(log), options));
  // A holder is handed out only after a first successful Refresh, which is why APIConf can
  // dereference api_conf_ without a null check.
  if (Status s = h->Refresh(); !s.ok()) return s.error();
  return h;
}

Status ApiHolder::Refresh() {
  Result<jcli::NodeConfig> node = jcli::get_node_config_ex(cfg_.node_config, true);
  if (!node.ok()) return node.error();
  auto conf = std::make_shared<const svc::japi::ApiConfig>(node->api);
  auto client = std::make_shared<svc::japi::Api>(conf, kComponent, log_, options_);
  // The file is read and the new client built before the lock is taken, so readers wait only for
  // two pointer assignments. An earlier error return leaves the old pair in place.
  std::lock_guard lock(mu_);
  api_conf_ = std::move(conf);
  // Callers that already took the old client from API() keep it alive through their own
  // shared_ptr.
  client_ = std::move(client);
  return Status::success();
}

std::shared_ptr<svc::japi::Api> ApiHolder::API() const {
  std::lock_guard lock(mu_);
  return client_;
}

svc::japi::ApiConfig ApiHolder::APIConf() const {
  std::lock_guard lock(mu_);
  return *api_conf_;
}

// ---- Exporter ----

Exporter::Exporter(const MetricsConfig& cfg, ApiHolder& holder, svc::Logger log, svc::Registry& registry,
                   const svc::Clock& clock)
    : cfg_(cfg), holder_(holder), log_(std::move(log)), registry_(registry), clock_(clock) {}

// Destroying a joinable std::thread ends the program, so the task has to be joined here. After an
// explicit Shutdown this second call finds nothing left to join or release.
Exporter::~Exporter() { (void)Shutdown(); }

Status Exporter::ListenAndServe() {
  if (cfg_.listen_address.empty()) return Status::success();
  auto server = std::make_unique<svc::httpd::Server>(log_);
  svc::Registry& registry = registry_;
  // The handler captures the registry and not the exporter, so a scrape never takes mu_. The
  // registry has to outlive the server.
  server->route(kMetricsPath, [&registry](const svc::httpd::Request&) {
    svc::httpd::Response r;
    r.content_type = kExpositionType;
    r.body = registry.expose() + svc::process_metrics_text();
    return r;
  });
  if (Status s = server->listen(cfg_.listen_address, cfg_.protocol); !s.ok()) return s;
  log_.info("started listener")
      .str("address", cfg_.listen_address)
      .str("protocol", cfg_.protocol)
      .str("endpoint", kMetricsPath)
      .send();
  server->start();
  std::lock_guard lock(mu_);
  listener_ = std::move(server);
  return Status::success();
}

std::optional<svc::tcp::endpoint> Exporter::listener_endpoint() const {
  std::lock_guard lock(mu_);
  if (!listener_) return std::nullopt;
  return listener_->local_endpoint();
}

Status Exporter::Refresh() {
  if (!cfg_.push_enabled) return Status::success();
  svc::japi::ApiConfig conf = holder_.APIConf();
  svc::japi::ApiCredentials creds = conf.api_credentials();
  std::shared_ptr<svc::japi::Api> client = holder_.API();
  // This may go to the network, so it runs before mu_ is taken. A failure returns with no member
  // touched, and a push already running carries on with its old settings.
  Result<svc::japi::UserResponse> user = client->cached_user({});
  if (!user.ok()) return user.error();

  svc::PushSettings settings;
  settings.url = conf.api_addr() + cfg_.push_url;
  settings.interval = cfg_.push_interval;
  // The uuid is text and is escaped as a label value; the number needs no escaping. Client id 42
  // and uuid ab-1 give client_id="42",node_uuid="ab-1".
  settings.options.extra_labels = "client_id=\"" + std::to_string(user->client_id) + "\",node_uuid=\"" +
                                  svc::escape_label_value(conf.uuid) + "\"";
  settings.options.headers = {"X-JorvaneApi-UUID: " + creds.uuid, "X-JorvaneApi-Secret: " + creds.secret};
  settings.options.compression = false;

  std::lock_guard lock(mu_);
  if (prev_ && *prev_ == settings) {
    log_.trace("no changes detected in metrics exporter settings").send();
    return Status::success();
  }
  log_.info("metrics exporter settings have been updated").send();
  // The old pusher is destroyed before its successor is created, so two never exist side by side.
  pusher_.reset();
  svc::http::TransportConfig transport;
  transport.verify_peer = conf.ca_verify;
  transport.timeout = conf.timeout;
  Result<std::unique_ptr<svc::MetricsPusher>> started =
      svc::MetricsPusher::Start(settings, registry_, log_, transport, clock_);
  if (!started.ok()) return started.error();
  pusher_ = std::move(started).value();
  ++push_starts_;
  prev_ = std::move(settings);
  return Status::success();
}

std::optional<svc::PushSettings> Exporter::running_push() const {
  std::lock_guard lock(mu_);
  if (!pusher_) return std::nullopt;
  return pusher_->settings();
}

uint64_t Exporter::push_starts() const {
  std::lock_guard lock(mu_);
  return push_starts_;
}

// Call it at most once with a positive period: assigning to a std::thread that is still joinable
// ends the program.
void Exporter::StartRefreshTask(std::chrono::seconds period) {
  if (period.count() <= 0) return;
  refresh_task_ = std::thread([this, period] { refresh_loop(period); });
}

void Exporter::refresh_loop(std::chrono::seconds period) {
  // The wait comes first, so the first refresh happens one full period after the start. Cancelling
  // stop_ ends the wait and the loop.
  while (clock_.sleep(stop_, period)) {
    if (Status s = holder_.Refresh(); !s.ok()) {
      log_.error("failed to refresh jorvane node client").err(s.error()).send();
      // The holder still has its previous pair, so the push settings are left alone until the next
      // round.
      continue;
    }
    if (Status s = Refresh(); !s.ok()) log_.error("failed to refresh metrics exporter settings").err(s.error()).send();
  }
}

Status Exporter::Shutdown() {
  stop_.cancel();
  // The join comes before the pusher is taken, because a refresh still in progress could otherwise
  // install a new one afterwards.
  if (refresh_task_.joinable()) refresh_task_.join();
  std::unique_ptr<svc::MetricsPusher> pusher;
  std::unique_ptr<svc::httpd::Server> listener;
  {
    // The lock covers only the two moves. The objects are destroyed after it is released, so the
    // getters do not wait while they wind down.
    std::lock_guard lock(mu_);
    pusher = std::move(pusher_);
    listener = std::move(listener_);
  }
  pusher.reset();
  listener.reset();
  return Status::success();
}

}  // namespace jorvane::jstore
