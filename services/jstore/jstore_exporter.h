// The store's metrics exporter and its cloud-client holder.
//
// `ApiHolder` keeps the cloud API client and the `api` section of node.yaml
// it was built from, as one pair: `Refresh` reads the file again (a missing
// file gives the defaults, an invalid one is an error and changes nothing)
// and replaces both together.
//
// `Exporter`:
//   - the listener: "/metrics" on metrics.listenAddress (empty: no
//     listener) answers every registered metric in the Prometheus text
//     format, then the standard process metrics;
//   - the push: with metrics.pushEnabled, `Refresh` builds the settings
//       URL       the API base address + metrics.pushURL
//       interval  metrics.pushInterval
//       labels    client_id="<user record's client id>",node_uuid="<api uuid>"
//       headers   "X-JorvaneApi-UUID: <uuid>", "X-JorvaneApi-Secret: <secret>"
//     and starts a push when they differ from those in force (the first
//     refresh always starts one); unchanged settings change nothing.  The
//     user record comes from the client's cache ("/v1/user" the first time);
//     while it cannot be had no push runs, and the next refresh tries again.
//   - the refresh task: every service.apiConfigRefreshPeriod the holder is
//     refreshed ("failed to refresh jorvane node client"), then, after a
//     success, the push settings ("failed to refresh metrics exporter
//     settings").
// Pushes are sent with the TLS and host checks of the cloud client's
// settings (api.caVerify) and its timeout.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "jstore_config.h"
#include "svc_clock.h"
#include "svc_context.h"
#include "svc_http_server.h"
#include "svc_japi.h"
#include "svc_log.h"
#include "svc_metrics.h"
#include "svc_metrics_push.h"

namespace jorvane::jstore {

inline constexpr char kComponent[] = "jstore";

class ApiHolder {
 public:
  // Runs Refresh once; its failure is returned.
  static svc::Result<std::unique_ptr<ApiHolder>> New(const ApiConfig& cfg, svc::Logger log,
                                                     svc::japi::ApiOptions options = {});
  svc::Status Refresh();
  std::shared_ptr<svc::japi::Api> API() const;
  svc::japi::ApiConfig APIConf() const;

 private:
  ApiHolder(const ApiConfig& cfg, svc::Logger log, svc::japi::ApiOptions options)
      : cfg_(cfg), log_(std::move(log)), options_(options) {}
  const ApiConfig cfg_;
  svc::Logger log_;
  svc::japi::ApiOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<svc::japi::Api> client_;
  std::shared_ptr<const svc::japi::ApiConfig> api_conf_;
};

class Exporter {
 public:
  Exporter(const MetricsConfig& cfg, ApiHolder& holder, svc::Logger log,
           svc::Registry& registry = svc::default_registry(), const svc::Clock& clock = svc::system_clock());
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Opens the listener and serves it on its own thread; an empty address
  // opens nothing.  A listen failure is returned.
  svc::Status ListenAndServe();
  svc::Status Refresh();
  // Starts the refresh task (a period of 0 or less starts nothing).
  void StartRefreshTask(std::chrono::seconds period);
  // Stops the refresh task, the push and the listener.
  svc::Status Shutdown();

  // The settings of the push running now, if any.
  std::optional<svc::PushSettings> running_push() const;
  std::optional<svc::tcp::endpoint> listener_endpoint() const;
  // Pushes started so far (each settings change starts one).
  uint64_t push_starts() const;

 private:
  void refresh_loop(std::chrono::seconds period);

  const MetricsConfig cfg_;
  ApiHolder& holder_;
  svc::Logger log_;
  svc::Registry& registry_;
  const svc::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<svc::PushSettings> prev_;  // recorded settings
  std::unique_ptr<svc::MetricsPusher> pusher_;
  uint64_t push_starts_ = 0;
  std::unique_ptr<svc::httpd::Server> listener_;
  svc::Context stop_;
  std::thread refresh_task_;
};

}  // namespace jorvane::jstore
