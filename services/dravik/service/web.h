// The web layer of dravik: the request context every handler fills, the
// middleware composition, the JSON and error answers, and the trace log of
// a whole request and its answer.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "request.h"
#include "svc_error.h"
#include "svc_json_writer.h"
#include "svc_log.h"

namespace jorvane::dravik::web {

inline constexpr std::string_view kRequestIDKey = "__jorvane_specx_request_id";
inline constexpr std::string_view kContentTypeJSON = "application/json";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";
inline constexpr std::string_view kValidationStatusHeader = "SPECX-Validation-Status";
// The filtering node sends a HEAD as a GET with this header set to "HEAD"
// (its proxy reads no body after a HEAD, and the verdict is in the body).
inline constexpr std::string_view kMethodHeader = "X-Jorvane-Method";

struct Response {
  int status = 0;  // 0: not set, written as 200
  std::optional<std::string> content_type;
  std::vector<validator::Header> headers;  // others, in the order set
  std::string body;
  bool close = false;  // close the connection after this answer

  void remove_header(std::string_view name);
};

// One request on its way through the handlers.
struct RequestContext {
  validator::Request request;  // method validated as, path (cleaned, still encoded), query, headers, body
  std::string uri;             // the request target as received
  std::string decoded_path;    // the cleaned path, percent-decoded: what operations match
  std::string host;            // the raw Host header
  std::string client_address;  // address and port
  bool connection_close = false;  // the request asked to close
  Response response;
  std::unordered_map<std::string, std::any> values;

  std::string_view method() const { return request.method.empty() ? std::string_view("GET") : request.method; }
  // The request id, when the validation handler gave the request one.
  std::optional<std::string> request_id() const;
};

using Handler = std::function<void(RequestContext&)>;
using Middleware = std::function<Handler(Handler)>;

// The first entry of the list becomes the outermost wrapper; null entries
// are skipped.
Handler WrapMiddleware(const std::vector<Middleware>& mw, Handler handler);

// 204: the status alone.  Else the JSON of `encode` as the body,
// "application/json", and the status.
svc::Status Respond(RequestContext& ctx, const std::function<void(svc::JsonWriter&)>& encode, int status);
// Drops whatever was written, answers `status` with an empty plain-text
// body and, when `validationStatus` is set, the SPECX-Validation-Status
// header.
void RespondError(RequestContext& ctx, int status, std::string_view validationStatus);

// Two TRACE entries about a finished request.  Authorization,
// Proxy-Authorization and Cookie values are written "<redacted>".
void LogRequestResponseAtTraceLevel(const RequestContext& ctx, const svc::Logger& log);

// Reads one whole request from `bytes` with the listener's bounds into
// `ctx` (what the listener does over a connection, in one buffer): an
// error when the bytes hold no complete request within the bounds.
svc::Status ReadRequest(std::string_view bytes, size_t head_limit, uint64_t max_body, RequestContext& ctx);

// The path of a request target cleaned of dot segments and repeated
// slashes; `decode` also undoes percent escapes.
std::string CleanPath(std::string_view path, bool decode);

}  // namespace jorvane::dravik::web
