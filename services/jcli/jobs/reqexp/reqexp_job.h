// The request export job `reqexp`: serialized requests with attacks, from
// the store queue "reqexp_all" to the cloud's "/v1/objects/hit/create".
//
//   poller   registers "reqexp_all" (queue options, the attack filter,
//            throttle options), then takes -req-select-size requests at a
//            time while the memory budget (JobMemArena) has room
//   sender   decodes, strips (reqstrip), masks (pii) and serializes each
//            request of its batch and posts the batch as one hits export
//   acker    marks the exported requests and acknowledges every task of the
//            batch in the store instance it was taken from
//
// A request that cannot be decoded, stripped, masked or serialized is left
// out of its batch: logged with its id, counted as failed and acknowledged
// with the batch, so that it does not drag the others back with it.  A
// failed export, a missing client or masking rules not yet loaded fail the
// whole batch: nothing of it is acknowledged, and the store hands it out
// again after the queue's time to acknowledge.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/queue/queue_job.h"

namespace jorvane::jcli::reqexp {

inline constexpr char kJobName[] = "reqexp";
inline constexpr char kProcessorId[] = "reqexp_all";
inline constexpr uint64_t kProcessorTtr = 300;
inline constexpr int64_t kMinJobMemArena = 52428800;  // 50 MiB

// One taken request.
struct RequestDetails {
  std::string ProcessorId;
  uint64_t TaskId = 0;
  std::string Req;
  uint64_t ReqId = 0;
  int64_t Size = 0;
  std::string Instance;  // uuid of the store instance it was taken from
  bool Exported = false;  // set by the sender for the requests it posted
};

// Builds the job over the real registry row.
Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon);

class Job final : public queue::QueueJobBase {
 public:
  static Result<std::shared_ptr<Job>> create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                             queue::JobEnv env = {});
  std::chrono::nanoseconds retry_period() const override;

  const queue::ProcessorOptions& processor_options() const { return processor_options_; }
  int64_t senders() const { return senders_.load(); }
  int64_t memory_used() const { return memory_used_.load(); }
  void charge_for_test(int64_t bytes) { memory_used_.fetch_add(bytes); }

  // The pieces, public for the tests.
  Status requests_poller_do(const svc::Context& ctx);
  void flush(const svc::Context& ctx, std::vector<RequestDetails>& batch);
  Status requests_acker_do(const svc::Context& ctx);
  svc::SlotChannel<std::vector<RequestDetails>>& req_queue() { return *req_queue_; }
  svc::SlotChannel<std::vector<RequestDetails>>& ack_queue() { return *ack_queue_; }

  struct Stats {
    explicit Stats(svc::Registry& r);
    StatCounter tarantoolRequests, tarantoolAcks, tarantoolAcksFailed, apiRequestsSent, apiRequestsFailed;
  };
  const Stats& stats() const { return stats_; }

 private:
  Job(const JobInfo& info, bool daemon, queue::JobEnv env);
  void add_flags(svc::FlagSet& set) override;
  Status after_flags() override;
  bool& section_enabled(NodeConfig& cfg) const override { return cfg.reqexp.enabled; }
  void apply_environment(NodeConfig& cfg) override;
  void apply_clamps(NodeConfig& cfg) override;
  std::function<void(size_t)> on_store_bytes_received() override;
  void start_pipeline(const svc::Context& ctx) override;
  void log_stats(svc::Event& e) const override;

  // The export of one batch; marks the requests it posted.
  Status export_batch(const svc::Context& ctx, std::vector<RequestDetails>& batch);
  Result<std::string> prepare(const RequestDetails& r);

  queue::ProcessorOptions processor_options_;
  std::atomic<int64_t> senders_{0};
  std::atomic<int64_t> tarantool_bytes_read_{0};
  std::atomic<int64_t> memory_used_{0};
  Stats stats_;
  ExportPeriodMetric export_period_;
  std::unique_ptr<svc::SlotChannel<std::vector<RequestDetails>>> req_queue_, ack_queue_;
};

// The store calls of the job, each a tuple for its procedure.
// register: the default filter (attacks of the lists none, block, grey).
std::string register_tuple(std::string_view queue, const queue::ProcessorOptions& options);
using queue::take_tuple;
std::string ack_tuple(std::string_view queue, const std::vector<uint64_t>& task_ids);
std::string mark_tuple(const std::vector<uint64_t>& request_ids);
// The tasks of a take reply (its first element); elements without a task
// id are skipped and counted in `skipped`.
std::vector<RequestDetails> parse_take_reply(const svc::mp::Value& data, size_t* skipped);

}  // namespace jorvane::jcli::reqexp
