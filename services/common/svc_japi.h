// The cloud API client of the node: every job and the store service reach
// the cloud through one `Api` per loaded configuration.
//
// A call, from the outside in:
//
//   operation (svc_japi_endpoints.cpp: path, body, reply record)
//     -> get_ex / post_ex / post_ex_marshalled_msgpack / delete_ex
//        (query encoding, body encoding into a pooled buffer, debug lines)
//     -> do_request (credentials, status mapping, "got response" line)
//     -> the retry loop (attempt records, latency metering, back-off waits
//        on the clock, Retry-After, "giving up after" errors)
//     -> http::Transport (libcurl: connection cache, TLS, redirects, proxies,
//        byte metering on the sockets)
//
// Status mapping: 200-204 give the body, 304 an empty body; 403 and 404
// fail with "request [<X-Request-Id values>]: access denied" / "not found"
// (identities `kAccessDenied`, `kNotFound`, seen through any wrapping);
// any other status "bad request [<ids>], body: <body>".  Retried (never
// mapped): 429, 0, and 500 and above except 501.
//
// Retries: the wait before retry i is retry_wait_min * 2^i, at most
// retry_wait_max; a 429 or 503 with Retry-After (seconds or an HTTP date)
// waits that long instead.  After retry_max retries, or a failure no retry
// mends: "<METHOD> <url> giving up after <n> attempt(s): <cause>".  A stop
// of the call's context ends a wait at once with "context canceled" alone.
//
// Metering (unless JORVANE_THROUGHPUT_METRICS is set to something other
// than 1/true/yes): bytes on the sockets into jorvane_jcli_api_bytes_rx_total,
// ..._tx_total and the component's ..._rx/..._tx{component=".."}; every
// attempt into ..._request_count{component=".."} and the summary
// jorvane_jcli_api_latency_ms{component="..",uri=".."} (whole ms, 300 s).
//
// Secrets: the node secret and registration tokens are never logged; the
// replies of registration and instance creation are logged without body.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "svc_clock.h"
#include "svc_context.h"
#include "svc_error.h"
#include "svc_http_client.h"
#include "svc_japi_config.h"
#include "svc_japi_records.h"
#include "svc_log.h"
#include "svc_metrics.h"
#include "svc_msgpack.h"

namespace jorvane::svc::japi {

extern const ErrorMark kAccessDenied;  // "access denied"
extern const ErrorMark kNotFound;      // "not found"

struct RetryAttempt {
  std::chrono::nanoseconds time_taken{0};
  std::optional<Error> error;  // the attempt's transport failure
  int status_code = -1;        // -1: no reply
};
struct RetryStatistics {
  std::vector<RetryAttempt> attempts;
};

// The context of one call: its stop, and where its attempts are recorded.
struct CallContext {
  CallContext() = default;  // never stops
  CallContext(Context c, RetryStatistics* s = nullptr) : ctx(std::move(c)), stats(s) {}  // NOLINT
  Context ctx;
  RetryStatistics* stats = nullptr;
};

using GetArgs = std::map<std::string, std::vector<std::string>>;
using Body = nlohmann::ordered_json;

inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kMsgpack = "application/msgpack";
inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The cloud traffic metrics of one component (see the top of this file).
class ApiMetrics {
 public:
  static Result<std::unique_ptr<ApiMetrics>> make(Registry& registry, std::string component);
  void on_rx(uint64_t n);
  void on_tx(uint64_t n);
  void on_latency(std::string_view path, std::chrono::nanoseconds d);

 private:
  ApiMetrics(Registry& registry, std::string component) : registry_(registry), component_(std::move(component)) {}
  std::shared_ptr<Summary> latency_summary(std::string_view path);
  Registry& registry_;
  std::string component_;
  std::shared_ptr<Counter> rx_total_, tx_total_, rx_, tx_, requests_;
  std::shared_mutex latency_mu_;
  std::map<std::string, std::shared_ptr<Summary>, std::less<>> latency_by_uri_;
};

struct ApiOptions {
  const Clock* clock = &system_clock();
  Registry* registry = &default_registry();
};

class Api {
 public:
  // Never fails; a metering that cannot be set up is logged ("Failed to
  // create metered transport") and the client goes on unmetered.
  Api(std::shared_ptr<const ApiConfig> cfg, std::string component, Logger log, ApiOptions options = {});
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  const ApiConfig& config() const { return *cfg_; }
  const Logger& log() const { return log_; }
  bool metered() const { return metrics_ != nullptr; }
  uint64_t connections_opened() const { return transport_->connections_opened(); }

  // ---- the machinery ----
  Result<std::string> get_ex(const CallContext& call, std::string_view path, const GetArgs* args = nullptr);
  Result<std::string> get(std::string_view path, const GetArgs* args = nullptr) { return get_ex({}, path, args); }
  // `body` null: an empty map.  Content types: kJson, kMsgpack, kOctetStream
  // (gzip of the JSON text); any other fails "unsupported content type: ..".
  Result<std::string> post_ex(const CallContext& call, std::string_view path, const Body* body,
                              std::string_view content_type, bool log_reply_body = true);
  Result<std::string> post(std::string_view path, const Body* body) { return post_ex({}, path, body, kJson); }
  Result<std::string> post_ex_marshalled_msgpack(const CallContext& call, std::string_view path,
                                                 std::string_view data);
  Result<std::string> delete_ex(const CallContext& call, std::string_view path);

