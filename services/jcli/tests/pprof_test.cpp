// The profiling listener: the registration token never shows in the
// command line it serves, unknown profiles are 404, and a stop ends the
// listener without error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "jcli_pprof.h"

namespace jorvane::jcli {
namespace {

// Checks the argument masking by direct calls, then runs the listener on a thread and talks to it
// over raw loopback sockets. The first test needs no network: hide_token is compared alone, then
// seen again through the body pprof_answer builds. The second takes a port from free_port, starts
// the server on it, and lets get() retry until the listener is up. Cancelling the context lets the
// thread be joined, and its result is read after that.
TEST(Pprof, HidesTheToken) {
  struct Case {
    std::vector<std::string> args, want;
  } cases[] = {
      {{"jcli", "run", "job:register", "-token", "s3cr3t"}, {"jcli", "run", "job:register", "-token", "<hidden>"}},
      {{"jcli", "--token=s3cr3t", "-x"}, {"jcli", "--token=<hidden>", "-x"}},
      {{"jcli", "-token"}, {"jcli", "-token"}},
      {{"jcli", "token", "s3cr3t"}, {"jcli", "token", "s3cr3t"}},  // not a flag
      {{"jcli", "-tokens", "v"}, {"jcli", "-tokens", "v"}},
  };
  for (const Case& k : cases) EXPECT_EQ(hide_token(k.args), k.want);
  PprofAnswer a = pprof_answer("/debug/pprof/cmdline", {"jcli", "-token", "s3cr3t"});
  EXPECT_EQ(a.status, 200);
  // The length is explicit because the text holds NUL bytes, where a plain literal would be cut: 5
  // + 7 + 9 = 21, each argument with its closing NUL.
  EXPECT_EQ(a.body, std::string("jcli\0-token\0<hidden>\0", 21));
  EXPECT_EQ(pprof_answer("/debug/pprof/heap", {}).status, 404);
  EXPECT_EQ(pprof_answer("/debug/pprof/", {}).status, 200);
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0, so bind picks a free one and getsockname reads it back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  for (int i = 0; i < 100 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) {
    ::close(fd);
    // A socket whose connect failed is not reused; each retry, 20 ms apart, gets a new one.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(Pprof, ServesUntilStoppedAndEndsWithoutError) {
  EXPECT_TRUE(PprofServer("", svc::Logger()).listen_and_serve(svc::Context::background()).ok());
  int port = free_port();
  PprofServer server("127.0.0.1:" + std::to_string(port), svc::Logger());
  svc::Context ctx = svc::Context::background().child();
  // Starts as an error, so the final ok can only come from the thread.
  svc::Status result = svc::Error("not run");
  std::thread t([&] { result = server.listen_and_serve(ctx); });
  std::string reply = get(port, "/debug/pprof/cmdline");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(get(port, "/debug/pprof/trace").find("404"), std::string::npos);
  ctx.cancel();
  t.join();
  EXPECT_TRUE(result.ok());
  EXPECT_FALSE(PprofServer("127.0.0.1", svc::Logger()).listen_and_serve(ctx).ok());  // no port
}

}  // namespace
}  // namespace jorvane::jcli
