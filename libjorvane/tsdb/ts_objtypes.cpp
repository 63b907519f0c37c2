// The object-type table of the custom ruleset and the operations of the
// container's own types: the two roots, ACTION, STAMPS_OBJECT, the four id
// lists and the common ref.

#include "tsdb/ts_objtypes.h"

#include <msgpuck.h>

#include <cstring>
#include <initializer_list>
#include <new>
#include <set>
#include <string>

#include "core/quiven_heap.h"
#include "quiven.h"
#include "tsdb/ts_loader.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_mem.h"
#include "tsdb/ts_policies.h"
#include "tsdb/ts_records.h"
#include "tsdb/ts_regexps.h"
#include "tsdb/ts_selectors.h"
#include "tsdb/ts_settings.h"

namespace {

// Builds one table row at compile time, which the constinit table below depends on. The two key
// lists become flag bits in the keys array, indexed by key id, so a lookup needs no search. The
// three operations may be null, as in row 0.
constexpr ts_objtype ts_row(const char *name, bool any_key, std::initializer_list<ts_key_id> allowed,
                            std::initializer_list<ts_key_id> required, ts_onload_fn onload,
                            ts_onload_fn onready, ts_ref_fn ref)
{
    // Value-initialisation zeroes the key flags and also the range and count fields, which ts_row
    // leaves alone and ts_objtypes_derive fills in later.
    ts_objtype t{};
    t.any_key = any_key;
    t.name = name;
    // std::char_traits length can run in a constant expression, which the standard does not
    // promise for strlen.
    t.name_len = static_cast<uint32_t>(std::char_traits<char>::length(name));
    // Flags are OR-ed in, so a key may stand in both lists. In the SELECTOR row SELECTOR_TYPE
    // does, and it ends up with both bits set.
    for (ts_key_id k : allowed)
        t.keys[k] |= TS_KEY_ALLOWED;
    // A required key also gets the allowed bit, so a row may name it in the second list alone.
    // ts_objtypes_derive relies on this, since it skips keys without the allowed bit before it
    // looks at the required one.
    for (ts_key_id k : required)
        t.keys[k] |= TS_KEY_ALLOWED | TS_KEY_REQUIRED;
    t.onload = onload;
    t.onready = onready;
    t.ref = ref;
    return t;
}

// Shortens the key names in the table: K(LOM) becomes QUIVEN_TS_KEY_LOM. It is undefined again
// right after the table, so the one-letter name does not reach the code below.
#define K(n) QUIVEN_TS_KEY_##n

}  // namespace

