// Parameter styles (see styles.h).
#include "styles.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "finding_texts.h"
#include "references.h"

namespace jorvane::dravik::validator {
namespace {

using nlohmann::json;

// Nested properties, items and allOf/anyOf/oneOf members each add one level, so a schema that
// refers to itself is read for levels 0 to 8 and then left, instead of recursing without end.
constexpr int kMaxShapeDepth = 8;

// The pieces are views into `text` and must not outlive it. Empty pieces are kept: "a,,b" gives
// three, and an empty text gives one empty piece, not an empty list.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text = text.substr(at + 1);
  }
}

// Adds to `out` and never clears it, which lets the members of a combined schema pour into the
// shape of their parent. A node that is too deep, does not resolve or is not an object adds
// nothing.
void read_shape(const json& tree, const json& raw, int depth, TypeShape& out) {
  if (depth > kMaxShapeDepth) return;
  const json* followed = FollowReferences(tree, raw);
  if (followed == nullptr || !followed->is_object()) return;
  const json& node = *followed;
  auto add_type = [&](const std::string& t) {
    if (!out.has(t)) out.types.push_back(t);
  };
  if (auto t = node.find("type"); t != node.end()) {
    if (t->is_string()) add_type(t->get<std::string>());
    if (t->is_array())
      for (const auto& x : *t)
        if (x.is_string()) add_type(x.get<std::string>());
  }
  if (auto props = node.find("properties"); props != node.end() && props->is_object())
    for (auto it = props->begin(); it != props->end(); ++it) {
      // The first shape read for a property stays. The node's own properties come before those of
      // its allOf, anyOf and oneOf members, so the own ones win and are not merged with later
      // ones.
      if (out.properties.count(it.key())) continue;
      auto shape = std::make_shared<TypeShape>();
      read_shape(tree, *it, depth + 1, *shape);
      out.properties.emplace(it.key(), std::move(shape));
    }
  if (auto items = node.find("items"); items != node.end() && items->is_object() && !out.items) {
    auto shape = std::make_shared<TypeShape>();
    read_shape(tree, *items, depth + 1, *shape);
    out.items = std::move(shape);
  }
  // Members are read into the same `out`: an anyOf of integer and string gives one shape with both
  // types, and TypedPrimitive then tries both.
  for (const char* key : {"allOf", "anyOf", "oneOf"})
    if (auto members = node.find(key); members != node.end() && members->is_array())
      for (const auto& m : *members) read_shape(tree, m, depth + 1, out);
}

std::optional<json> read_integer(std::string_view text) {
  int64_t v = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // std::from_chars takes no leading plus, so it is skipped here: "+5" reads as 5.
  if (begin != end && *begin == '+') ++begin;
  auto r = std::from_chars(begin, end, v);
  // The whole text must be used up: "12a" stops before the end and is refused, as is a value
  // outside the int64 range.
  if (begin == end || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return json(v);
}

std::optional<json> read_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also reads words such as "inf" and "nan", which JSON cannot hold as numbers, hence
  // the finite check.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  // A whole number is kept as a JSON integer: "5" gives 5, while "5.0", or digits too large for
  // int64, give a floating-point value.
  if (auto i = read_integer(text)) return i;
  return json(v);
}

// Without `items` the empty shape stands in. It has no types, so TypedPrimitive leaves each item a
// text. It is static because a reference to it is returned.
const TypeShape& item_shape(const TypeShape& shape) {
  static const TypeShape kAny;
  return shape.items ? *shape.items : kAny;
}

const TypeShape& property_shape(const TypeShape& shape, const std::string& name) {
  static const TypeShape kAny;
  auto it = shape.properties.find(name);
  return it == shape.properties.end() ? kAny : *it->second;
}

json typed_array(const std::vector<std::string_view>& parts, const TypeShape& shape) {
  json out = json::array();
  for (auto p : parts) out.push_back(TypedPrimitive(p, item_shape(shape)));
  return out;
}

