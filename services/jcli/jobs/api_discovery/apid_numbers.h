// The value readers of the API-style typers: integer literals, floating
// point texts, RFC 3339 date-times and request-URIs.
//
// Integer literals (ParseIntLiteral):
//   [+-]? ( 0[xX] hex | 0[oO] octal | 0[bB] binary | 0 octal | decimal )
//   with "_" only between digits (a base prefix counts as a digit), in the
//   signed range of 32 or 64 bits.  "0" alone is zero; "0x" alone fails.
// Decimal integers (ParseDecimalInt): [+-]? digits, no prefixes, no "_".
// Floating point (ParseFloatText):
//   [+-]? ( digits [. digits?] | . digits ) ([eE] [+-]? digits)?
//   [+-]? 0[xX] hexdigits [. hexdigits?] [pP] [+-]? digits   (p is required)
//   [+-]? inf | [+-]? infinity | nan                          (any case)
//   no "_", no "nan(...)", no sign on nan; a finite text beyond the range
//   of the width (32 or 64 bits) fails; underflow reads as zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace jorvane::apid {

std::optional<int64_t> ParseIntLiteral(std::string_view s, int bits);
std::optional<int64_t> ParseDecimalInt(std::string_view s, int bits);
std::optional<double> ParseFloatText(std::string_view s, int bits);

// 2024-01-31T10:20:30Z, with an optional fraction of a second and Z or a
// numeric offset; fields within their ranges (the day within its month).
bool IsRFC3339DateTime(std::string_view s);
// "*", an absolute path, or a text with a scheme (letter, then letters,
// digits, "+", "-", "."; then ":"); no control characters, and every "%"
// of the path followed by two hexadecimal digits.
bool IsRequestURI(std::string_view s);

}  // namespace jorvane::apid
