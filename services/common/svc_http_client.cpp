// The libcurl transport (see svc_http_client.h).
#include "svc_http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "svc_clock.h"

namespace jorvane::svc::http {

// Set by permanent(). Failures built as a plain Error lack it, such as a timeout, a refused
// connection or a reply over the size limit.
const ErrorMark kPermanentMark{"not retried"};

namespace {

constexpr int kMaxRedirects = 10;
// Upper bound in milliseconds on one wait in perform(). After it the loop looks at the context
// again even if no wakeup came.
constexpr int kPollMs = 1000;

Error permanent(std::string text) {
  Error e(std::move(text));
  e.set_mark(kPermanentMark);
  return e;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A variable set to the empty string counts as unset, so an empty HTTP_PROXY still lets http_proxy
// decide.
std::string env_any(const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An address as 16 bytes (IPv4 mapped) and whether it parsed.
bool parse_ip(std::string_view text, unsigned char out[16], bool* v4) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    *v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out, &a6, 16);
    *v4 = false;
    return true;
  }
  return false;
}

bool is_loopback(std::string_view host) {
  std::string h = lower(host);
  // The size test keeps a bare ".localhost", which is 10 characters long, from counting as a name
  // below localhost.
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  unsigned char ip[16];
  bool v4 = false;
  if (!parse_ip(h, ip, &v4)) return false;
  if (v4 || (std::all_of(ip, ip + 10, [](unsigned char b) { return b == 0; }) && ip[10] == 0xff && ip[11] == 0xff))
    return ip[12] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip, kOne, 16) == 0;
}

// One NO_PROXY entry: "*", an address, a block "a/n", a domain (which
// also covers its subdomains), ".domain" or "*.domain" (subdomains only),
// each with an optional ":port".
bool no_proxy_matches(std::string_view entry, const std::string& host, int port) {
  if (entry == "*") return true;
  std::string e = lower(entry);
  unsigned char want[16], have[16];
  bool v4 = false, hv4 = false;
  size_t slash = e.find('/');
  if (slash != std::string::npos) {
    if (!parse_ip(e.substr(0, slash), want, &v4) || !parse_ip(host, have, &hv4)) return false;
    int bits = std::atoi(e.c_str() + slash + 1) + (v4 ? 96 : 0);
    if (bits < 0 || bits > 128) return false;
    for (int i = 0; i < bits; ++i) {
      // Bits are compared from the most significant down. For i = 9 this is byte 1 with mask 0x40.
      int mask = 0x80 >> (i % 8);
      if ((want[i / 8] & mask) != (have[i / 8] & mask)) return false;
    }
    return true;
  }
  // An optional port after the last colon (not inside an IPv6 address).
  int want_port = 0;
  size_t colon = e.rfind(':');
  // Exactly one colon means name:port, so "example.com:8080" splits into "example.com" and 8080.
  // Two or more colons mean an IPv6 address, which carries a port only in the bracketed form:
  // "[::1]:443" has its "]:" at index 4, giving port 443 and the address "::1".
  if (colon != std::string::npos && e.find(':') == colon) {
    want_port = std::atoi(e.c_str() + colon + 1);
    e.resize(colon);
  } else if (!e.empty() && e.front() == '[' && e.find("]:") != std::string::npos) {
    size_t close = e.find("]:");
    want_port = std::atoi(e.c_str() + close + 2);
    e = e.substr(1, close - 1);
  }
  // An entry without a port leaves want_port at 0 and so covers every port of the host.
  if (want_port != 0 && want_port != port) return false;
  if (parse_ip(e, want, &v4)) return parse_ip(host, have, &hv4) && std::memcmp(want, have, 16) == 0;
  // "*.example.com" becomes ".example.com" and is then handled as the leading-dot form. That form
  // needs a host longer than itself, so "a.example.com" matches and "example.com" does not.
  if (e.starts_with("*.")) e.erase(0, 1);
  if (e.starts_with(".")) return host.size() > e.size() && host.ends_with(e);
  // The dot put in front keeps "example.com" from matching "badexample.com".
  return host == e || (host.size() > e.size() && host.ends_with("." + e));
}

// Scheme, host and port of an address, compared as a whole. perform() sends the credentials in
// origin_headers only where this equals the origin of the first address.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

