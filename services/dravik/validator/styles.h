// Parameter values in the serialisation styles of OpenAPI 3, typed by
// their schema.
//
// The received texts become the JSON value the parameter's schema is
// checked against:
//   - a primitive is read as the first type of its schema that it reads
//     whole as (integer, number, boolean), else it stays a text, so a bad
//     value fails the schema's type check with the expected type;
//   - an array is split by its style and each item typed by `items`;
//   - an object is read as key, value pairs by its style, each value typed
//     by its property's schema.
//
// Styles (explode false / true), for the value blue, [blue, black] and
// {R: 100, G: 200}:
//
//   matrix  ;color=blue ;color=blue,black ;color=R,100,G,200 /
//           ;color=blue ;color=blue;color=black ;R=100;G=200
//   label   .blue .blue,black (.blue.black) .R,100,G,200 /
//           .blue .blue.black .R=100.G=200
//   simple  blue blue,black R,100,G,200 / blue blue,black R=100,G=200
//   form    color=blue color=blue,black color=R,100,G,200 /
//           color=blue color=blue&color=black R=100&G=200
//   spaceDelimited, pipeDelimited: blue black, blue|black (arrays, objects)
//   deepObject: color[R]=100&color[G]=200
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "request.h"
#include "svc_error.h"

namespace jorvane::dravik::validator {

// What a schema says of the shape of a value: its types (its own and those
// of its allOf, anyOf and oneOf members, through $ref), the shapes of its
// properties and of its items.
struct TypeShape {
  std::vector<std::string> types;
  std::map<std::string, std::shared_ptr<const TypeShape>> properties;
  std::shared_ptr<const TypeShape> items;

  bool has(std::string_view type) const;
  bool is_array() const { return has("array"); }
  bool is_object() const { return !is_array() && has("object"); }
};

// The shape of the schema `node` of the document `tree`.
TypeShape ReadTypeShape(const nlohmann::json& tree, const nlohmann::json& node);

// A text typed by a shape's primitive types.
nlohmann::json TypedPrimitive(std::string_view text, const TypeShape& shape);

struct Style {
  std::string name;  // "form", "simple", "label", "matrix", "spaceDelimited", "pipeDelimited", "deepObject"
  bool explode = false;
};

// The value of a path, header or cookie parameter from its one received
// text; the error is the reason.
svc::Result<nlohmann::json> DecodeSingle(std::string_view raw, std::string_view name, const Style& style,
                                         const TypeShape& shape);

// The value of a query parameter from the arguments, or none when the
// request does not carry it.
std::optional<svc::Result<nlohmann::json>> DecodeQuery(const std::vector<Argument>& args, std::string_view name,
                                                       const Style& style, const TypeShape& shape);

}  // namespace jorvane::dravik::validator
