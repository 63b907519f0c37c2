// Listening endpoints (see jstore_listener.h).
#include "jstore_listener.h"

#include <charconv>

namespace jorvane::jstore {

namespace asio = svc::asio;
using svc::Error;
using svc::Result;
using svc::Status;

// Turns a configured address into listening sockets and accepts connections on them.
// resolve_listen_ips splits the text, checks the port and returns distinct endpoints that fit the
// protocol, each of which can back one Listener. A Listener has to be opened before start() spawns
// its accept loop as a coroutine on the io_context; accepted sockets pass the hooks and go to the
// caller's callback. ListenerRegistry holds the listeners behind a mutex and closes them in the
// order they were added.
Result<std::pair<std::string, std::string>> split_host_port(const std::string& address) {
  auto fail = [&](const char* why) { return Error(svc::format_text("address %s: %s", {address, why})); };
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port starts at index 6.
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    // The split is at the last colon, so a colon left in the host means an IPv6 literal without
    // brackets: "::1:80" is refused here.
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  // Catches stray brackets that both branches let through, such as "a]:80" or "[[::1]:80". An
  // empty host or port is not an error at this level.
  if (host.find_first_of("[]") != std::string::npos || port.find_first_of("[]") != std::string::npos)
    return fail("unexpected '[' or ']' in address");
  return std::make_pair(host, port);
}

bool ip_matches_protocol(const asio::ip::address& ip, const std::string& protocol) {
  bool v4 = ip.is_v4() || (ip.is_v6() && ip.to_v6().is_v4_mapped());
  if (protocol == "tcp4") return v4;
  if (protocol == "tcp6") return !v4;
  return true;
}

Result<std::vector<tcp::endpoint>> resolve_listen_ips(const std::string& protocol, const std::string& address,
                                                      const svc::Logger& log) {
  Result<std::pair<std::string, std::string>> hp = split_host_port(address);
  if (!hp.ok()) return hp.error();
  const auto& [host, port_text] = *hp;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text has to be a number that fits 16 bits: "80x" stops before the end and "70000" is
  // out of range. "0" passes and leaves the choice of port to the system.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size())
    return Error(svc::format_text("address %s: invalid port", {address}));
  // An empty host needs no lookup. For "tcp" the IPv6 any-address is returned, and open() decides
  // whether it also serves IPv4.
  if (host.empty()) {
    asio::ip::address any = protocol == "tcp4" ? asio::ip::address(asio::ip::address_v4::any())
                                               : asio::ip::address(asio::ip::address_v6::any());
    return std::vector<tcp::endpoint>{tcp::endpoint(any, port)};
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code rec;
  // A synchronous lookup that blocks the calling thread. The service name is left empty because
  // the port is already parsed and is added to each result below.
  auto results = resolver.resolve(host, "", asio::ip::resolver_base::flags(), rec);
  if (rec) return Error(svc::format_text("lookup %s: %s", {host, rec.message()}));
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) {
    asio::ip::address ip = r.endpoint().address();
    bool seen = false;
    // A lookup may return the same address more than once, and a second listener on the same
    // address and port would clash with the first.
    for (const tcp::endpoint& e : out) seen = seen || e.address() == ip;
    if (seen) continue;
    if (!ip_matches_protocol(ip, protocol)) {
      log.debug(svc::format_text("%s IP address does not match %s protocol", {ip.to_string(), protocol})).send();
      continue;
    }
    out.emplace_back(ip, port);
  }
  // A successful result therefore holds at least one endpoint.
  if (out.empty()) return Error("address does not match the protocol");
  return out;
}

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

Listener::Listener(asio::io_context& io, std::string kind, tcp::endpoint endpoint, std::string protocol,
                   svc::Logger log)
    : io_(io), kind_(std::move(kind)), endpoint_(endpoint), protocol_(std::move(protocol)), log_(std::move(log)),
      acceptor_(io) {}

// Every step runs only while ec is clear, so the first failure skips the rest and reaches the
// single error exit with its cause intact.
Status Listener::open() {
  boost::system::error_code ec;
  acceptor_.open(endpoint_.protocol(), ec);
  // All interfaces for "tcp" on a host without IPv6: the IPv4 ones.
  if (ec == asio::error::address_family_not_supported && protocol_ == "tcp" &&
      endpoint_.address().is_unspecified()) {
    // endpoint_ itself is rewritten, so the later bind and any error text use the IPv4 address
    // too.
    endpoint_ = tcp::endpoint(asio::ip::address_v4::any(), endpoint_.port());
    acceptor_.open(endpoint_.protocol(), ec);
  }
  // The socket options have to be set before the bind. This one lets a restarted service bind
  // while old connections on the port are still in TIME_WAIT.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  // "tcp" on the all-interfaces IPv6 address also takes IPv4 connections.
  if (!ec && endpoint_.address().is_v6() && endpoint_.address().is_unspecified())
    acceptor_.set_option(asio::ip::v6_only(protocol_ == "tcp6"), ec);
  if (!ec) acceptor_.bind(endpoint_, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) bound_ = acceptor_.local_endpoint(ec);
  if (ec) {
    // The close gets its own error code so that ec keeps the original cause for the message.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return Error(svc::format_text("listen %s %s: %s", {protocol_, endpoint_text(endpoint_), ec.message()}));
  }
  return Status::success();
}

std::string Listener::address_text() const { return endpoint_text(bound_); }

// The loop is detached and uses this object's members, so the Listener has to stay alive until the
// loop has ended.
void Listener::start(SocketHooks hooks, Accepted accepted, std::string accept_error_text) {
  asio::co_spawn(io_, accept_loop(std::move(hooks), std::move(accepted), std::move(accept_error_text)),
                 asio::detached);
}

// The parameters are taken by value because they live on in the coroutine frame after start() has
// returned; references would dangle.
svc::awaitable<void> Listener::accept_loop(SocketHooks hooks, Accepted accepted, std::string accept_error_text) {
  while (!closed_) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(svc::redirect(ec));
    // Tested before ec, because close() makes the pending accept finish with an error that should
    // not be logged. A socket accepted at that same moment is dropped.
    if (closed_) break;
    if (ec) {
      log_.error(accept_error_text).str("error", ec.message()).send();
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        // Out of descriptors or memory: back off a moment instead of spinning.
        asio::steady_timer pause(io_, std::chrono::milliseconds(100));
        // The wait may overwrite ec, which has already been logged and is declared afresh on the
        // next turn.
        co_await pause.async_wait(svc::redirect(ec));
      }
      continue;
    }
    hooks.on_read_buffer(socket);
    hooks.on_write_buffer(socket);
    accepted(std::move(socket));
  }
}

Status Listener::close() {
  // Set before the acceptor is closed, so that the loop finds the flag when the aborted accept
  // wakes it.
  closed_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  if (ec) return Error(svc::format_text("close %s: %s", {address_text(), ec.message()}));
  return Status::success();
}

void ListenerRegistry::add(std::shared_ptr<Listener> listener) {
  std::lock_guard<std::mutex> lock(mu_);
  listeners_.push_back(std::move(listener));
}

Status ListenerRegistry::close_all(const svc::Logger& log) {
  // Works on a copy, so the registry's mutex is not held while sockets close. One failure does not
  // keep the remaining listeners from being closed.
  std::vector<std::shared_ptr<Listener>> all = snapshot();
  std::vector<Error> errors;
  for (const auto& l : all) {
    Status s = l->close();
    if (!s.ok()) {
      errors.push_back(s.error());
      continue;
    }
    log.debug("Listener closed").str("kind", l->kind()).str("address", l->address_text()).send();
  }
  if (!errors.empty()) return Error::join(errors);
  return Status::success();
}

std::vector<std::shared_ptr<Listener>> ListenerRegistry::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listeners_;
}

}  // namespace jorvane::jstore
