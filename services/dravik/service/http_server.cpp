// dravik's HTTP/1.1 listener (see http_server.h).
#include "http_server.h"

#include "web_read.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>

namespace jorvane::dravik::web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using svc::awaitable;
using svc::redirect;
using svc::tcp;
using error_code = boost::system::error_code;

// Shared record of one connection, through which Shutdown reaches a running session. start_session
// creates it and lists it in conns_, the session keeps `idle` current, and release takes it off
// the list. Shutdown posts to `strand` rather than touching the socket itself, so its work never
// overlaps with the session's own steps.
struct HttpServer::Connection {
  svc::asio::any_io_executor strand;
  tcp::socket* socket = nullptr;  // while the session runs; touched on the strand only
  // True while no request is in progress, including before the first one; Shutdown cuts only idle
  // connections.
  bool idle = true;
  std::string ip;
  bool counted = false;  // holds a place in the per-address count
};

namespace {

constexpr size_t kFirstRead = 4096;
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr auto kTLSCloseTime = std::chrono::seconds(1);
constexpr auto kShutdownPoll = std::chrono::milliseconds(100);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The overloads for plain and TLS streams let the session templates below reach the TCP socket and
// its timer without knowing which kind they hold.
tcp::socket& lowest_socket(beast::tcp_stream& s) { return s.socket(); }
tcp::socket& lowest_socket(beast::ssl_stream<beast::tcp_stream>& s) { return beast::get_lowest_layer(s).socket(); }

beast::tcp_stream& tcp_layer(beast::tcp_stream& s) { return s; }
beast::tcp_stream& tcp_layer(beast::ssl_stream<beast::tcp_stream>& s) { return beast::get_lowest_layer(s); }

// Moves the body out of `r`, so a response can be sent once. Status 0 stands for 200, and a 204
// gets no content type because it has no body.
http::response<http::string_body> to_beast(Response& r, bool keep_alive) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(r.status == 0 ? 200 : r.status));
  if (r.status != 204) res.set(http::field::content_type, r.content_type.value_or(std::string(kContentTypeText)));
  // insert keeps repeated names as separate fields, where set would leave only the last one.
  for (const auto& h : r.headers) res.insert(h.name, h.value);
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  // Has to follow the body assignment, because it derives the Content-Length from the body's size.
  res.prepare_payload();
  return res;
}

// Errors meaning that the peer has gone or the socket was closed or cancelled here, so that no
// answer can be delivered.
bool is_error_close(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == svc::asio::error::eof ||
         ec == svc::asio::error::connection_reset || ec == svc::asio::error::operation_aborted ||
         ec == svc::asio::error::bad_descriptor || ec == svc::ssl::error::stream_truncated;
}

}  // namespace

// The last colon separates the port, and brackets around an IPv6 host are removed: "[::1]:8080"
// gives "::1" and 8080. An empty host, as in ":8080", is allowed; Listen takes it as every IPv4
// address.
svc::Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return svc::Error("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port_text = address.substr(colon + 1);
  unsigned long port = 0;
  // The order matters: the length and digit tests run first, so stoul sees one to five digits and
  // can neither throw nor overflow. "70000" passes them and fails the range check.
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(port_text)) > 65535)
    return svc::Error("address " + address + ": invalid port");
  return std::make_pair(host, static_cast<uint16_t>(port));
}

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::make_shared<const Handler>(std::move(handler))), acceptor_(ioc_) {}

HttpServer::~HttpServer() {
  ioc_.stop();
}

// May be called while requests are running. Sessions load the pointer once per request, so a
// request under way finishes with the handler it started with.
void HttpServer::SetHandler(Handler handler) {
  std::atomic_store(&handler_, std::shared_ptr<const Handler>(std::make_shared<const Handler>(std::move(handler))));
}

