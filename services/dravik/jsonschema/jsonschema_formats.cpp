// The formats dravik asserts (int32, int64, date, date-time, byte) and the
// value equality and hash that `uniqueItems` needs.
//
//   int32, int64  numbers: integral and within the signed range
//   date          RFC 3339 full-date, a real calendar day
//   date-time     RFC 3339 date-time: "T" (or "t"), seconds, optional
//                 fraction, "Z" or an offset; second 60 only at 23:59 UTC
//   byte          RFC 4648 base64, padded, standard alphabet
// Other formats are annotations; values of other JSON types pass.
#include <cmath>
#include <functional>

#include "jsonschema_int.h"

namespace jorvane::dravik::jsonschema {
namespace {

using nlohmann::json;

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checked before reading, so a caller may ask for a field that runs past the end and gets false.
  // out is meaningful just when the result is true.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// 2000 is a leap year by the 400 rule, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool full_date(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  // 2024-02-29 passes as 29 <= 28 + 1, while 2023-02-29 fails against 28.
  return d <= kDays[m - 1] + (m == 2 && leap(y));
}

bool date_time(std::string_view s) {
  // The shortest form, "2024-01-01T00:00:00Z", has 20 characters, so the fixed positions up to 18
  // below exist.
  if (s.size() < 20 || !full_date(s.substr(0, 10)) || (s[10] != 'T' && s[10] != 't')) return false;
  int hh, mm, ss;
  if (!digits(s, 11, 2, hh) || s[13] != ':' || !digits(s, 14, 2, mm) || s[16] != ':' || !digits(s, 17, 2, ss))
    return false;
  if (hh > 23 || mm > 59 || ss > 60) return false;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point needs at least one digit after it; "00:00:00.Z" is refused.
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  int off_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // digits checks its own bounds, but the colon is read directly, hence the size test before it.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) return false;
    if (oh > 23 || om > 59) return false;
    off_minutes = (s[i] == '+' ? 1 : -1) * (oh * 60 + om);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  if (ss == 60) {
    // Local time minus offset gives UTC. 15:59:60-08:00 is 959 + 480 = 1439, which is 23:59.
    // 08:59:60+09:00 is 539 - 540 = -1, and adding 1440 before the second modulo turns it into
    // 1439 as well.
    int utc = ((hh * 60 + mm - off_minutes) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

bool base64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  auto alpha = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (alpha(s[i])) continue;
    // The first character outside the alphabet must begin the padding: "QQ==" has 2 left and
    // passes, "Q===" has 3 and fails, and "QQ=A" fails in the loop below.
    size_t pad = s.size() - i;
    if (pad > 2) return false;
    for (size_t j = i; j < s.size(); ++j)
      if (s[j] != '=') return false;
    return true;
  }
  return true;
}

bool in_signed_range(const json& v, int bits) {
  const double lo = -std::ldexp(1.0, bits - 1), hi = std::ldexp(1.0, bits - 1);
  // Tested first because is_number_integer is also true for unsigned values.
  if (v.is_number_unsigned()) return bits == 64 ? v.get<uint64_t>() <= uint64_t(INT64_MAX) : v.get<uint64_t>() < 2147483648ULL;
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    return bits == 64 || (i >= INT32_MIN && i <= INT32_MAX);
  }
  double d = v.get<double>();
  // A float passes when it is integral, so 1.0 does and 1.5 does not. The upper bound is exclusive
  // because hi is 2 to the power bits - 1, one more than the largest integer.
  return std::isfinite(d) && std::floor(d) == d && d >= lo && d < hi;
}

// The shifted copies of the seed make the result depend on the order of the calls.
void mix(size_t& seed, size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// Numbers equal by value hash alike: integral values as int64, the rest as
// double.
size_t number_hash(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::hash<int64_t>{}(v.get<int64_t>());
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX))
    return std::hash<int64_t>{}(static_cast<int64_t>(v.get<uint64_t>()));
  double d = v.get<double>();
  // The bounds lie inside the int64 range, which keeps the cast defined; 1.0 thus hashes as the
  // integer 1 does.
  if (std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18) return std::hash<int64_t>{}(static_cast<int64_t>(d));
  return std::hash<double>{}(d == 0 ? 0.0 : d);
}

}  // namespace

bool format_holds(std::string_view format, const json& value) {
  if (value.is_number()) {
    if (format == "int32") return in_signed_range(value, 32);
    if (format == "int64") return in_signed_range(value, 64);
    // Numbers leave here, so "date" holds for the number 5, just as "int32" holds for a string at
    // the end.
    return true;
  }
  if (!value.is_string()) return true;
  std::string_view s = value.get_ref<const std::string&>();
  if (format == "date") return full_date(s);
  if (format == "date-time") return date_time(s);
  if (format == "byte") return base64(s);
  return true;
}

bool json_equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const json& s = a.is_number_unsigned() ? b : a;
      const json& u = a.is_number_unsigned() ? a : b;
      // The sign test comes before the cast, or -1 would wrap and equal 18446744073709551615.
      return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
    }
    return a == b;
  }
  // Numbers were settled above, because 1 and 1.0 have different types here and would be told
  // apart.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // nlohmann's json keeps object members sorted by key, so stepping through both in parallel
    // ignores the order in which they were written.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !json_equal(ia.value(), ib.value())) return false;
    return true;
  }
  return a == b;
}

size_t json_hash(const json& v) {
  // Numbers share one starting tag, since the stored type differs between 1 and 1.0, which
  // json_equal treats as equal.
  size_t seed = static_cast<size_t>(v.is_number() ? json::value_t::number_float : v.type());
  switch (v.type()) {
    case json::value_t::array:
      for (const auto& item : v) mix(seed, json_hash(item));
      break;
    case json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        mix(seed, std::hash<std::string>{}(it.key()));
        mix(seed, json_hash(it.value()));
      }
      break;
    case json::value_t::string: mix(seed, std::hash<std::string>{}(v.get_ref<const std::string&>())); break;
    case json::value_t::boolean: mix(seed, v.get<bool>() ? 1 : 2); break;
    // Null adds nothing beyond its type tag.
    default:
      if (v.is_number()) mix(seed, number_hash(v));
      break;
  }
  return seed;
}

}  // namespace jorvane::dravik::jsonschema
