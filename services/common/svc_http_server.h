// A small HTTP/1.1 server for the services' side endpoints (metrics,
// health, profiling, debugging), on Boost.Beast, with a thread of its own.
//
// Routes match the request path (the target without its query) exactly, or
// by prefix for routes added with `prefix_route`; every method is served.
// An unknown path answers 404 "404 page not found".  A handler answers
// either a whole body, or a stream of chunks (sent with chunked transfer
// encoding as they are produced, so a large answer is never held at once).
//
// Per connection: keep-alive as the client asks; a request head of at most
// 8 KiB and a body of at most 64 KiB (read and dropped); the whole request
// and each write within 30 s; requests one after another.  Handlers run on
// the server's thread, one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "svc_asio.h"
#include "svc_error.h"
#include "svc_log.h"

namespace jorvane::svc::httpd {

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // target without the query
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // When set, the body is streamed instead: called until it returns false,
  // each call appending the next piece to `chunk` (a call may append
  // nothing).
  std::function<bool(std::string& chunk)> stream;

  static Response text(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

using Handler = std::function<Response(const Request&)>;

// "host:port" split; an empty host means every interface.  IPv6 hosts may
// be bracketed.
Result<std::pair<std::string, uint16_t>> split_host_port(const std::string& address);

class Server {
 public:
  explicit Server(Logger log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before start().
  void route(std::string path, Handler handler);
  void prefix_route(std::string prefix, Handler handler);

  // Binds "host:port" for "tcp", "tcp4" or "tcp6" (port 0 picks a free one);
  // a host name is resolved and its first address of the protocol taken.
  Status listen(const std::string& address, const std::string& protocol = "tcp");
  tcp::endpoint local_endpoint() const { return bound_; }
  // Serves on the server's thread until stop().
  void start();
  void stop();

 private:
  awaitable<void> accept_loop();
  awaitable<void> session(tcp::socket socket);
  const Handler* find(const std::string& path) const;

  Logger log_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint bound_;
  std::map<std::string, Handler> exact_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
  std::thread thread_;
};

}  // namespace jorvane::svc::httpd
