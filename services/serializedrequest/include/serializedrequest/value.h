// Generic values of the request stream and their MessagePack codec.
//
// A decoded request is a tree of Value nodes held by shared pointers: an
// entry keeps the very lists of the request it was made from, an edit
// replaces a member of such a list, and a node that an edit took out of
// the tree lives on for as long as something still refers to it.  The
// tree has no cycles: edits only put new nodes or nodes of other places
// into lists.
//
// Kinds, as decoded:
//   nil                                  Nil (absent; a null pointer counts as absent too)
//   false, true                          Bool
//   positive fixint, uint 8..64          Uint (every non-negative number)
//   negative fixint, int 8..64           Int  (negative numbers only; a
//                                             non-negative signed value comes
//                                             out as Uint)
//   float 32, float 64                   Float32, Float64
//   fixstr, str 8..32                    Str (bytes as they are, not checked as UTF-8)
//   bin 8..32                            Bin
//   fixarray, array 16, array 32         List
//   fixmap, map 16, map 32               Map (members in stream order)
//   ext forms, 0xc1                      refused
//
// Encoding writes every value in its smallest form: integers by magnitude
// (a signed value that is not negative as unsigned), text as fixstr below
// 32 bytes, lists and maps as fix forms below 16 members; floats keep their
// width.  A tree decoded from bytes already in smallest form encodes back
// to the same bytes.
//
// Hostile bytes: every length is checked against the bytes left before
// anything is allocated for it (a member takes at least one byte), nesting
// is bounded by kMaxDepth, and bytes after the top value are refused.
#ifndef SERIALIZEDREQUEST_VALUE_H
#define SERIALIZEDREQUEST_VALUE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serializedrequest/error.h"

namespace sreq {

enum class Kind : uint8_t { Nil, Bool, Uint, Int, Float32, Float64, Str, Bin, List, Map };

struct Value;
using ValuePtr = std::shared_ptr<Value>;

struct Value {
    Kind kind = Kind::Nil;
    bool b = false;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    std::string s;               // Str and Bin
    std::vector<ValuePtr> items;  // List: the members; Map: key, value, key, value ...

    size_t map_size() const { return items.size() / 2; }
};

// Nesting bound of decoding: one JSON level of a request body takes four
// MessagePack levels (entry, part, value types, content), so this admits
// documents about 250 levels deep.
inline constexpr int kMaxDepth = 1024;

ValuePtr MakeNil();
ValuePtr MakeBool(bool b);
ValuePtr MakeUint(uint64_t u);
ValuePtr MakeInt(int64_t i);  // the Int kind whatever the sign
ValuePtr MakeFloat64(double d);
ValuePtr MakeFloat32(float f);
ValuePtr MakeStr(std::string s);
ValuePtr MakeBin(std::string s);
ValuePtr MakeList(std::vector<ValuePtr> items = {});
ValuePtr MakeMap(std::vector<ValuePtr> items = {});  // key, value, ...

inline bool IsAbsent(const ValuePtr& v) { return !v || v->kind == Kind::Nil; }
inline bool IsKind(const ValuePtr& v, Kind k) { return v ? v->kind == k : k == Kind::Nil; }

// The name of a value's kind, as %T prints it: "nil", "bool", "uint64",
// "int64", "float32", "float64", "string", "bytes", "list", "map".
const char* KindName(const ValuePtr& v);
const char* KindName(Kind k);

// The default printed form (%v): nil as <nil>, numbers in decimal, floats
// in their shortest form, text as it is, bytes as a list of decimal byte
// values, lists as [a b c], maps as map[k:v k:v] with the members in the
// order of their printed keys.
std::string FormatValue(const ValuePtr& v);

// Same kind and same value; lists and maps member by member in order.
bool ValueEqual(const ValuePtr& a, const ValuePtr& b);

// Deep copy (for values an edit puts in a second place).
ValuePtr CloneValue(const ValuePtr& v);

// Decodes one value that must fill the bytes exactly.  Errors name the
// offset and the reason ("unexpected end of data at offset 7 reading str 8").
Result<ValuePtr> Decode(std::string_view bytes);

// Encodes in smallest form.  Fails only on a tree nested deeper than
// kMaxDepth.
Result<std::string> Encode(const ValuePtr& v);

inline StoredArg StoredArgOf(const ValuePtr& v) { return StoredArgOf(FormatValue(v)); }

}  // namespace sreq

#endif
