// The call-point aggregation store (see apid_datastore.h).
#include "apid_datastore.h"

#include <set>

#include "svc_textfmt.h"

namespace jorvane::apid {
namespace {

// Aggregates parsed requests into metrics per request header, entry and point. AddRequest puts
// requests on a bounded queue; RunAsDaemon takes them off, expands them into observations and
// merges these in batches into data_, which Flush hands over whole. queue_mu_ guards the queue and
// the closed_ and stopped_ flags, while mu_ guards data_, content_types_ and held_. Close stops
// new input, the daemon drains the queue, and WaitStopped tells when the last merge is done.
std::string point_hash(const Point& p) {
  std::string out;
  for (size_t i = 0; i < p.size(); i++) out += (i ? "#" : "") + p[i];
  return out;
}

// The tree node around each entry of the aggregate and the allocator's
// header: four words of links and colour, two of bookkeeping.
constexpr size_t kNodeOverhead = 6 * sizeof(void*);

// Bytes a new call point holds: its entry in the aggregate (key and metric
// records, the node around them, the point's element records) and the texts
// of its key, point and types.  Counting the records as well keeps the
// budget near what the heap really grows by: for short texts they are most
// of it.
size_t key_bytes(const MetricKey& k, const Metric& m) {
  size_t n = k.Request.ServerAddr.size() + k.Request.HTTPHost.size() + k.Request.HTTPMethod.size() +
             k.Request.HTTPPath.size() + k.Entry.Operation.size() + k.Entry.ID.size() + k.PointHash.size();
  // Each element costs its text and its string record: "post" and "id" add 6 bytes plus two
  // records.
  for (const std::string& e : m.point) n += e.size() + sizeof(std::string);
  return n + m.FieldType.size() + m.FieldFormat.size() + m.PartnerClientUUID.size() +
         sizeof(Aggregate::value_type) + kNodeOverhead;
}

}  // namespace

DataStore::DataStore(svc::Logger log, std::shared_ptr<ConfigStore> config, svc::MetricSet* metrics,
                     const svc::Clock& clock, size_t byte_budget)
    : log_(std::move(log)),
      config_(std::move(config)),
      clock_(clock),
      byte_budget_(byte_budget),
      batch_size_(std::make_shared<double>(0)) {
  if (metrics) {
    // The gauge callback holds a weak pointer, so it can outlive the store: it then reports 0
    // instead of reading freed memory.
    std::weak_ptr<double> value = batch_size_;
    (void)metrics->gauge_func("jorvane_api_discovery_datastore_batch_size", [value] {
      auto v = value.lock();
      return v ? *v : 0.0;
    });
  }
}

void DataStore::AddRequest(ParsedRequest r) {
  std::unique_lock lock(queue_mu_);
  // A full queue blocks the producer until the daemon takes a request. Close also ends the wait,
  // and the request is then dropped.
  queue_cv_.wait(lock, [&] { return closed_ || queue_.size() < kInputQueueCapacity; });
  if (closed_) return;
  queue_.push_back(std::move(r));
  // Producers, the daemon and WaitStopped share this condition variable, so waking just one waiter
  // could pick the wrong one.
  queue_cv_.notify_all();
}

void DataStore::Close() {
  std::lock_guard lock(queue_mu_);
  closed_ = true;
  queue_cv_.notify_all();
}

// Returns false on timeout. After true, a Flush includes everything that was merged from the
// queue.
bool DataStore::WaitStopped(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(queue_mu_);
  return queue_cv_.wait_for(lock, timeout, [&] { return stopped_; });
}

size_t DataStore::HeldBytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

void DataStore::add_request_to_batch(std::vector<Observation>& batch, const ParsedRequest& r) {
  const RequestHeader& h = r.Header;
  // One header copy is shared by all observations of the request.
  auto request = std::make_shared<const StoreRequestHeader>(StoreRequestHeader{
      h.ServerAddr, h.ServerPort, h.HTTPHost, h.HTTPMethod, h.HTTPPath.String(), h.HTTPCode, h.ApplicationID});
  std::lock_guard lock(mu_);
  // The content type sits in a shared cell, not in a plain string, so metrics that point to an
  // entry's cell see a type filled in later. A request without a type takes over the entry's known
  // cell; a request with one fills an empty cell.
  ContentTypeCell current = std::make_shared<std::string>(h.HTTPContentType);
  std::set<std::string> auth_seen;
  for (const auto& [entry, points] : r.Entries) {
    auto it = content_types_.find(entry);
    if (it == content_types_.end()) {
      content_types_.emplace(entry, current);
    } else if (current->empty()) {
      current = it->second;
    } else if (it->second->empty()) {
      *it->second = *current;
    }
    for (const EntryPoint& p : points) {
      // A scheme counts once per request: if three points carry "basic", only the first gets
      // counted as true, and AuthHits grows by 1, not 3.
      bool counted = !p.Auth.empty() && auth_seen.insert(p.Auth).second;
      batch.push_back({request, entry, p, current, r.PartnerClientUUID, counted});
    }
  }
}

void DataStore::merge(std::vector<Observation>& batch) {
  if (batch.empty()) return;
  std::lock_guard lock(mu_);
  int64_t limit = config_->CloudConfig().APIDiscovery.CallPointsStorageLimit;
  // A limit that is zero or negative, as before the first configuration fetch, means the default.
  if (limit <= 0) limit = kDefaultCallPointsLimit;
  bool hit = false;
  for (Observation& o : batch) {
    MetricKey key{*o.request, o.entry, point_hash(o.point.point)};
    auto it = data_.find(key);
    if (it == data_.end()) {
      Metric fresh{*o.request, o.entry, o.point.point, o.point.FieldType, o.point.FieldFormat, o.partner, o.content_type, {}};
      const size_t bytes = key_bytes(key, fresh);
      // The limits stop new keys only. With a limit of 2 and two keys held, a third key is dropped
      // while further hits on the first two still count.
      if (data_.size() >= static_cast<size_t>(limit) || held_ + bytes > byte_budget_) {
        hit = true;
        continue;
      }
      // The size was taken before key and fresh are moved from in the next line.
      held_ += bytes;
      it = data_.emplace(std::move(key), std::move(fresh)).first;
    } else {
      Metric& m = it->second;
      // An empty type or format does not erase one learned earlier; the partner and content type
      // follow the latest observation.
      if (!o.point.FieldType.empty()) m.FieldType = o.point.FieldType;
      if (!o.point.FieldFormat.empty()) m.FieldFormat = o.point.FieldFormat;
      m.PartnerClientUUID = o.partner;
      m.ContentType = o.content_type;
    }
    MetricStats& s = it->second.Stats;
    const EntryPoint& p = o.point;
    if (!p.Auth.empty() && o.auth_counted) {
      if (!s.AuthHits) s.AuthHits.emplace();
      (*s.AuthHits)[p.Auth]++;
    }
    s.Count++;
    if (p.PIIProbed) s.SensitiveProbes++;
    if (!p.DiscoveredPII.empty()) {
      if (!s.SensitiveHits) s.SensitiveHits.emplace();
      (*s.SensitiveHits)[p.DiscoveredPII]++;
      if (!p.PIISample.empty()) {
        if (!s.SensitiveSamples) s.SensitiveSamples.emplace();
        std::string& slot = (*s.SensitiveSamples)[p.DiscoveredPII];
        // One sample is kept per kind of PII, the latest. held_ changes by the difference:
        // replacing 10 bytes with 16 adds 6, and a new slot starts at 0.
        held_ = held_ - slot.size() + p.PIISample.size();
        slot = p.PIISample;
      }
    }
  }
  *batch_size_ = static_cast<double>(batch.size());
  // One warning per merge, however many observations were dropped.
  if (hit) log_.warn(svc::Format("Storage limit %d exceeded", {limit})).send();
  batch.clear();
}

Aggregate DataStore::Flush() {
  std::lock_guard lock(mu_);
  Aggregate out = std::move(data_);
  // A moved-from map is valid but its content is unspecified, so it is cleared explicitly.
  data_.clear();
  // Later requests then create new cells, so none of them writes to a cell that the returned
  // aggregate still shares.
  content_types_.clear();
  held_ = 0;
  return out;
}

// The context is ignored: the loop ends through Close, and only once the queue is empty.
void DataStore::RunAsDaemon(const Context&) {
  std::vector<Observation> batch;
  batch.reserve(kListenerMaxBatchSize);
  CatchPanic(log_, "panic in store", "panic stacktrace", [&] {
    auto next_tick = clock_.now() + kListenerTick;
    // The driven clock wakes the wait on each move.
    const svc::Clock::WaiterId waiter = clock_.add_waiter([this] {
      // Taking queue_mu_ keeps a clock move from slipping in between the loop's time check and its
      // wait, where the wake would be lost.
      std::lock_guard lock(queue_mu_);
      queue_cv_.notify_all();
    });
    for (;;) {
      std::optional<ParsedRequest> r;
      bool closed = false;
      {
        std::unique_lock lock(queue_mu_);
        while (queue_.empty() && !closed_ && clock_.now() < next_tick) clock_.block(lock, queue_cv_, next_tick);
        // The queue is looked at before closed_, so requests accepted before Close are still
        // processed.
        if (!queue_.empty()) {
          r = std::move(queue_.front());
          queue_.pop_front();
          queue_cv_.notify_all();
        } else {
          closed = closed_;
        }
      }
      if (r) {
        // Runs without queue_mu_, so producers can go on adding during a merge. A request is
        // expanded whole before the size check, so a batch may exceed kListenerMaxBatchSize.
        add_request_to_batch(batch, *r);
        if (batch.size() >= kListenerMaxBatchSize) merge(batch);
      } else if (closed) {
        break;
      } else {
        merge(batch);
        next_tick = clock_.now() + kListenerTick;
      }
    }
    // The waiter captures this, so it must not stay registered after the daemon ends.
    clock_.remove_waiter(waiter);
  });
  // Merges the last partial batch before stopped_ is set.
  merge(batch);
  std::lock_guard lock(queue_mu_);
  // Set here too, so that producers do not stay blocked on a full queue if the loop ended without
  // Close.
  closed_ = true;
  stopped_ = true;
  queue_cv_.notify_all();
}

}  // namespace jorvane::apid
