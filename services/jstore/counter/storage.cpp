// The counter storage (see storage.h).
#include "counter/storage.h"

#include <functional>

#include "svc_msgpack.h"

namespace jorvane::jstore::counter {

// Counts requests per key and time bucket in memory until Take removes them as rows, which
// EncodeRows turns into MessagePack. Update, Take and size share one mutex. The hash mixes in the
// key's fields one by one, and equal keys must keep hashing equally.
size_t CounterKeyHash::operator()(const CounterKey& k) const {
  size_t h = std::hash<std::string>()(k.Value);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(std::hash<int64_t>()(k.AppID));
  mix(std::hash<uint64_t>()(k.StartTime));
  mix(std::hash<std::string>()(k.RemoteAddr));
  mix(std::hash<std::string>()(k.PartnerClientUUID));
  return h;
}

// The caller must hold mu_. Drops whole batches in map order, not by age, so it can go below the
// maximum: with a maximum of 100 and batches of 10, 101 counters become 91.
void Storage::clearLocked() {
  size_t deleted = 0;
  while (counters_.size() > cfg_.max_size) {
    size_t in_walk = 0;
    for (auto it = counters_.begin(); it != counters_.end() && in_walk < kTrimBatch;) {
      it = counters_.erase(it);
      ++in_walk;
    }
    deleted += in_walk;
    // Without a removal the size can't change and the loop would never end.
    if (in_walk == 0) break;
  }
  if (deleted > 0) {
    log_.warn("Counters storage overflow, deleting counters")
        .num("deletedTotal", static_cast<int64_t>(deleted))
        .num("len", static_cast<int64_t>(counters_.size()))
        .send();
  }
}

void Storage::Update(const model::RequestMeta& meta) {
  std::lock_guard<std::mutex> lock(mu_);
  // Trimming comes first, so the counters added below may exceed the maximum until the next
  // Update.
  clearLocked();
  CounterKey key;
  key.AppID = meta.Applications;
  // Rounds down to the bucket's start: with 60-second buckets, 125 becomes 120.
  key.StartTime = meta.StartTime - meta.StartTime % kBucketSeconds;
  key.RemoteAddr = meta.RemoteAddr;
  key.PartnerClientUUID = meta.PartnerClientUUID.value_or("");
  auto count = [this, &key](const std::string& name) {
    key.Value = name;
    ++counters_[key];
  };
  count(meta.BruteCounter);
  if (meta.ResponseStatus == kNotFoundStatus) count(meta.DirBustCounter);
  if (!meta.BolaCounter.empty()) count(meta.BolaCounter);
}

std::vector<CounterRow> Storage::Take(uint64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<CounterRow> rows;
  for (auto it = counters_.begin(); it != counters_.end();) {
    const CounterKey& k = it->first;
    // Copied before the erase, which invalidates k.
    rows.push_back(CounterRow{k.Value, k.AppID, k.RemoteAddr, k.StartTime, it->second, k.PartnerClientUUID});
    it = counters_.erase(it);
    // A limit that does not fit a signed 64-bit number counts as 0.
    if (limit > static_cast<uint64_t>(INT64_MAX) || rows.size() >= limit) break;
  }
  log_.debug("Counters storage take operation")
      .num("taken", static_cast<int64_t>(rows.size()))
      .num("len", static_cast<int64_t>(counters_.size()))
      .send();
  return rows;
}

size_t Storage::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return counters_.size();
}

std::string EncodeRows(const std::vector<CounterRow>& rows) {
  std::string out;
  svc::mp::Writer w(out);
  w.array(static_cast<uint32_t>(rows.size()));
  for (const CounterRow& r : rows) {
    // The 7 must match the number of values written, including the constant 0.
    w.array(7).str(r.Value).integer(r.AppID).integer(0).str(r.RemoteAddr).uint(r.StartTime).uint(r.Count).str(
        r.PartnerClientUUID);
  }
  return out;
}

}  // namespace jorvane::jstore::counter
