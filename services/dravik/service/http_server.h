// dravik's HTTP/1.1 listener on Boost.Beast: plain or TLS, a pool of
// threads, the handler behind an atomic reference, bounded heads and
// bodies, per-address connection limits and a graceful shutdown.
//
// Per connection, one coroutine on a strand of its own:
//   1. wait for the first bytes of a request (the read timeout bounds the
//      wait and the whole request);
//   2. read the head (at most `head_limit` bytes) and the body (at most
//      `max_body` bytes, checked against Content-Length before anything is
//      allocated), answering "Expect: 100-continue";
//   3. a request that cannot be read or parsed goes to the error handler
//      and its answer closes the connection; a read timed out after some
//      bytes is reported to it too, but nothing can be answered;
//   4. call the handler, write its answer within the write timeout;
//   5. close when keep-alive is off, the client asked, the answer says so,
//      `max_requests_per_conn` is reached, or the server is shutting down.
// `Shutdown` stops accepting, closes the connections waiting for a request
// and waits, checking every 100 ms, until every other one has finished.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "svc_asio.h"
#include "svc_error.h"
#include "web.h"

namespace jorvane::dravik::web {

struct ServerOptions {
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(5);
  size_t head_limit = 8192;
  size_t write_buffer = 8192;
  uint64_t max_body = 4194304;
  bool disable_keepalive = false;
  int64_t max_conns_per_ip = 0;
  int64_t max_requests_per_conn = 0;
  int threads = 0;  // 0: one per core, at most 16
  // Fills the answer of a request that could not be read or parsed.
  std::function<void(RequestContext&, const svc::Error&)> error_handler;
  // The server's own error reports.
  std::function<void(std::string_view)> error_log;
  std::shared_ptr<svc::ssl::context> tls;  // set: serve TLS
};

class HttpServer {
 public:
  HttpServer(ServerOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Replaces the handler: a request reads one complete handler, old or new.
  void SetHandler(Handler handler);
  // Binds "host:port" (port 0 picks a free one).
  svc::Status Listen(const std::string& address);
  uint16_t port() const { return port_; }
  // Serves until Shutdown (success) or a failure of the listener.
  svc::Status Serve();
  svc::Status ListenAndServe(const std::string& address);
  // Graceful stop; Serve returns once it is done.
  svc::Status Shutdown();

  struct Connection;

 private:
  svc::awaitable<void> accept_loop();
  template <class Stream>
  svc::awaitable<void> session(Stream& stream, std::shared_ptr<Connection> conn);
  svc::awaitable<void> start_session(svc::tcp::socket socket);
  template <class Stream>
  svc::awaitable<void> refuse(Stream& stream, std::string client);
  template <class Stream>
  svc::awaitable<bool> write_answer(Stream& stream, RequestContext& ctx, bool keep_alive);
  template <class Stream>
  svc::awaitable<void> drain(Stream& stream);
  void release(const std::shared_ptr<Connection>& conn);

  ServerOptions options_;
  std::shared_ptr<const Handler> handler_;
  svc::asio::io_context ioc_;
  svc::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::map<std::string, int64_t> per_ip_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::optional<svc::Error> failure_;
};

// "host:port" into its parts; an error names the text.
svc::Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& address);

}  // namespace jorvane::dravik::web
