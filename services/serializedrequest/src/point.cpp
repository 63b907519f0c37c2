// Points: parsing, elements, stream and text forms, normalization (point.h).
#include "serializedrequest/point.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "serializedrequest/tables.h"

namespace sreq {
namespace {



template <size_t N>
bool one_of(std::string_view n, const std::string_view (&names)[N]) {
    return std::find(std::begin(names), std::end(names), n) != std::end(names);
}

// Names that keep a JSON context open in Normalize(); an element written under another name closes
// it.
constexpr std::string_view kJsonContainers[] = {"json_obj", "json_obj_all", "json_array",
                                                "json_array_all"};
// Names that already give the array position after an xml_tag, so Normalize() need not insert
// index 0 before them.
constexpr std::string_view kXmlArrays[] = {"xml_tag_array", "array", "xml_tag_array_all",
                                           "array_all"};

// A JSON value read into generic values; numbers below the top level stay
// 64-bit floats, as the JSON reader gives them.
ValuePtr from_json(const nlohmann::json& j) {
    switch (j.type()) {
    case nlohmann::json::value_t::null: return MakeNil();
    case nlohmann::json::value_t::boolean: return MakeBool(j.get<bool>());
    case nlohmann::json::value_t::string: return MakeStr(j.get<std::string>());
    case nlohmann::json::value_t::array: {
        std::vector<ValuePtr> items;
        for (const auto& m : j) items.push_back(from_json(m));
        return MakeList(std::move(items));
    }
    // Members go into the flat key, value, key, value order that map values use.
    case nlohmann::json::value_t::object: {
        std::vector<ValuePtr> items;
        for (const auto& [k, m] : j.items()) {
            items.push_back(MakeStr(k));
            items.push_back(from_json(m));
        }
        return MakeMap(std::move(items));
    }
    // Integers take this path too, so above 2^53 they can lose their last digits: 9007199254740993
    // becomes 9007199254740992.
    default: return MakeFloat64(j.get<double>());
    }
}

// A decimal integer text with an optional sign in the signed 32-bit range.
bool parse_int32(std::string_view s, int64_t* out) {
    // std::from_chars takes a minus but no plus, so a leading plus is removed by hand.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return false;
    int32_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The error code catches text without digits and values out of range, such as "2147483648".
    // The end pointer catches trailing characters, as in "12a".
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    *out = v;
    return true;
}

// Changes ASCII letters only, independent of the locale; other bytes pass through as they are.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

Point::Point(std::initializer_list<Item> items) {
    for (const Item& i : items) values_.push_back(i.v);
}

Point Point::Append(std::initializer_list<ValuePtr> more) const {
    // The new values go onto a copy of the list, so the point this is called on keeps its own
    // length and content.
    std::vector<ValuePtr> v = values_;
    v.insert(v.end(), more.begin(), more.end());
    return Point(std::move(v));
}

// Turns a list of [type number, key, flag] triples into the flat form of names and keys. The first
// bad triple fails the whole point, and no partial result is returned.
Result<Point> ParsePoint(const ValuePtr& list) {
    std::vector<ValuePtr> out;
    if (!IsKind(list, Kind::List))
        return {{}, Errorf("serializedrequest: point: invalid type: expected %T, got %T", "list",
                           KindName(list))};
    for (const ValuePtr& t : list->items) {
        if (!IsKind(t, Kind::List))
            return {{}, Errorf("serializedrequest: point: invalid type: expected %T, got %T", "list",
                               KindName(t))};
        if (t->items.size() != 3)
            return {{}, Errorf("serializedrequest: point: invalid length: %v", t->items.size())};
        const ValuePtr& num = t->items[0];
        if (!IsKind(num, Kind::Uint))
            return {{}, Errorf("serializedrequest: point: invalid type: expected %T, got %T",
                               "uint64", KindName(num))};
        const TypeInfo* row = TypeByID(num->u);
        if (!row) return {{}, Errorf("serializedrequest: point: unknown type: %v", num->u)};
        const ValuePtr& flag = t->items[2];
        if (!IsKind(flag, Kind::Bool))
            return {{}, Errorf("serializedrequest: point: invalid isNameData: expected %T, got %T",
                               "bool", KindName(flag))};
        out.push_back(MakeStr(std::string(row->Name)));
        // Simple types take no key, so the second member of their triple is ignored, though the
        // flag must still be a bool. For other types a true flag puts the literal key "name" in
        // place of the given one.
        if (row->Format != TypeFormat::Simple)
            out.push_back(flag->b ? MakeStr("name") : t->items[1]);
    }
    return {Point(std::move(out)), {}};
}

// Replaces the point with a JSON array of names and keys. Values are collected aside and stored at
// the end, so on an error the old content stays. A JSON null clears the point and is no error.
Error Point::UnmarshalJSON(std::string_view json) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        return Errorf("serializedrequest: point: unmarshal JSON: %w", Error(e.what()));
    }
    if (j.is_null()) {
        values_.clear();
        return {};
    }
    if (!j.is_array())
        return Errorf("serializedrequest: point: unmarshal JSON: %w",
                      Errorf("json: cannot unmarshal %v into a point", j.type_name()));
    std::vector<ValuePtr> out;
    for (const auto& m : j) {
        if (!m.is_number()) {
            out.push_back(from_json(m));
            continue;
        }
        // Top-level numbers become unsigned integers, the kind that Normalize() compares and
        // writes for array indexes. Fractions are cut, so 2.9 gives 2, and anything below zero is
        // refused, -0.5 included.
        double d = m.get<double>();
        if (d < 0) return Errorf("invalid point value: %f in %v", d, String());
        // Unsigned integers are read directly, as the double would round large ones. Other numbers
        // from 2^64 upwards are set to the maximum first, because casting a double outside the
        // target range is undefined: 1e30 gives UINT64_MAX.
        if (m.is_number_unsigned())
            out.push_back(MakeUint(m.get<uint64_t>()));
        else if (!(d < 18446744073709551616.0))
            out.push_back(MakeUint(UINT64_MAX));
        else
            out.push_back(MakeUint(static_cast<uint64_t>(std::trunc(d))));
    }
    values_ = std::move(out);
    return {};
}

