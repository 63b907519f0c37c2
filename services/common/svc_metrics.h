// The process's metrics registry and its Prometheus text exposition.
//
// A metric is registered under its full name, labels included, as the jobs
// write it: `jorvane_jcli_job_error{component="reqexp",code="8"}`.  The name
// is parsed when registered and a name that does not parse is refused, so the
// exposition never holds a broken line.  Label values are kept unescaped and
// written escaped as the text format wants (backslash, double quote, newline).
//
// Kinds:
//   - counter: an atomic count that only grows (or a function reading a
//              count that another object keeps);
//   - gauge:   a value function called each time the registry is read (the
//              function owns its state; the registry owns the function);
//   - summary: observations over a sliding window (300 s by default) with
//              the quantiles asked for, plus the window's sum and count;
//   - histogram: cumulative buckets with fixed upper bounds, sum and count.
// Registering an existing name of the same kind returns the existing metric
// (the first value function of a gauge stays); of another kind is an error.
//
// A `MetricSet` registers metrics on behalf of one owner and removes all of
// them at once when it is cleared or destroyed.
//
// Memory: a summary keeps at most `kMaxSummarySamples` observations of its
// window; beyond that the oldest are dropped first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "svc_clock.h"
#include "svc_error.h"

namespace jorvane::svc {

inline constexpr size_t kMaxSummarySamples = 1 << 16;

// A metric name split into its family and its labels (in written order).
struct MetricName {
  std::string family;
  std::vector<std::pair<std::string, std::string>> labels;
};
Result<MetricName> parse_metric_name(std::string_view full);
// Label value escaped for the text format.
std::string escape_label_value(std::string_view value);

class Counter {
 public:
  void inc() { add(1); }
  void add(uint64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Summary {
 public:
  Summary(const Clock& clock, std::chrono::seconds window, std::vector<double> quantiles)
      : clock_(clock), window_(window), quantiles_(std::move(quantiles)) {}
  void observe(double v);
  struct Snapshot {
    std::vector<std::pair<double, double>> quantiles;  // quantile, value
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot snapshot();
  const std::vector<double>& quantiles() const { return quantiles_; }

 private:
  void trim(Clock::time_point now);
  const Clock& clock_;
  std::chrono::seconds window_;
  std::vector<double> quantiles_;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, double>> samples_;  // oldest first
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double v);
  struct Snapshot {
    std::vector<std::pair<double, uint64_t>> buckets;  // bound, cumulative
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative, +Inf last
  double sum_ = 0;
  uint64_t count_ = 0;
};

class Registry {
 public:
  explicit Registry(const Clock& clock = system_clock()) : clock_(clock) {}

  Result<std::shared_ptr<Counter>> counter(std::string_view name);
  Status gauge_func(std::string_view name, std::function<double()> value);
  // A counter whose count another object keeps (an atomic it owns): the
  // function is called each time the registry is read.
  Status counter_func(std::string_view name, std::function<uint64_t()> value);
  // Quantiles in (0, 1]; the window is the sliding window of observations.
  Result<std::shared_ptr<Summary>> summary(std::string_view name, std::vector<double> quantiles,
                                           std::chrono::seconds window = std::chrono::seconds(300));
  Result<std::shared_ptr<Histogram>> histogram(std::string_view name, std::vector<double> bounds);
  // The HELP line of a family (written only when set).
  void set_help(std::string_view family, std::string text);
  void remove(std::string_view name);
  bool contains(std::string_view name) const;

  // The whole registry in the Prometheus text format, families sorted by
  // name, one TYPE line each.
  std::string expose() const;
  // The same with `extra_labels` (label text such as `a="1",b="x"`, valid
  // as it stands) added to every sample: what a push sends.
  std::string expose(std::string_view extra_labels) const;
  const Clock& clock() const { return clock_; }

 private:
  struct Entry;
  template <typename T, typename Make>
  Result<std::shared_ptr<T>> get_or_add(std::string_view name, int kind, Make make);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
  std::map<std::string, std::string, std::less<>> help_;
};

// The registry of the process.
Registry& default_registry();

class MetricSet {
 public:
  explicit MetricSet(Registry& registry) : registry_(registry) {}
  ~MetricSet() { clear(); }
  MetricSet(const MetricSet&) = delete;
  MetricSet& operator=(const MetricSet&) = delete;

  Result<std::shared_ptr<Counter>> counter(std::string_view name);
  Status gauge_func(std::string_view name, std::function<double()> value);
  Status counter_func(std::string_view name, std::function<uint64_t()> value);
  Result<std::shared_ptr<Summary>> summary(std::string_view name, std::vector<double> quantiles,
                                           std::chrono::seconds window = std::chrono::seconds(300));
  Result<std::shared_ptr<Histogram>> histogram(std::string_view name, std::vector<double> bounds);
  // Removes every metric of the set from the registry.
  void clear();

 private:
  void note(std::string_view name);
  Registry& registry_;
  std::mutex mu_;
  std::vector<std::string> names_;
};

}  // namespace jorvane::svc
