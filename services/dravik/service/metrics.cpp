// dravik's metrics recorder (see metrics.h).
#include "metrics.h"

namespace jorvane::dravik::metrics {
namespace {

// Counts errors, requests and durations in a private registry and renders them as exposition text.
// Each counting call builds the full series name with its labels, finds the series in a cache or
// registers it on first use, and updates it. The two caches share one reader-writer lock, but
// registry_ and errorsTotal_ are read without it, so initializeMetrics has to finish before other
// threads start counting.
constexpr std::string_view kErrorsTotal = "service_errors_total";
constexpr std::string_view kErrorsByType = "service_errors_by_type";
constexpr std::string_view kRequestsTotal = "http_requests_total";
constexpr std::string_view kDuration = "http_request_duration_seconds";

}  // namespace

PrometheusMetrics::PrometheusMetrics(bool enabled, std::string namePrefix)
    : enabled_(enabled), namePrefix_(std::move(namePrefix)) {}

std::string PrometheusMetrics::name(std::string_view metric) const {
  return namePrefix_.empty() ? std::string(metric) : namePrefix_ + "_" + std::string(metric);
}

svc::Status PrometheusMetrics::initializeMetrics() {
  if (registry_) return {};
  // Built in a local and stored in the member last: after a failure registry_ is still null, the
  // counting calls keep returning early, and a later call starts afresh.
  auto registry = std::make_unique<svc::Registry>();
  auto total = registry->counter(name(kErrorsTotal));
  if (!total) return total.error();
  registry->set_help(name(kErrorsTotal), "Total number of errors occurred in the SPECX service.");
  registry->set_help(name(kErrorsByType), "Total number of errors by type and endpoint.");
  registry->set_help(name(kRequestsTotal), "Total number of HTTP requests");
  registry->set_help(name(kDuration), "HTTP request duration in seconds");
  // The labelled families are checked once here, so a prefix that makes
  // no metric name fails the start and not a request.
  for (std::string_view family : {kErrorsByType, kRequestsTotal, kDuration})
    if (auto n = svc::parse_metric_name(name(family) + "{schema_id=\"0\"}"); !n) return n.error();
  errorsTotal_ = total.value();
  registry_ = std::move(registry);
  return {};
}

svc::Counter* PrometheusMetrics::counter(const std::string& full) {
  {
    std::shared_lock lock(mu_);
    if (auto it = counters_.find(full); it != counters_.end()) return it->second.get();
  }
  auto c = registry_->counter(full);
  if (!c) return nullptr;
  // The lock was free during registration, so another thread may have stored the same name
  // meanwhile. emplace then keeps the stored entry and both callers get that one. Entries are
  // never erased, so the raw pointer stays valid for the recorder's life.
  std::unique_lock lock(mu_);
  return counters_.emplace(full, c.value()).first->second.get();
}

svc::Histogram* PrometheusMetrics::histogram(int64_t schemaID) {
  {
    std::shared_lock lock(mu_);
    if (auto it = histograms_.find(schemaID); it != histograms_.end()) return it->second.get();
  }
  auto h = registry_->histogram(name(kDuration) + "{schema_id=\"" + std::to_string(schemaID) + "\"}", kDurationBuckets);
  if (!h) return nullptr;
  std::unique_lock lock(mu_);
  return histograms_.emplace(schemaID, h.value()).first->second.get();
}

void PrometheusMetrics::IncErrorTypeCounter(std::string_view errorType, int64_t schemaID) {
  if (!enabled_ || !registry_) return;
  errorsTotal_->inc();
  // The error type is text and is escaped to keep the label syntax intact. With prefix "p", type
  // "x" and schema 7 the name is p_service_errors_by_type{error_type="x",schema_id="7"}.
  std::string full = name(kErrorsByType) + "{error_type=\"" + svc::escape_label_value(errorType) + "\",schema_id=\"" +
                     std::to_string(schemaID) + "\"}";
  if (svc::Counter* c = counter(full)) c->inc();
}

void PrometheusMetrics::IncHTTPRequestTotalCountOnly(int64_t schemaID, int statusCode) {
  if (!enabled_ || !registry_) return;
  std::string full = name(kRequestsTotal) + "{schema_id=\"" + std::to_string(schemaID) + "\",status_code=\"" +
                     std::to_string(statusCode) + "\"}";
  if (svc::Counter* c = counter(full)) c->inc();
}

void PrometheusMetrics::IncHTTPRequestStat(std::chrono::steady_clock::time_point start, int64_t schemaID,
                                           int statusCode) {
  if (!enabled_ || !registry_) return;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (svc::Histogram* h = histogram(schemaID)) h->observe(seconds);
  // The request is counted even when no histogram could be registered for its schema.
  IncHTTPRequestTotalCountOnly(schemaID, statusCode);
}

svc::Result<std::vector<std::string>> PrometheusMetrics::GetPrometheusCollectors() const {
  // Depends on the enabled flag alone, so the names are returned even before initializeMetrics has
  // run.
  if (!enabled_) return svc::Error("metrics disabled");
  return std::vector<std::string>{name(kErrorsByType), name(kErrorsTotal), name(kRequestsTotal), name(kDuration)};
}

std::string PrometheusMetrics::Expose() const { return registry_ ? registry_->expose() : std::string(); }

}  // namespace jorvane::dravik::metrics
