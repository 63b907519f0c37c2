// dravik's handlers: the validation endpoint over the loaded
// API documents, its middleware, the health endpoints, the document
// updater and the service's start and stop (`Run`).
//
// The validation answer (status 200, "application/json", no trailing
// newline):
//   {"summary":[{"schema_id":5,"status_code":200|403|500},...],
//    "errors":[<ValidationError>,...]}      "errors" left out when empty
// One summary entry per requested id: the loaded ones first (ascending),
// then the unknown ones in header order with 500.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config.h"
#include "json_parser.h"
#include "metrics.h"
#include "pathops.h"
#include "request_validator.h"
#include "storage.h"
#include "svc_context.h"
#include "svc_log.h"
#include "validation_error.h"
#include "web.h"

namespace jorvane::dravik::web {
class HttpServer;
}

namespace jorvane::dravik::api {

inline constexpr std::string_view kComponent = "Regular OpenAPI specification updater";
inline constexpr std::string_view kSchemaIDHeader = "X-JORVANE-SCHEMA-ID";

// The request validator of one stored specification.
struct RequestValidator {
  svc::Logger Log;
  std::shared_ptr<const config::APIMode> Cfg;
  std::shared_ptr<const validator::RequestValidator> OASValidator;
  std::shared_ptr<const openapi::Paths> Paths;
  metrics::Metrics* Metrics = nullptr;
  std::shared_ptr<validator::JsonParserPool> ParserPool;
  int64_t SchemaID = 0;
  std::string SchemaVersion;

  // Records the verdict and errors of this specification in `ctx`.
  void ValidateRequest(web::RequestContext& ctx) const;
};

svc::Result<std::shared_ptr<const RequestValidator>> NewRequestValidator(
    int64_t schemaID, const storage::Document& document, metrics::Metrics& metrics,
    std::shared_ptr<validator::JsonParserPool> parserPool, std::shared_ptr<const config::APIMode> cfg);

class App : public std::enable_shared_from_this<App> {
 public:
  svc::Logger Log;

  web::Handler GetRequestHandler() const;
  void APIModeRequestHandler(web::RequestContext& ctx) const;

 private:
  friend svc::Result<std::shared_ptr<App>> NewApp(storage::LoaderPtr, metrics::Metrics&,
                                                  std::shared_ptr<const config::APIMode>,
                                                  std::shared_ptr<std::shared_mutex>, std::vector<web::Middleware>,
                                                  svc::Logger);
  std::shared_ptr<const config::APIMode> cfg_;
  std::map<int64_t, std::shared_ptr<const RequestValidator>> validators_;
  storage::LoaderPtr storedSpecs_;
  metrics::Metrics* metrics_ = nullptr;
  std::vector<web::Middleware> mw_;
  std::shared_ptr<std::shared_mutex> lock_;
};

svc::Result<std::shared_ptr<App>> NewApp(storage::LoaderPtr store, metrics::Metrics& metrics,
                                         std::shared_ptr<const config::APIMode> cfg,
                                         std::shared_ptr<std::shared_mutex> lock, std::vector<web::Middleware> mw,
                                         svc::Logger log);

// The wrapped validation handler over `store`, or why it cannot be built.
svc::Result<web::Handler> GetRequestHandler(std::shared_ptr<std::shared_mutex> lock,
                                            std::shared_ptr<const config::APIMode> cfg, metrics::Metrics& metrics,
                                            storage::LoaderPtr store, svc::Logger log);

struct SchemaIDs {
  std::vector<int64_t> found;     // ascending, no duplicates
  std::vector<int64_t> notFound;  // header order, duplicates kept
};
svc::Result<SchemaIDs> getJorvaneSchemaID(const web::RequestContext& ctx, const storage::DBOpenAPILoader& store);

// The middleware, outermost first.
web::Middleware Logger(svc::Logger log);
web::Middleware MIMETypeIdentifier(svc::Logger log);
web::Middleware Panics(svc::Logger log);

// The media type of a body from its leading bytes: application/json,
// application/xml, text/html, text/plain (charset=utf-8) or
// application/octet-stream.
std::string DetectContentType(std::string_view body);

// The health endpoints over the store in use (replaced atomically).
class Health {
 public:
  explicit Health(storage::LoaderPtr store) : OpenAPIDB(std::move(store)) {}
  void SetStore(storage::LoaderPtr store) { std::atomic_store(&OpenAPIDB, std::move(store)); }
  storage::LoaderPtr Store() const { return std::atomic_load(&OpenAPIDB); }
  void Handle(web::RequestContext& ctx, const svc::Logger& log) const;

 private:
  storage::LoaderPtr OpenAPIDB;
};

// The API document updater.
class Specification {
 public:
  Specification(svc::Logger log, storage::LoaderPtr store, std::chrono::nanoseconds period,
                std::shared_ptr<const config::APIMode> cfg, web::HttpServer& api, Health& health,
                std::shared_ptr<std::shared_mutex> lock, metrics::Metrics& metrics);
  ~Specification();
  // Runs the loop in a task of its own and waits for the stop.
  svc::Status Start();
  svc::Status Shutdown();
  storage::Loaded Load() const;
  // One wake-up of the loop (exposed for the tests).
  void Check();
  storage::LoaderPtr Current() const { return sqlLiteStorage_; }

 private:
  svc::Logger logger_;
  storage::LoaderPtr sqlLiteStorage_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::chrono::nanoseconds updateTime_;
  std::shared_ptr<const config::APIMode> cfg_;
  web::HttpServer& api_;
  Health& health_;
  std::shared_ptr<std::shared_mutex> lock_;
  metrics::Metrics& metrics_;
  std::thread loop_;
};

// Schema ids as the logs list them: "[5 7 12]".
std::string IDsText(const std::vector<int64_t>& ids);

// Brings the service up, serves until SIGINT or SIGTERM, shuts down.
svc::Status Run(svc::Logger log, const std::vector<std::string>& args);

}  // namespace jorvane::dravik::api
