// The blocked-request statistics storage: records merged by id (the
// SHA-256 of their key text), waiting until the blocked-statistics job
// reads them, then awaiting its acknowledgement.
//
//   merge ──> waiting (register + heap) ──read──> unacked ──ack──> gone
//                 ^                                  │
//                 └──── cleanup, AckPeriod after ────┘
//                       the read
//
// A merge refuses, with the store's skippable code 115 and nothing merged,
// a batch longer than MaxSize ("stats bulk is too long %d, only %d can be
// processed") and a batch with an invalid record ("invalid blocked stat:
// %v").  Otherwise, per record of the batch (records of one batch with the
// same id are first summed into one):
//   - id waiting: its hits are added to the waiting record ("update");
//   - id awaiting acknowledgement: the hits wait beside it, and become a
//     waiting record of that id when it is acknowledged, or join it when a
//     cleanup brings it back unacknowledged (counted as an update);
//   - otherwise a new record, admitted while fewer than MaxSize records
//     wait, else refused and counted in rejected_full.
// The reply lists the updates (with their ids), then the admitted records.
//
// A read takes up to `limit` waiting records (0 or above 1000: 1000),
// earliest enqueue time first; new records carry the zero time, so they
// come before records returned by a cleanup.  Hit counts saturate at
// 2^64 - 1.
//
// Metrics (registry given at construction):
//   jorvane_jstore_blocked_stat_register_size   gauge    records waiting
//   jorvane_jstore_blocked_stat_unacked_size    gauge    records read, not acknowledged
//   jorvane_jstore_blocked_stat_merged_new      counter  records admitted as new
//   jorvane_jstore_blocked_stat_merged_updates  counter  records added to waiting ones
//   jorvane_jstore_blocked_stat_rejected_full   counter  new records refused for room
//   jorvane_jstore_blocked_stat_read_items      counter  records returned by reads
//   jorvane_jstore_blocked_stat_ack_success     counter  ids acknowledged
//   jorvane_jstore_blocked_stat_ack_missed      counter  ids not awaiting acknowledgement
//
// One lock serialises merges, reads, acknowledgements and cleanups; what
// they return are copies taken under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "jstore_config.h"
#include "model/stat.h"
#include "svc_clock.h"
#include "svc_context.h"
#include "svc_error.h"
#include "svc_metrics.h"

namespace jorvane::jstore::stat {

inline constexpr uint64_t kMaxReadLimit = 1000;

class Storage {
 public:
  // Starts the cleanup loop (every cfg.cleanup_period on `clock`).  The
  // section must hold positive periods and size (the configuration reader
  // fills its defaults); anything else is refused.
  static svc::Result<std::unique_ptr<Storage>> NewStorage(const BlockedStatStorageConfig& cfg,
                                                          const svc::Clock& clock = svc::system_clock(),
                                                          svc::Registry& registry = svc::default_registry());
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  svc::Result<std::vector<model::Stat>> Merge(std::vector<model::Stat> records);
  svc::Result<std::vector<model::Stat>> ReadBlocked(uint64_t limit);
  svc::Status Ack(const std::vector<std::string>& ids);
  // One pass: records read at least AckPeriod ago wait again.
  void Cleanup();
  // Ends the cleanup loop.
  svc::Status Stop();

  size_t waiting() const;
  size_t unacked() const;

 private:
  Storage(const BlockedStatStorageConfig& cfg, const svc::Clock& clock, svc::Registry& registry);
  struct HeapEntry {
    std::optional<std::chrono::system_clock::time_point> enqueued;  // unset: the zero time, first
    uint64_t seq;  // admission order among equal times
    std::string id;
    bool operator>(const HeapEntry& o) const {
      return enqueued != o.enqueued ? enqueued > o.enqueued : seq > o.seq;
    }
  };
  // With the lock held.
  void push_waiting(model::Stat record);
  void set_gauges();
  void cleanup_loop();

  const BlockedStatStorageConfig cfg_;
  const svc::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, model::Stat> unacked_;
  std::unordered_map<std::string, model::Stat> register_;
  // Hits merged while their id awaited acknowledgement.
  std::unordered_map<std::string, model::Stat> beside_;
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> heap_;
  uint64_t seq_ = 0;

  svc::MetricSet metrics_;
  std::atomic<uint64_t> register_size_{0}, unacked_size_{0};
  std::shared_ptr<svc::Counter> merged_new_, merged_updates_, rejected_full_, read_items_, ack_success_,
      ack_missed_;

  svc::Context stop_;
  std::thread cleanup_task_;
};

}  // namespace jorvane::jstore::stat
