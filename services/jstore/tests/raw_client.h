// A blocking client of the store protocol over the shared codec, for tests
// that write frames byte for byte: the greeting is read at connect, replies
// are read one frame at a time.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "svc_iproto.h"

namespace jorvane::jstore::testing {

namespace iproto = svc::iproto;

// A blocking client over the shared codec.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    greeting_ = read_exactly(128);
  }
  ~Client() { ::close(fd_); }
  const std::string& greeting() const { return greeting_; }

  void send(const std::string& s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // The next reply, or an error when the connection ends first.
  svc::Result<iproto::Reply> reply() {
    while (true) {
      std::string_view payload;
      svc::Error e;
      auto st = reader_.next(&payload, &e);
      if (st == iproto::FrameReader::State::frame) {
        frame_ = std::string(payload);
        return iproto::decode_reply(frame_);
      }
      if (st == iproto::FrameReader::State::error) return e;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return svc::Error("connection closed");
      reader_.feed(buf, static_cast<size_t>(n));
    }
  }
  bool closed_by_peer() {
    char c;
    return ::read(fd_, &c, 1) == 0;
  }

 private:
  std::string read_exactly(size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
      ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  int fd_ = -1;
  std::string greeting_;
  iproto::FrameReader reader_{1 << 30};
  std::string frame_;
};

}  // namespace jorvane::jstore::testing
