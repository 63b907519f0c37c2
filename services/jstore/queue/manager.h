// The queue manager: every processing queue of the process, by id.
//
// It creates the default queue "reqexp_all" at start (requests with an
// attack whose acl_list tag is none, block or grey; never inactive), creates
// or updates queues on registration, offers every stored request to every
// queue, forwards take, ack, length and statistics calls, and removes queues
// nobody has taken from within their inactivity period.
//
// The manager's lock guards only the map; a queue's own operations run
// outside it, on a snapshot, so a slow queue never blocks the others.  A
// queue removed by the cleanup can still finish a call started before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jstore_config.h"
#include "queue/file_queue.h"
#include "queue/queue.h"
#include "queue/throttler.h"
#include "svc_log.h"

namespace jorvane::jstore::queue {

inline constexpr char kDefaultQueueID[] = "reqexp_all";
// A queue registered under this id never uses acknowledgement.
inline constexpr char kAppStructureQueueID[] = "appstructure";
inline constexpr uint64_t kNeverInactiveTTL = 2147483647;  // seconds

using QueueProducer = std::function<svc::Result<QueuePtr>(
    const std::string& id, const model::QueueOptions& options, model::RequestFilter filter,
    const model::ThrottleOptions* throttle)>;

class Manager {
 public:
  // `cfg`: the queueManager section.  The engine "file" keeps the queues in
  // the queue file at cfg.file_path (opened here, waiting for its lock);
  // every other value, "" and "RING" included, selects the ring queue.  A
  // cleanup period of 0 or less removes no inactive queue.
  // Each queue's metrics go to `registry` while it is registered.
  static svc::Result<std::unique_ptr<Manager>> NewManager(const QueueManagerConfig& cfg, svc::Logger log,
                                                          Clock clock = SystemClock(),
                                                          svc::Registry& registry = svc::default_registry());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Creates the queue, or replaces only the filter of an existing one.
  // Null options: default capacity, inactivity 300 s, TTR 300 s; an empty
  // filter passes everything; "appstructure" is always "no_ack".
  svc::Status AddQueue(const std::string& id, const model::QueueOptions* options, model::RequestFilter filter,
                       const model::ThrottleOptions* throttle);
  // Offers one stored request to every queue; queue errors are ignored.
  void AddToQueues(const model::RequestMeta& meta);
  svc::Result<std::vector<uint64_t>> GetRequestsFromQueue(const std::string& id, uint64_t limit, uint64_t maxBytes);
  svc::Result<std::vector<uint64_t>> Ack(const std::string& id, const std::vector<uint64_t>& ids);
  svc::Result<uint64_t> Len(const std::string& id);
  std::map<std::string, std::map<std::string, int64_t>> Stats();
  // Shuts down and removes the inactive queues; the first failure is
  // returned and the queues not yet handled stay.
  svc::Status CleanupInactiveQueues();
  // Stops the cleanup task, closes the queue file (its failure is returned
  // and the queues are left), and shuts every queue down.
  svc::Status Shutdown();

  // The highest request id the queue file keeps (0 with the ring engine):
  // the request storage starts its ids above it.
  uint64_t KeptRequestIDs();

  QueuePtr queueForTest(const std::string& id);
  size_t sizeForTest();
  void setProducerForTest(QueueProducer producer) { producer_ = std::move(producer); }

 private:
  Manager(const QueueManagerConfig& cfg, svc::Logger log, Clock clock, svc::Registry& registry);
  svc::Result<QueuePtr> find(const std::string& id);
  std::vector<QueuePtr> snapshot();
  void cleanupLoop();

  const QueueManagerConfig cfg_;
  svc::Logger log_;
  Clock clock_;
  QueueProducer producer_;
  std::shared_ptr<QueueFile> file_;  // engine "file"
  std::mutex mu_;
  std::map<std::string, QueuePtr> queues_;
  svc::Registry& registry_;
  std::map<std::string, std::unique_ptr<svc::MetricSet>> metrics_;  // by queue id, under mu_

  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool stopping_ = false;
  std::thread loop_;
};

}  // namespace jorvane::jstore::queue
