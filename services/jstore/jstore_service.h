// The store service: built from the configuration, run, shut down in order.
//
//   create (NewService)  log level, queue manager, blocked-statistics
//                        storage, cloud-client holder and metrics exporter,
//                        memory tier and split, request storage, memory
//                        return task, metrics listener, refresh task,
//                        profiling listener, instance identifier, counter
//                        storage, service metrics, the store procedures,
//                        debug listener
//   run                  socket buffer sizes, plain listeners, TLS listeners
//                        (or "TLS endpoint is disabled..."), health listener,
//                        "jstore is running"
//   shutdown             queue manager, metrics exporter, request storage,
//                        blocked-statistics cleanup, then every listener in the
//                        order opened; errors are collected, every step runs
//
// Open connections are neither closed nor waited for at shutdown; they end
// with the process.  All tasks run on one io_context.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "counter/storage.h"
#include "jstore_config.h"
#include "jstore_exporter.h"
#include "jstore_metrics.h"
#include "jstore_listener.h"
#include "jstore_session.h"
#include "jstore_tiers.h"
#include "queue/manager.h"
#include "request/storage.h"
#include "stat/storage.h"
#include "svc_asio.h"
#include "svc_http_server.h"
#include "svc_log.h"

namespace jorvane::jstore {

// The shutdown steps that come before the listeners, in their order.
enum class ShutdownStep { queue_manager, metrics_exporter, request_storage, blocked_stat_storage };
inline constexpr size_t kShutdownSteps = 4;

class Service {
 public:
  // NewService: the error says what could not be built ("Error initializing
  // service" is the caller's line).
  static svc::Result<std::unique_ptr<Service>> create(svc::asio::io_context& io, ConfigPtr config,
                                                      svc::Logger log);

  // Run: opens every listener and returns.  A failure has been logged with
  // its own message; the caller ends the process with status 1.
  svc::Status run();

  // Shutdown: every step runs; the errors are joined.
  svc::Status shutdown();

  // Installs the shutdown work of a component built after this one.
  void set_shutdown_step(ShutdownStep step, std::function<svc::Status()> work);

  const std::string& instance_uuid() const { return instance_uuid_; }
  const MemoryTier& tier() const { return *tier_; }
  const MemorySplit& memory() const { return split_; }
  std::vector<std::shared_ptr<Listener>> listeners() const { return listeners_.snapshot(); }
  // The procedures of the store are added here before run().
  Dispatcher& dispatcher() { return *dispatcher_; }
  request::Storage& request_storage() { return *request_storage_; }
  counter::Storage& counter_storage() { return *counter_storage_; }
  queue::Manager& queue_manager() { return *queue_manager_; }
  stat::Storage& stat_storage() { return *stat_storage_; }
  Exporter& metrics_exporter() { return *metrics_exporter_; }
  // The side servers, null when not started.
  const svc::httpd::Server* health_server() const { return health_server_.get(); }
  const svc::httpd::Server* pprof_server() const { return pprof_server_.get(); }
  const svc::httpd::Server* debug_server() const { return debug_server_.get(); }

  // For tests: the /proc files socket buffer sizes are read from.
  void set_tcp_mem_paths_for_test(std::string rmem, std::string wmem);

 private:
  Service(svc::asio::io_context& io, ConfigPtr config, svc::Logger log);
  SocketHooks tcp_buffer_hooks();
  void start_memory_return();

  svc::asio::io_context& io_;
  ConfigPtr config_;
  svc::Logger log_;
  std::string instance_uuid_;
  const MemoryTier* tier_ = &kMemoryTiers[0];
  MemorySplit split_{};
  ListenerRegistry listeners_;
  std::unique_ptr<queue::Manager> queue_manager_;
  std::unique_ptr<request::Storage> request_storage_;
  std::unique_ptr<counter::Storage> counter_storage_;
  std::unique_ptr<stat::Storage> stat_storage_;
  std::unique_ptr<ApiHolder> api_holder_;
  std::unique_ptr<Exporter> metrics_exporter_;
  std::shared_ptr<ServiceMetrics> service_metrics_;
  std::unique_ptr<svc::MetricSet> storage_metrics_;
  std::unique_ptr<svc::httpd::Server> pprof_server_, health_server_, debug_server_;
  std::array<std::function<svc::Status()>, kShutdownSteps> shutdown_steps_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<const SessionEnv> session_env_;
  std::unique_ptr<svc::asio::steady_timer> memory_return_timer_;
  std::string rmem_path_ = kTcpRmemPath;
  std::string wmem_path_ = kTcpWmemPath;
};

}  // namespace jorvane::jstore
