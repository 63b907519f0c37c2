// The profiling listener (see jcli_pprof.h).
#include "jcli_pprof.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace jorvane::jcli {

using svc::Error;
using svc::Status;

namespace {

// Answers HTTP requests about the running process, one connection at a time, on the thread that
// calls listen_and_serve. That method binds the address, then waits on two descriptors at once:
// the listening socket and an eventfd that the context's cancel callback writes to. An accepted
// connection goes to serve_one, which takes the path from the request head and sends what
// pprof_answer returns. The process's arguments pass through hide_token before they reach a body.
constexpr size_t kMaxRequestHead = 8192;
constexpr int kReadTimeoutMs = 5000;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::vector<std::string> own_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  // The trailing NUL adds no empty last element: for "jcli\0run\0" start goes 0, 5, 9 and stops at
  // the size, 9.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool loopback(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  if (a->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

void serve_one(int fd) {
  std::string head;
  char buf[1024];
  // The cap is tested before a read of up to 1024 bytes, so head can grow to 8191 + 1024 = 9215. A
  // head that hits the cap is still answered, since the request line comes first.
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
  std::string path = sp2 == std::string::npos ? "/" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  // For "GET /debug/pprof/cmdline?x=1 HTTP/1.1", sp1 is 3 and sp2 is 28. The query starts at 20
  // within the path and is cut, so the exact comparisons in pprof_answer still match.
  if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  PprofAnswer a = pprof_answer(path, own_args());
  std::string reply = "HTTP/1.1 " + std::to_string(a.status) + (a.status == 200 ? " OK" : " Not Found") +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                      std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
  size_t off = 0;
  while (off < reply.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::vector<std::string> hide_token(std::vector<std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string& a = args[i];
    std::string_view name = a;
    while (!name.empty() && name[0] == '-') name.remove_prefix(1);
    if (name.size() == a.size()) continue;  // not a flag
    if (name == "token" && i + 1 < args.size()) {
      args[i + 1] = "<hidden>";
      ++i;
    } else if (name.rfind("token=", 0) == 0) {
      // "--token=abc" has 11 characters and name, without the dashes, 9, so the first 2 are kept
      // in front of the new text.
      a = a.substr(0, a.size() - name.size()) + "token=<hidden>";
    }
  }
  return args;
}

PprofAnswer pprof_answer(std::string_view path, const std::vector<std::string>& args) {
  if (path == "/debug/pprof/" || path == "/debug/pprof")
    return {200, "/debug/pprof/\n\ncmdline: the running program's command line\n"};
  if (path == "/debug/pprof/cmdline") {
    std::string body;
    // The NUL is added as a char; a "\0" literal would count as an empty C string and add nothing.
    for (const std::string& a : hide_token(args)) body += a + '\0';
    return {200, body};
  }
  return {404, "404 page not found\n"};
}

Status PprofServer::listen_and_serve(const svc::Context& ctx) {
  if (address_.empty()) return Status::success();
  // The last colon splits host from port because an IPv6 host has colons of its own: "[::1]:6060"
  // splits at index 5, and the brackets then come off to give "::1".
  size_t colon = address_.rfind(':');
  if (colon == std::string::npos) return Error("listen tcp " + address_ + ": missing port in address");
  std::string host = address_.substr(0, colon), port = address_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // An empty host, as in ":6060", passes null, which with AI_PASSIVE yields the wildcard address,
  // so the loopback test below fails and the warning is logged.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Error("listen tcp " + address_ + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  Fd listener(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener.fd < 0 || ::bind(listener.fd, found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(listener.fd, 16) != 0)
    return Error("listen tcp " + address_ + ": " + std::strerror(errno));
  if (!loopback(found->ai_addr))
    log_.warn("pprof listener is reachable beyond the loopback and has no login").str("address", address_).send();
  log_.info("started pprof listener").str("address", address_).send();

  Fd wake(::eventfd(0, EFD_CLOEXEC));
  // Nothing reads the eventfd, so after one write it stays readable and the loop sees a stop that
  // came while a connection was being served.
  svc::Context::CallbackId id = ctx.on_cancel([fd = wake.fd] {
    uint64_t v = 1;
    (void)!::write(fd, &v, sizeof v);
  });
  while (true) {
    pollfd p[2] = {{listener.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[1].revents != 0) break;
    if (p[0].revents & POLLIN) {
      Fd conn(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.fd >= 0) serve_one(conn.fd);
    }
  }
  // Removed while wake is still open; a later cancel would otherwise write to a closed descriptor,
  // or to one reused for something else.
  ctx.remove(id);
  return Status::success();
}

}  // namespace jorvane::jcli
