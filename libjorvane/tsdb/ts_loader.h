// The container loader of the custom ruleset: it decodes the payload (one
// MessagePack document: format, legend, root object) in place, object by
// object, hands each decoded object to the `onload` of its type
// (ts_objtypes.h), resolves references between objects by id, and leaves
// the ruleset in the heap being written.
//
// Lifecycle of a decoded object (ts_object):
//
//   ts_add_object --> queued (pending) --ts_load_object--> loaded
//        loaded: a map runs its type's onload, an array too; a reference
//                either resolves at once (its target is ready) or waits in
//                its id's waiting list
//        loaded --all children ready--> onready --> ready
//        ready, no children left, no id --> released
//   Objects with an id stay until the end of the load, so that later
//   references still find them.
//
// Queue discipline: while a map's onload runs, the objects it adds are
// queued before the head of the queue as it was when the onload began (so
// they load next, in the order added: depth first); those an array's
// onload adds keep the insert position in force before, so they come after
// the array's remaining siblings.
//
// The payload is untrusted: it was validated as one MessagePack value with
// jorvane_mp_check before any of this runs, so every value position lies
// inside that value and decoding never leaves it; every count, code and id
// read from it is range-checked before it is used.
#ifndef TS_LOADER_H
#define TS_LOADER_H

#include <cstdint>

#include "core/quiven_hashmap.h"
#include "core/quiven_list.h"
#include "core/quiven_string.h"
#include "main/quiven_main.h"
#include "misc/jorvane_msgpuck.h"
#include "tsdb/ts_keys.h"

// ---- load parameters ----------------------------------------------------------

constexpr uint32_t TS_LOAD_STRICT = 0x1;

// What one load needs of its caller.  `menv` is the loading process's
// {logger, memory handle} followed by the heap being written.
struct quiven_ts_load_params {
    uint32_t format;   // the header's Format
    uint32_t file_id;  // the header's Version
    uint32_t flags;    // TS_LOAD_*
    quiven_module_env menv;
    quiven_handle *handle;
    void *vexadet_ctx;  // the "vexadet" module's context on the handle, or null
};

// ---- private records of one load ----------------------------------------------

// One legend code slot.
constexpr uint16_t TS_CODE_UNUSED = 0xffff;
struct ts_legend_key {
    uint64_t name_len;
    char *name;  // NUL-terminated copy; null in an unused slot
    uint16_t code;
    uint8_t key_id;
};

struct ts_property {
    uint16_t code;
    uint8_t key_id;
    const char *value;
};

// ts_object::state bits.
constexpr uint8_t TS_OBJ_PENDING = 0x01;
constexpr uint8_t TS_OBJ_HAS_REF = 0x02;
constexpr uint8_t TS_OBJ_HAS_ID = 0x04;
constexpr uint8_t TS_OBJ_REF_BELOW = 0x08;  // some descendant is a reference
constexpr uint8_t TS_OBJ_READY = 0x10;
constexpr uint8_t TS_OBJ_IN_WORK = 0x20;  // waits on a readiness walk's work list

struct ts_object {
    uint8_t type;
    uint8_t state;
    uint8_t mandatory;
    uint16_t nprops;
    uint32_t id;
    uint32_t ref_id;
    uint32_t depth;
    uint32_t children;
    uint32_t ready_children;
    ts_property *props;   // room for every entry of the map
    ts_property **known;  // by key id, from the type's first to its end key id
    // Ids of the objects that hold, somewhere below them, a reference to
    // this object (sorted): the cycle check's memory.
    uint32_t *deps;
    uint32_t ndeps;
    uint32_t deps_cap;
    const char *value;
    int64_t target;
    ts_object *parent;
    ts_object *all_prev, *all_next;
    ts_object *q_prev, *q_next;  // the load queue, or an id's waiting list
};

// A list of objects through their q_prev/q_next links: the load queue,
// or the references waiting for one id.
struct ts_object_list {
    ts_object *head, *tail;
};

struct ts_id_info {
    uint32_t id;  // the key bytes of the ids map
    ts_object *obj;
    ts_object_list waiting;
};

// ts_load_msgpack's context; the object-type operations get it.
constexpr uint8_t TS_LOADER_LEGEND_MAP = 0x1;
struct quiven_ts_loader {
    quiven_ts_load_params *params;
    int64_t root;  // the module root record
    const jorvane_mp_hints *hints;
    jorvane_mp_hint_pos hint_pos;
    quiven_hashmap legend;  // name -> ts_legend_key
    ts_legend_key *keys;    // by code
    uint32_t keys_cap;
    uint32_t keys_count;  // initialised slots
    ts_legend_key *keys_by_id[TS_KEYS];
    quiven_hashmap ids;  // u32 id -> ts_id_info
    ts_object *parent;
    ts_object *insert_pos;
    quiven_list loms;  // heap offsets (int64_t, as pointers) of rule sets
    ts_object *all_head;
    ts_object_list queue;
    uint32_t unresolved;
    uint8_t flags;
    // Legend codes seen in the object being read, for types that accept any
    // key (65536 bits, made on first use; cleared after each object).
    uint64_t *seen_codes;
};

// ---- loading ------------------------------------------------------------------

