// The key registry of the custom ruleset: the 194 key names that the
// system knows, each with a fixed key id.  A ruleset file names its keys by
// small per-file codes (its legend); loading turns each code into one of
// these ids once, so that object types, messages and the operations of the
// types speak key ids only.
//
// Messages print a key as QUIVEN_TS_KEY_<name> (ts_key_name).
#ifndef TS_KEYS_H
#define TS_KEYS_H

#include <cstdint>

// Every key by id, in id order.
#define TS_KEY_LIST(X) \
    X(SELECTOR) /* 0 */ \
    X(SELECTOR_TYPE) /* 1 */ \
    X(SELECTOR_PARAMETER_NAME) /* 2 */ \
    X(SELECTOR_HASH_STORE) /* 3 */ \
    X(SELECTOR_REGEXP_STORE) /* 4 */ \
    X(SELECTOR_P_REGEXP_STORE) /* 5 */ \
    X(SELECTOR_OPTION_MATCH_FUNCTION) /* 6 */ \
    X(SELECTOR_OPTION_CASE_INSENSITIVE) /* 7 */ \
    X(SELECTOR_OPTION_MERGE_COUNT) /* 8 */ \
    X(SELECTOR_HASH_VALUES) /* 9 */ \
    X(SELECTOR_REGEXP_PAYLOAD) /* 10 */ \
    X(SELECTOR_P_REGEXPS_ACTIONS) /* 11 */ \
    X(ABSENT) /* 12 */ \
    X(SELECTOR_P_REGEXPS) /* 13 */ \
    X(P_REGEXP_SOURCE) /* 14 */ \
    X(P_REGEXP_SOURCES) /* 15 */ \
    X(P_REGEXP_DATA) /* 16 */ \
    X(ID) /* 17 */ \
    X(REF_SIMPLE) /* 18 */ \
    X(APPEND) /* 19 */ \
    X(REPLACE) /* 20 */ \
    X(RESPONSE_HEADERS) /* 21 */ \
    X(HEADERS_LIST) /* 22 */ \
    X(HEADER_NAME) /* 23 */ \
    X(HEADER_VALUE) /* 24 */ \
    X(HEADER_ACTION) /* 25 */ \
    X(LOMENTRY_REGEXP_INFOS) /* 26 */ \
    X(LOM_REGEXP_INFOS) /* 27 */ \
    X(ATTACK_TYPE) /* 28 */ \
    X(EXPERIMENTAL) /* 29 */ \
    X(CAPTURE_LENGTH) /* 30 */ \
    X(LOMENTRY_REGEXPS_LIST) /* 31 */ \
    X(LOMENTRY_REGEXP_REFS) /* 32 */ \
    X(EXPERIMENTAL_DETECT) /* 33 */ \
    X(EXPERIMENTAL_STAMPS) /* 34 */ \
    X(VEXADET_EXPERIMENTAL_CONTEXTS) /* 35 */ \
    X(EXPERIMENTAL_TYPES) /* 36 */ \
    X(LOM) /* 37 */ \
    X(TAGS) /* 38 */ \
    X(GETS) /* 39 */ \
    X(HEADERS) /* 40 */ \
    X(POST) /* 41 */ \
    X(PATHS) /* 42 */ \
    X(ACTION_NAME) /* 43 */ \
    X(ACTION_EXT) /* 44 */ \
    X(URI) /* 45 */ \
    X(RESP_HEADERS) /* 46 */ \
    X(RESP_BODY) /* 47 */ \
    X(REMOTE_ADDR) /* 48 */ \
    X(DATA_SIZE_LIMIT) /* 49 */ \
    X(TIME_OVERLIMIT_RESET) /* 50 */ \
    X(TIME_OVERLIMIT) /* 51 */ \
    X(TIME_OVERLIMIT_OTIME) /* 52 */ \
    X(TIME_OVERLIMIT_RESET_FLAG) /* 53 */ \
    X(TIME_OVERLIMIT_ATTACK_FLAG) /* 54 */ \
    X(RESPONSE_CONDS) /* 55 */ \
    X(RESPONSE_CONDS_ENABLE_PARSERS) /* 56 */ \
    X(RESPONSE_CONDS_LIMIT_PARSERS) /* 57 */ \
    X(RESPONSE_CONDS_LIMIT_SIZE) /* 58 */ \
    X(RESPONSE_CONDS_LIMIT_DEEP) /* 59 */ \
    X(RESPONSE_CONDS_LIMIT_DEPTH) /* 60 */ \
    X(RESPONSE_CONDS_LIMIT_CHANCE) /* 61 */ \
    X(CRED_STUFF_CONFIG) /* 62 */ \
    X(REGEXP_ID) /* 63 */ \
    X(HTML_RESP_CT_REGEXP) /* 64 */ \
    X(HTML_RESP_MAX_NVALUES_PER_KEY) /* 65 */ \
    X(LOMENTRY) /* 66 */ \
    X(LOMENTRY_HASH_PARAMETERS) /* 67 */ \
    X(LOMENTRY_ARRAY_PARAMETERS) /* 68 */ \
    X(NAME_DEF) /* 69 */ \
    X(VALUE_DEF) /* 70 */ \
    X(TYPE_DISABLED) /* 71 */ \
    X(TYPE_REQUIRED) /* 72 */ \
    X(MASKMASK) /* 73 */ \
    X(MASKRESULT) /* 74 */ \
    X(MIN_LENGTH) /* 75 */ \
    X(MAX_LENGTH) /* 76 */ \
    X(MIN_HEURDISTANCE) /* 77 */ \
    X(MAX_HEURDISTANCE) /* 78 */ \
    X(DISABLED_STAMPS) /* 79 */ \
    X(DISABLED_RESPONSE_STAMPS) /* 80 */ \
    X(LOMENTRY_REGEXPS) /* 81 */ \
    X(DISABLED_REGEXPS) /* 82 */ \
    X(STAMPS_LIST) /* 83 */ \
    X(BLOCK_MODE) /* 84 */ \
    X(BLOCK_MASK) /* 85 */ \
    X(VPATCH_MODE) /* 86 */ \
    X(VPATCH_MASK) /* 87 */ \
    X(DISABLED_MASK) /* 88 */ \
    X(SEC_APPLY) /* 89 */ \
    X(CASE_SENSITIVE) /* 90 */ \
    X(CRED_STUFF_TYPE) /* 91 */ \
    X(RESPONSE_POINT_TYPE) /* 92 */ \
    X(VEXADET_DISABLED_CONTEXTS) /* 93 */ \
    X(LOMENTRY_TYPES) /* 94 */ \
    X(DEFAULT_TYPE_DISABLED) /* 95 */ \
    X(TYPES_ARGS) /* 96 */ \
    X(BASE64) /* 97 */ \
    X(HTMLJS) /* 98 */ \
    X(FILE) /* 99 */ \
    X(PERCENT) /* 100 */ \
    X(URLENC) /* 101 */ \
    X(COOKIE) /* 102 */ \
    X(ARRAY) /* 103 */ \
    X(POLLUTION) /* 104 */ \
    X(HASH) /* 105 */ \
    X(GZIP) /* 106 */ \
    X(XML) /* 107 */ \
    X(XML_DTD) /* 108 */ \
    X(XML_PI) /* 109 */ \
    X(XML_DTD_ENTITY) /* 110 */ \
    X(XML_COMMENT) /* 111 */ \
    X(XML_ATTR) /* 112 */ \
    X(XML_TAG) /* 113 */ \
    X(XML_TAG_ARRAY) /* 114 */ \
    X(MULTIPART) /* 115 */ \
    X(CONTENT_DISPOSITION) /* 116 */ \
    X(JSON_DOC) /* 117 */ \
    X(JSON_OBJECT) /* 118 */ \
    X(JSON_ARRAY) /* 119 */ \
    X(VIEWSTATE) /* 120 */ \
    X(VIEWSTATE_ARRAY) /* 121 */ \
    X(VIEWSTATE_PAIR) /* 122 */ \
    X(VIEWSTATE_TRIPLET) /* 123 */ \
    X(VIEWSTATE_DICT) /* 124 */ \
    X(VIEWSTATE_DICT_KEY) /* 125 */ \
    X(VIEWSTATE_DICT_VALUE) /* 126 */ \
    X(VIEWSTATE_SPARSE_ARRAY) /* 127 */ \
    X(GRPC) /* 128 */ \
    X(PROTOBUF) /* 129 */ \
    X(PROTOBUF_VARINT) /* 130 */ \
    X(PROTOBUF_INT32) /* 131 */ \
    X(PROTOBUF_INT64) /* 132 */ \
    X(JWT) /* 133 */ \
    X(GQL) /* 134 */ \
    X(GQL_QUERY) /* 135 */ \
    X(GQL_MUTATION) /* 136 */ \
    X(GQL_SUBSCRIPTION) /* 137 */ \
    X(GQL_ALIAS) /* 138 */ \
    X(GQL_ARG) /* 139 */ \
    X(GQL_DIR) /* 140 */ \
    X(GQL_SPREAD) /* 141 */ \
    X(GQL_FRAGMENT) /* 142 */ \
    X(GQL_TYPE) /* 143 */ \
    X(GQL_INLINE) /* 144 */ \
    X(GQL_VAR) /* 145 */ \
    X(SELECTOR_LIST) /* 146 */ \
    X(RULES_LIST) /* 147 */ \
    X(RULE_CONDITIONS) /* 148 */ \
    X(CONDITION_ID) /* 149 */ \
    X(SELECTORS) /* 150 */ \
    X(LOMS) /* 151 */ \
    X(CONDITIONS_FOREST) /* 152 */ \
    X(TRAVERSE_ALL) /* 153 */ \
    X(TRAVERSE_SATISFIED) /* 154 */ \
    X(LEAF_LOM_ID) /* 155 */ \
    X(CONDITION_ID_TO_SELECTOR_ID_MAP) /* 156 */ \
    X(RATE_LIMIT_RATE) /* 157 */ \
    X(RATE_LIMIT_BURST) /* 158 */ \
    X(RATE_LIMIT_DELAY) /* 159 */ \
    X(RATE_LIMIT_SID_POINT) /* 160 */ \
    X(RATE_LIMIT_RSP_STATUS) /* 161 */ \
    X(RATE_LIMIT_SUFFIX) /* 162 */ \
    X(API_SPEC_POLICIES) /* 163 */ \
    X(SPEC_ID) /* 164 */ \
    X(TIMEOUT) /* 165 */ \
    X(MAX_REQ_SIZE) /* 166 */ \
    X(ENDPOINT_MODE) /* 167 */ \
    X(PARAM_MODE) /* 168 */ \
    X(VALUE_MODE) /* 169 */ \
    X(MISS_PARAM_MODE) /* 170 */ \
    X(MISS_AUTH_MODE) /* 171 */ \
    X(REQ_MODE) /* 172 */ \
    X(TIMEOUT_MODE) /* 173 */ \
    X(MAX_REQ_SIZE_MODE) /* 174 */ \
    X(GQL_LIMITS) /* 175 */ \
    X(GQL_ENABLED) /* 176 */ \
    X(GQL_DEPTH) /* 177 */ \
    X(GQL_VALUE_SIZE) /* 178 */ \
    X(GQL_ALIASES) /* 179 */ \
    X(GQL_DOC_SIZE) /* 180 */ \
    X(GQL_DOCS_PER_BATCH) /* 181 */ \
    X(GQL_INTROSPECTION) /* 182 */ \
    X(GQL_DEBUG) /* 183 */ \
    X(GQL_MODE) /* 184 */ \
    X(TYPE_ENABLED) /* 185 */ \
    X(SID_CONF) /* 186 */ \
    X(SID_RULE_ID) /* 187 */ \
    X(SID_POINT_INDEX) /* 188 */ \
    X(SID_POINT_INDEX_MAX) /* 189 */ \
    X(IS_REAL_IP) /* 190 */ \
    X(FILE_UPLOAD_POLICY) /* 191 */ \
    X(FILE_UPLOAD_SIZE_LIMIT) /* 192 */ \
    X(FILE_UPLOAD_SIZE_LIMIT_MODE) /* 193 */

