// Settings of the custom ruleset that leave the analysis library: response
// header instructions (HEADERS, HEADER), the rate limit of a rule entry's
// point (RATE_LIMIT_SID_POINT), session-identifier settings (SID_CONF_ARRAY,
// SID_CONF) and the upload size policy (FILE_UPLOAD).
//
// Header instructions: u32 count, then count records of four fields (name,
// lower-case name, value: heap strings, the value -1 when absent; action).
// Header names must be HTTP tokens and no name or value may hold CR, LF or
// NUL: the web-server module copies them into responses as they are.
#ifndef TS_SETTINGS_H
#define TS_SETTINGS_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_heap.h"

struct ts_object;
struct quiven_ts_loader;

constexpr uint8_t TS_HEADER_REMOVE = 0;
constexpr uint8_t TS_HEADER_REPLACE = 1;
constexpr uint8_t TS_HEADER_APPEND = 2;

struct quiven_ts_header {
    int64_t name;
    int64_t name_locase;
    int64_t value;
    uint8_t action;
    uint8_t pad[7];
};
static_assert(sizeof(quiven_ts_header) == 32);

struct quiven_ts_headers {
    uint32_t count;
    uint32_t pad;
    quiven_ts_header headers[];
};
static_assert(sizeof(quiven_ts_headers) == 8);

struct quiven_ts_rate_limit {
    int32_t rate;
    int32_t burst;
    int32_t delay;
    int16_t rsp_status;
    uint16_t pad;
    int64_t suffix;
};
static_assert(sizeof(quiven_ts_rate_limit) == 24);

struct quiven_ts_sid_conf {
    uint32_t rule_id;
    uint32_t point_index;
    uint32_t point_index_max;
};

constexpr uint32_t TS_UPLOAD_MODE_OFF = 0;
constexpr uint32_t TS_UPLOAD_MODE_DEFAULT = 1;
constexpr uint32_t TS_UPLOAD_MODE_MONITORING = 2;
constexpr uint32_t TS_UPLOAD_MODE_BLOCK = 3;

struct quiven_ts_file_upload {
    uint64_t size_limit;
    uint32_t mode;
    uint32_t pad;
};
static_assert(sizeof(quiven_ts_file_upload) == 16);

// The instructions an active rule set collects from the rules that apply:
// pointers to records of the ruleset heap, in order.
struct quiven_ts_header_refs {
    uint32_t count;
    const quiven_ts_header *const *items;
};

int ts_objtype_headers_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_header_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_rate_limit_sid_point_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_sid_conf_array_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_sid_conf_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_file_upload_policy_onload(ts_object *obj, quiven_ts_loader *loader);

// A word-valued setting: the index of the first word that `value` (len
// bytes, not empty) matches without regard to case over its own length,
// or -1.
int ts_word_match(const char *value, uint32_t len, const char *const *words, uint32_t nwords);

#endif  // TS_SETTINGS_H
