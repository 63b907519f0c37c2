// Reading a request head and body into a request context (see web_read.h).
#include "web_read.h"

namespace jorvane::dravik::web {

using error_code = boost::system::error_code;

namespace {

// The method the request is validated as: a GET marked "X-Jorvane-Method:
// HEAD" is a HEAD (the marking header goes); any other value or method
// leaves the header unread.
void take_method(RequestContext& ctx, std::string_view method) {
  ctx.request.method = std::string(method);
  if (method != "GET" || ctx.request.header(kMethodHeader) != std::optional<std::string_view>("HEAD")) return;
  ctx.request.method = "HEAD";
  std::erase_if(ctx.request.headers, [](const validator::Header& h) { return validator::EqualFold(h.name, kMethodHeader); });
}

}  // namespace

// The request as far as it was read into the context.
void FillRequest(RequestContext& ctx, const http::request_parser<http::string_body>& parser, bool with_body) {
  if (!parser.is_header_done()) return;
  const auto& msg = parser.get();
  ctx.uri = std::string(msg.target());
  std::string_view target = ctx.uri;
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) ctx.request.query = std::string(target.substr(q + 1));
  ctx.request.path = CleanPath(raw_path, false);
  ctx.decoded_path = CleanPath(raw_path, true);
  for (const auto& f : msg) ctx.request.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  const auto method = msg.method_string();
  take_method(ctx, std::string_view(method.data(), method.size()));
  if (auto it = msg.find(http::field::host); it != msg.end()) ctx.host = std::string(it->value());
  ctx.connection_close = !msg.keep_alive();
  if (with_body) ctx.request.body = msg.body();
}

svc::Status ReadRequest(std::string_view bytes, size_t head_limit, uint64_t max_body, RequestContext& ctx) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(head_limit, UINT32_MAX)));
  parser.body_limit(max_body);
  parser.eager(true);
  error_code ec;
  size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  (void)used;
  if (!ec && !parser.is_done()) {
    parser.put_eof(ec);
    if (!ec && !parser.is_done()) ec = http::error::partial_message;
  }
  FillRequest(ctx, parser, !ec);
  if (ec) return svc::Error("error when reading request headers: " + ec.message());
  return {};
}

}  // namespace jorvane::dravik::web
