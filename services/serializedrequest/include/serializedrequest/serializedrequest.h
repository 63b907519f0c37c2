// Reader and editor of the request stream format.
//
// The analysis library writes every exported request as one MessagePack
// array (version 17: 39 fields; versions 9 to 16 have fewer).  The export
// jobs decode such bytes with NewRequest, read fields through the typed
// accessors, walk and edit entries, and encode the request again with
// Serialize.  Fields that nothing edits are written back as they were
// decoded, in smallest form.
//
//   Request ──data──> [magic, version, app id, ..., 19 path, ..., 22 headers, ...]
//      ▲                                             │
//      │                    Entry {request, parent, point, data ─┘ (the request's own list)}
//      └──────────────────────────────────────────────┘
//
// Entries are views: every accessor or lookup makes new Entry records over
// the request's decoded lists, so an edit through any of them changes the
// request.  Request and Entry are handles (copies share the same data); a
// default-constructed Entry is "no entry", and every method of it gives the
// empty result and no error.  One thread uses one request at a time.
//
// Entry layout: a list of two parts, name part and value part, each a list
// of 10 members.  Member 0 of the name part is the name; of the value part,
// member 0 is the value (text, or a sparse value [size, secApply,
// partsSize, {offset: chunk}]), member 4 its attack-type mask and member 9
// its value types: a map from point-type number to the children of that
// type, laid out by the type's format (Simple: one entry; Key: a map from
// text key to entry; Array: a list of entries).
#ifndef SERIALIZEDREQUEST_SERIALIZEDREQUEST_H
#define SERIALIZEDREQUEST_SERIALIZEDREQUEST_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serializedrequest/error.h"
#include "serializedrequest/point.h"
#include "serializedrequest/tables.h"
#include "serializedrequest/value.h"

namespace sreq {

inline constexpr uint64_t kMagic = 0x50524551;  // "PREQ"

// Field indices of the top-level array.
enum Field : size_t {
    kFieldMagic = 0,
    kFieldVersion = 1,
    kFieldApplicationID = 2,
    kFieldScheme = 3,
    kFieldProtocol = 4,
    kFieldRemoteAddr = 5,
    kFieldRemotePort = 6,
    kFieldServerAddr = 7,
    kFieldServerPort = 8,
    kFieldStartTime = 9,
    kFieldMethod = 10,
    kFieldResponseStatus = 11,
    kFieldResponseLength = 12,
    kFieldAttackGlobal = 15,
    kFieldAttackGlobalExperimental = 16,
    kFieldPath = 19,
    kFieldActionName = 20,
    kFieldActionExt = 21,
    kFieldHeader = 22,
    kFieldGet = 23,
    kFieldPost = 24,
    kFieldTags = 27,
    kFieldURI = 28,
    kFieldGroupedAttacks = 29,
    kFieldAttackLocal = 31,
    kFieldAttackLocalExperimental = 32,
    kFieldResponseHeader = 33,
    kFieldResponseBody = 34,
    kFieldCredStuff = 35,
    kFieldResponsePoints = 37,
    kFieldSession = 38,
};

// Members of an entry part.
inline constexpr size_t kPartName = 0, kPartValue = 1;
inline constexpr size_t kMemberData = 0, kMemberAttackType = 4, kMemberValueTypes = 9;

class Entry;
class Request;
struct ParsedType;
using ValueTypeMap = std::vector<std::pair<std::string, ParsedType>>;  // type name -> content
using KeyedEntries = std::vector<std::pair<std::string, Entry>>;  // in stream order

// A value kept in parts: the chunks, ordered by offset.
struct EntryValuePart {
    uint64_t Offset = 0;
    std::string Chunk;
};

struct EntryValue {
    uint64_t Size = 0;
    bool SecApply = false;
    uint64_t PartsSize = 0;
    std::vector<EntryValuePart> Parts;

    void SortParts();
    std::string SparseValue(std::string_view filler) const;
};

inline constexpr std::string_view kSparseFiller = "...<some bytes>...";

// Value member 0 as read: absent, a whole text, or a sparse value.
struct RawEntryValue {
    enum class Kind { Absent, Text, Sparse };
    Kind kind = Kind::Absent;
    std::string text;
    EntryValue sparse;
};


// One step of a walk: done is true at the end (then entry is none).
struct IterStep;
using EntryIterator = std::function<IterStep()>;

class Entry {
public:
    Entry() = default;  // no entry

    explicit operator bool() const { return rec_ != nullptr; }
    const Request& request() const;
    const sreq::Point& point() const;
    Entry parent() const;
    const ValuePtr& data() const;  // the list of two parts (null for no entry)

    Result<std::string> Name() const;
    Result<RawEntryValue> RawValue() const;
    Result<std::optional<std::string>> SparseValue(std::string_view filler) const;
    Result<std::optional<std::string>> Value() const;
    std::string String() const;
    std::string DebugString() const;  // Entry{p: ["header" "HOST"], v: "x"}; nil for no entry
    Result<std::optional<std::string>> ValueOrArrayElementValue(uint64_t index) const;
    Result<std::optional<std::string>> ValueOrPollutionValue() const;
    Result<uint64_t> ValueAttackType() const;

    Error SetValue(std::string text) const;
    Error SetName(std::string text) const;
    Error MaskValue(std::string_view mask) const;

    Result<ValueTypeMap> ValueTypes() const;
    Result<std::optional<ParsedType>> ValueTypeByName(std::string_view name) const;
    Result<Entry> EntryByValueTypeNameAndKey(std::string_view name, const ValuePtr& key) const;
    Result<std::vector<Entry>> ValueTypesSlice() const;
    Result<EntryIterator> Entries() const;
    Result<Entry> EntryByPoint(const sreq::Point& point) const;

