// The request as the validation service received it, and its decoded body.
//
// The web layer fills a `Request` with the client's method, path, query,
// headers and body as they came; everything the validator and the
// unknown-parameter detection read of it goes through the helpers here.
//
// Invariants:
//   1. The body is decoded (Content-Encoding gzip, deflate or br) at most
//      once per request, on first use, and shared by every schema the
//      request is checked against; the decoded body is bounded by
//      `max_decoded_body` bytes, past it the decoding fails.
//   2. Header names match without regard to letter case; the first header
//      of a name counts.
//   3. Query arguments, form arguments and cookies are split and
//      percent-decoded in order of appearance; a bad escape stays as it is.
//   4. A JSON body is parsed at most once per request too: the validator
//      and the unknown-parameter detection of every schema read one tree.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_parser.h"
#include "svc_error.h"

namespace jorvane::dravik::validator {

// The decoded body's bound by default: four times the largest body the
// service accepts (4 MiB).
inline constexpr size_t kDefaultMaxDecodedBody = 4 * 4194304;

struct Header {
  std::string name;
  std::string value;
};

struct Argument {
  std::string name;
  std::string value;
};

// Not copyable: the cached query and body belong to one request.
class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  std::string method;  // as received; empty counts as GET
  std::string path;    // as received, percent-encoded, without the query
  std::string query;   // as received, without the "?"
  std::vector<Header> headers;
  std::string body;  // as received
  std::string remote_address;
  size_t max_decoded_body = kDefaultMaxDecodedBody;

  // The first value of a header, or none (invariant 2).
  std::optional<std::string_view> header(std::string_view name) const;
  // The query arguments (invariant 3), split once.
  const std::vector<Argument>& query_args() const;
  // The cookies of every Cookie header, in order.
  std::vector<Argument> cookies() const;

  // The body with its Content-Encoding undone (invariant 1).  Without a
  // Content-Encoding header the body as received.
  struct Decoded {
    svc::Status status;
    std::string_view bytes;
  };
  const Decoded& decoded_body() const;

  // The decoded body parsed as JSON with `parser` on first use (invariant
  // 4); the status is the parse error, if any.
  struct ParsedJSON {
    svc::Status status;
    nlohmann::json value;
  };
  const ParsedJSON& json_body(JsonParser& parser) const;

 private:
  struct Cache {
    std::once_flag query_once;
    std::vector<Argument> query_args;
    std::once_flag body_once;
    Decoded decoded;
    std::string decoded_storage;
    std::once_flag json_once;
    ParsedJSON parsed;
  };
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
};

// Percent-decoding; with `plus_as_space` a "+" is a blank (forms, queries).
std::string PercentDecode(std::string_view text, bool plus_as_space);
// "a=1&b=2" into arguments, percent-decoded; empty pieces are skipped.
std::vector<Argument> ParseArguments(std::string_view text);
// Letter case folded to lower (ASCII).
std::string Lower(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);
// The media type of a Content-Type value: the text before ";", trimmed.
std::string_view MediaTypeOf(std::string_view content_type);
std::string_view Trim(std::string_view text);

}  // namespace jorvane::dravik::validator
