// A MessagePack writer for the tests only, written apart from the store's
// reader so that the two check each other.  `Mp` appends encoded values to a
// byte string; the helpers at the bottom build request-stream heads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jorvane::jstore::testing {

class Mp {
 public:
  // Smallest unsigned form.
  Mp& u(uint64_t v) {
    if (v < 0x80) return byte(static_cast<uint8_t>(v));
    if (v <= 0xff) return byte(0xcc).be(v, 1);
    if (v <= 0xffff) return byte(0xcd).be(v, 2);
    if (v <= 0xffffffff) return byte(0xce).be(v, 4);
    return byte(0xcf).be(v, 8);
  }
  // A signed form on purpose: int 8 (0xd0) or int 64 (0xd3).
  Mp& i8(int8_t v) { return byte(0xd0).be(static_cast<uint8_t>(v), 1); }
  Mp& i64(int64_t v) { return byte(0xd3).be(static_cast<uint64_t>(v), 8); }
  Mp& nil() { return byte(0xc0); }
  Mp& b(bool v) { return byte(v ? 0xc3 : 0xc2); }
  Mp& f64(double v) {
    uint64_t bits;
    static_assert(sizeof bits == sizeof v);
    __builtin_memcpy(&bits, &v, sizeof bits);
    return byte(0xcb).be(bits, 8);
  }
  Mp& f32(float v) {
    uint32_t bits;
    __builtin_memcpy(&bits, &v, sizeof bits);
    return byte(0xca).be(bits, 4);
  }
  Mp& s(std::string_view v) {
    if (v.size() < 32) byte(static_cast<uint8_t>(0xa0 | v.size()));
    else if (v.size() <= 0xff) byte(0xd9).be(v.size(), 1);
    else if (v.size() <= 0xffff) byte(0xda).be(v.size(), 2);
    else byte(0xdb).be(v.size(), 4);
    out_.append(v);
    return *this;
  }
  Mp& bin(std::string_view v) {
    if (v.size() <= 0xff) byte(0xc4).be(v.size(), 1);
    else if (v.size() <= 0xffff) byte(0xc5).be(v.size(), 2);
    else byte(0xc6).be(v.size(), 4);
    out_.append(v);
    return *this;
  }
  Mp& arr(uint32_t n) {
    if (n < 16) return byte(static_cast<uint8_t>(0x90 | n));
    if (n <= 0xffff) return byte(0xdc).be(n, 2);
    return byte(0xdd).be(n, 4);
  }
  Mp& map(uint32_t n) {
    if (n < 16) return byte(static_cast<uint8_t>(0x80 | n));
    if (n <= 0xffff) return byte(0xde).be(n, 2);
    return byte(0xdf).be(n, 4);
  }
  Mp& raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  Mp& byte(uint8_t c) {
    out_.push_back(static_cast<char>(c));
    return *this;
  }

  const std::string& str() const { return out_; }
  operator std::string() const { return out_; }  // NOLINT

 private:
  Mp& be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  std::string out_;
};

// The parts of a request-stream head that the tests vary.
struct Head {
  uint64_t magic = 0x50524551;
  uint64_t version = 17;
  int fields = -1;  // -1: the count of the version
  std::string remote_addr = std::string("\x7f\x00\x00\x01", 4);
  bool addr_as_bin = false;
  bool addr_nil = false;
  uint64_t start_time = 1700000000;
  std::string status = "200";
  uint64_t global_attack = 0;
  uint64_t global_experimental = 0;
  std::string tags = Mp().nil();  // one encoded value
  uint64_t local_attack = 0;
  uint64_t local_experimental = 0;
  size_t body_padding = 0;  // bytes of a bin element 2 (to make large requests)
};

inline int version_fields(uint64_t version) {
  static const int counts[] = {29, 31, 33, 33, 35, 37, 37, 38, 39};
  return version >= 9 && version <= 17 ? counts[version - 9] : 29;
}

// A whole serialized request whose elements not read by the store hold
// placeholder values of several types.
inline std::string build_request(const Head& h) {
  int n = h.fields >= 0 ? h.fields : version_fields(h.version);
  Mp m;
  m.arr(static_cast<uint32_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (i) {
      case 0: m.u(h.magic); break;
      case 1: m.u(h.version); break;
      case 2: h.body_padding ? m.bin(std::string(h.body_padding, 'x')) : m.u(42); break;
      case 3: m.s("https"); break;
      case 4: m.s("HTTP/1.1"); break;
      case 5:
        if (h.addr_nil) m.nil();
        else if (h.addr_as_bin) m.bin(h.remote_addr);
        else m.s(h.remote_addr);
        break;
      case 6: m.u(54321); break;
      case 7: m.s(std::string("\x0a\x00\x00\x01", 4)); break;
      case 8: m.u(443); break;
      case 9: m.u(h.start_time); break;
      case 10: m.s("GET"); break;
      case 11: m.s(h.status); break;
      case 12: m.u(1234); break;
      case 13: m.f64(0.25); break;
      case 14: m.b(true); break;
      case 15: m.u(h.global_attack); break;
      case 16: m.u(h.global_experimental); break;
      case 20: m.map(1).s("nested").arr(2).s("a").map(1).u(1).nil(); break;
      case 27: m.raw(h.tags); break;
      case 29: m.arr(2).arr(0).map(0); break;
      case 31: m.u(h.local_attack); break;
      case 32: m.u(h.local_experimental); break;
      default: m.nil(); break;
    }
  }
  return m;
}

}  // namespace jorvane::jstore::testing