// Rows by type id; the comment under each names its operations.
constinit ts_objtype ts_objtypes[TS_OBJTYPES] = {
    /*  0 */ ts_row("", false, {}, {}, nullptr, nullptr, nullptr),
    /*  1 */ ts_row("LOMFILE_ROOT", false, {K(SELECTOR), K(LOMENTRY_REGEXP_INFOS), K(LOM_REGEXP_INFOS), K(EXPERIMENTAL_DETECT), K(LOM)}, {}, ts_objtype_lomfile_root_onload, nullptr, nullptr),
             // ts_objtype_lomfile_root_onload - -
    /*  2 */ ts_row("LOMFILE_ROOT_V70", false, {K(LOMENTRY_REGEXP_INFOS), K(LOM_REGEXP_INFOS), K(EXPERIMENTAL_DETECT), K(SELECTORS), K(LOMS), K(CONDITIONS_FOREST), K(CONDITION_ID_TO_SELECTOR_ID_MAP)}, {}, ts_objtype_lomfile_root_onload_v70, nullptr, nullptr),
             // ts_objtype_lomfile_root_onload_v70 - -
    /*  3 */ ts_row("CONDITIONS_FOREST", false, {K(CONDITION_ID), K(TRAVERSE_ALL), K(TRAVERSE_SATISFIED), K(LEAF_LOM_ID)}, {}, ts_objtype_conditions_forest_onload, nullptr, nullptr),
             // ts_objtype_conditions_forest_onload - -
    /*  4 */ ts_row("ACTION", false, {K(SELECTOR), K(LOM), K(CONDITION_ID)}, {}, ts_objtype_action_onload, nullptr, nullptr),
             // ts_objtype_action_onload - -
    /*  5 */ ts_row("SELECTOR", false, {K(SELECTOR), K(SELECTOR_TYPE), K(SELECTOR_PARAMETER_NAME), K(SELECTOR_HASH_STORE), K(SELECTOR_REGEXP_STORE), K(SELECTOR_P_REGEXP_STORE), K(ABSENT), K(LOM)}, {K(SELECTOR_TYPE)}, ts_objtype_selector_onload, nullptr, nullptr),
             // ts_objtype_selector_onload - -
    /*  6 */ ts_row("SELECTOR_HASH_STORE", false, {K(SELECTOR_OPTION_MATCH_FUNCTION), K(SELECTOR_OPTION_CASE_INSENSITIVE), K(SELECTOR_HASH_VALUES)}, {K(SELECTOR_HASH_VALUES)}, ts_objtype_selector_hash_store_onload, nullptr, nullptr),
             // ts_objtype_selector_hash_store_onload - -
    /*  7 */ ts_row("SELECTOR_REGEXP_STORE", false, {K(SELECTOR_OPTION_CASE_INSENSITIVE), K(SELECTOR_OPTION_MERGE_COUNT), K(SELECTOR_REGEXP_PAYLOAD)}, {K(SELECTOR_REGEXP_PAYLOAD)}, ts_objtype_selector_regexp_store_onload, nullptr, nullptr),
             // ts_objtype_selector_regexp_store_onload - -
    /*  8 */ ts_row("SELECTOR_P_REGEXP_STORE", false, {K(SELECTOR_P_REGEXPS_ACTIONS), K(SELECTOR_P_REGEXPS)}, {K(SELECTOR_P_REGEXPS_ACTIONS), K(SELECTOR_P_REGEXPS)}, ts_objtype_selector_p_regexp_store_onload, ts_objtype_selector_p_regexp_store_onready, nullptr),
             // ts_objtype_selector_p_regexp_store_onload ts_objtype_selector_p_regexp_store_onready -
    /*  9 */ ts_row("P_REGEXP", false, {K(P_REGEXP_SOURCES), K(P_REGEXP_DATA)}, {K(P_REGEXP_SOURCES), K(P_REGEXP_DATA)}, ts_objtype_p_regexp_onload, nullptr, ts_objtype_ref),
             // ts_objtype_p_regexp_onload - ts_objtype_ref
    /* 10 */ ts_row("LOM", false, {K(RESPONSE_HEADERS), K(TAGS), K(GETS), K(HEADERS), K(POST), K(PATHS), K(ACTION_NAME), K(ACTION_EXT), K(URI), K(RESP_HEADERS), K(RESP_BODY), K(REMOTE_ADDR), K(DATA_SIZE_LIMIT), K(TIME_OVERLIMIT_RESET), K(TIME_OVERLIMIT), K(RESPONSE_CONDS), K(CRED_STUFF_CONFIG), K(HTML_RESP_CT_REGEXP), K(HTML_RESP_MAX_NVALUES_PER_KEY), K(DISABLED_RESPONSE_STAMPS), K(RULE_CONDITIONS), K(API_SPEC_POLICIES), K(GQL_LIMITS), K(FILE_UPLOAD_POLICY)}, {K(GETS), K(HEADERS), K(POST), K(PATHS), K(ACTION_NAME), K(ACTION_EXT), K(URI)}, ts_objtype_lom_onload, nullptr, ts_objtype_ref),
             // ts_objtype_lom_onload - ts_objtype_ref
    /* 11 */ ts_row("TAGS", true, {}, {}, ts_objtype_tags_onload, nullptr, nullptr),
             // ts_objtype_tags_onload - -
    /* 12 */ ts_row("TIME_OVERLIMIT", false, {K(TIME_OVERLIMIT_OTIME), K(TIME_OVERLIMIT_RESET_FLAG), K(TIME_OVERLIMIT_ATTACK_FLAG)}, {K(TIME_OVERLIMIT_OTIME), K(TIME_OVERLIMIT_RESET_FLAG), K(TIME_OVERLIMIT_ATTACK_FLAG)}, ts_objtype_time_overlimit_onload, nullptr, nullptr),
             // ts_objtype_time_overlimit_onload - -
    /* 13 */ ts_row("LOMENTRY", false, {K(MASKMASK), K(MASKRESULT), K(MIN_LENGTH), K(MAX_LENGTH), K(MIN_HEURDISTANCE), K(MAX_HEURDISTANCE), K(DISABLED_STAMPS), K(LOMENTRY_REGEXPS), K(DISABLED_REGEXPS), K(BLOCK_MODE), K(BLOCK_MASK), K(VPATCH_MODE), K(VPATCH_MASK), K(DISABLED_MASK), K(SEC_APPLY), K(CRED_STUFF_TYPE), K(RESPONSE_POINT_TYPE), K(VEXADET_DISABLED_CONTEXTS), K(LOMENTRY_TYPES), K(DEFAULT_TYPE_DISABLED), K(RATE_LIMIT_SID_POINT), K(SID_CONF), K(IS_REAL_IP), K(FILE_UPLOAD_POLICY)}, {}, ts_objtype_lomentry_onload, nullptr, ts_objtype_ref),
             // ts_objtype_lomentry_onload - ts_objtype_ref
    /* 14 */ ts_row("LOMENTRY_SINGLE", false, {K(LOMENTRY), K(TYPE_DISABLED), K(TYPE_REQUIRED), K(TYPES_ARGS), K(TYPE_ENABLED)}, {}, ts_objtype_lomentry_single_onload, nullptr, ts_objtype_ref),
             // ts_objtype_lomentry_single_onload - ts_objtype_ref
    /* 15 */ ts_row("LOMENTRY_HASH", false, {K(LOMENTRY_HASH_PARAMETERS), K(NAME_DEF), K(VALUE_DEF), K(TYPE_DISABLED), K(TYPE_REQUIRED), K(TYPES_ARGS), K(TYPE_ENABLED)}, {}, ts_objtype_lomentry_hash_onload, nullptr, ts_objtype_ref),
             // ts_objtype_lomentry_hash_onload - ts_objtype_ref
    /* 16 */ ts_row("LOMENTRY_ARRAY", false, {K(LOMENTRY_ARRAY_PARAMETERS), K(VALUE_DEF), K(TYPE_DISABLED), K(TYPE_REQUIRED), K(TYPES_ARGS), K(TYPE_ENABLED)}, {}, ts_objtype_lomentry_array_onload, nullptr, ts_objtype_ref),
             // ts_objtype_lomentry_array_onload - ts_objtype_ref
    /* 17 */ ts_row("LOMENTRY_TYPES", false, {K(HEADERS), K(RESP_HEADERS), K(RESP_BODY), K(BASE64), K(HTMLJS), K(FILE), K(PERCENT), K(URLENC), K(COOKIE), K(ARRAY), K(POLLUTION), K(HASH), K(GZIP), K(XML), K(XML_DTD), K(XML_PI), K(XML_DTD_ENTITY), K(XML_COMMENT), K(XML_ATTR), K(XML_TAG), K(XML_TAG_ARRAY), K(MULTIPART), K(CONTENT_DISPOSITION), K(JSON_DOC), K(JSON_OBJECT), K(JSON_ARRAY), K(VIEWSTATE), K(VIEWSTATE_ARRAY), K(VIEWSTATE_PAIR), K(VIEWSTATE_TRIPLET), K(VIEWSTATE_DICT), K(VIEWSTATE_DICT_KEY), K(VIEWSTATE_DICT_VALUE), K(VIEWSTATE_SPARSE_ARRAY), K(GRPC), K(PROTOBUF), K(PROTOBUF_VARINT), K(PROTOBUF_INT32), K(PROTOBUF_INT64), K(JWT), K(GQL), K(GQL_QUERY), K(GQL_MUTATION), K(GQL_SUBSCRIPTION), K(GQL_ALIAS), K(GQL_ARG), K(GQL_DIR), K(GQL_SPREAD), K(GQL_FRAGMENT), K(GQL_TYPE), K(GQL_INLINE), K(GQL_VAR)}, {}, ts_objtype_lomentry_types_onload, ts_objtype_lomentry_types_onready, ts_objtype_lomentry_types_ref),
             // ts_objtype_lomentry_types_onload ts_objtype_lomentry_types_onready ts_objtype_lomentry_types_ref
    /* 18 */ ts_row("STAMPS_OBJECT", false, {K(STAMPS_LIST)}, {K(STAMPS_LIST)}, ts_objtype_stamps_onload, nullptr, ts_objtype_ref),
             // ts_objtype_stamps_onload - ts_objtype_ref
    /* 19 */ ts_row("VEXADET_CONTEXTS", true, {}, {}, ts_objtype_vexadet_contexts_onload, nullptr, nullptr),
             // ts_objtype_vexadet_contexts_onload - -
    /* 20 */ ts_row("EXPERIMENTAL_DETECT", false, {K(EXPERIMENTAL_STAMPS), K(VEXADET_EXPERIMENTAL_CONTEXTS), K(EXPERIMENTAL_TYPES)}, {}, ts_experimental_types_load, nullptr, nullptr),
             // ts_experimental_types_load - -
    /* 21 */ ts_row("LOMENTRY_REGEXPS", false, {K(LOMENTRY_REGEXPS_LIST)}, {K(LOMENTRY_REGEXPS_LIST)}, ts_objtype_lomentry_regexps_onload, ts_objtype_lomentry_regexps_onready, ts_objtype_ref),
             // ts_objtype_lomentry_regexps_onload ts_objtype_lomentry_regexps_onready ts_objtype_ref
    /* 22 */ ts_row("REGEXP_INFO", false, {K(P_REGEXP_SOURCE), K(ATTACK_TYPE), K(EXPERIMENTAL), K(CAPTURE_LENGTH)}, {K(P_REGEXP_SOURCE), K(ATTACK_TYPE)}, ts_objtype_lomentry_regexp_info_onload, nullptr, nullptr),
             // ts_objtype_lomentry_regexp_info_onload - -
    /* 23 */ ts_row("LOMENTRY_REGEXP_REFS_OBJECT", false, {K(LOMENTRY_REGEXP_REFS)}, {K(LOMENTRY_REGEXP_REFS)}, ts_objtype_lomentry_regexp_refs_object_onload, nullptr, ts_objtype_ref),
             // ts_objtype_lomentry_regexp_refs_object_onload - ts_objtype_ref
    /* 24 */ ts_row("LOMENTRY_REGEXP", false, {K(P_REGEXP_DATA), K(LOMENTRY_REGEXP_REFS)}, {K(P_REGEXP_DATA), K(LOMENTRY_REGEXP_REFS)}, ts_objtype_lomentry_regexp_onload, nullptr, ts_objtype_ref),
             // ts_objtype_lomentry_regexp_onload - ts_objtype_ref
    /* 25 */ ts_row("LOM_REGEXP_INFO", false, {K(P_REGEXP_SOURCE), K(CASE_SENSITIVE), K(CRED_STUFF_TYPE)}, {K(P_REGEXP_SOURCE)}, ts_objtype_lom_regexp_info_onload, nullptr, nullptr),
             // ts_objtype_lom_regexp_info_onload - -
    /* 26 */ ts_row("HEADERS", false, {K(HEADERS_LIST)}, {K(HEADERS_LIST)}, ts_objtype_headers_onload, nullptr, ts_objtype_ref),
             // ts_objtype_headers_onload - ts_objtype_ref
    /* 27 */ ts_row("HEADER", false, {K(HEADER_NAME), K(HEADER_VALUE), K(HEADER_ACTION)}, {K(HEADER_NAME)}, ts_objtype_header_onload, nullptr, nullptr),
             // ts_objtype_header_onload - -
    /* 28 */ ts_row("TYPES_ARGS", true, {}, {}, ts_objtype_type_arg_alloc, nullptr, ts_objtype_ref),
             // ts_objtype_type_arg_alloc - ts_objtype_ref
    /* 29 */ ts_row("SELECTOR_LIST", false, {}, {}, ts_objtype_selector_list_onload, nullptr, nullptr),
             // ts_objtype_selector_list_onload - -
    /* 30 */ ts_row("RULES_LIST", false, {}, {}, ts_objtype_rules_list_onload, nullptr, nullptr),
             // ts_objtype_rules_list_onload - -
    /* 31 */ ts_row("RULE_CONDITIONS", false, {}, {}, ts_objtype_ref_list_onload, nullptr, nullptr),
             // ts_objtype_ref_list_onload - -
    /* 32 */ ts_row("RESPONSE_CONDS", false, {K(RESPONSE_CONDS_ENABLE_PARSERS), K(RESPONSE_CONDS_LIMIT_PARSERS), K(RESPONSE_CONDS_LIMIT_SIZE), K(RESPONSE_CONDS_LIMIT_DEEP), K(RESPONSE_CONDS_LIMIT_DEPTH), K(RESPONSE_CONDS_LIMIT_CHANCE)}, {}, ts_objtype_response_conds_onload, nullptr, nullptr),
             // ts_objtype_response_conds_onload - -
    /* 33 */ ts_row("CRED_STUFF_REGEX", false, {K(P_REGEXP_DATA), K(REGEXP_ID), K(CRED_STUFF_TYPE)}, {K(P_REGEXP_DATA), K(REGEXP_ID), K(CRED_STUFF_TYPE)}, ts_objtype_cred_stuff_regex_onload, nullptr, ts_objtype_ref),
             // ts_objtype_cred_stuff_regex_onload - ts_objtype_ref
    /* 34 */ ts_row("TRAVERSE_ALL", false, {}, {}, ts_objtype_traverse_type_onload, nullptr, nullptr),
             // ts_objtype_traverse_type_onload - -
    /* 35 */ ts_row("TRAVERSE_SATISFIED", false, {}, {}, ts_objtype_traverse_type_onload, nullptr, nullptr),
             // ts_objtype_traverse_type_onload - -
    /* 36 */ ts_row("TRAVERSE_NODE_CONDITIONS", false, {}, {}, ts_objtype_ref_list_onload, nullptr, nullptr),
             // ts_objtype_ref_list_onload - -
    /* 37 */ ts_row("TRAVERSE_NODE_RULES", false, {}, {}, ts_objtype_ref_list_onload, nullptr, nullptr),
             // ts_objtype_ref_list_onload - -
    /* 38 */ ts_row("CONDITION_ID_TO_SELECTOR_ID_MAP", false, {}, {}, ts_objtype_ref_list_onload, nullptr, nullptr),
             // ts_objtype_ref_list_onload - -
    /* 39 */ ts_row("RATE_LIMIT_SID_POINT", false, {K(RATE_LIMIT_RATE), K(RATE_LIMIT_BURST), K(RATE_LIMIT_DELAY), K(RATE_LIMIT_RSP_STATUS), K(RATE_LIMIT_SUFFIX)}, {}, ts_objtype_rate_limit_sid_point_onload, nullptr, nullptr),
             // ts_objtype_rate_limit_sid_point_onload - -
    /* 40 */ ts_row("API_SPEC_POLICY", false, {K(SPEC_ID), K(TIMEOUT), K(MAX_REQ_SIZE), K(ENDPOINT_MODE), K(PARAM_MODE), K(VALUE_MODE), K(MISS_PARAM_MODE), K(MISS_AUTH_MODE), K(REQ_MODE), K(TIMEOUT_MODE), K(MAX_REQ_SIZE_MODE)}, {}, ts_objtype_specx_spec_policy_onload, nullptr, nullptr),
             // ts_objtype_specx_spec_policy_onload - -
    /* 41 */ ts_row("API_SPEC_POLICIES", false, {}, {}, ts_objtype_specx_spec_policies_onload, nullptr, nullptr),
             // ts_objtype_specx_spec_policies_onload - -
    /* 42 */ ts_row("GQL_LIMITS", false, {K(GQL_ENABLED), K(GQL_DEPTH), K(GQL_VALUE_SIZE), K(GQL_ALIASES), K(GQL_DOC_SIZE), K(GQL_DOCS_PER_BATCH), K(GQL_INTROSPECTION), K(GQL_DEBUG), K(GQL_MODE)}, {K(GQL_DEPTH), K(GQL_VALUE_SIZE), K(GQL_ALIASES), K(GQL_DOC_SIZE), K(GQL_DOCS_PER_BATCH), K(GQL_INTROSPECTION), K(GQL_DEBUG)}, ts_objtype_gql_limits_onload, nullptr, nullptr),
             // ts_objtype_gql_limits_onload - -
    /* 43 */ ts_row("SID_CONF_ARRAY", false, {}, {}, ts_objtype_sid_conf_array_onload, nullptr, nullptr),
             // ts_objtype_sid_conf_array_onload - -
    /* 44 */ ts_row("SID_CONF", false, {K(SID_RULE_ID), K(SID_POINT_INDEX), K(SID_POINT_INDEX_MAX)}, {K(SID_RULE_ID), K(SID_POINT_INDEX), K(SID_POINT_INDEX_MAX)}, ts_objtype_sid_conf_onload, nullptr, nullptr),
             // ts_objtype_sid_conf_onload - -
    /* 45 */ ts_row("FILE_UPLOAD", false, {K(FILE_UPLOAD_SIZE_LIMIT), K(FILE_UPLOAD_SIZE_LIMIT_MODE)}, {K(FILE_UPLOAD_SIZE_LIMIT), K(FILE_UPLOAD_SIZE_LIMIT_MODE)}, ts_objtype_file_upload_policy_onload, nullptr, nullptr),
             // ts_objtype_file_upload_policy_onload - -
};

