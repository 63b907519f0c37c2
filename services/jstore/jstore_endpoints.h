// The store's side endpoints for operators, each an HTTP/1.1 server of its
// own, off unless configured; none changes any state of the store.
//
//   health     healthCheck.enabled + healthCheck.listenAddress
//              "/health" and "/ready": {"status":"OK","timestamp":...,
//              "component":{"name":"jstore","version":"v1.0"}}, 200
//   profiling  pprof.enabled + pprof.listenAddress
//              "/debug/pprof/" (an index of what is served) and
//              "/debug/pprof/cmdline" (the process's arguments, NUL
//              separated); the sampling profiles of other run-times have no
//              counterpart here and answer 404
//   debug      JORVANE_JSTORE_DEBUG_HTTP_ENDPOINT = the listen address
//              "/last_request": the newest stored request, 204 when none
//              "/snapshot": every stored request in id order, read and
//              written 1000 at a time
//
// A stored request is written {"ID":n,"Size":n,"RawRequest":"<base64>"}.
// The debug server dumps stored requests (cookies and credentials with
// them) without login: it listens only on a loopback address; another is
// refused ("Failed to run debug http server").
#pragma once

#include <memory>
#include <string>

#include "jstore_config.h"
#include "request/storage.h"
#include "svc_http_server.h"
#include "svc_log.h"

namespace jorvane::jstore {

inline constexpr char kDebugEndpointEnv[] = "JORVANE_JSTORE_DEBUG_HTTP_ENDPOINT";
inline constexpr uint64_t kSnapshotPage = 1000;

// The health server, or null when disabled.
svc::Result<std::unique_ptr<svc::httpd::Server>> StartHealthServer(const EndpointConfig& cfg, svc::Logger log);
// The profiling server, or null when disabled.
svc::Result<std::unique_ptr<svc::httpd::Server>> StartPprofServer(const EndpointConfig& cfg, svc::Logger log);
// The debug server on `address` (loopback only).
svc::Result<std::unique_ptr<svc::httpd::Server>> StartDebugServer(const std::string& address,
                                                                  request::Storage& storage, svc::Logger log);

// {"ID":..,"Size":..,"RawRequest":".."}
std::string RequestDumpJSON(const model::Request& r);

}  // namespace jorvane::jstore
