// A jstore service running inside the test process on its own thread, on a
// free loopback port, with its log lines kept for the test to look at.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "jstore_service.h"

namespace jorvane::jstore::testing {

class InProcessStore {
 public:
  using Tune = std::function<void(Config&)>;
  using Setup = std::function<void(Service&)>;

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
    if (tune) tune(*cfg);
    auto sink = std::make_shared<svc::Sink>([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l);
    });
    auto s = Service::create(io_, cfg, svc::Logger(sink).with("component", "jstore"));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    service_ = std::move(s).value();
    if (setup) setup(*service_);
    EXPECT_TRUE(service_->run().ok());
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

}  // namespace jorvane::jstore::testing
