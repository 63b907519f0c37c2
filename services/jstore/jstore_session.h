// One client connection of the store: the greeting, then the request loop.
//
// The connection task owns its stream (plain TCP or TLS over TCP) and lives
// as long as the connection.  For TLS the handshake runs first, on the
// task, followed by the version check; a failed handshake or check fails
// the greeting, which ends the connection.  A failing connection never stops
// the service or touches other connections.
#pragma once

#include <memory>
#include <string>

#include "jstore_config.h"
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
};
using SessionEnvPtr = std::shared_ptr<const SessionEnv>;

// A random version-4 UUID in its 36-character lower-case text form.
svc::Result<std::string> make_instance_uuid();

// The 128-byte greeting: "%-63s\n%-63s\n" of the version line with the
// instance identifier, and the base64 of 44 fresh random bytes.
svc::Result<std::string> make_greeting(const std::string& instance_uuid);

void start_plain_session(svc::asio::io_context& io, svc::tcp::socket socket, SessionEnvPtr env);
void start_tls_session(svc::asio::io_context& io, svc::ssl::stream<svc::tcp::socket> stream, SessionEnvPtr env);

}  // namespace jorvane::jstore
