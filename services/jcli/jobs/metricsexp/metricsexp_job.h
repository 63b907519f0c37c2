// The node metrics export: every sampling interval (10 s) the web-server
// module's status document is read over local HTTP and forwarded to the
// cloud as series ("/v1/objects/node/stat/bulk_create").
//
// Daemon runs sample until an export fails (or the runner stops the job);
// the frame then pauses its period (30 s).  One-shot mode only writes
// node.yaml.  The status address is the template `MetricsURL` with
// ${addr}/$addr and ${port}/$port filled in (any other placeholder empty).
#pragma once

#include <string>

#include "jobs/frame/sync_frame.h"
#include "jobs/metricsexp/status_doc.h"

namespace jorvane::jcli::metricsexp {

// The status address of the section, or "MetricsURL: invalid url: ...".
Result<std::string> metrics_url(const MetricsExpCfg& cfg);
// The cloud's body for a document, sampled every `interval_s` seconds.
svc::japi::NodeMetrics to_api_metrics(const StatusDoc& doc, int64_t interval_s);

class MetricsExpJob final : public sync::SyncJob {
 public:
  static Result<JoberPtr> create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env = {});

 private:
  MetricsExpJob(bool daemon, sync::JobEnv env);
  sync::SectionRef section(NodeConfig& cfg) const override {
    return {&cfg.metricsexp.enabled, &cfg.metricsexp.period};
  }
  Status apply_environment(NodeConfig& cfg) override;
  void apply_own_flags(NodeConfig& cfg) override;
  Status work(const svc::Context&, svc::japi::Api&) override { return Status::success(); }
  Status run(const svc::Context& ctx) override;
  Status run_steps(const svc::Context& ctx);
  Status export_once(const svc::Context& ctx, svc::http::Downloader& status, svc::japi::Api& api);
};

}  // namespace jorvane::jcli::metricsexp
