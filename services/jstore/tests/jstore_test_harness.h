// Test harness of jstore's integration tests: temporary directories, log
// line fields, test certificates made with openssl, the real binary started
// on the loopback and stopped by its pid.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "svc_test_process.h"

namespace jorvane::jstore::testing {

namespace fs = std::filesystem;
using svc::testing::ChildProcess;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("jstore_service_test_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;  // one process, several directories
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

inline std::string json_field(const std::string& line, const std::string& key) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.contains(key)) return "";
  return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

inline int port_of(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// Connects to 127.0.0.1:port and reads up to n bytes (until the peer closes).
inline std::string read_from(int port, size_t n) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[256];
    while (out.size() < n) {
      ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
  }
  ::close(fd);
  return out;
}

// The certificates of one test: a CA, a server certificate for 127.0.0.1
// and a client certificate, both signed by the CA.
struct Certs {
  explicit Certs(const TempDir& dir) : dir_(dir) {
    std::string d = dir.path().string();
    std::string cmd =
        "cd " + d +
        " && ( openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=test-ca"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1"
        " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=client"
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 1"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 1 -subj /CN=other"
        " ) > openssl.log 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  bool ok = false;

 private:
  const TempDir& dir_;
};

class Jstore {
 public:
  Jstore(const fs::path& config, std::vector<std::string> env = {})
      : proc_({JSTORE_BINARY, "-cfg", config.string()}, std::move(env)) {}
  ChildProcess& proc() { return proc_; }

  // Waits for "jstore is running"; the addresses of the endpoints started.
  bool wait_running() {
    while (std::optional<std::string> line = proc_.read_line(20s)) {
      std::string msg = json_field(*line, "message");
      if (msg == "Endpoint started") plain_.push_back(json_field(*line, "address"));
      if (msg == "TLS endpoint started") tls_.push_back(json_field(*line, "address"));
      if (msg == "jstore is running") return true;
    }
    return false;
  }
  int plain_port() const { return plain_.empty() ? 0 : port_of(plain_[0]); }
  int tls_port() const { return tls_.empty() ? 0 : port_of(tls_[0]); }

  // SIGTERM, then the exit status and the remaining lines.
  std::optional<int> stop(std::vector<std::string>* rest) {
    proc_.signal(SIGTERM);
    std::string tail = proc_.read_all(20s);
    std::optional<int> status = proc_.wait();
    size_t start = 0;
    while (start < tail.size()) {
      size_t nl = tail.find('\n', start);
      if (nl == std::string::npos) nl = tail.size();
      rest->push_back(tail.substr(start, nl - start));
      start = nl + 1;
    }
    return status;
  }

 private:
  ChildProcess proc_;
  std::vector<std::string> plain_, tls_;
};

// A port of 127.0.0.1 that was free a moment ago (for a listener that must
// be configured with its port before it starts, or must not start at all).
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs `dir`/client.lua with tarantool against the real binary started
// from `dir`/jstore.yaml (the script gets the port as arg[1]); the script's
// output, its exit status, and the store's exit status after SIGTERM.
struct NetBoxRun {
  std::string out;
  std::optional<int> status;
  std::optional<int> store_status;
};
inline NetBoxRun run_netbox(const TempDir& dir) {
  NetBoxRun run;
  Jstore js(dir / "jstore.yaml");
  if (!js.wait_running()) return run;
  ChildProcess lua({"tarantool", (dir / "client.lua").string(), std::to_string(js.plain_port())},
                   {"HOME=" + dir.path().string()});
  run.out = lua.read_all(60s);
  run.status = lua.wait(30s);
  std::vector<std::string> rest;
  run.store_status = js.stop(&rest);
  return run;
}

}  // namespace jorvane::jstore::testing
