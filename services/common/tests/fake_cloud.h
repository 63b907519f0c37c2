// A stand-in for the cloud API on the loopback, for tests of the cloud
// client and of the jobs: HTTP or HTTPS on 127.0.0.1 and a free port.
//
// It records every request (method, path, query, headers, body), answers
// 403 when the node credentials differ from the expected ones, plays the
// replies scripted for a path in order (status, headers, body, gzip, a
// delay, a dropped connection, a redirect) and then the path's standing
// reply or its responder function, else {"status":200,"body":{}}.  It counts connections and the
// bytes read from and written to its sockets (TLS records included).
// The node uuid is taken from "X-JorvaneAPI-UUID" or "X-JorvaneAPI-Node".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jorvane::svc::testing {

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = R"({"status":200,"body":{}})";
  bool gzip = false;
  std::chrono::milliseconds delay{0};
  bool drop = false;  // close the connection instead of answering
  // Announce this many bytes more than the body holds, send the body and
  // close: a reply cut short.
  size_t cut_short = 0;
  // Bytes written as they are instead of a response (a bad status line, a
  // chunked body, bytes after the response...); then the connection is
  // closed when `close`, else the next request is read.
  std::string raw;
  bool close = false;

  static FakeReply json(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static FakeReply redirect(int status, std::string location) {
    FakeReply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    r.body.clear();
    return r;
  }
};

struct Recorded {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  uint64_t connection = 0;  // 1 for the first connection accepted, and so on
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

struct TlsFiles {
  std::string cert;  // PEM chain of the server
  std::string key;
};

// Makes, with the openssl program, in `dir`: a test CA (ca.pem), a server
// certificate it signed for localhost and 127.0.0.1 (server.pem, key
// server.key), a self-signed one for the same names (self.pem, self.key)
// and one the CA signed for another name only (other.pem, other.key).  False when openssl failed.
bool make_test_certificates(const std::string& dir);

class FakeCloud {
 public:
  // Plain HTTP when `tls` is null; port 0: a free one.
  explicit FakeCloud(const TlsFiles* tls = nullptr, int port = 0);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:<port>" or https

  // Credentials required of every request; empty: none checked.
  void expect_credentials(std::string uuid, std::string secret);
  void script(const std::string& path, std::vector<FakeReply> replies);
  void standing(const std::string& path, FakeReply reply);
  // A path answered by a function of the request (credentials, query,
  // body), after the path's script is played.  A path has a standing
  // reply or a responder: the later call replaces the other.
  using Responder = std::function<FakeReply(const Recorded&)>;
  void respond(const std::string& path, Responder responder);
  // Requests to the path are answered without the credential check
  // (downloads); they are still recorded.
  void exempt(const std::string& path);
  // Called with each request as it is recorded, before it is answered.
  void on_record(std::function<void(const Recorded&)> hook);

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& path) const;
  uint64_t connections() const { return connections_.load(); }
  uint64_t bytes_rx() const { return rx_.load(); }
  uint64_t bytes_tx() const { return tx_.load(); }
  // Cuts every open connection and waits until its thread has ended.
  void close_connections();
  // Waits until every connection has ended by itself, each read to the
  // client's last byte: for counts read after the client closed them.
  void wait_connections_ended();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> rx_{0};
  std::atomic<uint64_t> tx_{0};
};

}  // namespace jorvane::svc::testing
