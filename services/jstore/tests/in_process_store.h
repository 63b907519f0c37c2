// A jstore service running inside the test's (or benchmark's) process on
// its own thread, on a free loopback port, with its log lines kept; a client
// of it; and the tasks of a take reply read back.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "jstore_service.h"
#include "svc_msgpack.h"
#include "svc_store_client.h"

namespace jorvane::jstore::testing {

class InProcessStore {
 public:
  using Tune = std::function<void(Config&)>;
  using Setup = std::function<void(Service&)>;

  // Throws when the service cannot be built or started (a test fails).
  explicit InProcessStore(Tune tune = {}, Setup setup = {}) {
    auto cfg = std::make_shared<Config>();
    cfg->service.address = "127.0.0.1:0";
    cfg->service.protocol = "tcp";
    cfg->service.log_level = "debug";
    cfg->service.max_memory = 1 << 30;
    cfg->service.max_add_requests_bytes = 1 << 20;
    cfg->service.max_add_requests_items = 150;
    cfg->service.max_take_batch_size = 10485760;
    cfg->request_storage.max_request_size = 1048576;
    cfg->queue_manager.default_queue_capacity = 10000;
    cfg->blocked_stat_storage.max_size = kDefaultBlockedStatMaxSize;
    cfg->blocked_stat_storage.ack_period = kDefaultBlockedStatAckPeriod;
    cfg->blocked_stat_storage.cleanup_period = kDefaultBlockedStatCleanupPeriod;
    if (tune) tune(*cfg);
    auto sink = std::make_shared<svc::Sink>([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l);
    });
    auto s = Service::create(io_, cfg, svc::Logger(sink).with("component", "jstore"));
    if (!s.ok()) throw std::runtime_error("jstore: " + s.error().text());
    service_ = std::move(s).value();
    if (setup) setup(*service_);
    if (svc::Status st = service_->run(); !st.ok()) throw std::runtime_error("jstore run: " + st.error().text());
    port_ = service_->listeners().at(0)->local_endpoint().port();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~InProcessStore() {
    svc::asio::post(io_, [this] {
      (void)service_->shutdown();
      io_.stop();
    });
    thread_.join();
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  Service& service() { return *service_; }
  // A connected client; throws when it cannot connect.
  std::unique_ptr<svc::StoreClient> client(svc::StoreClientOptions options = {}) const {
    auto c = svc::StoreClient::connect("127.0.0.1", port(), std::move(options));
    if (!c.ok()) throw std::runtime_error(c.error().text());
    return std::move(c).value();
  }
  bool logged(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  svc::asio::io_context io_;
  std::unique_ptr<Service> service_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One task of a take reply [[{task_id, data: {request_id}, request?}, ...]].
struct TakenTask {
  uint64_t id = 0;
  uint64_t request_id = 0;
  std::optional<std::string_view> request;  // a view into the reply
};
inline std::vector<TakenTask> taken_tasks(const svc::mp::Value& data) {
  namespace mp = svc::mp;
  std::vector<TakenTask> out;
  mp::Elements outer(data);
  mp::Value list, task, k, v;
  if (!outer.next(&list) || list.kind() != mp::Kind::array) return out;
  mp::Elements items(list);
  while (items.next(&task)) {
    TakenTask t;
    mp::Elements kv(task);
    while (kv.next(&k) && kv.next(&v)) {
      std::string_view key = k.as_str().value_or("");
      if (key == "task_id") t.id = v.as_uint().value_or(0);
      if (key == "request") t.request = v.as_str();
      if (key == "data") {
        mp::Elements d(v);
        mp::Value dk, dv;
        while (d.next(&dk) && d.next(&dv))
          if (dk.as_str() == "request_id") t.request_id = dv.as_uint().value_or(0);
      }
    }
    out.push_back(t);
  }
  return out;
}

// The ack tuple [queue, [id, ...]] of the tasks.
inline std::string ack_tuple(std::string_view queue, const std::vector<uint64_t>& ids) {
  std::string t;
  svc::mp::Writer w(t);
  w.array(2).str(queue).array(static_cast<uint32_t>(ids.size()));
  for (uint64_t id : ids) w.uint(id);
  return t;
}

}  // namespace jorvane::jstore::testing
