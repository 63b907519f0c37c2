// The credential-stuffing export job `credstuff`: requests that carry
// credentials, from the store queue "credstuff_all" (mode "no_ack": what is
// taken is gone from the store), checked against the cloud's leaked
// passwords, and the ones with a leaked credential exported as hits.
//
//   poller   registers "credstuff_all" with the filter {"cred_stuff": true},
//            takes -req-select-size tasks at a time (500 ms pause when
//            empty) and hands each take to a sender as it is
//   sender   decodes each request and reads its credential items; sends the
//            10-character prefix of every hash with its type to
//            "/v1/leaked/passwords"; marks each credential whose full hash
//            comes back (same type) as a credential-stuffing attack at its
//            point; strips, masks and serializes each marked request; posts
//            them as one hits export; acknowledges the whole take
//
// No hash leaves the node whole, nor reaches the logs: the "hash" fields of
// the log lines carry the prefix the check sends anyway, and the check's
// reply is logged without its body.  A hash shorter than 10 characters is
// skipped.  A sender without a store connection still exports its batch and
// only skips the acknowledgement (which changes nothing on a "no_ack" queue).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/queue/queue_job.h"
#include "serializedrequest/serializedrequest.h"

namespace jorvane::jcli::credstuff {

inline constexpr char kJobName[] = "credstuff";
inline constexpr char kQueueId[] = "credstuff_all";
inline constexpr size_t kHashPrefix = 10;

// Task id -> the serialized request.
using Tasks = std::map<uint64_t, std::string>;

// The tasks of a take reply's data (uncoded errors: "Invalid response from
// tarantool", "Invalid task", "Invalid task id", "Invalid request", "Task
// with ID %d already exists").  No data: no tasks.
Result<Tasks> parse_tasks(const svc::mp::Value& data);

Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon);

class Job final : public queue::QueueJobBase {
 public:
  static Result<std::shared_ptr<Job>> create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                             queue::JobEnv env = {});
  std::chrono::nanoseconds retry_period() const override;

  const queue::ProcessorOptions& processor_options() const { return processor_options_; }

  // The pieces, public for the tests.
  Status requests_poller_do(const svc::Context& ctx);
  Status requests_sender_do(const svc::Context& ctx, const Tasks& tasks);
  svc::SlotChannel<Tasks>& req_queue() { return *req_queue_; }

  struct Stats {
    explicit Stats(svc::Registry& r);
    StatCounter tarantoolRequests, tarantoolAcks, tarantoolAcksFailed, requestsProcessed, requestsFailed;
  };
  const Stats& stats() const { return stats_; }

 private:
  Job(const JobInfo& info, bool daemon, queue::JobEnv env);
  void add_flags(svc::FlagSet& set) override;
  Status after_flags() override;
  bool& section_enabled(NodeConfig& cfg) const override { return cfg.credstuff.enabled; }
  void apply_environment(NodeConfig& cfg) override;
  void start_pipeline(const svc::Context& ctx) override;
  void log_stats(svc::Event& e) const override;
  Result<Tasks> get_tasks(queue::StoreConnection& conn);
  void acknowledge(queue::StoreConnection* conn, const Tasks& tasks);

  queue::ProcessorOptions processor_options_;
  Stats stats_;
  ExportPeriodMetric export_period_;
  std::unique_ptr<svc::SlotChannel<Tasks>> req_queue_;
};

}  // namespace jorvane::jcli::credstuff
