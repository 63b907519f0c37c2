// dravik's start and stop (see api.h).
#include <pthread.h>
#include <signal.h>

#include <cmath>
#include <variant>

#include "api.h"
#include "http_server.h"

namespace jorvane::dravik::api {
namespace {

// Starts the service, waits for the first event that ends it and, on a signal, stops it
// gracefully. Run loads the specifications and starts threads for the listeners, the updater and
// the signals, which report to one shared Endings object. What those threads refer to sits in a
// Live object that is never freed, so Run can return on a failure while they still run. Signals
// have to be blocked before the first thread starts, and a graceful stop ends the updater before
// the API server.
std::string msg(std::string_view text) { return std::string(kComponent) + std::string(text); }

// What ends the wait of Run: the first failure of a task or a signal.
struct Ending {
  enum Kind { server, updater, metrics, signal } kind;
  std::optional<svc::Error> error;
  int signo = 0;
};

// A one-shot mailbox between the task threads and Run. The first ending wins and later ones are
// dropped, so a task that stops because of the shutdown cannot replace the cause already recorded.
class Endings {
 public:
  void put(Ending e) {
    std::lock_guard l(mu_);
    if (!first_) first_ = std::move(e);
    cv_.notify_all();
  }
  Ending wait() {
    std::unique_lock l(mu_);
    // The predicate covers an ending that was put before the wait began, as well as spurious
    // wakeups.
    cv_.wait(l, [&] { return first_.has_value(); });
    return *first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Ending> first_;
};

std::string signal_name(int signo) { return signo == SIGINT ? "interrupt" : signo == SIGTERM ? "terminated" : "signal"; }


// The metrics page: the exposition on the exact path, 404 elsewhere.
web::Handler metrics_page(metrics::PrometheusMetrics& m, std::string path) {
  return [&m, path = std::move(path)](web::RequestContext& ctx) {
    // Without a '?' find gives npos and substr keeps the whole text. For the path "/metrics",
    // "/metrics?x=1" matches while "/metrics/" gets the 404.
    std::string_view got = std::string_view(ctx.uri).substr(0, ctx.uri.find('?'));
    if (got != path) {
      ctx.response.status = 404;
      ctx.response.content_type = std::string(web::kContentTypeText);
      ctx.response.body = "Unsupported path";
      return;
    }
    ctx.response.status = 200;
    ctx.response.content_type = "text/plain; version=0.0.4; charset=utf-8";
    ctx.response.body = m.Expose();
  };
}

// What the running service's tasks refer to.  It lives until the process
// ends: a task that fails ends Run while the others still run.
struct Live {
  Endings endings;
  sigset_t signals;
  std::unique_ptr<metrics::PrometheusMetrics> recorder;
  std::unique_ptr<Health> health;
  std::unique_ptr<web::HttpServer> metrics_server, health_server, api_server;
  std::unique_ptr<Specification> updater;
  std::vector<std::thread> tasks;
};
// A plain pointer, so no destructor runs at exit. That also matters for early returns from Run:
// destroying a vector of joinable threads would call std::terminate.
Live* g_live = nullptr;

}  // namespace

svc::Status Run(svc::Logger log, const std::vector<std::string>& args) {
  auto cfg = std::make_shared<config::APIMode>();
  if (auto parsed = config::Parse(*cfg, args, config::process_environment()); !parsed)
    return svc::Error::wrap("parsing config: %w", parsed.error());
  // The tasks copy this shared pointer, which keeps the settings alive after Run has returned.
  std::shared_ptr<const config::APIMode> settings = cfg;
  log.info(msg(" : Started : Application initializing : version \"" + std::string(config::BuildVersion()) + "\"")).send();
  // Its destructor logs the completion line on every return below, error returns included.
  struct Completed {
    svc::Logger& log;
    ~Completed() { log.info(msg(": Completed")).send(); }
  } completed{log};
  log.info(msg(": Configuration Loaded :\n" + config::String(*settings) + "\n")).send();

  // The signals go to one waiting thread; every other thread blocks them.
  Live& live = *(g_live = new Live);
  sigset_t& signals = live.signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit the mask, so this has to come before the first one is created. Otherwise a
  // signal could be delivered to a thread that does not block it and end the process instead of
  // reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a connection the peer has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  Endings& endings = live.endings;

  // The request handler and the updater are given this same lock.
  auto lock = std::make_shared<std::shared_mutex>();
  storage::Loaded loaded = storage::loadOpenAPIDBVersion(settings->PathToSpecDB, settings->DBVersion, true);
  // A load error is logged but does not stop the start. The loader is set even then, possibly
  // empty and not ready, so the code below can use it without a null check.
  if (loaded.error)
    log.error(msg(": trying to load API Spec value from SQLLite Database : " + loaded.error->text() + "\n")).send();
  log.debug("OpenAPI specifications with the following IDs were found in the DB: " + IDsText(loaded.loader->SchemaIDs())).send();

  live.recorder = std::make_unique<metrics::PrometheusMetrics>(settings->Metrics.Enabled, settings->Metrics.NamePrefix);
  metrics::PrometheusMetrics& recorder = *live.recorder;
  if (auto st = recorder.initializeMetrics(); !st) return st.error();
  config::LogAdapter adapter(log);
  auto error_log = [adapter](std::string_view text) { adapter.Printf(text); };

  std::vector<std::thread>& tasks = live.tasks;
  std::unique_ptr<web::HttpServer>& metrics_server = live.metrics_server;
  if (settings->Metrics.Enabled) {
    web::ServerOptions mo;
    mo.read_timeout = settings->Metrics.ReadTimeout;
    mo.write_timeout = settings->Metrics.WriteTimeout;
    mo.threads = 1;
    mo.error_log = error_log;
    metrics_server = std::make_unique<web::HttpServer>(mo, metrics_page(recorder, "/" + settings->Metrics.EndpointName));
    log.info("Prometheus metrics: API listening on " + settings->Metrics.Host + "/" + settings->Metrics.EndpointName).send();
    tasks.emplace_back([&endings, settings, s = metrics_server.get()] {
      svc::Status st = s->ListenAndServe(settings->Metrics.Host);
      // Run never shuts this listener down, so even a successful return counts as an ending and
      // gets an error text of its own.
      endings.put({Ending::metrics, st.ok() ? svc::Error("metrics listener stopped") : st.error()});
    });
  }

  auto handler = GetRequestHandler(lock, settings, recorder, loaded.loader, log);
  if (!handler) return svc::Error::wrap("getting request handler: %w", handler.error());

  live.health = std::make_unique<Health>(loaded.loader);
  Health& health = *live.health;
  web::ServerOptions ho;
  ho.read_timeout = settings->ReadTimeout;
  ho.write_timeout = settings->WriteTimeout;
  ho.threads = 1;
  ho.error_log = error_log;
  live.health_server =
      std::make_unique<web::HttpServer>(ho, [&health, log](web::RequestContext& ctx) { health.Handle(ctx, log); });
  web::HttpServer& health_server = *live.health_server;
  log.info(msg(": Health API listening on " + settings->HealthAPIHost)).send();
  tasks.emplace_back([&endings, &health_server, settings] {
    svc::Status st = health_server.ListenAndServe(settings->HealthAPIHost);
    endings.put({Ending::server, st.ok() ? svc::Error("health listener stopped") : st.error()});
  });

  log.info(msg(": Initializing API support")).send();
  std::string scheme, hostport;
  {
    const std::string& url = settings->APIHost;
    size_t sep = url.find("://");
    // Rejects a URL with no "://" and one with nothing before it.
    if (sep == std::string::npos || sep == 0)
      return svc::Error::wrap("parsing API Host URL: %w", svc::Error("parse \"" + url + "\": not an absolute URL"));
    scheme = url.substr(0, sep);
    std::string rest = url.substr(sep + 3);
    hostport = rest.substr(0, rest.find_first_of("/?#"));
    // The default port follows the scheme: for https the rest "host/v1" becomes "host:443", for
    // any other scheme "host:80". An explicit port, as in "host:8080/v1", is kept.
    if (hostport.find(':') == std::string::npos) hostport += scheme == "https" ? ":443" : ":80";
  }
  web::ServerOptions vo;
  vo.read_timeout = settings->ReadTimeout;
  vo.write_timeout = settings->WriteTimeout;
  // The settings are signed, and a negative value cast to size_t would turn into a huge limit.
  // Clamping first makes -5 a limit of 1 here and a body limit of 0 below.
  vo.head_limit = static_cast<size_t>(std::max<int64_t>(settings->ReadBufferSize, 1));
  vo.write_buffer = static_cast<size_t>(std::max<int64_t>(settings->WriteBufferSize, 1));
  vo.max_body = static_cast<uint64_t>(std::max<int64_t>(settings->MaxRequestBodySize, 0));
  vo.disable_keepalive = settings->DisableKeepalive;
  vo.max_conns_per_ip = settings->MaxConnsPerIP;
  vo.max_requests_per_conn = settings->MaxRequestsPerConn;
  vo.error_log = error_log;
  // Such a request has no known schema, so it is counted under schema 0 with the same status 500
  // that it is answered with.
  vo.error_handler = [log, &recorder](web::RequestContext& ctx, const svc::Error& err) {
    log.error("request processing error").err(err).str("host", ctx.host).str("path", ctx.decoded_path)
        .str("method", ctx.method()).send();
    recorder.IncHTTPRequestTotalCountOnly(0, 500);
    recorder.IncErrorTypeCounter(validator::kErrorTypeRequestProcessing, 0);
    web::RespondError(ctx, 500, "");
  };
  // A certificate problem is held here and not returned at once. The API task reports it in place
  // of listening, so it reaches the caller with the same "server error" prefix as a failed
  // listener.
  std::optional<svc::Error> tls_error;
  if (scheme == "https") {
    auto tls = std::make_shared<svc::ssl::context>(svc::ssl::context::tls_server);
    std::string dir = settings->TLS.CertsPath;
    // With the directory "certs", "a.pem" becomes "certs/a.pem". An absolute name, or any name
    // when the directory is empty, stays as it is.
    auto join = [&](const std::string& f) { return dir.empty() || (!f.empty() && f[0] == '/') ? f : dir + "/" + f; };
    boost::system::error_code ec;
    tls->set_options(svc::ssl::context::default_workarounds | svc::ssl::context::no_sslv2 | svc::ssl::context::no_sslv3 |
                     svc::ssl::context::no_tlsv1 | svc::ssl::context::no_tlsv1_1);
    tls->use_certificate_chain_file(join(settings->TLS.CertFile), ec);
    if (ec) tls_error = svc::Error("open " + join(settings->TLS.CertFile) + ": " + ec.message());
    if (!ec) tls->use_private_key_file(join(settings->TLS.CertKey), svc::ssl::context::pem, ec);
    // ec still holds the certificate's error when the key was skipped, so the second test keeps
    // the first message from being overwritten with the key's name.
    if (ec && !tls_error) tls_error = svc::Error("open " + join(settings->TLS.CertKey) + ": " + ec.message());
    vo.tls = tls;
  }
  live.api_server = std::make_unique<web::HttpServer>(vo, std::move(handler).value());
  web::HttpServer& api_server = *live.api_server;

  live.updater = std::make_unique<Specification>(log, loaded.loader, settings->SpecificationUpdatePeriod, settings,
                                                 api_server, health, lock, recorder);
  Specification& updater = *live.updater;
  bool updating = settings->SpecificationUpdatePeriod > std::chrono::nanoseconds::zero();
  if (updating) {
    char secs[64];
    snprintf(secs, sizeof secs, "%.0f", std::chrono::duration<double>(settings->SpecificationUpdatePeriod).count());
    log.info(msg(": starting specification regular update process every " + std::string(secs) + " seconds")).send();
    tasks.emplace_back([&endings, &updater] {
      svc::Status st = updater.Start();
      endings.put({Ending::updater, st.ok() ? svc::Error("updater stopped") : st.error()});
    });
  }

  log.info(msg(": API listening on " + settings->APIHost)).send();
  // Kept out of live.tasks because it is the one thread that Run joins. The TLS error and the
  // address are captured by value since the thread may outlive Run.
  std::thread api_task([&endings, &api_server, tls_error, hostport] {
    if (tls_error) {
      endings.put({Ending::server, *tls_error});
      return;
    }
    svc::Status st = api_server.ListenAndServe(hostport);
    // Success is not reported: it follows from Shutdown, which Run calls only after it has taken
    // its ending.
    if (!st) endings.put({Ending::server, st.error()});
  });
  // Joined after a graceful stop; left running on every other way out.
  struct DetachOnExit {
    std::thread& t;
    ~DetachOnExit() {
      if (t.joinable()) t.detach();
    }
  } detach_api{api_task};
  tasks.emplace_back([&endings, &signals] {
    int signo = 0;
    // A signal carries no error, only its number. The switch below therefore leaves the signal
    // case before anything dereferences end.error.
    if (sigwait(&signals, &signo) == 0) endings.put({Ending::signal, std::nullopt, signo});
  });

  for (auto& t : tasks) t.detach();
  Ending end = endings.wait();
  switch (end.kind) {
    case Ending::server: return svc::Error::wrap("server error: %w", *end.error);
    case Ending::updater: return svc::Error::wrap("regular updater error: %w", *end.error);
    case Ending::metrics: return svc::Error::wrap("metrics error: %w", *end.error);
    case Ending::signal: break;
  }
  log.info(msg(": " + signal_name(end.signo) + ": Start shutdown")).send();
  // The updater was given the API server, so it is stopped first. With a period of zero or less
  // its task was never started and there is nothing to stop.
  if (updating) {
    if (auto st = updater.Shutdown(); !st)
      return svc::Error::wrap("could not stop configuration updater gracefully: %w", st.error());
  }
  if (auto st = api_server.Shutdown(); !st) return svc::Error::wrap("could not stop server gracefully: %w", st.error());
  // Serve returns once the graceful stop is done, so this join lasts until the API thread has
  // finished and the log line after it holds true.
  api_task.join();
  log.info(msg(": " + signal_name(end.signo) + ": Completed shutdown")).send();
  return {};
}

}  // namespace jorvane::dravik::api
