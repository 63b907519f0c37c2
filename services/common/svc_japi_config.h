// The cloud API settings of a node (the `api` section of node.yaml) and the
// node credentials, shared by the job runner and the store service.
//
// Registration token: standard base64 (padding required, padding bits
// zero) of exactly 48 bytes.  As 96 lower-case hexadecimal digits, digits
// 0-63 are the node secret and digits 64-95 the node uuid, grouped 8-4-4-4-12
// and joined by "-".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "svc_error.h"
#include "svc_log.h"

namespace jorvane::svc::japi {

using namespace std::chrono_literals;

struct ApiCredentials {
  std::string uuid;
  std::string secret;
  bool operator==(const ApiCredentials&) const = default;
};

struct ApiConfig {
  static constexpr std::string_view kDefaultHost = "api.jorvane.example";
  std::string uuid;
  std::string secret;
  std::string regtoken;
  std::string host{kDefaultHost};
  int64_t port = 443;
  bool use_ssl = true;
  bool ca_verify = true;
  std::chrono::nanoseconds timeout = 300s;
  std::chrono::nanoseconds retry_wait_min = 1s;
  std::chrono::nanoseconds retry_wait_max = 30s;
  int64_t retry_max = 4;
  bool operator==(const ApiConfig&) const = default;

  // "<scheme>://<host>:<port>", the port always written.
  std::string api_addr() const;
  ApiCredentials api_credentials() const { return {uuid, secret}; }
  void set_api_credentials(const ApiCredentials& c) {
    uuid = c.uuid;
    secret = c.secret;
  }
  // On failure the configuration is unchanged.  Errors read
  // "japi: SetApiCredentialsFromToken: <cause>" (the reg-token form wraps
  // that in "japi: SetApiCredentialsFromRegToken: ").
  Status set_api_credentials_from_token(std::string_view token, const Logger& log);
  Status set_api_credentials_from_reg_token(const Logger& log);
};

// Both parts non-empty.
inline bool is_valid_api_credentials(const ApiCredentials& c) { return !c.uuid.empty() && !c.secret.empty(); }

// "empty token", "invalid token" (not 48 bytes), or the base64 decoder's
// error.  Logs a trace line, never the token.
Result<ApiCredentials> api_credentials_from_token(std::string_view token, const Logger& log);

// Strict standard base64 with padding; errors name the first bad offset
// ("illegal base64 data at input byte N").
Result<std::string> decode_base64_strict(std::string_view text);

}  // namespace jorvane::svc::japi
