// Periodic metrics push (see svc_metrics_push.h).
#include "svc_metrics_push.h"

namespace jorvane::svc {

namespace {

// Sends the registry's text to a URL at a fixed interval from a background thread. Start checks
// the settings and builds the header list once, then the thread's loop alternates a clock sleep
// with PushOnce. The sleep and the HTTP round trip use the same stop_ context, so the one cancel
// in Stop reaches whichever is running.
constexpr long kFirstBadStatus = 300;

}  // namespace

MetricsPusher::MetricsPusher(PushSettings settings, Registry& registry, Logger log, http::TransportConfig transport,
                             const Clock& clock)
    : settings_(std::move(settings)),
      registry_(registry),
      log_(std::move(log)),
      clock_(clock),
      transport_(std::move(transport)) {}

Result<std::unique_ptr<MetricsPusher>> MetricsPusher::Start(PushSettings settings, Registry& registry, Logger log,
                                                            http::TransportConfig transport, const Clock& clock) {
  if (settings.url.empty()) return Error("metrics push: empty push URL");
  if (settings.interval.count() <= 0) return Error("metrics push: the push interval must be positive");
  std::vector<http::Header> headers{{"Content-Type", "text/plain"}};
  for (const std::string& line : settings.options.headers) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return Error("metrics push: bad header line");
    // Only spaces after the colon are skipped: "A:  b" gives the value "b", and "A:" gives an
    // empty one.
    size_t value = line.find_first_not_of(' ', colon + 1);
    headers.push_back({line.substr(0, colon), value == std::string::npos ? "" : line.substr(value)});
  }
  std::unique_ptr<MetricsPusher> p(
      new MetricsPusher(std::move(settings), registry, std::move(log), std::move(transport), clock));
  p->headers_ = std::move(headers);
  // Comes last because the loop reads headers_ without a lock. The raw pointer stays valid when
  // the unique_ptr moves, and the destructor joins the thread before the members go.
  p->thread_ = std::thread([raw = p.get()] { raw->loop(); });
  return p;
}

MetricsPusher::~MetricsPusher() { Stop(); }

void MetricsPusher::Stop() {
  stop_.cancel();
  // A second call, such as the destructor's after an explicit Stop, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

Status MetricsPusher::PushOnce() {
  http::Request request;
  request.method = "GET";
  request.url = settings_.url;
  request.headers = headers_;
  std::string body = registry_.expose(settings_.options.extra_labels);
  request.body = body;
  Result<http::Reply> reply = transport_.round_trip(stop_, request);
  if (!reply.ok()) return reply.error();
  if (reply->status < 200 || reply->status >= kFirstBadStatus)
    return Error("unexpected status code " + std::to_string(reply->status) + " while pushing to " + settings_.url);
  pushes_.fetch_add(1);
  return Status::success();
}

void MetricsPusher::loop() {
  while (clock_.sleep(stop_, settings_.interval)) {
    // A push that fails once stop_ is cancelled is not logged.
    if (Status s = PushOnce(); !s.ok() && !stop_.done())
      log_.warn("failed to push metrics").err(s.error()).str("url", settings_.url).send();
  }
}

}  // namespace jorvane::svc