#undef K

namespace {

// Pairs a key with the type of the object found under it; ts_objtypes_init spreads these pairs
// into an array indexed by key.
struct key_type_row {
    ts_key_id key;
    ts_objtype_id type;
};

// Keys whose value is loaded as an object of a fixed type. Many keys may share one type, but a key
// should have one row, because a second would overwrite the first during init. A key without a row
// maps to 0, the empty row of ts_objtypes. SELECTORS, LOMS and CONDITIONS_FOREST have none, as the
// layout 70 root names their types itself.
constexpr key_type_row g_key_type_rows[] = {
    {QUIVEN_TS_KEY_SELECTOR, TS_OBJ_SELECTOR},
    {QUIVEN_TS_KEY_SELECTOR_HASH_STORE, TS_OBJ_SELECTOR_HASH_STORE},
    {QUIVEN_TS_KEY_SELECTOR_REGEXP_STORE, TS_OBJ_SELECTOR_REGEXP_STORE},
    {QUIVEN_TS_KEY_SELECTOR_P_REGEXP_STORE, TS_OBJ_SELECTOR_P_REGEXP_STORE},
    {QUIVEN_TS_KEY_EXPERIMENTAL_DETECT, TS_OBJ_EXPERIMENTAL_DETECT},
    {QUIVEN_TS_KEY_LOM, TS_OBJ_LOM},
    {QUIVEN_TS_KEY_TAGS, TS_OBJ_TAGS},
    {QUIVEN_TS_KEY_TIME_OVERLIMIT, TS_OBJ_TIME_OVERLIMIT},
    {QUIVEN_TS_KEY_RESPONSE_CONDS, TS_OBJ_RESPONSE_CONDS},
    {QUIVEN_TS_KEY_LOMENTRY, TS_OBJ_LOMENTRY},
    {QUIVEN_TS_KEY_LOMENTRY_REGEXPS, TS_OBJ_LOMENTRY_REGEXPS},
    {QUIVEN_TS_KEY_LOMENTRY_TYPES, TS_OBJ_LOMENTRY_TYPES},
    {QUIVEN_TS_KEY_TYPES_ARGS, TS_OBJ_TYPES_ARGS},
    {QUIVEN_TS_KEY_SELECTOR_LIST, TS_OBJ_SELECTOR_LIST},
    {QUIVEN_TS_KEY_RULES_LIST, TS_OBJ_RULES_LIST},
    {QUIVEN_TS_KEY_RULE_CONDITIONS, TS_OBJ_RULE_CONDITIONS},
    {QUIVEN_TS_KEY_TRAVERSE_ALL, TS_OBJ_TRAVERSE_ALL},
    {QUIVEN_TS_KEY_TRAVERSE_SATISFIED, TS_OBJ_TRAVERSE_SATISFIED},
    {QUIVEN_TS_KEY_CONDITION_ID_TO_SELECTOR_ID_MAP, TS_OBJ_CONDITION_ID_TO_SELECTOR_ID_MAP},
    {QUIVEN_TS_KEY_RATE_LIMIT_SID_POINT, TS_OBJ_RATE_LIMIT_SID_POINT},
    {QUIVEN_TS_KEY_API_SPEC_POLICIES, TS_OBJ_API_SPEC_POLICIES},
    {QUIVEN_TS_KEY_GQL_LIMITS, TS_OBJ_GQL_LIMITS},
    {QUIVEN_TS_KEY_ABSENT, TS_OBJ_ACTION},
    {QUIVEN_TS_KEY_RESPONSE_HEADERS, TS_OBJ_HEADERS},
    {QUIVEN_TS_KEY_EXPERIMENTAL_STAMPS, TS_OBJ_STAMPS_OBJECT},
    {QUIVEN_TS_KEY_DISABLED_STAMPS, TS_OBJ_STAMPS_OBJECT},
    {QUIVEN_TS_KEY_DISABLED_RESPONSE_STAMPS, TS_OBJ_STAMPS_OBJECT},
    {QUIVEN_TS_KEY_VEXADET_EXPERIMENTAL_CONTEXTS, TS_OBJ_VEXADET_CONTEXTS},
    {QUIVEN_TS_KEY_VEXADET_DISABLED_CONTEXTS, TS_OBJ_VEXADET_CONTEXTS},
    {QUIVEN_TS_KEY_CRED_STUFF_CONFIG, TS_OBJ_CRED_STUFF_REGEX},
    {QUIVEN_TS_KEY_HTML_RESP_CT_REGEXP, TS_OBJ_P_REGEXP},
    {QUIVEN_TS_KEY_DISABLED_REGEXPS, TS_OBJ_LOMENTRY_REGEXP_REFS_OBJECT},
    {QUIVEN_TS_KEY_SID_CONF, TS_OBJ_SID_CONF_ARRAY},
    {QUIVEN_TS_KEY_FILE_UPLOAD_POLICY, TS_OBJ_FILE_UPLOAD},
    {QUIVEN_TS_KEY_POST, TS_OBJ_LOMENTRY},
    {QUIVEN_TS_KEY_ACTION_NAME, TS_OBJ_LOMENTRY},
    {QUIVEN_TS_KEY_ACTION_EXT, TS_OBJ_LOMENTRY},
    {QUIVEN_TS_KEY_URI, TS_OBJ_LOMENTRY},
    {QUIVEN_TS_KEY_RESP_BODY, TS_OBJ_LOMENTRY},
    {QUIVEN_TS_KEY_REMOTE_ADDR, TS_OBJ_LOMENTRY},
    {QUIVEN_TS_KEY_NAME_DEF, TS_OBJ_LOMENTRY},
    {QUIVEN_TS_KEY_VALUE_DEF, TS_OBJ_LOMENTRY},
    {QUIVEN_TS_KEY_BASE64, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_HTMLJS, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_FILE, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_PERCENT, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_POLLUTION, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_GZIP, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_XML, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_XML_DTD, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_JSON_DOC, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_VIEWSTATE, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_VIEWSTATE_DICT_KEY, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_VIEWSTATE_DICT_VALUE, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_PROTOBUF_VARINT, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_PROTOBUF_INT32, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_PROTOBUF_INT64, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_GQL, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_GQL_ALIAS, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_GQL_ARG, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_GQL_INLINE, TS_OBJ_LOMENTRY_SINGLE},
    {QUIVEN_TS_KEY_GETS, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_HEADERS, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_RESP_HEADERS, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_URLENC, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_COOKIE, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_HASH, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_XML_ATTR, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_XML_TAG, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_MULTIPART, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_CONTENT_DISPOSITION, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_JSON_OBJECT, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_VIEWSTATE_DICT, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_VIEWSTATE_SPARSE_ARRAY, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_PROTOBUF, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_JWT, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_GQL_QUERY, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_GQL_MUTATION, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_GQL_SUBSCRIPTION, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_GQL_DIR, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_GQL_SPREAD, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_GQL_FRAGMENT, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_GQL_TYPE, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_GQL_VAR, TS_OBJ_LOMENTRY_HASH},
    {QUIVEN_TS_KEY_PATHS, TS_OBJ_LOMENTRY_ARRAY},
    {QUIVEN_TS_KEY_ARRAY, TS_OBJ_LOMENTRY_ARRAY},
    {QUIVEN_TS_KEY_XML_PI, TS_OBJ_LOMENTRY_ARRAY},
    {QUIVEN_TS_KEY_XML_DTD_ENTITY, TS_OBJ_LOMENTRY_ARRAY},
    {QUIVEN_TS_KEY_XML_COMMENT, TS_OBJ_LOMENTRY_ARRAY},
    {QUIVEN_TS_KEY_XML_TAG_ARRAY, TS_OBJ_LOMENTRY_ARRAY},
    {QUIVEN_TS_KEY_JSON_ARRAY, TS_OBJ_LOMENTRY_ARRAY},
    {QUIVEN_TS_KEY_VIEWSTATE_ARRAY, TS_OBJ_LOMENTRY_ARRAY},
    {QUIVEN_TS_KEY_VIEWSTATE_PAIR, TS_OBJ_LOMENTRY_ARRAY},
    {QUIVEN_TS_KEY_VIEWSTATE_TRIPLET, TS_OBJ_LOMENTRY_ARRAY},
    {QUIVEN_TS_KEY_GRPC, TS_OBJ_LOMENTRY_ARRAY},
};

// Zero until ts_objtypes_init has run, so a lookup before that finds 0 for each key. One byte is
// enough while type ids stay below 256.
uint8_t g_key_objtype[TS_KEYS];

}  // namespace

