// Compressed fixtures of the decoder tests, fuzz targets and benchmarks:
// zlib's deflate with given window bits (31 gzip, 15 zlib, -15 raw) and
// brotli (link PkgConfig::BROTLIENC to use it).  An encoder failure gives
// the empty string.
#ifndef COMPRESS_FIXTURES_H
#define COMPRESS_FIXTURES_H

#include <brotli/encode.h>
#include <zlib.h>

#include <string>

namespace jv_test {

inline std::string deflated(const std::string &data, int bits, int level = 9)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(z.total_out);
    deflateEnd(&z);
    return done ? out : std::string();
}

inline std::string br(const std::string &data)
{
    size_t n = BrotliEncoderMaxCompressedSize(data.size()) + 64;
    std::string out(n, '\0');
    if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t *>(data.data()), &n,
                               reinterpret_cast<uint8_t *>(out.data())))
        return {};
    out.resize(n);
    return out;
}

}  // namespace jv_test

#endif  // COMPRESS_FIXTURES_H
