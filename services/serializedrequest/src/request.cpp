// The request record: decoding, validation, re-encoding and the accessors
// of plain fields and sections.
#include <charconv>

#include "entry_int.h"

namespace sreq {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// An optional text field: empty when absent.
Result<std::string> text_field(const ValuePtr& v, const char* what) {
    // Callers can't tell an absent field from an empty string; both give "" without an error.
    if (IsAbsent(v)) return {"", {}};
    if (!IsKind(v, Kind::Str))
        return {"", Errorf("serializedrequest: %v: invalid type, expected %T, got %T", what, "string",
                           KindName(v))};
    return {v->s, {}};
}

// Has no case for an absent field: anything that is not an unsigned integer is an error, unlike in
// the text, address and port helpers.
Result<uint64_t> uint_field(const ValuePtr& v, const char* what) {
    if (!IsKind(v, Kind::Uint))
        return {0, Errorf("serializedrequest: %v: invalid type, expected %T, got %T", what, "uint64",
                          KindName(v))};
    return {v->u, {}};
}

Result<std::string> addr_field(const ValuePtr& v, const char* what) {
    if (IsAbsent(v)) return {"", {}};
    if (!IsKind(v, Kind::Str))
        return {"", Errorf("serializedrequest: %v: invalid type, expected %T, got %T", what, "string",
                           KindName(v))};
    // The address is kept as raw bytes, 4 for IPv4 or 16 for IPv6, and returned that way. Only the
    // length is checked, and the error lists the bytes because they may not be printable.
    if (v->s.size() != 4 && v->s.size() != 16)
        return {"", Errorf("serializedrequest: %v: invalid ip value: %v", what, jorvane::svc::ByteList(v->s))};
    return {v->s, {}};
}

Result<std::optional<uint16_t>> port_field(const ValuePtr& v, const char* what) {
    if (IsAbsent(v)) return {std::nullopt, {}};
    if (!IsKind(v, Kind::Str))
        return {std::nullopt, Errorf("serializedrequest: %v: invalid type, expected %T, got %T", what,
                                     "string", KindName(v))};
    uint16_t port = 0;
    const std::string& s = v->s;
    // Parsing straight into 16 bits makes "65536" fail as out of range, and an unsigned target
    // refuses a minus sign. The end pointer check refuses trailing characters, as in "80x".
    auto r = std::from_chars(s.data(), s.data() + s.size(), port);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
        return {std::nullopt, Errorf("serializedrequest: %v: invalid port: %q", what, s)};
    return {port, {}};
}

}  // namespace

// Decodes the bytes and hands out a request only after basicValidation() has accepted it, so
// callers get either a checked request or an error.
Result<Request> Request::New(std::string_view bytes) {
    auto [root, err] = Decode(bytes);
    // The root has to be a list because FieldCount() and Field() use its items as the request's
    // fields. A wrong kind is turned into an error here so that it gets the same wrapping as a
    // decoding failure.
    if (!err && !IsKind(root, Kind::List))
        err = Errorf("msgpack: the request is a %v, not a list", KindName(root));
    if (err) return {{}, Errorf("serializedrequest: invalid request: %v: %w", "decode", err)};
    Request r;
    r.st_ = std::make_shared<State>();
    // The root must be in place before validation, which reads the fields through the shared
    // state.
    r.st_->root = std::move(root);
    if (Error verr = r.basicValidation()) return {{}, verr};
    return {r, {}};
}

// The checks build on each other: two fields must exist before magic and version can be read, and
// the version then decides how many fields are expected. The count has to match exactly, so
// surplus fields are refused as well as missing ones.
Error Request::basicValidation() const {
    size_t n = FieldCount();
    if (n < 2)
        return Error("serializedrequest: invalid request: invalid fields number: can't get basic "
                     "information");
    auto [magic, merr] = Magic();
    if (merr) return merr;
    if (magic != kMagic) return Errorf("serializedrequest: invalid request: invalid magic: %#x", magic);
    auto [version, verr] = Version();
    if (verr) return verr;
    auto want = FieldCountForVersion(version);
    if (!want) return Errorf("serializedrequest: invalid request: unsupported request version: %v", version);
    if (*want != n)
        return Errorf("serializedrequest: invalid request: request version %v, invalid fields number, "
                      "expecting %v, got %v",
                      version, *want, n);
    return {};
}

// Encodes the list as it is now, including changes made through SetField(). Validation is not run
// again.
Result<std::string> Request::Serialize() const {
    if (!st_) return {{}, Error("serializedrequest: serialize: nil request")};
    return Encode(st_->root);
}

