// Duration text parsing and formatting (see svc_duration.h).
#include "svc_duration.h"

#include <cstdint>
#include <limits>

namespace jorvane::svc {
namespace {

// Converts between duration text and a signed 64-bit count of nanoseconds. Parsing takes off the
// sign, adds up number-and-unit pairs in an unsigned total held to 2^63, and puts the sign back
// last. Formatting also works on the unsigned magnitude and picks the unit from its size. The unit
// table serves parsing only.
struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

Error invalid(std::string_view text) {
  return Error(format_text("time: invalid duration %q", {text}));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Runs after the sign is removed, so "-0" and "+0" pass as well; any other number needs a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid(text);
  // The magnitude may reach 2^63 for a negative value.
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(is_digit(s[0]) || s[0] == '.')) return invalid(text);
    uint64_t whole = 0;
    bool overflow = false, any_digit = false;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      any_digit = true;
      // Tests before multiplying, so `whole` never passes 2^63. After an overflow the loop still
      // runs to the end of the digits, and the refusal follows below.
      if (whole > (kLimit - (s[i] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + (s[i] - '0');
    }
    // The digits after the point become an integer over a power of ten: for .25s, `frac` is 25 and
    // `scale` 100, giving 25 * 1000000000 / 100 = 250000000 ns.
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && is_digit(s[i]); ++i) {
        any_digit = true;
        if (scale < 1000000000000000000ull) {  // 18 digits: beyond any unit's precision
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
      }
    }
    // `any_digit` refuses a lone "." while "1.s" and ".5s" pass.
    if (!any_digit || overflow) return invalid(text);
    s.remove_prefix(i);
    // The unit name runs to the next digit or point, so a space or a second sign becomes part of
    // it and fails the lookup.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    if (u == 0) return Error(format_text("time: missing unit in duration %q", {text}));
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& k : kUnits)
      if (k.name == unit_name) unit = &k;
    if (unit == nullptr)
      return Error(format_text("time: unknown unit %q in duration %q", {unit_name, text}));
    if (whole > kLimit / unit->ns) return invalid(text);
    uint64_t v = whole * unit->ns;
    // frac/scale of a unit, in nanoseconds, rounded down.
    long double part = static_cast<long double>(frac) * unit->ns / scale;
    v += static_cast<uint64_t>(part);
    if (v > kLimit || total > kLimit - v) return invalid(text);
    total += v;
  }
  // The magnitude 2^63 fits only as a negative value; the largest positive one is 2^63 - 1.
  if (!negative && total == kLimit) return invalid(text);
  int64_t signed_total = negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(signed_total);
}

std::string format_duration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Negating as unsigned gives the lowest int64 its magnitude of 2^63, which a signed negation
  // could not hold.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  auto fraction = [](uint64_t value, uint64_t per, int digits) {
    // "<whole>[.<fraction without trailing zeros>]"
    std::string s = std::to_string(value / per);
    uint64_t rest = value % per;
    if (rest != 0) {
      std::string f = std::to_string(rest);
      // Puts back the leading zeros that `to_string` drops: 1050 over 1000 with 3 digits leaves
      // 50, padded to 050 and trimmed to 05, for 1.05.
      f.insert(0, digits - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += '.';
      s += f;
    }
    return s;
  };
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fraction(u, 1000, 3) + "\xc2\xb5s";
  } else if (u < 1000000000) {
    out = fraction(u, 1000000, 6) + "ms";
  } else {
    uint64_t secs_ns = u % (60ull * 1000000000);
    uint64_t minutes = u / (60ull * 1000000000);
    std::string secs = fraction(secs_ns, 1000000000, 9) + "s";
    if (minutes == 0) {
      out = secs;
    } else {
      uint64_t hours = minutes / 60;
      minutes %= 60;
      // Minutes are written even when zero: 3600 seconds make 60 minutes, split into 1 hour and 0
      // minutes, for 1h0m0s.
      out = (hours ? std::to_string(hours) + "h" : "") + std::to_string(minutes) + "m" + secs;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace jorvane::svc
