// A bounded MessagePack stream reader for the store's own decoding: the head
// of a serialized request and the option maps of queue registration.
//
// The reader walks a byte range element by element and never reads past its
// end: every length is checked against the bytes left before anything is
// taken, so truncated or hostile input yields an error, never an overrun.
// Nothing is allocated; strings come back as views into the input.
//
// Readings follow the store's codec rules:
//   1. `read_uint` accepts every integer encoding (a negative one is taken
//      as its two's-complement bit pattern) and nil as 0.
//   2. `read_str` accepts str and bin values, and nil as the empty string.
//   3. `skip` passes over one whole element, nested containers included,
//      without recursion; a container that claims more elements than bytes
//      remain fails at once.
//
// Kinds and their "%T" names are the shared reader's (svc_msgpack.h), and
// so is the walk over a whole element; this reader adds the lenient typed
// readings above on top of it.
#pragma once

#include <cstdint>
#include <string_view>

#include "svc_error.h"
#include "svc_msgpack.h"

namespace jorvane::jstore::mp {

using Type = svc::mp::Kind;
using svc::mp::kind_of;
using svc::mp::type_name;

class Reader {
 public:
  explicit Reader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  bool at_end() const { return p_ == end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  const char* position() const { return p_; }

  // Type of the next element; fails at the end of the data.
  svc::Result<Type> peek() const;

  svc::Result<uint64_t> read_uint();
  svc::Result<std::string_view> read_str();
  svc::Result<bool> read_bool();
  // A float32, float64 or integer value as a double (integers exactly when
  // they fit 53 bits).
  svc::Result<double> read_float();
  svc::Result<uint32_t> read_array();
  svc::Result<uint32_t> read_map();

  // Passes over one whole element.
  svc::Status skip();
  // The encoded bytes of the next whole element, the reader moved past it.
  svc::Result<std::string_view> next_raw();

 private:
  // Reads a big-endian unsigned of `n` bytes (1, 2, 4 or 8).
  bool take_be(unsigned n, uint64_t* out);
  svc::Error unexpected(uint8_t first_byte, std::string_view wanted) const;

  const char* p_;
  const char* end_;
};

// Walks the map at the reader (its header included).  For every entry with
// a str key, `fn(key, reader)` is called with the reader at the value: it
// either reads the whole value and answers true, or answers false to have
// the value skipped.  Entries with other keys are skipped.  `fn` returns
// svc::Result<bool>; its error ends the walk.
template <typename Fn>
svc::Status for_each_pair(Reader& r, Fn fn) {
  auto n = r.read_map();
  if (!n) return n.error();
  for (uint32_t i = 0; i < *n; ++i) {
    auto kt = r.peek();
    if (!kt) return kt.error();
    if (*kt != Type::str) {
      if (svc::Status st = r.skip(); !st) return st;
      if (svc::Status st = r.skip(); !st) return st;
      continue;
    }
    auto key = r.read_str();
    if (!key) return key.error();
    svc::Result<bool> handled = fn(*key, r);
    if (!handled) return handled.error();
    if (!*handled) {
      if (svc::Status st = r.skip(); !st) return st;
    }
  }
  return svc::Status::success();
}

// True when `raw` (one encoded element) is an unsigned integer in one of
// the unsigned forms: positive fixint or uint 8/16/32/64.
bool is_unsigned_form(std::string_view raw);

}  // namespace jorvane::jstore::mp