    // Makes an entry and checks its data against the request's version.
    static Result<Entry> New(const Request& r, const Entry& parent, sreq::Point point, ValuePtr data);
    // The same entry reached by another point (the body's ["post"]).
    Entry WithPoint(sreq::Point point) const;

private:
    struct Rec;
    std::shared_ptr<const Rec> rec_;
    ValuePtr part(size_t which) const;
    ValuePtr value_types_member() const;
};

// The children of one value type, by the type's format.
struct ParsedType {
    TypeFormat format = TypeFormat::Simple;
    Entry entry;               // Simple: the one entry
    KeyedEntries keyed;        // Key: key -> entry
    std::vector<Entry> list;   // Array: by index
};

struct IterStep {
    Entry entry;
    bool done = false;
    Error err;
};

// Entry JSON rendering: the decoded JSON structure below an entry.
Result<ValuePtr> JSON_EntryToInterface(const Entry& e);
Result<std::string> JSON_EntryToString(const Entry& e);

// Reads value member 0 when it is a sparse value list.
Result<EntryValue> ParseEntryValue(const ValuePtr& list);
// A signed integer as it is, an unsigned one bit for bit.
Result<int64_t> UnpackInt64(const ValuePtr& v);

struct CredStuffValue {
    sreq::Point Point;
    std::string Hash;
    uint64_t Type = 0;
};

struct ResponsePoint {
    sreq::Point Point;
    bool Sensitive = false;
    std::string Value;
};

struct SessionInfo {
    uint64_t RuleID = 0;
    std::string Hash;
    std::vector<sreq::Point> Points;
    std::string String() const;
};

// Allowlist of sensitive-data removal: section name -> points to keep.
using Allowlist = std::map<std::string, std::vector<sreq::Point>>;
// Section selection of EntriesEx: section name -> selected.
using SectionFilter = std::map<std::string, bool>;

class Request {
public:
    Request() = default;  // no request

    explicit operator bool() const { return st_ != nullptr; }

    // Decodes and validates; errors as documented in the .cpp.
    static Result<Request> New(std::string_view bytes);
    Result<std::string> Serialize() const;

    size_t FieldCount() const;
    ValuePtr Field(size_t index) const;  // null past the last field
    void SetField(size_t index, ValuePtr v) const;  // ignored past the last field

    Result<uint64_t> Magic() const;
    Result<uint64_t> Version() const;
    Result<int64_t> ApplicationID() const;
    Result<std::string> Scheme() const;    // lower-cased; empty when absent
    Result<std::string> Protocol() const;  // upper-cased; empty when absent
    Result<std::string> RemoteAddr() const;  // 4 or 16 raw bytes; empty when absent
    Result<std::optional<uint16_t>> RemotePort() const;
    Result<std::string> ServerAddr() const;
    Result<std::optional<uint16_t>> ServerPort() const;
    Result<uint64_t> StartTime() const;
    Result<std::string> Method() const;  // upper-cased; empty when absent
    Result<std::optional<int32_t>> ResponseStatus() const;
    Result<uint64_t> ResponseLength() const;
    Result<std::map<std::string, ValuePtr>> Tags() const;

    Result<std::vector<Entry>> Path() const;
    Result<Entry> PathWithIndex(const ValuePtr& index) const;
    Result<Entry> ActionName() const;
    Result<Entry> ActionExt() const;
    Result<KeyedEntries> Header() const;
    Result<KeyedEntries> Get() const;
    Result<Entry> Post() const;
    Result<Entry> URI() const;
    Result<KeyedEntries> ResponseHeaders() const;
    Result<Entry> ResponseBody() const;
    Result<Entry> HeaderWithKey(std::string_view name) const;
    Result<Entry> GetWithKey(std::string_view name) const;
    Result<Entry> ResponseHeaderWithKey(std::string_view name) const;

    // Walks of the request's entries.
    Result<EntryIterator> EntriesEx(const SectionFilter& filter) const;
    Result<EntryIterator> Entries() const;
    Result<Entry> EntryByPoint(const sreq::Point& point) const;
    Result<std::string> DumpEntriesToString() const;

    // Attacks and tail fields.
    AttackType AttackTypeGlobal() const;
    AttackType AttackTypeGlobalExperimental() const;
    AttackType AttackTypeLocal() const;
    AttackType AttackTypeLocalExperimental() const;
    AttackType AttackTypeCombined() const;
    std::vector<std::string> AttacksV2Names(std::string_view filter = "all") const;
    void ClearGroupedAttacks() const;
    void AddGroupedAttacks(const std::vector<ValuePtr>& items) const;
    Error AddCredStuffAttack(const sreq::Point& point, bool clear) const;
    Result<std::vector<CredStuffValue>> CredStuffData() const;
    Result<std::vector<ResponsePoint>> ResponsePoints() const;
    Result<std::optional<SessionInfo>> GetSessionInfo() const;

    Error RemoveSensitiveData(const Allowlist& allowlist) const;

    // The entry of one key of a map section; none past the field count or
    // when the field is absent.
    Result<Entry> entriesMapItemWithKey(size_t index, std::string_view section,
                                        const ValuePtr& key) const;

private:
    struct State;
    std::shared_ptr<State> st_;
    Error basicValidation() const;
};

inline Result<Request> NewRequest(std::string_view bytes) { return Request::New(bytes); }

inline StoredArg StoredArgOf(const Entry& e) { return StoredArgOf(e.DebugString()); }

}  // namespace sreq

#endif
