// Filling a request context from Beast's request parser: shared by the
// listener (over a connection) and `ReadRequest` (over one buffer).
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "web.h"

namespace jorvane::dravik::web {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// The request as far as the parser read it; the body only with `with_body`.
void FillRequest(RequestContext& ctx, const http::request_parser<http::string_body>& parser, bool with_body);

}  // namespace jorvane::dravik::web
