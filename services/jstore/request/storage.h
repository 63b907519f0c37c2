// The request storage: what the store procedures call to keep, fetch and
// measure serialized requests.  It owns the SQLite engine (sqlite_engine.h),
// refuses requests over the configured size, and reports the time span
// between the oldest and the newest stored request.
//
// Nothing is persisted: `Close` (or destruction) discards every request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "jstore_config.h"
#include "jstore_tiers.h"
#include "model/request.h"
#include "request/sqlite_engine.h"
#include "svc_error.h"
#include "svc_log.h"

namespace jorvane::jstore::request {

// Protocol error code of a refusal after which the connection goes on.
inline constexpr int kSkippableErrorCode = 115;

struct StorageMetrics {
  std::atomic<uint64_t> rejects{0};  // refused for their size
  std::atomic<uint64_t> drops{0};    // kept for the metric of that name; never grows
};

class Storage {
 public:
  // `cfg`: the requestStorage section (max_request_size is used); `share`:
  // the storage's memory share in bytes; `defaults`: the SQLite columns of
  // the chosen memory-tier row.
  static svc::Result<std::unique_ptr<Storage>> NewStorage(const RequestStorageConfig& cfg, int64_t share,
                                                          const SqliteTuning& defaults, svc::Logger log);

  // Whether a request of `size` bytes may be stored: longer than
  // max_request_size it is refused (counted in `rejects`) with code 115 and
  // "Request size %d exceeds %d maximum allowed size".
  svc::Status CheckSize(size_t size);
  // Stores one request, refused as CheckSize refuses it.
  svc::Result<model::Request> Add(std::string_view bytes);
  // Stores each element in order, no size check; the first failure is
  // returned (elements stored before it stay stored).
  svc::Result<std::vector<model::Request>> MultiAdd(const std::vector<std::string_view>& list);
  // The found requests in the order asked, their total bytes, the missing
  // ids.  On a storage failure: no requests, 0 bytes, the missing ids so far.
  RequestsLookup GetRequests(const std::vector<uint64_t>& ids);
  // Newest start time minus oldest, in seconds; 0 with fewer than two rows
  // or when the newest started before the oldest.
  svc::Result<uint64_t> TimeframeSize();
  svc::Status Close();

  // Gauges read on demand by the metrics renderer: 0 when the figure cannot
  // be had (the record count and the time frame log why).
  uint64_t RecordsGauge();
  uint64_t TotalSizeGauge();
  uint64_t TimeframeSizeGauge();

  SqliteEngine& engine() { return *engine_; }
  const StorageMetrics& metrics() const { return metrics_; }

 private:
  Storage(const RequestStorageConfig& cfg, std::unique_ptr<SqliteEngine> engine, svc::Logger log)
      : cfg_(cfg), engine_(std::move(engine)), log_(std::move(log)) {}

  const RequestStorageConfig cfg_;
  std::unique_ptr<SqliteEngine> engine_;
  svc::Logger log_;
  StorageMetrics metrics_;
};

}  // namespace jorvane::jstore::request
