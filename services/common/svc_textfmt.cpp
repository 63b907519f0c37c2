// Printed forms of values and the filling of message formats (textfmt.h).
#include "svc_textfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace jorvane::svc {
namespace {

// Shortest decimal digits of a finite, non-zero magnitude and the position
// of the decimal point relative to them (value = 0.d1d2... * 10^point).
struct Digits {
    std::string digits;
    int point = 0;
};

template <class F>
Digits shortest_digits(F v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr - buf);  // d[.ddd]e[+-]XX
    size_t e = sci.find('e');
    Digits d;
    for (char c : sci.substr(0, e))
        if (c != '.') d.digits.push_back(c);
    int exp = 0;
    // from_chars takes a leading minus but not a plus, so a plus is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    d.point = exp + 1;
    return d;
}

// Uses exponent form below 0.0001 and from a million up, plain decimals in between: 123456 stays
// as it is, 1000000 becomes 1e+06, 0.0001 stays and 0.00001 becomes 1e-05.
template <class F>
std::string format_general(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // signbit rather than a comparison with zero, so negative zero prints as -0.
    std::string out = std::signbit(v) ? "-" : "";
    if (v == 0) return out + "0";
    Digits d = shortest_digits(std::fabs(v));
    int exp = d.point - 1;
    if (exp < -4 || exp >= 6) {
        out += d.digits[0];
        if (d.digits.size() > 1) out += "." + d.digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        return out + e;
    }
    // Three layouts by where the point falls: before the digits (12 with point -3 gives 0.00012),
    // after them all (12 with point 4 gives 1200), or among them (125 with point 2 gives 12.5).
    if (d.point <= 0) return out + "0." + std::string(-d.point, '0') + d.digits;
    if (static_cast<size_t>(d.point) >= d.digits.size())
        return out + d.digits + std::string(d.point - d.digits.size(), '0');
    return out + d.digits.substr(0, d.point) + "." + d.digits.substr(d.point);
}

// Decides which decoded characters Quote() copies and which it escapes; ASCII is dealt with before
// this is called. The mask test catches the last two code points of every plane, such as 0x1ffff.
bool printable_rune(uint32_t cp) {
    if (cp >= 0x80 && cp < 0xa0) return false;  // C1 controls
    if (cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) return false;
    if ((cp & 0xfffe) == 0xfffe || (cp >= 0xfdd0 && cp <= 0xfdef)) return false;
    return true;
}

// A verb that does not suit the argument's kind is no error: it leaves the first switch and the
// argument is printed in the plain form of its kind, so %q with the number 5 prints 5.
void append_arg(std::string& out, char verb, bool sharp, const FmtArg& a) {
    using K = FmtArg::Kind;
    switch (verb) {
    case 'q':
        if (a.kind() == K::Text) {
            out += Quote(a.text());
            return;
        }
        break;
    case 'x':
        if (a.kind() == K::Text) {
            out += HexBytes(a.text());
            return;
        }
        if (a.kind() == K::Uint || a.kind() == K::Int) {
            if (sharp) {
                // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN,
                // where signed negation would overflow. -255 prints as -0xff.
                if (a.kind() == K::Int && a.int_value() < 0)
                    out += "-" + HexPrefixed(0 - static_cast<uint64_t>(a.int_value()));
                else
                    out += HexPrefixed(a.kind() == K::Uint ? a.uint_value()
                                                           : static_cast<uint64_t>(a.int_value()));
            } else {
                char buf[24];
                std::snprintf(buf, sizeof buf, "%llx",
                              static_cast<unsigned long long>(a.kind() == K::Uint ? a.uint_value()
                                                                                  : a.int_value()));
                out += buf;
            }
            return;
        }
        break;
    case 'f':
        if (a.kind() == K::Float64 || a.kind() == K::Float32) {
            out += FormatFixed(a.float_value());
            return;
        }
        break;
    default:
        break;
    }
    switch (a.kind()) {
    case K::Text: out += a.text(); break;
    case K::Uint: out += std::to_string(a.uint_value()); break;
    case K::Int: out += std::to_string(a.int_value()); break;
    case K::Float64: out += FormatFloat(a.float_value()); break;
    case K::Float32: out += FormatFloat32(static_cast<float>(a.float_value())); break;
    case K::Bool: out += a.uint_value() ? "true" : "false"; break;
    }
}

}  // namespace

