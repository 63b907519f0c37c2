// dravik: validates the requests the web-server module forwards against
// the API specifications that jcli stores.
#include <cstdio>
#include <cstdlib>

#include "api.h"
#include "config.h"

// Parses the arguments and environment once to settle help, version and the log level, then hands
// the same argument list to api::Run, which parses it again for itself. The exit code is 0 after
// help, version or a clean stop and 1 after a parse or run error.
int main(int argc, char** argv) {
  using namespace jorvane::dravik;
  std::vector<std::string> args(argv + 1, argv + argc);
  config::APIMode cfg;
  auto parsed = config::Parse(cfg, args, config::process_environment());
  if (!parsed) {
    config::NewLogger(cfg).error("main: error: " + parsed.error().text()).send();
    return 1;
  }
  if (*parsed == config::Outcome::help) {
    fputs(config::Usage(config::APIMode{}).c_str(), stdout);
    return 0;
  }
  if (*parsed == config::Outcome::version) {
    printf("%s\n", config::VersionText(cfg).c_str());
    return 0;
  }
  jorvane::svc::set_global_level(config::LevelOf(cfg.LogLevel));
  jorvane::svc::Logger log = config::NewLogger(cfg);
  if (auto st = api::Run(log, args); !st) {
    log.info("main: error: " + st.error().text()).send();
    return 1;
  }
  return 0;
}
