// The side-endpoint HTTP server (see svc_http_server.h).
#include "svc_http_server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace jorvane::svc::httpd {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;

namespace {

constexpr uint32_t kHeadLimit = 8192;
constexpr uint64_t kBodyLimit = 65536;
// Restarted for each request read, each whole reply and each streamed chunk, so a long stream may
// last longer in total. It also limits how long an idle kept connection waits for its next
// request.
constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr char kNotFound[] = "404 page not found\n";

// Values other than "tcp4" and "tcp6" accept both address families.
bool matches(const tcp::endpoint& e, const std::string& protocol) {
  if (protocol == "tcp4") return e.address().is_v4();
  if (protocol == "tcp6") return e.address().is_v6();
  return true;
}

}  // namespace

// Splits at the last colon: "[::1]:8080" gives "::1" and 8080, and ":9090" gives an empty host,
// which listen() takes as all addresses.
Result<std::pair<std::string, uint16_t>> split_host_port(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port_text = address.substr(colon + 1);
  // Five digits at most keep std::stoul from throwing on overflow; 99999 gets through here and is
  // refused by the range test below.
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
    return Error("address " + address + ": invalid port");
  unsigned long port = std::stoul(port_text);
  if (port > 65535) return Error("address " + address + ": invalid port");
  return std::make_pair(host, static_cast<uint16_t>(port));
}

Server::Server(Logger log) : log_(std::move(log)), acceptor_(io_) {}

Server::~Server() { stop(); }

void Server::route(std::string path, Handler handler) { exact_[std::move(path)] = std::move(handler); }

void Server::prefix_route(std::string prefix, Handler handler) {
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

// An exact path wins over the prefixes, which are tried in the order they were added, so a longer
// prefix must be added before a shorter one that covers it. The lookup runs on the server thread
// without a lock, so routes have to be in place before start().
const Handler* Server::find(const std::string& path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& [prefix, handler] : prefixes_)
    if (path.compare(0, prefix.size(), prefix) == 0) return &handler;
  return nullptr;
}

Status Server::listen(const std::string& address, const std::string& protocol) {
  Result<std::pair<std::string, uint16_t>> hp = split_host_port(address);
  if (!hp.ok()) return hp.error();
  error_code ec;
  tcp::endpoint chosen;
  bool found = false;
  if (hp->first.empty()) {
    // For ":8080" with "tcp" this is the IPv6 wildcard, and v6_only is turned off below so that
    // the one socket takes IPv4 clients as well. "tcp6" turns v6_only on.
    chosen = tcp::endpoint(protocol == "tcp4" ? tcp::v4() : tcp::v6(), hp->second);
    found = true;
  } else {
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(hp->first, std::to_string(hp->second), tcp::resolver::passive, ec);
    if (ec) return Error("listen " + protocol + " " + address + ": " + ec.message());
    for (const auto& r : results) {
      if (!matches(r.endpoint(), protocol)) continue;
      chosen = r.endpoint();
      found = true;
      break;
    }
  }
  if (!found) return Error("listen " + protocol + " " + address + ": address does not match the protocol");
  // Each step runs only if those before it succeeded, so `ec` keeps the first failure for the
  // message. The v6_only option has to be set before bind.
  acceptor_.open(chosen.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && chosen.address().is_v6() && hp->first.empty())
    acceptor_.set_option(asio::ip::v6_only(protocol == "tcp6"), ec);
  if (!ec) acceptor_.bind(chosen, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // Asked back from the socket because port 0 lets the kernel choose the real port.
  if (!ec) bound_ = acceptor_.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return Error("listen " + protocol + " " + address + ": " + ec.message());
  }
  return Status::success();
}

// The accept loop is queued before the thread starts; otherwise run() could find no work and
// return at once. Sessions and handlers share this thread, so a slow handler holds up the other
// connections.
void Server::start() {
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

// Open sessions are dropped, not finished. A second call finds nothing to join, which lets the
// destructor call it again. A handler must not call it, as the thread would join itself.
void Server::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

awaitable<void> Server::accept_loop() {
  while (acceptor_.is_open()) {
    error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(redirect(ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

awaitable<void> Server::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests: bytes read past the end of one request belong to the next one on the
  // same connection. The parser, in contrast, is made anew because it takes a single message.
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIoTimeout);
    error_code ec;
    co_await http::async_read(stream, buffer, parser, redirect(ec));
    // Ends the session without a reply, whether the client closed, the timeout passed or a size
    // limit was exceeded.
    if (ec) break;
    const auto& req = parser.get();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    // "/metrics?x=1" gives "/metrics"; without a question mark find() returns npos and the whole
    // target is the path.
    request.path = request.target.substr(0, request.target.find('?'));
    bool keep_alive = req.keep_alive();

    Response answer;
    if (const Handler* h = find(request.path)) {
      try {
        answer = (*h)(request);
      } catch (const std::exception& e) {
        log_.error("HTTP handler failed").str("path", request.path).str("error", e.what()).send();
        answer = Response::text(500, "internal error\n");
      }
    } else {
      answer = Response::text(404, kNotFound);
    }

    http::response<http::string_body> head;
    head.version(11);
    head.result(static_cast<unsigned>(answer.status));
    if (answer.status != 204) head.set(http::field::content_type, answer.content_type);
    head.keep_alive(keep_alive);
    stream.expires_after(kIoTimeout);
    if (!answer.stream) {
      head.body() = std::move(answer.body);
      // Sets Content-Length from the body, which a kept connection needs to tell where the reply
      // ends.
      head.prepare_payload();
      co_await http::async_write(stream, head, redirect(ec));
    } else {
      head.chunked(true);
      http::response_serializer<http::string_body> sr(head);
      co_await http::async_write_header(stream, sr, redirect(ec));
      std::string chunk;
      bool more = true;
      while (!ec && more) {
        chunk.clear();
        more = answer.stream(chunk);
        // A chunk of length zero would mark the end of the body, so an empty piece is skipped. The
        // last piece may come together with `more` being false and is still written.
        if (chunk.empty()) continue;
        stream.expires_after(kIoTimeout);
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)), redirect(ec));
      }
      if (!ec) co_await asio::async_write(stream, http::make_chunk_last(), redirect(ec));
    }
    if (ec || !keep_alive) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace jorvane::svc::httpd
