// The object types of the custom ruleset: for each of the 45 types, which
// key ids an object may carry, which it must carry, and the operations that
// build it; and which object type the value under a key is.  A file never
// writes an object's type: the object that holds it decides, mostly through
// the key it is stored under (ts_key_objtype).
#ifndef TS_OBJTYPES_H
#define TS_OBJTYPES_H

#include <cstdint>

#include "tsdb/ts_keys.h"

struct ts_object;
struct quiven_ts_loader;

// Per-key flags of an object type.
constexpr uint8_t TS_KEY_ALLOWED = 0x1;
constexpr uint8_t TS_KEY_REQUIRED = 0x2;

enum ts_objtype_id : uint8_t {
    TS_OBJ_NONE = 0,
    TS_OBJ_LOMFILE_ROOT = 1,
    TS_OBJ_LOMFILE_ROOT_V70 = 2,
    TS_OBJ_CONDITIONS_FOREST = 3,
    TS_OBJ_ACTION = 4,
    TS_OBJ_SELECTOR = 5,
    TS_OBJ_SELECTOR_HASH_STORE = 6,
    TS_OBJ_SELECTOR_REGEXP_STORE = 7,
    TS_OBJ_SELECTOR_P_REGEXP_STORE = 8,
    TS_OBJ_P_REGEXP = 9,
    TS_OBJ_LOM = 10,
    TS_OBJ_TAGS = 11,
    TS_OBJ_TIME_OVERLIMIT = 12,
    TS_OBJ_LOMENTRY = 13,
    TS_OBJ_LOMENTRY_SINGLE = 14,
    TS_OBJ_LOMENTRY_HASH = 15,
    TS_OBJ_LOMENTRY_ARRAY = 16,
    TS_OBJ_LOMENTRY_TYPES = 17,
    TS_OBJ_STAMPS_OBJECT = 18,
    TS_OBJ_VEXADET_CONTEXTS = 19,
    TS_OBJ_EXPERIMENTAL_DETECT = 20,
    TS_OBJ_LOMENTRY_REGEXPS = 21,
    TS_OBJ_REGEXP_INFO = 22,
    TS_OBJ_LOMENTRY_REGEXP_REFS_OBJECT = 23,
    TS_OBJ_LOMENTRY_REGEXP = 24,
    TS_OBJ_LOM_REGEXP_INFO = 25,
    TS_OBJ_HEADERS = 26,
    TS_OBJ_HEADER = 27,
    TS_OBJ_TYPES_ARGS = 28,
    TS_OBJ_SELECTOR_LIST = 29,
    TS_OBJ_RULES_LIST = 30,
    TS_OBJ_RULE_CONDITIONS = 31,
    TS_OBJ_RESPONSE_CONDS = 32,
    TS_OBJ_CRED_STUFF_REGEX = 33,
    TS_OBJ_TRAVERSE_ALL = 34,
    TS_OBJ_TRAVERSE_SATISFIED = 35,
    TS_OBJ_TRAVERSE_NODE_CONDITIONS = 36,
    TS_OBJ_TRAVERSE_NODE_RULES = 37,
    TS_OBJ_CONDITION_ID_TO_SELECTOR_ID_MAP = 38,
    TS_OBJ_RATE_LIMIT_SID_POINT = 39,
    TS_OBJ_API_SPEC_POLICY = 40,
    TS_OBJ_API_SPEC_POLICIES = 41,
    TS_OBJ_GQL_LIMITS = 42,
    TS_OBJ_SID_CONF_ARRAY = 43,
    TS_OBJ_SID_CONF = 44,
    TS_OBJ_FILE_UPLOAD = 45,
};
constexpr uint32_t TS_OBJTYPES = 46;  // the empty record 0 and the 45 types

using ts_onload_fn = int (*)(ts_object *obj, quiven_ts_loader *loader);
using ts_ref_fn = int (*)(ts_object *ref, ts_object *target, quiven_ts_loader *loader);

struct ts_objtype {
    bool any_key;  // stores every property whatever its key
    // Derived at start-up from `keys` (ts_objtypes_derive).
    uint8_t key_first;
    uint8_t key_end;
    uint8_t keys_allowed;
    uint8_t keys_required;
    uint32_t name_len;
    const char *name;
    uint8_t keys[TS_KEYS];  // TS_KEY_* by key id
    ts_onload_fn onload;
    ts_onload_fn onready;  // optional
    ts_ref_fn ref;         // optional; only types with it can be referred to
};

// The table, indexed by ts_objtype_id.
extern ts_objtype ts_objtypes[TS_OBJTYPES];
// The object type of a value stored under a key id (TS_OBJ_NONE for keys
// that hold no object, and for 194 and above).
uint8_t ts_key_objtype(uint32_t key_id);

// Computes the derived fields of every record of the built-in table and
// prepares the key registry; run once by the library constructor.
void ts_objtypes_init();
// The derivation over any table.
void ts_objtypes_derive(ts_objtype *types, uint32_t count);

// Operations of the container's own types.
int ts_objtype_lomfile_root_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_lomfile_root_onload_v70(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_action_onload(ts_object *obj, quiven_ts_loader *loader);
// Fills the action record at `action` from the object's SELECTOR, LOM and
// CONDITION_ID; `name` is printed in its message.
int ts_objtype_action_onload_ext(const char *name, ts_object *obj, quiven_ts_loader *loader,
                                 int64_t action);
int ts_objtype_stamps_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_ref_list_onload(ts_object *obj, quiven_ts_loader *loader);
// The common ref: the referring object's slot gets the target's slot.
int ts_objtype_ref(ts_object *ref, ts_object *target, quiven_ts_loader *loader);

#endif  // TS_OBJTYPES_H
