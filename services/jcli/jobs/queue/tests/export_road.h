// Test harness of the export jobs: the real jstore binary on a free
// loopback port (restartable on the same port), the fake cloud, a node.yaml
// pointing at both, a store client that adds requests and reads queue
// statistics, and the decoding of the hits posts the fake recorded.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_cloud.h"
#include "jobs/queue/queue_job.h"
#include "jstore_test_harness.h"
#include "svc_msgpack.h"
#include "svc_store_client.h"

namespace jorvane::jcli::testing {

using jstore::testing::Jstore;
using jstore::testing::TempDir;
using jstore::testing::write_file;
using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using namespace std::chrono_literals;

inline constexpr char kHitsPath[] = "/v1/objects/hit/create";
inline constexpr char kNodeUuid[] = "0b6e7c2a-1d3f-4e5a-9b8c-7d6e5f4a3b2c";
inline constexpr char kNodeSecret[] = "5f0c8a2b1e7d4c3a9f6b8e2d1c0a7f5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b9a";

struct ApiKnobs {
  int64_t retry_max = 4;
  std::chrono::nanoseconds retry_wait_min = 10ms;
  std::chrono::nanoseconds retry_wait_max = 40ms;
  std::chrono::nanoseconds timeout = 10s;
  int port = 0;  // 0: the fake cloud's
};

class ExportRoad {
 public:
  ExportRoad() { cloud_.expect_credentials(kNodeUuid, kNodeSecret); }
  ~ExportRoad() { stop_store(); }

  FakeCloud& cloud() { return cloud_; }
  const FakeCloud& cloud() const { return cloud_; }
  const TempDir& dir() const { return dir_; }
  int store_port() const { return store_port_; }
  std::string node_yaml() const { return (dir_ / "node.yaml").string(); }

  // Starts jstore on a free port the first time, on the same port later.
  bool start_store(const std::string& extra_yaml = {}) {
    std::string address = "127.0.0.1:" + std::to_string(store_port_);
    write_file(dir_ / "jstore.yaml", "service:\n  address: \"" + address +
                                         "\"\n  logLevel: info\n  maxMemory: 1073741824\n" + extra_yaml);
    store_ = std::make_unique<Jstore>(dir_ / "jstore.yaml");
    if (!store_->wait_running()) return false;
    store_port_ = store_->plain_port();
    return store_port_ != 0;
  }
  void stop_store() {
    if (!store_) return;
    std::vector<std::string> rest;
    (void)store_->stop(&rest);
    store_.reset();
  }
  // A signal to the running store (SIGSTOP/SIGCONT: a store that hangs).
  void signal_store(int sig) {
    if (store_) store_->proc().signal(sig);
  }
  // Ends the store at once, as a crash would.
  void kill_store() {
    if (!store_) return;
    store_->proc().signal(SIGKILL);
    (void)store_->proc().wait();
    store_.reset();
  }

  void write_node_yaml(const ApiKnobs& api = {}, int store_port = -1) const {
    write_file(dir_ / "node.yaml",
               "sub_type: post_analytic\n"
               "api:\n"
               "  uuid: " + std::string(kNodeUuid) + "\n"
               "  secret: " + std::string(kNodeSecret) + "\n"
               "  host: 127.0.0.1\n"
               "  port: " + std::to_string(api.port != 0 ? api.port : cloud_.port()) + "\n"
               "  use_ssl: false\n"
               "  retry_max: " + std::to_string(api.retry_max) + "\n"
               "  retry_wait_min: " + std::to_string(api.retry_wait_min.count()) + "\n"
               "  retry_wait_max: " + std::to_string(api.retry_wait_max.count()) + "\n"
               "  timeout: " + std::to_string(api.timeout.count()) + "\n"
               "jstore:\n"
               "  host: 127.0.0.1\n"
               "  port: " + std::to_string(store_port < 0 ? store_port_ : store_port) + "\n");
  }

  std::unique_ptr<svc::StoreClient> client() const {
    auto c = svc::StoreClient::connect("127.0.0.1", static_cast<uint16_t>(store_port_));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
    return c.ok() ? std::move(*c) : nullptr;
  }

  // jorvane.add_request with the bytes; the request id.
  uint64_t add_request(svc::StoreClient& c, const std::string& bytes) const {
    std::string t;
    svc::mp::Writer(t).array(1).str(bytes);
    auto r = c.call("jorvane.add_request", t);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    if (!r.ok()) return 0;
    svc::mp::Elements it(r->data());
    svc::mp::Value v;
    return it.next(&v) ? v.as_uint().value_or(0) : 0;
  }

  // {put, take, ack} of a queue, from jorvane.requests_processing.stats.
  struct QueueStats {
    uint64_t put = 0, take = 0, ack = 0;
  };
  QueueStats queue_stats(svc::StoreClient& c, const std::string& queue) const {
    QueueStats out;
    auto r = c.call("jorvane.requests_processing.stats", "\x90");
    if (!r.ok()) return out;
    nlohmann::json j = to_json(r->data());
    const nlohmann::json& q = j[0][0][queue];
    if (q.is_object()) {
      out.put = q.value("put", 0ull);
      out.take = q.value("take", 0ull);
      out.ack = q.value("ack", 0ull);
    }
    return out;
  }