bool Point::Equal(const Point& other) const {
    if (values_.size() != other.values_.size()) return false;
    for (size_t i = 0; i < values_.size(); i++)
        if (!ValueEqual(values_[i], other.values_[i])) return false;
    return true;
}

std::string Point::String() const {
    std::string out = "[";
    for (size_t i = 0; i < values_.size(); i++) {
        if (i) out += ' ';
        out += FormatValue(values_[i]);
    }
    return out + "]";
}

// Reads the element that starts at a position in the flat list. The index counts values, not
// elements, so it should be 0 or the next of an earlier call; any other may land on a key. In a
// list of three values, a keyed type at 0 gives next 2, and a simple type at 2 gives -1.
Result<Point::Elem> Point::Element(int index) const {
    const int len = static_cast<int>(values_.size());
    if (index < 0 || index >= len)
        return {{}, Errorf("serializedrequest: point: element: can't get typeName: typeName index "
                           "out of point range: index %v, point len %v",
                           index, len)};
    const ValuePtr& v = values_[index];
    if (!IsKind(v, Kind::Str))
        return {{}, Errorf("serializedrequest: point: element: can't get typeName: invalid type: "
                           "expected %T, got %T",
                           "string", KindName(v))};
    Elem e;
    e.name = v->s;
    int next = index + 1;
    // Names from the type table decide by their format whether a key follows. A name known only as
    // an alias is accepted without a key, and the value after it is read as the next element.
    if (const TypeInfo* row = TypeByName(v->s)) {
        switch (row->Format) {
        case TypeFormat::Simple: break;
        case TypeFormat::Key:
        case TypeFormat::Array:
            // A keyed type at the very end is an error, not an element without a key.
            if (index + 1 >= len)
                return {{}, Errorf("serializedrequest: point: element: typeName %v: key required: key "
                                   "index out of point range: index %v, point len %v",
                                   v->s, index + 1, len)};
            e.key = values_[index + 1];
            next = index + 2;
            break;
        default:
            return {{}, Errorf("serializedrequest: point: element: typeName %v: invalid typeFormat: %v",
                               v->s, static_cast<int>(row->Format))};
        }
    } else if (!TypeByAlias(v->s)) {
        return {{}, Errorf("serializedrequest: point: element: unknown typeName: %v", v->s)};
    }
    // -1 marks the end, and the loops over elements in this class stop on it.
    e.next = next >= len ? -1 : next;
    return {std::move(e), {}};
}

