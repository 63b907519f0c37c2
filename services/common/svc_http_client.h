// The services' HTTP client transport, on libcurl: one round trip at a
// time per call, connections kept for reuse, bytes counted on the sockets.
//
// What it does for every round trip:
//   1. Takes an idle connection handle from the cache (at most `max_idle`
//      kept, each dropped after `idle_timeout` unused) or makes one.
//   2. Sends the request with "Accept-Encoding: gzip" and decodes a gzip
//      reply; waits on the handle until the reply is in, the attempt limit
//      `timeout` passes, or the call's `Context` stops (a stop ends the
//      wait at once and the result is "context canceled").
//   3. Follows redirects itself, at most 10: https to http is refused; the
//      request's `origin_headers` (credentials) go only to the scheme, host
//      and port of the first address; 301, 302 and 303 turn a POST into a
//      GET without body, 307 and 308 keep both.
//   4. Counts the bytes that went over each TCP connection, TLS records
//      included and retransmitted segments once (the kernel's counts of
//      the socket), and reports them to
//      `on_rx` / `on_tx` after each round trip and when a connection closes.
//
// Certificates are checked against the system store (SSL_CERT_FILE and
// SSL_CERT_DIR replace its file and directory) with the host name, unless
// `verify_peer` is false.  Proxies come from HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY (upper case first, then lower case), read once; loopback
// addresses never go through a proxy.
//
// Failures that a retry cannot mend (a bad certificate, an unsupported
// scheme, an invalid header, a redirect refused or beyond the limit) carry
// `kPermanentMark`.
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
#include <vector>

#include "svc_context.h"
#include "svc_error.h"

namespace jorvane::svc::http {

extern const ErrorMark kPermanentMark;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // GET, POST, DELETE, ...
  std::string url;
  std::vector<Header> headers;
  std::vector<Header> origin_headers;  // only to the first address's origin
  std::string_view body;               // sent as is (POST and the like, a GET too)
  // When set, the body of a 2xx reply goes here piece by piece instead of
  // into `Reply::body` (other replies keep theirs, bounded as usual); an
  // error of the sink ends the attempt with that error.
  std::function<Status(std::string_view)> body_sink;
};

struct Reply {
  long status = 0;
  std::string status_line;  // "500 Internal Server Error"
  std::vector<Header> headers;
  std::string body;
  // Values of a header (names compared without case), in order.
  std::vector<std::string> values(std::string_view name) const;
};

struct TransportConfig {
  bool verify_peer = true;
  std::chrono::nanoseconds timeout = std::chrono::seconds(300);  // one attempt
  size_t max_idle = 10;
  std::chrono::seconds idle_timeout{300};
  size_t max_reply_bytes = 256u << 20;  // a larger reply fails the attempt
  std::function<void(uint64_t)> on_rx;  // bytes read from sockets
  std::function<void(uint64_t)> on_tx;  // bytes written to sockets
};

// `in` compressed as gzip at the default level.
Result<std::string> gzip(std::string_view in);

// The proxy settings of the environment and the choice they make.
struct ProxyEnv {
  std::string http;
  std::string https;
  std::string no_proxy;
  static ProxyEnv from_environment();
  // The proxy address for a request, empty for a direct connection.
  std::string proxy_for(std::string_view scheme, std::string_view host, int port) const;
};

class Transport {
 public:
  explicit Transport(TransportConfig config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Result<Reply> round_trip(const Context& ctx, const Request& request);
  // TCP connections opened so far.
  uint64_t connections_opened() const { return opened_.load(); }
  struct Attempt;  // what one attempt's callbacks fill in

 private:
  struct Handle;
  std::unique_ptr<Handle> take();
  void give_back(std::unique_ptr<Handle> h);
  Result<Reply> perform(const Context& ctx, Handle& h, const Request& request, const std::string& url,
                        std::string* redirect);
  void count_sockets();
  static int open_socket(void* self, int purpose, void* address);
  static int close_socket(void* self, int fd);

  TransportConfig config_;
  ProxyEnv proxy_;
  std::string ca_file_;
  std::string ca_dir_;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
  std::mutex sockets_mu_;
  struct Seen {
    uint64_t rx = 0;
    uint64_t tx = 0;
  };
  std::map<int, Seen> sockets_;
  std::atomic<uint64_t> opened_{0};
};

}  // namespace jorvane::svc::http
