// The store client (see svc_store_client.h).
#include "svc_store_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace jorvane::svc {

const ErrorMark kStoreConnectionClosed{"store connection closed"};
const ErrorMark kStoreCallTimeout{"store call timeout"};

// One waiting call, shared by request() and the pending_ map. Whoever takes the entry out of the
// map under mu_ to answer it sets the promise, so it is set once; a second set_value would throw.
struct StoreClient::Pending {
  std::promise<Result<StoreReply>> promise;
};

namespace {

Error errno_error(std::string_view what, int err) { return Error(std::string(what) + ": " + std::strerror(err)); }

// A connected socket, closed on every way out unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Waits for `events` on the socket until `deadline`; false on time-out.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // The time left is worked out anew each round, so a wait broken by a signal does not extend
    // the deadline. Less than a millisecond left rounds down to zero and counts as a time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    // poll also reports errors and hang-ups this way, so true means only that the socket has
    // something to tell; the caller must still look at SO_ERROR or the result of read.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Tries the addresses in the order the lookup gave them and returns the first socket that
// connects, still non-blocking. All attempts share one deadline, and when none succeeds the error
// of the last one is returned.
Result<int> dial(const std::string& host, uint16_t port, std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return Error(std::string("lookup ") + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  Error last("no address");
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait for it can be
    // bounded by the deadline.
    Fd s{::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol)};
    if (s.fd < 0) {
      last = errno_error("socket", errno);
      continue;
    }
    if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = errno_error("connect", errno);
        continue;
      }
      if (!wait_fd(s.fd, POLLOUT, deadline)) {
        last = Error("i/o timeout");
        continue;
      }
      // A writable socket only shows that the attempt is over; SO_ERROR tells whether it
      // succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = errno_error("connect", err);
        continue;
      }
    }
    return s.release();
  }
  return last;
}

Error closed_error(Error cause) {
  Error e = Error::wrap("store connection closed: %w", std::move(cause));
  e.set_mark(kStoreConnectionClosed);
  return e;
}

}  // namespace

Result<std::unique_ptr<StoreClient>> StoreClient::connect(const std::string& host, uint16_t port,
                                                          StoreClientOptions options) {
  auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  std::string where = "dial tcp " + host + ":" + std::to_string(port) + ": %w";
  Result<int> fd = dial(host, port, deadline);
  if (!fd.ok()) return Error::wrap(where, fd.error());
  Fd s{*fd};
  std::string greeting;
  char buf[iproto::kGreetingSize];
  while (greeting.size() < iproto::kGreetingSize) {
    if (!wait_fd(s.fd, POLLIN, deadline)) return Error("greeting: i/o timeout");
    // Asks for no more than the greeting still lacks. Bytes beyond it belong to the first reply
    // frame and would be lost to the FrameReader, which starts empty in read_loop().
    ssize_t n = ::read(s.fd, buf, iproto::kGreetingSize - greeting.size());
    if (n == 0) return Error("greeting: connection closed by the store");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::wrap("greeting: %w", errno_error("read", errno));
    }
    greeting.append(buf, static_cast<size_t>(n));
  }
  Result<iproto::Greeting> g = iproto::parse_greeting(greeting);
  if (!g.ok()) return Error::wrap("greeting: %w", g.error());
  // Blocking from here on: the reader thread waits in read().
  int flags = 0;
  ::ioctl(s.fd, FIONBIO, &flags);
  int one = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<StoreClient>(new StoreClient(s.release(), std::move(options), std::move(g).value()));
}

StoreClient::StoreClient(int fd, StoreClientOptions options, iproto::Greeting greeting)
    : fd_(fd), options_(std::move(options)), greeting_(std::move(greeting)) {
  // Started in the body, once every member is initialised, because read_loop() uses the mutexes,
  // the map and the options at once.
  reader_ = std::thread([this] { read_loop(); });
}

StoreClient::~StoreClient() {
  // The order matters: close() wakes the reader, the join waits until it is done with the socket,
  // and only then is the descriptor closed. Closed earlier, its number could be reused while the
  // reader still reads from it.
  close();
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

std::string StoreClient::instance_uuid() const {
  const std::string& line = greeting_.version_line;
  size_t space = line.rfind(' ');
  return space == std::string::npos ? std::string() : line.substr(space + 1);
}

void StoreClient::close() {
  if (closed_.exchange(true)) return;
  // Wakes the reader, which fails what is pending.
  ::shutdown(fd_, SHUT_RDWR);
}

// Recording end_ and emptying the map happen under one lock, the same one under which request()
// checks end_ and adds its entry. A call is therefore either failed here or refused there, and
// cannot be left waiting.
void StoreClient::fail_all(const Error& cause) {
  std::map<uint64_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!end_) end_ = closed_error(cause);
    pending.swap(pending_);
  }
  // The promises are set outside the lock. end_ can be read without it here because it is not
  // changed once set.
  for (auto& [sync, p] : pending) p->promise.set_value(*end_);
}

