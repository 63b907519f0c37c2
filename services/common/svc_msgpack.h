// MessagePack for the services: a checked reader over outside bytes and a
// writer of values in their smallest forms, both over msgpuck.
//
// The reader never trusts a length: every value is checked to lie whole
// inside the buffer (mp_check) before anything reads into it, and nesting
// depth is bounded.  Values are spans into the caller's buffer; nothing is
// copied or allocated while reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "svc_error.h"

namespace jorvane::svc::mp {

// The kinds of MessagePack values (msgpuck's mp_type, without its header).
enum class Kind { nil, uint, integer, str, bin, array, map, boolean, float32, float64, ext };

// One whole, checked value inside a buffer.
struct Value {
  const char* data = nullptr;
  size_t size = 0;

  Kind kind() const;
  std::string_view bytes() const { return {data, size}; }
  // The value read as the asked kind; nullopt when it is of another kind.
  // as_int accepts both integer forms (a uint above INT64_MAX is nullopt);
  // as_uint accepts both forms when the value is not negative.
  std::optional<int64_t> as_int() const;
  std::optional<uint64_t> as_uint() const;
  std::optional<std::string_view> as_str() const;     // str only
  std::optional<std::string_view> as_str_or_bin() const;
  std::optional<bool> as_bool() const;
  // Element count of an array or map.
  std::optional<uint32_t> count() const;
};

// The kind of the value whose first byte is `first_byte`; 0xc1 (never used
// by MessagePack) reads as ext, so that callers refuse it as unexpected.
Kind kind_of(char first_byte);

// The end of the whole value that starts at `p`, or nullptr when the bytes
// up to `end` do not hold one (truncated, or a 0xc1 byte inside).  Counts
// of nested elements are checked against the bytes left, so hostile counts
// cost nothing.
const char* value_end(const char* p, const char* end);

// The name of a value's type as the services' texts print it ("%T").
std::string_view type_name(Kind kind);

// The value as log lines print arguments: [a 1 map[k:v] <nil>], cut to
// about `max_size` bytes with "...".
std::string to_text(const Value& value, size_t max_size = 1024);

// Reads values one after another from a buffer.
class Reader {
 public:
  Reader(const char* data, size_t size) : pos_(data), end_(data + size) {}
  explicit Reader(std::string_view s) : Reader(s.data(), s.size()) {}

  bool at_end() const { return pos_ >= end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  // The next whole value, checked; an error when the bytes do not hold one.
  Result<Value> next();

 private:
  const char* pos_;
  const char* end_;
};

// Elements of an array or entries of a map, each a checked Value.
class Elements {
 public:
  // `container` must be an array or a map (checked by the caller via
  // count()); a map yields key and value alternately.
  explicit Elements(const Value& container);
  bool next(Value* out);

 private:
  const char* pos_;
  const char* end_;
  uint64_t left_;
};

// Appends values in their smallest forms.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& nil();
  Writer& boolean(bool v);
  Writer& uint(uint64_t v);
  Writer& integer(int64_t v);
  Writer& str(std::string_view v);
  Writer& bin(std::string_view v);
  Writer& array(uint32_t n);
  Writer& map(uint32_t n);
  Writer& raw(std::string_view encoded);  // an already encoded value
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

}  // namespace jorvane::svc::mp
