// Periodic push of a metrics registry to an HTTP endpoint: what a service
// or a job uses to send its metrics to the cloud API.
//
// Every `interval` (the first push one interval after the start) the
// registry's text exposition, with `extra_labels` added to every sample,
// is sent uncompressed as the body of a GET to `url` with the header
// "Content-Type: text/plain" and the configured header lines.  A failed
// push is logged at warning level ("failed to push metrics") and the next
// one comes at the next interval; a push never retries by itself.
//
// The pusher runs on a thread of its own and waits on the given clock, so
// tests drive it; `Stop` (or the destructor) ends it at once, a push under
// way included.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "svc_clock.h"
#include "svc_context.h"
#include "svc_error.h"
#include "svc_http_client.h"
#include "svc_log.h"
#include "svc_metrics.h"

namespace jorvane::svc {

struct PushOptions {
  std::string extra_labels;            // `a="1",b="x"`, written into every sample
  std::vector<std::string> headers;    // "Name: value"
  bool compression = false;            // kept for comparison; pushes are never compressed
  bool operator==(const PushOptions&) const = default;
};

struct PushSettings {
  std::string url;
  std::chrono::seconds interval{0};
  PushOptions options;
  bool operator==(const PushSettings&) const = default;
};

class MetricsPusher {
 public:
  // Refuses an empty URL, a non-positive interval and a header line
  // without "name: value" form.
  static Result<std::unique_ptr<MetricsPusher>> Start(PushSettings settings, Registry& registry, Logger log,
                                                      http::TransportConfig transport = {},
                                                      const Clock& clock = system_clock());
  ~MetricsPusher();
  MetricsPusher(const MetricsPusher&) = delete;
  MetricsPusher& operator=(const MetricsPusher&) = delete;

  void Stop();
  const PushSettings& settings() const { return settings_; }
  uint64_t pushes() const { return pushes_.load(); }  // pushes answered 2xx
  // One push now, on the caller's thread.
  Status PushOnce();

 private:
  MetricsPusher(PushSettings settings, Registry& registry, Logger log, http::TransportConfig transport,
                const Clock& clock);
  void loop();

  PushSettings settings_;
  std::vector<http::Header> headers_;
  Registry& registry_;
  Logger log_;
  const Clock& clock_;
  http::Transport transport_;
  Context stop_;
  std::atomic<uint64_t> pushes_{0};
  std::thread thread_;
};

}  // namespace jorvane::svc
