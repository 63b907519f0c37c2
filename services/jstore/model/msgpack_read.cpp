// Bounded MessagePack reading (see msgpack_read.h).
#include "msgpack_read.h"

#include <cstring>

namespace jorvane::jstore::mp {

namespace {

// The family names refusals print ("unexpected str (code 0xa4) where an
// integer was expected").
std::string_view family_name(Type type) {
  // There is no default case; the return after the switch covers a value outside the listed kinds.
  switch (type) {
    case Type::nil: return "nil";
    case Type::boolean: return "bool";
    case Type::uint: return "uint";
    case Type::integer: return "int";
    case Type::float32: return "float32";
    case Type::float64: return "float64";
    case Type::str: return "str";
    case Type::bin: return "bin";
    case Type::array: return "array";
    case Type::map: return "map";
    case Type::ext: return "ext";
  }
  return "ext";
}

// The error is built once, on first use, and shared by all the readings that run out of data.
const svc::Error& truncated() {
  static const svc::Error e("msgpack: unexpected end of data");
  return e;
}

std::string hex_byte(uint8_t b) {
  static const char digits[] = "0123456789abcdef";
  std::string s = "0x";
  s += digits[b >> 4];
  s += digits[b & 15];
  return s;
}

}  // namespace

// Judges by the first byte alone, so the encoding counts and not the value: 0xcc 0x05 qualifies,
// while 0xd0 0x05, also 5, does not.
bool is_unsigned_form(std::string_view raw) {
  if (raw.empty()) return false;
  uint8_t c = static_cast<uint8_t>(raw[0]);
  return c <= 0x7f || (c >= 0xcc && c <= 0xcf);
}

// Checks the length before taking anything; on failure neither the position nor *out changes. The
// bytes 0x01 0x2c give (1 << 8) | 44 = 300.
bool Reader::take_be(unsigned n, uint64_t* out) {
  if (left() < n) return false;
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p_[i]);
  p_ += n;
  *out = v;
  return true;
}

// Names the kind from the first byte and leaves the position alone; callers that have already
// stepped past that byte restore it themselves.
svc::Error Reader::unexpected(uint8_t c, std::string_view wanted) const {
  return svc::Error("msgpack: unexpected " + std::string(family_name(kind_of(static_cast<char>(c)))) + " (code " +
                    hex_byte(c) + ") where " + std::string(wanted) + " was expected");
}

svc::Result<Type> Reader::peek() const {
  if (at_end()) return truncated();
  return kind_of(*p_);
}

// On any failure the reader is put back at the element's first byte, so the caller can still
// inspect or skip it.
svc::Result<uint64_t> Reader::read_uint() {
  if (at_end()) return truncated();
  const char* start = p_;
  uint8_t c = static_cast<uint8_t>(*p_++);
  uint64_t v = 0;
  bool ok = true;
  if (c <= 0x7f) {
    v = c;
  } else if (c >= 0xe0) {
    // Negative fixint: 0xff becomes int8 -1 and widens to 0xffffffffffffffff. Callers that want
    // the sign cast the result back to int64_t.
    v = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
  } else if (c == 0xc0) {
    v = 0;
  } else if (c >= 0xcc && c <= 0xcf) {
    // The low bits of the code give the width: 0xcc, 0xcd, 0xce and 0xcf take 1, 2, 4 and 8 bytes.
    ok = take_be(1u << (c - 0xcc), &v);
  } else if (c >= 0xd0 && c <= 0xd3) {
    unsigned n = 1u << (c - 0xd0);
    ok = take_be(n, &v);
    if (ok && n < 8) {  // sign-extend
      unsigned shift = 64 - 8 * n;
      // Moves the sign bit to bit 63, then shifts back arithmetically. For 0xd0 0xfe, n is 1 and
      // shift is 56, so 0xfe comes out as -2. Eight-byte values already fill the word.
      v = static_cast<uint64_t>(static_cast<int64_t>(v << shift) >> shift);
    }
  } else {
    p_ = start;
    return unexpected(c, "an integer");
  }
  if (!ok) {
    p_ = start;
    return truncated();
  }
  return v;
}

