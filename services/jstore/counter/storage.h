// The counter storage: how many stored requests each client made per
// application, counter name, partner client and 30-second bucket, for the
// brute-force, forced-browsing ("dirbust") and object-level-authorisation
// ("bola") detections of the cloud.  The request tags name the counters;
// the store only counts.  `jorvane.counter.read` drains them: a take
// removes what it returns.  Memory only; nothing survives a restart.
//
// Per stored request (`Update`):
//   1. trim: while more than MaxSize counters are held, delete up to 1000 in
//      one walk of the map and test again ("Counters storage overflow,
//      deleting counters");
//   2. the brute counter (the "brute_counter" tag, the empty name when the
//      tag is absent) always grows by one;
//   3. the dirbust counter grows when the response status is 404;
//   4. the bola counter grows when the "bola_counter" tag names one.
// The trim runs before the request's own counters are added, so at most
// MaxSize + 3 counters are held.
//
// Row of a take, seven elements in this order:
//   [name (str), application id (int), 0, client address (str, 4 or 16 raw
//    bytes), bucket start (uint, seconds), count (uint), partner client uuid
//    (str, empty when absent)]
//
// One lock serialises updates (connection tasks) and takes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "jstore_config.h"
#include "model/request.h"
#include "svc_log.h"

namespace jorvane::jstore::counter {

inline constexpr uint64_t kBucketSeconds = 30;
inline constexpr size_t kTrimBatch = 1000;
inline constexpr int32_t kNotFoundStatus = 404;

struct CounterKey {
  int64_t AppID = -1;
  std::string Value;
  uint64_t StartTime = 0;
  std::string RemoteAddr;
  std::string PartnerClientUUID;
  bool operator==(const CounterKey&) const = default;
};

struct CounterKeyHash {
  size_t operator()(const CounterKey& k) const;
};

struct CounterRow {
  std::string Value;
  int64_t AppID = -1;
  std::string RemoteAddr;
  uint64_t StartTime = 0;
  uint64_t Count = 0;
  std::string PartnerClientUUID;
};

class Storage {
 public:
  Storage(const CounterStorageConfig& cfg, svc::Logger log) : cfg_(cfg), log_(std::move(log)) {}

  // Counts one stored request.
  void Update(const model::RequestMeta& meta);
  // Removes and returns up to `limit` counters, in no particular order; a
  // limit of 0 (or one above INT64_MAX) takes one row when there is any.
  std::vector<CounterRow> Take(uint64_t limit);
  size_t size();

 private:
  void clearLocked();

  const CounterStorageConfig cfg_;
  svc::Logger log_;
  std::mutex mu_;
  std::unordered_map<CounterKey, uint64_t, CounterKeyHash> counters_;
};

// The rows as the reply data of jorvane.counter.read: [row, ...], [] when
// there are none.
std::string EncodeRows(const std::vector<CounterRow>& rows);

}  // namespace jorvane::jstore::counter
