// Points: the address of one value in a request.
//
// A point is a list of generic values read as elements: a type name of
// the point-type table alone (Simple types, and "_all" aliases, which stand
// for every key or index of their type), or a type name followed by its key
// (a text for Key types, an index for Array types):
//
//   ["header", "HOST"]                          the Host request header
//   ["path", 0]                                 the first path segment
//   ["post", "json_doc", "json_obj", "user"]    member user of a JSON body
//
// Stream form (credential-stuffing data, response points, session points,
// grouped-attack vectors): a list of triplets [type number, key or nil,
// flag].  Read by ParsePoint, where the flag says the element addresses a
// value's name; written by ToMsgPackFormat, where the third member is the
// type's Immutable column.
//
// Two point forms are in use and Normalize gives both: the normalized form
// ("hash"/"array" for JSON containers, no index 0 after an XML tag) and the
// lookup form by which decoded entries are addressed ("json_obj"/
// "json_array", every XML tag followed by its "xml_tag_array" index).
//
// A Point is a plain value; no operation changes the point it is called on.
#ifndef SERIALIZEDREQUEST_POINT_H
#define SERIALIZEDREQUEST_POINT_H

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "serializedrequest/error.h"
#include "serializedrequest/value.h"

namespace sreq {

struct PointForms;

class Point {
public:
    // A member of a point literal: a text or an unsigned index.
    struct Item {
        Item(const char* s) : v(MakeStr(s)) {}
        Item(std::string s) : v(MakeStr(std::move(s))) {}
        Item(int n) : v(MakeUint(static_cast<uint64_t>(n))) {}
        Item(uint64_t n) : v(MakeUint(n)) {}
        Item(ValuePtr p) : v(std::move(p)) {}
        ValuePtr v;
    };

    struct Elem {
        std::string name;
        ValuePtr key;   // null for an element without key
        int next = -1;  // index of the next element, -1 after the last
    };

    Point() = default;
    explicit Point(std::vector<ValuePtr> values) : values_(std::move(values)) {}
    Point(std::initializer_list<Item> items);

    const std::vector<ValuePtr>& values() const { return values_; }
    size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    // A new point: this one's values followed by more.
    Point Append(std::initializer_list<ValuePtr> more) const;

    // Replaces the point by a JSON array; null gives the empty point;
    // numbers become unsigned integers (truncated; negative ones fail).
    Error UnmarshalJSON(std::string_view json);

    bool Equal(const Point& other) const;
    std::string String() const;  // [header HOST]

    Result<Elem> Element(int index) const;
    Result<std::vector<Point>> Elements() const;
    Result<Point> LastElement() const;
    Result<ValuePtr> ToMsgPackFormat() const;
    Result<std::string> ToString() const;            // HEADER_HOST_value
    Result<std::string> ToNormalizedString() const;  // ToString of the normalized form
    Result<PointForms> Normalize() const;

private:
    std::vector<ValuePtr> values_;
};

// The two forms Normalize gives.
struct PointForms {
    Point normalized;
    Point lookup;
};

// Reads a point from its stream form.
Result<Point> ParsePoint(const ValuePtr& list);

inline StoredArg StoredArgOf(const Point& p) { return StoredArgOf(p.String()); }

}  // namespace sreq

#endif
