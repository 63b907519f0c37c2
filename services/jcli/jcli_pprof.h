// The runner's profiling listener (-pprof-listen-address): an HTTP endpoint
// for looking into a running jcli.  It serves "/debug/pprof/" (an index of
// what is served) and "/debug/pprof/cmdline" (the process's arguments,
// NUL-separated, with the value of -token hidden: it is a registration
// secret); the sampling profiles of other run-times ("profile", "trace",
// "symbol", named profiles) have no counterpart here and answer 404.
//
// The listener has no login: an address outside the loopback is logged at
// warning level.  `listen_and_serve` returns when its context stops, without
// error; a listen failure is its error.
#pragma once

#include <string>
#include <vector>

#include "svc_context.h"
#include "svc_error.h"
#include "svc_log.h"

namespace jorvane::jcli {

class PprofServer {
 public:
  PprofServer(std::string address, svc::Logger log) : address_(std::move(address)), log_(std::move(log)) {}
  // Empty address: returns at once.
  svc::Status listen_and_serve(const svc::Context& ctx);

 private:
  std::string address_;
  svc::Logger log_;
};

// The arguments with the value of -token (any dash and "=" form) replaced
// by "<hidden>".
std::vector<std::string> hide_token(std::vector<std::string> args);

// The answer to one request path: status code and body.
struct PprofAnswer {
  int status;
  std::string body;
};
PprofAnswer pprof_answer(std::string_view path, const std::vector<std::string>& args);

}  // namespace jorvane::jcli
