// Text helpers (see apid_text.h).
#include "apid_text.h"

#include <unicode/uchar.h>

namespace jorvane::apid {

// Decodes strictly: the lead byte gives the length, and a malformed, cut-off or out-of-range
// sequence is reported as one invalid byte, so callers that add size move on and try again at the
// next byte.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  size_t n = 0;
  char32_t r = 0, min = 0;
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80. For
  // E2 82 AC, r starts at 2, becomes 0x82, then 0x20AC.
  if (c >= 0xC2 && c <= 0xDF) n = 2, r = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, r = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, r = c & 0x07, min = 0x10000;
  else return {kRuneError, 1, false};
  if (i + n > s.size()) return {kRuneError, 1, false};
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return {kRuneError, 1, false};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Range checks need the finished value: E0 80 80 gives 0, below its min of 0x800, and F4 90 80
  // 80 gives 0x110000. Surrogates are refused too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1, false};
  return {r, n, true};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// The caller must pass a value in the Unicode range, as nothing is checked here; 0x20AC is written
// as E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string LowerUnicode(std::string_view s) {
  std::string out;
  // A hint only: an invalid byte grows to the three bytes of U+FFFD, so the result can outgrow the
  // input.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    i += r.size;
    if (r.value < 0x80) {
      char c = static_cast<char>(r.value);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    } else {
      AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.value))));
    }
  }
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

namespace {
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool ContainsFoldASCII(std::string_view haystack, std::string_view needle) {
  // The size test also keeps an oversized needle out of the loop below.
  if (needle.empty() || haystack.size() < needle.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); i++)
    if (EqualFoldASCII(haystack.substr(i, needle.size()), needle)) return true;
  return false;
}

bool IsUnicodeUpper(char32_t r) { return u_isupper(static_cast<UChar32>(r)); }
bool IsUnicodeLower(char32_t r) { return u_islower(static_cast<UChar32>(r)); }
bool IsUnicodeDecimalDigit(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER; }
bool IsUnicodeLetterOrDigit(char32_t r) {
  return u_isalpha(static_cast<UChar32>(r)) || u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER;
}
bool IsUnicodeSpace(char32_t r) { return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE); }

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!r.valid || !IsUnicodeSpace(r.value)) break;
    start += r.size;
  }
  s.remove_prefix(start);
  // From the end: walk back to a rune start.
  while (!s.empty()) {
    // Steps back over at most three continuation bytes, since a rune takes four bytes at the most.
    size_t k = s.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && s.size() - k < 4) k--;
    Rune r = DecodeRune(s, k);
    // The rune must end exactly at the end of s. For a space followed by a stray 0x80, k lands on
    // the space, 0 + 1 differs from 2, and both bytes stay.
    if (!r.valid || k + r.size != s.size() || !IsUnicodeSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace jorvane::apid
