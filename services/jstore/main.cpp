// jstore: the node's local store.  Wiring only: command line, configuration,
// service, signals, shutdown.
//
// Exit status: 0 after an orderly shutdown, 2 for a bad command line (0 for
// -h), 1 when the configuration cannot be read, the service cannot be built,
// a listener cannot start, or a shutdown step fails.
#include <csignal>
#include <cstdio>

#include "jstore_config.h"
#include "jstore_service.h"
#include "svc_asio.h"
#include "svc_flags.h"
#include "svc_log.h"

namespace {

using namespace jorvane;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr char kDefaultConfigPath[] = "/opt/jorvane/jstore/jstore.yaml";

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    default: return "signal";
  }
}

int run(int argc, char** argv) {
  std::string config_path = kDefaultConfigPath;
  svc::FlagSet flags(argc > 0 ? argv[0] : "jstore");
  flags.add_string("cfg", &config_path, "Configuration file path");
  switch (flags.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))) {
    case svc::FlagSet::Outcome::help: return kExitOk;
    case svc::FlagSet::Outcome::error: return kExitUsage;
    case svc::FlagSet::Outcome::ok: break;
  }

  svc::Logger log = svc::Logger(svc::stdout_sink()).with("component", "jstore");
  log.info("Trying to read configuration file").str("config", config_path).send();
  svc::Result<jstore::Config> config = jstore::read_config(config_path, svc::process_environment(), log);
  if (!config.ok()) {
    if (config.error().find_code() == jstore::kConfigFatal) log.fatal(config.error().text()).send();
    log.error("Error reading config file").err(config.error()).send();
    return kExitFailure;
  }

  svc::asio::io_context io(1);
  auto shared = std::make_shared<const jstore::Config>(std::move(config).value());
  svc::Result<std::unique_ptr<jstore::Service>> service = jstore::Service::create(io, shared, log);
  if (!service.ok()) {
    log.error("Error initializing service").err(service.error()).send();
    return kExitFailure;
  }
  // The signals are caught from before the service runs: a SIGTERM sent
  // as soon as "jstore is running" is logged stops the store in order
  // (it used to kill it when it came before the set was made).
  int status = kExitOk;
  svc::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log.info(svc::format_text("Signal '%s' was caught. Exiting", {signal_name(sig)})).send();
    if (svc::Status s = (*service)->shutdown(); !s.ok()) {
      log.error("Error stopping service").err(s.error()).send();
      status = kExitFailure;
    }
    io.stop();
  });
  if (svc::Status s = (*service)->run(); !s.ok()) return kExitFailure;
  io.run();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jstore: %s\n", e.what());
    return kExitFailure;
  }
}