// Splits the point into points of one element each. The loop body runs before the test, so an
// empty point is not an empty list here: Element(0) fails and its error is returned.
Result<std::vector<Point>> Point::Elements() const {
    std::vector<Point> out;
    int i = 0;
    do {
        auto [e, err] = Element(i);
        if (err) return {{}, Errorf("serializedrequest: point: elements: %w", err)};
        std::vector<ValuePtr> vals{MakeStr(e.name)};
        if (!IsAbsent(e.key)) vals.push_back(e.key);
        out.emplace_back(std::move(vals));
        i = e.next;
    } while (i != -1);
    return {std::move(out), {}};
}

// Walks from the front because the end of the list can't be read backwards: a key may be a string
// that looks like a type name. An empty point is an error, as in Elements().
Result<Point> Point::LastElement() const {
    Elem last;
    int i = 0;
    do {
        auto [e, err] = Element(i);
        if (err) return {{}, Errorf("serializedrequest: point: last element: %w", err)};
        last = std::move(e);
        i = last.next;
    } while (i != -1);
    std::vector<ValuePtr> vals{MakeStr(last.name)};
    if (!IsAbsent(last.key)) vals.push_back(last.key);
    return {Point(std::move(vals)), {}};
}

Result<ValuePtr> Point::ToMsgPackFormat() const {
    std::vector<ValuePtr> out;
    int i = 0;
    do {
        auto [e, err] = Element(i);
        if (err) return {nullptr, Errorf("serializedrequest: point: ToMsgPackFormat: %w", err)};
        const TypeInfo* row = TypeByName(e.name);
        if (!row)  // an alias stands for many keys and has no number of its own
            return {nullptr, Errorf("serializedrequest: point: ToMsgPackFormat: %w",
                                    Errorf("alias %v has no stream form", e.name))};
        // The triple holds the type number, the key or nil, and the type's immutable flag, in the
        // member order that ParsePoint() reads.
        out.push_back(MakeList({MakeUint(row->ID), IsAbsent(e.key) ? MakeNil() : e.key,
                                MakeBool(row->Immutable)}));
        i = e.next;
    } while (i != -1);
    return {MakeList(std::move(out)), {}};
}

// Joins upper-case names and formatted keys with underscores and ends with "value", so
// ["json_doc"] gives "JSON_DOC_value". Keys are not upper-cased. The empty point is handled first,
// since Element(0) would fail on it.
Result<std::string> Point::ToString() const {
    if (values_.empty()) return {"", {}};
    std::string out;
    int i = 0;
    do {
        auto [e, err] = Element(i);
        if (err) return {{}, Errorf("serializedrequest: point: to string: %w", err)};
        out += upper(e.name);
        out += '_';
        if (!IsAbsent(e.key)) {
            out += FormatValue(e.key);
            out += '_';
        }
        i = e.next;
    } while (i != -1);
    return {out + "value", {}};
}

// Uses the normalized form, not the second one, so spellings that normalize alike give the same
// text. Normalize() refuses an empty point, hence the early return.
Result<std::string> Point::ToNormalizedString() const {
    if (values_.empty()) return {"", {}};
    auto [forms, err] = Normalize();
    if (err) return {{}, Errorf("serializedrequest: point: to normalized string: %w", err)};
    auto [text, err2] = forms.normalized.ToString();
    if (err2) return {{}, Errorf("serializedrequest: point: to normalized string: %w", err2)};
    return {std::move(text), {}};
}

