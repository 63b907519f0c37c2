// Authentication detection (see apid_authdetect.h).
#include "apid_authdetect.h"

#include <array>

#include "apid_text.h"

namespace jorvane::apid {
namespace {

// Names the authentication scheme that a request value seems to carry. Chain::Detect offers the
// value and its point to a fixed list of detectors and returns the first non-empty label, so a
// detector declines by returning an empty AuthType. The cookie detector decides by the point, the
// others by the value alone, and the last one labels what the rest left over. Detectors keep no
// changing state, so their order is the only link between them.
bool is_sp(char c) { return c == ' ' || c == '\t'; }

std::string_view drop_leading_sp(std::string_view v) {
  while (!v.empty() && is_sp(v.front())) v.remove_prefix(1);
  return v;
}

std::string_view trim_sp(std::string_view v) {
  v = drop_leading_sp(v);
  while (!v.empty() && is_sp(v.back())) v.remove_suffix(1);
  return v;
}

bool starts_fold(std::string_view v, std::string_view prefix) {
  return v.size() >= prefix.size() && EqualFoldASCII(v.substr(0, prefix.size()), prefix);
}

// What follows the scheme and its separator, white space trimmed.
std::string_view rest_after(std::string_view v, std::string_view scheme) {
  // Call only after MatchSchemeFold has matched: that proves the value is longer than the scheme,
  // so skipping one more character stays in range.
  return TrimUnicodeSpace(v.substr(scheme.size() + 1));
}

// Detectors 1-3 and 5-7: a scheme, its separator, and a rest that passes
// `accept`.
class SchemeDetector final : public Detector {
 public:
  using Accept = bool (*)(std::string_view rest);
  SchemeDetector(std::string_view scheme, const char* result, Accept accept)
      : scheme_(scheme), result_(result), accept_(accept) {}
  AuthType Detect(std::string_view value, const Point&) const override {
    value = drop_leading_sp(value);
    if (!MatchSchemeFold(value, scheme_)) return {};
    std::string_view rest = rest_after(value, scheme_);
    // "Basic abc" gets no label here, since three characters are too few for LooksBase64. It goes
    // on down the chain, where the token detector may still take it.
    return !rest.empty() && accept_(rest) ? result_ : AuthType();
  }

