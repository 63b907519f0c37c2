// The cloud client (see apid_cloud.h).
#include "apid_cloud.h"

#include "svc_textfmt.h"

namespace jorvane::apid {

// Fetches the API discovery settings from the cloud as typed records and posts call-point reports
// back. ApiWrapper adapts the job runner's client to CloudApi, and DefaultClient keeps the current
// CloudApi handle in api_, guarded by mu_. A refresh, from Init or the daemon, must have stored a
// handle first; until then the getters and SendCallPoints return the no_handle error. A getter
// copies the handle, fetches a body through it and passes the text to a decoder.
Result<int64_t> ApiWrapper::ClientID(const Context& ctx) {
  Result<svc::japi::UserResponse> user = api_->cached_user(svc::japi::CallContext(ctx));
  if (!user.ok()) return user.error();
  return user->client_id;
}

Result<std::string> ApiWrapper::Get(const Context& ctx, std::string_view path) {
  return api_->get_ex(svc::japi::CallContext(ctx), path);
}

Result<std::string> ApiWrapper::Post(const Context& ctx, std::string_view path, const svc::japi::Body& body,
                                     std::string_view content_type) {
  return api_->post_ex(svc::japi::CallContext(ctx), path, &body, content_type);
}

DefaultClient::DefaultClient(svc::Logger log, ApiRefresher refresh, ErrorReporter reporter,
                             std::chrono::nanoseconds refresh_period, const svc::Clock& clock)
    : log_(std::move(log)),
      refresh_(std::move(refresh)),
      reporter_(std::move(reporter)),
      refresh_period_(refresh_period),
      clock_(clock) {}

// Returns a copy of the pointer, so a request in progress keeps its handle alive when refresh
// swaps api_, and mu_ is not held during network calls.
std::shared_ptr<CloudApi> DefaultClient::api() const {
  std::lock_guard lock(mu_);
  return api_;
}

Status DefaultClient::refresh(const Context& ctx) {
  std::shared_ptr<CloudApi> fresh;
  // The refresher runs before mu_ is taken, so callers of api() do not wait while a handle is
  // built. On failure the old handle stays in use.
  if (Status st = refresh_(ctx, log_, &fresh); !st.ok()) return st;
  // A refresher that succeeds but leaves the pointer null counts as a failure; storing the null
  // would throw away a working handle.
  if (!fresh) return Error("the refresher gave no cloud API handle");
  std::lock_guard lock(mu_);
  api_ = std::move(fresh);
  return Status::success();
}

Status DefaultClient::Init(const Context& ctx) {
  if (Status st = refresh(ctx); !st.ok()) {
    // The reporter gets the bare error, while the caller gets it with the "refresh: " prefix.
    Report(st.error());
    return Error::wrap("refresh: %w", st.error());
  }
  return Status::success();
}

void DefaultClient::RunAsDaemon(const Context& ctx) {
  CatchPanic(log_, "panic in job", "panic stacktrace", [&] {
    EveryPeriod(ctx, clock_, refresh_period_, [&] {
      // A failed refresh does not end the loop: it is logged and reported, and the next period
      // tries again.
      if (Status st = refresh(ctx); !st.ok()) {
        log_.warn("api update error").err(st.error()).send();
        Report(st.error());
      }
    });
  });
}

namespace {

Error no_handle() { return Error("cloud API client not initialised"); }

}  // namespace

// The format must hold exactly one %d, which takes the client ID: with ID 42,
// "/v1/clients/%d/apid/nodeapi/config" becomes "/v1/clients/42/apid/nodeapi/config". The ID is
// asked from the same handle that makes the request, so both belong to one handle even if a
// refresh happens in between.
Result<std::string> DefaultClient::get_for_client(const Context& ctx, CloudApi& api, const char* format) {
  Result<int64_t> id = api.ClientID(ctx);
  if (!id.ok()) return Error::wrap("can't get client ID: %w", id.error());
  return api.Get(ctx, svc::Format(format, {*id}));
}

// One GET and its decoding, with the call's two error texts.
template <class T, class Fetch, class Decode>
Result<T> fetch_and_decode(Fetch fetch, Decode decode, const char* get_error, const char* parse_error) {
  // A failure of fetch, including a client ID error from get_for_client, is wrapped with get_error
  // and decode is not called. Only a body that arrived but did not decode gets parse_error, so the
  // text tells the two cases apart.
  Result<std::string> body = fetch();
  if (!body.ok()) return Error::wrap(get_error, body.error());
  Result<T> out = decode(*body);
  if (!out.ok()) return Error::wrap(parse_error, out.error());
  return out;
}

Result<APIDiscoveryConfig> DefaultClient::GetClientConfig(const Context& ctx) {
  std::shared_ptr<CloudApi> a = api();
  if (!a) return no_handle();
  return fetch_and_decode<APIDiscoveryConfig>([&] { return get_for_client(ctx, *a, "/v1/clients/%d/apid/nodeapi/config"); },
                                              DecodeClientConfig, "can't get api discovery config: %w",
                                              "can't parse api discovery config: %w");
}

Result<ExtensionWhitelistResponseBody> DefaultClient::GetExtensionWhitelist(const Context& ctx) {
  std::shared_ptr<CloudApi> a = api();
  if (!a) return no_handle();
  return fetch_and_decode<ExtensionWhitelistResponseBody>(
      [&] { return get_for_client(ctx, *a, "/v1/clients/%d/apid/nodeapi/config/extension-whitelist"); },
      DecodeExtensionWhitelist, "can't get extension whitelist: %w", "can't parse extension whitelist: %w");
}

Result<AuthParametersResponseBody> DefaultClient::GetAuthParameters(const Context& ctx) {
  std::shared_ptr<CloudApi> a = api();
  if (!a) return no_handle();
  return fetch_and_decode<AuthParametersResponseBody>(
      [&] { return get_for_client(ctx, *a, "/v1/clients/%d/apid/nodeapi/config/auth-parameters"); },
      DecodeAuthParameters, "can't get auth parameters: %w", "can't parse auth parameters: %w");
}

Result<std::vector<PIIRecogniserRule>> DefaultClient::GetPIIRules(const Context& ctx) {
  std::shared_ptr<CloudApi> a = api();
  if (!a) return no_handle();
  // This path carries no client ID, so the handle is called directly and no ID lookup can fail
  // here.
  return fetch_and_decode<std::vector<PIIRecogniserRule>>([&] { return a->Get(ctx, "/v3/appstructure/pii_recognizer"); },
                                                          DecodePIIRules, "can't get PII rules: %w",
                                                          "can't parse PII rules: %w");
}

Result<std::vector<PointBlacklist>> DefaultClient::GetPointBlacklist(const Context& ctx) {
  std::shared_ptr<CloudApi> a = api();
  if (!a) return no_handle();
  Result<std::vector<PointBlacklist>> r = fetch_and_decode<std::vector<PointBlacklist>>(
      [&] { return get_for_client(ctx, *a, "/v3/appstructure/pii_blacklist?clientid=%d"); }, DecodePointBlacklist,
      "can't get blacklist: %w", "can't unmarshal blacklist: %w");
  // Adds a second layer around the text that fetch_and_decode has already wrapped, for fetch and
  // decoding failures alike.
  if (!r.ok()) return Error::wrap("can't get blacklist for client ID: %w", r.error());
  return r;
}

Status DefaultClient::SendCallPoints(const Context& ctx, const svc::japi::Body& report) {
  std::shared_ptr<CloudApi> a = api();
  if (!a) return no_handle();
  Result<int64_t> id = a->ClientID(ctx);
  // Two wraps keep the outer prefix the same as for a failed Post, with the client ID cause inside
  // it.
  if (!id.ok()) return Error::wrap("can's send call points: %w", Error::wrap("can't get client ID: %w", id.error()));
  Result<std::string> r = a->Post(ctx, svc::Format("/v1/clients/%d/apid/nodeapi/call-points", {*id}), report,
                                  svc::japi::kJson);
  if (!r.ok()) return Error::wrap("can's send call points: %w", r.error());
  return Status::success();
}

}  // namespace jorvane::apid
