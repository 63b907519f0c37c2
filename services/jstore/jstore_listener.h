// Listening endpoints of the store: address resolution for a protocol, the
// plain and TLS accept loops, and the hooks applied to accepted sockets.
//
//   address "host:port" + protocol (tcp | tcp4 | tcp6)
//        |  resolve_listen_ips: empty host -> one all-interfaces address;
//        |  else every address of the host that fits the protocol
//        v
//   Listener (one per address) --open()--> listening, registered
//        |  accept loop: hooks(socket), count, hand to the connection task
//        v
//   close() at shutdown, in the order the listeners were opened
//
// "tcp4" takes IPv4 addresses, IPv4-mapped IPv6 ones included; "tcp6" takes
// IPv6 addresses that are not IPv4-mapped; "tcp" takes every address.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "svc_asio.h"
#include "svc_error.h"
#include "svc_log.h"

namespace jorvane::jstore {

using svc::tcp;

// Splits "host:port" ("[v6]:port" for IPv6 literals).
svc::Result<std::pair<std::string, std::string>> split_host_port(const std::string& address);

bool ip_matches_protocol(const svc::asio::ip::address& ip, const std::string& protocol);

// The addresses to listen on (see the diagram); `log` gets a debug line for
// every address left out.
svc::Result<std::vector<tcp::endpoint>> resolve_listen_ips(const std::string& protocol, const std::string& address,
                                                           const svc::Logger& log);

// Applied to every accepted socket before its connection task starts.
struct SocketHooks {
  std::function<void(tcp::socket&)> on_read_buffer = [](tcp::socket&) {};
  std::function<void(tcp::socket&)> on_write_buffer = [](tcp::socket&) {};
};

// One listening socket and its accept loop.  `kind` is "TCP" or "TLS".
class Listener {
 public:
  using Accepted = std::function<void(tcp::socket)>;

  Listener(svc::asio::io_context& io, std::string kind, tcp::endpoint endpoint, std::string protocol,
           svc::Logger log);

  // Binds and listens; the error is the system's text.
  svc::Status open();
  // Starts the accept loop: every accepted socket goes through `hooks`
  // then to `accepted`.  Accept errors are logged with `accept_error_text`
  // and accepting goes on.
  void start(SocketHooks hooks, Accepted accepted, std::string accept_error_text);
  // Stops accepting; the loop ends quietly.
  svc::Status close();

  const std::string& kind() const { return kind_; }
  const std::string& protocol() const { return protocol_; }
  // The bound address (the system's choice of port when 0 was asked).
  tcp::endpoint local_endpoint() const { return bound_; }
  std::string address_text() const;

 private:
  svc::awaitable<void> accept_loop(SocketHooks hooks, Accepted accepted, std::string accept_error_text);

  svc::asio::io_context& io_;
  std::string kind_;
  tcp::endpoint endpoint_;
  tcp::endpoint bound_;
  std::string protocol_;
  svc::Logger log_;
  tcp::acceptor acceptor_;
  bool closed_ = false;
};

std::string endpoint_text(const tcp::endpoint& e);

// The listeners of the service, in the order they were opened.
class ListenerRegistry {
 public:
  void add(std::shared_ptr<Listener> listener);
  // Closes every listener in the order they were opened; the errors are
  // collected.
  svc::Status close_all(const svc::Logger& log);
  std::vector<std::shared_ptr<Listener>> snapshot() const;

 private:
  mutable std::mutex mu_;  // listenersLock
  std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace jorvane::jstore
