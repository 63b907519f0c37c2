// The metrics push and endpoint job: while the runner works as a daemon it
// pushes the process's metrics registry to the cloud every push interval
// ("/v2/node/stat/victoriametrics", labelled client_id, client_uuid and
// node_uuid, with the node's credentials as headers) and serves the
// registry (with the process family) on a local endpoint
// (-prometheus-listen-addr, default localhost:9003, path /metrics).
//
// A daemon run with the section enabled lasts as long as the runner and
// runs three tasks: the reloader (node.yaml and a fresh cloud client every
// -config-reload-time), the pusher (the user record cached per client; the
// push set up again only when the api settings change) and the endpoint.
// node.yaml must exist; while none has loaded, runs are retried every 10 s.
// One-shot mode only writes node.yaml back.
//
// Environment: JORVANE_JCLI__METRICS__LISTEN_ADDRESS replaces the listen
// address when set (empty: no endpoint); JORVANE_JCLI__METRICS__ENDPOINT
// the path (empty or unset: /metrics).  Non-positive intervals are refused
// when the job is made (code 6).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "jobs/frame/sync_frame.h"

namespace jorvane::jcli::victoriametric {

// `client_id="<id>",client_uuid="<uuid>",node_uuid="<uuid>"`.
std::string push_labels(int64_t client_id, std::string_view client_uuid, std::string_view node_uuid);
// The push address: the API base address with the path appended, which
// must begin with "/" ("push path must begin with \"/\"").
Result<std::string> push_address(std::string_view api_addr, std::string_view path);
// Whether a new push set-up is due: settings differ in any field.
inline bool api_settings_changed(const ApiConfig& a, const ApiConfig& b) { return !(a == b); }

class VictoriaMetricJob final : public sync::SyncJob {
 public:
  static Result<JoberPtr> create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env = {});

  // What the run's tasks see (tests read them).
  std::shared_ptr<const NodeConfig> current_config() const { return config_.load(); }
  std::shared_ptr<svc::japi::Api> current_api() const { return api_.load(); }
  // The port the endpoint listens on, 0 while none.
  int endpoint_port() const { return endpoint_port_.load(); }
  // Push set-ups made so far.
  uint64_t push_setups() const { return push_setups_.load(); }

 private:
  VictoriaMetricJob(bool daemon, sync::JobEnv env);
  void add_own_flags(svc::FlagSet& flags) override;
  sync::SectionRef section(NodeConfig& cfg) const override {
    return {&cfg.victoria_metric.enabled, &cfg.victoria_metric.period};
  }
  Status work(const svc::Context&, svc::japi::Api&) override { return Status::success(); }
  Status run(const svc::Context& ctx) override;
  Duration pause() const override;
  Status load();
  Status run_steps(const svc::Context& ctx);
  void config_reloader(const svc::Context& ctx);
  void metrics_pusher(const svc::Context& ctx);
  void prometheus_endpoint(const svc::Context& ctx);

  Duration config_reload_time_ = std::chrono::seconds(180);
  std::string metrics_push_url_ = "/v2/node/stat/victoriametrics";
  Duration metrics_push_interval_ = std::chrono::seconds(60);
  std::string prometheus_listen_addr_ = "localhost:9003";

  std::atomic<std::shared_ptr<const NodeConfig>> config_;
  std::atomic<std::shared_ptr<svc::japi::Api>> api_;
  std::atomic<int> endpoint_port_{0};
  std::atomic<uint64_t> push_setups_{0};
};

}  // namespace jorvane::jcli::victoriametric