// Looks the type up by index. An id at or past TS_KEYS gives TS_OBJ_NONE instead of a read beyond
// the array, so callers may pass an id they have not checked.
uint8_t ts_key_objtype(uint32_t key_id)
{
    return key_id < TS_KEYS ? g_key_objtype[key_id] : uint8_t{TS_OBJ_NONE};
}

// Works out, for each row, the span of its allowed keys and how many are allowed and required. The
// span is half-open: with keys 5, 9 and 12 allowed and 9 required, key_first is 5, key_end 13,
// keys_allowed 3 and keys_required 1. A row with no allowed keys, such as TAGS, keeps the empty
// span 0 to 0. It takes the table as a parameter, so it works on other arrays of rows too.
void ts_objtypes_derive(ts_objtype *types, uint32_t count)
{
    for (uint32_t t = 0; t < count; t++) {
        ts_objtype &ty = types[t];
        // Clearing the results first makes a second run over the same table give the same values;
        // without it the counts would double.
        ty.key_first = 0;
        ty.key_end = 0;
        ty.keys_allowed = 0;
        ty.keys_required = 0;
        for (uint32_t k = 0; k < TS_KEYS; k++) {
            if (!(ty.keys[k] & TS_KEY_ALLOWED))
                continue;
            // A count of zero marks the first hit, so this test has to stay ahead of the increment
            // below. key_first itself could not serve as the marker, since 0 is a valid key id.
            if (ty.keys_allowed == 0)
                ty.key_first = static_cast<uint8_t>(k);
            // Overwritten at each hit; as k rises, the last allowed key decides the end. The bound
            // is one byte wide, so TS_KEYS must not exceed 255: with key id 255 allowed, the end
            // would wrap to 0.
            ty.key_end = static_cast<uint8_t>(k + 1);
            ty.keys_allowed++;
            if (ty.keys[k] & TS_KEY_REQUIRED)
                ty.keys_required++;
        }
    }
}

