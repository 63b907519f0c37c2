// Point-type, attack-type and version tables (tables.h).
#include "serializedrequest/tables.h"

#include <array>
#include <string>
#include <unordered_map>

namespace sreq {
namespace {

// Short forms that keep the rows of the table below on one line.
constexpr TypeFormat S = TypeFormat::Simple, K = TypeFormat::Key, A = TypeFormat::Array;

// The second column is the ID and must be unique, because by_id holds one pointer for an ID and a
// later row would replace an earlier one. Row order doesn't matter to the lookups. The IDs have
// gaps, 16 and 41 to 45, and those numbers must stay unknown to TypeByID.
constexpr TypeInfo kPointTypes[] = {
    {"base64", 0, S, true, 28, false},
    {"multipart", 1, K, true, 48, false},
    {"json", 2, K, false, 50, false},
    {"hash", 3, K, false, 92, false},
    {"array", 4, A, false, 90, false},
    {"pollution", 5, S, false, 1, false},
    {"cookie", 6, K, true, 30, false},
    {"form_urlencoded", 7, K, true, 40, false},
    {"gzip", 8, S, true, 38, false},
    {"xml", 9, S, true, 67, false},
    {"xml_attr", 10, K, false, 61, false},
    {"xml_pi", 11, A, false, 66, false},
    {"xml_dtd_entity", 12, A, false, 64, false},
    {"xml_dtd", 13, S, false, 65, false},
    {"xml_tag", 14, K, false, 62, false},
    {"xml_tag_array", 15, A, false, 63, false},
    {"xml_comment", 17, A, false, 60, false},
    {"header", 18, K, false, 70, false},
    {"file", 19, S, false, 46, false},
    {"percent", 20, S, true, 32, false},
    {"content_disp", 21, K, false, 42, false},
    {"json_doc", 22, S, true, 56, false},
    {"json_obj", 23, K, false, 54, false},
    {"json_array", 24, A, false, 52, false},
    {"viewstate", 25, S, true, 88, true},
    {"viewstate_array", 26, A, false, 86, true},
    {"viewstate_pair", 27, A, false, 85, true},
    {"viewstate_triplet", 28, A, false, 84, true},
    {"viewstate_dict", 29, K, false, 82, true},
    {"viewstate_dict_key", 30, S, false, 81, true},
    {"viewstate_dict_value", 31, S, false, 80, true},
    {"viewstate_sparse_array", 32, K, false, 87, true},
    {"htmljs", 33, S, true, 28, true},
    {"uri", 34, S, false, 72, false},
    {"get", 35, K, false, 44, false},
    {"post", 36, S, false, 76, false},
    {"action_name", 37, S, false, 78, false},
    {"action_ext", 38, S, false, 74, false},
    {"path", 39, A, false, 36, false},
    {"route", 40, S, false, 71, false},
    {"grpc", 46, A, true, 59, false},
    {"protobuf", 47, K, true, 58, false},
    {"protobuf_int32", 48, S, false, 57, false},
    {"protobuf_int64", 49, S, false, 57, false},
    {"protobuf_varint", 50, S, false, 57, false},
    {"jwt", 51, K, true, 91, false},
    {"remote_addr", 52, S, false, 72, false},
    {"response_header", 53, K, false, 70, false},
    {"response_body", 54, S, false, 76, false},
    {"gql", 55, S, true, 89, false},
    {"gql_query", 56, K, false, 89, false},
    {"gql_mutation", 57, K, false, 89, false},
    {"gql_subscription", 58, K, false, 89, false},
    {"gql_alias", 59, S, false, 89, false},
    {"gql_arg", 60, S, false, 89, false},
    {"gql_dir", 61, K, false, 89, false},
    {"gql_spread", 62, K, false, 89, false},
    {"gql_fragment", 63, K, false, 89, false},
    {"gql_type", 64, K, false, 89, false},
    {"gql_inline", 65, S, false, 89, false},
    {"gql_var", 66, K, false, 89, false},
};

// A row's position must equal its ID, since AttackByID indexes the table directly. That is why
// unused0 holds place 23: without it credential_stuffing would move from 24 to 23 and the later
// rows would shift too. New attacks go at the end.
constexpr AttackInfo kAttackTypes[] = {
    {"warn", 0},
    {"xss", 1},
    {"sqli", 2},
    {"rce", 3},
    {"xxe", 4},
    {"ptrav", 5},
    {"crlf", 6},
    {"redir", 7},
    {"nosqli", 8},
    {"infoleak", 9},
    {"brute", 10},
    {"dirbust", 11},
    {"marker", 12},
    {"ldapi", 13},
    {"scanner", 14},
    {"bot", 15},
    {"bola", 16},
    {"mass_assignment", 17},
    {"apileak", 18},
    {"ssrf", 19},
    {"blocked_source", 20},
    {"api_abuse", 21},
    {"vectors", 22},
    {"unused0", 23},
    {"credential_stuffing", 24},
    {"ssi", 25},
    {"mail_injection", 26},
    {"ssti", 27},
    {"invalid_xml", 28},
    {"overlimit_res", 29},
    {"data_bomb", 30},
    {"vpatch", 31},
    {"undefined_endpoint", 32},
    {"undefined_parameter", 33},
    {"missing_auth", 34},
    {"missing_parameter", 35},
    {"invalid_parameter_value", 36},
    {"invalid_request", 37},
    {"processing_overlimit", 38},
    {"gql_depth", 39},
    {"gql_value_size", 40},
    {"gql_aliases", 41},
    {"gql_doc_size", 42},
    {"gql_docs_per_batch", 43},
    {"gql_introspection", 44},
    {"gql_debug", 45},
    {"account_takeover", 46},
    {"security_crawlers", 47},
    {"scraping", 48},
    {"rate_limit", 49},
    {"enum", 50},
    {"file_upload_violation", 51},
    {"resource_consumption", 52},
    {"session_anomaly", 53},
    {"query_anomaly", 54},
    {"ai_attack", 55},
};

// Version that the first element of kFieldCounts stands for; the two must change together.
constexpr uint64_t kMinVersion = 9;
// Indexed by version minus kMinVersion: version 14 is element 5 and has 37 fields. A new version
// is supported by appending its count.
constexpr size_t kFieldCounts[] = {29, 31, 33, 33, 35, 37, 37, 38, 39};  // versions 9..17
// One entry layout is used for the whole supported version range.
constexpr size_t kEntryFieldCount = 10;

// Derived lookups, built once at first use (thread-safe static init).
struct Lookups {
    // The size is the highest ID, 66, plus one. The constructor indexes without a check, so a type
    // with a larger ID needs a larger array. The braces set the gaps to null.
    std::array<const TypeInfo*, 67> by_id{};
    // The keys are owned strings, while the pointers lead into the static table and stay valid as
    // long as the program runs.
    std::unordered_map<std::string, const TypeInfo*> by_alias, by_name;

