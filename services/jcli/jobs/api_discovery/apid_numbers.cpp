// The value readers of the typers (see apid_numbers.h).
#include "apid_numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "apid_text.h"

namespace jorvane::apid {
namespace {

// Turns the text of a value into a number, or decides whether it has the form of a date-time or
// request-URI; a text that does not fit gives an empty optional or false. Both integer readers go
// through parse_int, which takes off the sign and picks the limit, and then parse_uint, which
// gathers the digits. ParseFloatText checks the grammar first and converts afterwards. Numbers and
// date-times must fill the whole text, so a stray blank at either end fails. No state is kept
// between calls.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  char l = lower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  // 99 is above the bases used here (2, 8, 10, 16), so the test d >= base rejects such a
  // character.
  return 99;
}

// Underscores separate digits: each one follows a digit (or the base
// prefix) and is followed by one.
bool underscores_ok(std::string_view s) {
  // Class of the last character: '^' at the start, '0' a digit or prefix, '_' an underscore, '!'
  // something else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0' && (lower(s[i + 1]) == 'b' || lower(s[i + 1]) == 'o' || lower(s[i + 1]) == 'x')) {
    hex = lower(s[i + 1]) == 'x';
    i += 2;
    saw = '0';
  }
  for (; i < s.size(); i++) {
    if (is_digit(s[i]) || (hex && is_hex(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      // "1__2" fails here at its second underscore, while "0x_1" passes because the prefix has set
      // saw to '0'.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned literal; base 0 reads the prefix.
std::optional<uint64_t> parse_uint(std::string_view s, int base, uint64_t max) {
  if (s.empty()) return std::nullopt;
  const bool base0 = base == 0;
  std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // The length test wants something after the prefix: "0x" falls through to octal, where 'x'
      // is no digit. "0" alone leaves an empty rest, and the loop gives zero.
      if (s.size() >= 3 && lower(s[1]) == 'b') base = 2, s.remove_prefix(2);
      else if (s.size() >= 3 && lower(s[1]) == 'o') base = 8, s.remove_prefix(2);
      else if (s.size() >= 3 && lower(s[1]) == 'x') base = 16, s.remove_prefix(2);
      else base = 8, s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    int d = digit_value(c);
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so n never wraps. With max 2147483647, base 10 and n 214748364, a
    // next digit 7 gives the bound 214748364 and passes; 8 gives 214748363 and fails.
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Checks s0, not s, because the prefix that was cut off counts as a digit before an underscore.
  if (underscores && !underscores_ok(s0)) return std::nullopt;
  return n;
}

std::optional<int64_t> parse_int(std::string_view s, int base, int bits) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A negative number reaches one further than a positive one: with 32 bits, 2147483648 against
  // 2147483647.
  const uint64_t limit = uint64_t{1} << (bits - 1);
  std::optional<uint64_t> u = parse_uint(s, base, neg ? limit : limit - 1);
  if (!u) return std::nullopt;
  // Negates in unsigned arithmetic, since the lowest int64_t has no positive counterpart to
  // negate.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

size_t digits(std::string_view s, size_t i, bool hex) {
  size_t start = i;
  while (i < s.size() && (hex ? is_hex(s[i]) : is_digit(s[i]))) i++;
  return i - start;
}

// The float grammar of the header comment, without the special words.
bool float_syntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool hex = s.size() - i >= 2 && s[i] == '0' && lower(s[i + 1]) == 'x';
  if (hex) i += 2;
  size_t mant = digits(s, i, hex);
  i += mant;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t frac = digits(s, i, hex);
    i += frac;
    mant += frac;
  }
  // mant counts the digits on both sides of the point, so "5." and ".5" pass and "." fails.
  if (mant == 0) return false;
  // In a hexadecimal mantissa 'e' is a digit, hence 'p'; the exponent itself is decimal in both
  // forms.
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp = digits(s, i, false);
    if (exp == 0) return false;
    i += exp;
  } else if (hex) {
    return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<int64_t> ParseIntLiteral(std::string_view s, int bits) { return parse_int(s, 0, bits); }
std::optional<int64_t> ParseDecimalInt(std::string_view s, int bits) { return parse_int(s, 10, bits); }

std::optional<double> ParseFloatText(std::string_view s, int bits) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFoldASCII(body, "inf") || EqualFoldASCII(body, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  // Compares s with its sign, so "+nan" goes on to float_syntax and fails there.
  if (EqualFoldASCII(s, "nan")) return std::nan("");
  // strtod alone would skip leading blanks and accept "1abc" as 1, so the grammar is settled
  // before it.
  if (!float_syntax(s)) return std::nullopt;
  const std::string text(s);
  errno = 0;
  double v = 0;
  if (bits == 32) {
    float f = std::strtof(text.c_str(), nullptr);
    // The infinity words have returned already, so an infinity here means overflow: "1e39" fails
    // with 32 bits but reads with 64.
    if (std::isinf(f)) return std::nullopt;
    v = f;
  } else {
    v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
  }
  return v;
}

namespace {

bool fixed_digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; k++) {
    if (!is_digit(s[at + k])) return false;
    v = v * 10 + (s[at + k] - '0');
  }
  *out = v;
  return true;
}

int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool IsRFC3339DateTime(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test comes before the first s[...], so the fixed positions up to 18 exist when they
  // are read.
  if (!fixed_digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !fixed_digits(s, 5, 2, &mo) || s[7] != '-' ||
      !fixed_digits(s, 8, 2, &d) || s[10] != 'T' || !fixed_digits(s, 11, 2, &h) || s[13] != ':' ||
      !fixed_digits(s, 14, 2, &mi) || s[16] != ':' || !fixed_digits(s, 17, 2, &se))
    return false;
  // The month is checked before days_in_month, which indexes its table with month - 1. A leap
  // second, 60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 59) return false;
  size_t i = 19;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    size_t n = digits(s, i + 1, false);
    if (n == 0) return false;
    i += 1 + n;
  }
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  int oh, om;
  // An offset such as "+05:30" is exactly six characters; a text without a zone fails here too.
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !fixed_digits(s, i + 1, 2, &oh) || s[i + 3] != ':' ||
      !fixed_digits(s, i + 4, 2, &om))
    return false;
  return oh < 24 && om < 60;
}

bool IsRequestURI(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  if (s == "*") return true;
  std::string_view rest = s;
  bool scheme = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme can't start with one of these, so the text counts as having none and must begin
      // with "/".
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing protocol scheme
      scheme = true;
      rest = s.substr(i + 1);
    }
    break;
  }
  // The query is cut off before the escapes are checked: "/a?x=%zz" passes, "/a%zz" does not.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!scheme && (rest.empty() || rest[0] != '/')) return false;
  if (scheme && (rest.empty() || rest[0] != '/')) return true;  // opaque: mailto:x
  if (scheme && rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  for (size_t i = 0; i < rest.size(); i++)
    if (rest[i] == '%' && (i + 2 >= rest.size() || !is_hex(rest[i + 1]) || !is_hex(rest[i + 2]))) return false;
  return true;
}

}  // namespace jorvane::apid