  // The hits of every post the fake answered, in order of arrival.
  std::vector<std::string> hits() const {
    std::vector<std::string> out;
    for (const svc::testing::Recorded& r : cloud_.requests_to(kHitsPath)) {
      for (std::string& h : hits_of(r.body)) out.push_back(std::move(h));
    }
    return out;
  }
  static std::vector<std::string> hits_of(const std::string& body) {
    std::vector<std::string> out;
    svc::mp::Reader rd(body);
    auto top = rd.next();
    if (!top.ok() || top->kind() != svc::mp::Kind::map) return out;
    svc::mp::Elements kv(*top);
    svc::mp::Value k, v;
    while (kv.next(&k) && kv.next(&v)) {
      if (k.as_str().value_or("") != "hits" || v.kind() != svc::mp::Kind::array) continue;
      svc::mp::Elements it(v);
      svc::mp::Value h;
      while (it.next(&h)) out.emplace_back(h.as_str_or_bin().value_or(""));
    }
    return out;
  }

  // A generic MessagePack value as JSON (texts as they are).
  static nlohmann::json to_json(const svc::mp::Value& v) {
    using svc::mp::Kind;
    switch (v.kind()) {
      case Kind::nil: return nullptr;
      case Kind::boolean: return *v.as_bool();
      case Kind::uint: return *v.as_uint();
      case Kind::integer: return *v.as_int();
      case Kind::str:
      case Kind::bin: return std::string(*v.as_str_or_bin());
      case Kind::array: {
        nlohmann::json a = nlohmann::json::array();
        svc::mp::Elements it(v);
        svc::mp::Value e;
        while (it.next(&e)) a.push_back(to_json(e));
        return a;
      }
      case Kind::map: {
        nlohmann::json m = nlohmann::json::object();
        svc::mp::Elements it(v);
        svc::mp::Value k, e;
        while (it.next(&k) && it.next(&e)) m[std::string(k.as_str_or_bin().value_or(""))] = to_json(e);
        return m;
      }
      default: return "<" + std::string(svc::mp::type_name(v.kind())) + ">";
    }
  }

  // Waits (real time, bounded) until `pred` holds.
  template <typename Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

 private:
  TempDir dir_;
  FakeCloud cloud_;
  std::unique_ptr<Jstore> store_;
  int store_port_ = 0;
};

// A queue job in process on a thread of its own, with short pauses and the
// road's node.yaml (`args` come after "-cfg", "-stats-log-time=1h" and
// "-log-level=warn"); cancelled and joined at the end.
template <class J>
class JobRun {
 public:
  JobRun(const ExportRoad& road, const char* name, Args args, svc::Registry* registry = nullptr) {
    args.insert(args.begin(), {"-cfg", road.node_yaml(), "-stats-log-time=1h", "-log-level=warn"});
    queue::JobEnv env;
    env.api_poll = 10ms;
    env.first_connection_pause = 50ms;
    env.ping_period = 100ms;
    if (registry) env.registry = registry;
    auto j = J::create(*queue::registry_row(name), CmdLine{"jcli", {{name, std::move(args)}}}, true, env);
    EXPECT_TRUE(j.ok()) << j.error().text();
    job_ = *j;
    thread_ = std::thread([this] { (void)job_->start(ctx_); });
  }
  ~JobRun() {
    ctx_.cancel();
    thread_.join();
  }
  J& job() { return *job_; }

 private:
  svc::Context ctx_;
  std::shared_ptr<J> job_;
  std::thread thread_;
};

#ifdef JCLI_BINARY
// The real jcli binary, its output in a file of the road's directory (read
// while it runs; a pipe nobody drained would stop it).
class JcliRun {
 public:
  JcliRun(const ExportRoad& road, std::vector<std::string> args, std::vector<std::string> env = {})
      : log_((road.dir() / ("jcli" + std::to_string(counter_++) + ".log")).string()),
        proc_(command(road, log_, std::move(args)), with_log(std::move(env), log_)) {}
  ~JcliRun() { (void)stop(); }

  // SIGTERM; the exit status.
  std::optional<int> stop() {
    if (stopped_) return status_;
    stopped_ = true;
    proc_.signal(SIGTERM);
    status_ = proc_.wait(30s);
    return status_;
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t count(const std::string& needle) const {
    std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  static std::vector<std::string> command(const ExportRoad& road, const std::string& log, std::vector<std::string> args) {
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >\"$JV_JCLI_LOG\" 2>&1", JCLI_BINARY,
                                     "-cfg", road.node_yaml(), "-lock", (road.dir() / "jcli.lock").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static std::vector<std::string> with_log(std::vector<std::string> env, const std::string& log) {
    env.push_back("JV_JCLI_LOG=" + log);
    return env;
  }
  static inline int counter_ = 0;
  std::string log_;
  svc::testing::ChildProcess proc_;
  bool stopped_ = false;
  std::optional<int> status_;
};
#endif

}  // namespace jorvane::jcli::testing