    Lookups() {
        for (const TypeInfo& t : kPointTypes) by_id[t.ID] = &t;
        // Simple types take no key or index, so they get no alias: "header" yields "header_all",
        // but "uri_all" is not found.
        for (const TypeInfo& t : kPointTypes)
            if (t.Format != TypeFormat::Simple) by_alias[std::string(t.Name) + "_all"] = &t;
        for (const TypeInfo& t : kPointTypes) by_name[std::string(t.Name)] = &t;
    }
};

const Lookups& lookups() {
    // Built on the first call and const afterwards, so concurrent readers need no lock.
    static const Lookups l;
    return l;
}

const TypeInfo* find(const std::unordered_map<std::string, const TypeInfo*>& m, std::string_view k) {
    // The map is keyed by std::string, so the view is copied for the search. A miss must not
    // insert, hence find and not operator[].
    auto it = m.find(std::string(k));
    return it == m.end() ? nullptr : it->second;
}

}  // namespace

std::span<const TypeInfo> PointTypes() { return kPointTypes; }

const TypeInfo* TypeByID(uint64_t id) {
    const auto& by_id = lookups().by_id;
    // Null has two sources: an ID past the array, such as 67, and a gap inside it, such as 16.
    // Callers must test the result.
    return id < by_id.size() ? by_id[id] : nullptr;
}

// Takes the plain name; "header" is found here and "header_all" is not.
const TypeInfo* TypeByName(std::string_view name) { return find(lookups().by_name, name); }
// Takes the alias with its ending; "header_all" is found here and "header" is not.
const TypeInfo* TypeByAlias(std::string_view alias) { return find(lookups().by_alias, alias); }

std::span<const AttackInfo> AttackTypes() { return kAttackTypes; }

const AttackInfo* AttackByID(int64_t id) {
    // The size is cast to signed for the comparison, and negative IDs are refused before the value
    // is used as an index.
    if (id < 0 || id >= static_cast<int64_t>(std::size(kAttackTypes))) return nullptr;
    return &kAttackTypes[id];
}

std::optional<size_t> FieldCountForVersion(uint64_t version) {
    // The lower bound is tested first because the unsigned subtraction would wrap for a smaller
    // version. Version 17 gives index 8, the last one, and 18 gives 9 and is refused.
    if (version < kMinVersion || version - kMinVersion >= std::size(kFieldCounts)) return std::nullopt;
    return kFieldCounts[version - kMinVersion];
}

std::optional<size_t> EntryFieldCountForVersion(uint64_t version) {
    // The version serves only as a gate here: unknown ones yield no count, known ones share the
    // same number.
    if (!FieldCountForVersion(version)) return std::nullopt;
    return kEntryFieldCount;
}

}  // namespace sreq
