// jcli: the node's job runner.  Wiring only: signals, the program, exit.
//
// SIGINT, SIGTERM and SIGUSR1 are blocked in every thread and taken by one
// task: the first is handed to the program, which stops its jobs; a second
// ends a stop that hangs at once.  The exit flushes the log and leaves with
// _exit, past job tasks that may still run.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "jcli_app.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jorvane;
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  static svc::SlotChannel<int> signals;
  std::thread([set] {
    int seen = 0;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (seen++ == 0) {
        (void)signals.send(svc::Context::background(), sig);
        continue;
      }
      jcli::process_logger()
          .with("component", "jcli")
          .warn("second signal received while stopping: exiting at once")
          .str("signal", jcli::signal_name(sig))
          .send();
      leave(kExitFailure);
    }
  }).detach();

  int status = kExitOk;
  try {
    svc::Context root = svc::Context::background().child();
    svc::Result<std::unique_ptr<jcli::Jcli>> app = jcli::Jcli::create(jcli::Args(argv, argv + argc));
    if (!app.ok()) {
      status = kExitFailure;
    } else if (svc::Status st = (*app)->start(root, signals); !st.ok()) {
      status = kExitFailure;
    }
    root.cancel();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jcli: %s\n", e.what());
    status = kExitFailure;
  }
  leave(status);
}