// The view points into the input and is valid only as long as that buffer is. The length comes
// from the low five bits of a fixstr code (0xa4 means 4 bytes) or from a 1, 2 or 4 byte field.
svc::Result<std::string_view> Reader::read_str() {
  if (at_end()) return truncated();
  const char* start = p_;
  uint8_t c = static_cast<uint8_t>(*p_++);
  uint64_t len = 0;
  bool ok = true;
  if (c >= 0xa0 && c <= 0xbf) {
    len = c & 0x1f;
  } else if (c == 0xc0) {
    return std::string_view();
  } else if (c >= 0xd9 && c <= 0xdb) {
    ok = take_be(1u << (c - 0xd9), &len);
  } else if (c >= 0xc4 && c <= 0xc6) {
    ok = take_be(1u << (c - 0xc4), &len);
  } else {
    p_ = start;
    return unexpected(c, "a string");
  }
  // The claimed length is compared with what is left before the pointer moves, so p_ cannot pass
  // end_.
  if (!ok || left() < len) {
    p_ = start;
    return truncated();
  }
  std::string_view s(p_, static_cast<size_t>(len));
  p_ += len;
  return s;
}

svc::Result<bool> Reader::read_bool() {
  if (at_end()) return truncated();
  uint8_t c = static_cast<uint8_t>(*p_);
  if (c != 0xc2 && c != 0xc3) return unexpected(c, "a bool");
  ++p_;
  return c == 0xc3;
}

svc::Result<double> Reader::read_float() {
  if (at_end()) return truncated();
  uint8_t c = static_cast<uint8_t>(*p_);
  if (c == 0xca || c == 0xcb) {
    const char* start = p_++;
    uint64_t bits = 0;
    if (!take_be(c == 0xca ? 4 : 8, &bits)) {
      p_ = start;
      return truncated();
    }
    if (c == 0xca) {
      uint32_t b32 = static_cast<uint32_t>(bits);
      float f;
      // Copying the bits avoids an aliasing violation; take_be has already turned the big-endian
      // bytes into a host integer.
      std::memcpy(&f, &b32, sizeof f);
      return static_cast<double>(f);
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  Type t = kind_of(static_cast<char>(c));
  if (t == Type::uint || t == Type::integer) {
    auto v = read_uint();
    if (!v) return v.error();
    // read_uint returns a bare bit pattern, so the kind decides how to read it: 0xff becomes -1.0
    // and not about 1.8e19.
    return t == Type::uint ? static_cast<double>(*v) : static_cast<double>(static_cast<int64_t>(*v));
  }
  return unexpected(c, "a number");
}

// Consumes only the header, so 0x93 returns 3 with the elements still to be read. The count is not
// compared with the bytes left; a caller that reserves memory from it must do that first.
svc::Result<uint32_t> Reader::read_array() {
  if (at_end()) return truncated();
  const char* start = p_;
  uint8_t c = static_cast<uint8_t>(*p_++);
  uint64_t n = 0;
  if (c >= 0x90 && c <= 0x9f) return static_cast<uint32_t>(c & 0x0f);
  if (c == 0xdc || c == 0xdd) {
    if (take_be(c == 0xdc ? 2 : 4, &n)) return static_cast<uint32_t>(n);
    p_ = start;
    return truncated();
  }
  p_ = start;
  return unexpected(c, "an array");
}

// The count is of pairs, so twice as many elements follow the header.
svc::Result<uint32_t> Reader::read_map() {
  if (at_end()) return truncated();
  const char* start = p_;
  uint8_t c = static_cast<uint8_t>(*p_++);
  uint64_t n = 0;
  if (c >= 0x80 && c <= 0x8f) return static_cast<uint32_t>(c & 0x0f);
  if (c == 0xde || c == 0xdf) {
    if (take_be(c == 0xde ? 2 : 4, &n)) return static_cast<uint32_t>(n);
    p_ = start;
    return truncated();
  }
  p_ = start;
  return unexpected(c, "a map");
}

svc::Status Reader::skip() {
  if (at_end()) return truncated();
  // A null end leaves the position unchanged, and the first byte then picks between the two error
  // texts.
  const char* e = svc::mp::value_end(p_, end_);
  if (e == nullptr) {
    if (static_cast<uint8_t>(*p_) == 0xc1) return svc::Error("msgpack: invalid code " + hex_byte(0xc1));
    return truncated();
  }
  p_ = e;
  return svc::Status::success();
}

svc::Result<std::string_view> Reader::next_raw() {
  const char* start = p_;
  svc::Status st = skip();
  if (!st) return st.error();
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

}  // namespace jorvane::jstore::mp
