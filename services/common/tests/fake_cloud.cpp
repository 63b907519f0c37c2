// The fake cloud API (see fake_cloud.h): one thread accepts, one thread per
// connection reads requests and writes replies with Beast's synchronous
// calls over a socket wrapper that counts bytes.
#include "fake_cloud.h"

#include "svc_http_client.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <condition_variable>
#include <set>

namespace jorvane::svc::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A TCP socket whose reads and writes add to two counters.
class CountingSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  // The counters are borrowed and must outlive the socket. They belong to the FakeCloud, whose
  // destructor joins the connection threads before they go away.
  CountingSocket(tcp::socket s, std::atomic<uint64_t>* rx, std::atomic<uint64_t>* tx)
      : s_(std::move(s)), rx_(rx), tx_(tx) {}
  // asio's TLS stream needs the executor and the lowest layer from the stream it wraps. With TLS
  // this class sits below the encryption, so the counters then include the handshake and the
  // record overhead, not just the HTTP bytes.
  executor_type get_executor() { return s_.get_executor(); }
  lowest_layer_type& lowest_layer() { return s_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return s_.lowest_layer(); }
  template <class Buffers>
  size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    size_t n = s_.read_some(b, ec);
    // A failed read reports 0 bytes, so adding without a look at ec is correct.
    rx_->fetch_add(n);
    return n;
  }
  // The throwing forms go through the ones with an error code, so bytes are counted once whichever
  // form is called.
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    size_t n = s_.write_some(b, ec);
    tx_->fetch_add(n);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    boost::system::error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket s_;
  std::atomic<uint64_t>* rx_;
  std::atomic<uint64_t>* tx_;
};


}  // namespace