// Has to run before the first ruleset is loaded, because the derived spans, the counts and the key
// map are all zero until then. It writes shared tables without taking a lock, so it belongs in
// start-up, before other threads read them. The derive step and the map give the same result when
// repeated.
void ts_objtypes_init()
{
    ts_keys_init();
    ts_objtypes_derive(ts_objtypes, TS_OBJTYPES);
    for (const key_type_row &r : g_key_type_rows)
        g_key_objtype[r.key] = r.type;
}


// ---- roots --------------------------------------------------------------------

namespace {

// Turns a member of the root record into a heap offset: a root at 64 and a member at 16 give 80.
// Loaders take the place to write to as such an offset, not as a pointer.
constexpr int64_t root_field(int64_t root, size_t field)
{
    return root + static_cast<int64_t>(field);
}

// Steps shared by both roots: the experimental block and the two
// expression catalogues.
int root_common_load(ts_object *obj, quiven_ts_loader *loader)
{
    // Each of the three parts is optional, and a missing one is skipped without an error. The
    // first failure ends the load with -1. No type is passed here: g_key_type_rows holds the one
    // for this key. The target is the exp_stamps member, not the start of the root.
    if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_EXPERIMENTAL_DETECT, obj, loader))
        if (ts_add_object_by_key(root_field(obj->target, offsetof(quiven_ts_root, exp_stamps)), p,
                                 nullptr, loader) != 0)
            return -1;
    // The two catalogues do not go through the type table: their loaders get the raw value and the
    // root's own offset. Both root loaders call root_common_load first, so the catalogues are in
    // place before a selector or a rule is loaded.
    if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_LOMENTRY_REGEXP_INFOS, obj, loader))
        if (ts_tsentry_regexp_infos_load(p->value, obj->target, loader) != 0)
            return -1;
    if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_LOM_REGEXP_INFOS, obj, loader))
        if (ts_regexp_infos_load(p->value, obj->target, loader) != 0)
            return -1;
    return 0;
}

}  // namespace