  // ---- the user record and its cache ----
  Result<UserResponse> user(const CallContext& call);
  Result<UserResponse> cached_user(const CallContext& call);
  void set_cached_user(const UserResponse& u);
  std::shared_ptr<const UserResponse> get_cached_user() const;

  // ---- endpoints (svc_japi_endpoints.cpp) ----
  Result<SamplingSettings> sampling_settings();
  Result<Node> create_cloud_node(const CallContext& call, const std::string& hostname);
  Result<CreateInstanceResponse> create_instance(const CallContext& call, const std::optional<std::string>& sub_type,
                                                 const std::optional<std::string>& hostname,
                                                 const std::map<std::string, std::string>& labels);
  Result<HeartBeatResponse> heart_beat(const CallContext& call);
  Status delete_node(const CallContext& call, int64_t node_id, int64_t instance_id);
  Result<EnvExpResponse> env_exp(const Body& body);
  Result<NodeDataResponse> node_data(const std::vector<ClientNodeDataInfo>& infos);
  Result<IPFeedResponse> ip_feed();
  Result<IPListEventsResponse> ip_list_events(const IPListEventsArgs& args);
  Result<APISpecsResponse> get_api_specs(const CallContext& call, const std::string& format, int64_t client_id,
                                         int64_t per_page, const std::string& changed_after, int64_t page);
  Status send_api_specs_stat(const CallContext& call, const APISpecsStat& stat);
  Result<nlohmann::json> export_metrics(const NodeMetrics& metrics);
  Result<nlohmann::json> export_counters(const Body& body);
  Result<SyncCountersResponse> sync_counters();
  Result<nlohmann::json> send_blocked_stats(const BlockedStats& stats) { return send_blocked_stats({}, stats); }
  // With the call's stop and attempt records (the caller reads the status
  // of the last attempt).
  Result<nlohmann::json> send_blocked_stats(const CallContext& call, const BlockedStats& stats);
  // The reply is returned with the "bad response status: %d" error too.
  Result<LeakedPasswordsResponse> check_leaked_passwords(const LeakedPasswordsRequest& request,
                                                         std::optional<LeakedPasswordsResponse>* reply_out);
  Result<BotSettings> bot_settings();
  Result<nlohmann::json> bot_requests(const CallContext& call, const std::vector<BotRequest>& requests,
                                      bool compress);
  Result<SessionIdentResponse> session_ident(int64_t client_id);
  Result<SessionExportResponse> session_export(int64_t client_id);
  Result<JWTSettingsResponse> jwt_settings();
  Result<nlohmann::json> send_jwt_weak(const JWTWeak& weak);
  Result<nlohmann::json> send_jwt_compromised(const JWTCompromised& compromised);
  Result<std::vector<Marker>> get_markers(int64_t client_id, int64_t limit, int64_t offset);
  Result<std::vector<Marker>> get_all_markers(int64_t client_id, int64_t limit);

 private:
  friend class HitsExporter;
  Result<std::string> do_request(const CallContext& call, http::Request request, std::string_view path_and_query,
                                 bool log_reply_body);
  Result<http::Reply> send(const CallContext& call, const http::Request& request, std::string_view path);
  std::chrono::nanoseconds backoff(int retry, const http::Reply* reply) const;
  void post_debug(std::string_view path, const Body* body, std::string_view encoded);
  Result<std::string> post_encoded(const CallContext& call, std::string_view path, const Body& body,
                                   std::string_view content_type, bool log_request_body, bool log_reply_body);

  std::shared_ptr<const ApiConfig> cfg_;
  std::string component_;
  Logger log_;
  const Clock& clock_;
  std::unique_ptr<ApiMetrics> metrics_;
  std::unique_ptr<http::Transport> transport_;
  std::atomic<std::shared_ptr<const UserResponse>> cached_user_;
};

// One batch of hits for "/v1/objects/hit/create": the body is encoded as
// the hits arrive, into one pooled buffer, and posted unchanged.
class HitsExporter {
 public:
  HitsExporter(Api& api, uint32_t n);
  ~HitsExporter();
  HitsExporter(const HitsExporter&) = delete;
  HitsExporter& operator=(const HitsExporter&) = delete;
  // `hit`: the bytes of one serialized request, written as a MessagePack
  // string.
  Status add_hit(std::string_view hit);
  // Posts the batch; refused unless exactly n hits were added.  Spent after.
  Result<nlohmann::json> export_batch(const CallContext& call = {});

 private:
  Api& api_;
  uint32_t n_;
  uint32_t added_ = 0;
  bool spent_ = false;
  std::string buff_;
};

// A body as the client sends it: compact, keys in the body's order, "<>&"
// escaped, bytes that are not UTF-8 as U+FFFD (svc_json_writer.h).
std::string body_json(const Body& body);

// Reusable byte buffers for request bodies.
std::string take_buffer();
void give_buffer(std::string buffer);

}  // namespace jorvane::svc::japi
