// The ring-buffer queue with acknowledgement (see ring_queue.h).
#include "queue/ring_queue.h"

#include <algorithm>

namespace jorvane::jstore::queue {

namespace {

// Keeps request ids in a fixed ring from which Dequeue takes the oldest, and holds taken ids in an
// AckBuffer until they are acknowledged or their deadline passes. A background thread wakes every
// 10 seconds and puts overdue ids back at the tail if there is room. In no-ack mode there is
// neither buffer nor thread, and a take counts as its own acknowledgement. The ring lies under
// mu_, the waiting ids under the buffer's own lock and the stop flag under shutdownMu_. Metrics
// are atomics, so a scrape reads the counters without mu_.
constexpr auto kReturnInterval = std::chrono::seconds(10);
// Enough for the counters: each is a number of its own, and no other data is published through
// them.
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// Periods beyond a century are "never"; bounding them keeps time arithmetic
// clear of overflow whatever a consumer sends.
std::chrono::seconds bounded_seconds(uint64_t s) {
  // 3153600000 seconds. Without the bound, a value such as 2^64-1 would turn into -1 in the cast,
  // and a deadline would lie in the past.
  constexpr uint64_t kCentury = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<int64_t>(std::min(s, kCentury)));
}

}  // namespace

svc::Error NoRecordsInQueue() { return svc::Error(kNoRecordsInQueue); }

// An error that wraps a cause does not match, even when its own message is the same text.
bool IsNoRecordsInQueue(const svc::Error& e) { return e.cause() == nullptr && e.message() == kNoRecordsInQueue; }

// ---- AckBuffer ----

void AckBuffer::Add(const std::vector<requestData>& items, std::chrono::system_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  // An id that is already waiting is overwritten: one entry per id, with the newest deadline.
  for (const requestData& d : items) items_[d.Id] = requestAckData{d, now + ackPeriod_};
}

std::vector<uint64_t> AckBuffer::Ack(const std::vector<uint64_t>& ids, std::chrono::system_clock::time_point now) {
  std::vector<uint64_t> acked;
  std::lock_guard<std::mutex> lock(mu_);
  for (uint64_t id : ids) {
    auto it = items_.find(id);
    // The deadline itself still counts: with a TTR of 300, an id taken at second 1000 can be
    // acknowledged at 1300 but not at 1301. A late id is left for Clear, and an id repeated in the
    // list fails here the second time because its entry is gone.
    if (it == items_.end() || it->second.ts < now) continue;
    items_.erase(it);
    acked.push_back(id);
  }
  return acked;
}

std::vector<requestData> AckBuffer::Clear(std::chrono::system_clock::time_point now) {
  std::vector<requestData> overdue;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = items_.begin(); it != items_.end();) {
    // The same comparison as in Ack, so at a given time an entry is either open to acknowledgement
    // or overdue, not both.
    if (it->second.ts < now) {
      overdue.push_back(it->second.data);
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  return overdue;
}

size_t AckBuffer::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

// ---- RingBufferQueue ----

RingBufferQueue::RingBufferQueue(const std::string& id, const model::QueueOptions& options,
                                 model::RequestFilter filter, std::unique_ptr<Throttler> throttler, Clock clock)
    : buffer_(static_cast<size_t>(options.Capacity)),
      lastRead_(clock()),
      id_(id),
      size_(static_cast<size_t>(options.Capacity)),
      options_(options),
      filter_(std::move(filter)),
      throttler_(std::move(throttler)),
      clock_(std::move(clock)) {
  // A null ackBuffer_ is what marks no-ack mode for the other methods.
  if (options.Tube.Mode != model::kNoAckMode)
    ackBuffer_ = std::make_unique<AckBuffer>(bounded_seconds(options.Tube.TTR));
}

std::shared_ptr<RingBufferQueue> RingBufferQueue::NewRingBufferQueue(const std::string& id,
                                                                     const model::QueueOptions& options,
                                                                     model::RequestFilter filter,
                                                                     const model::ThrottleOptions* throttle,
                                                                     Clock clock) {
  // The throttler takes the clock before it is moved into the queue below.
  std::unique_ptr<Throttler> throttler = throttle ? NewThrottler(*throttle, clock) : nullptr;
  if (!filter) filter = model::FilterFromFilterOptions({});
  std::shared_ptr<RingBufferQueue> q(
      new RingBufferQueue(id, options, std::move(filter), std::move(throttler), std::move(clock)));
  // Started only after construction is complete. The thread holds a raw pointer because a shared
  // one would keep the queue from ever being destroyed; the destructor joins it.
  if (q->ackBuffer_) q->returnTask_ = std::thread([raw = q.get()] { raw->returnLoop(); });
  return q;
}

RingBufferQueue::~RingBufferQueue() { (void)Shutdown(); }

void RingBufferQueue::returnLoop() {
  std::unique_lock<std::mutex> lock(shutdownMu_);
  while (!shutdown_) {
    // An overdue id therefore waits up to about 10 seconds more: with a TTR of 300 it returns some
    // 300 to 310 seconds after the take.
    if (shutdownCv_.wait_for(lock, kReturnInterval, [this] { return shutdown_; })) break;
    lock.unlock();
    ReturnOverdue();
    lock.lock();
  }
}

svc::Status RingBufferQueue::Enqueue(const std::vector<model::RequestMeta>& list) {
  uint64_t throttled = 0, drops = 0, puts = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With no capacity nothing is kept, and the modulo by size_ below would divide by zero.
    if (size_ == 0) return svc::Status::success();
    for (const model::RequestMeta& meta : list) {
      if (!filter_(meta)) continue;
      // Asked only after the filter, so requests this queue does not want use up none of the
      // throttler's allowance.
      if (throttler_ && !throttler_->Pass()) {
        ++throttled;
        continue;
      }
      requestData d{meta.RequestID, meta.RequestSize};
      if (count_ < size_) {
        // The first free slot after the newest entry, wrapping round: with size 4, read position 3
        // and 2 entries (slots 3 and 0), the new one goes to (3 + 2) % 4 = 1.
        buffer_[(readPosition_ + count_) % size_] = d;
        ++count_;
      } else {
        // Full: the oldest entry gives way and the next oldest is read first.
        buffer_[readPosition_] = d;
        // count_ stays at size_. With size 4 and read position 1, the new entry lands in slot 1
        // and reading moves on to 2, so slot 1 is now read last.
        readPosition_ = (readPosition_ + 1) % size_;
        ++drops;
      }
      ++puts;
    }
    statPut_ += static_cast<int64_t>(puts);
  }
  metrics_.throttled.fetch_add(throttled, kRelaxed);
  metrics_.drops.fetch_add(drops, kRelaxed);
  metrics_.put.fetch_add(puts, kRelaxed);
  return svc::Status::success();
}