// Loads the root whose own properties form the top of the decision tree. It allocates an action
// record, links it from root_action and lets the ACTION loader fill it from the same object. The
// row for this type does not list CONDITION_ID, which leaves SELECTOR or LOM as the choice.
int ts_objtype_lomfile_root_onload(ts_object *obj, quiven_ts_loader *loader)
{
    if (root_common_load(obj, loader) != 0)
        return -1;
    // The call returns the module environment, which supplies the heap as well as the log.
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    // The result is a heap offset, and a negative one means failure. The origin passed here is
    // kept by the ACTION loader, which rewrites just the kind half of that byte.
    const int64_t action = action_alloc(g->env.log, g->heap, 0, TS_ACTION_ORIGIN_DEFAULT);
    if (action < 0)
        return -1;
    // The action is linked before it is filled. If the next step fails, the root already refers to
    // a record that is not complete, so a root whose load returned -1 must not be used.
    if (!quiven_heap_store(g->heap, root_field(obj->target, offsetof(quiven_ts_root, root_action)),
                           action)) {
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return -1;
    }
    // The object is still the root, but the record to fill is the new action. That is why the
    // extended loader takes the action's offset apart from obj->target. The name appears only in
    // its error message.
    return ts_objtype_action_onload_ext("lomfile_root", obj, loader, action);
}

// Loads the root that keeps selectors and rules in flat lists instead of a nested tree. After the
// shared steps come the selectors, the rules and, for formats above 70, the condition forest and
// the map from conditions to selectors. The two lists may be absent; the two condition parts may
// not.
int ts_objtype_lomfile_root_onload_v70(ts_object *obj, quiven_ts_loader *loader)
{
    if (root_common_load(obj, loader) != 0)
        return -1;
    jlog *log = quiven_ts_loader_log_get(loader)->env.log;
    // One variable serves all four lookups, and each condition below assigns it anew before it is
    // used.
    const ts_property *p;
    if ((p = ts_object_property_get(QUIVEN_TS_KEY_SELECTORS, obj, loader)) != nullptr) {
        // The parent is state the loader carries from one object to the next. It is cleared before
        // each of the three top-level parts, so that none starts with a parent left over from the
        // load before it.
        loader->parent = nullptr;
        // The target is the root itself and not one of its members, so the list loader receives
        // the whole root record to work on. The same holds for the rules and the forest below.
        if (ts_add_object(TS_OBJ_SELECTOR_LIST, loader, p->value, obj->target) != 0)
            return -1;
    }
    if ((p = ts_object_property_get(QUIVEN_TS_KEY_LOMS, obj, loader)) != nullptr) {
        loader->parent = nullptr;
        if (ts_add_object(TS_OBJ_RULES_LIST, loader, p->value, obj->target) != 0)
            return -1;
    }
    // Layout 70 has no conditions; every later one must have both parts.
    if (loader->params->format <= 70)
        return 0;
    // A format 71 ruleset without a forest fails here with QUIVEN_ERR_LOM_STRUCTURE. A format 70
    // one has already returned 0 above, even if its object carries a forest, which is then left
    // unread.
    if ((p = ts_object_property_get(QUIVEN_TS_KEY_CONDITIONS_FOREST, obj, loader)) == nullptr) {
        JLOG(log, JLOG_ERR, "ts", "condition tree not found");
        quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
        return -1;
    }
    loader->parent = nullptr;
    if (ts_add_object(TS_OBJ_CONDITIONS_FOREST, loader, p->value, obj->target) != 0)
        return -1;
    // By now the lists and the forest are loaded, so a failure here leaves a partly filled root
    // behind; the caller learns of it through the return value alone.
    if ((p = ts_object_property_get(QUIVEN_TS_KEY_CONDITION_ID_TO_SELECTOR_ID_MAP, obj, loader)) ==
        nullptr) {
        JLOG(log, JLOG_ERR, "ts", "selector map not found");
        quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
        return -1;
    }
    // Unlike the lists above, this one gets a single member as its target. The key maps to a type
    // loaded by ts_objtype_ref_list_onload, which stores the offset of its id list in
    // cond_to_selector.
    return ts_add_object_by_key(
        root_field(obj->target, offsetof(quiven_ts_root, cond_to_selector)), p, nullptr, loader);
}