// Returns the length of the multi-byte sequence at `i`, or 0 when there is no valid one; `cp` is
// written only on success. `i` must be inside `s`. An ASCII byte also gives 0, so callers handle
// those first.
size_t Utf8Sequence(std::string_view s, size_t i, uint32_t* cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (c >= 0xf8 || n == 0 || i + n > s.size()) return 0;
    // Keeps the payload bits of the first byte: five, four or three for lengths 2, 3 and 4. For c3
    // a9 that leaves 3, and the loop makes it 3 * 64 + 0x29 = 0xe9.
    uint32_t v = c & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
        if ((b(k) & 0xc0) != 0x80) return 0;
        v = (v << 6) | (b(k) & 0x3f);
    }
    // The smallest code point each length may carry. c0 80 decodes to 0, below 0x80, and is
    // refused as overlong; surrogates and values past 0x10ffff are refused too.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
    *cp = v;
    return n;
}

std::string FormatFloat(double d) { return format_general(d); }
// Kept as a float down to to_chars: 0.1f prints as 0.1, while widened to double it would print
// 0.10000000149011612.
std::string FormatFloat32(float f) { return format_general(f); }

std::string FormatFixed(double d, int decimals) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    // The largest double has 309 digits before the point, so with a sign there is still room for
    // 200 decimals; snprintf cuts off anything longer.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
    return buf;
}

std::string Quote(std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
            }
            i++;
            continue;
        }
        uint32_t cp = 0;
        size_t n = Utf8Sequence(s, i, &cp);
        // Only the one bad byte is escaped and decoding resumes at the next, so valid text after a
        // broken sequence is kept: e2 followed by '(' gives \xe2(.
        if (n == 0) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            i++;
            continue;
        }
        if (printable_rune(cp)) {
            out.append(s.substr(i, n));
        } else {
            char buf[16];
            if (cp < 0x10000)
                std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            else
                std::snprintf(buf, sizeof buf, "\\U%08x", cp);
            out += buf;
        }
        i += n;
    }
    return out + "\"";
}

std::string HexBytes(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Read as unsigned char, since a negative char would give a negative index into the digit
    // table.
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// An odd length fails before `out` is touched, but a bad digit fails after it was cleared and
// perhaps partly filled, so its content counts only when the result is true. Empty input succeeds
// with an empty result.
bool HexToBytes(std::string_view hex, std::string* out) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return false;
    out->clear();
    out->reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

std::string HexPrefixed(uint64_t u) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(u));
    return buf;
}

std::string ByteList(std::string_view bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i) out += ' ';
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return out + "]";
}

// Fills the verbs from `args` in order and marks a mismatch in the text instead of failing: "%d"
// without arguments gives %!d(MISSING), and "a" with 1 and 2 gives a%!(EXTRA 1 2).
std::string Format(std::string_view fmt, std::initializer_list<FmtArg> args) {
    std::string out;
    auto next = args.begin();
    for (size_t i = 0; i < fmt.size(); i++) {
        // A lone % at the very end has no verb and is copied as it is.
        if (fmt[i] != '%' || i + 1 == fmt.size()) {
            out += fmt[i];
            continue;
        }
        size_t j = i + 1;
        bool sharp = false;
        // '#' is a flag only when a character follows it; at the end of the format it is taken as
        // the verb itself.
        if (fmt[j] == '#' && j + 1 < fmt.size()) {
            sharp = true;
            j++;
        }
        char verb = fmt[j];
        // Leaves `i` on the verb, so the loop's own increment moves past it.
        i = j;
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        append_arg(out, verb, sharp, *next++);
    }
    if (next != args.end()) {
        out += "%!(EXTRA";
        for (; next != args.end(); ++next) {
            out += ' ';
            append_arg(out, 'v', false, *next);
        }
        out += ')';
    }
    return out;
}

Result<uint64_t> ParseUint(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Syntax is judged before range. On overflow from_chars still runs past all the digits, so
  // 18446744073709551616 reaches the end and is reported as out of range, while the same digits
  // followed by x are a syntax error. Signs and spaces are not accepted either.
  if (text.empty() || end != text.data() + text.size())
    return Error(format_text("strconv.ParseUint: parsing %q: invalid syntax", {text}));
  if (ec != std::errc()) return Error(format_text("strconv.ParseUint: parsing %q: value out of range", {text}));
  return v;
}

}  // namespace jorvane::svc
