// The service-level metrics of the store, and the registration of the
// request storage's figures.
//
//   jorvane_jstore_connections_total{schema="TCP"|"TLS"}  counter  connections accepted
//   jorvane_jstore_current_connections                    gauge    connections open
//   jorvane_jstore_requests_total{code,result}            counters by request code name
//                                                         ("IPROTO_UNKNOWN" outside the
//                                                         table) and success / failed
//
// The call counters by procedure live with the dispatcher, the miss
// counters by queue with the take procedure, the per-queue ones with the
// queue manager, the blocked-statistics ones with their storage.
//
// Request-code counters are created in pairs (success and failed) on first
// use, under the name of the code; codes missing from the name table share
// one pair, so that clients cannot grow the series.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "request/storage.h"
#include "svc_metrics.h"

namespace jorvane::jstore {

class ServiceMetrics {
 public:
  // Registers the connection figures and the counters of codes 10, 6, 64,
  // 73 and 1.
  explicit ServiceMetrics(svc::Registry& registry = svc::default_registry());

  void Accepted(bool tls);
  void Closed();
  void Request(bool success, int64_t code);

 private:
  struct Pair {
    std::shared_ptr<svc::Counter> success, failed;
  };
  const Pair& pair(std::string_view name);
  svc::MetricSet set_;
  std::shared_ptr<svc::Counter> tcp_, tls_;
  std::atomic<int64_t> current_{0};
  std::shared_mutex mu_;
  std::map<std::string, Pair, std::less<>> by_code_;
};

// jorvane_jstore_kvstore_* and jorvane_jstore_request_storage_* of the
// request storage (counters read from its atomics, gauges computed on each
// scrape).  `storage` outlives `set`.
void ExportRequestStorageMetrics(svc::MetricSet& set, request::Storage& storage);

}  // namespace jorvane::jstore
