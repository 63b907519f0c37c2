// Entries: validation, reading and editing of names and values, value
// types and the lookups and walks below an entry.
#include <algorithm>

#include "entry_int.h"
#include "svc_json_writer.h"

namespace sreq {

// ---- record and validation --------------------------------------------------

namespace {

// The accessors below return references, so an entry without a record needs objects that outlive
// the call. These three constants serve as the empty results.
const Request kNoRequest;
const Point kNoPoint;
const ValuePtr kNoData;

// Checks the shape that the rest of the code relies on: a list of two lists, name data then value
// data, each with exactly the field count of the request's version. Readers and setters index
// these lists without a bounds check, so data must pass here before it goes into a record.
Error validate(const Request& r, const ValuePtr& data) {
    if (!r) return Error("validation: nil request");
    // Data that is null or not a list counts as size 0, so it fails the next check with "expected
    // 2, got 0" and needs no separate type error.
    size_t n = IsKind(data, Kind::List) ? data->items.size() : 0;
    if (n != 2) return Errorf("validation: data: invalid fields number: expected %v, got %v", 2, n);
    auto [version, verr] = r.Version();
    if (verr) return Errorf("validation: %w", verr);
    // The field count depends on the request version, so a version without a known count is
    // refused before either part is looked at.
    auto count = EntryFieldCountForVersion(version);
    if (!count) return Errorf("validation: unsupported request version: %v", version);
    static constexpr const char* kPartNames[2] = {"name data", "value data"};
    for (size_t p = 0; p < 2; p++) {
        const ValuePtr& part = data->items[p];
        if (!IsKind(part, Kind::List))
            return Errorf("validation: %v: invalid type: expected %T, got %T", kPartNames[p], "list",
                          KindName(part));
        if (part->items.size() != *count)
            return Errorf("validation: %v: request version %v, invalid fields number, expecting %v, "
                          "got %v",
                          kPartNames[p], version, *count, part->items.size());
    }
    return {};
}

}  // namespace

// Builds an entry only from data that passes validate; on failure the caller gets an empty entry
// along with the error. The record is const and shared, so copies of an entry are cheap. It also
// holds the parent entry, which keeps the whole chain of ancestors alive for as long as a
// descendant is in use.
Result<Entry> Entry::New(const Request& r, const Entry& parent, sreq::Point point, ValuePtr data) {
    if (Error e = validate(r, data)) return {{}, Errorf("entry: new: %w", e)};
    Entry out;
    out.rec_ = std::make_shared<const Rec>(Rec{r, parent, std::move(point), std::move(data)});
    return {out, {}};
}

// Makes a second record with another point over the same data, so SetValue or SetName through one
// entry shows in the other. The data was checked when the first record was made and is not checked
// again. An entry without a record stays empty.
Entry Entry::WithPoint(sreq::Point point) const {
    if (!rec_) return {};
    Entry out;
    out.rec_ = std::make_shared<const Rec>(Rec{rec_->r, rec_->parent, std::move(point), rec_->data});
    return out;
}

// The reference points into the shared record, or to a constant when there is none. It must not be
// used after the last entry holding that record is gone.
const Request& Entry::request() const { return rec_ ? rec_->r : kNoRequest; }
const sreq::Point& Entry::point() const { return rec_ ? rec_->point : kNoPoint; }
Entry Entry::parent() const { return rec_ ? rec_->parent : Entry(); }
const ValuePtr& Entry::data() const { return rec_ ? rec_->data : kNoData; }

// Needs a record: rec_ is dereferenced without a test, so callers return early when it is null.
// The index is kPartName or kPartValue, and validate has made sure that both lists exist.
ValuePtr Entry::part(size_t which) const { return rec_->data->items[which]; }

// ---- reading ------------------------------------------------------------------

Result<std::string> Entry::Name() const {
    if (!rec_) return {"", {}};
    const ValuePtr& v = part(kPartName)->items[kMemberData];
    if (IsAbsent(v)) return {"", {}};
    if (!IsKind(v, Kind::Str))
        return {"", Errorf("serializedrequest: entry: name: invalid type (2): %T", KindName(v))};
    return {v->s, {}};
}

// Turns the four-member list of a sparse value into an EntryValue: Size, SecApply, PartsSize, then
// a map from offset to chunk. Member types are checked in that order and the first mismatch ends
// the parse, so no half-filled value is returned. The declared sizes are copied as they are and
// not compared with the chunks.
Result<EntryValue> ParseEntryValue(const ValuePtr& list) {
    size_t n = IsKind(list, Kind::List) ? list->items.size() : 0;
    if (n != 4)
        return {{}, Errorf("parseEntryValue: invalid entry value array size: expected %v, got %v", 4, n)};
    const auto& m = list->items;
    if (!IsKind(m[0], Kind::Uint))
        return {{}, Errorf("parseEntryValue: invalid entry value Size type: expected %T, got %T",
                           "uint64", KindName(m[0]))};
    if (!IsKind(m[1], Kind::Bool))
        return {{}, Errorf("parseEntryValue: invalid entry value SecApply type: expected %T, got %T",
                           "bool", KindName(m[1]))};
    if (!IsKind(m[2], Kind::Uint))
        return {{}, Errorf("parseEntryValue: invalid entry value PartsSize type: expected %T, got %T",
                           "uint64", KindName(m[2]))};
    if (!IsKind(m[3], Kind::Map))
        return {{}, Errorf("parseEntryValue: invalid entry value Parts type: expected %T, got %T",
                           "map", KindName(m[3]))};
    EntryValue ev{m[0]->u, m[1]->b, m[2]->u, {}};
    const auto& parts = m[3]->items;
    // Map items lie flat as key, value, key, value, hence the step of two. The test on k + 1 keeps
    // the read of the value inside the vector even if the item count is odd.
    for (size_t k = 0; k + 1 < parts.size(); k += 2) {
        if (!IsKind(parts[k], Kind::Uint))
            return {{}, Errorf("parseEntryValue: invalid entry value part Offset type: expected %T, "
                               "got %T",
                               "uint64", KindName(parts[k]))};
        if (!IsKind(parts[k + 1], Kind::Str))
            return {{}, Errorf("parseEntryValue: invalid entry value part Chunk type: expected %T, got "
                               "%T",
                               "string", KindName(parts[k + 1]))};
        ev.Parts.push_back({parts[k]->u, parts[k + 1]->s});
    }
    // The map may list the chunks in another order, and EntryValue::SparseValue joins them just as
    // they are stored, so they are put in offset order first.
    ev.SortParts();
    return {std::move(ev), {}};
}

// The sort is stable: parts with equal offsets keep the order they had in the map, which makes the
// joined text repeatable.
void EntryValue::SortParts() {
    std::stable_sort(Parts.begin(), Parts.end(),
                     [](const EntryValuePart& a, const EntryValuePart& b) { return a.Offset < b.Offset; });
}

// Puts the filler between neighbouring chunks, not before the first or after the last: "ab" and
// "cd" with filler ".." give "ab..cd". Offsets and Size are not consulted, so the filler has the
// same length whatever the gap, and it appears even where two chunks touch.
std::string EntryValue::SparseValue(std::string_view filler) const {
    std::string out;
    for (size_t k = 0; k < Parts.size(); k++) {
        if (k) out += filler;
        out += Parts[k].Chunk;
    }
    return out;
}

// Sorts the stored value into three cases: absent, plain text, or a list that is parsed as a
// sparse value. The other value getters build on this one, so a new stored form has to be handled
// here first. A missing record gives the default result, which is the same as for an absent value.
Result<RawEntryValue> Entry::RawValue() const {
    RawEntryValue out;
    if (!rec_) return {out, {}};
    const ValuePtr& v = part(kPartValue)->items[kMemberData];
    if (IsAbsent(v)) return {out, {}};
    if (IsKind(v, Kind::Str)) {
        out.kind = RawEntryValue::Kind::Text;
        out.text = v->s;
        return {std::move(out), {}};
    }
    if (IsKind(v, Kind::List)) {
        auto [ev, err] = ParseEntryValue(v);
        if (err) return {{}, Errorf("serializedrequest: entry: raw value: %w", err)};
        out.kind = RawEntryValue::Kind::Sparse;
        out.sparse = std::move(ev);
        return {std::move(out), {}};
    }
    return {{}, Errorf("serializedrequest: entry: raw value: invalid type (2): %T", KindName(v))};
}

// An absent value gives nullopt, while a stored empty text gives an engaged optional holding "".
// The fallback getters below depend on that difference.
Result<std::optional<std::string>> Entry::SparseValue(std::string_view filler) const {
    auto [raw, err] = RawValue();
    if (err) return {std::nullopt, Errorf("serializedrequest: entry: sparse value: %w", err)};
    switch (raw.kind) {
    case RawEntryValue::Kind::Absent: return {std::nullopt, {}};
    case RawEntryValue::Kind::Text: return {std::move(raw.text), {}};
    case RawEntryValue::Kind::Sparse: return {raw.sparse.SparseValue(filler), {}};
    }
    // Reached only if the kind is none of the three cases above; it is then treated as absent.
    return {std::nullopt, {}};
}

Result<std::optional<std::string>> Entry::Value() const {
    auto [v, err] = SparseValue(kSparseFiller);
    if (err) return {std::nullopt, Errorf("serializedrequest: entry: value: %w", err)};
    return {std::move(v), {}};
}

// Folds an error, an absent value and an empty text into "". Code that must tell them apart has to
// call Value instead.
std::string Entry::String() const {
    auto [v, err] = Value();
    return err || !v ? std::string() : *v;
}

// Goes through String, so a value that cannot be read shows as empty text. That lets error paths
// call this without handling a second error.
std::string Entry::DebugString() const {
    if (!rec_) return "nil";
    std::string p = "[";
    for (size_t k = 0; k < rec_->point.size(); k++) {
        if (k) p += ' ';
        p += jorvane::svc::Quote(FormatValue(rec_->point.values()[k]));
    }
    p += "]";
    return jorvane::svc::Format("Entry{p: %v, v: %q}", {p, String()});
}

// The entry's own value wins, even when it is an empty text; only an absent one leads to the
// "array" child at the index. An index past the end yields an empty entry, whose Value is nullopt,
// so no extra test for a missing child is needed.
Result<std::optional<std::string>> Entry::ValueOrArrayElementValue(uint64_t index) const {
    auto wrap = [&](const Error& e) {
        return Result<std::optional<std::string>>{
            std::nullopt, Errorf("serializedrequest: entry: ValueOrArrayElementValue(%v): %w", index, e)};
    };
    auto [v, err] = Value();
    if (err) return wrap(err);
    if (v) return {std::move(v), {}};
    auto [child, cerr] = EntryByValueTypeNameAndKey("array", MakeUint(index));
    if (cerr) return wrap(cerr);
    auto [cv, verr] = child.Value();
    if (verr) return wrap(verr);
    return {std::move(cv), {}};
}

Result<std::optional<std::string>> Entry::ValueOrPollutionValue() const {
    auto wrap = [](const Error& e) {
        return Result<std::optional<std::string>>{
            std::nullopt, Errorf("serializedrequest: entry: value or pollution value: %w", e)};
    };
    auto [v, err] = Value();
    if (err) return wrap(err);
    if (v) return {std::move(v), {}};
    // Same fallback as for arrays, but with a null key: parseTypeWithKey refuses a simple type
    // that is asked for with a key.
    auto [child, cerr] = EntryByValueTypeNameAndKey("pollution", nullptr);
    if (cerr) return wrap(cerr);
    auto [cv, verr] = child.Value();
    if (verr) return wrap(verr);
    return {std::move(cv), {}};
}

// Unlike the name and the value, this member has no absent case: once there is a record, anything
// but an unsigned integer is an error. Without a record the result is 0.
Result<uint64_t> Entry::ValueAttackType() const {
    if (!rec_) return {0, {}};
    const ValuePtr& v = part(kPartValue)->items[kMemberAttackType];
    if (!IsKind(v, Kind::Uint))
        return {0, Errorf("serializedrequest: entry: value attack type: invalid type (2), expected %T, "
                          "got %T",
                          "uint64", KindName(v))};
    return {v->u, {}};
}

// Accepts both integer kinds, since MakeUint indexes and signed ones both arrive here. An unsigned
// number above the int64 range turns negative in the cast, and parseArrayTypeWithIndex then treats
// it as out of range.
Result<int64_t> UnpackInt64(const ValuePtr& v) {
    if (IsKind(v, Kind::Int)) return {v->i, {}};
    if (IsKind(v, Kind::Uint)) return {static_cast<int64_t>(v->u), {}};
    return {0, Errorf("unpackInt64: invalid type, expected %T, got %T", "int64", KindName(v))};
}

// ---- editing ------------------------------------------------------------------

Error Entry::SetValue(std::string text) const {
    if (rec_) part(kPartValue)->items[kMemberData] = MakeStr(std::move(text));
    return {};
}

Error Entry::SetName(std::string text) const {
    if (rec_) part(kPartName)->items[kMemberData] = MakeStr(std::move(text));
    return {};
}

// The mask replaces the entry's value and the values of the entries above
// it; a parent right above a "json_doc" gets the document's JSON text,
// rendered again with the masked value inside (and is then not masked).
Error Entry::MaskValue(std::string_view mask) const {
    if (!rec_) return {};
    auto wrap = [&](const Error& e) {
        return Errorf("serializedrequest: entry: MaskValue(%v): %w", mask, e);
    };
    // The elements of the point pair up with the parent chain: the last one leads to this entry,
    // the one before it to its parent. The loop walks both upwards in step.
    auto [elements, err] = point().Elements();
    if (err) return wrap(err);
    static const Point kJsonDoc{"json_doc"};
    // Edits are made in place during the climb, so an error partway leaves the values already
    // replaced as they are.
    Entry cur = *this;
    bool skip = false;
    for (int i = static_cast<int>(elements.size()) - 1; i >= 0; i--) {
        // The flag covers just the one entry that received rendered JSON. For a password inside a
        // document in a form field, the password gets the mask, the field gets the new JSON text,
        // and non-empty values above the field are masked again.
        if (skip) skip = false;
        else if (!cur.String().empty())
            if (Error e = cur.SetValue(std::string(mask))) return wrap(e);
        Entry up = cur.parent();
        if (!up) return {};
        if (elements[i].Equal(kJsonDoc) && !up.String().empty()) {
            // The children of cur are parsed afresh from the shared tree, so the rendering picks
            // up the mask written in earlier rounds. This must therefore come after the SetValue
            // of the inner entries.
            auto [json, jerr] = JSON_EntryToString(cur);
            if (jerr) return wrap(jerr);
            if (Error e = up.SetValue(std::move(json))) return wrap(e);
            skip = true;
        }
        cur = up;
    }
    return {};
}

// ---- content parsers ----------------------------------------------------------

namespace detail {

namespace {

// Builds the child for one map member. Its point is the parent's point followed by two values, the
// type name and the key, which is how a later lookup can find it again.
Result<Entry> parseKeyTypeElement(const Request& r, const Entry& parent, std::string_view name,
                                  const ValuePtr& key, const ValuePtr& data, const Point& pp) {
    // Each parser adds its own name and arguments to the error, so the final message reads from
    // the outermost call down to the cause.
    auto wrap = [&](const Error& e) {
        return Result<Entry>{{}, Errorf("parseKeyTypeElement(%v, %v, %T, %v): %w", name, key,
                                        KindName(data), pp, e)};
    };
    if (!IsKind(data, Kind::List))
        return wrap(Errorf("invalid type: entry data: expected %T, got %T", "list", KindName(data)));
    auto [e, err] = Entry::New(r, parent, pp.Append({MakeStr(std::string(name)), key}), data);
    if (err) return wrap(err);
    return {e, {}};
}

Result<Entry> parseArrayTypeElement(const Request& r, const Entry& parent, std::string_view name,
                                    uint64_t index, const ValuePtr& data, const Point& pp) {
    auto wrap = [&](const Error& e) {
        return Result<Entry>{{}, Errorf("parseArrayTypeElement(%v, %v, %T, %v): %w", name, index,
                                        KindName(data), pp, e)};
    };
    if (!IsKind(data, Kind::List))
        return wrap(Errorf("invalid type, expected %T, got %T", "list", KindName(data)));
    // The position is stored in the point as an unsigned integer after the type name; element 2 of
    // an "array" adds "array" and 2.
    auto [e, err] = Entry::New(r, parent, pp.Append({MakeStr(std::string(name)), MakeUint(index)}), data);
    if (err) return wrap(err);
    return {e, {}};
}

}  // namespace

// A simple type holds a single child, so its point grows by the type name alone, with no key or
// index.
Result<Entry> parseSimpleType(const Request& r, const Entry& parent, std::string_view name,
                              const ValuePtr& content, const Point& pp) {
    auto wrap = [&](const Error& e) {
        return Result<Entry>{
            {}, Errorf("parseSimpleType(%v, %T, %v): %w", name, KindName(content), pp, e)};
    };
    if (!IsKind(content, Kind::List))
        return wrap(Errorf("invalid type, expected %T, got %T", "list", KindName(content)));
    auto [e, err] = Entry::New(r, parent, pp.Append({MakeStr(std::string(name))}), content);
    if (err) return wrap(err);
    return {e, {}};
}

// Parses all members of a keyed type in stored order. Repeated keys are kept as separate pairs,
// and one bad key or member fails the whole call.
Result<KeyedEntries> parseKeyType(const Request& r, const Entry& parent, std::string_view name,
                                  const ValuePtr& content, const Point& pp) {
    auto wrap = [&](const Error& e) {
        return Result<KeyedEntries>{
            {}, Errorf("parseKeyType(%v, %T, %v): %w", name, KindName(content), pp, e)};
    };
    if (!IsKind(content, Kind::Map))
        return wrap(Errorf("invalid type: type value: expected %T, got %T", "map", KindName(content)));
    KeyedEntries out;
    const auto& m = content->items;
    for (size_t k = 0; k + 1 < m.size(); k += 2) {
        if (!IsKind(m[k], Kind::Str))
            return wrap(Errorf("invalid type: key: expected %T, got %T", "string", KindName(m[k])));
        auto [e, err] = parseKeyTypeElement(r, parent, name, m[k], m[k + 1], pp);
        if (err) return wrap(err);
        out.emplace_back(m[k]->s, e);
    }
    return {std::move(out), {}};
}

// Builds only the member asked for, so malformed siblings do not matter. Keys that are not strings
// are passed over and the first match wins. A missing key is not an error: the result is an empty
// entry.
Result<Entry> parseKeyTypeWithKey(const Request& r, const Entry& parent, std::string_view name,
                                  const ValuePtr& key, const ValuePtr& content, const Point& pp) {
    auto wrap = [&](const Error& e) {
        return Result<Entry>{{}, Errorf("parseKeyTypeWithKey(%v, %v, %T, %v): %w", name, key,
                                        KindName(content), pp, e)};
    };
    if (!IsKind(content, Kind::Map))
        return wrap(Errorf("invalid type: type value: expected %T, got %T", "map", KindName(content)));
    if (!IsKind(key, Kind::Str))
        return wrap(Errorf("invalid type: key: expected %T, got %T", "string", KindName(key)));
    const auto& m = content->items;
    for (size_t k = 0; k + 1 < m.size(); k += 2) {
        if (!IsKind(m[k], Kind::Str) || m[k]->s != key->s) continue;
        auto [e, err] = parseKeyTypeElement(r, parent, name, m[k], m[k + 1], pp);
        if (err) return wrap(err);
        return {e, {}};
    }
    return {{}, {}};
}

// The index in each child's point is its position in the list, so inserting or removing list items
// changes the points of those that follow.
Result<std::vector<Entry>> parseArrayType(const Request& r, const Entry& parent,
                                          std::string_view name, const ValuePtr& content,
                                          const Point& pp) {
    auto wrap = [&](const Error& e) {
        return Result<std::vector<Entry>>{
            {}, Errorf("parseArrayType(%v, %T, %v): %w", name, KindName(content), pp, e)};
    };
    if (!IsKind(content, Kind::List))
        return wrap(Errorf("invalid type, expected %T, got %T", "list", KindName(content)));
    std::vector<Entry> out;
    for (size_t k = 0; k < content->items.size(); k++) {
        auto [e, err] = parseArrayTypeElement(r, parent, name, k, content->items[k], pp);
        if (err) return wrap(err);
        out.push_back(e);
    }
    return {std::move(out), {}};
}

Result<Entry> parseArrayTypeWithIndex(const Request& r, const Entry& parent, std::string_view name,
                                      const ValuePtr& index, const ValuePtr& content,
                                      const Point& pp) {
    auto wrap = [&](const Error& e) {
        return Result<Entry>{{}, Errorf("parseArrayTypeWithIndex(%v, %v, %T, %v): %w", name, index,
                                        KindName(content), pp, e)};
    };
    if (!IsKind(content, Kind::List))
        return wrap(Errorf("invalid type, expected %T, got %T", "list", KindName(content)));
    auto [i, err] = UnpackInt64(index);
    if (err) return wrap(err);
    // Negative indexes are ruled out before the cast to unsigned. With three elements, index 2 is
    // the last that is found; 3 and -1 both give an empty entry without an error.
    if (i < 0 || static_cast<uint64_t>(i) >= content->items.size()) return {{}, {}};
    auto [e, eerr] = parseArrayTypeElement(r, parent, name, static_cast<uint64_t>(i),
                                           content->items[static_cast<size_t>(i)], pp);
    if (eerr) return wrap(eerr);
    return {e, {}};
}

// The format of the type row decides how the content is read and which one of entry, keyed or list
// is filled. Readers of a ParsedType must look at format first, as AppendChildren does.
Result<ParsedType> parseType(const Request& r, const Entry& parent, const TypeInfo& row,
                             const ValuePtr& content, const Point& pp) {
    auto wrap = [&](const Error& e) {
        return Result<ParsedType>{
            {}, Errorf("parseType(%v, %T, %v): %w", row.Name, KindName(content), pp, e)};
    };
    ParsedType out;
    out.format = row.Format;
    switch (row.Format) {
    case TypeFormat::Simple: {
        auto [e, err] = parseSimpleType(r, parent, row.Name, content, pp);
        if (err) return wrap(err);
        out.entry = e;
        break;
    }
    case TypeFormat::Key: {
        auto [m, err] = parseKeyType(r, parent, row.Name, content, pp);
        if (err) return wrap(err);
        out.keyed = std::move(m);
        break;
    }
    case TypeFormat::Array: {
        auto [l, err] = parseArrayType(r, parent, row.Name, content, pp);
        if (err) return wrap(err);
        out.list = std::move(l);
        break;
    }
    default:
        return wrap(Errorf("invalid type format: %v for type %v", static_cast<int>(row.Format), row.Name));
    }
    return {std::move(out), {}};
}

// The single-child counterpart of parseType. What the key has to be follows from the format:
// absent for a simple type, a string for a keyed one, an integer for an array.
Result<Entry> parseTypeWithKey(const Request& r, const Entry& parent, const TypeInfo& row,
                               const ValuePtr& content, const Point& pp, const ValuePtr& key) {
    auto wrap = [&](const Error& e) {
        return Result<Entry>{{}, Errorf("parseTypeWithKey(%v, %T, %v, %v): %w", row.Name,
                                        KindName(content), pp, key, e)};
    };
    Result<Entry> res;
    switch (row.Format) {
    case TypeFormat::Simple:
        if (!IsAbsent(key)) return wrap(Errorf("key is not nil: %v", key));
        res = parseSimpleType(r, parent, row.Name, content, pp);
        break;
    case TypeFormat::Key: res = parseKeyTypeWithKey(r, parent, row.Name, key, content, pp); break;
    case TypeFormat::Array: res = parseArrayTypeWithIndex(r, parent, row.Name, key, content, pp); break;
    default:
        return wrap(Errorf("invalid type format: %v for type %v", static_cast<int>(row.Format), row.Name));
    }
    if (res.err) return wrap(res.err);
    return res;
}

// Flattens a parsed type into the caller's vector, adding at the end, so children of several types
// can be gathered by repeated calls. Keys are dropped here but remain in each child's point.
void AppendChildren(const ParsedType& p, std::vector<Entry>* out) {
    switch (p.format) {
    case TypeFormat::Simple:
        if (p.entry) out->push_back(p.entry);
        break;
    case TypeFormat::Key:
        for (const auto& [k, e] : p.keyed) out->push_back(e);
        break;
    case TypeFormat::Array: out->insert(out->end(), p.list.begin(), p.list.end()); break;
    }
}

}  // namespace detail

// ---- value types ----------------------------------------------------------------

ValuePtr Entry::value_types_member() const { return part(kPartValue)->items[kMemberValueTypes]; }

// Parses every value type present, in stored order, with this entry as parent of the children. A
// single unknown ID or malformed type fails the whole call; ValueTypeByName reads one type without
// touching the others.
Result<ValueTypeMap> Entry::ValueTypes() const {
    ValueTypeMap out;
    if (!rec_) return {out, {}};
    ValuePtr vt = value_types_member();
    if (!IsKind(vt, Kind::Map))
        return {{}, Errorf("serializedrequest: entry: value types: invalid type (2), expected %T, got %T",
                           "map", KindName(vt))};
    const auto& m = vt->items;
    for (size_t k = 0; k + 1 < m.size(); k += 2) {
        // Comes before the key and ID checks, so a slot without content is skipped even if its ID
        // is unknown.
        if (IsAbsent(m[k + 1])) continue;
        if (!IsKind(m[k], Kind::Uint))
            return {{}, Errorf("serializedrequest: entry: value types: invalid type (3), expected %T, "
                               "got %T",
                               "uint64", KindName(m[k]))};
        const TypeInfo* row = TypeByID(m[k]->u);
        if (!row) return {{}, Errorf("serializedrequest: entry: value types: invalid type ID: %v", m[k]->u)};
        auto [parsed, err] = detail::parseType(request(), *this, *row, m[k + 1], point());
        if (err) return {{}, Errorf("serializedrequest: entry: value types: %w", err)};
        out.emplace_back(std::string(row->Name), std::move(parsed));
    }
    return {std::move(out), {}};
}

namespace {

// The content of one value type, none when absent.
Result<ValuePtr> find_value_type(const ValuePtr& vt, const TypeInfo& row) {
    if (!IsKind(vt, Kind::Map))
        return {nullptr, Errorf("invalid type (2), expected %T, got %T", "map", KindName(vt))};
    const auto& m = vt->items;
    for (size_t k = 0; k + 1 < m.size(); k += 2)
        if (IsKind(m[k], Kind::Uint) && m[k]->u == row.ID) return {m[k + 1], {}};
    return {nullptr, {}};
}

}  // namespace

// An unknown type name is an error, whereas a known type that this entry does not have gives
// nullopt. Callers can thus tell a wrong request from missing data.
Result<std::optional<ParsedType>> Entry::ValueTypeByName(std::string_view name) const {
    if (!rec_) return {std::nullopt, {}};
    auto wrap = [&](const Error& e) {
        return Result<std::optional<ParsedType>>{
            std::nullopt, Errorf("serializedrequest: entry: ValueTypeByName(%v): %w", name, e)};
    };
    const TypeInfo* row = TypeByName(name);
    if (!row) return wrap(Errorf("invalid type name: %v", name));
    auto [content, err] = find_value_type(value_types_member(), *row);
    if (err) return wrap(err);
    if (IsAbsent(content)) return {std::nullopt, {}};
    auto [parsed, perr] = detail::parseType(request(), *this, *row, content, point());
    if (perr) return wrap(perr);
    return {std::move(parsed), {}};
}

// The basic step down the tree, used by EntryByPoint and the fallback getters. It builds just one
// child and leaves its siblings unparsed. A type or key that is not there gives an empty entry
// without an error; a bad name or a key of the wrong type is an error.
Result<Entry> Entry::EntryByValueTypeNameAndKey(std::string_view name, const ValuePtr& key) const {
    if (!rec_) return {{}, {}};
    auto wrap = [&](const Error& e) {
        return Result<Entry>{{}, Errorf("serializedrequest: entry: EntryByValueTypeNameAndKey(%v, %v): %w",
                                        name, key, e)};
    };
    const TypeInfo* row = TypeByName(name);
    if (!row) return wrap(Errorf("invalid type name: %v", name));
    auto [content, err] = find_value_type(value_types_member(), *row);
    if (err) return wrap(err);
    if (IsAbsent(content)) return {{}, {}};
    auto [e, perr] = detail::parseTypeWithKey(request(), *this, *row, content, point(), key);
    if (perr) return wrap(perr);
    return {e, {}};
}

Result<std::vector<Entry>> Entry::ValueTypesSlice() const {
    auto [types, err] = ValueTypes();
    if (err) return {{}, Errorf("serializedrequest: entry: value types slices: %w", err)};
    std::vector<Entry> out;
    for (const auto& [name, parsed] : types) detail::AppendChildren(parsed, &out);
    return {std::move(out), {}};
}

namespace {

enum IterState : int { kNextSection = 1, kInWalk = 2, kStart = 3, kNextChild = 4, kFinished = 5 };

// Depth-first walk of one entry's subtree (see Entries()).
struct EntryWalk {
    Entry self;
    std::vector<Entry> children;
    size_t next = 0;
    int state = kStart;
    EntryIterator child;

