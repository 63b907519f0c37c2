// What the services do with their metrics registry beyond the text of
// svc_metrics.h: extra labels on every sample, the process family, and the
// periodic push to the cloud.
//
// Extra labels: a text `a="1",b="x"` put into the label set of every
// sample line: `m 1` becomes `m{a="1",b="x"} 1`, `m{k="v"} 1` becomes
// `m{k="v",a="1",b="x"} 1`; comment lines stay.
//
// Process family (from /proc/self, for the local endpoints; never pushed):
//   process_cpu_seconds_total       counter  user + system CPU time
//   process_resident_memory_bytes   gauge
//   process_virtual_memory_bytes    gauge
//   process_open_fds                gauge
//   process_max_fds                 gauge    the soft limit of descriptors
//   process_start_time_seconds      gauge    since the Unix epoch
//   process_threads                 gauge
//
// The periodic push (`MetricsPush`): one interval after the start and then
// every interval, the registry's text (without the process family) with the
// extra labels is sent uncompressed as the body of a GET to the push
// address, with "Content-Type: text/plain" and the caller's headers; each
// push may take the interval plus 1 s.  The caller's headers (the node's
// credentials) go only to the push address's own scheme, host and port,
// never to a redirect elsewhere.  A transport failure or a status outside
// 200-299 is written to standard error as "ERROR: metrics.push: <reason>"
// (or to the caller's error sink) and that tick's data is dropped.  The
// push stops when it is stopped or destroyed, or when its context ends; no
// final push is made.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "svc_clock.h"
#include "svc_context.h"
#include "svc_error.h"
#include "svc_http_client.h"
#include "svc_metrics.h"

namespace jorvane::svc {

// `text` (the registry's exposition) with `extra_labels` on every sample;
// `text` unchanged when `extra_labels` is empty.
std::string add_labels_to_samples(std::string_view text, std::string_view extra_labels);

// The process family above, in the text format, for this process.
std::string process_metrics_text();

// `name="value"` with the value escaped as the text format wants.
std::string label_pair(std::string_view name, std::string_view value);

// The push address: `base` (scheme, host and port of the cloud API) with
// `path` appended.  The path must be empty or begin with "/", so that the
// address keeps the base's origin and the credentials go nowhere else
// ("@host/x" or ":1/x" would move them): "push path must begin with \"/\"".
Result<std::string> push_address(std::string_view base, std::string_view path);

struct PushOptions {
  std::string url;  // http or https
  std::chrono::nanoseconds interval{0};
  std::string extra_labels;
  std::vector<http::Header> headers;  // to the push address's origin only
  bool verify_peer = true;
  const Clock* clock = &system_clock();
  // Where a failed push is told; standard error when not set.
  std::function<void(std::string_view)> on_error;
};

class MetricsPush {
 public:
  // Checks the options ("interval must be positive; got <d>", "invalid
  // push URL ...", "invalid extra labels ...", "invalid header ...") and
  // starts pushing `registry` on a task of its own, until `ctx` ends or the
  // push is stopped.
  static Result<std::unique_ptr<MetricsPush>> start(const Context& ctx, Registry& registry, PushOptions options);
  ~MetricsPush();
  MetricsPush(const MetricsPush&) = delete;
  MetricsPush& operator=(const MetricsPush&) = delete;

  // Ends the push and waits for its task; a push in flight is cut short.
  void stop();
  const PushOptions& options() const { return options_; }
  // Pushes sent and pushes that failed so far.
  uint64_t sent() const { return sent_.load(); }
  uint64_t failed() const { return failed_.load(); }

 private:
  MetricsPush(const Context& ctx, Registry& registry, PushOptions options);
  void loop();
  void push_once();

  Registry& registry_;
  PushOptions options_;
  Context ctx_;
  std::unique_ptr<http::Transport> transport_;
  std::thread task_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> failed_{0};
};

}  // namespace jorvane::svc
