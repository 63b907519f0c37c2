// A jstore service in the benchmark's process, on its own thread, on a free
// loopback port: the same server code the jstore binary runs.
#pragma once

#include <functional>
#include <thread>

#include "jstore_service.h"

namespace jorvane::bench {

class InProcessJstore {
 public:
  // tune changes the configuration before the service is created from it; setup gets the service
  // before it runs, which is the time to add procedures.
  explicit InProcessJstore(std::function<void(jstore::Config&)> tune = {},
                           std::function<void(jstore::Service&)> setup = {}) {
    auto cfg = std::make_shared<jstore::Config>();
    cfg->service.address = "127.0.0.1:0";
    cfg->service.protocol = "tcp";
    cfg->service.log_level = "info";
    cfg->service.max_memory = 1 << 30;
    cfg->service.max_add_requests_bytes = 1 << 20;
    cfg->service.max_add_requests_items = 150;
    cfg->service.max_take_batch_size = 10485760;
    cfg->request_storage.max_request_size = 1048576;
    cfg->queue_manager.default_queue_capacity = 10000;
    if (tune) tune(*cfg);
    service_ = jstore::Service::create(io_, cfg, svc::Logger()).value();
    if (setup) setup(*service_);
    (void)service_->run();
    // Port 0 in the address lets the system choose a free port, so the real one is read back from
    // the listener, before the thread starts.
    port_ = service_->listeners().at(0)->local_endpoint().port();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~InProcessJstore() {
    // Posted so that the shutdown runs on the service's own thread, not beside its handlers. The
    // join then makes sure the thread is done before the members go.
    svc::asio::post(io_, [this] {
      (void)service_->shutdown();
      io_.stop();
    });
    thread_.join();
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }

 private:
  // Declared before the service so that it is destroyed after it.
  svc::asio::io_context io_;
  std::unique_ptr<jstore::Service> service_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace jorvane::bench