bool make_test_certificates(const std::string& dir) {
  std::string d = "'" + dir + "'";
  std::string ext = dir + "/san.ext";
  FILE* f = std::fopen(ext.c_str(), "w");
  if (!f) return false;
  // Written and closed before the command runs, because the signing of server.pem reads it.
  std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n", f);
  std::fclose(f);
  std::string cmd =
      "cd " + d + " && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=jorvane-test-ca "
      "2>/dev/null && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile san.ext 2>/dev/null && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null && "
      "printf 'subjectAltName=DNS:elsewhere.test\\n' > other.ext && "
      "openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr -subj /CN=elsewhere.test 2>/dev/null && "
      "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 2 "
      "-extfile other.ext 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// State shared between the test's thread, the accepting thread and the connection threads.
// Everything declared after mu is guarded by it; stopping is atomic because the threads read it
// without the lock.
struct FakeCloud::Impl {
  FakeCloud* owner;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Null means plain HTTP.
  std::unique_ptr<asio::ssl::context> tls;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::string uuid, secret;
  // Replies that are used up one by one, per path; they take precedence over standing replies and
  // responders.
  std::map<std::string, std::deque<FakeReply>> scripts;
  std::map<std::string, FakeReply> standing;
  std::map<std::string, FakeCloud::Responder> responders;
  std::set<std::string> exempt;
  std::function<void(const Recorded&)> hook;
  std::vector<Recorded> recorded;
  // Sockets of connections still being served. It lets another thread shut them down and see when
  // the last one has ended.
  std::set<int> open_fds;
  std::vector<std::thread> conn_threads;
  std::condition_variable conns_changed;

  // Chooses the reply in a fixed order: credentials, next scripted reply, standing reply,
  // responder, and finally a default FakeReply. With two scripted replies and a standing one on a
  // path, the third request is the first to get the standing one. A refused request returns before
  // the script is touched, so it uses up no scripted reply.
  FakeReply reply_for(const Recorded& r) {
    FakeCloud::Responder responder;
    {
      std::lock_guard lock(mu);
      const std::string node = r.has_header("x-jorvaneapi-uuid") ? r.header("x-jorvaneapi-uuid") : r.header("x-jorvaneapi-node");
      // An empty uuid turns the check off for all paths, and exempt paths skip it.
      if (!uuid.empty() && !exempt.count(r.path) && (node != uuid || r.header("x-jorvaneapi-secret") != secret))
        return FakeReply::json(403, R"({"status":403,"body":"access denied"})");
      auto s = scripts.find(r.path);
      if (s != scripts.end() && !s->second.empty()) {
        FakeReply next = s->second.front();
        s->second.pop_front();
        return next;
      }
      auto st = standing.find(r.path);
      if (st != standing.end()) return st->second;
      auto rs = responders.find(r.path);
      if (rs == responders.end()) return FakeReply{};
      // Copied so that it can run after the lock is released, even if the test replaces it
      // meanwhile.
      responder = rs->second;
    }
    return responder(r);  // outside the lock: it may look at the records
  }

  template <class Stream>
  void serve(Stream& stream, uint64_t connection) {
    // Lives across requests because a read may bring in bytes of the next request, which must be
    // kept for the next round.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(stream, buffer, req, ec);
      // A client that closes its connection also ends up here.
      if (ec) return;
      Recorded r;
      r.method = std::string(req.method_string());
      std::string target(req.target());
      // Without a question mark q is npos, and substr(0, npos) gives the whole target as the path.
      size_t q = target.find('?');
      r.path = target.substr(0, q);
      if (q != std::string::npos) r.query = target.substr(q + 1);
      for (const auto& field : req) {
        std::string name(field.name_string());
        // Lower case makes lookups independent of how the client spells a header. The cast matters
        // because tolower is undefined for negative char values. When a header is repeated, its
        // last value remains.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(field.value());
      }
      r.body = req.body();
      r.connection = connection;
      // Chosen before the request is recorded, so a responder that looks at the records sees the
      // earlier requests but not its own.
      FakeReply reply = reply_for(r);
      {
        std::lock_guard lock(mu);
        // Recorded before any byte of the reply goes out, so a test that has received the reply
        // will find the request in requests().
        recorded.push_back(r);
        // Runs with mu held. A hook must not call methods that take the same lock, such as
        // requests() or script(), or this thread would block on itself.
        if (hook) hook(r);
      }
      // Sleeps in slices of at most 5 ms so that the destructor need not sit out a long delay; 12
      // ms is slept as 5, 5 and 2.
      for (auto left = reply.delay; left.count() > 0 && !stopping; left -= std::chrono::milliseconds(5))
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
      if (reply.drop || stopping) return;
      // Raw bytes go out exactly as given, in place of a built response, and the connection stays
      // open for another request unless close is set.
      if (!reply.raw.empty()) {
        asio::write(stream, asio::buffer(reply.raw), ec);
        if (ec || reply.close) return;
        continue;
      }
      // Announces more than it sends and then ends the connection. With a body of 10 bytes and
      // cut_short 5, the header promises 15, so the client sees the transfer break off.
      if (reply.cut_short > 0) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " + std::to_string(reply.body.size() + reply.cut_short) +
                           "\r\nConnection: close\r\n\r\n";
        asio::write(stream, asio::buffer(head + reply.body), ec);
        return;
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), req.version()};
      res.set(bhttp::field::content_type, "application/json");
      // set() replaces a field of the same name, so a reply can override the default content type.
      for (auto& [k, v] : reply.headers) res.set(k, v);
      if (reply.gzip) {
        res.set(bhttp::field::content_encoding, "gzip");
        res.body() = *http::gzip(reply.body);
      } else {
        res.body() = reply.body;
      }
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body and must therefore come after the body is filled in.
      res.prepare_payload();
      bhttp::write(stream, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  void connection(tcp::socket socket, uint64_t id) {
    // Taken before the move, after which socket no longer holds the descriptor.
    int fd = socket.native_handle();
    CountingSocket counted(std::move(socket), &owner->rx_, &owner->tx_);
    if (tls) {
      asio::ssl::stream<CountingSocket> stream(std::move(counted), *tls);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      // No close_notify of ours: the client has mostly gone already, and
      // bytes it never reads would spoil the counts.
      if (!ec) serve(stream, id);
      stream.next_layer().lowest_layer().close(ec);
    } else {
      serve(counted, id);
      boost::system::error_code ec;
      counted.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
      counted.lowest_layer().close(ec);
    }
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    // Wakes close_connections() and wait_connections_ended(), which wait for the set to become
    // empty.
    conns_changed.notify_all();
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // Tested before the error, since the destructor's shutdown makes accept fail and the loop
      // must then end instead of trying again.
      if (stopping) return;
      if (ec) continue;
      // fetch_add returns the old count, so the ids start at 1.
      const uint64_t id = owner->connections_.fetch_add(1) + 1;
      // Held across both the registration and the thread start, so the new thread cannot remove
      // its descriptor before it has been entered.
      std::lock_guard lock(mu);
      open_fds.insert(socket.native_handle());
      conn_threads.emplace_back([this, id, s = std::move(socket)]() mutable { connection(std::move(s), id); });
    }
  }
};

