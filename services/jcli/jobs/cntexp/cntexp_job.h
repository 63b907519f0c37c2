// The counter export job `cntexp`: the brute-force, directory-busting and
// BOLA counters the store keeps per counter name, application, client
// address, partner client and 30-second bucket, to the cloud's
// "/v3/brute/counter" as MessagePack.
//
//   poller   fetches the node's user record (its client uuid is the fallback
//            for rows without a partner client), reads -cnt-select-size
//            counters with jorvane.counter.read, which removes them from the
//            store, and hands each read to a sender; a read shorter than
//            the select size, an empty one included, is followed by a pause
//            of -cnt-sender-flush-time
//   sender   batches reads and posts a batch as {"brute_counters": [...]}
//
// There is no acknowledgement: the read is destructive, and a batch the
// cloud refuses is lost (counted in apiCountersFailed and logged).  A row of
// another shape (under seven elements, an element of a wrong kind) is
// skipped and logged with the row; the rest of the read goes on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jobs/queue/queue_job.h"

namespace jorvane::jcli::cntexp {

inline constexpr char kJobName[] = "cntexp";
inline constexpr size_t kRowElements = 7;

struct Counter {
  std::string Name;
  int64_t PoolId = -1;
  int64_t ClusterId = -1;
  std::string Ip;  // 4 or 16 raw bytes
  uint64_t Time = 0;
  uint64_t Count = 0;
  std::string ClientUUID;
};

// One row of a counter read; none for a row of another shape.
std::optional<Counter> convert_to_counter(const svc::mp::Value& row, const std::string& fallback_uuid);
// The request body of a batch: {"brute_counters": [counter map, ...]}.
svc::japi::Body counters_body(const std::vector<Counter>& batch);
// A row as the error line shows it.
std::string row_text(const svc::mp::Value& row);

Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon);

class Job final : public queue::QueueJobBase {
 public:
  static Result<std::shared_ptr<Job>> create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                             queue::JobEnv env = {});
  std::chrono::nanoseconds retry_period() const override;

  // The pieces, public for the tests.
  Status counters_poller_do(const svc::Context& ctx);
  Status flush(const svc::Context& ctx, std::vector<Counter>& batch);
  svc::SlotChannel<std::vector<Counter>>& cnt_queue() { return *cnt_queue_; }

  struct Stats {
    explicit Stats(svc::Registry& r);
    StatCounter tarantoolCounters, apiCountersSent, apiCountersFailed;
  };
  const Stats& stats() const { return stats_; }

 private:
  Job(const JobInfo& info, bool daemon, queue::JobEnv env);
  bool& section_enabled(NodeConfig& cfg) const override { return cfg.cntexp.enabled; }
  void start_pipeline(const svc::Context& ctx) override;
  void log_stats(svc::Event& e) const override;

  Stats stats_;
  ExportPeriodMetric export_period_;
  std::unique_ptr<svc::SlotChannel<std::vector<Counter>>> cnt_queue_;
};

}  // namespace jorvane::jcli::cntexp
