// The cloud API client: requests, retries, status mapping, metering and
// the user cache (see svc_japi.h).
#include "svc_japi.h"

#include "svc_json_writer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "svc_files.h"

namespace jorvane::svc::japi {

// Sends requests to the cloud API and turns each outcome into a body text or an error. The GET,
// POST and DELETE calls build a request and pass it to do_request(), which adds the credentials,
// has send() run the attempts with waits from backoff(), and maps the final status. When metering
// is on, the transport's byte counts and the time of each attempt feed an ApiMetrics. A
// HitsExporter must receive exactly the number of hits it was made for before export_batch() posts
// them along the same path. Encoding buffers come from a pool shared by the whole process.
const ErrorMark kAccessDenied{"access denied"};
const ErrorMark kNotFound{"not found"};

namespace {

constexpr std::string_view kHitsPath = "/v1/objects/hit/create";
const std::vector<double> kLatencyQuantiles = {0.5, 0.9, 0.97, 0.99, 1};

// Gives the error both the mark's text and the mark itself, so that it can be told by is() and not
// just by its words.
Error marked(const ErrorMark& mark) {
  Error e(mark.name);
  e.set_mark(mark);
  return e;
}

// The %q of the metric names: double quotes with backslash escapes.
std::string label_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // A raw newline would break the metric name over two lines, so it is written as a backslash
    // and an n.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

// "[a b]": the values of a header as a list.
std::string list_text(const std::vector<std::string>& values) {
  // No values give "[]", so the error texts keep their shape when the header is absent.
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += values[i];
  }
  return out + "]";
}

// Form encoding of the query: blank as "+", unreserved kept, all else %XX.
void append_form_escaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  // The byte is taken as unsigned so that the shift below indexes kHex within its 16 digits: 0xE9
  // gives %E9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// A "%" without two hex digits after it is kept as it stands: "%41" becomes "A", while "%4" and
// "%zz" stay unchanged. Testing the digits first also keeps std::stoi from throwing.
std::string form_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path's own query merged with `args`, encoded again: keys ascending,
// values in order.
std::string with_args(std::string_view path, const GetArgs& args) {
  // For example, "/v1/x?b=2&a=1" with a = 3 in `args` becomes "/v1/x?a=1&a=3&b=2": the path's own
  // values come before the added ones.
  size_t q = path.find('?');
  GetArgs all;
  if (q != std::string_view::npos) {
    std::string_view rest = path.substr(q + 1);
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      // Empty pairs, as in "a=1&&b=2", are dropped.
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      // A name without "=" gets an empty value, so "flag" goes out again as "flag=".
      all[form_unescape(pair.substr(0, eq))].push_back(
          eq == std::string_view::npos ? std::string() : form_unescape(pair.substr(eq + 1)));
    }
  }
  for (auto& [k, values] : args)
    for (auto& v : values) all[k].push_back(v);
  std::string out(path.substr(0, q));
  // A path ending in a lone "?" loses it here.
  if (all.empty()) return out;
  out += '?';
  bool first = true;
  for (auto& [k, values] : all)
    for (auto& v : values) {
      if (!first) out += '&';
      first = false;
      append_form_escaped(out, k);
      out += '=';
      append_form_escaped(out, v);
    }
  return out;
}


// A 501 says the server does not support the request, which a repeat would not change, so it is
// left out of the 5xx range.
bool retried_status(long status) { return status == 429 || status == 0 || (status >= 500 && status != 501); }

// Metering is on unless the switch is set to something not true.
bool metering_on() {
  std::optional<bool> v = bool_env("JORVANE_THROUGHPUT_METRICS");
  return !v || *v;
}

// The result labels the latency metrics. Cutting the query keeps each set of arguments from
// becoming a series of its own. "?x=1" gives "/".
std::string path_of(std::string_view path_and_query) {
  std::string p(path_and_query.substr(0, path_and_query.find('?')));
  return p.empty() ? "/" : p;
}