 private:
  std::string_view scheme_;
  const char* result_;
  Accept accept_;
};

bool any_rest(std::string_view) { return true; }
bool has_equals(std::string_view rest) { return rest.find('=') != std::string_view::npos; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class AWS4Detector final : public Detector {
 public:
  AuthType Detect(std::string_view value, const Point&) const override {
    value = drop_leading_sp(value);
    // Unlike the other schemes, this name and the parameter names below are matched with exact
    // case.
    if (value.substr(0, kScheme.size()) != kScheme) return {};
    if (value.find("Credential=") == std::string_view::npos || value.find("SignedHeaders=") == std::string_view::npos)
      return {};
    size_t at = value.find("Signature=");
    if (at == std::string_view::npos) return {};
    std::string_view sig = drop_leading_sp(value.substr(at + std::string_view("Signature=").size()));
    if (sig.size() < kSignatureHexDigits) return {};
    // Only the first 64 characters are checked; whatever follows them does not matter.
    for (size_t i = 0; i < kSignatureHexDigits; i++)
      if (!is_hex(sig[i])) return {};
    return "aws_sigv4";
  }

 private:
  static constexpr std::string_view kScheme = "AWS4-HMAC-SHA256";
  static constexpr size_t kSignatureHexDigits = 64;
};

bool match_scram_scheme(std::string_view value, std::string_view scheme) {
  if (!MatchSchemeFold(value, scheme)) return false;
  for (char c : value.substr(scheme.size() + 1))
    if (!is_sp(c)) return true;
  return false;
}

class ScramDetector final : public Detector {
 public:
  AuthType Detect(std::string_view value, const Point&) const override {
    // The -PLUS names need their own entries: in "SCRAM-SHA-1-PLUS x" the shorter name finds "-"
    // at index 11, where a space or tab is required.
    for (std::string_view s : {"SCRAM-SHA-256-PLUS", "SCRAM-SHA-1-PLUS", "SCRAM-SHA-256", "SCRAM-SHA-1"})
      if (match_scram_scheme(value, s)) return "scram";
    return {};
  }
};

// The value starts with the scheme; then a space or tab (space form), or
// spaces and "=" (equals form).
bool match_hmac_scheme(std::string_view value, std::string_view scheme, bool equals_form) {
  // The length test leaves at least one character after the scheme, which after.front() in the
  // space form needs.
  if (value.size() <= scheme.size() || !starts_fold(value, scheme)) return false;
  std::string_view after = value.substr(scheme.size());
  if (!equals_form) return is_sp(after.front());
  after = drop_leading_sp(after);
  return !after.empty() && after.front() == '=';
}

class HMACDetector final : public Detector {
 public:
  AuthType Detect(std::string_view value, const Point&) const override {
    value = TrimUnicodeSpace(value);
    if (value.empty()) return {};
    if (match_hmac_scheme(value, "hmac", false) || match_hmac_scheme(value, "signature", true) ||
        match_hmac_scheme(value, "sha256", true) || match_hmac_scheme(value, "sha1", true))
      return "hmac_signature";
    // Catches values with these words in any place, such as Signature keyId="a",signature="b",
    // which the equals form above refuses because "k" follows the space.
    if (ContainsFoldASCII(value, "signature") && ContainsFoldASCII(value, "keyid")) return "hmac_signature";
    return {};
  }
};

class CookieDetector final : public Detector {
 public:
  AuthType Detect(std::string_view value, const Point& point) const override {
    if (TrimUnicodeSpace(value).empty()) return {};
    // The decision rests on where the value was found: one point element containing "cookie", in
    // upper or lower case, is enough.
    for (const std::string& e : point)
      if (ContainsFoldASCII(e, "cookie")) return "cookie_session";
    return {};
  }
};

// Names that are no credential on their own. TokenBasedDetector refuses a value that is just one
// of them, so a lone "Bearer" is not taken for a token.
constexpr std::array<std::string_view, 11> kBareSchemes = {
    "Bearer",        "Basic",         "Digest",           "Negotiate",          "NTLM",            "Hawk",
    "SCRAM-SHA-1",   "SCRAM-SHA-256", "SCRAM-SHA-1-PLUS", "SCRAM-SHA-256-PLUS", "AWS4-HMAC-SHA256"};

class TokenBasedDetector final : public Detector {
 public:
  AuthType Detect(std::string_view value, const Point&) const override {
    value = trim_sp(value);
    if (value.empty()) return {};
    for (std::string_view s : kBareSchemes)
      if (EqualFoldASCII(value, s)) return {};
    return "token_based";
  }
};

}  // namespace

bool MatchSchemeFold(std::string_view value, std::string_view scheme) {
  // The length test comes first so that value[scheme.size()] exists. "Bearer" alone and "Bearerx
  // y" both fail.
  return value.size() > scheme.size() && starts_fold(value, scheme) && is_sp(value[scheme.size()]);
}

bool LooksBase64(std::string_view b) {
  if (b.size() < 4) return false;
  size_t end = b.size();
  // At most two "=" come off the end: "YQ==" leaves 2 characters to check, while "a===" leaves
  // "a=" and fails on the "=". The length need not be a multiple of four.
  for (int k = 0; k < 2 && end > 0 && b[end - 1] == '='; k++) end--;
  for (size_t i = 0; i < end; i++) {
    char c = b[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The order decides the label. The cookie detector comes after the schemes, so "Bearer x" found in
// a cookie is "bearer". The token detector must stay last, because it takes nearly any non-blank
// value and would hide a detector placed after it.
Chain::Chain() {
  detectors_.push_back(std::make_unique<SchemeDetector>("Bearer", "bearer", any_rest));
  detectors_.push_back(std::make_unique<SchemeDetector>("Basic", "basic", LooksBase64));
  detectors_.push_back(std::make_unique<SchemeDetector>("Digest", "digest", has_equals));
  detectors_.push_back(std::make_unique<AWS4Detector>());
  detectors_.push_back(std::make_unique<SchemeDetector>("Negotiate", "negotiate", any_rest));
  detectors_.push_back(std::make_unique<SchemeDetector>("NTLM", "ntlm", any_rest));
  detectors_.push_back(std::make_unique<SchemeDetector>("Hawk", "hawk", any_rest));
  detectors_.push_back(std::make_unique<ScramDetector>());
  detectors_.push_back(std::make_unique<HMACDetector>());
  detectors_.push_back(std::make_unique<CookieDetector>());
  detectors_.push_back(std::make_unique<TokenBasedDetector>());
}

AuthType Chain::Detect(std::string_view value, const Point& point) const {
  if (value.empty()) return {};
  for (const auto& d : detectors_)
    if (AuthType t = d->Detect(value, point); !t.empty()) return t;
  return {};
}

}  // namespace jorvane::apid
