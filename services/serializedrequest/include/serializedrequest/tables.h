// The fixed tables of the request stream: point types, attack types,
// versions.
//
// Points and attack types travel as numbers; these tables give them names
// and properties.  They are constant data built at first use and only read
// afterwards, so any number of threads may look them up.
//
// Point types: 61 rows numbered 0 to 66 (16 and 41-45 have no row).  Every
// row of format Key or Array also answers to its name followed by "_all"
// (an alias standing for every key or index of its type); the alias is
// found only through TypeByAlias, never through TypeByName.
#ifndef SERIALIZEDREQUEST_TABLES_H
#define SERIALIZEDREQUEST_TABLES_H

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sreq {

// How an element of a point type is addressed, and how its section or
// value-type content is laid out.
enum class TypeFormat : int {
    Simple = 1,  // no key; a single entry
    Key = 2,     // a text key; a map from key to entry
    Array = 3,   // an index; a list of entries
};

struct TypeInfo {
    std::string_view Name;
    uint64_t ID;
    TypeFormat Format;
    bool Parser;     // produced by a content parser of the analysis library
    int Rating;      // fixed weight of the type
    bool Immutable;  // written as the third member of the stream form of a point
};

std::span<const TypeInfo> PointTypes();
const TypeInfo* TypeByID(uint64_t id);
const TypeInfo* TypeByName(std::string_view name);
const TypeInfo* TypeByAlias(std::string_view alias);  // "header_all" -> header

// A mask of attack types: bit n stands for the attack type numbered n.
using AttackType = uint64_t;

struct AttackInfo {
    std::string_view Name;
    int ID;
};

std::span<const AttackInfo> AttackTypes();  // 56 rows, numbers 0 to 55
const AttackInfo* AttackByID(int64_t id);

inline constexpr int kAttackCredentialStuffing = 24;

// Top-level field count of a stream version (9 to 17), and the member
// count of each part of an entry; none for a version without a row.
std::optional<size_t> FieldCountForVersion(uint64_t version);
std::optional<size_t> EntryFieldCountForVersion(uint64_t version);

}  // namespace sreq

#endif
