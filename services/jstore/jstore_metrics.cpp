// The service-level metrics of the store (see jstore_metrics.h).
#include "jstore_metrics.h"

#include <mutex>

#include "svc_iproto.h"

namespace jorvane::jstore {

namespace {

// Counts the store's connections and requests and publishes the request storage's own figures.
// Accepted and Closed maintain totals and a gauge of open connections, while Request finds a
// success and failed pair by request type under a shared lock and has pair() create a missing one
// under the exclusive lock. ExportRequestStorageMetrics registers callbacks that read the storage
// whenever they run, so the storage has to outlive them. When a registration fails, counter()
// returns a counter outside the set, so callers can increment without a null check.
std::shared_ptr<svc::Counter> counter(svc::MetricSet& set, const std::string& name) {
  svc::Result<std::shared_ptr<svc::Counter>> c = set.counter(name);
  return c.ok() ? *c : std::make_shared<svc::Counter>();
}

// Created at construction, so these types already have their series at zero before the first
// request arrives.
constexpr int64_t kPrecreatedCodes[] = {svc::iproto::kCall, svc::iproto::kCall16, svc::iproto::kPing,
                                        svc::iproto::kId, svc::iproto::kSelect};

}  // namespace

// The gauge callback captures this object's address, so the object has to stay in place for as
// long as the callback can run.
ServiceMetrics::ServiceMetrics(svc::Registry& registry) : set_(registry) {
  tcp_ = counter(set_, "jorvane_jstore_connections_total{schema=\"TCP\"}");
  tls_ = counter(set_, "jorvane_jstore_connections_total{schema=\"TLS\"}");
  (void)set_.gauge_func("jorvane_jstore_current_connections",
                        [this] { return static_cast<double>(current_.load(std::memory_order_relaxed)); });
  for (int64_t code : kPrecreatedCodes) (void)pair(svc::iproto::request_type_name(code));
}

// Each call needs one matching Closed. After 3 accepted and 1 closed connections the totals add up
// to 3 and the gauge shows 2.
void ServiceMetrics::Accepted(bool tls) {
  (tls ? tls_ : tcp_)->inc();
  current_.fetch_add(1, std::memory_order_relaxed);
}

void ServiceMetrics::Closed() { current_.fetch_sub(1, std::memory_order_relaxed); }

const ServiceMetrics::Pair& ServiceMetrics::pair(std::string_view name) {
  std::unique_lock lock(mu_);
  // Looked up again under the exclusive lock, because another thread may have added the pair after
  // Request gave up its shared lock.
  auto it = by_code_.find(name);
  if (it == by_code_.end()) {
    // The prefix ends inside the open result label, and each counter name closes it: a type X
    // gives {code="X",result="success"} and {code="X",result="failed"}.
    std::string prefix = "jorvane_jstore_requests_total{code=\"" + svc::escape_label_value(name) + "\",result=\"";
    Pair made{counter(set_, prefix + "success\"}"), counter(set_, prefix + "failed\"}")};
    it = by_code_.emplace(std::string(name), std::move(made)).first;
  }
  return it->second;  // entries are never removed
}

void ServiceMetrics::Request(bool success, int64_t code) {
  std::string_view name = svc::iproto::request_type_name(code);
  {
    // The usual path: once a type is known, concurrent requests share the lock and do not wait for
    // each other.
    std::shared_lock lock(mu_);
    if (auto it = by_code_.find(name); it != by_code_.end()) {
      (success ? it->second.success : it->second.failed)->inc();
      return;
    }
  }
  // The shared lock's scope has ended by now. pair() takes the same mutex exclusively and would
  // deadlock if this thread still held it.
  const Pair& p = pair(name);
  (success ? p.success : p.failed)->inc();
}

void ExportRequestStorageMetrics(svc::MetricSet& set, request::Storage& storage) {
  using Field = std::atomic<uint64_t> request::EngineMetrics::*;
  const request::EngineMetrics& engine = storage.engine().metrics();
  // Pairs each metric name with a pointer to the matching atomic member, so one loop can register
  // them all. A new counter needs just one more row.
  const std::pair<const char*, Field> engine_counters[] = {
      {"jorvane_jstore_kvstore_cleanups", &request::EngineMetrics::cleanups},
      {"jorvane_jstore_kvstore_errors{action=\"cleanup\"}", &request::EngineMetrics::cleanupErrors},
      {"jorvane_jstore_kvstore_errors{action=\"insert\"}", &request::EngineMetrics::insertionErrors},
      {"jorvane_jstore_kvstore_errors{action=\"drop\"}", &request::EngineMetrics::dropErrors},
      {"jorvane_jstore_kvstore_errors{action=\"get_size\"}", &request::EngineMetrics::getSizeErrors},
      {"jorvane_jstore_kvstore_oom_errors_total", &request::EngineMetrics::oom},
      {"jorvane_jstore_kvstore_insertions_total", &request::EngineMetrics::insertions},
      {"jorvane_jstore_kvstore_lost_insertions_total", &request::EngineMetrics::lost},
      {"jorvane_jstore_kvstore_drops_total", &request::EngineMetrics::drops},
  };
  // The table is local to this function, so each callback copies its member pointer. The engine
  // metrics are captured by reference and read afresh on each call.
  for (const auto& [name, field] : engine_counters)
    (void)set.counter_func(name, [&engine, field = field] { return (engine.*field).load(std::memory_order_relaxed); });
  const request::StorageMetrics& own = storage.metrics();
  (void)set.counter_func("jorvane_jstore_request_storage_rejects",
                         [&own] { return own.rejects.load(std::memory_order_relaxed); });
  (void)set.counter_func("jorvane_jstore_request_storage_drops",
                         [&own] { return own.drops.load(std::memory_order_relaxed); });
  (void)set.gauge_func("jorvane_jstore_kvstore_records_total",
                       [&storage] { return static_cast<double>(storage.RecordsGauge()); });
  (void)set.gauge_func("jorvane_jstore_request_storage_total_size",
                       [&storage] { return static_cast<double>(storage.TotalSizeGauge()); });
  (void)set.gauge_func("jorvane_jstore_request_storage_timeframe_size",
                       [&storage] { return static_cast<double>(storage.TimeframeSizeGauge()); });
}

}  // namespace jorvane::jstore
