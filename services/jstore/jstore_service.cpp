// The store service's wiring (see jstore_service.h).
#include "jstore_service.h"

#include <malloc.h>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "jstore_endpoints.h"
#include "jstore_procedures.h"
#include "jstore_tls.h"

namespace jorvane::jstore {

namespace asio = svc::asio;
using svc::Error;
using svc::Result;
using svc::Status;

Service::Service(asio::io_context& io, ConfigPtr config, svc::Logger log)
    : io_(io), config_(std::move(config)), log_(std::move(log)) {}

// Builds everything except the listeners and the health server, which run() starts. A failure of a
// store or of the API holder ends the start, while the metrics endpoint, pprof and debug servers
// are extras whose failure is only logged. The order matters, since later parts take references to
// earlier ones.
Result<std::unique_ptr<Service>> Service::create(asio::io_context& io, ConfigPtr config, svc::Logger log) {
  const ServiceConfig& sc = config->service;
  Result<svc::Level> level = svc::parse_level(sc.log_level);
  if (!level.ok()) return level.error();
  // Set before the parts are built, so their start-up messages already follow the configured
  // level.
  svc::set_global_level(*level);

  std::unique_ptr<Service> s(new Service(io, config, log));
  Result<std::unique_ptr<queue::Manager>> queues = queue::Manager::NewManager(config->queue_manager, log);
  if (!queues.ok()) return queues.error();
  s->queue_manager_ = std::move(queues).value();
  // The step captures a raw pointer, so it is registered only after the manager has moved into the
  // Service, which owns it. The other steps follow the same pattern; none may run after the
  // Service is gone.
  s->set_shutdown_step(ShutdownStep::queue_manager, [m = s->queue_manager_.get()] { return m->Shutdown(); });

  Result<std::unique_ptr<stat::Storage>> stats = stat::Storage::NewStorage(config->blocked_stat_storage);
  if (!stats.ok()) return stats.error();
  s->stat_storage_ = std::move(stats).value();
  s->set_shutdown_step(ShutdownStep::blocked_stat_storage, [st = s->stat_storage_.get()] { return st->Stop(); });

  Result<std::unique_ptr<ApiHolder>> holder = ApiHolder::New(config->api, log);
  if (!holder.ok()) return holder.error();
  s->api_holder_ = std::move(holder).value();
  // The exporter gets a reference to the API holder, so the holder has to be in place first.
  s->metrics_exporter_ = std::make_unique<Exporter>(config->metrics, *s->api_holder_, log);
  // A cloud that cannot be reached at start does not stop the store: the
  // push starts at the first refresh that gets the user record.
  if (Status r = s->metrics_exporter_->Refresh(); !r.ok())
    log.error("failed to refresh metrics exporter settings").err(r.error()).send();
  s->set_shutdown_step(ShutdownStep::metrics_exporter, [e = s->metrics_exporter_.get()] { return e->Shutdown(); });

  // Keeps the address of the chosen tier, not a copy. It is used three times: for the memory
  // split, for the storage's sqlite settings, and later in run() for the socket buffers.
  s->tier_ = &choose_tier(sc.max_memory);
  s->split_ = split_memory(sc.max_memory, config->request_storage.memory_percent, *s->tier_);
  Result<std::unique_ptr<request::Storage>> requests = request::Storage::NewStorage(
      config->request_storage, static_cast<int64_t>(s->split_.share), s->tier_->sqlite, log);
  if (!requests.ok()) return requests.error();
  s->request_storage_ = std::move(requests).value();
  s->set_shutdown_step(ShutdownStep::request_storage, [r = s->request_storage_.get()] { return r->Close(); });
  // Queues may still hold ids from before this start. New ids must lie above them, or a new
  // request could take the id of an old queue entry and be handed out in its place. With 500 kept,
  // numbering continues above 500; 0 means there is nothing to step over. This has to happen
  // before any request is stored.
  if (uint64_t kept = s->queue_manager_->KeptRequestIDs(); kept > 0) {
    if (Status st = s->request_storage_->engine().StartIDsAbove(kept); !st.ok()) return st.error();
  }
  // The soft limit is worked out and reported; it is not enforced (see
  // jstore_tiers.h): the request storage enforces the share by its own limit.
  s->start_memory_return();
  log.info(svc::format_text("Setting up memory params [%d:%d:%d:%d:%d]",
                            {std::to_string(sc.max_memory), std::to_string(s->split_.soft_memory_limit),
                             std::to_string(s->split_.share), std::to_string(s->split_.percent),
                             std::to_string(sc.free_os_memory_period.count())}))
      .send();

  if (Status l = s->metrics_exporter_->ListenAndServe(); !l.ok())
    log.error("failed to create HTTP metrics endpoint").err(l.error()).send();
  s->metrics_exporter_->StartRefreshTask(sc.api_config_refresh_period);
  s->storage_metrics_ = std::make_unique<svc::MetricSet>(svc::default_registry());
  ExportRequestStorageMetrics(*s->storage_metrics_, *s->request_storage_);

  Result<std::unique_ptr<svc::httpd::Server>> pprof = StartPprofServer(config->pprof, log);
  if (!pprof.ok()) log.error("failed to create pprof endpoint").err(pprof.error()).send();
  else s->pprof_server_ = std::move(pprof).value();

  Result<std::string> uuid = make_instance_uuid();
  if (!uuid.ok()) log.fatal("Failed to generate instance UUID").err(uuid.error()).send();
  s->instance_uuid_ = *uuid;
  s->counter_storage_ = std::make_unique<counter::Storage>(config->counter_storage, log);
  s->service_metrics_ = std::make_shared<ServiceMetrics>();
  s->dispatcher_ = std::make_shared<Dispatcher>(s->instance_uuid_, log);
  // The procedures keep references to the four stores, so this call comes after the last of them
  // has been created.
  add_store_procedures(
      *s->dispatcher_, *config,
      ProcedureStores{*s->request_storage_, *s->counter_storage_, *s->queue_manager_, *s->stat_storage_}, log);
  // One read-only environment is shared by all sessions, plain and TLS. Its size limit is the
  // largest allowed batch plus kFrameSlack, so that a batch right at the limit still has room for
  // the encoding around the request bytes.
  s->session_env_ = std::make_shared<const SessionEnv>(SessionEnv{
      s->instance_uuid_, log, sc.tls, sc.max_add_requests_bytes + kFrameSlack, s->dispatcher_, s->service_metrics_});

  // An unset variable and an empty one both mean no debug server.
  if (const char* debug = std::getenv(kDebugEndpointEnv); debug != nullptr && *debug != '\0') {
    Result<std::unique_ptr<svc::httpd::Server>> d = StartDebugServer(debug, *s->request_storage_, log);
    if (!d.ok()) log.error("Failed to run debug http server").err(d.error()).send();
    else s->debug_server_ = std::move(d).value();
  }
  return s;
}

void Service::start_memory_return() {
  std::chrono::seconds period = config_->service.free_os_memory_period;
  // A zero or negative period switches the feature off, and no timer is created.
  if (period.count() <= 0) return;
  memory_return_timer_ = std::make_unique<asio::steady_timer>(io_);
  // Returns the allocator's free pages to the system every period.
  struct Tick {
    // The handler passes a copy of itself to each new wait, so it may hold only cheap values. The
    // timer is a plain pointer; the Service owns it.
    asio::steady_timer* timer;
    std::chrono::seconds period;
    void operator()(const boost::system::error_code& ec) const {
      // Cancelling or destroying the timer completes the wait with an error. Returning at once
      // ends the chain, and the pointer must not be used here because the timer may already be
      // gone.
      if (ec) return;
      malloc_trim(0);
      // Rearmed only after the trim has finished, so a slow trim delays the next one and two never
      // overlap.
      timer->expires_after(period);
      timer->async_wait(*this);
    }
  };
  memory_return_timer_->expires_after(period);
  memory_return_timer_->async_wait(Tick{memory_return_timer_.get(), period});
}

// Has an effect only before run(), which reads both paths once while preparing the socket hooks.
void Service::set_tcp_mem_paths_for_test(std::string rmem, std::string wmem) {
  rmem_path_ = std::move(rmem);
  wmem_path_ = std::move(wmem);
}

void Service::set_shutdown_step(ShutdownStep step, std::function<Status()> work) {
  // The enum value is the slot, so shutdown() follows the order of the enum and not the order of
  // registration. Setting a step twice replaces the first.
  shutdown_steps_[static_cast<size_t>(step)] = std::move(work);
}

// Works out the sizes once and returns hooks that apply them to a socket. If that fails, the hooks
// stay empty, sockets keep the system's buffer sizes, and the start goes on.
SocketHooks Service::tcp_buffer_hooks() {
  SocketHooks hooks;
  Result<TcpBuffers> sizes = calculate_tcp_buffers(*tier_, rmem_path_, wmem_path_);
  if (!sizes.ok()) {
    log_.error("Failed to calculate and setup optimal TCP connection parameters").err(sizes.error()).send();
    return hooks;
  }
  svc::Logger log = log_;
  // A size of 0 leaves this direction untouched: no hook is installed.
  if (sizes->read != 0) {
    log_.info(svc::format_text("Setting TCP read buffer to %d", {std::to_string(sizes->read)})).send();
    // The socket option takes an int, so larger sizes are capped: 3221225472 (3 GiB) becomes
    // 2147483647 instead of turning negative.
    int size = static_cast<int>(std::min<uint64_t>(sizes->read, INT32_MAX));
    hooks.on_read_buffer = [log, size](tcp::socket& s) {
      boost::system::error_code ec;
      s.set_option(asio::socket_base::receive_buffer_size(size), ec);
      if (ec) log.error("Failed to set up read buffer").str("error", ec.message()).send();
    };
  }
  if (sizes->write != 0) {
    log_.info(svc::format_text("Setting TCP write buffer to %d", {std::to_string(sizes->write)})).send();
    int size = static_cast<int>(std::min<uint64_t>(sizes->write, INT32_MAX));
    hooks.on_write_buffer = [log, size](tcp::socket& s) {
      boost::system::error_code ec;
      s.set_option(asio::socket_base::send_buffer_size(size), ec);
      if (ec) log.error("Failed to set up write buffer").str("error", ec.message()).send();
    };
  }
  return hooks;
}

// Opens the plain listeners, then the TLS ones, and the health server last, so that it answers
// only once all endpoints are open. On an error the listeners already started stay in listeners_
// until shutdown() closes them.
Status Service::run() {
  const ServiceConfig& sc = config_->service;
  SocketHooks hooks = tcp_buffer_hooks();

  Result<std::vector<tcp::endpoint>> plain = resolve_listen_ips(sc.protocol, sc.address, log_);
  if (!plain.ok()) {
    log_.error("Failed to resolve listen address")
        .err(plain.error())
        .str("protocol", sc.protocol)
        .str("address", sc.address)
        .send();
    return plain.error();
  }
  // The accept callbacks capture this shared pointer and the io_context, not the Service itself,
  // so each callback keeps the session environment alive on its own.
  SessionEnvPtr env = session_env_;
  asio::io_context& io = io_;
  for (const tcp::endpoint& e : *plain) {
    auto l = std::make_shared<Listener>(io_, "TCP", e, sc.protocol, log_);
    if (Status s = l->open(); !s.ok()) {
      log_.error("Error starting server").err(s.error()).send();
      return s;
    }
    log_.info("Endpoint started").str("address", l->address_text()).str("protocol", sc.protocol).send();
    listeners_.add(l);
    l->start(
        hooks, [&io, env](tcp::socket socket) { start_plain_session(io, std::move(socket), env); },
        "Error accepting connection");
  }

  if (sc.tls.enabled) {
    Result<std::vector<tcp::endpoint>> tls_eps = resolve_listen_ips(sc.tls.protocol, sc.tls.address, log_);
    if (!tls_eps.ok()) {
      log_.error("Failed to resolve TLS listen address")
          .err(tls_eps.error())
          .str("protocol", sc.tls.protocol)
          .str("address", sc.tls.address)
          .send();
      return tls_eps.error();
    }
    for (const tcp::endpoint& e : *tls_eps) {
      Result<std::shared_ptr<svc::ssl::context>> ctx = make_tls_context(sc.tls);
      std::shared_ptr<Listener> l;
      // Folds a failed context and a failed open() into one status, so both take the same error
      // path below.
      Status s = ctx.ok() ? Status::success() : Status(ctx.error());
      if (s.ok()) {
        l = std::make_shared<Listener>(io_, "TLS", e, sc.tls.protocol, log_);
        s = l->open();
      }
      if (!s.ok()) {
        log_.error("Error starting TLS server").err(s.error()).send();
        return s;
      }
      listeners_.add(l);
      log_.info("TLS endpoint started").str("address", l->address_text()).str("protocol", sc.tls.protocol).send();
      // The callback holds the context by shared pointer, since it needs it for every connection
      // accepted long after this loop has ended.
      std::shared_ptr<svc::ssl::context> context = *ctx;
      l->start(
          hooks,
          [&io, env, context](tcp::socket socket) {
            start_tls_session(io, svc::ssl::stream<tcp::socket>(std::move(socket), *context), env);
          },
          "Error accepting TLS connection");
    }
  } else {
    log_.info("TLS endpoint is disabled, skipping its initialization").send();
  }

  Result<std::unique_ptr<svc::httpd::Server>> health = StartHealthServer(config_->health_check, log_);
  if (!health.ok()) {
    log_.error("Error starting healtcheck server").err(health.error()).send();
    return health.error();
  }
  health_server_ = std::move(health).value();

  // The event is filled in pieces so that the TLS fields can be added only when TLS is on; nothing
  // is written before send().
  svc::Event running = log_.info("jstore is running");
  running.str("instanceUUID", instance_uuid_)
      .str("address", sc.address)
      .str("protocol", sc.protocol)
      .num("pid", ::getpid());
  if (sc.tls.enabled) running.str("tls_address", sc.tls.address).str("tls_protocol", sc.tls.protocol);
  running.send();
  return Status::success();
}

Status Service::shutdown() {
  std::vector<Error> errors;
  // One failing step does not stop the rest: errors are gathered and returned joined at the end.
  // Slots that were never set are empty and are skipped.
  for (const auto& step : shutdown_steps_) {
    if (!step) continue;
    if (Status s = step(); !s.ok()) errors.push_back(s.error());
  }
  // Ends the periodic memory return: the pending wait completes with an error and is not renewed.
  if (memory_return_timer_) memory_return_timer_->cancel();
  if (Status s = listeners_.close_all(log_); !s.ok()) errors.push_back(s.error());
  if (!errors.empty()) return Error::join(errors);
  return Status::success();
}

}  // namespace jorvane::jstore