Result<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> owned(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return permanent("invalid address " + url);
  Origin o;
  auto part = [&](CURLUPart p, std::string* out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, flags) == CURLUE_OK && v) {
      *out = lower(v);
      curl_free(v);
    }
  };
  part(CURLUPART_SCHEME, &o.scheme, 0);
  part(CURLUPART_HOST, &o.host, 0);
  part(CURLUPART_PORT, &o.port, CURLU_DEFAULT_PORT);
  return o;
}

// A carriage return or line feed in a value would end the header line and let the rest of the
// value pass as further headers, and a colon or blank in a name would shift where the name ends.
// An empty value passes.
bool header_is_valid(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name)
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  for (char c : h.value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

struct TcpCounts {
  uint64_t rx = 0;
  uint64_t tx = 0;
};

// The kernel's totals are cumulative since the connection was made, so callers subtract what they
// have already reported. False means the kernel gave no data and `out` is unchanged.
bool tcp_counts(int fd, TcpCounts* out) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // The peer's FIN takes one sequence number, which the kernel counts as
  // received; it carries no byte.
  // Linux TCP states (include/net/tcp_states.h) past a received FIN.
  enum : uint8_t { kTimeWait = 6, kCloseWait = 8, kLastAck = 9, kClosing = 11 };
  bool fin_in = info.tcpi_state == kCloseWait || info.tcpi_state == kLastAck || info.tcpi_state == kClosing ||
                info.tcpi_state == kTimeWait;
  // If 100 bytes arrived and the peer then closed, the kernel says 101 and this yields 100 again,
  // so the next difference is 0 instead of a phantom byte.
  out->rx = info.tcpi_bytes_received - (fin_in && info.tcpi_bytes_received > 0 ? 1 : 0);
  // Retransmitted segments are sent again but reach the peer once: a busy
  // peer that acknowledges late makes the kernel probe with the last one.
  out->tx = info.tcpi_bytes_sent - info.tcpi_bytes_retrans;
  return true;
}

// Built as a function-local static in the Transport constructor, so curl_global_init runs once per
// process, before the first handle exists, even when several threads create transports.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

Result<std::string> gzip(std::string_view in) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("gzip: cannot start the compressor");
  // deflateBound gives the worst-case size for this input, so a single deflate call with Z_FINISH
  // can complete. Any result but Z_STREAM_END is therefore an error and not a request for more
  // room.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error("gzip: compression failed");
  return out;
}

std::vector<std::string> Reply::values(std::string_view name) const {
  std::vector<std::string> out;
  std::string want = lower(name);
  for (const Header& h : headers)
    if (lower(h.name) == want) out.push_back(h.value);
  return out;
}

ProxyEnv ProxyEnv::from_environment() {
  return {env_any("HTTP_PROXY", "http_proxy"), env_any("HTTPS_PROXY", "https_proxy"),
          env_any("NO_PROXY", "no_proxy")};
}

// Loopback hosts go direct before the proxy variables are looked at, and NO_PROXY is searched only
// when a proxy would apply. Any scheme other than "https" takes the HTTP proxy. The brackets come
// off first because no_proxy_matches() compares against bare addresses.
std::string ProxyEnv::proxy_for(std::string_view scheme, std::string_view host_in, int port) const {
  std::string host = lower(host_in);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (is_loopback(host)) return {};
  const std::string& proxy = scheme == "https" ? https : http;
  if (proxy.empty()) return {};
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    // Without the npos case, comma + 1 would wrap to 0 and the last entry would be read over and
    // over.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && no_proxy_matches(entry, host, port)) return {};
  }
  return proxy;
}

// ---- handles ----

// One connection handle: a multi handle (whose connection cache keeps the
// connection between calls) with its one easy handle.
struct Transport::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::chrono::steady_clock::time_point idle_since;
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);  // closes the cached connections
  }
};

// What the callbacks of one attempt fill in.
struct Transport::Attempt {
  Reply reply;
  size_t max_bytes = 0;
  bool too_large = false;
  const std::function<Status(std::string_view)>* sink = nullptr;
  std::optional<Error> sink_error;
};

