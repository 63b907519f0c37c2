// One client connection of the store: the greeting, then the request loop.
//
// The connection task owns its stream (plain TCP or TLS over TCP) and lives
// as long as the connection.  For TLS the handshake runs first, on the
// task, followed by the version check; a failed handshake or check fails
// the greeting, which ends the connection.  A failing connection never stops
// the service or touches other connections.
//
//   greeting --> read frame --> decode --> code?
//                   ^                        | select, ping, id: answered here
//                   |                        | call (6, 10): the dispatcher
//                   |                        | other: error 48, connection kept
//                   +------ reply queued <---+
//
// Requests are handled strictly in order.  Replies to frames that arrived
// together are written together, in order, before the next read; a call
// reply is written as its length prefix followed by the encoded reply, in
// one gather write without a joined copy.
//
// Ends of a connection: end of stream, a read or decode error, a bad length
// prefix, a frame longer than the limit (after an error reply), a missing
// or non-integer code, a missing sync (except on unknown codes), a call
// error that is not skippable, a failed write, or an exception inside a
// handler ("panic has occurred while processing connection").  The store
// never closes an idle connection.
#pragma once

#include <memory>
#include <string>

#include "jstore_config.h"
#include "jstore_dispatch.h"
#include "jstore_metrics.h"
#include "svc_asio.h"
#include "svc_error.h"
#include "svc_log.h"

namespace jorvane::jstore {

inline constexpr size_t kGreetingSize = 128;
inline constexpr size_t kGreetingLine = 63;
inline constexpr size_t kSaltBytes = 44;
inline constexpr char kGreetingVersion[] = "Tarantool 1.10.14 (Binary) ";

// What every connection task reads; built once before the listeners start.
struct SessionEnv {
  std::string instance_uuid;
  svc::Logger log;
  TlsConfig tls;
  uint64_t max_frame_length = 0;
  std::shared_ptr<const Dispatcher> dispatcher;
  std::shared_ptr<ServiceMetrics> metrics;  // may be null
};

// The largest frame a connection reads: the largest add_requests call
// (service.maxAddRequestsBytes of request bytes) plus room for its framing
// (header, names, per-element string headers of up to 1000 elements).
inline constexpr uint64_t kFrameSlack = 65536;
using SessionEnvPtr = std::shared_ptr<const SessionEnv>;

// A random version-4 UUID in its 36-character lower-case text form.
svc::Result<std::string> make_instance_uuid();

// The 128-byte greeting: "%-63s\n%-63s\n" of the version line with the
// instance identifier, and the base64 of 44 fresh random bytes.
svc::Result<std::string> make_greeting(const std::string& instance_uuid);

void start_plain_session(svc::asio::io_context& io, svc::tcp::socket socket, SessionEnvPtr env);
void start_tls_session(svc::asio::io_context& io, svc::ssl::stream<svc::tcp::socket> stream, SessionEnvPtr env);

}  // namespace jorvane::jstore
