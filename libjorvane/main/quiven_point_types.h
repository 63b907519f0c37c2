// Point types: the 66 numbered kinds of request point.  The number labels
// an entry and selects its parser; the points of the request stream carry
// each type's own stream number instead, so the two must never be mixed.
#ifndef QUIVEN_POINT_TYPES_H
#define QUIVEN_POINT_TYPES_H

#include <cstdint>

enum quiven_point_type_id : uint32_t {
    QUIVEN_PT_UNKNOWN = 0, QUIVEN_PT_HTTP_PACKET, QUIVEN_PT_HEADER, QUIVEN_PT_PATH,
    QUIVEN_PT_ACTION, QUIVEN_PT_MULTIPART, QUIVEN_PT_CONTENT_DISP, QUIVEN_PT_PERCENT,
    QUIVEN_PT_URLENC, QUIVEN_PT_BASE64, QUIVEN_PT_JSON_DOC, QUIVEN_PT_JSON_OBJ,
    QUIVEN_PT_JSON_ARRAY, QUIVEN_PT_DICT, QUIVEN_PT_COOKIE, QUIVEN_PT_GZIP,
    QUIVEN_PT_ZLIB, QUIVEN_PT_DEFLATE, QUIVEN_PT_BROTLI, QUIVEN_PT_XML,
    QUIVEN_PT_XML_DTD, QUIVEN_PT_XML_DTD_ENTITY, QUIVEN_PT_XML_PI, QUIVEN_PT_XML_ATTR,
    QUIVEN_PT_XML_TAG, QUIVEN_PT_XML_TAG_ARRAY, QUIVEN_PT_XML_COMMENT, QUIVEN_PT_FILE,
    QUIVEN_PT_VEXADET, QUIVEN_PT_VIEWSTATE, QUIVEN_PT_VIEWSTATE_ARRAY,
    QUIVEN_PT_VIEWSTATE_PAIR, QUIVEN_PT_VIEWSTATE_TRIPLET, QUIVEN_PT_VIEWSTATE_DICT,
    QUIVEN_PT_VIEWSTATE_DICT_KEY, QUIVEN_PT_VIEWSTATE_DICT_VALUE,
    QUIVEN_PT_VIEWSTATE_SPARSE_ARRAY, QUIVEN_PT_HTMLJS, QUIVEN_PT_GRPC,
    QUIVEN_PT_PROTOBUF, QUIVEN_PT_PROTOBUF_VARINT, QUIVEN_PT_PROTOBUF_INT32,
    QUIVEN_PT_PROTOBUF_INT64, QUIVEN_PT_URI, QUIVEN_PT_REMOTE_ADDR, QUIVEN_PT_GET,
    QUIVEN_PT_POST, QUIVEN_PT_ACTION_NAME, QUIVEN_PT_ACTION_EXT, QUIVEN_PT_ARRAY,
    QUIVEN_PT_POLLUTION, QUIVEN_PT_RESPONSE_HEADERS, QUIVEN_PT_RESPONSE_BODY,
    QUIVEN_PT_JWT, QUIVEN_PT_GQL, QUIVEN_PT_GQL_QUERY, QUIVEN_PT_GQL_MUTATION,
    QUIVEN_PT_GQL_SUBSCRIPTION, QUIVEN_PT_GQL_ALIAS, QUIVEN_PT_GQL_ARG,
    QUIVEN_PT_GQL_DIR, QUIVEN_PT_GQL_SPREAD, QUIVEN_PT_GQL_FRAGMENT,
    QUIVEN_PT_GQL_TYPE, QUIVEN_PT_GQL_INLINE, QUIVEN_PT_GQL_VAR,
    QUIVEN_PT_COUNT  // 66: arrays indexed by point type have this many slots
};

// Bit 0 of quiven_point_type::flags: an element of this type carries
// neither a key nor an index (a decoding step or a single value).
#define QUIVEN_PT_FLAG_KEYLESS 0x1u

struct quiven_point_type {
    uint64_t name_len;
    const char *name;
    uint64_t key_name_len;
    const char *key_name;  // name + "_name": the element addressing a key
    uint32_t stream_id;    // number in the points of the request stream
    uint8_t flags;
};

struct quiven_point_type_lookup {
    uint32_t type;  // 0 when not found ("unknown" is also 0)
    bool keyless;
};

extern const quiven_point_type quiven_point_types[QUIVEN_PT_COUNT];

// The row of a point type number, or null above 65.
const quiven_point_type *quiven_point_type_name(uint32_t type);
// Exact, case-sensitive lookup of a name; {0, false} when no row has it.
quiven_point_type_lookup quiven_point_type_by_name(const char *name);

#endif  // QUIVEN_POINT_TYPES_H
