// The local HTTP listener (see svc_local_http.h).
#include "svc_local_http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jorvane::svc::http {

namespace {

// Listens on a TCP address and answers each connection with what a handler returns for the request
// path. listen() resolves the address, binds the socket and hands the descriptor to a LocalServer,
// which closes it when destroyed. serve() then waits on both that socket and an eventfd that the
// context's cancel callback writes to. Accepted connections are handled in the same thread by
// serve_one(), so a slow handler delays the next client and the reaction to cancelling.
constexpr size_t kMaxRequestHead = 8192;
constexpr int kReadTimeoutMs = 5000;

// Owns one descriptor and closes it on scope exit, so the early returns below leak nothing.
// Copying is deleted because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Gives up ownership: fd becomes -1, so the destructor leaves the returned descriptor open for
  // its new owner.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

bool is_loopback(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  if (a->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

void serve_one(int fd, const LocalServer::Handler& handler) {
  std::string head;
  char buf[1024];
  // The search covers everything gathered so far, so a blank line split across two reads is still
  // found.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // "GET /path HTTP/1.1"
  size_t sp1 = head.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
  // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, giving "/metrics?x=1" and, after
  // the cut below, "/metrics". Without two spaces the path falls back to "/".
  std::string path = sp2 == std::string::npos ? "/" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  LocalAnswer a = handler(path);
  std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_phrase(a.status) +
                      "\r\nContent-Type: " + a.content_type + "\r\nContent-Length: " + std::to_string(a.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + a.body;
  size_t off = 0;
  while (off < reply.size()) {
    // send() may take only part of the reply, hence the offset. MSG_NOSIGNAL turns a client that
    // has hung up into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

LocalAnswer not_found_answer() { return {404, "text/plain; charset=utf-8", "404 page not found\n"}; }

Result<std::unique_ptr<LocalServer>> LocalServer::listen(const std::string& address) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80"; the brackets
  // come off below because getaddrinfo() does not accept them.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields the wildcard address, which is how ":port" binds every
  // interface.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Error("listen tcp " + address + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  Fd listener(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return Error("listen tcp " + address + ": " + std::strerror(errno));
  int one = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener.fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listener.fd, 16) != 0)
    return Error("listen tcp " + address + ": " + std::strerror(errno));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  int bound_port = 0;
  // Asks the socket itself, as port 0 in the address makes the kernel pick one. If the call fails,
  // the port is reported as 0.
  if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    if (bound.ss_family == AF_INET) bound_port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) bound_port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  bool lo = is_loopback(found->ai_addr);
  // The constructor is private, so std::make_unique cannot be used here.
  return std::unique_ptr<LocalServer>(new LocalServer(listener.release(), bound_port, lo));
}

LocalServer::~LocalServer() {
  if (fd_ >= 0) ::close(fd_);
}

Status LocalServer::serve(const Context& ctx, const Handler& handler) {
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.fd < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
  // poll() below has no timeout, so cancelling must make a descriptor readable to wake it; the
  // callback does that by writing to the eventfd.
  Context::CallbackId id = ctx.on_cancel([fd = wake.fd] {
    uint64_t v = 1;
    (void)!::write(fd, &v, sizeof v);
  });
  Status result = Status::success();
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = Error(std::string("poll: ") + std::strerror(errno));
      break;
    }
    // Tested before the listener, so once cancelling is seen no further waiting connection is
    // accepted.
    if (p[1].revents != 0) break;
    if (p[0].revents & POLLIN) {
      Fd conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.fd >= 0) serve_one(conn.fd, handler);
    }
  }
  // Done before wake closes on return, since the callback holds the bare descriptor number, which
  // the system may reuse.
  ctx.remove(id);
  return result;
}

}  // namespace jorvane::svc::http