svc::Status HttpServer::Listen(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  auto [host, port] = *hp;
  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), port);
  } else {
    auto ip = svc::asio::ip::make_address(host, ec);
    // Not a literal address, so the host is looked up by name. The lookup blocks, and only the
    // first address found is used.
    if (ec) {
      tcp::resolver resolver(ioc_);
      auto found = resolver.resolve(host, std::to_string(port), ec);
      if (ec || found.empty()) return svc::Error("listen tcp " + address + ": lookup " + host + ": " + ec.message());
      endpoint = found.begin()->endpoint();
    } else {
      endpoint = tcp::endpoint(ip, port);
    }
  }
  auto fail = [&](std::string_view step) {
    return svc::Error("listen tcp " + address + ": " + std::string(step) + ": " + ec.message());
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor_.listen(svc::asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Read back from the socket because for port 0 the system picks a free one.
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

svc::Status HttpServer::ListenAndServe(const std::string& address) {
  if (auto st = Listen(address); !st) return st;
  return Serve();
}

// Blocks until Shutdown has finished. Listen must have succeeded first, as the accept loop needs
// the open acceptor.
svc::Status HttpServer::Serve() {
  svc::asio::co_spawn(ioc_, accept_loop(), svc::asio::detached);
  // Keeps run() from returning in the worker threads when there is momentarily nothing to do.
  auto guard = svc::asio::make_work_guard(ioc_);
  // Without a configured number there is one thread per hardware thread, held between 2 and 16: 64
  // gives 16, and an unknown count, reported as 0, gives 2.
  int n = options_.threads > 0 ? options_.threads
                               : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([this] { ioc_.run(); });
  {
    std::unique_lock lock(done_mu_);
    done_cv_.wait(lock, [&] { return done_; });
  }
  guard.reset();
  ioc_.stop();
  for (auto& t : threads) t.join();
  std::lock_guard lock(done_mu_);
  if (failure_) return *failure_;
  return {};
}

// Waits for open connections without a time limit: requests in progress are answered, idle
// connections are cut. The worker threads of Serve must be running, since they carry out the
// posted work.
svc::Status HttpServer::Shutdown() {
  // Set before anything is closed, so that the accept loop and the sessions see it when they wake
  // up.
  stopping_ = true;
  svc::asio::post(ioc_, [this] {
    error_code ec;
    acceptor_.close(ec);
  });
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Repeated on every round, because a connection that is busy now may be idle at the next
      // one. The handler holds its own reference to the record and checks `socket` for null, as
      // the session may have ended in the meantime.
      for (const auto& c : conns_) {
        svc::asio::post(c->strand, [c] {
          if (c->idle && c->socket != nullptr) {
            error_code ec;
            c->socket->cancel(ec);
            c->socket->shutdown(tcp::socket::shutdown_both, ec);
          }
        });
      }
      if (conns_.empty()) break;
    }
    std::this_thread::sleep_for(kShutdownPoll);
  }
  std::lock_guard lock(done_mu_);
  done_ = true;
  done_cv_.notify_all();
  return {};
}

awaitable<void> HttpServer::accept_loop() {
  for (;;) {
    error_code ec;
    // Each socket gets a strand of its own, so the steps of one session never run at the same time
    // although several threads serve the context.
    tcp::socket socket(svc::asio::make_strand(ioc_));
    co_await acceptor_.async_accept(socket, redirect(ec));
    if (stopping_) co_return;
    if (ec) {
      if (ec == svc::asio::error::operation_aborted || ec == svc::asio::error::bad_descriptor) co_return;
      if (options_.error_log) options_.error_log("http: Accept error: " + ec.message());
      // When the process is out of descriptors, accept would fail again at once; the pause keeps
      // the loop from spinning until some are freed.
      if (ec == svc::asio::error::no_descriptors) {
        svc::asio::steady_timer pause(ioc_, std::chrono::milliseconds(50));
        co_await pause.async_wait(redirect(ec));
      }
      continue;
    }
    // Fetched before the call below, which moves the socket away.
    auto executor = socket.get_executor();
    svc::asio::co_spawn(executor, start_session(std::move(socket)), svc::asio::detached);
  }
}

void HttpServer::release(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  std::erase(conns_, conn);
  // Refused connections were never counted, so they must not lower the number. Entries that reach
  // zero are removed, which keeps the map to addresses with open connections.
  if (conn->counted) {
    auto it = per_ip_.find(conn->ip);
    if (it != per_ip_.end() && --it->second <= 0) per_ip_.erase(it);
  }
}

awaitable<void> HttpServer::start_session(tcp::socket socket) {
  auto conn = std::make_shared<Connection>();
  conn->strand = socket.get_executor();
  error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  conn->ip = remote.address().to_string();
  bool over = false;
  {
    // Check and increment share one lock, so two simultaneous connections cannot both take the
    // last place. With a limit of 2, the third finds n at 2 and is refused; it is still listed in
    // conns_, so Shutdown waits for it too.
    std::lock_guard lock(mu_);
    conns_.push_back(conn);
    if (options_.max_conns_per_ip > 0) {
      int64_t& n = per_ip_[conn->ip];
      if (n >= options_.max_conns_per_ip) {
        over = true;
      } else {
        ++n;
        conn->counted = true;
      }
    }
  }
  std::string client = conn->ip + ":" + std::to_string(remote.port());
  try {
    if (options_.tls) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *options_.tls);
      conn->socket = &lowest_socket(stream);
      tcp_layer(stream).expires_after(options_.read_timeout);
      co_await stream.async_handshake(svc::ssl::stream_base::server, redirect(ec));
      if (!ec) {
        // Refusals also wait for the handshake, because the client can read the answer only over
        // the finished TLS session.
        if (over) co_await refuse(stream, client);
        else co_await session(stream, conn);
        // The closing exchange needs the peer's cooperation, so it gets a short deadline of its
        // own.
        tcp_layer(stream).expires_after(kTLSCloseTime);
        co_await stream.async_shutdown(redirect(ec));
      }
      // Cleared while the stream still exists; otherwise a handler posted by Shutdown could use a
      // pointer to a destroyed socket.
      conn->socket = nullptr;
    } else {
      beast::tcp_stream stream(std::move(socket));
      conn->socket = &lowest_socket(stream);
      if (over) co_await refuse(stream, client);
      else co_await session(stream, conn);
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      conn->socket = nullptr;
    }
  } catch (const std::exception& e) {
    conn->socket = nullptr;
    if (options_.error_log) options_.error_log(std::string("http: connection error: ") + e.what());
  }
  release(conn);
}

