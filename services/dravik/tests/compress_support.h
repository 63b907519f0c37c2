// Compressed bodies for the tests: zlib's deflate in its three framings.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace jorvane::dravik::validator::testing {

// window_bits: 15 the zlib format, -15 raw deflate, 31 gzip.
inline std::string Deflated(std::string_view data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace jorvane::dravik::validator::testing
