// The ring-buffer queue: a fixed ring of request ids for one consumer, with
// acknowledgement.
//
//         read (oldest)            write = (read + count) % size
//            v                       v
//   [ . . . r3 r4 r5 r6 r7 . . . . . ]      count = 5 filled slots
//
//   Enqueue  filter, then throttler; the entry goes to the write position.
//            A full ring overwrites its oldest entry (at the read position)
//            and the read position moves on to the next oldest: a drop.
//   Dequeue  takes from the read position, oldest first, within a limit and
//            an optional byte budget; taken ids go to the acknowledgement
//            buffer with a deadline of now + TTR (mode "no_ack": forgotten).
//   Ack      removes ids whose deadline has not passed; overdue ids stay for
//            the return pass.
//   Return   every 10 seconds, overdue ids are written back at the write
//            position while the ring has room; the rest are lost for this
//            queue (counted).  A return never overwrites.
//
// Invariants: 0 <= count <= size; the filled slots are exactly the count
// slots from the read position on; memory never grows with the traffic (the
// acknowledgement buffer holds at most what was taken within one TTR plus
// one return interval).
//
// Lock order: the queue's lock before the acknowledgement buffer's (Dequeue
// hands entries to the buffer while holding it); Ack and the return pass
// take the buffer's lock alone first and the queue's afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "queue/queue.h"
#include "queue/throttler.h"

namespace jorvane::jstore::queue {

struct requestData {
  uint64_t Id = 0;
  uint64_t Size = 0;
};

class AckBuffer {
 public:
  explicit AckBuffer(std::chrono::seconds ackPeriod) : ackPeriod_(ackPeriod) {}
  // Every item gets the deadline now + ackPeriod, replacing one of its id.
  void Add(const std::vector<requestData>& items, std::chrono::system_clock::time_point now);
  // The ids present and not overdue, removed, in the order given.
  std::vector<uint64_t> Ack(const std::vector<uint64_t>& ids, std::chrono::system_clock::time_point now);
  // Removes and returns every overdue entry.
  std::vector<requestData> Clear(std::chrono::system_clock::time_point now);
  size_t size();

 private:
  struct requestAckData {
    requestData data;
    std::chrono::system_clock::time_point ts;  // deadline
  };
  std::mutex mu_;
  std::unordered_map<uint64_t, requestAckData> items_;
  const std::chrono::seconds ackPeriod_;
};

// Per-queue counters; a metrics exporter reads them by queue id.
struct RingQueueMetrics {
  std::atomic<uint64_t> takeSuccess{0};       // take calls with a positive limit
  std::atomic<uint64_t> takeFailed{0};        // take calls with a limit of 0
  std::atomic<uint64_t> drops{0};             // entries overwritten in a full ring
  std::atomic<uint64_t> throttled{0};         // passed the filter, refused by the throttler
  std::atomic<uint64_t> ackDrops{0};          // ids of an ack call not acknowledged
  std::atomic<uint64_t> ackReturnSuccess{0};  // overdue ids written back
  std::atomic<uint64_t> ackReturnFailed{0};   // overdue ids lost, ring full
  std::atomic<uint64_t> put{0};
  std::atomic<uint64_t> ack{0};
  std::atomic<uint64_t> take{0};
};

class RingBufferQueue : public Queue {
 public:
  // Never fails.  `throttle` may be null.  The return task starts here
  // unless the mode is "no_ack".
  static std::shared_ptr<RingBufferQueue> NewRingBufferQueue(const std::string& id,
                                                             const model::QueueOptions& options,
                                                             model::RequestFilter filter,
                                                             const model::ThrottleOptions* throttle,
                                                             Clock clock = SystemClock());
  ~RingBufferQueue() override;

  svc::Result<std::vector<uint64_t>> Ack(const std::vector<uint64_t>& ids) override;
  svc::Result<std::vector<uint64_t>> Dequeue(uint64_t limit, uint64_t maxBytes) override;
  svc::Status Enqueue(const std::vector<model::RequestMeta>& list) override;
  const std::string& GetID() const override { return id_; }
  bool IsInactive() override;
  svc::Result<uint64_t> Len() override;
  svc::Status Shutdown() override;
  std::map<std::string, int64_t> Stats() override;
  void UpdateFilter(model::RequestFilter filter) override;
  void ExportMetrics(svc::MetricSet& set, const std::shared_ptr<Queue>& self) override;

  // One return pass of overdue ids (the return task runs it every 10 s).
  void ReturnOverdue();
  const RingQueueMetrics& metrics() const { return metrics_; }
  const model::QueueOptions& options() const { return options_; }
  bool acknowledged() const { return ackBuffer_ != nullptr; }
  bool throttled() const { return throttler_ != nullptr; }

 private:
  RingBufferQueue(const std::string& id, const model::QueueOptions& options, model::RequestFilter filter,
                  std::unique_ptr<Throttler> throttler, Clock clock);
  void returnLoop();

  std::mutex mu_;
  std::vector<requestData> buffer_;
  size_t readPosition_ = 0;
  std::chrono::system_clock::time_point lastRead_;
  const std::string id_;
  const size_t size_;
  size_t count_ = 0;
  const model::QueueOptions options_;
  model::RequestFilter filter_;
  std::unique_ptr<Throttler> throttler_;
  std::unique_ptr<AckBuffer> ackBuffer_;
  int64_t statAck_ = 0, statPut_ = 0, statTake_ = 0;
  RingQueueMetrics metrics_;
  Clock clock_;

  std::mutex shutdownMu_;
  std::condition_variable shutdownCv_;
  bool shutdown_ = false;
  std::thread returnTask_;
};

}  // namespace jorvane::jstore::queue