// The proxy variables and certificate paths are read here once; a later change of the environment
// does not affect this transport.
Transport::Transport(TransportConfig config) : config_(std::move(config)) {
  static CurlGlobal global;
  proxy_ = ProxyEnv::from_environment();
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) ca_file_ = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) ca_dir_ = d;
}

// The pool is emptied here and not left to member destruction: sockets_ is declared after idle_
// and would be destroyed first, while close_socket() still needs it. No round_trip() may be
// running any more.
Transport::~Transport() {
  std::vector<std::unique_ptr<Handle>> idle;
  {
    std::lock_guard lock(pool_mu_);
    idle.swap(idle_);
  }
  idle.clear();  // closes the connections, counting their last bytes
}

std::unique_ptr<Transport::Handle> Transport::take() {
  std::unique_ptr<Handle> h;
  // Expired handles are gathered here and destroyed after the lock is released, because closing
  // their connections runs the caller's on_rx and on_tx.
  std::vector<std::unique_ptr<Handle>> stale;
  {
    std::lock_guard lock(pool_mu_);
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
      // The most recently returned handle is tried first, as its connection is the likeliest to be
      // still open. Older handles are examined only when the newer ones have expired, so some may
      // stay pooled beyond the idle timeout.
      std::unique_ptr<Handle> last = std::move(idle_.back());
      idle_.pop_back();
      if (now - last->idle_since < config_.idle_timeout) {
        h = std::move(last);
        break;
      }
      stale.push_back(std::move(last));
    }
  }
  stale.clear();
  if (!h) h = std::make_unique<Handle>();
  return h;
}

void Transport::give_back(std::unique_ptr<Handle> h) {
  h->idle_since = std::chrono::steady_clock::now();
  // Declared outside the locked block, so a handle that exceeds max_idle is destroyed after
  // pool_mu_ is free again.
  std::unique_ptr<Handle> extra;
  {
    std::lock_guard lock(pool_mu_);
    if (idle_.size() < config_.max_idle)
      idle_.push_back(std::move(h));
    else
      extra = std::move(h);
  }
}

// Called by curl for each new socket. Registering it with zero counts lets count_sockets() report
// its bytes from the first one on. SOCK_CLOEXEC keeps the descriptor out of programs the process
// starts, and opened_ goes up before curl connects the socket.
int Transport::open_socket(void* self, int purpose, void* address) {
  auto* t = static_cast<Transport*>(self);
  auto* a = static_cast<curl_sockaddr*>(address);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  std::lock_guard lock(t->sockets_mu_);
  t->sockets_[fd] = Seen{};
  t->opened_.fetch_add(1);
  return fd;
}

// The last counts must be read while the descriptor is open. The entry is erased before the close,
// since the kernel may hand the same number to another thread's new socket right after it. The
// callbacks run without the lock.
int Transport::close_socket(void* self, int fd) {
  auto* t = static_cast<Transport*>(self);
  uint64_t rx = 0, tx = 0;
  {
    std::lock_guard lock(t->sockets_mu_);
    auto it = t->sockets_.find(fd);
    TcpCounts c;
    if (it != t->sockets_.end()) {
      if (tcp_counts(fd, &c)) {
        rx = c.rx - it->second.rx;
        tx = c.tx - it->second.tx;
      }
      t->sockets_.erase(it);
    }
  }
  ::close(fd);
  if (rx && t->config_.on_rx) t->config_.on_rx(rx);
  if (tx && t->config_.on_tx) t->config_.on_tx(tx);
  return 0;
}

// Walks the sockets of all handles, including those of calls running in parallel, so one call may
// report bytes that belong to another. The totals still add up, because `seen` moves under the
// lock: with 4000 seen and 4100 now, 100 is reported and 4100 remembered. A socket that cannot be
// read keeps its old mark.
void Transport::count_sockets() {
  uint64_t rx = 0, tx = 0;
  {
    std::lock_guard lock(sockets_mu_);
    for (auto& [fd, seen] : sockets_) {
      TcpCounts c;
      if (!tcp_counts(fd, &c)) continue;
      rx += c.rx - seen.rx;
      tx += c.tx - seen.tx;
      seen.rx = c.rx;
      seen.tx = c.tx;
    }
  }
  if (rx && config_.on_rx) config_.on_rx(rx);
  if (tx && config_.on_tx) config_.on_tx(tx);
}