// A request without state counts as having no fields, which lets Field() and SetField() cover that
// case with their range check alone.
size_t Request::FieldCount() const { return st_ ? st_->root->items.size() : 0; }

// An index past the end gives a null pointer, not an error; the caller decides whether a missing
// field matters.
ValuePtr Request::Field(size_t index) const {
    return index < FieldCount() ? st_->root->items[index] : nullptr;
}

// Can be const because it changes the shared list, not this object, so copies of the request see
// the new value too. An index past the end is ignored and the list never grows here, which keeps
// the field count that validation accepted. A null is stored as a nil value.
void Request::SetField(size_t index, ValuePtr v) const {
    if (index < FieldCount()) st_->root->items[index] = v ? std::move(v) : MakeNil();
}

Result<uint64_t> Request::Magic() const { return uint_field(Field(kFieldMagic), "magic"); }
Result<uint64_t> Request::Version() const { return uint_field(Field(kFieldVersion), "version"); }

Result<int64_t> Request::ApplicationID() const {
    auto [id, err] = UnpackInt64(Field(kFieldApplicationID));
    if (err) return {0, Errorf("serializedrequest: application ID: %w", err)};
    return {id, {}};
}

// Changes the case of the returned copy only; the stored field keeps its spelling for Serialize().
// On an error the value is empty, so converting it does no harm.
Result<std::string> Request::Scheme() const {
    auto r = text_field(Field(kFieldScheme), "scheme");
    r.value = lower(std::move(r.value));
    return r;
}

Result<std::string> Request::Protocol() const {
    auto r = text_field(Field(kFieldProtocol), "protocol");
    r.value = upper(std::move(r.value));
    return r;
}

Result<std::string> Request::Method() const {
    auto r = text_field(Field(kFieldMethod), "method");
    r.value = upper(std::move(r.value));
    return r;
}

Result<std::string> Request::RemoteAddr() const { return addr_field(Field(kFieldRemoteAddr), "remote addr"); }
Result<std::string> Request::ServerAddr() const { return addr_field(Field(kFieldServerAddr), "server addr"); }
Result<std::optional<uint16_t>> Request::RemotePort() const {
    return port_field(Field(kFieldRemotePort), "remote port");
}
Result<std::optional<uint16_t>> Request::ServerPort() const {
    return port_field(Field(kFieldServerPort), "server port");
}
Result<uint64_t> Request::StartTime() const { return uint_field(Field(kFieldStartTime), "start time"); }
Result<uint64_t> Request::ResponseLength() const {
    return uint_field(Field(kFieldResponseLength), "response length");
}

// The status is stored as text. An absent field gives no value and no error, while a present one
// must be a whole number in the signed 32-bit range: "200" and "+200" both give 200, but "200 OK"
// is an error.
Result<std::optional<int32_t>> Request::ResponseStatus() const {
    const ValuePtr v = Field(kFieldResponseStatus);
    if (IsAbsent(v)) return {std::nullopt, {}};
    if (!IsKind(v, Kind::Str))
        return {std::nullopt, Errorf("serializedrequest: response status: invalid type, expected %T, got %T",
                                     "string", KindName(v))};
    std::string_view s = v->s;
    // std::from_chars does not accept a leading plus, so it is taken off first. The error message
    // below still shows the full text.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    int32_t status = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), status);
    if (s.empty() || (s[0] == '+') || r.ec != std::errc() || r.ptr != s.data() + s.size())
        return {std::nullopt, Errorf("serializedrequest: response status: invalid: %q", v->s)};
    return {status, {}};
}

Result<std::map<std::string, ValuePtr>> Request::Tags() const {
    std::map<std::string, ValuePtr> out;
    const ValuePtr v = Field(kFieldTags);
    if (IsAbsent(v)) return {out, {}};
    if (!IsKind(v, Kind::Map))
        return {{}, Errorf("serializedrequest: tags: invalid type, expected %T, got %T", "map", KindName(v))};
    // Keys and values alternate in the item list. A key that is not a string is replaced by its
    // formatted text, and when two keys end up with the same text the later pair wins.
    for (size_t k = 0; k + 1 < v->items.size(); k += 2)
        out[IsKind(v->items[k], Kind::Str) ? v->items[k]->s : FormatValue(v->items[k])] = v->items[k + 1];
    return {std::move(out), {}};
}

// ---- sections -------------------------------------------------------------------

namespace {

// Adds the section name to an error and returns an empty value with it; a good result passes
// through unchanged.
template <class T>
Result<T> wrap_section(Result<T> r, const char* prefix) {
    if (r.err) return {{}, Errorf("serializedrequest: %v: %w", prefix, r.err)};
    return r;
}

}  // namespace