// ---- ACTION -------------------------------------------------------------------------

int ts_objtype_action_onload(ts_object *obj, quiven_ts_loader *loader)
{
    // For a nested action, obj->target already is the action record, so nothing is allocated here.
    return ts_objtype_action_onload_ext("action", obj, loader, obj->target);
}

// Checks which of the three properties are present, then sets the kind, the condition id and the
// child of an action record. The properties come from obj and the writes go to the record at
// action, which differ when the caller is the root loader. The record must already exist with its
// origin bits set, since they are kept.
int ts_objtype_action_onload_ext(const char *name, ts_object *obj, quiven_ts_loader *loader,
                                 int64_t action)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    const ts_property *sel = ts_object_property_get(QUIVEN_TS_KEY_SELECTOR, obj, loader);
    const ts_property *lom = ts_object_property_get(QUIVEN_TS_KEY_LOM, obj, loader);
    const ts_property *cond = ts_object_property_get(QUIVEN_TS_KEY_CONDITION_ID, obj, loader);
    // Two shapes are valid: LOM by itself, or SELECTOR, CONDITION_ID or both without LOM. With
    // none of the three, both flags are false and the load fails; LOM together with SELECTOR fails
    // the same way. CONDITION_ID alone sets no_lom and passes.
    const bool lom_alone = lom != nullptr && sel == nullptr && cond == nullptr;
    const bool no_lom = lom == nullptr && (sel != nullptr || cond != nullptr);
    if (!lom_alone && !no_lom) {
        JLOG(g->env.log, JLOG_ERR, "ts", "%s should contain selector or lom or condition id", name);
        quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
        return -1;
    }
    // All writes through this pointer are done before ts_add_object is called, so it is not used
    // again after the nested load has worked on the heap. Keep that order when adding fields.
    quiven_ts_action *a = reinterpret_cast<quiven_ts_action *>(
        quiven_heap_span(g->heap, action, sizeof(quiven_ts_action)));
    if (a == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return -1;
    }
    // The byte holds two values: the origin in its high four bits and the kind in its low four.
    // Masking with 0xf0 keeps the origin, so a byte of 0x31 becomes 0x30 before the kind is added.
    // LOM is the starting kind, and an action with just a condition id keeps it.
    a->kind_origin = static_cast<uint8_t>((a->kind_origin & 0xf0) | TS_ACTION_KIND_LOM);
    // Written first, so that an action without a CONDITION_ID property holds the marker for none
    // and not a leftover value.
    a->condition_id = TS_CONDITION_NONE;
    if (cond != nullptr) {
        const char *c = cond->value;
        uint32_t id = 0;
        // Ids must fit in 31 bits: 0x7fffffff is accepted and 0x80000000 is refused, with the same
        // structure error as an id that cannot be decoded.
        if (ts_decode_id(&c, &id, g->env.log) != 0 || id >= 0x80000000u) {
            quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
            return -1;
        }
        a->condition_id = id;
    }
    // Heap offset of the target member inside the action, handed to the child as its own target.
    // Whichever child is loaded, selector or rule, it gets this one place.
    const int64_t slot = action + static_cast<int64_t>(offsetof(quiven_ts_action, target));
    if (sel != nullptr) {
        // The kind changes to selector before the child is loaded, and the origin bits are kept
        // again. A condition id set above stays, so one action can carry both.
        a->kind_origin = static_cast<uint8_t>((a->kind_origin & 0xf0) | TS_ACTION_KIND_SELECTOR);
        return ts_add_object(TS_OBJ_SELECTOR, loader, sel->value, slot);
    }
    if (lom != nullptr)
        return ts_add_object(TS_OBJ_LOM, loader, lom->value, slot);
    // Reached with a condition id alone: no child is loaded, and this function has not written the
    // target member.
    return 0;
}

// ---- STAMPS_OBJECT --------------------------------------------------------------------

namespace {

// Orders ranges by their low end alone, so 5-5 and 5-9 count as equal. That is enough because
// range_insert refuses overlaps, and among ranges that do not overlap the order of the low ends is
// also the order of the high ends.
struct range_less {
    bool operator()(const quiven_ts_stamp_range &a, const quiven_ts_stamp_range &b) const
    {
        return a.low < b.low;
    }
};
using range_set = std::set<quiven_ts_stamp_range, range_less, ts_mem_allocator<quiven_ts_stamp_range>>;

// Adds r to the set unless it shares a stamp with a range already there.
bool range_insert(range_set &set, const quiven_ts_stamp_range &r)
{
    auto next = set.lower_bound(r);  // first range with low >= r.low
    // Checking the two neighbours is enough, as the stored ranges are sorted and share no stamps.
    // With 10-20 and 30-40 in the set, 25-30 fails here because its high end reaches the low end
    // of the next range.
    if (next != set.end() && (next->low == r.low || r.high >= next->low))
        return false;
    // The neighbour on the left, if there is one. With the same set, 20-25 is refused because
    // 10-20 ends on its first stamp, while 21-29 passes both tests: ranges may touch without
    // sharing a stamp.
    if (next != set.begin() && std::prev(next)->high >= r.low)
        return false;
    // The position found above is the hint. The new range belongs right before it, so the set need
    // not search again.
    set.insert(next, r);
    return true;
}

}  // namespace