void StoreClient::read_loop() {
  iproto::FrameReader reader(options_.max_reply_length);
  Error cause("connection closed by the store");
  while (true) {
    std::string_view payload;
    Error err;
    iproto::FrameReader::State st = reader.next(&payload, &err);
    if (st == iproto::FrameReader::State::error) {
      cause = err;
      break;
    }
    if (st == iproto::FrameReader::State::frame) {
      // The payload view points into the reader's buffer, which later reads reuse. The bytes are
      // copied before decoding, since the decoded reply holds views into them, and StoreReply
      // shares ownership of that copy.
      auto owned = std::make_shared<const std::string>(payload);
      Result<iproto::Reply> r = iproto::decode_reply(*owned);
      if (!r.ok()) {
        cause = Error::wrap("bad reply: %w", r.error());
        break;
      }
      std::shared_ptr<Pending> p;
      {
        // Taking the entry out under the lock settles the race with a call that is timing out:
        // whichever side removes it decides the outcome.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = pending_.find(r->sync);
        if (it != pending_.end()) {
          p = std::move(it->second);
          pending_.erase(it);
        }
      }
      if (!p) continue;  // its call gave up waiting
      if (r->is_error) {
        p->promise.set_value(Error(r->error, static_cast<int>(r->code)));
      } else {
        p->promise.set_value(StoreReply(owned, std::move(r).value()));
      }
      continue;
    }
    // Asks for at least 65536 bytes, so that several small replies can come in one read, or for
    // the whole missing part of a larger frame. Each prepare() is followed by a commit(), with 0
    // when nothing was read.
    std::pair<char*, size_t> room = reader.prepare(std::max<size_t>(reader.missing(), 65536));
    ssize_t n = ::read(fd_, room.first, room.second);
    if (n < 0 && errno == EINTR) {
      reader.commit(0);
      continue;
    }
    if (n <= 0) {
      reader.commit(0);
      if (n < 0) cause = errno_error("read", errno);
      // After a local close() the read ends just as if the peer had gone, so the flag is checked
      // to give the pending calls the right cause.
      if (closed_.load()) cause = Error("closed by the client");
      break;
    }
    reader.commit(static_cast<size_t>(n));
    if (options_.on_bytes_received) options_.on_bytes_received(static_cast<size_t>(n));
  }
  // The flag is set before the calls are failed, so a caller woken by the failure already sees
  // connected() as false. The shutdown makes a writer still busy in send fail as well.
  closed_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
  fail_all(cause);
}

Result<StoreReply> StoreClient::request(int64_t code, std::string_view body, Deadline deadline) {
  uint64_t sync = next_sync_.fetch_add(1);
  auto p = std::make_shared<Pending>();
  std::future<Result<StoreReply>> reply = p->promise.get_future();
  {
    // The entry goes in before the frame is sent, because the reply can arrive before send()
    // returns and would be dropped if its sync were not yet known.
    std::lock_guard<std::mutex> lock(mu_);
    if (end_) return *end_;
    pending_.emplace(sync, p);
  }
  std::string frame;
  iproto::append_request(frame, code, sync, body);
  {
    // Held for the whole frame: send() may take only part of it, and another thread's bytes in
    // between would break the framing. MSG_NOSIGNAL turns a write to a closed connection into an
    // error instead of a SIGPIPE.
    std::lock_guard<std::mutex> lock(write_mu_);
    size_t off = 0;
    while (off < frame.size()) {
      ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The reader sees the end too and fails every pending call, this one
        // included.
        ::shutdown(fd_, SHUT_RDWR);
        break;
      }
      off += static_cast<size_t>(n);
      if (options_.on_bytes_sent) options_.on_bytes_sent(static_cast<size_t>(n));
    }
  }
  if (deadline) {
    if (reply.wait_until(*deadline) != std::future_status::ready) {
      std::lock_guard<std::mutex> lock(mu_);
      // Erasing one entry proves that nobody has taken it, so the time-out stands and a late reply
      // will be dropped. Erasing none means the reader thread already holds the promise and is
      // about to set it, so get() below waits only briefly.
      if (pending_.erase(sync) == 1) {
        Error e("store call timeout: no reply before the deadline");
        e.set_mark(kStoreCallTimeout);
        return e;
      }
      // The reply came in meanwhile: take it.
    }
  }
  return reply.get();
}

Result<StoreReply> StoreClient::call(std::string_view procedure, std::string_view tuple, Deadline deadline) {
  return request(iproto::kCall, iproto::call_body(procedure, tuple), deadline);
}

Result<StoreReply> StoreClient::ping(Deadline deadline) {
  std::string body;
  mp::Writer(body).map(0);
  return request(iproto::kPing, body, deadline);
}

}  // namespace jorvane::svc
