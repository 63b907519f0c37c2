// Location rule sets of the custom ruleset (LOM): what applies to the
// requests of one location: a rule entry per request part, tags, the time
// limit, response conditions, GraphQL limits and the policies that live in
// the set; and the readers the flow engine uses on a selected set.
//
// Location rule set (136 bytes, every field 8 bytes):
//
//   off  field                              default
//     0  data size limit (signed)           -1 (none)
//     8  HTML response values per key        0
//    16  time-limit reset (first byte)       0
//    24  tags (hash map name -> raw value)  -1
//    32  response header instructions       -1
//    40  HTML content-type scanner          -1
//    48  request parts (rule entry)         set
//    56  action name (rule entry)           -1
//    64  action extension (rule entry)      -1
//    72  disabled response stamps           -1
//    80  time limit                         -1
//    88  response conditions                -1
//    96  credential-stuffing expressions    -1
//   104  specification policies             -1
//   112  rule conditions (id list)           0
//   120  GraphQL limits                     -1
//   128  upload policy                      -1
//
// The request-parts entry's types map holds point type 1 (http_packet)
// pointing at a type record whose members are an array map by request
// part: 0 uri, 1 path, 2 query, 3 headers, 4 body, 5 response headers, 6
// response body, 7 remote address.
#ifndef TS_LOM_H
#define TS_LOM_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_heap.h"

struct ts_object;
struct quiven_ts_loader;

struct quiven_ts_lom {
    int64_t data_size_limit;
    uint64_t html_resp_max_nvalues;
    uint8_t time_overlimit_reset;
    uint8_t pad[7];
    int64_t tags;
    int64_t response_headers;
    int64_t html_resp_ct_regexp;
    int64_t request_parts;
    int64_t action_name;
    int64_t action_ext;
    int64_t disabled_response_stamps;
    int64_t time_limit;
    int64_t response_conds;
    int64_t cred_stuff;
    int64_t spec_policies;
    int64_t rule_conditions;
    int64_t gql_limits;
    int64_t file_upload;
};
static_assert(sizeof(quiven_ts_lom) == 136);
static_assert(offsetof(quiven_ts_lom, request_parts) == 48);
static_assert(offsetof(quiven_ts_lom, file_upload) == 128);

// Request parts.
enum ts_request_part : uint32_t {
    TS_PART_URI = 0,
    TS_PART_PATH = 1,
    TS_PART_QUERY = 2,
    TS_PART_HEADERS = 3,
    TS_PART_BODY = 4,
    TS_PART_RESP_HEADERS = 5,
    TS_PART_RESP_BODY = 6,
    TS_PART_REMOTE_ADDR = 7,
};
constexpr uint32_t TS_REQUEST_PARTS = 8;

// Time limit: action 0 reset (also marks the second attack mask), 1 attack,
// 2 none; the limit in seconds and nanoseconds.
constexpr int32_t TS_TIME_LIMIT_RESET = 0;
constexpr int32_t TS_TIME_LIMIT_ATTACK = 1;
constexpr int32_t TS_TIME_LIMIT_NONE = 2;
struct quiven_ts_time_overlimit {
    int32_t action;
    int32_t pad;
    int64_t sec;
    int64_t nsec;
};
static_assert(sizeof(quiven_ts_time_overlimit) == 24);

struct quiven_ts_response_conds {
    uint8_t enable_parsers;
    uint8_t pad[7];
    uint64_t parser_types[2];  // bit t % 64 of word t / 64: point type t
    uint32_t nesting_limit;
    uint32_t pad2;
    uint64_t size_limit;
    double chance;
};
static_assert(sizeof(quiven_ts_response_conds) == 48);

constexpr uint32_t TS_GQL_MODE_OFF = 0;
constexpr uint32_t TS_GQL_MODE_DEFAULT = 1;
constexpr uint32_t TS_GQL_MODE_MONITORING = 2;
constexpr uint32_t TS_GQL_MODE_BLOCK = 3;
constexpr uint8_t TS_GQL_INTROSPECTION = 0x1;
constexpr uint8_t TS_GQL_DEBUG = 0x2;
// A limit given as nil: none.
constexpr uint32_t TS_GQL_NO_LIMIT = UINT32_MAX;

struct quiven_ts_gql_limits {
    uint32_t depth;
    uint32_t value_size;
    uint32_t aliases;
    uint32_t doc_size;
    uint32_t docs_per_batch;
    uint32_t mode;
    uint8_t flags;
    uint8_t pad[3];
};
static_assert(sizeof(quiven_ts_gql_limits) == 28);

struct quiven_ts_node;
// The GQL_LIMITS record of a selected location rule set, or null.
const quiven_ts_gql_limits *quiven_ts_node_gql_limits(const quiven_heap *heap,
                                                      const quiven_ts_node *node);

int ts_objtype_lom_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_tags_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_time_overlimit_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_response_conds_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_gql_limits_onload(ts_object *obj, quiven_ts_loader *loader);

// After the load: marks the rule entries of every rule set's request parts
// that have an entry reporting its point in responses below them.  0 or -1.
int ts_request_parts_pass(quiven_ts_loader *loader);

// The response-condition defaults: parsers off, every parser type, nesting
// 65535, 4294967295 bytes, chance 1.
void quiven_ts_response_conds_default(quiven_ts_response_conds *out);
// The conditions of the rule set at lom: -1 without a heap or for offset
// -1; else 0 with the set's record, or the defaults when it has none.
int quiven_ts_response_conds_get(const quiven_heap *heap, int64_t lom, quiven_ts_response_conds *out);

// The flow's view of response conditions: the parsers switch, the parser
// types and the nesting limit (capped at INT32_MAX).
struct quiven_rspfull_settings;
void quiven_ts_rspfull_from_conds(const quiven_ts_response_conds *conds, quiven_rspfull_settings *out);

// What the response analysis reads of a location rule set at lom (first
// layout); each answers "none" for offset -1 and for records that do not
// lie within the heap.
// Whether the set has rules for a request part of the response (5 headers,
// 6 body): the part's rule entry under the http_packet type of the set's
// request parts carries a response point or has one below it.
bool quiven_ts_lom_part_has_rules(const quiven_heap *heap, int64_t lom, uint32_t part);
// The HTML content-type scanner image (u64 size, then the bytes), or null.
const char *quiven_ts_lom_html_ct_regexp(const quiven_heap *heap, int64_t lom);
// The disabled response stamps, or null.
struct quiven_ts_stamps;
const quiven_ts_stamps *quiven_ts_lom_disabled_response_stamps(const quiven_heap *heap, int64_t lom);

inline const quiven_ts_lom *quiven_ts_lom_at(const quiven_heap *heap, int64_t off)
{
    return reinterpret_cast<const quiven_ts_lom *>(quiven_heap_span(heap, off, sizeof(quiven_ts_lom)));
}

#endif  // TS_LOM_H
