// The web layer (see web.h).
#include "web.h"

namespace jorvane::dravik::web {
namespace {

// Wraps handlers in middleware, fills responses and writes the trace log, all around one
// RequestContext that carries the request, the response and values stored by key. WrapMiddleware
// builds the chain, and handlers in it answer through Respond or RespondError.
// LogRequestResponseAtTraceLevel reads both halves of the context, so it has to run once the
// response is complete. Headers reach the log through add_line, which masks the values of those
// that carry credentials. CleanPath stands apart and works on text alone.
bool redacted(std::string_view name) {
  return validator::EqualFold(name, "Authorization") || validator::EqualFold(name, "Proxy-Authorization") ||
         validator::EqualFold(name, "Cookie") || validator::EqualFold(name, "Set-Cookie");
}

// Newlines written as the four characters \r\n.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Carriage returns are dropped and each line feed writes the pair, so CRLF and bare LF input
    // give the same text.
    if (c == '\n') out += "\\r\\n";
    else if (c != '\r') out += c;
  }
  return out;
}

void add_line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(":").append(redacted(name) ? std::string_view("<redacted>") : value).append("\n");
}

}  // namespace

void Response::remove_header(std::string_view name) {
  // Removes every header of that name, in whatever case it was written.
  std::erase_if(headers, [&](const validator::Header& h) { return validator::EqualFold(h.name, name); });
}

std::optional<std::string> RequestContext::request_id() const {
  auto it = values.find(std::string(kRequestIDKey));
  if (it == values.end()) return std::nullopt;
  // The pointer form of any_cast gives null for a value of another type instead of throwing, so
  // such a value counts as no id.
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return std::nullopt;
}

Handler WrapMiddleware(const std::vector<Middleware>& mw, Handler handler) {
  // Goes from last to first so that the first entry ends up outermost: for {A, B} the handler
  // becomes B(h), then A(B(h)), and A runs first. Empty entries are skipped.
  for (auto it = mw.rbegin(); it != mw.rend(); ++it)
    if (*it) handler = (*it)(std::move(handler));
  return handler;
}

svc::Status Respond(RequestContext& ctx, const std::function<void(svc::JsonWriter&)>& encode, int status) {
  // A 204 has no body, so encode is not called, and the body and content type stay as they were.
  if (status == 204) {
    ctx.response.status = 204;
    return {};
  }
  svc::JsonWriter w;
  encode(w);
  ctx.response.content_type = std::string(kContentTypeJSON);
  ctx.response.status = status;
  // The text is appended, so anything already in the body stays in front of it.
  ctx.response.body += w.str();
  return {};
}

void RespondError(RequestContext& ctx, int status, std::string_view validationStatus) {
  // The reset below would lose a request to close the connection, so the flag is carried over;
  // headers, body and the rest start afresh.
  bool close = ctx.response.close;
  ctx.response = Response{};
  ctx.response.close = close;
  ctx.response.status = status;
  ctx.response.content_type = std::string(kContentTypeText);
  if (!validationStatus.empty()) ctx.response.headers.push_back({std::string(kValidationStatusHeader), std::string(validationStatus)});
}

void LogRequestResponseAtTraceLevel(const RequestContext& ctx, const svc::Logger& log) {
  // Leaves before any header text is built, so other levels pay only for this comparison.
  if (log.level() != svc::Level::trace) return;
  const validator::Request& r = ctx.request;
  std::string headers;
  // These headers come first in a fixed order; the others follow in the order they arrived.
  for (std::string_view first : {"Host", "Content-Length", "Content-Type", "User-Agent", "Trailer"})
    if (auto v = r.header(first)) add_line(headers, first, *v);
  std::string cookies;
  // Several Cookie headers are joined into one, which add_line then writes as a single masked
  // line.
  for (const auto& h : r.headers)
    if (validator::EqualFold(h.name, "Cookie")) cookies += (cookies.empty() ? "" : "; ") + h.value;
  if (!cookies.empty()) add_line(headers, "Cookie", cookies);
  for (const auto& h : r.headers) {
    bool listed = false;
    // Besides the names already written, this skips Cookie, handled above, and Connection, which
    // is logged from connection_close and not from the header.
    for (std::string_view first : {"Host", "Content-Length", "Content-Type", "User-Agent", "Trailer", "Cookie", "Connection"})
      listed = listed || validator::EqualFold(h.name, first);
    if (!listed) add_line(headers, h.name, h.value);
  }
  if (ctx.connection_close) add_line(headers, "Connection", "close");
  std::optional<std::string> id = ctx.request_id();
  auto in = log.trace("new request");
  if (id) in.str("request_id", *id);
  in.str("method", ctx.method()).str("uri", ctx.uri).str("headers", one_line(headers)).str("body", one_line(r.body))
      .str("client_address", ctx.client_address).send();

  const Response& resp = ctx.response;
  std::string out;
  // Content-Length is computed from the body here, not taken from the response's header list.
  add_line(out, "Content-Length", std::to_string(resp.body.size()));
  add_line(out, "Content-Type", resp.content_type.value_or(std::string(kContentTypeText)));
  for (const auto& h : resp.headers) add_line(out, h.name, h.value);
  if (resp.close || ctx.connection_close) add_line(out, "Connection", "close");
  auto back = log.trace("response from the Dravik Service");
  if (id) back.str("request_id", *id);
  // A status of 0 means that no handler set one, and it is logged as 200.
  back.num("status_code", resp.status == 0 ? 200 : resp.status).str("headers", one_line(out))
      .str("body", "<response body is omitted>").str("client_address", ctx.client_address).send();
}

std::string CleanPath(std::string_view path, bool decode) {
  // Decoding comes before splitting, so an encoded slash separates segments. The segments are
  // views into this string, which must stay unchanged until the result is built.
  std::string text = decode ? validator::PercentDecode(path, false) : std::string(path);
  std::vector<std::string_view> segments;
  std::string_view rest = text;
  // Noted before the loop uses up the text, because the empty segment after a final slash is
  // dropped.
  bool trailing = !rest.empty() && rest.back() == '/';
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the root there is nothing to remove, so "/../.." ends as "/".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (std::string_view s : segments) out.append("/").append(s);
  // An empty result becomes the root, and a final slash is put back: "/a//b/" is rebuilt as "/a/b"
  // and returned as "/a/b/".
  if (out.empty() || (trailing && out.back() != '/')) out += "/";
  if (out == "//") out = "/";
  return out;
}

}  // namespace jorvane::dravik::web
