// dravik's metrics recorder and its listener.
//
// Four metrics in a registry of their own, named "<prefix>_<name>" (the
// name alone with an empty prefix):
//   service_errors_total                 counter
//   service_errors_by_type{error_type,schema_id}   counter
//   http_requests_total{schema_id,status_code}     counter
//   http_request_duration_seconds{schema_id}       histogram
// The recorder exists whether or not metrics are enabled; while disabled
// every counting call is a no-op.  Counting is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "svc_error.h"
#include "svc_metrics.h"
#include "validate.h"

namespace jorvane::dravik::metrics {

inline constexpr std::string_view kErrorTypeSchemaNotFound = "schema not found";
inline const std::vector<double> kDurationBuckets = {0.001, 0.005, 0.025, 0.05, 0.25, 0.5, 1, 2.5, 5};

class Metrics : public validator::ErrorTypeCounter {
 public:
  virtual void IncHTTPRequestStat(std::chrono::steady_clock::time_point start, int64_t schemaID, int statusCode) = 0;
  virtual void IncHTTPRequestTotalCountOnly(int64_t schemaID, int statusCode) = 0;
  // The full names of the four metrics, or "metrics disabled".
  virtual svc::Result<std::vector<std::string>> GetPrometheusCollectors() const = 0;
};

struct Options {
  std::string EndpointName;
  std::string Host;
  std::chrono::nanoseconds ReadTimeout{};
  std::chrono::nanoseconds WriteTimeout{};
};

class PrometheusMetrics : public Metrics {
 public:
  PrometheusMetrics(bool enabled, std::string namePrefix);

  // Builds and registers the four metrics once.
  svc::Status initializeMetrics();

  void IncErrorTypeCounter(std::string_view errorType, int64_t schemaID) override;
  void IncHTTPRequestStat(std::chrono::steady_clock::time_point start, int64_t schemaID, int statusCode) override;
  void IncHTTPRequestTotalCountOnly(int64_t schemaID, int statusCode) override;
  svc::Result<std::vector<std::string>> GetPrometheusCollectors() const override;

  bool enabled() const { return enabled_; }
  // The exposition text of the registry (empty before initializeMetrics).
  std::string Expose() const;

 private:
  std::string name(std::string_view metric) const;
  // The counter of a full name, registered on first use and kept.
  svc::Counter* counter(const std::string& full);
  svc::Histogram* histogram(int64_t schemaID);

  bool enabled_;
  std::string namePrefix_;
  std::unique_ptr<svc::Registry> registry_;
  std::shared_ptr<svc::Counter> errorsTotal_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<svc::Counter>> counters_;
  std::unordered_map<int64_t, std::shared_ptr<svc::Histogram>> histograms_;
};

}  // namespace jorvane::dravik::metrics
