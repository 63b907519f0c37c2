// Content-Encoding of request bodies: each encoding, the exact names, the
// corrupt and truncated forms, and the bound on what a small body may
// decode into.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include "body_decoding.h"
#include "compress_support.h"

namespace jorvane::dravik::validator {
namespace {

using testing::Deflated;
// Callers below pick the framing by number: 31 for gzip, 15 for the zlib format and -15 for raw
// deflate, so "deflate" is tested both with and without the zlib header.
std::string deflated(std::string_view data, int window_bits) { return Deflated(data, window_bits); }

// One-shot brotli encoding. `size` goes in as the capacity of `out` and comes back as the encoded
// length.
std::string brotli(std::string_view data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  // Cuts off the unused capacity; otherwise zero bytes would trail the stream and become part of
  // the test body.
  out.resize(size);
  return out;
}

// Folds both outcomes into one string, so a row can expect a decoded body or an "error: ..." text
// with the same comparison. The default limit is 1 MiB.
std::string decode(std::string_view body, std::string_view encoding, size_t limit = 1 << 20) {
  auto r = GetDecompressedRequestBody(body, encoding, limit);
  return r ? r.value() : "error: " + r.error().text();
}

TEST(BodyDecoding, Encodings) {
  const std::string text = R"({"a":1})";
  std::string gz = deflated(text, 31);
  std::string corrupt = gz;
  // Index 12 lies past the 10-byte gzip header, in the deflate data, so the header still reads and
  // the failure comes from inflating.
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0x55);
  // The truncated gzip row drops 6 of the 8 trailer bytes: the data is whole, but the checksum and
  // length are not. In the junk row, the bytes after the first member are read as the header of
  // another one.
  const struct {
    const char* what;
    std::string body, encoding, want;
  } rows[] = {
      {"no encoding", text, "", text},
      {"gzip", gz, "gzip", text},
      {"two gzip members", gz + deflated("[]", 31), "gzip", text + "[]"},
      {"deflate in the zlib format", deflated(text, 15), "deflate", text},
      {"deflate without the zlib header", deflated(text, -15), "deflate", text},
      {"br", brotli(text), "br", text},
      {"letter case counts", gz, "GZIP", "error: unsupported Content-Encoding"},
      {"a list of encodings", gz, "gzip, br", "error: unsupported Content-Encoding"},
      {"an unknown encoding", gz, "zstd", "error: unsupported Content-Encoding"},
      {"truncated gzip", gz.substr(0, gz.size() - 6), "gzip", "error: unexpected EOF"},
      {"empty gzip", "", "gzip", "error: unexpected EOF"},
      {"gzip followed by junk", gz + "junk", "gzip", "error: gzip: incorrect header check"},
      {"corrupt gzip", corrupt, "gzip", "error: gzip: invalid distance too far back"},
      {"truncated br", brotli(text).substr(0, 3), "br", "error: unexpected EOF"},
      {"br that is not br", "\xff\xff\xff\xff", "br", "error: brotli: corrupt input: PADDING_2"},
  };
  for (const auto& row : rows) EXPECT_EQ(decode(row.body, row.encoding), row.want) << row.what;
}

// 10 KB that decode into 10 MB: bounded by the limit, whole below it.
TEST(BodyDecoding, DecodedSizeIsBounded) {
  // 10 << 20 is 10485760 bytes, which lies between the two limits tried below, 4194304 and
  // 16777216.
  const std::string ten_mb(10 << 20, '0');
  const std::pair<const char*, std::string> bombs[] = {
      {"gzip", deflated(ten_mb, 31)}, {"deflate", deflated(ten_mb, 15)}, {"br", brotli(ten_mb)}};
  for (const auto& [encoding, body] : bombs) {
    EXPECT_LT(body.size(), 11u << 10) << encoding;
    EXPECT_EQ(decode(body, encoding, 4 << 20), "error: the decoded body is larger than 4194304 bytes") << encoding;
    // The same body under a 16 MiB limit must decode completely, which shows that the refusal
    // above came from the limit and not from the body.
    auto whole = GetDecompressedRequestBody(body, encoding, 16 << 20);
    ASSERT_TRUE(whole) << encoding;
    EXPECT_EQ(whole->size(), ten_mb.size()) << encoding;
  }
  // The limit holds without any encoding too: five plain bytes against a limit of four.
  EXPECT_EQ(decode("12345", "", 4), "error: the decoded body is larger than 4 bytes");
}

}  // namespace
}  // namespace jorvane::dravik::validator
