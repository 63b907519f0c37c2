// A small local HTTP listener for what a service shows about itself (its
// metrics text, a status page): one request per connection, answered by a
// function of the request's path, one connection at a time.  The request
// head is read for at most 5 s and 8 KiB; the query is cut off the path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "svc_context.h"
#include "svc_error.h"

namespace jorvane::svc::http {

struct LocalAnswer {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};
// The not-found answer every unknown path gets.
LocalAnswer not_found_answer();

class LocalServer {
 public:
  using Handler = std::function<LocalAnswer(std::string_view path)>;
  // Binds "host:port" ("[v6]:port", ":port" for every address); the error
  // reads "listen tcp <address>: <reason>".
  static Result<std::unique_ptr<LocalServer>> listen(const std::string& address);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The bound port (the one chosen when the address asked for port 0).
  int port() const { return port_; }
  // Whether the bound address is a loopback one.
  bool loopback() const { return loopback_; }
  // Serves until `ctx` ends.
  Status serve(const Context& ctx, const Handler& handler);

 private:
  LocalServer(int fd, int port, bool loopback) : fd_(fd), port_(port), loopback_(loopback) {}
  int fd_;
  int port_;
  bool loopback_;
};

}  // namespace jorvane::svc::http
