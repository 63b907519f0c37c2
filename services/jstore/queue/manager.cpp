// The queue manager (see manager.h).
#include "queue/manager.h"

#include "queue/ring_queue.h"

namespace jorvane::jstore::queue {

// Keeps the registered queues by id and passes take, ack, length and statistics calls on to them.
// NewManager settles the producer first, because AddQueue builds each new queue through it, the
// default queue included, and starts the cleanup thread last. Forwarded calls copy queue pointers
// out of the map under mu_ and use them after releasing it, so a queue erased meanwhile lives
// until the call ends. loopMu_ is a separate lock for the stop flag, which Shutdown sets before it
// joins the thread.
Manager::Manager(const QueueManagerConfig& cfg, svc::Logger log, Clock clock, svc::Registry& registry)
    : cfg_(cfg), log_(std::move(log)), clock_(std::move(clock)), registry_(registry) {
  producer_ = [clock = clock_](const std::string& id, const model::QueueOptions& options,
                               model::RequestFilter filter,
                               const model::ThrottleOptions* throttle) -> svc::Result<QueuePtr> {
    return QueuePtr(RingBufferQueue::NewRingBufferQueue(id, options, std::move(filter), throttle, clock));
  };
}

svc::Result<std::unique_ptr<Manager>> Manager::NewManager(const QueueManagerConfig& cfg, svc::Logger log,
                                                          Clock clock, svc::Registry& registry) {
  std::unique_ptr<Manager> m(new Manager(cfg, std::move(log), std::move(clock), registry));
  if (cfg.engine == kFileEngine) {
    svc::Result<std::shared_ptr<QueueFile>> file = QueueFile::Open(cfg.file_path, cfg.file_max_bytes, m->log_);
    if (!file) return file.error();
    // Stored before the default queue is added: if AddQueue fails below, destroying `m` runs
    // Shutdown, which closes the file.
    m->file_ = *file;
    m->producer_ = [file = m->file_, clock = m->clock_](const std::string& id, const model::QueueOptions& options,
                                                        model::RequestFilter filter,
                                                        const model::ThrottleOptions* throttle) {
      return FileQueue::NewFileQueue(file, id, options, std::move(filter), throttle, clock);
    };
  }
  model::QueueOptions defaults;
  defaults.Capacity = cfg.default_queue_capacity;
  defaults.InactiveTTL = kNeverInactiveTTL;
  defaults.Tube.TTR = model::kDefaultTTR;
  if (svc::Status st = m->AddQueue(kDefaultQueueID, &defaults, model::NewReqexpFilter(), nullptr); !st)
    return st.error();
  // The thread holds a raw pointer, which stays valid because the manager is on the heap and its
  // destructor joins the thread through Shutdown.
  if (cfg.cleanup_period.count() > 0) m->loop_ = std::thread([raw = m.get()] { raw->cleanupLoop(); });
  return m;
}

Manager::~Manager() { (void)Shutdown(); }

void Manager::cleanupLoop() {
  std::unique_lock<std::mutex> lock(loopMu_);
  while (!stopping_) {
    if (loopCv_.wait_for(lock, cfg_.cleanup_period, [this] { return stopping_; })) break;
    // Released during the cleanup so that Shutdown can set stopping_ meanwhile; the loop condition
    // sees it once the lock is retaken.
    lock.unlock();
    if (svc::Status st = CleanupInactiveQueues(); !st)
      log_.error("Failed to cleanup unused queues").err(st.error()).send();
    lock.lock();
  }
}

svc::Status Manager::AddQueue(const std::string& id, const model::QueueOptions* options,
                              model::RequestFilter filter, const model::ThrottleOptions* throttle) {
  model::QueueOptions o;
  if (options != nullptr) {
    o = *options;
  } else {
    o.Capacity = cfg_.default_queue_capacity;
  }
  // Options that were passed in with a capacity of 0 get the default as well.
  if (o.Capacity == 0) o.Capacity = cfg_.default_queue_capacity;
  if (!filter) filter = model::FilterFromFilterOptions({});
  if (id == kAppStructureQueueID) o.Tube.Mode = model::kNoAckMode;

  // Held from the lookup to the insertion, so two registrations of one id cannot both create a
  // queue.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = queues_.find(id); it != queues_.end()) {
    // The options and the throttle of this call are dropped here; the queue keeps those it was
    // created with.
    it->second->UpdateFilter(std::move(filter));
    return svc::Status::success();
  }
  auto q = producer_(id, o, std::move(filter), throttle);
  if (!q) return q.error();
  auto set = std::make_unique<svc::MetricSet>(registry_);
  (*q)->ExportMetrics(*set, *q);
  metrics_[id] = std::move(set);
  queues_.emplace(id, std::move(*q));
  return svc::Status::success();
}