enum ts_key_id : uint8_t {
#define TS_KEY_ENUM_(n) QUIVEN_TS_KEY_##n,
    TS_KEY_LIST(TS_KEY_ENUM_)
#undef TS_KEY_ENUM_
};

// Number of registered keys; also the id of every name that the registry
// lacks ("unregistered"), which only types that accept any key can use.
constexpr uint32_t TS_KEYS = 194;
constexpr uint8_t TS_KEY_UNREGISTERED = 194;
static_assert(QUIVEN_TS_KEY_FILE_UPLOAD_SIZE_LIMIT_MODE == TS_KEYS - 1);

// One row of a name table searched by ts_name_lookup.
struct ts_name_row {
    uint32_t len;
    const char *name;
    int32_t value;
};

// Binary search of a table sorted by name length, then by bytes: the row's
// value, or -1 when the name is not there.
int32_t ts_name_lookup(const ts_name_row *table, uint32_t rows, const char *name, uint64_t len);

// The registry id of a key name, or TS_KEY_UNREGISTERED.
uint8_t ts_key_lookup(const char *name, uint64_t len);

// "QUIVEN_TS_KEY_<name>" of a key id; "QUIVEN_TS_KEY_UNREGISTERED" for 194
// and above.
const char *ts_key_name(uint32_t key_id);

// Library start: sorts the registry for ts_key_lookup (ts_objtypes_init
// calls it).
void ts_keys_init();

#endif  // TS_KEYS_H
