// The workers of API discovery and what they share: the Worker interface,
// error reporters, the periodic loop, and the guard that turns an escaped
// exception into the log lines a crashed task leaves.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "svc_clock.h"
#include "svc_context.h"
#include "svc_error.h"
#include "svc_log.h"

namespace jorvane::apid {

using svc::Context;
using svc::Error;
using svc::Result;
using svc::Status;

class Worker {
 public:
  virtual ~Worker() = default;
  virtual Status Init(const Context& ctx) = 0;
  // Runs until `ctx` ends.
  virtual void RunAsDaemon(const Context& ctx) = 0;
};

// Counts an error (under the job's component and a fixed code).
using ErrorReporter = std::function<void(const Error&)>;

// Calls `tick` every `period` on `clock` (the first one period after the
// start) until `ctx` ends.
inline void EveryPeriod(const Context& ctx, const svc::Clock& clock, std::chrono::nanoseconds period,
                        const std::function<void()>& tick) {
  auto next = clock.now() + period;
  while (clock.sleep_until(ctx, next)) {
    tick();
    next += period;
  }
}

// Runs `body`; an exception that escapes it is logged as a task's crash:
// "<message>" with the error at error level, its type at debug level as
// the stack line.  Gives false after a crash.
inline bool CatchPanic(const svc::Logger& log, const char* message, const char* stack_message,
                       const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    log.error(message).str("error", e.what()).send();
    log.debug(stack_message).str("stacktrace", typeid(e).name()).send();
  } catch (...) {
    log.error(message).str("error", "unknown exception").send();
    log.debug(stack_message).str("stacktrace", "unknown").send();
  }
  return false;
}

}  // namespace jorvane::apid