// Turns a list of single stamps and low-high pairs into one heap record of sorted ranges that do
// not overlap, then stores the record's offset in the target. The ranges pass through a temporary
// set, which sorts them and exposes overlaps. Input may come in any order, but one bad or
// overlapping element fails the whole load.
int ts_objtype_stamps_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    jlog *log = g->env.log;
    const ts_property *list = ts_object_property_get(QUIVEN_TS_KEY_STAMPS_LIST, obj, loader);
    if (list == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
        return -1;
    }
    const char *c = list->value;
    // The type is tested first because mp_decode_array expects an array and has no way to report
    // another type. The same pattern guards the integer decodes below.
    if (mp_typeof(*c) != MP_ARRAY) {
        JLOG(log, JLOG_ERR, "ts", "not an array[%u]", static_cast<unsigned>(mp_typeof(*c)));
        quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
        return -1;
    }
    const uint32_t n = mp_decode_array(&c);
    // An empty list succeeds without a record, and the target keeps the value it had before.
    if (n == 0)
        return 0;
    // The size can be fixed before the elements are read, because each one yields exactly one
    // range or ends the load. The count is widened to 64 bits so that the product does not wrap at
    // 32.
    const int64_t rec = quiven_heap_reserve(g->heap, sizeof(quiven_ts_stamps) +
                                                         uint64_t{n} * sizeof(quiven_ts_stamp_range),
                                            log);
    if (rec < 0) {
        JLOG(log, JLOG_ERR, "ts", "cannot allocate memory for stamps");
        return -1;
    }
    try {
        // Temporary, with its nodes drawn from the module's memory handle. Running out shows up as
        // std::bad_alloc, which is caught below so that no exception leaves the loader.
        range_set set{ts_mem_allocator<quiven_ts_stamp_range>(&g->env)};
        for (uint32_t i = 0; i < n; i++) {
            quiven_ts_stamp_range r{};
            const mp_type t = mp_typeof(*c);
            if (t == MP_UINT) {
                // A single stamp becomes a range of one: 17 is kept as 17-17.
                r.low = r.high = static_cast<int32_t>(static_cast<uint32_t>(mp_decode_uint(&c)));
            } else if (t == MP_ARRAY) {
                // The pair is read through a second cursor, while c stays at its start for the
                // skip below. The checks are chained through ok, so no integer is decoded before
                // its type is known. The element [10, 20] gives 10-20, [10, 10] is accepted, and
                // [20, 10] fails because its high end is below its low end.
                const char *e = c;
                const uint32_t m = mp_decode_array(&e);
                bool ok = m == 2 && mp_typeof(*e) == MP_UINT;
                if (ok) {
                    r.low = static_cast<int32_t>(static_cast<uint32_t>(mp_decode_uint(&e)));
                    ok = mp_typeof(*e) == MP_UINT;
                }
                if (ok) {
                    r.high = static_cast<int32_t>(static_cast<uint32_t>(mp_decode_uint(&e)));
                    ok = r.high >= r.low;
                }
                if (!ok) {
                    JLOG(log, JLOG_ERR, "ts", "training entry (stamp range) validation failed");
                    quiven_set_last_error(QUIVEN_ERR_LOM_ENTRY);
                    return -1;
                }
                // Moves the main cursor past the whole pair; without this the next turn would read
                // the same element again.
                ts_mp_skip(&c, loader);
            } else {
                JLOG(log, JLOG_ERR, "ts", "general ruleset entry (stamp range) validation failed");
                quiven_set_last_error(QUIVEN_ERR_LOM_ENTRY);
                return -1;
            }
            // A repeated stamp counts as an overlap, so a list with 5 twice is refused. This also
            // ensures that the set holds exactly n ranges after the loop, which the count and the
            // copy below depend on.
            if (!range_insert(set, r)) {
                JLOG(log, JLOG_ERR, "ts", "overlapped stamps for range %d - %d", r.low, r.high);
                quiven_set_last_error(QUIVEN_ERR_LOM_ENTRY);
                return -1;
            }
        }
        auto *s = reinterpret_cast<quiven_ts_stamps *>(g->heap->base + rec);
        s->count = n;
        uint32_t i = 0;
        // The set is walked by rising low end, so the record is sorted whatever the input order:
        // 30, [10, 20], 5 is stored as 5-5, 10-20, 30-30.
        for (const quiven_ts_stamp_range &r : set)
            s->ranges[i++] = r;
    } catch (const std::bad_alloc &) {
        return -1;  // the memory handle has set the last error
    }
    // The offset is stored last, once the record is complete. A failure before this point leaves
    // the target unchanged and the reserved space without a reference from it.
    if (!quiven_heap_store(g->heap, obj->target, rec)) {
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return -1;
    }
    return 0;
}

// ---- id lists -----------------------------------------------------------------------------

int ts_objtype_ref_list_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    // The value of the object is itself the array, which is why the rows that use this loader list
    // no keys and no property is looked up.
    const char *c = obj->value;
    if (mp_typeof(*c) != MP_ARRAY) {
        JLOG(g->env.log, JLOG_ERR, "ts", "not an array[%u]",
             static_cast<unsigned>(mp_typeof(*c)));
        quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
        return -1;
    }
    const uint32_t n = mp_decode_array(&c);
    // Three ids need the header plus 12 bytes. An empty list still gets a record, holding just a
    // count of 0, so the target receives an offset in that case too, unlike with an empty stamp
    // list. Such a record asks for 4-byte alignment, the others for 8.
    const int64_t rec = quiven_heap_reserve_aligned(
        g->heap, sizeof(quiven_ts_id_list) + uint64_t{n} * sizeof(uint32_t), n == 0 ? 4 : 8,
        g->env.log);
    if (rec < 0) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return -1;
    }
    auto *list = reinterpret_cast<quiven_ts_id_list *>(g->heap->base + rec);
    list->count = n;
    for (uint32_t i = 0; i < n; i++) {
        // An element of another type fails the load. The ids already copied do no harm, as the
        // target does not refer to the record yet.
        if (mp_typeof(*c) != MP_UINT) {
            quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
            return -1;
        }
        // Ids keep their input order and repeats are kept, so a reader may rely on the position of
        // an id in the list.
        list->ids[i] = static_cast<uint32_t>(mp_decode_uint(&c));
    }
    if (!quiven_heap_store(g->heap, obj->target, rec)) {
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return -1;
    }
    return 0;
}

// ---- the common ref -----------------------------------------------------------------------

int ts_objtype_ref(ts_object *ref, ts_object *target, quiven_ts_loader *loader)
{
    // Resolves a reference by sharing: the offset held in the target's slot is copied to the
    // reference's slot, and the record itself is not duplicated. If the target's slot holds 4096,
    // both then lead to the record at 4096, and a later change to it is seen through both. The
    // target has to be loaded first, so that its slot already holds the final offset.
    quiven_heap *heap = quiven_ts_loader_log_get(loader)->heap;
    int64_t v;
    // The order of the two calls matters: v has no value until the load succeeds, and the
    // short-circuit keeps the store from running when it fails.
    if (!quiven_heap_load(heap, target->target, &v) || !quiven_heap_store(heap, ref->target, v)) {
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return -1;
    }
    return 0;
}