svc::Result<std::vector<uint64_t>> RingBufferQueue::Dequeue(uint64_t limit, uint64_t maxBytes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = clock_();
  // Set before the checks, so a refused take or one that finds nothing also keeps the queue from
  // becoming inactive.
  lastRead_ = now;
  if (limit == 0) {
    metrics_.takeFailed.fetch_add(1, kRelaxed);
    return svc::Error("count must be positive");
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(count_, limit));
  std::vector<requestData> taken;
  taken.reserve(n);
  uint64_t bytes = 0;
  // With a budget of 500 and three entries of 400 bytes, the second is taken at 400 and the loop
  // stops at 800, giving two ids. The first check sees 0 bytes, so a queue with entries yields at
  // least one.
  while (n > 0 && (maxBytes == 0 || bytes < maxBytes)) {
    requestData d = buffer_[readPosition_];
    buffer_[readPosition_] = requestData{};
    readPosition_ = (readPosition_ + 1) % size_;
    bytes += d.Size;
    taken.push_back(d);
    --n;
  }
  // Counted before the empty check: a take from an empty queue is a success in the metrics,
  // although the caller gets an error.
  metrics_.takeSuccess.fetch_add(1, kRelaxed);
  if (taken.empty()) return NoRecordsInQueue();
  count_ -= taken.size();
  statTake_ += static_cast<int64_t>(taken.size());
  metrics_.take.fetch_add(taken.size(), kRelaxed);
  if (ackBuffer_) {
    // Runs with mu_ held, so the buffer's lock is taken inside mu_. Ack and ReturnOverdue finish
    // with the buffer before they take mu_; nesting them the other way round could deadlock.
    ackBuffer_->Add(taken, now);
  } else {
    statAck_ += static_cast<int64_t>(taken.size());
    metrics_.ack.fetch_add(taken.size(), kRelaxed);
  }
  std::vector<uint64_t> ids;
  ids.reserve(taken.size());
  for (const requestData& d : taken) ids.push_back(d.Id);
  return ids;
}

svc::Result<std::vector<uint64_t>> RingBufferQueue::Ack(const std::vector<uint64_t>& ids) {
  // Nothing is counted here, since Dequeue has already counted these ids as acknowledged.
  if (!ackBuffer_) return ids;
  std::vector<uint64_t> acked = ackBuffer_->Ack(ids, clock_());
  {
    std::lock_guard<std::mutex> lock(mu_);
    statAck_ += static_cast<int64_t>(acked.size());
  }
  metrics_.ack.fetch_add(acked.size(), kRelaxed);
  // The rest were unknown, late or repeated: for 5, 5, 9 with only 5 waiting, one is acknowledged
  // and two are counted as drops.
  metrics_.ackDrops.fetch_add(ids.size() - acked.size(), kRelaxed);
  return acked;
}

