// Store traffic metering (see jcli_metering.h).
#include "jcli_metering.h"

#include <mutex>

#include "jcli_helpers.h"

namespace jorvane::jcli {

namespace {

// A name the registry refuses still gives a usable counter, one that belongs to no registry.
// Callers can therefore add to the result without a null check, and a metrics problem never fails
// store traffic.
std::shared_ptr<svc::Counter> counter(svc::Registry& registry, const std::string& name) {
  svc::Result<std::shared_ptr<svc::Counter>> c = registry.counter(name);
  return c.ok() ? *c : std::make_shared<svc::Counter>();
}

// %q puts the component in quotes, so family "f" and component "pii" give f{component="pii"}.
std::string labelled(std::string_view family, std::string_view component) {
  return svc::format_text("%v{component=%q}", {family, component});
}

}  // namespace

bool metering_enabled() {
  std::optional<bool> v = bool_env("JORVANE_THROUGHPUT_METRICS");
  // An unset variable leaves `v` empty, which counts as on; only a value read as false turns
  // metering off.
  return !v || *v;
}

svc::StoreClientOptions metered_store_options(std::string_view component, svc::StoreClientOptions base,
                                              std::function<void(size_t)> on_rx, std::function<void(size_t)> on_tx,
                                              svc::Registry& registry) {
  if (!metering_enabled()) return base;
  auto rx_total = counter(registry, "jorvane_jcli_request_storage_bytes_rx_total");
  auto tx_total = counter(registry, "jorvane_jcli_request_storage_bytes_tx_total");
  auto rx = counter(registry, labelled("jorvane_jcli_request_storage_bytes_rx", component));
  auto tx = counter(registry, labelled("jorvane_jcli_request_storage_bytes_tx", component));
  // This replaces any on_bytes_received already in `base`, so a caller that needs its own hook
  // must pass it as `on_rx`. The lambda holds shared pointers, which keep the counters alive as
  // long as the options or their copies.
  base.on_bytes_received = [rx_total, rx, on_rx](size_t n) {
    rx_total->add(n);
    rx->add(n);
    if (on_rx) on_rx(n);
  };
  base.on_bytes_sent = [tx_total, tx, on_tx](size_t n) {
    tx_total->add(n);
    tx->add(n);
    if (on_tx) on_tx(n);
  };
  return base;
}

StoreLatencyRecorder::StoreLatencyRecorder(std::string component, svc::Registry& registry, Now now)
    : component_(std::move(component)), registry_(registry), now_(std::move(now)), enabled_(metering_enabled()) {
  // Uses the member, because the parameter `component` was moved from in the initializer list.
  request_count_ = counter(registry_, labelled("jorvane_jcli_request_storage_request_count", component_));
}

// Finds or creates the summary of one method. Known methods need only the shared lock, so
// concurrent calls don't block each other.
std::shared_ptr<svc::Summary> StoreLatencyRecorder::summary(std::string_view method) {
  {
    std::shared_lock lock(mu_);
    if (auto it = latency_.find(method); it != latency_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have added the method between the release of the shared lock and this one,
  // so the lookup is repeated.
  if (auto it = latency_.find(method); it != latency_.end()) return it->second;
  std::string name = svc::format_text("jorvane_jcli_request_storage_latency_ms{component=%q,method=%q}",
                                      {component_, method});
  svc::Result<std::shared_ptr<svc::Summary>> s = registry_.summary(name, {0.5, 0.9, 0.97, 0.99, 1});
  // A refused registration is stored as nullptr too: it is not tried again, and track() skips the
  // observation.
  std::shared_ptr<svc::Summary> out = s.ok() ? *s : nullptr;
  latency_.emplace(std::string(method), out);
  return out;
}

template <typename Call>
svc::Result<svc::StoreReply> StoreLatencyRecorder::track(std::string_view method, Call call) {
  if (!enabled_) return call();
  auto started = now_();
  // No lock is held while the store call runs; `mu_` is taken only afterwards, in summary().
  svc::Result<svc::StoreReply> r = call();
  request_count_->inc();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - started);
  if (std::shared_ptr<svc::Summary> s = summary(method)) s->observe(static_cast<double>(ms.count()));
  return r;
}

svc::Result<svc::StoreReply> StoreLatencyRecorder::track_call(svc::StoreClient& client, std::string_view procedure,
                                                              std::string_view tuple,
                                                              svc::StoreClient::Deadline deadline) {
  // The procedure name becomes the method label, so each distinct name adds a summary that stays
  // for the recorder's life.
  return track(procedure, [&] { return client.call(procedure, tuple, deadline); });
}

svc::Result<svc::StoreReply> StoreLatencyRecorder::track_ping(svc::StoreClient& client,
                                                              svc::StoreClient::Deadline deadline) {
  return track("ping", [&] { return client.ping(deadline); });
}

}  // namespace jorvane::jcli
