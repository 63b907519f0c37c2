// The blocked-request statistics storage (see storage.h).
#include "stat/storage.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "jstore_dispatch.h"
#include "svc_iproto.h"

namespace jorvane::jstore::stat {

using model::Stat;
using svc::Error;
using svc::Result;
using svc::Status;

namespace {

// Adds hits without wrapping. With HitCount 3 below the maximum and 10 hits to add, `room` is 3,
// so the count stops at the maximum instead of restarting near zero.
void add_hits(Stat& into, uint64_t hits) {
  uint64_t room = std::numeric_limits<uint64_t>::max() - into.HitCount;
  into.HitCount += std::min(room, hits);
}

constexpr char kPrefix[] = "jorvane_jstore_blocked_stat_";

std::shared_ptr<svc::Counter> counter(svc::MetricSet& set, const char* what) {
  Result<std::shared_ptr<svc::Counter>> c = set.counter(std::string(kPrefix) + what);
  // The names are fixed and valid: a failure means another kind holds the
  // name, and the figures are then kept unexported.
  return c.ok() ? *c : std::make_shared<svc::Counter>();
}

}  // namespace

// Registers the figures but starts no thread; NewStorage does that. The gauge callbacks read the
// two atomics and not the maps, so rendering metrics needs no `mu_`.
Storage::Storage(const BlockedStatStorageConfig& cfg, const svc::Clock& clock, svc::Registry& registry)
    : cfg_(cfg), clock_(clock), metrics_(registry) {
  merged_new_ = counter(metrics_, "merged_new");
  merged_updates_ = counter(metrics_, "merged_updates");
  rejected_full_ = counter(metrics_, "rejected_full");
  read_items_ = counter(metrics_, "read_items");
  ack_success_ = counter(metrics_, "ack_success");
  ack_missed_ = counter(metrics_, "ack_missed");
  (void)metrics_.gauge_func(std::string(kPrefix) + "register_size",
                            [this] { return static_cast<double>(register_size_.load()); });
  (void)metrics_.gauge_func(std::string(kPrefix) + "unacked_size",
                            [this] { return static_cast<double>(unacked_size_.load()); });
}

Result<std::unique_ptr<Storage>> Storage::NewStorage(const BlockedStatStorageConfig& cfg, const svc::Clock& clock,
                                                     svc::Registry& registry) {
  // A max_size of 0 would refuse every non-empty batch, and an ack period of 0 would return
  // records to waiting at the first pass after their read.
  if (cfg.cleanup_period.count() <= 0 || cfg.ack_period.count() <= 0 || cfg.max_size == 0)
    return Error("blockedStatStorage: ackPeriod, cleanupPeriod and maxSize must be positive");
  std::unique_ptr<Storage> s(new Storage(cfg, clock, registry));
  // The thread starts only once the object is fully built. It holds a plain pointer, which stays
  // valid because the destructor calls Stop, and Stop joins the thread before the members are
  // destroyed.
  s->cleanup_task_ = std::thread([p = s.get()] { p->cleanup_loop(); });
  return s;
}

Storage::~Storage() { (void)Stop(); }

void Storage::cleanup_loop() {
  while (clock_.sleep(stop_, cfg_.cleanup_period)) Cleanup();
}

Status Storage::Stop() {
  stop_.cancel();
  // `joinable` makes a second Stop harmless, as when the destructor follows an explicit call. The
  // id comparison keeps the cleanup thread from joining itself.
  if (cleanup_task_.joinable() && cleanup_task_.get_id() != std::this_thread::get_id()) cleanup_task_.join();
  return Status::success();
}

// Copies the map sizes into the atomics. Each operation that moves records calls this last, still
// under the lock, so the gauges match a finished state.
void Storage::set_gauges() {
  register_size_.store(register_.size());
  unacked_size_.store(unacked_.size());
}

// Puts a record in both waiting structures: the heap gives the order, the register holds the data.
// An unset EnqueuedAt compares below any set time and so comes out first; `seq_` keeps equal times
// in order of arrival. The id is copied out first because the record is moved in the same call
// that needs its key.
void Storage::push_waiting(Stat record) {
  heap_.push(HeapEntry{record.EnqueuedAt, seq_++, record.ID});
  std::string id = record.ID;
  register_.insert_or_assign(std::move(id), std::move(record));
}

Result<std::vector<Stat>> Storage::Merge(std::vector<Stat> records) {
  // The length is taken before equal ids are summed, so with max_size 3 a batch of four records is
  // refused even if all four share one id.
  if (records.size() > cfg_.max_size) {
    return skippable(svc::iproto::kErrSkippable,
                     Error("stats bulk is too long " + std::to_string(records.size()) + ", only " +
                           std::to_string(cfg_.max_size) + " can be processed"));
  }
  // Checked and named first; records of the batch with one id become one.
  std::vector<Stat> batch;
  batch.reserve(records.size());
  std::unordered_map<std::string, size_t> position;
  for (Stat& r : records) {
    if (!r.Valid()) return skippable(svc::iproto::kErrSkippable, Error("invalid blocked stat: " + r.Describe()));
    if (r.ID.empty()) r.ID = r.BlockID();
    // Any time sent by the caller is dropped, so it cannot influence the read order.
    r.EnqueuedAt.reset();
    // `emplace` leaves an existing entry alone and returns its position. For a:2, b:1, a:5 the
    // third record finds position 0, and the batch becomes a:7, b:1.
    auto [at, fresh] = position.emplace(r.ID, batch.size());
    if (fresh) batch.push_back(std::move(r));
    else add_hits(batch[at->second], r.HitCount);
  }

  std::vector<Stat> updates, added;
  uint64_t refused = 0;
  // The lock is taken only now: checking, naming and summing touch no shared state, and a refusal
  // above leaves the storage unchanged.
  std::lock_guard lock(mu_);
  // These pointers into `batch` stay valid because the batch no longer grows.
  std::vector<Stat*> fresh;
  for (Stat& r : batch) {
    // An id is in at most one of `unacked_` and `register_`, and `beside_` holds only ids that are
    // in `unacked_`. Hits for a record already handed out must not change it, since the reader may
    // have saved its count.
    if (unacked_.count(r.ID) != 0) {
      auto [at, first] = beside_.try_emplace(r.ID, r);
      if (!first) add_hits(at->second, r.HitCount);
      // The reply carries the hits of this batch, not the accumulated total.
      updates.push_back(r);
    } else if (auto w = register_.find(r.ID); w != register_.end()) {
      add_hits(w->second, r.HitCount);
      updates.push_back(r);
    } else {
      fresh.push_back(&r);
    }
  }
  // Ack and Cleanup put records back without a size check, so the register can exceed max_size;
  // with 5 waiting and a limit of 3, a plain subtraction would wrap. Unacknowledged records take
  // up no room here.
  size_t room = cfg_.max_size > register_.size() ? cfg_.max_size - register_.size() : 0;
  for (Stat* r : fresh) {
    if (room == 0) {
      ++refused;
      continue;
    }
    --room;
    added.push_back(*r);
    push_waiting(std::move(*r));
  }
  rejected_full_->add(refused);
  merged_new_->add(added.size());
  merged_updates_->add(updates.size());
  set_gauges();
  updates.insert(updates.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  return updates;
}

Result<std::vector<Stat>> Storage::ReadBlocked(uint64_t limit) {
  if (limit == 0 || limit > kMaxReadLimit) limit = kMaxReadLimit;
  std::vector<Stat> out;
  std::lock_guard lock(mu_);
  auto now = clock_.now();
  while (out.size() < limit && !heap_.empty()) {
    HeapEntry top = heap_.top();
    heap_.pop();
    auto it = register_.find(top.id);
    // A heap entry with no register record is skipped and does not count towards the limit.
    if (it == register_.end()) continue;
    Stat record = std::move(it->second);
    register_.erase(it);
    // The read time is set before the copy, so the reply and the unacked record both carry it;
    // Cleanup measures the ack period from it.
    record.EnqueuedAt = now;
    out.push_back(record);
    std::string id = record.ID;
    unacked_.insert_or_assign(std::move(id), std::move(record));
  }
  read_items_->add(out.size());
  set_gauges();
  return out;
}

Status Storage::Ack(const std::vector<std::string>& ids) {
  uint64_t found = 0, missed = 0;
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    // Erasing doubles as the lookup, so an id given twice in one call counts once as acknowledged
    // and once as missed.
    if (unacked_.erase(id) == 0) {
      ++missed;
      continue;
    }
    ++found;
    if (auto b = beside_.find(id); b != beside_.end()) {
      Stat waiting = std::move(b->second);
      beside_.erase(b);
      // The hits that arrived after the read become a waiting record of their own. Its time is
      // unset since Merge, so it is read ahead of records returned by a cleanup.
      push_waiting(std::move(waiting));
    }
  }
  ack_success_->add(found);
  ack_missed_->add(missed);
  set_gauges();
  return Status::success();
}

void Storage::Cleanup() {
  std::lock_guard lock(mu_);
  auto now = clock_.now();
  auto cutoff = now - cfg_.ack_period;
  for (auto it = unacked_.begin(); it != unacked_.end();) {
    // Only a record read after the cutoff stays. With a period of 300 s and a read at second 1000,
    // a pass at 1299 keeps it and a pass at 1300 returns it. A record without a time counts as
    // expired.
    if (it->second.EnqueuedAt && *it->second.EnqueuedAt > cutoff) {
      ++it;
      continue;
    }
    Stat record = std::move(it->second);
    it = unacked_.erase(it);
    if (auto b = beside_.find(record.ID); b != beside_.end()) {
      add_hits(record, b->second.HitCount);
      beside_.erase(b);
    }
    // The new time puts the record behind those that have not been read yet, so one that is never
    // acknowledged cannot hold them up.
    record.EnqueuedAt = now;
    push_waiting(std::move(record));
  }
  set_gauges();
}

size_t Storage::waiting() const {
  std::lock_guard lock(mu_);
  return register_.size();
}

size_t Storage::unacked() const {
  std::lock_guard lock(mu_);
  return unacked_.size();
}

}  // namespace jorvane::jstore::stat
