// Text helpers of API discovery: UTF-8 runes read one invalid byte at a
// time (each such byte stands for U+FFFD), Unicode classes and simple
// lower-casing from ICU, ASCII folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jorvane::apid {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value = 0;
  size_t size = 0;     // bytes taken: 1 for an invalid byte
  bool valid = false;
};

// The rune at byte `i` of `s` (i < s.size()).
Rune DecodeRune(std::string_view s, size_t i);
bool ValidUTF8(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// Every rune mapped by its simple lower-case mapping; an invalid byte
// becomes U+FFFD.
std::string LowerUnicode(std::string_view s);
// A to Z folded to a to z, byte by byte.
std::string LowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// The needle occurs in the haystack ignoring ASCII case; false for an
// empty needle.
bool ContainsFoldASCII(std::string_view haystack, std::string_view needle);

bool IsUnicodeUpper(char32_t r);
bool IsUnicodeLower(char32_t r);
bool IsUnicodeDecimalDigit(char32_t r);
bool IsUnicodeLetterOrDigit(char32_t r);
bool IsUnicodeSpace(char32_t r);

// Unicode white space trimmed at both ends (invalid bytes stay).
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace jorvane::apid