// Loads the document at *cursor (already validated with hints) into
// params->menv.heap, filling the root record at `root`.  0 or -1 (logged,
// last error set); nothing private survives either way.
int ts_load_msgpack(const char **cursor, int64_t root, quiven_ts_load_params *params,
                    const jorvane_mp_hints *hints);

// The {logger, memory handle, heap} group of the load.
quiven_module_env *quiven_ts_loader_log_get(quiven_ts_loader *loader);

// ---- for object-type operations -----------------------------------------------

// Queues a new object of `type` whose value starts at `value`, child of the
// loader's current parent.  0 or -1.
int ts_add_object(uint8_t type, quiven_ts_loader *loader, const char *value, int64_t target);
// ts_add_object with the type that the registry gives the property's key.
int ts_add_object_by_key(int64_t target, const ts_property *prop, void *unused,
                         quiven_ts_loader *loader);
int ts_add_lomentry_object(int64_t target, const char *value, void *unused,
                           quiven_ts_loader *loader);
// The object's property of that key id, or null.
const ts_property *ts_object_property_get(uint32_t key_id, const ts_object *obj,
                                          const quiven_ts_loader *loader);
// Reads a legend code at *cursor and advances it: the key entry, or null
// (logged with `what`, last error 36).
const ts_legend_key *quiven_ts_decode_key(const char **cursor, const char *what,
                                          quiven_ts_loader *loader);
// An unsigned integer below 2^32-1 into *id: 0, or -1 (logged, last error
// 36; *id untouched).
int ts_decode_id(const char **cursor, uint32_t *id, jlog *log);
// Any MessagePack integer (the caller checked it is one).
int64_t mp_decode_int_uint(const char **cursor);
// Skips one value, a container in one step when it was hinted.
void ts_mp_skip(const char **cursor, quiven_ts_loader *loader);

// ---- heap records and helpers ------------------------------------------------------

// Short spellings the object-type operations share (a file takes them with
// `using ts_load::field;` and the like).
namespace ts_load {
// The heap offset of the field `off` bytes into the record at `rec`.
constexpr int64_t field(int64_t rec, size_t off)
{
    return rec + static_cast<int64_t>(off);
}
// The loader's module environment (its log, memory and heap).
inline quiven_module_env *menv(quiven_ts_loader *loader)
{
    return quiven_ts_loader_log_get(loader);
}
}  // namespace ts_load

// Reserves n bytes cleared to zero at the next `align`-aligned position: the
// offset, or -1 as quiven_heap_reserve_aligned.
int64_t ts_heap_reserve_zero(quiven_heap *heap, uint64_t n, uint64_t align, jlog *log);
// A new record of `size` bytes at the heap's next 8-aligned position,
// holding a copy of *init: its offset, or -1 (logged with fail_msg).
int64_t ts_heap_record_new(quiven_ts_loader *loader, const void *init, uint64_t size, const char *fail_msg);
// The array at value when it is one with elements: *cursor past its
// header, *n its count, 0.  Else -1 with last error 36, logged as
// "invalid type[%u] of <what>" ("not an array[%u]" when what is null) or
// as empty_msg.
int ts_nonempty_array(const char *value, const char *what, const char *empty_msg, quiven_ts_loader *loader,
                      const char **cursor, uint32_t *n);
// The value writer of heap array maps whose values are heap offsets held as
// pointers.
int ts_shm_write_offset(int64_t slot, void *value, quiven_heap *heap, void *user);
// Sets last error 36 "general ruleset db structure unrecognized", or 3; -1.
int ts_fail_structure();
int ts_fail_internal();

// An action record (origin as in ts_records.h, kind 2 as created); its
// offset, or -1 (logged; errno holds the heap's error).
int64_t action_alloc(jlog *log, quiven_heap *heap, uint32_t number, uint8_t origin);

// Copies the whole MessagePack encoding of the value at `value` into the
// heap as a heap string and stores its offset in the slot at `slot`.  0 or
// -1 ("Cannot allocate data of[%zu]").
int ts_storeshm_tag_item(int64_t slot, const char *value, quiven_heap *heap,
                         quiven_ts_loader *loader);

// The packed scanner in a str or bin value, unpacked (the caller destroys
// it), or null: "invalid type[%u] of p_regexp_data" (last error 36) or
// "could not unpack serialized regexp: %s" (last error 1).
struct orvex_scanner;
orvex_scanner *ts_load_p_regexp_data(const char *value, quiven_ts_loader *loader);
// Saves the scanner's raw image into the heap as a heap string (its bytes
// 8-byte aligned, usable in place): the string's offset, or -1 ("cannot
// save scanner: %s" with last error 1, or "cannot allocate memory").  The
// scanner stays the caller's.
int64_t ts_p_regexp_alloc(quiven_ts_loader *loader, const orvex_scanner *scanner);

// A pattern of a selector's expression store, in private memory.
struct ts_pattern_info {
    uint8_t flags;  // bit 0 cleared at creation
    quiven_xstr text;
    uint32_t value;
};
// A new pattern description (text through quiven_xstr_init with the string
// flags given), or null ("could not allocate memory").  Freed with
// pattern_info_free.
ts_pattern_info *pattern_info_alloc(const quiven_env *env, const char *text, uint64_t len,
                                    uint32_t str_flags, uint32_t value);
void pattern_info_free(quiven_mem_handle *mem, ts_pattern_info *info);

#endif  // TS_LOADER_H
