// The blocked-request statistics export job `blkexp`: the buckets of
// requests the access lists blocked, from the store's blocked statistics
// to the cloud's "/v2/attacks/blocked/stat".
//
//   poller   reads -stat-select-size records at a time with
//            jorvane.blocked_stat.read (-stat-poll-sleep-time pause when
//            none wait) and hands each read to a sender as it is
//   sender   batches reads and posts a batch as one JSON body; hands the
//            batch's ids, with the store instance they were read from, to
//            the ackers when the cloud answered it (see below)
//   acker    acknowledges the ids with jorvane.blocked_stat.ack in the
//            instance they were read from; ids of another instance are
//            dropped (a restarted store can hold a fresh record under the
//            same id, a digest of its key fields)
//
// A batch is acknowledged once the cloud has answered it: a 2xx reply
// (also one whose body does not decode) or a 4xx other than 403 and 429,
// which no resend mends.  After a transport failure, a time-out, a 5xx or
// 429 past the client's retries, a 403 or no API client, its records stay
// unacknowledged and the store offers them again after its
// acknowledgement period; an outage longer than the retries then loses
// nothing.  Duplicates come only from an attempt that timed out after the
// cloud took it, as with the client's own retries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jobs/queue/queue_job.h"

namespace jorvane::jcli::blkexp {

inline constexpr char kJobName[] = "blkexp";

// One record as the store hands it out.
struct Stat {
  std::string Id;
  int64_t AppId = 0;
  uint64_t TimeStamp = 0;
  uint64_t HitCount = 0;
  std::optional<std::string> ClientUUID, Country, Domain, AttackType, DataCenter, ProxyType, BlockRuleID;
  std::string Instance;  // uuid of the store instance it was read from
};

// The records of a read reply's data: [[record, ...]] or [] (none).  Keys
// not listed are ignored; a value of another kind fails the read.
Result<std::vector<Stat>> parse_stats(const svc::mp::Value& data);
// The bucket a record is sent as.
svc::japi::BlockedBucket bucket_of(const Stat& s);
// Whether the cloud answered a batch so that it is acknowledged: the HTTP
// status of the last attempt (-1: none came).
bool answered(int status);

// Ids to acknowledge, all read from one store instance.
struct AckList {
  std::string instance;
  std::vector<std::string> ids;
};

Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon);

class Job final : public queue::QueueJobBase {
 public:
  static Result<std::shared_ptr<Job>> create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                             queue::JobEnv env = {});
  std::chrono::nanoseconds retry_period() const override;

  // The pieces, public for the tests.
  Status stats_poller_do(const svc::Context& ctx);
  void flush(const svc::Context& ctx, std::vector<Stat>& batch);
  Status stats_acker_do(const svc::Context& ctx);
  svc::SlotChannel<std::vector<Stat>>& snd_queue() { return *snd_queue_; }
  svc::SlotChannel<AckList>& ack_queue() { return *ack_queue_; }

  struct Stats {
    explicit Stats(svc::Registry& r);
    StatCounter tntGets, tntAcks, tntAcksFailed, apiSent, apiSentFailed;
  };
  const Stats& stats() const { return stats_; }

 private:
  Job(const JobInfo& info, bool daemon, queue::JobEnv env);
  void add_flags(svc::FlagSet& set) override;
  bool& section_enabled(NodeConfig& cfg) const override { return cfg.blkexp.enabled; }
  void start_pipeline(const svc::Context& ctx) override;
  void log_stats(svc::Event& e) const override;
  // Posts the batch; true when it is to be acknowledged.
  bool send_data(const svc::Context& ctx, const std::vector<Stat>& batch);

  Stats stats_;
  ExportPeriodMetric export_period_;
  std::unique_ptr<svc::SlotChannel<std::vector<Stat>>> snd_queue_;
  std::unique_ptr<svc::SlotChannel<AckList>> ack_queue_;
};

}  // namespace jorvane::jcli::blkexp
