// Metering of the jobs' store traffic: bytes in and out of store
// connections (all components and per component), and a recorder that
// counts store calls and keeps a latency summary per procedure.
//
//   jorvane_jcli_request_storage_bytes_rx_total                counter
//   jorvane_jcli_request_storage_bytes_tx_total                counter
//   jorvane_jcli_request_storage_bytes_rx{component="c"}       counter
//   jorvane_jcli_request_storage_bytes_tx{component="c"}       counter
//   jorvane_jcli_request_storage_request_count{component="c"}  counter
//   jorvane_jcli_request_storage_latency_ms{component="c",method="m"}
//                       summary, 300 s window, quantiles 0.5 0.9 0.97 0.99 1
//
// Bytes are counted below the framing, after the greeting (which the
// connect reads before the counting starts).  A call is counted and timed
// whatever its outcome; its duration is recorded in whole milliseconds,
// truncated (999 µs is 0 ms).  JORVANE_THROUGHPUT_METRICS set to anything
// but 1, true or yes turns metering off: no byte counter is created, no
// callback is called, and the request counter exists but stays at 0.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "svc_metrics.h"
#include "svc_store_client.h"

namespace jorvane::jcli {

// Read once by each constructor below.
bool metering_enabled();

// Client options whose byte callbacks feed the four byte counters, then
// call `on_rx` / `on_tx` when given.  With metering off: `base` unchanged.
svc::StoreClientOptions metered_store_options(std::string_view component, svc::StoreClientOptions base = {},
                                              std::function<void(size_t)> on_rx = {},
                                              std::function<void(size_t)> on_tx = {},
                                              svc::Registry& registry = svc::default_registry());

class StoreLatencyRecorder {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit StoreLatencyRecorder(std::string component, svc::Registry& registry = svc::default_registry(),
                                Now now = std::chrono::steady_clock::now);

  svc::Result<svc::StoreReply> track_call(svc::StoreClient& client, std::string_view procedure,
                                          std::string_view tuple, svc::StoreClient::Deadline deadline = {});
  svc::Result<svc::StoreReply> track_ping(svc::StoreClient& client, svc::StoreClient::Deadline deadline = {});

 private:
  template <typename Call>
  svc::Result<svc::StoreReply> track(std::string_view method, Call call);
  std::shared_ptr<svc::Summary> summary(std::string_view method);

  std::string component_;
  svc::Registry& registry_;
  Now now_;
  bool enabled_;
  std::shared_ptr<svc::Counter> request_count_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<svc::Summary>, std::less<>> latency_;
};

}  // namespace jorvane::jcli
