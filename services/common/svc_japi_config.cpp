// Cloud API settings and node credentials (see svc_japi_config.h).
#include "svc_japi_config.h"

namespace jorvane::svc::japi {

std::string ApiConfig::api_addr() const {
  return std::string(use_ssl ? "https" : "http") + "://" + host + ":" + std::to_string(port);
}

Status ApiConfig::set_api_credentials_from_token(std::string_view token, const Logger& log) {
  Result<ApiCredentials> c = api_credentials_from_token(token, log);
  // Returning here, before the credentials are stored, keeps the old uuid and secret together when
  // a token is bad; they are only replaced as a pair.
  if (!c) return Error::wrap("japi: SetApiCredentialsFromToken: %w", c.error());
  set_api_credentials(*c);
  return Status::success();
}

Status ApiConfig::set_api_credentials_from_reg_token(const Logger& log) {
  Status s = set_api_credentials_from_token(regtoken, log);
  if (!s) return Error::wrap("japi: SetApiCredentialsFromRegToken: %w", s.error());
  return s;
}

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error illegal_at(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
  std::string out;
  // Three bytes per full group of four characters is the upper bound; padding only makes the
  // result shorter.
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      size_t at = i + k;
      // The error names the start of the incomplete group, not the end of the text: "TWE" fails at
      // byte 0.
      if (at >= text.size()) return illegal_at(i);  // a short last group
      char c = text[at];
      // A "=" in the first two places of a group falls through to base64_value, which rejects it
      // like any other foreign character, line breaks included.
      if (c == '=' && k >= 2) {
        // "==" or "=" only at the very end of the text.
        pad = static_cast<int>(4 - k);
        for (size_t j = k; j < 4; ++j)
          if (at + (j - k) >= text.size() || text[at + (j - k)] != '=') return illegal_at(at + (j - k));
        // Text after a padded group is refused, so "TQ==TQ==" fails at byte 4.
        if (i + 4 != text.size()) return illegal_at(i + 4);
        break;
      }
      v[k] = base64_value(c);
      if (v[k] < 0) return illegal_at(at);
    }
    // Four 6-bit values form 24 bits; v[2] and v[3] are unset when padded and must not be read.
    // "TQ==" gives 19 and 16, so bits is 0x4D0000 and one byte, 0x4D, comes out. "TR==" gives
    // 0x4D1000, whose leftover bits are not zero, and fails at byte 1.
    uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12);
    if (pad < 2) bits |= uint32_t(v[2]) << 6;
    if (pad < 1) bits |= uint32_t(v[3]);
    // The padding bits must be zero (strict).
    if ((pad == 2 && (bits & 0xffff) != 0) || (pad == 1 && (bits & 0xff) != 0))
      return illegal_at(i + 4 - pad - 1);
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

Result<ApiCredentials> api_credentials_from_token(std::string_view token, const Logger& log) {
  constexpr size_t kTokenBytes = 48;
  // An empty text decodes without error, so without this test it would be reported as "invalid
  // token".
  if (token.empty()) return Error("empty token");
  log.trace("ApiCredentialsFromToken: decoding token").send();
  Result<std::string> raw = decode_base64_strict(token);
  if (!raw) return raw.error();
  if (raw->size() != kTokenBytes) return Error("invalid token");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // The bytes are read as unsigned so that the shift gives an index from 0 to 15 for values above
  // 127 too.
  for (unsigned char b : *raw) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  ApiCredentials c;
  c.secret = hex.substr(0, 64);
  c.uuid = hex.substr(64, 8) + "-" + hex.substr(72, 4) + "-" + hex.substr(76, 4) + "-" + hex.substr(80, 4) +
           "-" + hex.substr(84, 12);
  return c;
}

}  // namespace jorvane::svc::japi
