// gzip, deflate and Brotli bodies, decoded whole and bounded (see
// body_decoding.h).
#include "body_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <memory>

namespace jorvane::dravik::validator {
namespace {

// Turns a request body into its decoded string, picking the decoder by the encoding's name. Both
// decoders run the same loop: fill a fixed stack buffer, compare the new total with the limit,
// then append. Failures come back as error results, and bytes decoded before one are not handed
// out. The zlib loop serves gzip, zlib and raw deflate, told apart by window bits alone, and
// reports a bad header apart from other failures so that its caller can try a second format.
constexpr size_t kChunk = 16384;

std::string too_large(size_t limit) {
  return "the decoded body is larger than " + std::to_string(limit) + " bytes";
}

// A zlib inflate stream that ends itself.
class Inflater {
 public:
  // window_bits as for inflateInit2: 15 zlib, -15 raw, 31 gzip.
  explicit Inflater(int window_bits) { ok_ = inflateInit2(&z_, window_bits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  // A copy would share zlib's inner state, and both destructors would call inflateEnd on it.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  // Zeroed because inflateInit2 reads the allocator and input fields; null allocators select
  // zlib's own.
  z_stream z_{};
  bool ok_ = false;
};

enum class InflateEnd { kDone, kHeaderError, kFailed };

struct InflateResult {
  InflateEnd end;
  std::string error;
};

// Inflates `body` into `out`; a gzip body may hold several members.
InflateResult inflate_all(std::string_view body, int window_bits, const char* name, size_t limit, std::string& out) {
  Inflater inflater(window_bits);
  if (!inflater.ok()) return {InflateEnd::kFailed, std::string(name) + ": cannot start the decoder"};
  z_stream& z = inflater.z();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  char buffer[kChunk];
  bool gzip = window_bits > 15;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = sizeof(buffer) - z.avail_out;
    // Checked before the append, so `out` stays within the limit. With a limit of 20000, a first
    // full chunk gives 16384 and is kept; a second would give 32768 and is refused.
    if (out.size() + produced > limit) return {InflateEnd::kFailed, too_large(limit)};
    out.append(buffer, produced);
    if (rc == Z_STREAM_END) {
      if (gzip && z.avail_in > 0) {
        // The reset leaves next_in and avail_in alone, so reading goes on right after the finished
        // member. `out` keeps growing, so the limit covers the sum of the members.
        inflateReset(&z);  // the next member
        continue;
      }
      return {InflateEnd::kDone, {}};
    }
    // The whole body was given at once, so a decoder that still wants input has a truncated one;
    // an empty body ends here too. With avail_out at 0 more output may be waiting, so the loop
    // must run again.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0))
      return {InflateEnd::kFailed, "unexpected EOF"};
    if (rc != Z_OK) {
      std::string msg = z.msg != nullptr ? z.msg : "corrupt input";
      bool header = rc == Z_DATA_ERROR && (msg == "incorrect header check" || msg == "unknown compression method" ||
                                           msg == "invalid window size");
      return {header ? InflateEnd::kHeaderError : InflateEnd::kFailed, std::string(name) + ": " + msg};
    }
  }
}

svc::Result<std::string> brotli(std::string_view body, size_t limit) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return svc::Error("brotli: cannot start the decoder");
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(body.data());
  size_t avail_in = body.size();
  uint8_t buffer[kChunk];
  for (;;) {
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof(buffer);
    BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    size_t produced = sizeof(buffer) - avail_out;
    if (out.size() + produced > limit) return svc::Error(too_large(limit));
    out.append(reinterpret_cast<const char*>(buffer), produced);
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Unlike gzip, nothing may follow the first stream.
        if (avail_in > 0) return svc::Error("brotli: data after the end of the stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return svc::Error("unexpected EOF");
      default:
        return svc::Error(std::string("brotli: corrupt input: ") +
                          BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

}  // namespace

svc::Result<std::string> GetDecompressedRequestBody(std::string_view body, std::string_view encoding, size_t limit) {
  if (encoding.empty()) {
    if (body.size() > limit) return svc::Error(too_large(limit));
    return std::string(body);
  }
  if (encoding == "br") return brotli(body, limit);
  std::string out;
  if (encoding == "gzip") {
    auto r = inflate_all(body, 15 + 16, "gzip", limit, out);
    if (r.end != InflateEnd::kDone) return svc::Error(r.error);
    return out;
  }
  if (encoding == "deflate") {
    auto r = inflate_all(body, 15, "zlib", limit, out);
    if (r.end == InflateEnd::kHeaderError) {
      // The second read starts at the body's first byte with a new Inflater, so `out` must be
      // empty again. If it fails too, the error reported is the "flate" one.
      out.clear();
      r = inflate_all(body, -15, "flate", limit, out);
    }
    if (r.end != InflateEnd::kDone) return svc::Error(r.error);
    return out;
  }
  return svc::Error(std::string(kUnsupportedContentEncoding));
}

}  // namespace jorvane::dravik::validator
