// The registration job: makes the node known to the cloud and keeps the
// instance credentials of node.yaml (uuid and secret of the api section,
// read by every job, the store and the module) valid.
//
// One run:
//   1. node.yaml with the environment and explicit flags; written back at
//      once (only when its text changed) in both modes;
//   2. the registration token (node.yaml, JORVANE_API_TOKEN,
//      JORVANE_API_TOKEN_PATH, -token: later wins) is checked with the
//      cloud: a token of a node is used as is; any other is exchanged for a
//      node token under the node's "group" label (six attempts, waits 0, 0,
//      2, 5 and 10 s between them);
//   3. one-shot mode or no stored credentials: register; daemon mode with
//      credentials: a heartbeat, and a new registration only when the cloud
//      refuses the instance (403);
//   4. registering: credentials from the token, a new instance, its uuid
//      and secret into the api section, the user record must say
//      "node_instance", a heartbeat, node.yaml written.
// In daemon mode, after the stop: one second's pause, then (section
// enabled and `Unregister` set) the instance is deleted within 30 s.
//
// Neither the token nor the secret is ever logged.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "jobs/frame/sync_frame.h"

namespace jorvane::jcli::register_job {

inline constexpr std::string_view kConnectivityGauge = "jorvane_jcli_cloud_connectivity";

// Labels text "group=edge;x" into {group: edge, x: ""}: pieces split on
// ";", empty pieces skipped, each split at its first "=".
std::map<std::string, std::string> parse_labels(std::string_view text);

// The waits before the 2nd to 6th cloud node request.
inline constexpr std::chrono::seconds kCloudNodeWaits[] = {std::chrono::seconds(0), std::chrono::seconds(0),
                                                           std::chrono::seconds(2), std::chrono::seconds(5),
                                                           std::chrono::seconds(10)};
inline constexpr std::chrono::seconds kUnregisterPause{1};
inline constexpr std::chrono::seconds kUnregisterLimit{30};
inline constexpr std::chrono::seconds kRegisterRetryPeriod{10};

class RegisterJob final : public sync::SyncJob {
 public:
  static Result<JoberPtr> create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env = {});
  std::chrono::nanoseconds retry_period() const override { return kRegisterRetryPeriod; }
  const std::map<std::string, std::string>& labels() const { return labels_; }

 private:
  RegisterJob(bool daemon, sync::JobEnv env);
  void add_own_flags(svc::FlagSet& flags) override;
  sync::SectionRef section(NodeConfig& cfg) const override { return {&cfg.register_cfg.enabled, &cfg.register_cfg.period}; }
  Status apply_environment(NodeConfig& cfg) override;
  void apply_own_flags(NodeConfig& cfg) override;
  Status work(const svc::Context&, svc::japi::Api&) override { return Status::success(); }
  Status run(const svc::Context& ctx) override;
  Status after_loop() override;

  Status run_steps(const svc::Context& ctx);
  Status register_instance(const svc::Context& ctx, svc::japi::Api& api, ApiConfig& api_cfg,
                           const std::string& token);
  Result<std::string> deploy_cloud_node(const svc::Context& ctx);
  Result<svc::japi::Node> find_or_create_cloud_node(const svc::Context& ctx, svc::japi::Api& api,
                                                    const std::string& group);
  Status stop(const svc::Context& ctx);
  void set_connected(bool connected);

  struct Flags {
    bool unregister = false;
    Mode mode;
    std::string token;
    std::string host{ApiConfig::kDefaultHost};
    int64_t port = 443;
    bool ssl = true;
    bool ssl_verify = true;
    Duration timeout = std::chrono::seconds(300);
    std::string labels;
  } own_;
  std::map<std::string, std::string> labels_;
  std::shared_ptr<std::atomic<double>> connectivity_;  // set once probing was asked for
};

}  // namespace jorvane::jcli::register_job