// An absent field gives an empty list and no error. The path is a top-level section, so its
// entries are parsed with no parent and an empty parent point.
Result<std::vector<Entry>> Request::Path() const {
    const ValuePtr v = Field(kFieldPath);
    if (IsAbsent(v)) return {{}, {}};
    return wrap_section(detail::parseArrayType(*this, {}, "path", v, {}), "path");
}

// Parses the one position asked for, without building the whole list. The index is passed on as a
// generic value because EntryByPoint() takes it straight from a point.
Result<Entry> Request::PathWithIndex(const ValuePtr& index) const {
    const ValuePtr v = Field(kFieldPath);
    if (IsAbsent(v)) return {{}, {}};
    return wrap_section(detail::parseArrayTypeWithIndex(*this, {}, "path", index, v, {}),
                        "path with index");
}

namespace {

// Shared by the sections that are a single entry. An absent field gives an entry that is none,
// without an error, so callers have to test the entry as well as the error.
Result<Entry> simple_section(const Request& r, size_t index, const char* name) {
    const ValuePtr v = r.Field(index);
    if (IsAbsent(v)) return {{}, {}};
    return wrap_section(detail::parseSimpleType(r, {}, name, v, {}), name);
}

// Shared by the sections made of named members. An absent field looks the same to the caller as an
// empty map: an empty list and no error.
Result<KeyedEntries> key_section(const Request& r, size_t index, const char* name) {
    const ValuePtr v = r.Field(index);
    if (IsAbsent(v)) return {{}, {}};
    return wrap_section(detail::parseKeyType(r, {}, name, v, {}), name);
}

// The body sections: a map of one member whose entry stands for the whole
// section, its point cut to the section name.
Result<Entry> body_section(const Request& r, size_t index, const char* name) {
    auto [m, err] = key_section(r, index, name);
    // Covers two cases: on a failure err is set, and for an empty section it is unset, so the
    // caller gets no entry and no error.
    if (err || m.empty()) return {{}, err};
    // With the point cut to the name, the member's key does not show in it. This fits
    // EntryByPoint(), which finds post and response_body by name and passes no key.
    return {m.front().second.WithPoint(Point{name}), {}};
}

}  // namespace

Result<Entry> Request::ActionName() const { return simple_section(*this, kFieldActionName, "action_name"); }
Result<Entry> Request::ActionExt() const { return simple_section(*this, kFieldActionExt, "action_ext"); }
Result<Entry> Request::URI() const { return simple_section(*this, kFieldURI, "uri"); }
Result<KeyedEntries> Request::Header() const { return key_section(*this, kFieldHeader, "header"); }
Result<KeyedEntries> Request::Get() const { return key_section(*this, kFieldGet, "get"); }
Result<Entry> Request::Post() const { return body_section(*this, kFieldPost, "post"); }
Result<KeyedEntries> Request::ResponseHeaders() const {
    return key_section(*this, kFieldResponseHeader, "response_header");
}
Result<Entry> Request::ResponseBody() const {
    return body_section(*this, kFieldResponseBody, "response_body");
}

// Common base of the lookups by name below and of EntryByPoint(), whose key comes from the point
// and need not be a string. The index and section name are passed separately and must belong
// together: the index picks the content, the name the type it is parsed as.
Result<Entry> Request::entriesMapItemWithKey(size_t index, std::string_view section,
                                             const ValuePtr& key) const {
    const ValuePtr v = Field(index);
    if (IsAbsent(v)) return {{}, {}};
    // Looks up one member without parsing the section into a list first, as Header() or Get()
    // would.
    auto [e, err] = detail::parseKeyTypeWithKey(*this, {}, section, key, v, {});
    if (err) return {{}, Errorf("serializedrequest: with key: %w", err)};
    return {e, {}};
}

// The name is wrapped as a string value, the form in which a point carries a text key, so this and
// EntryByPoint() run the same lookup.
Result<Entry> Request::HeaderWithKey(std::string_view name) const {
    return entriesMapItemWithKey(kFieldHeader, "header", MakeStr(std::string(name)));
}
Result<Entry> Request::GetWithKey(std::string_view name) const {
    return entriesMapItemWithKey(kFieldGet, "get", MakeStr(std::string(name)));
}
Result<Entry> Request::ResponseHeaderWithKey(std::string_view name) const {
    return entriesMapItemWithKey(kFieldResponseHeader, "response_header", MakeStr(std::string(name)));
}

}  // namespace sreq