// Builds two spellings in one pass. norm gets the general names hash and array; look gets the
// names bound to a container, such as json_obj, json_array and xml_tag_array. For ["xml_tag", "a",
// "xml_tag", "b"], norm stays the same while look has xml_tag_array 0 after each tag.
Result<PointForms> Point::Normalize() const {
    std::vector<ValuePtr> norm, look;
    // Context left by the preceding elements: inside an old-style json run, inside a json_doc, or
    // directly after an xml_tag. The two JSON flags are never both set when a turn ends.
    bool old_json = false, json_doc = false, after_tag = false;
    auto add = [](std::vector<ValuePtr>& to, std::string_view name, const ValuePtr& key) {
        to.push_back(MakeStr(std::string(name)));
        if (key) to.push_back(key);
    };
    int i = 0;
    do {
        auto [e, err] = Element(i);
        if (err) return {{}, Errorf("serializedrequest: point: normalize: %w", err)};
        const std::string& n = e.name;
        ValuePtr key = e.key;
        // A tag followed by something other than an array means its first occurrence, so look gets
        // the index 0 that the point leaves out. norm gets nothing.
        if (after_tag && !one_of(n, kXmlArrays)) {
            add(look, "xml_tag_array", MakeUint(0));
            after_tag = false;
        }
        // The first json of a run stands for a document and its first object level, so json_doc is
        // added before the element itself is renamed below. With json as a keyed type, ["json",
        // "a", "json", "b"] gives look json_doc, json_obj a, json_obj b and norm json_doc, hash a,
        // hash b.
        if (!old_json && n == "json") {
            add(look, "json_doc", nullptr);
            add(norm, "json_doc", nullptr);
            old_json = true;
            json_doc = false;
        }
        // These views may point into e.name, which lives for one turn of the loop; add() copies
        // them into new strings.
        std::string_view ln = n, nn = n;
        if (old_json && (n == "json" || n == "json_obj")) {
            ln = "json_obj", nn = "hash";
        } else if (old_json && (n == "hash" || n == "array" || n == "json_array")) {
            // In an old-style run hash means an array position, whereas under json_doc it means an
            // object member. The old-style branches therefore have to come before the json_doc
            // ones.
            ln = "json_array", nn = "array";
            // Old-style points can write the position as text. It is turned into an unsigned
            // number, so "2" and 2 end up as the same key.
            if (IsKind(key, Kind::Str)) {
                int64_t v = 0;
                if (!parse_int32(key->s, &v))
                    return {{}, Errorf("serializedrequest: point: normalize: invalid integer key %q "
                                       "for %v",
                                       key->s, n)};
                key = MakeUint(static_cast<uint64_t>(v));
            }
        } else if (json_doc && (n == "hash" || n == "json_obj")) {
            ln = "json_obj", nn = "hash";
        } else if (json_doc && (n == "hash_all" || n == "json_obj_all")) {
            ln = "json_obj_all", nn = "hash_all";
        } else if (json_doc && (n == "array" || n == "json_array")) {
            ln = "json_array", nn = "array";
        } else if (json_doc && (n == "array_all" || n == "json_array_all")) {
            ln = "json_array_all", nn = "array_all";
        } else if (after_tag && (n == "array" || n == "xml_tag_array")) {
            ln = "xml_tag_array", nn = "array";
        } else if (after_tag && (n == "array_all" || n == "xml_tag_array_all")) {
            ln = "xml_tag_array_all", nn = "array_all";
        }
        add(look, ln, key);
        // Index 0 right after a tag is left out of norm, which makes ["xml_tag", "a", "array", 0]
        // equal to ["xml_tag", "a"]; index 1 stays. after_tag still describes the previous element
        // here, so this test must come before the flags are updated.
        bool tag_index_zero = ln == "xml_tag_array" && IsKind(key, Kind::Uint) && key->u == 0;
        if (!(after_tag && tag_index_zero)) add(norm, nn, key);
        const std::string_view added = ln;
        // The flags follow the name written to look, not the one read, so an old-style hash counts
        // as json_array and keeps its run open. An element that is no JSON container ends both
        // JSON contexts, except that json_doc opens its own.
        after_tag = added == "xml_tag";
        old_json = old_json && one_of(added, kJsonContainers);
        json_doc = added == "json_doc" || (json_doc && one_of(added, kJsonContainers));
        i = e.next;
    } while (i != -1);
    // A tag at the very end has no later turn of the loop to supply its index 0, so it is added
    // here.
    if (after_tag) add(look, "xml_tag_array", MakeUint(0));
    return {PointForms{Point(std::move(norm)), Point(std::move(look))}, {}};
}

}  // namespace sreq