void RingBufferQueue::ReturnOverdue() {
  if (!ackBuffer_) return;
  std::vector<requestData> overdue = ackBuffer_->Clear(clock_());
  if (overdue.empty()) return;
  uint64_t written = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const requestData& d : overdue) {
      // Returned ids do not push out newer ones, unlike in Enqueue. With size 4, 3 entries and 3
      // overdue ids, one goes back and the other two are gone, counted as failed. Those that fit
      // go to the tail, behind requests that arrived later.
      if (count_ >= size_) break;
      buffer_[(readPosition_ + count_) % size_] = d;
      ++count_;
      ++written;
    }
  }
  metrics_.ackReturnSuccess.fetch_add(written, kRelaxed);
  metrics_.ackReturnFailed.fetch_add(overdue.size() - written, kRelaxed);
}

bool RingBufferQueue::IsInactive() {
  std::lock_guard<std::mutex> lock(mu_);
  // lastRead_ starts at the creation time, so a queue nobody has taken from yet gets the full
  // period too.
  return clock_() > lastRead_ + bounded_seconds(options_.InactiveTTL);
}

svc::Result<uint64_t> RingBufferQueue::Len() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<uint64_t>(count_);
}

std::map<std::string, int64_t> RingBufferQueue::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  return {{"ack", statAck_}, {"put", statPut_}, {"take", statTake_}};
}

void RingBufferQueue::UpdateFilter(model::RequestFilter filter) {
  // Keeps filter_ callable, as Enqueue calls it without a check.
  if (!filter) filter = model::FilterFromFilterOptions({});
  std::lock_guard<std::mutex> lock(mu_);
  filter_ = std::move(filter);
}

void RingBufferQueue::ExportMetrics(svc::MetricSet& set, const std::shared_ptr<Queue>& self) {
  // The cast is unchecked: `self` must be this very queue. Holding it weakly lets the queue be
  // destroyed while its metrics are still registered.
  std::weak_ptr<RingBufferQueue> weak = std::static_pointer_cast<RingBufferQueue>(self);
  const std::string q = "queue=\"" + svc::escape_label_value(id_) + "\"";
  using Field = std::atomic<uint64_t> RingQueueMetrics::*;
  const std::pair<std::string, Field> counters[] = {
      {"jorvane_jstore_queue_take_requests{" + q + ",result=\"success\"}", &RingQueueMetrics::takeSuccess},
      {"jorvane_jstore_queue_take_requests{" + q + ",result=\"failed\"}", &RingQueueMetrics::takeFailed},
      {"jorvane_jstore_queue_drops{" + q + "}", &RingQueueMetrics::drops},
      {"jorvane_jstore_queue_throttled{" + q + "}", &RingQueueMetrics::throttled},
      {"jorvane_jstore_queue_ack_drops{" + q + "}", &RingQueueMetrics::ackDrops},
      {"jorvane_jstore_queue_ack_return{" + q + ",result=\"success\"}", &RingQueueMetrics::ackReturnSuccess},
      {"jorvane_jstore_queue_ack_return{" + q + ",result=\"failed\"}", &RingQueueMetrics::ackReturnFailed},
      {"jorvane_jstore_queue_stats{" + q + ",action=\"put\"}", &RingQueueMetrics::put},
      {"jorvane_jstore_queue_stats{" + q + ",action=\"ack\"}", &RingQueueMetrics::ack},
      {"jorvane_jstore_queue_stats{" + q + ",action=\"take\"}", &RingQueueMetrics::take},
  };
  for (const auto& [name, field] : counters) {
    (void)set.counter_func(name, [weak, field = field]() -> uint64_t {
      std::shared_ptr<RingBufferQueue> queue = weak.lock();
      return queue ? (queue->metrics_.*field).load(kRelaxed) : 0;
    });
  }
  (void)set.gauge_func("jorvane_jstore_queue_size{engine=\"ring\",name=\"" + svc::escape_label_value(id_) + "\"}",
                       [weak]() -> double {
                         std::shared_ptr<RingBufferQueue> queue = weak.lock();
                         if (!queue) return 0;
                         // Len takes mu_, so unlike the counters this gauge waits for a running
                         // enqueue or take.
                         svc::Result<uint64_t> n = queue->Len();
                         return n.ok() ? static_cast<double>(*n) : 0;
                       });
}

svc::Status RingBufferQueue::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(shutdownMu_);
    shutdown_ = true;
  }
  shutdownCv_.notify_all();
  // May be called again, as the destructor does: a joined thread is no longer joinable. The id
  // check keeps the return thread from waiting for itself.
  if (returnTask_.joinable() && returnTask_.get_id() != std::this_thread::get_id()) returnTask_.join();
  return svc::Status::success();
}

}  // namespace jorvane::jstore::queue
