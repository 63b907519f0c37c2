// TLS of the store's second endpoint: the server context built once per TLS
// listener from the `service.tls` settings, and the version check run on
// every completed handshake.
//
//   certFile + keyFile          -> the server's key pair (PEM chain and key)
//   caCertFile                  -> system roots + the file's certificates
//                                  (checked at start; never used for clients)
//   mutualTLS.enabled           -> client certificates required and verified
//   mutualTLS.clientCACertFile  -> the roots clients are verified against:
//                                  system roots + the file; system roots alone
//                                  when not set
//   minVersion / maxVersion     -> x of TLS 1.x; 0 leaves that side open
//
// The version bounds are checked after the handshake (so that the refusal
// carries its own text, see check_tls_version); the handshake itself is run
// by the connection task before the greeting.
#pragma once

#include <memory>
#include <string>

#include "jstore_config.h"
#include "svc_asio.h"
#include "svc_error.h"

namespace jorvane::jstore {

// The system's trust roots with the PEM certificates of `path` added, or an
// error: the file's read error, or "failed to apppend CA certs to cert pool"
// when it holds no certificate.  The store is owned by the caller.
svc::Result<X509_STORE*> add_to_ca_cert_pool(const std::string& path);

svc::Result<std::shared_ptr<svc::ssl::context>> make_tls_context(const TlsConfig& tls);

// Refuses a negotiated TLS 1.x (x = protocol version - 0x0301) outside the
// configured bounds, with the text "wrong TLS version is used, minimal
// supported is 1.%d, have 1.%d instead" (or "maximal").  Bounds of 0 are
// not applied.
svc::Status check_tls_version(const TlsConfig& tls, int protocol_version);

}  // namespace jorvane::jstore