// key, value, key, value ... as an object; an odd count does not read.
std::optional<json> typed_pairs(const std::vector<std::string_view>& parts, const TypeShape& shape) {
  if (parts.size() % 2 != 0) return std::nullopt;
  json out = json::object();
  for (size_t i = 0; i < parts.size(); i += 2) {
    std::string key(parts[i]);
    // A repeated key keeps its last value. R,100,G,200 with integer properties gives {"R": 100,
    // "G": 200}.
    out[key] = TypedPrimitive(parts[i + 1], property_shape(shape, key));
  }
  return out;
}

// key=value pieces as an object.
std::optional<json> typed_assignments(const std::vector<std::string_view>& parts, const TypeShape& shape) {
  json out = json::object();
  for (auto p : parts) {
    // Only the first "=" separates, so "a=b=c" is key a with value "b=c". A piece without one
    // makes the whole value unreadable.
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key(p.substr(0, eq));
    out[key] = TypedPrimitive(p.substr(eq + 1), property_shape(shape, key));
  }
  return out;
}

svc::Result<json> unreadable(std::string_view raw, const Style& style) {
  return svc::Error(texts::StyleUnreadable(raw, style.name));
}

// The shared reading once the style's prefix is gone: the value split by
// `sep` (arrays, non-exploded objects) or as assignments split by `sep`.
svc::Result<json> read_parts(std::string_view raw, std::string_view body, char sep, bool assignments,
                             const Style& style, const TypeShape& shape) {
  // Arrays are tested first, and is_object() is false for a shape that allows both, so such a
  // value is read as an array. `raw` serves only the error text, which quotes the value with its
  // prefix.
  if (shape.is_array()) return typed_array(split(body, sep), shape);
  if (shape.is_object()) {
    auto parts = split(body, sep);
    auto v = assignments ? typed_assignments(parts, shape) : typed_pairs(parts, shape);
    if (!v) return unreadable(raw, style);
    return std::move(*v);
  }
  // A primitive is not split: separators inside it stay part of the text.
  return TypedPrimitive(body, shape);
}

}  // namespace

bool TypeShape::has(std::string_view type) const {
  for (const auto& t : types)
    if (t == type) return true;
  return false;
}

TypeShape ReadTypeShape(const json& tree, const json& node) {
  TypeShape shape;
  read_shape(tree, node, 0, shape);
  return shape;
}

// The order of the tests decides, not the order of the schema's types: with both integer and
// string allowed, "12" becomes the number 12 and "12a" stays a text.
json TypedPrimitive(std::string_view text, const TypeShape& shape) {
  if (shape.has("integer"))
    if (auto v = read_integer(text)) return *v;
  if (shape.has("number"))
    if (auto v = read_number(text)) return *v;
  if (shape.has("boolean")) {
    if (text == "true") return true;
    if (text == "false") return false;
  }
  // An empty text means null only where no string is allowed; otherwise it is a valid empty
  // string.
  if (shape.has("null") && text.empty() && !shape.has("string")) return json();
  return std::string(text);
}

