// Extra labels, the process family and the periodic push (see
// svc_metrics_push.h).
#include "svc_metrics_push.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "svc_duration.h"

namespace jorvane::svc {

namespace {

constexpr std::chrono::seconds kPushSlack{1};

// The end of a sample's name and label set: the index of the blank before
// its value, and where its label set closes ('}'), npos when it has none.
void sample_parts(std::string_view line, size_t* name_end, size_t* close) {
  size_t i = 0;
  while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
  *name_end = i;
  *close = std::string_view::npos;
  if (i >= line.size() || line[i] != '{') return;
  bool quoted = false;
  for (++i; i < line.size(); ++i) {
    char c = line[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '}') {
      *close = i;
      return;
    }
  }
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

bool valid_header(const http::Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name)
    if (c <= ' ' || c == ':' || c == 127) return false;
  for (char c : h.value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool valid_push_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"})
    if (url.starts_with(scheme) && url.size() > scheme.size() && url[scheme.size()] != '/') return true;
  return false;
}

}  // namespace

Result<std::string> push_address(std::string_view base, std::string_view path) {
  if (!path.empty() && path.front() != '/')
    return Error("push path must begin with \"/\": \"" + std::string(path) + "\"");
  return std::string(base) + std::string(path);
}

std::string label_pair(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + escape_label_value(value) + "\"";
}

std::string add_labels_to_samples(std::string_view text, std::string_view extra) {
  if (extra.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') {
      out.append(line);
    } else {
      size_t name_end = 0, close = 0;
      sample_parts(line, &name_end, &close);
      if (close != std::string_view::npos) {
        bool empty_set = close == name_end + 1;
        out.append(line.substr(0, close));
        if (!empty_set) out += ',';
        out.append(extra);
        out.append(line.substr(close));
      } else {
        out.append(line.substr(0, name_end));
        out += '{';
        out.append(extra);
        out += '}';
        out.append(line.substr(name_end));
      }
    }
    if (nl != std::string_view::npos) out += '\n';
  }
  return out;
}

std::string process_metrics_text() {
  std::string out;
  auto gauge = [&out](const char* name, const char* kind, double v) {
    out += std::string("# TYPE ") + name + " " + kind + "\n" + name + " " + number(v) + "\n";
  };
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold blanks) in parentheses.
  size_t rparen = stat.rfind(')');
  std::vector<std::string> f;
  if (rparen != std::string::npos) {
    std::istringstream rest(stat.substr(rparen + 2));
    for (std::string w; rest >> w;) f.push_back(w);
  }
  // f[0] is field 3 (state): field n is f[n - 3].
  auto field = [&f](size_t n) { return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0; };
  double boot = 0;
  std::ifstream proc_stat("/proc/stat");
  for (std::string key; proc_stat >> key;)
    if (key == "btime") {
      proc_stat >> boot;
      break;
    }
  size_t fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++fds;
    closedir(d);
    if (fds > 0) --fds;  // the directory's own descriptor
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  gauge("process_cpu_seconds_total", "counter", (field(14) + field(15)) / ticks);
  gauge("process_max_fds", "gauge", static_cast<double>(lim.rlim_cur));
  gauge("process_open_fds", "gauge", static_cast<double>(fds));
  gauge("process_resident_memory_bytes", "gauge", field(24) * page);
  gauge("process_start_time_seconds", "gauge", boot + field(22) / ticks);
  gauge("process_threads", "gauge", field(20));
  gauge("process_virtual_memory_bytes", "gauge", field(23));
  return out;
}

Result<std::unique_ptr<MetricsPush>> MetricsPush::start(const Context& ctx, Registry& registry, PushOptions options) {
  if (options.interval.count() <= 0)
    return Error("interval must be positive; got " + format_duration(options.interval));
  if (!valid_push_url(options.url)) return Error("invalid push URL \"" + options.url + "\"");
  if (!options.extra_labels.empty() && !parse_metric_name("m{" + options.extra_labels + "}").ok())
    return Error("invalid extra labels \"" + options.extra_labels + "\"");
  for (const http::Header& h : options.headers)
    if (!valid_header(h)) return Error("invalid header \"" + h.name + "\"");
  return std::unique_ptr<MetricsPush>(new MetricsPush(ctx, registry, std::move(options)));
}

MetricsPush::MetricsPush(const Context& ctx, Registry& registry, PushOptions options)
    : registry_(registry), options_(std::move(options)), ctx_(ctx.child()) {
  http::TransportConfig tc;
  tc.verify_peer = options_.verify_peer;
  tc.timeout = options_.interval + kPushSlack;
  tc.max_idle = 1;
  transport_ = std::make_unique<http::Transport>(tc);
  task_ = std::thread([this] { loop(); });
}

MetricsPush::~MetricsPush() { stop(); }

void MetricsPush::stop() {
  ctx_.cancel();
  if (task_.joinable()) task_.join();
}

void MetricsPush::loop() {
  const Clock& clock = *options_.clock;
  auto next = clock.now() + options_.interval;
  while (clock.sleep_until(ctx_, next)) {
    push_once();
    next += options_.interval;
    // A push that took longer than an interval skips the ticks it missed.
    while (next <= clock.now()) next += options_.interval;
  }
}

void MetricsPush::push_once() {
  std::string body = add_labels_to_samples(registry_.expose(), options_.extra_labels);
  http::Request req;
  req.method = "GET";
  req.url = options_.url;
  req.headers = {{"Content-Type", "text/plain"}};
  req.origin_headers = options_.headers;
  req.body = body;
  Result<http::Reply> reply = transport_->round_trip(ctx_, req);
  if (!reply.ok() && ctx_.done()) return;
  std::string reason;
  if (!reply.ok())
    reason = reply.error().text();
  else if (reply->status < 200 || reply->status > 299)
    reason = "unexpected status code returned from " + options_.url + ": " + std::to_string(reply->status) +
             "; response body: " + reply->body.substr(0, 256);
  if (reason.empty()) {
    sent_.fetch_add(1);
    return;
  }
  failed_.fetch_add(1);
  std::string line = "ERROR: metrics.push: " + reason;
  if (options_.on_error)
    options_.on_error(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace jorvane::svc