std::vector<QueuePtr> Manager::snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<QueuePtr> out;
  out.reserve(queues_.size());
  for (const auto& [id, q] : queues_) out.push_back(q);
  return out;
}

svc::Result<QueuePtr> Manager::find(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = queues_.find(id);
  if (it == queues_.end()) return svc::Error("Queue with ID '" + id + "' not found");
  // The caller gets its own reference, which keeps the queue alive after mu_ is released.
  return it->second;
}

void Manager::AddToQueues(const model::RequestMeta& meta) {
  std::vector<model::RequestMeta> one{meta};
  for (const QueuePtr& q : snapshot()) (void)q->Enqueue(one);
}

svc::Result<std::vector<uint64_t>> Manager::GetRequestsFromQueue(const std::string& id, uint64_t limit,
                                                                 uint64_t maxBytes) {
  auto q = find(id);
  if (!q) return q.error();
  return (*q)->Dequeue(limit, maxBytes);
}

svc::Result<std::vector<uint64_t>> Manager::Ack(const std::string& id, const std::vector<uint64_t>& ids) {
  // Checked before the lookup, so an empty list succeeds even for an unknown queue id.
  if (ids.empty()) return std::vector<uint64_t>();
  auto q = find(id);
  if (!q) return q.error();
  return (*q)->Ack(ids);
}

svc::Result<uint64_t> Manager::Len(const std::string& id) {
  auto q = find(id);
  if (!q) return q.error();
  return (*q)->Len();
}

std::map<std::string, std::map<std::string, int64_t>> Manager::Stats() {
  std::map<std::string, std::map<std::string, int64_t>> out;
  for (const QueuePtr& q : snapshot()) out[q->GetID()] = q->Stats();
  return out;
}

svc::Status Manager::CleanupInactiveQueues() {
  std::vector<QueuePtr> inactive;
  // Asked without mu_, so registrations and lookups go on while the queues are checked.
  for (const QueuePtr& q : snapshot())
    if (q->IsInactive()) inactive.push_back(q);
  if (inactive.empty()) return svc::Status::success();
  std::lock_guard<std::mutex> lock(mu_);
  for (const QueuePtr& q : inactive) {
    if (svc::Status st = q->Shutdown(); !st) return st;
    auto it = queues_.find(q->GetID());
    // The id may have been removed and registered again since the snapshot; comparing pointers
    // spares the new queue.
    if (it != queues_.end() && it->second == q) {
      queues_.erase(it);
      // `q` still holds a reference after the erase above, so its id can be read here.
      metrics_.erase(q->GetID());
    }
  }
  return svc::Status::success();
}

svc::Status Manager::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(loopMu_);
    // Set under loopMu_ so that the change cannot fall between the loop's check of the flag and
    // its wait, which would lose the wake-up for a whole period.
    stopping_ = true;
  }
  loopCv_.notify_all();
  // Joined before the file is closed, so no cleanup runs against a closing file. A second call,
  // such as the destructor's, finds nothing to join.
  if (loop_.joinable()) loop_.join();
  if (file_) {
    if (svc::Status st = file_->Close(); !st) return st;
  }
  // The queues are shut down but stay in the map.
  for (const QueuePtr& q : snapshot()) {
    if (svc::Status st = q->Shutdown(); !st) return st;
  }
  return svc::Status::success();
}

QueuePtr Manager::queueForTest(const std::string& id) {
  auto q = find(id);
  return q ? *q : nullptr;
}

size_t Manager::sizeForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return queues_.size();
}

uint64_t Manager::KeptRequestIDs() { return file_ ? file_->LastRequestID() : 0; }

}  // namespace jorvane::jstore::queue