svc::Result<json> DecodeSingle(std::string_view raw, std::string_view name, const Style& style, const TypeShape& shape) {
  if (style.name == "label") {
    if (raw.empty() || raw[0] != '.') return unreadable(raw, style);
    std::string_view body = raw.substr(1);
    if (style.explode) return read_parts(raw, body, '.', true, style, shape);
    // The standard's examples write a non-exploded array as .blue.black
    // where its URI template gives .blue,black: both read.
    char sep = body.find(',') == std::string_view::npos && shape.is_array() ? '.' : ',';
    // Objects keep the comma here; only an array without commas is split at dots.
    return read_parts(raw, body, sep, false, style, shape);
  }
  if (style.name == "matrix") {
    std::string prefix = ";" + std::string(name);
    // Exploded objects carry property names instead of the parameter's, so `name` is not looked
    // for. The leading ";" is cut off first, since it would otherwise give an empty piece without
    // "=".
    if (style.explode && shape.is_object()) {
      if (raw.empty() || raw[0] != ';') return unreadable(raw, style);
      return read_parts(raw, raw.substr(1), ';', true, style, shape);
    }
    if (style.explode && shape.is_array()) {
      json out = json::array();
      if (raw.empty() || raw[0] != ';') return unreadable(raw, style);
      for (auto piece : split(raw.substr(1), ';')) {
        // The name must end the piece or be followed by "=": for color, "colors=red" is refused,
        // while a bare "color" gives an empty item.
        if (piece.substr(0, name.size()) != name || (piece.size() > name.size() && piece[name.size()] != '='))
          return unreadable(raw, style);
        std::string_view v = piece.size() > name.size() ? piece.substr(name.size() + 1) : std::string_view();
        out.push_back(TypedPrimitive(v, item_shape(shape)));
      }
      return out;
    }
    // A bare ";color" is the empty value. The longer prefix with "=" is tested next, which ensures
    // that the substr after it starts within the text.
    if (raw == prefix) return read_parts(raw, "", ',', false, style, shape);
    if (raw.substr(0, prefix.size() + 1) != prefix + "=") return unreadable(raw, style);
    return read_parts(raw, raw.substr(prefix.size() + 1), ',', false, style, shape);
  }
  // simple (paths, headers) and form (cookies)
  return read_parts(raw, raw, ',', style.explode && style.name == "simple", style, shape);
}

std::optional<svc::Result<json>> DecodeQuery(const std::vector<Argument>& args, std::string_view name,
                                             const Style& style, const TypeShape& shape) {
  if (style.name == "deepObject") {
    json out = json::object();
    bool any = false;
    for (const auto& a : args) {
      std::string_view n = a.name;
      // The shortest match is the name, "[", one character and "]", hence the 3. For color[R] the
      // key starts at 6 and is 8 - 5 - 2 = 1 long, giving R.
      if (n.size() < name.size() + 3 || n.substr(0, name.size()) != name || n[name.size()] != '[' || n.back() != ']')
        continue;
      std::string key(n.substr(name.size() + 1, n.size() - name.size() - 2));
      // The first of repeated members is kept, unlike the pair and assignment readers above, where
      // the last wins.
      if (!out.contains(key)) out[key] = TypedPrimitive(a.value, property_shape(shape, key));
      any = true;
    }
    if (!any) return std::nullopt;
    return svc::Result<json>(std::move(out));
  }
  if (style.explode && style.name == "form" && shape.is_object()) {
    json out = json::object();
    bool any = false;
    for (const auto& a : args) {
      // The parameter's own name does not appear in this form, so its declared properties are the
      // only way to tell which arguments belong to it. Others are passed over.
      if (!shape.properties.count(a.name) || out.contains(a.name)) continue;
      out[a.name] = TypedPrimitive(a.value, property_shape(shape, a.name));
      any = true;
    }
    if (!any) return std::nullopt;
    return svc::Result<json>(std::move(out));
  }
  if (style.explode && style.name == "form" && shape.is_array()) {
    json out = json::array();
    // Each argument of that name is one item, in the order received; none at all means the
    // parameter is absent, not an empty array.
    for (const auto& a : args)
      if (a.name == name) out.push_back(TypedPrimitive(a.value, item_shape(shape)));
    if (out.empty()) return std::nullopt;
    return svc::Result<json>(std::move(out));
  }
  const Argument* first = nullptr;
  for (const auto& a : args)
    if (a.name == name) {
      first = &a;
      break;
    }
  if (first == nullptr) return std::nullopt;
  // What is left is read from the first argument of that name. With pipeDelimited, "blue|black"
  // splits into two items; form falls to the comma.
  char sep = style.name == "spaceDelimited" ? ' ' : style.name == "pipeDelimited" ? '|' : ',';
  return read_parts(first->value, first->value, sep, false, style, shape);
}

}  // namespace jorvane::dravik::validator
