// The bot-session export job `botexp`: per partner client of the cloud's
// session identification settings, one store queue "botexp_<uuid, - as _>"
// (mode "no_ack": what a take hands out is gone from the store), its
// requests turned into bot-session records and posted as one JSON array to
// "/v2/kessrin/api/requests" (201 required).
//
//   settings poller   the four settings replies -> Settings (every
//                     -settings-poll-time); a failed poll keeps the old
//   start loop        a poller per listed client without one (every
//                     -req-poll-restart-time)
//   client poller     its own store connection; registers the queue again
//                     whenever the client's version changed; takes, builds
//                     records (GetDetailsFromRequest), hands them on,
//                     acknowledges the whole take; ends when the client
//                     leaves the settings or on a store error
//   sender × N        batches records, posts them
//   metrics poller    the store's queue counters as
//                     go_feature_extractor_tarantool_queue_total
//
// A request that does not decode is counted in tarantoolReqErrors and
// skipped, like one whose record cannot be built; the rest of its take goes
// on (ending the poller would lose the take: it is gone from the store).
// "botexp: sending request" logs the URI without its query.  With metering
// off each record charges its request's length to the memory budget.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jobs/botexp/botexp_details.h"
#include "jobs/botexp/botexp_settings.h"
#include "jobs/queue/queue_job.h"

namespace jorvane::jcli::botexp {

inline constexpr char kJobName[] = "botexp";

// "botexp_" and the uuid with every "-" as "_".
std::string queue_id(std::string_view uuid);
std::string replaceUnderscoreToDash(std::string text);

struct BotRequestWithSize {
  svc::japi::BotRequest req;
  int64_t size = 0;
};

// One taken task.
struct Task {
  uint64_t task_id = 0;
  uint64_t request_id = 0;
  std::string request;
};
// The tasks of a take reply's data, in take order ("Invalid response from
// tarantool", "Invalid task").
Result<std::vector<Task>> parse_take(const svc::mp::Value& data);
// The register call's tuple: queue id, general options, [filter], and the
// throttle {"threshold": [period as float 32, threshold]} ({} without
// sampling settings).
std::string register_tuple(std::string_view queue, const nlohmann::json& general, const ClientSettings& client);

Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon);

class Job final : public queue::QueueJobBase {
 public:
  static Result<std::shared_ptr<Job>> create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                             queue::JobEnv env = {});
  ~Job() override;
  std::chrono::nanoseconds retry_period() const override;

  const nlohmann::json& processor_options() const { return processor_options_; }
  std::shared_ptr<const Settings> settings() const { return settings_.load(); }
  Status update_settings();
  size_t pollers() const;
  uint64_t registrations() const { return registrations_.load(); }
  int64_t memory_used() const { return memory_used_.load(); }
  int64_t senders() const { return senders_.load(); }

  struct Stats {
    explicit Stats(svc::Registry& r);
    StatCounter tarantoolRequests, tarantoolReqErrors, tarantoolReqSkip, tarantoolAcks, tarantoolAcksFailed,
        apiRequestsSent, apiRequestsFailed;
  };
  const Stats& stats() const { return stats_; }

 private:
  Job(const JobInfo& info, bool daemon, queue::JobEnv env);
  void add_flags(svc::FlagSet& set) override;
  Status after_flags() override;
  bool& section_enabled(NodeConfig& cfg) const override { return cfg.botexp.enabled; }
  void apply_environment(NodeConfig& cfg) override;
  void apply_clamps(NodeConfig& cfg) override;
  Status work(const svc::Context& ctx) override;
  void log_stats(svc::Event& e) const override;

  bool add_poller(const std::string& uuid);
  void remove_poller(const std::string& uuid);
  Status requests_poller(const svc::Context& ctx, const std::string& uuid);
  Status flush(const svc::Context& ctx, std::vector<BotRequestWithSize>& batch);
  Status poll_tarantool_metrics(const svc::Context& ctx);
  void settings_poller(const svc::Context& ctx);

  bool compress_ = false;
  std::chrono::nanoseconds settings_poll_time_ = std::chrono::seconds(60);
  std::chrono::nanoseconds metrics_push_interval_ = std::chrono::seconds(60);
  std::chrono::nanoseconds metrics_clean_interval_ = std::chrono::seconds(300);
  std::chrono::nanoseconds period_ = std::chrono::seconds(60);
  std::string processor_options_text_;
  nlohmann::json processor_options_;
  std::atomic<int64_t> senders_{0};
  std::atomic<int64_t> memory_used_{0};
  std::atomic<uint64_t> registrations_{0};
  std::atomic<std::shared_ptr<const Settings>> settings_;
  Stats stats_;
  ExportPeriodMetric export_period_;
  std::unique_ptr<svc::SlotChannel<std::vector<BotRequestWithSize>>> req_queue_;
  // The sending metrics, shared by every sender.
  struct SenderMetrics;
  std::unique_ptr<SenderMetrics> sender_metrics_;

  mutable std::mutex pollers_mu_;
  std::set<std::string> pollers_;
  std::map<std::string, std::thread> poller_threads_;  // the start loop's only
};

}  // namespace jorvane::jcli::botexp