namespace {

// Returning fewer bytes than were delivered makes curl end the transfer with a write error;
// perform() then finds the real cause in sink_error or too_large. The status line is already
// known, as headers arrive before the body. curl hands over decoded data, so max_bytes limits the
// unpacked size of a gzip reply.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Transport::Attempt*>(user);
  size_t bytes = size * n;
  if (a->sink != nullptr && *a->sink && a->reply.status_line.starts_with("2")) {
    Status st = (*a->sink)(std::string_view(data, bytes));
    if (st.ok()) return bytes;
    a->sink_error = st.error();
    return 0;
  }
  if (a->reply.body.size() + bytes > a->max_bytes) {
    a->too_large = true;
    return 0;  // aborts the transfer
  }
  a->reply.body.append(data, bytes);
  return bytes;
}

// Called once per header line. "HTTP/1.1 404 Not Found" leaves "404 Not Found" as the status line,
// and the blank line that ends the headers has no colon and is passed over. Splitting at the first
// colon keeps later ones in the value.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Transport::Attempt*>(user);
  size_t bytes = size * n;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a 100 Continue, say): start over.
    a->reply.headers.clear();
    size_t sp = line.find(' ');
    a->reply.status_line = sp == std::string_view::npos ? std::string() : std::string(trim(line.substr(sp + 1)));
    return bytes;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    a->reply.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return bytes;
}

}  // namespace

