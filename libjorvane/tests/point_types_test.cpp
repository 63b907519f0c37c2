// Point types: every row against the table, and both lookups.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "main/quiven_point_types.h"

namespace {

// The expected values of one point type. keyless stands for the whole flags word:
// QUIVEN_PT_FLAG_KEYLESS when true, 0 when false.
struct Row {
    const char *name;
    uint32_t stream_id;
    bool keyless;
};

// Index = point type number.
const Row kRows[] = {
    {"unknown", 4294967295u, true}, {"http_packet", 40, true}, {"header", 18, false},
    {"path", 39, false}, {"action", 41, true}, {"multipart", 1, false},
    {"content_disp", 21, false}, {"percent", 20, true}, {"urlenc", 7, false},
    {"base64", 0, true}, {"json_doc", 22, true}, {"json_obj", 23, false},
    {"json_array", 24, false}, {"dict", 3, false}, {"cookie", 6, false},
    {"gzip", 8, true}, {"zlib", 42, true}, {"deflate", 43, true},
    {"brotli", 44, true}, {"xml", 9, true}, {"xml_dtd", 13, true},
    {"xml_dtd_entity", 12, false}, {"xml_pi", 11, false}, {"xml_attr", 10, false},
    {"xml_tag", 14, false}, {"xml_tag_array", 15, false}, {"xml_comment", 17, false},
    {"file", 19, true}, {"vexadet", 45, false}, {"viewstate", 25, true},
    {"viewstate_array", 26, false}, {"viewstate_pair", 27, false},
    {"viewstate_triplet", 28, false}, {"viewstate_dict", 29, false},
    {"viewstate_dict_key", 30, true}, {"viewstate_dict_value", 31, true},
    {"viewstate_sparse_array", 32, false}, {"htmljs", 33, true}, {"grpc", 46, false},
    {"protobuf", 47, false}, {"protobuf_varint", 50, true}, {"protobuf_int32", 48, true},
    {"protobuf_int64", 49, true}, {"uri", 34, true}, {"remote_addr", 52, true},
    {"get", 35, false}, {"post", 36, true}, {"action_name", 37, true},
    {"action_ext", 38, true}, {"array", 4, false}, {"pollution", 5, true},
    {"response_headers", 53, false}, {"response_body", 54, true}, {"jwt", 51, false},
    {"gql", 55, true}, {"gql_query", 56, false}, {"gql_mutation", 57, false},
    {"gql_subscription", 58, false}, {"gql_alias", 59, true}, {"gql_arg", 60, true},
    {"gql_dir", 61, false}, {"gql_spread", 62, false}, {"gql_fragment", 63, false},
    {"gql_type", 64, false}, {"gql_inline", 65, true}, {"gql_var", 66, false},
};
// The tests index kRows with numbers up to QUIVEN_PT_COUNT - 1. A type added to or removed from
// the enumeration without its row here stops the build, though swapped rows are left for the first
// test to find.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == QUIVEN_PT_COUNT);

TEST(PointTypes, EveryRowMatchesTheTable)
{
    for (uint32_t i = 0; i < QUIVEN_PT_COUNT; i++) {
        const quiven_point_type *pt = quiven_point_type_name(i);
        // ASSERT rather than EXPECT, because the checks below read through the pointer.
        ASSERT_NE(pt, nullptr) << i;
        EXPECT_STREQ(pt->name, kRows[i].name) << i;
        // The table stores lengths next to its strings, so both are compared with strlen in case a
        // string was edited without its length.
        EXPECT_EQ(pt->name_len, strlen(kRows[i].name)) << i;
        EXPECT_EQ(std::string(pt->key_name), std::string(kRows[i].name) + "_name") << i;
        EXPECT_EQ(pt->key_name_len, strlen(pt->key_name)) << i;
        EXPECT_EQ(pt->stream_id, kRows[i].stream_id) << i;
        EXPECT_EQ(pt->flags, kRows[i].keyless ? QUIVEN_PT_FLAG_KEYLESS : 0u) << i;
    }
    // The suffix is added even when the name already ends in "_name".
    EXPECT_STREQ(quiven_point_type_name(47)->key_name, "action_name_name");
}

// Numbers 0 to 66 are 67 values; without 2 and 16 that leaves 65, one for each type but type 0. A
// set as large as that count proves that no two types share a number.
TEST(PointTypes, StreamNumbersAreZeroTo66WithoutTwoAndSixteen)
{
    std::set<uint32_t> ids;
    // Starts at 1 because type 0 has UINT32_MAX in place of a stream number.
    for (uint32_t i = 1; i < QUIVEN_PT_COUNT; i++)
        ids.insert(quiven_point_type_name(i)->stream_id);
    EXPECT_EQ(ids.size(), QUIVEN_PT_COUNT - 1u);
    for (uint32_t id = 0; id <= 66; id++)
        EXPECT_EQ(ids.count(id), (id == 2 || id == 16) ? 0u : 1u) << id;
}

// 65 is the last type and 66 the first number past the end, so a bound that is off by one fails on
// one side or the other.
TEST(PointTypes, LookupByNumberOutOfRange)
{
    EXPECT_STREQ(quiven_point_type_name(65)->name, "gql_var");
    for (uint32_t n : {66u, 67u, 1000u, UINT32_MAX})
        EXPECT_EQ(quiven_point_type_name(n), nullptr) << n;
}

// A failed lookup returns type 0, the same as "unknown", and just keyless tells them apart: true
// for the real name, false for a miss. The misses cover another letter case, the empty string, a
// key name, and names one character shorter or longer than a real one.
TEST(PointTypes, LookupByName)
{
    const struct { const char *name; uint32_t type; bool keyless; } cases[] = {
        {"unknown", 0, true},      {"header", 2, false},   {"base64", 9, true},
        {"action_name", 47, true}, {"gql_var", 65, false}, {"json_obj", 11, false},
        // not names of the table
        {"headers", 0, false},     {"", 0, false},         {"Header", 0, false},
        {"header_name", 0, false}, {"gql_va", 0, false},   {"gql_varx", 0, false},
    };
    for (const auto &c : cases) {
        quiven_point_type_lookup r = quiven_point_type_by_name(c.name);
        EXPECT_EQ(r.type, c.type) << c.name;
        EXPECT_EQ(r.keyless, c.keyless) << c.name;
    }
    // For index 0 this loop cannot tell a hit from a miss, as both give type 0; the "unknown" row
    // above settles that through keyless.
    for (uint32_t i = 0; i < QUIVEN_PT_COUNT; i++)
        EXPECT_EQ(quiven_point_type_by_name(kRows[i].name).type, i) << kRows[i].name;
}

}  // namespace
