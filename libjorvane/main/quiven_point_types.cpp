// The constant point-type table and its two lookups.

#include "main/quiven_point_types.h"

#include <cstring>

// Keeps one constant row per point type, at the index equal to its enum number, and answers
// lookups by number and by name from that table. Both lookups just read it, so they share no
// mutable state. PT needs string literals, because sizeof counts their bytes and the "_name"
// suffix is joined by literal concatenation.
#define PT(n, sid, fl) \
    { sizeof(n) - 1, n, sizeof(n "_name") - 1, n "_name", sid, fl }
#define K QUIVEN_PT_FLAG_KEYLESS

// Rows are positional and must stay in enum order: "path" is the fourth row and QUIVEN_PT_PATH is
// 3, while 39 is its separate stream number. PT("path", 39, 0) expands to the lengths 4 and 9 for
// "path" and "path_name".
const quiven_point_type quiven_point_types[QUIVEN_PT_COUNT] = {
    PT("unknown", 0xFFFFFFFFu, K),
    PT("http_packet", 40, K),
    PT("header", 18, 0),
    PT("path", 39, 0),
    PT("action", 41, K),
    PT("multipart", 1, 0),
    PT("content_disp", 21, 0),
    PT("percent", 20, K),
    PT("urlenc", 7, 0),
    PT("base64", 0, K),
    PT("json_doc", 22, K),
    PT("json_obj", 23, 0),
    PT("json_array", 24, 0),
    PT("dict", 3, 0),
    PT("cookie", 6, 0),
    PT("gzip", 8, K),
    PT("zlib", 42, K),
    PT("deflate", 43, K),
    PT("brotli", 44, K),
    PT("xml", 9, K),
    PT("xml_dtd", 13, K),
    PT("xml_dtd_entity", 12, 0),
    PT("xml_pi", 11, 0),
    PT("xml_attr", 10, 0),
    PT("xml_tag", 14, 0),
    PT("xml_tag_array", 15, 0),
    PT("xml_comment", 17, 0),
    PT("file", 19, K),
    PT("vexadet", 45, 0),
    PT("viewstate", 25, K),
    PT("viewstate_array", 26, 0),
    PT("viewstate_pair", 27, 0),
    PT("viewstate_triplet", 28, 0),
    PT("viewstate_dict", 29, 0),
    PT("viewstate_dict_key", 30, K),
    PT("viewstate_dict_value", 31, K),
    PT("viewstate_sparse_array", 32, 0),
    PT("htmljs", 33, K),
    PT("grpc", 46, 0),
    PT("protobuf", 47, 0),
    PT("protobuf_varint", 50, K),
    PT("protobuf_int32", 48, K),
    PT("protobuf_int64", 49, K),
    PT("uri", 34, K),
    PT("remote_addr", 52, K),
    PT("get", 35, 0),
    PT("post", 36, K),
    PT("action_name", 37, K),
    PT("action_ext", 38, K),
    PT("array", 4, 0),
    PT("pollution", 5, K),
    PT("response_headers", 53, 0),
    PT("response_body", 54, K),
    PT("jwt", 51, 0),
    PT("gql", 55, K),
    PT("gql_query", 56, 0),
    PT("gql_mutation", 57, 0),
    PT("gql_subscription", 58, 0),
    PT("gql_alias", 59, K),
    PT("gql_arg", 60, K),
    PT("gql_dir", 61, 0),
    PT("gql_spread", 62, 0),
    PT("gql_fragment", 63, 0),
    PT("gql_type", 64, 0),
    PT("gql_inline", 65, K),
    PT("gql_var", 66, 0),
};

#undef PT
#undef K

const quiven_point_type *quiven_point_type_name(uint32_t type)
{
    // The range test runs first, so 66 and above return null before the table is indexed.
    if (type >= QUIVEN_PT_COUNT || quiven_point_types[type].name == nullptr)
        return nullptr;
    return &quiven_point_types[type];
}

quiven_point_type_lookup quiven_point_type_by_name(const char *name)
{
    if (name != nullptr) {
        for (uint32_t i = 0; i < QUIVEN_PT_COUNT; i++) {
            // A search for "unknown" gives {0, true}, because its row is keyless, whereas a miss
            // gives {0, false}.
            if (strcmp(quiven_point_types[i].name, name) == 0)
                return {i, (quiven_point_types[i].flags & QUIVEN_PT_FLAG_KEYLESS) != 0};
        }
    }
    return {0, false};
}