template <class Stream>
awaitable<void> HttpServer::refuse(Stream& stream, std::string client) {
  RequestContext ctx;
  ctx.client_address = client;
  ctx.response.close = true;
  if (options_.error_handler)
    options_.error_handler(ctx, svc::Error("the number of connections from your ip exceeds MaxConnsPerIP"));
  co_await write_answer(stream, ctx, false);
}

template <class Stream>
awaitable<bool> HttpServer::write_answer(Stream& stream, RequestContext& ctx, bool keep_alive) {
  auto res = to_beast(ctx.response, keep_alive);
  tcp_layer(stream).expires_after(options_.write_timeout);
  error_code ec;
  co_await http::async_write(stream, res, redirect(ec));
  co_return !ec;
}

template <class Stream>
awaitable<void> HttpServer::drain(Stream& stream) {
  // Reads what the client still sends after an answer that closes early,
  // so that closing does not reset the connection under the answer.
  std::array<char, 16384> scratch;
  // Set once for the whole loop, so a client that keeps sending slowly cannot prolong it. The byte
  // limit below covers fast ones: with max_body at 4194304 it ends after 8454144 bytes.
  tcp_layer(stream).expires_after(kDrainTime);
  uint64_t total = 0;
  for (;;) {
    error_code ec;
    size_t n = co_await stream.async_read_some(svc::asio::buffer(scratch), redirect(ec));
    total += n;
    if (ec || total > 2 * options_.max_body + 65536) break;
  }
}

template <class Stream>
awaitable<void> HttpServer::session(Stream& stream, std::shared_ptr<Connection> conn) {
  // Outlives the single request, because a read may already bring in the start of the next one.
  // Those bytes stay here, and the next round then skips the wait.
  beast::flat_buffer buffer;
  int64_t served = 0;
  for (;;) {
    error_code ec;
    if (stopping_) break;
    conn->idle = true;
    // One deadline covers the idle wait, the header and the body together; it is replaced when the
    // answer is written.
    tcp_layer(stream).expires_after(options_.read_timeout);
    if (buffer.size() == 0) {
      size_t n = co_await stream.async_read_some(buffer.prepare(std::max(kFirstRead, options_.head_limit)), redirect(ec));
      buffer.commit(n);
      if (ec) break;  // closed, idle timeout or shutdown: nothing to answer
    }
    conn->idle = false;
    // A parser handles a single message, so every request gets a new one, with its limits set
    // before any reading.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(options_.head_limit, UINT32_MAX)));
    parser.body_limit(options_.max_body);
    co_await http::async_read_header(stream, buffer, parser, redirect(ec));
    if (!ec) {
      const auto& msg = parser.get();
      // Such a client holds its body back until it sees this interim answer, so it must go out
      // before the body is read.
      if (auto it = msg.find(http::field::expect); it != msg.end() && beast::iequals(it->value(), "100-continue")) {
        co_await svc::asio::async_write(stream, svc::asio::buffer(kContinue.data(), kContinue.size()), redirect(ec));
      }
      if (!ec) co_await http::async_read(stream, buffer, parser, redirect(ec));
    }
    RequestContext ctx;
    ctx.client_address = conn->ip;
    {
      error_code ignored;
      auto remote = lowest_socket(stream).remote_endpoint(ignored);
      if (!ignored) ctx.client_address = remote.address().to_string() + ":" + std::to_string(remote.port());
    }
    if (ec) {
      FillRequest(ctx, parser, false);
      ctx.response.close = true;
      // After a timeout the stream has closed its socket, and the other excluded errors mean the
      // connection is gone. What remains, such as a malformed or oversized request, gets an
      // answer. The error handler runs in either case.
      bool can_answer = ec != beast::error::timeout && !is_error_close(ec);
      if (options_.error_handler) options_.error_handler(ctx, svc::Error("error when reading request headers: " + ec.message()));
      if (can_answer && co_await write_answer(stream, ctx, false)) co_await drain(stream);
      break;
    }
    FillRequest(ctx, parser, true);
    ++served;
    // `served` already includes this request, so a limit of 1 closes after the first answer.
    bool close = options_.disable_keepalive || ctx.connection_close ||
                 (options_.max_requests_per_conn > 0 && served >= options_.max_requests_per_conn);
    ctx.response.close = close;
    // The local reference keeps the handler alive if SetHandler replaces it during the call. The
    // handler runs directly on this worker thread and occupies it until it returns.
    std::shared_ptr<const Handler> handler = std::atomic_load(&handler_);
    try {
      (*handler)(ctx);
    } catch (const std::exception& e) {
      RespondError(ctx, 500, "");
      if (options_.error_log) options_.error_log(std::string("http: handler error: ") + e.what());
    }
    // Evaluated again after the handler, which may have asked for closing, and because a shutdown
    // may have begun meanwhile.
    close = close || ctx.response.close || stopping_;
    if (!co_await write_answer(stream, ctx, !close)) break;
    if (close) break;
  }
}

}  // namespace jorvane::dravik::web
