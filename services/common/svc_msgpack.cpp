// MessagePack reader and writer (see svc_msgpack.h).
//
// The checker is ours rather than msgpuck's mp_check: mp_check keeps its
// count of pending elements in an int, so an array header claiming 2^31
// elements wraps it negative and a truncated value passes as whole.  Here
// the count is 64-bit and may never exceed the bytes left, since every
// element takes at least one byte; that also bounds the work per value.
#include "svc_msgpack.h"

#include <msgpuck.h>

#include <cstring>

namespace jorvane::svc::mp {
namespace {

// Checks, reads, prints and writes MessagePack held in memory. Reader and Elements both cut values
// out of a buffer with value_end, which proves that a value is whole before a Value points at it.
// The Value accessors then decode through msgpuck without checking bounds themselves, so they rely
// on that earlier check. Writer goes the other way and appends encoded values to one string.
uint64_t load_be(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Returns the byte after the value at p, or null if it is truncated or malformed. Nesting is
// handled by a count of values still to read instead of recursion: for 92 01 02 pending goes 1, 0,
// 2, 1, 0 and the result is p + 3.
const char* value_end(const char* p, const char* end) {
  uint64_t pending = 1;
  while (pending > 0) {
    if (p >= end) return nullptr;
    // A count too large for the buffer is refused here, on the turn after its header is read. This
    // also keeps pending small enough that the additions below cannot overflow.
    if (pending > static_cast<uint64_t>(end - p)) return nullptr;
    --pending;
    auto c = static_cast<unsigned char>(*p++);
    size_t left = static_cast<size_t>(end - p);
    uint64_t skip = 0;
    // The marker byte is the whole value here, so there is no payload to skip.
    if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) continue;  // fixint, nil, bool
    if ((c & 0xe0) == 0xa0) {  // fixstr
      skip = c & 0x1f;
    } else if ((c & 0xf0) == 0x90) {  // fixarray
      pending += c & 0x0f;
      continue;
    } else if ((c & 0xf0) == 0x80) {  // fixmap
      pending += 2u * (c & 0x0f);
      continue;
    } else {
      int width = 0;      // bytes of the length or count field
      int kind = 0;       // 0: fixed payload, 1: length-prefixed bytes, 2: array, 3: map, 4: ext
      uint64_t fixed = 0;
      switch (c) {
        case 0xcc: case 0xd0: fixed = 1; break;
        case 0xcd: case 0xd1: fixed = 2; break;
        case 0xce: case 0xd2: case 0xca: fixed = 4; break;
        case 0xcf: case 0xd3: case 0xcb: fixed = 8; break;
        case 0xd4: fixed = 2; break;   // fixext 1: type + 1
        case 0xd5: fixed = 3; break;
        case 0xd6: fixed = 5; break;
        case 0xd7: fixed = 9; break;
        case 0xd8: fixed = 17; break;
        case 0xd9: case 0xc4: width = 1; kind = 1; break;
        case 0xda: case 0xc5: width = 2; kind = 1; break;
        case 0xdb: case 0xc6: width = 4; kind = 1; break;
        case 0xdc: width = 2; kind = 2; break;
        case 0xdd: width = 4; kind = 2; break;
        case 0xde: width = 2; kind = 3; break;
        case 0xdf: width = 4; kind = 3; break;
        case 0xc7: width = 1; kind = 4; break;
        case 0xc8: width = 2; kind = 4; break;
        case 0xc9: width = 4; kind = 4; break;
        default: return nullptr;  // 0xc1: never used
      }
      if (kind == 0) {
        skip = fixed;
      } else {
        if (left < static_cast<size_t>(width)) return nullptr;
        uint64_t n = load_be(reinterpret_cast<const unsigned char*>(p), width);
        p += width;
        if (kind == 1) {
          skip = n;
        } else if (kind == 2) {
          pending += n;
          continue;
        } else if (kind == 3) {
          // A map of n pairs holds 2n values, keys and values alike; n is already 64-bit, so
          // doubling a 32-bit count does not wrap.
          pending += 2 * n;
          continue;
        } else {
          skip = n + 1;  // the type byte, then the data
        }
        // The length field has been consumed, so the payload is measured against what follows it.
        // For d9 03 61 62 63, left drops from 4 to 3 and skip is 3.
        left = static_cast<size_t>(end - p);
      }
    }
    // Compared before p moves, so p never passes end.
    if (skip > left) return nullptr;
    p += skip;
  }
  return p;
}

Kind Value::kind() const { return kind_of(*data); }

Kind kind_of(char first_byte) {
  switch (mp_typeof(first_byte)) {
    case MP_NIL: return Kind::nil;
    case MP_UINT: return Kind::uint;
    case MP_INT: return Kind::integer;
    case MP_STR: return Kind::str;
    case MP_BIN: return Kind::bin;
    case MP_ARRAY: return Kind::array;
    case MP_MAP: return Kind::map;
    case MP_BOOL: return Kind::boolean;
    case MP_FLOAT: return Kind::float32;
    case MP_DOUBLE: return Kind::float64;
    case MP_EXT: return Kind::ext;
  }
  return Kind::ext;
}

// Empty for a non-integer or for an unsigned value above INT64_MAX. Decoding moves a copy of the
// pointer, so the Value can be read again.
std::optional<int64_t> Value::as_int() const {
  const char* p = data;
  Kind k = kind();
  if (k == Kind::integer) return mp_decode_int(&p);
  if (k == Kind::uint) {
    uint64_t v = mp_decode_uint(&p);
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

std::optional<uint64_t> Value::as_uint() const {
  const char* p = data;
  Kind k = kind();
  if (k == Kind::uint) return mp_decode_uint(&p);
  // A signed marker may still carry a non-negative number: d0 05 reads as 5, while d0 ff is -1 and
  // gives empty.
  if (k == Kind::integer) {
    int64_t v = mp_decode_int(&p);
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

// The view points into the buffer the Value was cut from and must not outlive it.
std::optional<std::string_view> Value::as_str() const {
  if (kind() != Kind::str) return std::nullopt;
  const char* p = data;
  uint32_t n = 0;
  const char* s = mp_decode_str(&p, &n);
  return std::string_view(s, n);
}

std::optional<std::string_view> Value::as_str_or_bin() const {
  if (kind() == Kind::bin) {
    const char* p = data;
    uint32_t n = 0;
    const char* s = mp_decode_bin(&p, &n);
    return std::string_view(s, n);
  }
  return as_str();
}

std::optional<bool> Value::as_bool() const {
  if (kind() != Kind::boolean) return std::nullopt;
  const char* p = data;
  return mp_decode_bool(&p);
}

// For a map this is the number of pairs, half of what Elements yields.
std::optional<uint32_t> Value::count() const {
  const char* p = data;
  if (kind() == Kind::array) return mp_decode_array(&p);
  if (kind() == Kind::map) return mp_decode_map(&p);
  return std::nullopt;
}

// The names are written in Go's type syntax.
std::string_view type_name(Kind kind) {
  switch (kind) {
    case Kind::nil: return "<nil>";
    case Kind::uint: return "uint64";
    case Kind::integer: return "int64";
    case Kind::str: return "string";
    case Kind::bin: return "[]uint8";
    case Kind::array: return "[]interface {}";
    case Kind::map: return "map[interface {}]interface {}";
    case Kind::boolean: return "bool";
    case Kind::float32: return "float32";
    case Kind::float64: return "float64";
    case Kind::ext: return "*msgpack.RawExt";
  }
  return "unknown";
}

namespace {
// Appends until out exceeds max_size, which is a soft limit: a string is added whole and to_text
// cuts the excess. Each container writes its bracket before recursing, so max_size also bounds the
// recursion depth.
void text_of(const Value& v, std::string& out, size_t max_size) {
  if (out.size() > max_size) return;
  const char* p = v.data;
  switch (v.kind()) {
    case Kind::nil: out += "<nil>"; break;
    case Kind::uint: out += std::to_string(mp_decode_uint(&p)); break;
    case Kind::integer: out += std::to_string(mp_decode_int(&p)); break;
    case Kind::boolean: out += mp_decode_bool(&p) ? "true" : "false"; break;
    case Kind::float32: out += std::to_string(mp_decode_float(&p)); break;
    case Kind::float64: out += std::to_string(mp_decode_double(&p)); break;
    case Kind::str: out += *v.as_str(); break;
    case Kind::bin: {
      out += '[';
      std::string_view b = *v.as_str_or_bin();
      // Bytes print as decimal numbers: 01 ff becomes [1 255].
      for (size_t i = 0; i < b.size() && out.size() <= max_size; ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(static_cast<unsigned char>(b[i]));
      }
      out += ']';
      break;
    }
    case Kind::array:
    case Kind::map: {
      bool is_map = v.kind() == Kind::map;
      out += is_map ? "map[" : "[";
      Elements it(v);
      Value e;
      size_t i = 0;
      while (it.next(&e) && out.size() <= max_size) {
        // Elements yields map keys at even i and values at odd i, so a colon goes before a value
        // and a space before the next key: map[1:2 3:4].
        if (i > 0) out += is_map ? (i % 2 == 1 ? ":" : " ") : " ";
        text_of(e, out, max_size);
        ++i;
      }
      out += ']';
      break;
    }
    case Kind::ext: out += "<ext>"; break;
  }
}
}  // namespace

std::string to_text(const Value& value, size_t max_size) {
  std::string out;
  text_of(value, out, max_size);
  // A cut text is max_size bytes plus the three dots.
  if (out.size() > max_size) {
    out.resize(max_size);
    out += "...";
  }
  return out;
}

// "EOF" means the input ended exactly between values; a value cut short gives the other error. On
// failure pos_ stays put, so calling again returns the same error.
Result<Value> Reader::next() {
  if (pos_ >= end_) return Error("EOF");
  const char* e = value_end(pos_, end_);
  if (e == nullptr) return Error("msgpack: invalid or truncated value");
  Value v{pos_, static_cast<size_t>(e - pos_)};
  pos_ = e;
  return v;
}

// Decoding the header moves pos_ to the first element. Any other kind leaves left_ at 0 and yields
// nothing.
Elements::Elements(const Value& container) : pos_(container.data), end_(container.data + container.size), left_(0) {
  if (container.kind() == Kind::array) {
    left_ = mp_decode_array(&pos_);
  } else if (container.kind() == Kind::map) {
    // The 64-bit factor matters: 2^31 pairs doubled in 32 bits would wrap to 0.
    left_ = 2ull * mp_decode_map(&pos_);
  }
}

// Yields direct children only; a nested container comes out as one Value, to be walked with its
// own Elements. When it returns false, out is untouched.
bool Elements::next(Value* out) {
  if (left_ == 0) return false;
  const char* e = value_end(pos_, end_);
  if (e == nullptr) return false;  // cannot happen inside a checked value
  *out = Value{pos_, static_cast<size_t>(e - pos_)};
  pos_ = e;
  --left_;
  return true;
}

namespace {
// Grows out by n bytes, lets encode write there and trims to the end pointer it returns. So n may
// be more than needed but never less, and encode must not touch out itself.
template <typename F>
void put(std::string& out, size_t n, F encode) {
  size_t at = out.size();
  out.resize(at + n);
  char* end = encode(out.data() + at);
  out.resize(static_cast<size_t>(end - out.data()));
}
}  // namespace

Writer& Writer::nil() {
  put(out_, 1, [](char* p) { return mp_encode_nil(p); });
  return *this;
}
Writer& Writer::boolean(bool v) {
  put(out_, 1, [v](char* p) { return mp_encode_bool(p, v); });
  return *this;
}
// Takes the shortest form: 5 is one byte, 200 is two (cc c8).
Writer& Writer::uint(uint64_t v) {
  put(out_, mp_sizeof_uint(v), [v](char* p) { return mp_encode_uint(p, v); });
  return *this;
}
Writer& Writer::integer(int64_t v) {
  // msgpuck's signed encoder accepts negative numbers only, so the rest go out as unsigned and
  // read back as Kind::uint.
  if (v >= 0) return uint(static_cast<uint64_t>(v));
  put(out_, mp_sizeof_int(v), [v](char* p) { return mp_encode_int(p, v); });
  return *this;
}
Writer& Writer::str(std::string_view v) {
  auto n = static_cast<uint32_t>(v.size());
  put(out_, mp_sizeof_str(n), [&](char* p) { return mp_encode_str(p, v.data(), n); });
  return *this;
}
Writer& Writer::bin(std::string_view v) {
  auto n = static_cast<uint32_t>(v.size());
  put(out_, mp_sizeof_bin(n), [&](char* p) { return mp_encode_bin(p, v.data(), n); });
  return *this;
}
// Writes only the header; the caller must append exactly n values after it.
// array(2).uint(1).uint(2) gives 92 01 02.
Writer& Writer::array(uint32_t n) {
  put(out_, mp_sizeof_array(n), [n](char* p) { return mp_encode_array(p, n); });
  return *this;
}
// Here n counts pairs, so 2n values must follow, each key before its value.
Writer& Writer::map(uint32_t n) {
  put(out_, mp_sizeof_map(n), [n](char* p) { return mp_encode_map(p, n); });
  return *this;
}
// Appended unchecked, so it must hold whole encoded values, and each one counts towards an
// enclosing array or map.
Writer& Writer::raw(std::string_view encoded) {
  out_.append(encoded);
  return *this;
}

}  // namespace jorvane::svc::mp
