// Compact JSON writer (json_writer.h).
#include "svc_json_writer.h"

#include <cmath>
#include <cstdio>

#include "svc_textfmt.h"

namespace jorvane::svc {
namespace {

// Length of a valid UTF-8 sequence at s[i], its code point in *cp; 0 when
// the bytes there are not one.
size_t utf8_len(std::string_view s, size_t i, uint32_t* cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the length: 0xc2 to 0xdf means two bytes, 0xe0 to 0xef three, 0xf0 and
    // above four. Stray continuation bytes and the leads 0xc0 and 0xc1, which could only start
    // overlong forms, give 0.
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (c >= 0xf5 || n == 0 || i + n > s.size()) return 0;
    // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for n of 2, 3 or 4. For
    // e2 82 ac, v goes 0x2, 0x82, 0x20ac.
    uint32_t v = c & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        v = (v << 6) | (b & 0x3f);
    }
    // Well-formed bits can still be invalid: overlong forms (e0 80 80 decodes to 0), surrogates,
    // and values past the Unicode range (f4 90 80 80 is 0x110000).
    if ((n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10ffff ||
        (v >= 0xd800 && v <= 0xdfff))
        return 0;
    *cp = v;
    return n;
}

}  // namespace

void AppendJsonQuoted(std::string& out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<':
            case '>':
            case '&':
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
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
        size_t n = utf8_len(s, i, &cp);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            // Stepping one byte, not a guessed length, lets the next byte be judged afresh: e2 41
            // becomes U+FFFD followed by A.
            i++;
        } else if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
            i += n;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    out += '"';
}

std::string JsonQuote(std::string_view s) {
    std::string out;
    AppendJsonQuoted(out, s);
    return out;
}

void JsonWriter::separate() {
    // A value right after its key takes no comma, since Key() has already placed the one for the
    // whole member. The flag is used up here, so the next member is separated normally.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        // The innermost container's flag decides: the first item clears it, later ones get a
        // comma. At top level the stack is empty and nothing is added.
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

JsonWriter& JsonWriter::BeginObject() {
    separate();
    out_ += '{';
    // Pushed after separate(), which must act on the parent's flag, not on the new container's.
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    out_ += '}';
    // The parent's flag was cleared when this container opened, so a following sibling gets its
    // comma. The test keeps an unmatched close from popping an empty vector.
    if (!first_.empty()) first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    separate();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    out_ += ']';
    if (!first_.empty()) first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
    separate();
    AppendJsonQuoted(out_, key);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
    separate();
    AppendJsonQuoted(out_, s);
    return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t u) {
    separate();
    out_ += std::to_string(u);
    return *this;
}

JsonWriter& JsonWriter::Int(int64_t i) {
    separate();
    out_ += std::to_string(i);
    return *this;
}

JsonWriter& JsonWriter::Float(double d) {
    separate();
    if (!std::isfinite(d)) out_ += "null";
    else out_ += FormatFloat(d);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null() {
    separate();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
    separate();
    // Neither checked nor escaped; the caller must pass one complete JSON value, or the
    // surrounding document breaks.
    out_ += json;
    return *this;
}

}  // namespace jorvane::svc