// A pooled body buffer, given back on every way out.
class PooledBuffer {
 public:
  PooledBuffer() : buf_(take_buffer()) {}
  ~PooledBuffer() { give_buffer(std::move(buf_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::string& get() { return buf_; }

 private:
  std::string buf_;
};

}  // namespace

// ---- buffers ----

namespace {
// Together with the size limit below, this bounds the memory kept by idle buffers to about 64 x 4
// MiB = 256 MiB.
constexpr size_t kPoolBuffers = 64;
constexpr size_t kPoolKeepBytes = 4u << 20;  // larger buffers are freed
std::mutex g_pool_mu;
std::vector<std::string> g_pool;
}  // namespace

// The buffer is empty in content but may bring capacity from earlier use; with nothing pooled, a
// fresh string is returned.
std::string take_buffer() {
  std::lock_guard lock(g_pool_mu);
  if (g_pool.empty()) return {};
  std::string b = std::move(g_pool.back());
  g_pool.pop_back();
  return b;
}

void give_buffer(std::string buffer) {
  // Capacity is judged rather than size, since that is the memory the pool would hold on to after
  // the clear.
  if (buffer.capacity() > kPoolKeepBytes) return;
  buffer.clear();
  std::lock_guard lock(g_pool_mu);
  if (g_pool.size() < kPoolBuffers) g_pool.push_back(std::move(buffer));
}

// ---- metrics ----

Result<std::unique_ptr<ApiMetrics>> ApiMetrics::make(Registry& registry, std::string component) {
  std::unique_ptr<ApiMetrics> m(new ApiMetrics(registry, std::move(component)));
  std::string label = "{component=" + label_quoted(m->component_) + "}";
  struct Slot {
    std::string name;
    std::shared_ptr<Counter>* target;
  } slots[] = {
      {"jorvane_jcli_api_bytes_rx_total", &m->rx_total_},
      {"jorvane_jcli_api_bytes_tx_total", &m->tx_total_},
      {"jorvane_jcli_api_bytes_rx" + label, &m->rx_},
      {"jorvane_jcli_api_bytes_tx" + label, &m->tx_},
      {"jorvane_jcli_api_request_count" + label, &m->requests_},
  };
  for (Slot& s : slots) {
    auto c = registry.counter(s.name);
    // One refused counter ends make(), and the unique_ptr frees the half-filled object, so no
    // caller gets one whose counters are unset.
    if (!c) return c.error();
    *s.target = *c;
  }
  return m;
}

// Received bytes are counted twice: in the total without a label and under the component.
void ApiMetrics::on_rx(uint64_t n) {
  rx_total_->add(n);
  rx_->add(n);
}

void ApiMetrics::on_tx(uint64_t n) {
  tx_total_->add(n);
  tx_->add(n);
}

std::shared_ptr<Summary> ApiMetrics::latency_summary(std::string_view path) {
  {
    // Known paths are found under the shared lock, so concurrent requests do not hold each other
    // up.
    std::shared_lock lock(latency_mu_);
    auto it = latency_by_uri_.find(path);
    if (it != latency_by_uri_.end()) return it->second;
  }
  std::unique_lock lock(latency_mu_);
  // Another thread may have added the path between the two locks, so the lookup is repeated before
  // a summary is made.
  auto it = latency_by_uri_.find(path);
  if (it != latency_by_uri_.end()) return it->second;
  auto s = registry_.summary("jorvane_jcli_api_latency_ms{component=" + label_quoted(component_) + ",uri=" +
                                 label_quoted(path) + "}",
                             kLatencyQuantiles, std::chrono::seconds(300));
  std::shared_ptr<Summary> summary = s ? *s : nullptr;
  // A failed creation is stored as null, so it is not tried again at each request; on_latency()
  // skips the null.
  latency_by_uri_.emplace(std::string(path), summary);
  return summary;
}

void ApiMetrics::on_latency(std::string_view path, std::chrono::nanoseconds d) {
  // send() calls this once per attempt, so retries raise the request count too.
  requests_->inc();
  // Durations are cut to whole milliseconds: 1.9 ms is observed as 1.
  if (auto s = latency_summary(path))
    s->observe(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// ---- the client ----

Api::Api(std::shared_ptr<const ApiConfig> cfg, std::string component, Logger log, ApiOptions options)
    : cfg_(std::move(cfg)), component_(std::move(component)), log_(std::move(log)), clock_(*options.clock) {
  if (!cfg_->ca_verify)
    log_.warn("TLS certificate verification of the cloud API is off (ca_verify: false)").send();
  if (!cfg_->use_ssl) log_.warn("the cloud API is reached without TLS (use_ssl: false)").send();
  http::TransportConfig tc;
  tc.verify_peer = cfg_->ca_verify;
  tc.timeout = cfg_->timeout;
  if (metering_on()) {
    auto m = ApiMetrics::make(*options.registry, component_);
    if (m) {
      metrics_ = std::move(*m);
      // The callbacks hold a bare pointer, so the metrics object has to live as long as the
      // transport may call them.
      ApiMetrics* raw = metrics_.get();
      tc.on_rx = [raw](uint64_t n) { raw->on_rx(n); };
      tc.on_tx = [raw](uint64_t n) { raw->on_tx(n); };
    } else {
      // Metering is optional: metrics_ stays null, send() checks for that, and requests go on
      // without it.
      log_.error("Failed to create metered transport").err(m.error()).send();
    }
  }
  transport_ = std::make_unique<http::Transport>(std::move(tc));
}

Api::~Api() = default;

// Gives the wait before the next attempt. A Retry-After header on a 429 or 503 takes precedence,
// as seconds or as a date, and is not held to retry_wait_max. Without a usable one, the wait
// doubles from the configured minimum.
std::chrono::nanoseconds Api::backoff(int retry, const http::Reply* reply) const {
  if (reply && (reply->status == 429 || reply->status == 503)) {
    auto values = reply->values("Retry-After");
    if (!values.empty()) {
      const std::string& v = values.front();
      if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos) {
        try {
          // std::stoll throws when the digits overflow; the empty catch then lets the date form
          // and finally the usual wait have their turn.
          return std::chrono::seconds(std::stoll(v));
        } catch (...) {
        }
      }
      time_t at = curl_getdate(v.c_str(), nullptr);
      if (at != -1) {
        auto when = std::chrono::system_clock::from_time_t(at);
        auto left = when - clock_.now();
        // A date already past means no wait rather than a negative one.
        return left > std::chrono::nanoseconds::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                                       : std::chrono::nanoseconds::zero();
      }
    }
  }
  std::chrono::nanoseconds wait = cfg_->retry_wait_min;
  // With a minimum of 1 s and a maximum of 5 s, retries 0 to 3 wait 1, 2, 4 and 5 s. Stopping at
  // the maximum also keeps a high retry number from overflowing the duration.
  for (int i = 0; i < retry && wait < cfg_->retry_wait_max; ++i) wait *= 2;
  return std::min(wait, cfg_->retry_wait_max);
}

Result<http::Reply> Api::send(const CallContext& call, const http::Request& request, std::string_view path) {
  const Context& ctx = call.ctx;
  // The first attempt is not a retry: a retry_max of 3 allows four attempts, and a negative value
  // counts as 0, which allows one.
  int64_t retry_max = std::max<int64_t>(0, cfg_->retry_max);
  std::string where = request.method + " " + request.url;
  auto give_up = [&](int attempts, Error cause) {
    return Error::wrap(where + " giving up after " + std::to_string(attempts) + " attempt(s): %w", std::move(cause));
  };
  for (int attempt = 0;; ++attempt) {
    // This attempt has not begun, so `attempt` is the number already made; further down, the count
    // is attempt + 1.
    if (ctx.done()) return give_up(attempt, cancelled_error());
    log_.debug("performing request").str("method", request.method).str("url", request.url).send();
    auto start = std::chrono::steady_clock::now();
    Result<http::Reply> reply = transport_->round_trip(ctx, request);
    auto took = std::chrono::steady_clock::now() - start;
    if (metrics_) metrics_->on_latency(path, took);
    if (call.stats) {
      RetryAttempt a;
      a.time_taken = took;
      if (!reply) a.error = reply.error();
      // -1 marks an attempt that got no reply and therefore has no status.
      a.status_code = reply ? static_cast<int>(reply->status) : -1;
      call.stats->attempts.push_back(std::move(a));
    }
    Error cause;
    if (!reply) {
      log_.error("request failed").err(reply.error()).str("method", request.method).str("url", request.url).send();
      // Cancellation can itself make the round trip fail, so it is tested first and reported as
      // such instead of as a transport error.
      if (ctx.done()) return give_up(attempt + 1, cancelled_error());
      // Errors marked permanent end the loop at once, whatever retries are left.
      if (reply.error().is(http::kPermanentMark)) return give_up(attempt + 1, reply.error());
      cause = reply.error();
    } else if (retried_status(reply->status)) {
      cause = Error("unexpected HTTP status " + reply->status_line);
    } else {
      // Other statuses, 404 among them, count as answers here; do_request() decides what they
      // mean.
      return reply;
    }
    if (attempt >= retry_max) return give_up(attempt + 1, cause);
    // After a transport failure there is no reply to consult, and backoff() falls back to
    // doubling.
    std::chrono::nanoseconds wait = backoff(attempt, reply ? &*reply : nullptr);
    log_.debug("retrying request")
        .str("request", where)
        .str("timeout", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + "ms")
        .num("remaining", retry_max - attempt)
        .send();
    // A false return ends the request during the wait, without the "giving up" text.
    if (!clock_.sleep(ctx, wait)) return cancelled_error();
  }
}

Result<std::string> Api::do_request(const CallContext& call, http::Request request, std::string_view path_and_query,
                                    bool log_reply_body) {
  // Set here for all verbs; origin headers that a caller had put into the request are replaced.
  request.origin_headers = {{"X-JorvaneAPI-UUID", cfg_->uuid}, {"X-JorvaneAPI-Secret", cfg_->secret}};
  Result<http::Reply> reply = send(call, request, path_of(path_and_query));
  if (!reply) return reply.error();
  if (log_.enabled(Level::debug)) {
    Event e = log_.debug("got response from API");
    // Callers whose replies should stay out of the log pass false; the URL and status are still
    // written.
    if (log_reply_body) e.str("body", reply->body);
    e.str("url", path_and_query).num("code", reply->status).send();
  }
  // Statuses that send() retries do not get this far, since it turns them into errors once the
  // attempts run out.
  long status = reply->status;
  if (status >= 200 && status <= 204) return std::move(reply->body);
  // Not modified counts as success with an empty body, which a caller cannot tell from an empty
  // 200.
  if (status == 304) return std::string();
  std::string ids = list_text(reply->values("X-Request-Id"));
  if (status == 403) return Error::wrap("request " + ids + ": %w", marked(kAccessDenied));
  if (status == 404) return Error::wrap("request " + ids + ": %w", marked(kNotFound));
  return Error("bad request " + ids + ", body: " + reply->body);
}

Result<std::string> Api::get_ex(const CallContext& call, std::string_view path, const GetArgs* args) {
  // Without `args` the path goes out exactly as given. With them, even an empty set, its own query
  // is decoded, sorted and encoded again.
  std::string target = args ? with_args(path, *args) : std::string(path);
  http::Request req;
  req.method = "GET";
  req.url = cfg_->api_addr() + target;
  Result<std::string> r = do_request(call, std::move(req), target, true);
  if (!r) return Error::wrap("japi: GetEx: %w", r.error());
  return r;
}

namespace {

// Bodies go out through the services' JSON writer: keys in the body's own
// order, "<>&" escaped, and a byte that is not UTF-8 written as U+FFFD
// (nlohmann's dump escapes none of the three and throws on the last).
void write_body(JsonWriter& w, const Body& v) {
  switch (v.type()) {
    case Body::value_t::boolean: w.Bool(v.get<bool>()); break;
    case Body::value_t::number_integer: w.Int(v.get<int64_t>()); break;
    // Unsigned values have a case of their own because those above INT64_MAX do not fit the signed
    // one.
    case Body::value_t::number_unsigned: w.Uint(v.get<uint64_t>()); break;
    case Body::value_t::number_float: w.Float(v.get<double>()); break;
    case Body::value_t::string: w.String(v.get_ref<const std::string&>()); break;
    case Body::value_t::array:
      w.BeginArray();
      for (const Body& e : v) write_body(w, e);
      w.EndArray();
      break;
    case Body::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        write_body(w, it.value());
      }
      w.EndObject();
      break;
    default: w.Null(); break;  // null, and binary or discarded values no body holds
  }
}

}  // namespace

std::string body_json(const Body& body) {
  JsonWriter w;
  write_body(w, body);
  return w.Take();
}

void Api::post_debug(std::string_view path, const Body* body, std::string_view encoded) {
  // Leaving early spares the encoding of the body for a log line nobody would see. It also means
  // that hits are dumped at debug level only.
  if (!log_.enabled(Level::debug)) return;
  Event e = log_.debug("performing POST request for API");
  e.str("url", path);
  if (body) e.raw_json("body", body_json(*body));
  e.send();
  if (path == kHitsPath && bool_env("JORVANE_DUMP_HITS").value_or(false)) {
    Result<std::string> name = dump_data(encoded, "/tmp", "hits_*.msgpack");
    if (name)
      log_.debug("dumping hits").str("name", *name).send();
    else
      log_.error("dumping hits failed").err(name.error()).send();
  }
}

Result<std::string> Api::post_ex(const CallContext& call, std::string_view path, const Body* body,
                                 std::string_view content_type, bool log_reply_body) {
  // A missing body is sent as an empty object, not as null.
  static const Body kEmpty = Body::object();
  return post_encoded(call, path, body ? *body : kEmpty, content_type, true, log_reply_body);
}

Result<std::string> Api::post_encoded(const CallContext& call, std::string_view path, const Body& value,
                                      std::string_view content_type, bool log_request_body, bool log_reply_body) {
  auto fail = [](Error e) { return Error::wrap("japi: PostEx: %w", std::move(e)); };
  // The pooled buffer stays taken until this function returns, so `encoded` holds through all
  // attempts of do_request().
  PooledBuffer buffer;
  std::string& encoded = buffer.get();
  if (content_type == kJson) {
    encoded = body_json(value);
  } else if (content_type == kMsgpack) {
    // The adapter appends to the string, which is right because take_buffer() hands out empty
    // ones.
    Body::to_msgpack(value, nlohmann::detail::output_adapter<char>(encoded));
  } else if (content_type == kOctetStream) {
    // The octet-stream form is the same JSON text, compressed with gzip.
    Result<std::string> z = http::gzip(body_json(value));
    if (!z) return fail(z.error());
    encoded = std::move(*z);
  } else {
    // An unknown type is refused before anything is logged or sent.
    return fail(Error("unsupported content type: " + std::string(content_type)));
  }
  http::Request req;
  req.method = "POST";
  req.url = cfg_->api_addr() + std::string(path);
  req.headers = {{"Content-Type", std::string(content_type)}};
  req.body = encoded;
  post_debug(path, log_request_body ? &value : nullptr, encoded);
  Result<std::string> r = do_request(call, std::move(req), path, log_reply_body);
  if (!r) return fail(r.error());
  return r;
}

Result<std::string> Api::post_ex_marshalled_msgpack(const CallContext& call, std::string_view path,
                                                    std::string_view data) {
  http::Request req;
  req.method = "POST";
  req.url = cfg_->api_addr() + std::string(path);
  req.headers = {{"Content-Type", std::string(kMsgpack)}};
  // `data` is sent as given, with no check that it is MessagePack, and has to stay valid until
  // this call returns.
  req.body = data;
  // The null body leaves the content out of the log line, as there is no Body value to print; the
  // encoded bytes still serve the hits dump.
  post_debug(path, nullptr, data);
  Result<std::string> r = do_request(call, std::move(req), path, true);
  if (!r) return Error::wrap("japi: PostEx: %w", r.error());
  return r;
}

Result<std::string> Api::delete_ex(const CallContext& call, std::string_view path) {
  http::Request req;
  req.method = "DELETE";
  req.url = cfg_->api_addr() + std::string(path);
  // The error is passed on as do_request() made it, without the "japi:" prefix that the GET and
  // POST calls add.
  return do_request(call, std::move(req), path, true);
}

// ---- user ----

Result<UserResponse> Api::user(const CallContext& call) {
  Result<std::string> reply = post_ex(call, "/v1/user", nullptr, kJson);
  if (!reply) return reply.error();
  Result<Envelope> env = decode_envelope(*reply);
  if (!env) return env.error();
  UserResponse u;
  if (Status s = decode(env->body, &u); !s) return s.error();
  // The cache is filled only after both decoding steps succeed, so a failed refresh leaves the
  // earlier user in place.
  set_cached_user(u);
  return u;
}

Result<UserResponse> Api::cached_user(const CallContext& call) {
  // A cached user is returned whatever its age; user() is the call that refreshes it. Threads that
  // find the cache empty together may each send a request, and the last store stays.
  if (auto u = get_cached_user()) return *u;
  return user(call);
}

// Each store puts in a new immutable copy, so a reader holding the previous pointer keeps a
// consistent user.
void Api::set_cached_user(const UserResponse& u) { cached_user_.store(std::make_shared<const UserResponse>(u)); }

std::shared_ptr<const UserResponse> Api::get_cached_user() const { return cached_user_.load(); }

// ---- hits ----

HitsExporter::HitsExporter(Api& api, uint32_t n) : api_(api), n_(n), buff_(take_buffer()) {
  mp::Writer w(buff_);
  // The array's length is written before its hits, which is why the number added must equal n
  // exactly.
  w.map(1).str("hits").array(n);
}

HitsExporter::~HitsExporter() { give_buffer(std::move(buff_)); }

Status HitsExporter::add_hit(std::string_view hit) {
  if (spent_) return Error("failed to encode hit request: the batch was exported");
  if (added_ >= n_) return Error("failed to encode hit request: more hits than the batch size " + std::to_string(n_));
  // The hit becomes one string element of the array, its bytes put in after those of the hits
  // before it.
  mp::Writer(buff_).str(hit);
  ++added_;
  return Status::success();
}

Result<nlohmann::json> HitsExporter::export_batch(const CallContext& call) {
  if (spent_) return Error("japi: hits batch already exported");
  // Set before the count is checked, so a batch refused for its count is spent as well and takes
  // no more hits.
  spent_ = true;
  // With fewer hits than announced, the array would end early and the payload would not be valid
  // MessagePack.
  if (added_ != n_)
    return Error("japi: hits batch holds " + std::to_string(added_) + " of " + std::to_string(n_) + " hits");
  Result<std::string> reply = api_.post_ex_marshalled_msgpack(call, kHitsPath, buff_);
  // The post is finished, so the buffer goes back now, whether or not it succeeded.
  give_buffer(std::move(buff_));
  // A moved-from string has unspecified content; the reset leaves a plain empty one for the
  // destructor to give back.
  buff_ = std::string();
  if (!reply) return reply.error();
  Result<Envelope> env = decode_envelope(*reply);
  if (!env) return env.error();
  return std::move(env->body);
}

}  // namespace jorvane::svc::japi
