// The node metrics export (see metricsexp_job.h).
#include "metricsexp_job.h"

#include <cctype>

#include "svc_duration.h"
#include "svc_files.h"

namespace jorvane::jcli::metricsexp {

namespace {

// Reads the web server's status document over HTTP, turns it into metric series and posts them to
// the cloud. The run override drives everything itself, so the frame's work step is an empty
// success here. A daemon run repeats export_once with a sleep in between until one fails or the
// sleep is interrupted, while a one-shot run stops after writing the configuration. Building the
// address and converting the document are free functions that depend only on their arguments.
constexpr std::string_view kName = "metricsexp";
constexpr auto kMinSamplingInterval = std::chrono::seconds(10);

sync::FrameSpec metricsexp_spec() {
  sync::FrameSpec spec;
  spec.subject = "metrics export";
  spec.default_period = std::chrono::seconds(30);
  spec.min_period = std::chrono::seconds(30);
  spec.skip_post_analytic = true;
  return spec;
}

// Builds a series holding one sample. The time is the document's own timestamp rather than the
// moment of sending, so all series of one document share it.
svc::japi::MetricDetails series(const StatusDoc& doc, int64_t interval_s, const char* name, uint64_t value) {
  svc::japi::MetricDetails m;
  m.dsnames = {"GAUGE"};
  m.dstypes = {"value"};
  m.interval = interval_s;
  m.plugin = "curl_json";
  m.plugin_instance = "jorvane_nginx";
  m.time = doc.timestamp;
  m.type = "gauge";
  m.type_instance = name;
  m.values = {nlohmann::json(value)};
  return m;
}

// Gives eight series for each group or application: seven of its own counters and the document's
// startid, repeated in each set. Zero values are sent as well; messages and streams are not.
std::vector<svc::japi::MetricDetails> counter_series(const StatusDoc& doc, int64_t interval_s, const Counters& c) {
  std::pair<const char*, uint64_t> values[] = {
      {"attacks", c.attacks},         {"blocked", c.blocked},     {"blocked_by_acl", c.blocked_by_acl},
      {"blocked_by_kessrin", c.blocked_by_kessrin}, {"overlimits_time", c.overlimits_time},
      {"requests", c.requests},       {"time_detect", c.time_detect}, {"startid", doc.startid}};
  std::vector<svc::japi::MetricDetails> out;
  for (auto [name, v] : values) out.push_back(series(doc, interval_s, name, v));
  return out;
}

// Filled by position, so this order must follow the field order of CommonMetrics; swapping two of
// these uint64_t values would still compile.
svc::japi::CommonMetrics common(const Counters& c) {
  return {c.attacks, c.blocked, c.blocked_by_acl, c.blocked_by_kessrin, c.overlimits_time, c.requests, c.time_detect};
}

}  // namespace

Result<std::string> metrics_url(const MetricsExpCfg& cfg) {
  const std::string& t = cfg.metrics_url;
  std::string out;
  for (size_t i = 0; i < t.size();) {
    if (t[i] != '$') {
      out += t[i++];
      continue;
    }
    std::string name;
    size_t j = i + 1;
    if (j < t.size() && t[j] == '{') {
      size_t close = t.find('}', j);
      // Without a closing brace the rest of the template is copied as it stands, "$" included.
      if (close == std::string::npos) {
        out += t.substr(i);
        break;
      }
      name = t.substr(j + 1, close - j - 1);
      j = close + 1;
    } else {
      while (j < t.size() && (std::isalnum(static_cast<unsigned char>(t[j])) || t[j] == '_')) name += t[j++];
    }
    if (name == "addr") out += cfg.metrics_addr;
    else if (name == "port") out += std::to_string(cfg.metrics_port);
    i = j;
  }
  bool ok = false;
  for (std::string_view scheme : {"http://", "https://"})
    if (out.starts_with(scheme) && out.size() > scheme.size() && out[scheme.size()] != '/') ok = true;
  // Spaces and control bytes make the address invalid. The cast keeps bytes from 0x80 up from
  // comparing as negative where char is signed.
  for (char c : out)
    if (static_cast<unsigned char>(c) <= ' ') ok = false;
  if (!ok) return Error("MetricsURL: invalid url: \"" + out + "\"");
  return out;
}

svc::japi::NodeMetrics to_api_metrics(const StatusDoc& doc, int64_t interval_s) {
  svc::japi::NodeMetrics out;
  for (const ClientStatus& client : doc.clients) {
    // A client without applications is dropped as a whole, along with its groups and hosts.
    if (client.applications.empty()) continue;
    for (const GroupStatus& g : client.groups)
      out.by_client_and_group.push_back({g.group, client.client_id, counter_series(doc, interval_s, g.c)});
    for (const AppStatus& a : client.applications)
      out.by_client_and_app.push_back({a.app_id, client.client_id, counter_series(doc, interval_s, a.c)});
    svc::japi::ClientAndDomainMetrics d{client.client_id, doc.timestamp, {}};
    for (const HostStatus& h : client.hosts) d.hosts.push_back({common(h.c), h.host});
    out.by_client_and_domain.push_back(std::move(d));
  }
  // The node-wide values travel as one more application entry, with app id -1 and no client. It is
  // added even when it holds no series.
  svc::japi::ClientAndAppMetrics node{-1, std::nullopt, {}};
  // Unlike the per-client counters, node values of 0 are left out.
  for (size_t i = 0; i < kNodeSeriesCount; ++i)
    if (doc.node[i] != 0) node.data.push_back(series(doc, interval_s, kNodeSeries[i], doc.node[i]));
  out.by_client_and_app.push_back(std::move(node));
  return out;
}

MetricsExpJob::MetricsExpJob(bool daemon, sync::JobEnv env)
    : SyncJob(sync::job_row(kName), metricsexp_spec(), daemon, std::move(env)) {}

Result<JoberPtr> MetricsExpJob::create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env) {
  return made(std::shared_ptr<MetricsExpJob>(new MetricsExpJob(daemon, std::move(env))), cmd_line);
}