// Makes one attempt without following redirects: a target address goes to `redirect` and
// round_trip() decides about it. `redirect` is emptied only once a reply has come in.
Result<Reply> Transport::perform(const Context& ctx, Handle& h, const Request& request, const std::string& url,
                                 std::string* redirect) {
  CURL* e = h.easy;
  // Clears the options of the previous use, including pointers to that call's locals, but leaves
  // open connections alone.
  curl_easy_reset(e);
  Attempt attempt;
  attempt.max_bytes = config_.max_reply_bytes;
  attempt.sink = &request.body_sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Result<Origin> origin = origin_of(url);
  if (!origin) return origin.error();
  if (origin->scheme != "http" && origin->scheme != "https")
    return permanent("unsupported protocol scheme \"" + origin->scheme + "\"");
  // round_trip() keeps request.url at the first address and passes the current hop in `url`, so
  // this tells whether a redirect has left the origin. If the first address does not parse, the
  // origin headers are held back.
  Result<Origin> first = origin_of(request.url);
  bool same_origin = first && *first == *origin;

  curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned_headers(nullptr, curl_slist_free_all);
  auto add = [&](const Header& hd) {
    std::string line = hd.name + ": " + hd.value;
    headers = curl_slist_append(headers, line.c_str());
    // Appending to a list returns the same head, so the pointer must be released first; a plain
    // reset would free the list it is about to own.
    owned_headers.release();
    owned_headers.reset(headers);
  };
  for (const Header& hd : request.headers) add(hd);
  if (same_origin)
    for (const Header& hd : request.origin_headers) add(hd);
  // A header with nothing after the colon tells curl to leave it out, so no request waits for a
  // "100 Continue" before its body.
  add({"Expect", ""});

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // A timeout of 500 microseconds is cut to 0 here, which curl would read as no limit; the call
  // below then sends 1 ms instead.
  long timeout_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(config_.timeout).count());
  // No limit at all for a zero or negative timeout, as an unset one means.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms > 0 ? timeout_ms : (config_.timeout.count() > 0 ? 1L : 0L));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(config_.idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, config_.verify_peer ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, config_.verify_peer ? 2L : 0L);
  if (!ca_file_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
  if (!ca_dir_.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir_.c_str());
  int port = std::atoi(origin->port.c_str());
  std::string proxy = proxy_.proxy_for(origin->scheme, origin->host, port);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" turns curl's own lookup off
  // curl does not copy this list; owned_headers keeps it until perform() returns, after the
  // transfer has been taken off the multi handle.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &attempt);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &attempt);
  // The plus sign turns the lambda into a plain function pointer, which a variadic call such as
  // curl_easy_setopt needs.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, +[](void* self, curlsocktype purpose, curl_sockaddr* a) {
    return static_cast<curl_socket_t>(open_socket(self, purpose, a));
  });
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, +[](void* self, curl_socket_t fd) { return close_socket(self, fd); });
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  // A kept handle remembers the method of its last use: it is set anew.
  // A GET with a body (the metrics push) goes as a custom request.
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so the memory behind request.body must stay valid
    // for the whole call. The size is given separately, so the body may contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    // Setting post fields switches curl to POST; the custom request replaces the method word, so a
    // GET or DELETE keeps its name while carrying a body.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  // A stop wakes the poll below at once.
  CURLM* multi = h.multi;
  Context::CallbackId stop_id = ctx.on_cancel([multi] { curl_multi_wakeup(multi); });
  curl_multi_add_handle(multi, e);
  int running = 1;
  bool stopped = false;
  while (running) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (!running) break;
    // Tested between the transfer step and the wait. A stop that arrives after this test is not
    // lost: a wakeup sent before the poll makes that poll return at once.
    if (ctx.done()) {
      stopped = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
  // The callback holds the bare multi pointer, so it is removed before the handle can be pooled or
  // destroyed.
  ctx.remove(stop_id);
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left))
    if (m->msg == CURLMSG_DONE) code = m->data.result;
  curl_multi_remove_handle(multi, e);
  // Comes before the return for a stopped call, so the bytes of cancelled and failed attempts are
  // reported too.
  count_sockets();
  if (stopped) return cancelled_error();

  std::string where = request.method + " \"" + url + "\": ";
  if (code != CURLE_OK) {
    // An error of the sink or the size limit would otherwise show up as curl's generic write
    // error. The sink's error is marked permanent, the size error is not.
    if (attempt.sink_error) return permanent(where + attempt.sink_error->text());
    if (attempt.too_large) return Error(where + "reply body larger than " + std::to_string(attempt.max_bytes) + " bytes");
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    switch (code) {
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_ISSUER_ERROR:
        return permanent(where + reason);
      default:
        return Error(where + reason);
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  attempt.reply.status = status;
  if (attempt.reply.status_line.empty()) attempt.reply.status_line = std::to_string(status);
  // With following turned off, curl still resolves the Location header against the current
  // address, so `redirect` gets an absolute address. The text belongs to the handle and is copied
  // here.
  char* location = nullptr;
  redirect->clear();
  if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    *redirect = location;
  return std::move(attempt.reply);
}

// Runs perform() once per hop on a single handle. When an attempt fails, the handle is not given
// back but destroyed on return, so a connection in an unknown state is not reused.
Result<Reply> Transport::round_trip(const Context& ctx, const Request& request) {
  if (ctx.done()) return cancelled_error();
  for (const auto* list : {&request.headers, &request.origin_headers})
    for (const Header& h : *list)
      if (!header_is_valid(h)) return permanent("invalid header field for \"" + h.name + "\"");
  // A copy, because a redirect may change method, body and headers. The body is a view, so its
  // bytes are not copied.
  Request current = request;
  std::string url = request.url;
  std::unique_ptr<Handle> h = take();
  for (int hops = 0;; ++hops) {
    std::string redirect;
    Result<Reply> reply = perform(ctx, *h, current, url, &redirect);
    if (!reply || redirect.empty()) {
      if (reply) give_back(std::move(h));
      return reply;
    }
    // At hops = 9 the tenth redirect is still followed (10 > 10 is false); at hops = 10 the
    // eleventh is refused. One call thus sends at most 11 requests.
    if (hops + 1 > kMaxRedirects) {
      give_back(std::move(h));
      return permanent(current.method + " \"" + redirect + "\": stopped after 10 redirects");
    }
    Result<Origin> from = origin_of(url);
    Result<Origin> to = origin_of(redirect);
    if (!to) {
      give_back(std::move(h));
      return to.error();
    }
    if (from && from->scheme == "https" && to->scheme == "http") {
      give_back(std::move(h));
      return permanent(current.method + " \"" + redirect + "\": redirect from https to http refused");
    }
    long status = reply->status;
    if ((status == 301 || status == 302 || status == 303) && current.method != "GET" && current.method != "HEAD") {
      current.method = "GET";
      current.body = {};
      // The content type described a body that is no longer sent.
      std::erase_if(current.headers, [](const Header& hd) { return lower(hd.name) == "content-type"; });
    }
    url = redirect;
  }
}

}  // namespace jorvane::svc::http