    // Moving to kFinished first means that an error is reported once; later calls then return a
    // plain end.
    IterStep fail(Error e) {
        state = kFinished;
        return {{}, true, std::move(e)};
    }

    IterStep operator()() {
        for (;;) {
            switch (state) {
            case kStart:
                next = 0;
                state = kNextChild;
                return {self, false, {}};
            case kNextChild:
                if (next < children.size()) {
                    // A child's own walk is created only when its turn comes, so its value types
                    // are parsed then and not when the outer walk starts. An edit made below a
                    // child that has not been reached is therefore seen.
                    auto [it, err] = children[next].Entries();
                    if (err) return fail(Errorf("serializedrequest: entry: entries: %w", err));
                    next++;
                    child = std::move(it);
                    state = kInWalk;
                    continue;
                }
                state = kFinished;
                continue;
            case kInWalk: {
                IterStep s = child();
                if (s.err) return fail(Errorf("serializedrequest: entry: entries: %w", s.err));
                // The end of a child's walk is not the end of this one, so it is swallowed here
                // and the loop goes on to the next sibling.
                if (s.done) {
                    state = kNextChild;
                    continue;
                }
                return s;
            }
            case kFinished: return {{}, true, {}};
            default: {
                int bad = state;
                return fail(Errorf("serializedrequest: entries: invalid iterator state: %v", bad));
            }
            }
        }
    }
};

}  // namespace

// The direct children are parsed up front, so their errors show here, while deeper ones come out
// of the iterator later. On error the iterator is null and must not be called. Without a record
// the iterator ends at once.
Result<EntryIterator> Entry::Entries() const {
    if (!rec_) return {[] { return IterStep{{}, true, {}}; }, {}};
    auto [children, err] = ValueTypesSlice();
    if (err) return {nullptr, Errorf("serializedrequest: entry: entries: %w", err)};
    auto walk = std::make_shared<EntryWalk>();
    walk->self = *this;
    walk->children = std::move(children);
    // The lambda holds the walk through a shared pointer, so copies of the iterator share one
    // position. To walk again from the start, call Entries again.
    return {[walk] { return (*walk)(); }, {}};
}

// The point is taken relative to this entry, not from the root. Each element gives a type name and
// key for one step down, and el.next tells where the following element begins, with -1 after the
// last. A step that finds nothing ends the search with an empty entry and no error.
Result<Entry> Entry::EntryByPoint(const sreq::Point& p) const {
    if (!rec_ || p.empty()) return {{}, {}};
    Entry cur = *this;
    int i = 0;
    do {
        auto [el, err] = p.Element(i);
        if (err) return {{}, Errorf("serializedrequest: entry: EntryByPoint(%v): %w", p, err)};
        auto [next, nerr] = cur.EntryByValueTypeNameAndKey(el.name, el.key);
        if (nerr) return {{}, Errorf("serializedrequest: entry: EntryByPoint(%v): %w", p, nerr)};
        if (!next) return {{}, {}};
        cur = next;
        i = el.next;
    } while (i != -1);
    return {cur, {}};
}

// ---- JSON rendering -------------------------------------------------------------

Result<ValuePtr> JSON_EntryToInterface(const Entry& e) {
    if (!e) return {nullptr, {}};
    auto wrap = [&](const Error& err) {
        return Result<ValuePtr>{nullptr, Errorf("JSON_EntryToInterface(%v): %w", e.DebugString(), err)};
    };
    auto [types, err] = e.ValueTypes();
    if (err) return wrap(Errorf("failed to get value types: %w", err));
    const ParsedType* arr = nullptr;
    const ParsedType* obj = nullptr;
    for (const auto& [name, parsed] : types) {
        if (name == "json_array") arr = &parsed;
        if (name == "json_obj") obj = &parsed;
    }
    if (arr) {
        std::vector<ValuePtr> items;
        for (const Entry& m : arr->list) {
            auto [v, merr] = JSON_EntryToInterface(m);
            if (merr) return wrap(Errorf("failed to convert array entry to interface: %w", merr));
            // A null pointer from the recursive call becomes an explicit nil value, so the list
            // keeps its length and later elements keep their positions.
            items.push_back(v ? v : MakeNil());
        }
        return {MakeList(std::move(items)), {}};
    }
    if (obj) {
        std::vector<ValuePtr> items;
        for (const auto& [key, m] : obj->keyed) {
            auto [v, merr] = JSON_EntryToInterface(m);
            if (merr) return wrap(Errorf("failed to convert array entry to interface: %w", merr));
            // a repeated key keeps its last value, as a map would
            bool replaced = false;
            // Only the keys at even positions are compared. For a=1, b=2, a=3 the items end as a,
            // 3, b, 2, so each key appears once in the finished map.
            for (size_t k = 0; k + 1 < items.size(); k += 2)
                if (items[k]->s == key) {
                    items[k + 1] = v ? v : MakeNil();
                    replaced = true;
                }
            if (replaced) continue;
            items.push_back(MakeStr(key));
            items.push_back(v ? v : MakeNil());
        }
        return {MakeMap(std::move(items)), {}};
    }
    return {MakeStr(e.String()), {}};
}

namespace {

// Writes a tree of texts, lists and maps; map members by key bytes.
void write_json(jorvane::svc::JsonWriter& w, const ValuePtr& v) {
    if (IsKind(v, Kind::List)) {
        w.BeginArray();
        for (const ValuePtr& m : v->items) write_json(w, m);
        w.EndArray();
        return;
    }
    if (IsKind(v, Kind::Map)) {
        // The pairs hold views and pointers into the tree, not copies, so the tree must stay
        // unchanged until the members are written.
        std::vector<std::pair<std::string_view, const ValuePtr*>> members;
        for (size_t k = 0; k + 1 < v->items.size(); k += 2)
            members.emplace_back(v->items[k]->s, &v->items[k + 1]);
        // Sorting makes the text independent of the stored member order. The sort is not stable,
        // which does not matter here because JSON_EntryToInterface leaves no repeated keys.
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        w.BeginObject();
        for (const auto& [k, m] : members) {
            w.Key(k);
            write_json(w, *m);
        }
        w.EndObject();
        return;
    }
    if (IsKind(v, Kind::Str)) {
        w.String(v->s);
        return;
    }
    // Anything that is not a list, map or text ends up here, including the nil values put in for
    // empty entries.
    w.Null();
}

}  // namespace

// Builds the whole tree before writing, so a conversion error returns no partial JSON. MaskValue
// uses this to refresh the text above a "json_doc".
Result<std::string> JSON_EntryToString(const Entry& e) {
    auto [tree, err] = JSON_EntryToInterface(e);
    if (err) return {{}, Errorf("JSON_EntryToString(%v): %w", e.DebugString(), err)};
    jorvane::svc::JsonWriter w;
    write_json(w, tree);
    return {w.Take(), {}};
}

}  // namespace sreq