Status MetricsExpJob::apply_environment(NodeConfig& cfg) {
  MetricsExpCfg& m = cfg.metricsexp;
  // Later variables override earlier ones, so JORVANE_METRICS_PORT wins over NGINX_PORT, and that
  // over ENVOY_PORT.
  for (const char* var : {"ENVOY_PORT", "NGINX_PORT", "JORVANE_METRICS_PORT"})
    if (auto v = int64_env(var)) m.metrics_port = *v;
  if (auto v = svc::env_text("JORVANE_METRICS_ADDR")) m.metrics_addr = std::string(*v);
  if (auto v = svc::env_text("JORVANE_METRICS_URL")) m.metrics_url = std::string(*v);
  return Status::success();
}

void MetricsExpJob::apply_own_flags(NodeConfig& cfg) {
  // A shorter interval is raised to the minimum with a warning, not refused; export_once and the
  // loop in run_steps both use the adjusted value.
  if (cfg.metricsexp.sampling_interval < kMinSamplingInterval) {
    cfg.metricsexp.sampling_interval = kMinSamplingInterval;
    log_.warn("minimum sampling interval allowed is " + svc::format_duration(kMinSamplingInterval)).send();
  }
}

// Takes one sample: address, download, decode, convert, send. Failures up to the decode are coded
// as data processing and a refused upload as cloud API, which tells a local fault from a remote
// one.
Status MetricsExpJob::export_once(const svc::Context& ctx, svc::http::Downloader& status, svc::japi::Api& api) {
  const MetricsExpCfg& m = cfg_->metricsexp;
  auto failed = [this](Error e) { return code(kDataProcessing, Error::wrap("GetMetrics: %w", std::move(e))); };
  Result<std::string> url = metrics_url(m);
  if (!url.ok()) return failed(url.error());
  // The body is held in memory, so its size is capped at kMaxStatusBytes (64 << 20, or 67108864
  // bytes).
  Result<svc::http::Reply> reply = status.to_memory(ctx, *url, kMaxStatusBytes);
  if (!reply.ok()) return failed(reply.error());
  if (reply->status != 200)
    return code(kDataProcessing, Error("GetMetrics: unexpected HTTP response status code " + std::to_string(reply->status)));
  Result<StatusDoc> doc = decode_status(reply->body);
  if (!doc.ok()) return failed(Error::wrap("json unmarshal: %w", doc.error()));
  const int64_t interval_s = std::chrono::duration_cast<std::chrono::seconds>(m.sampling_interval).count();
  Result<nlohmann::json> sent = api.export_metrics(to_api_metrics(*doc, interval_s));
  if (!sent.ok()) return code(kCloudApi, sent.error());
  return Status::success();
}

Status MetricsExpJob::run_steps(const svc::Context& ctx) {
  if (Status st = init_node_config(); !st.ok()) return code(kInitialization, st);
  NodeConfig& cfg = *cfg_;
  // This comes before the enabled and mode checks, so a one-shot run writes the file even when the
  // export is disabled.
  if (!daemon_) {
    if (Status st = cfg.write_ex(conf_name(), false); !st.ok())
      return code(kInitialization, Error::wrap("can't write config file: %w", st.error()));
    return Status::success();
  }
  if (!cfg.metricsexp.enabled) {
    log_.info("metrics export skipped (disabled)").send();
    return Status::success();
  }
  if (cfg.mode.string() == Mode::kPostAnalytic) {
    log_.info("metrics export skipped for node mode: " + cfg.mode.string()).send();
    return Status::success();
  }
  // The API client and the downloader are made once and reused for every sample of the run.
  std::unique_ptr<svc::japi::Api> api = make_api(std::make_shared<const ApiConfig>(cfg.api));
  svc::http::DownloadConfig dc = download_config(cfg.metricsexp.req_timeout);
  svc::http::Downloader status(dc);
  for (;;) {
    if (Status st = export_once(ctx, status, *api); !st.ok()) return st;
    log_.debug("metrics exported").send();
    // A false return means the wait was cut short by a stop, which is a normal end and not an
    // error.
    if (!env_.clock->sleep(ctx, cfg.metricsexp.sampling_interval)) return Status::success();
  }
}

Status MetricsExpJob::run(const svc::Context& ctx) {
  log_.info("metrics export start").send();
  return finish_run(run_steps(ctx));
}

}  // namespace jorvane::jcli::metricsexp
