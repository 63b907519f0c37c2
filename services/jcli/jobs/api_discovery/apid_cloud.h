// The cloud client of API discovery: a current cloud API handle rebuilt
// from node.yaml every period, and the calls through which the
// configuration and the call-point reports travel.
//
//   GetClientConfig        GET  /v1/clients/<id>/apid/nodeapi/config
//   GetExtensionWhitelist  GET  /v1/clients/<id>/apid/nodeapi/config/extension-whitelist
//   GetAuthParameters      GET  /v1/clients/<id>/apid/nodeapi/config/auth-parameters
//   GetPIIRules            GET  /v3/appstructure/pii_recognizer
//   GetPointBlacklist      GET  /v3/appstructure/pii_blacklist?clientid=<id>
//   SendCallPoints         POST /v1/clients/<id>/apid/nodeapi/call-points
//
// A call reads the current handle once and keeps it to its end; a refresh
// replaces the handle for later calls.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "apid_records.h"
#include "apid_worker.h"
#include "svc_japi.h"

namespace jorvane::apid {

class CloudApi {
 public:
  virtual ~CloudApi() = default;
  virtual Result<int64_t> ClientID(const Context& ctx) = 0;
  virtual Result<std::string> Get(const Context& ctx, std::string_view path) = 0;
  virtual Result<std::string> Post(const Context& ctx, std::string_view path, const svc::japi::Body& body,
                                   std::string_view content_type) = 0;
};

// CloudApi over the job runner's cloud API client.
class ApiWrapper final : public CloudApi {
 public:
  explicit ApiWrapper(std::shared_ptr<svc::japi::Api> api) : api_(std::move(api)) {}
  Result<int64_t> ClientID(const Context& ctx) override;
  Result<std::string> Get(const Context& ctx, std::string_view path) override;
  Result<std::string> Post(const Context& ctx, std::string_view path, const svc::japi::Body& body,
                           std::string_view content_type) override;

 private:
  std::shared_ptr<svc::japi::Api> api_;
};

// Builds a new handle (node.yaml read anew each time).
using ApiRefresher = std::function<Status(const Context&, const svc::Logger&, std::shared_ptr<CloudApi>*)>;

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<AuthParametersResponseBody> GetAuthParameters(const Context& ctx) = 0;
  virtual Result<APIDiscoveryConfig> GetClientConfig(const Context& ctx) = 0;
  virtual Result<ExtensionWhitelistResponseBody> GetExtensionWhitelist(const Context& ctx) = 0;
  virtual Result<std::vector<PIIRecogniserRule>> GetPIIRules(const Context& ctx) = 0;
  virtual Result<std::vector<PointBlacklist>> GetPointBlacklist(const Context& ctx) = 0;
  virtual void Report(const Error& err) = 0;
  virtual Status SendCallPoints(const Context& ctx, const svc::japi::Body& report) = 0;
};

class DefaultClient final : public Client, public Worker {
 public:
  DefaultClient(svc::Logger log, ApiRefresher refresh, ErrorReporter reporter, std::chrono::nanoseconds refresh_period,
                const svc::Clock& clock = svc::system_clock());

  Result<AuthParametersResponseBody> GetAuthParameters(const Context& ctx) override;
  Result<APIDiscoveryConfig> GetClientConfig(const Context& ctx) override;
  Result<ExtensionWhitelistResponseBody> GetExtensionWhitelist(const Context& ctx) override;
  Result<std::vector<PIIRecogniserRule>> GetPIIRules(const Context& ctx) override;
  Result<std::vector<PointBlacklist>> GetPointBlacklist(const Context& ctx) override;
  void Report(const Error& err) override { reporter_(err); }
  Status SendCallPoints(const Context& ctx, const svc::japi::Body& report) override;

  // One refresh; "refresh: %w" (reported) when it fails.
  Status Init(const Context& ctx) override;
  void RunAsDaemon(const Context& ctx) override;

 private:
  std::shared_ptr<CloudApi> api() const;
  Status refresh(const Context& ctx);
  // GET of a client's path: "can't get client ID: %w" first.
  static Result<std::string> get_for_client(const Context& ctx, CloudApi& api, const char* format);

  svc::Logger log_;
  ApiRefresher refresh_;
  ErrorReporter reporter_;
  std::chrono::nanoseconds refresh_period_;
  const svc::Clock& clock_;
  mutable std::mutex mu_;
  std::shared_ptr<CloudApi> api_;
};

}  // namespace jorvane::apid