// Port 0 lets the system choose a free port. The socket is already listening when the constructor
// returns, so a client can connect at once, even before the accepting thread has run.
FakeCloud::FakeCloud(const TlsFiles* tls, int port) : impl_(std::make_unique<Impl>()), tls_(tls != nullptr) {
  impl_->owner = this;
  if (tls) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert);
    impl_->tls->use_private_key_file(tls->key, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(ep.protocol());
  // Allows a fixed port to be bound again soon after an earlier server on it has closed.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Read back from the socket because the requested port may have been 0.
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

// The order matters: once the accepting thread is joined no connection can be added, so shutting
// down the open ones and joining their threads covers them all.
FakeCloud::~FakeCloud() {
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);  // wakes the accept
  impl_->accept_thread.join();
  close_connections();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Moved out so that the joins happen without mu, which the connection threads need on their
    // way out.
    threads.swap(impl_->conn_threads);
  }
  for (auto& t : threads) t.join();
}

std::string FakeCloud::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeCloud::expect_credentials(std::string uuid, std::string secret) {
  std::lock_guard lock(impl_->mu);
  impl_->uuid = std::move(uuid);
  impl_->secret = std::move(secret);
}

// Appends to what is left of an earlier script for the path.
void FakeCloud::script(const std::string& path, std::vector<FakeReply> replies) {
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->scripts[path];
  for (auto& r : replies) q.push_back(std::move(r));
}

// A path has either a standing reply or a responder: setting one removes the other. Scripted
// replies are left alone and still go first.
void FakeCloud::standing(const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->responders.erase(path);
  impl_->standing[path] = std::move(reply);
}

void FakeCloud::respond(const std::string& path, Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->standing.erase(path);
  impl_->responders[path] = std::move(responder);
}

void FakeCloud::on_record(std::function<void(const Recorded&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hook = std::move(hook);
}

void FakeCloud::exempt(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->exempt.insert(path);
}

// Returns a copy, so the caller can walk it while further requests arrive.
std::vector<Recorded> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<Recorded> FakeCloud::requests_to(const std::string& path) const {
  std::vector<Recorded> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

// Ends the present connections while the server goes on accepting new ones. The sockets are shut
// down, not closed, because each belongs to its connection thread; the shutdown ends that thread's
// blocked read, and the thread then closes the socket itself. The wait releases mu so that the
// threads can remove their entries.
void FakeCloud::close_connections() {
  std::unique_lock lock(impl_->mu);
  for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  impl_->conns_changed.wait(lock, [this] { return impl_->open_fds.empty(); });
}

// Shuts nothing down, so it blocks for as long as a client keeps an idle connection open; the
// client has to let go of its connections first.
void FakeCloud::wait_connections_ended() {
  std::unique_lock lock(impl_->mu);
  impl_->conns_changed.wait(lock, [this] { return impl_->open_fds.empty(); });
}

}  // namespace jorvane::svc::testing
