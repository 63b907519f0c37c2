// Undoing a request body's Content-Encoding.
//
//   - "" : the body as it is.
//   - "gzip" (RFC 1952, members one after another), "deflate" (the zlib
//     format of RFC 1950; a body whose zlib header is wrong is read again as
//     raw deflate data, RFC 1951), "br" (Brotli, RFC 7932).  The names are
//     exact: "GZIP" or a list of encodings is "unsupported Content-Encoding".
//   - The decoded bytes never exceed `limit`: past it the decoding stops
//     with an error, so 10 KB of gzip cannot become gigabytes in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "svc_error.h"

namespace jorvane::dravik::validator {

inline constexpr std::string_view kUnsupportedContentEncoding = "unsupported Content-Encoding";

svc::Result<std::string> GetDecompressedRequestBody(std::string_view body, std::string_view encoding, size_t limit);

}  // namespace jorvane::dravik::validator
