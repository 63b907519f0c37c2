// Rule entries of the custom ruleset and their parser types: the record of
// one request point (ts_lomentry: bounds, masks, block and virtual-patch
// settings, references to stamps, expressions, detection contexts, the
// types map and the per-point settings), the type records below a point
// (ts_lomentry_store: a members store of rule entries, parser arguments,
// name and value defaults), the parser-arguments maps (TYPES_ARGS) and the
// detection-context bitmasks (VEXADET_CONTEXTS); and the lookup the flow
// engine asks for every parser type below an entry.
//
// Rule entry (112 bytes):
//
//   off  size  field
//     0     1  mode: bits 0-1 virtual-patch mode (0 off, 1 always, 2 by the
//              mode mask), bit 2 SEC_APPLY, bits 3-4 credential-stuffing
//              type, bits 5-6 response-point mode (0 none, 1 plain, 2 sha1),
//              bit 7 some entry below reports its point in responses
//     1     1  type: bit 0 POLLUTION in the types map, bit 1 ARRAY, bit 2
//              some type required, bit 3 every type disabled by default,
//              bit 4 some type's switch differs from bit 3, bit 5 some type
//              has parser arguments, bit 6 a rate-limit point, bit 7
//              IS_REAL_IP
//     8     8  mode mask (attack-type bits)
//    16     8  disabled mask (attack-type bits)
//    24     4  MASKMASK           28  4  MASKRESULT
//    32     4  minimum length     36  4  maximum length (4096)
//    40     8  minimum heuristic distance (double)
//    48     8  maximum heuristic distance (double)
//    56     8  disabled stamps         -1
//    64     8  expressions pair        -1
//    72     8  disabled contexts       -1
//    80     8  types map               -1  (array map: point type -> record)
//    88     8  rate-limit point         0  (valid with type bit 6)
//    96     8  session settings        -1
//   104     8  upload policy           -1
//
// Type record (40 bytes): u8 flags (bit 0 TYPE_DISABLED, bit 1
// TYPE_ENABLED, bit 2 TYPE_REQUIRED), then members (a heap store: stub,
// hash map by name or array map by index, of rule-entry offsets), parser
// arguments (array map: point type -> argument record), names default and
// values default (rule entries), each -1 when absent.
#ifndef TS_LOMENTRY_H
#define TS_LOMENTRY_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_heap.h"

struct ts_object;
struct quiven_ts_loader;
struct quiven_ts_node;

struct ts_lomentry {
    uint8_t mode;
    uint8_t type;
    uint8_t pad[6];
    int64_t mode_mask;
    int64_t disabled_mask;
    int32_t maskmask;
    int32_t maskresult;
    uint32_t min_length;
    int32_t max_length;
    double min_heurdistance;
    double max_heurdistance;
    int64_t disabled_stamps;
    int64_t regexps;
    int64_t disabled_contexts;
    int64_t types;
    int64_t rate_limit;
    int64_t sid_conf;
    int64_t file_upload;
};
static_assert(sizeof(ts_lomentry) == 112);
static_assert(offsetof(ts_lomentry, mode_mask) == 8);
static_assert(offsetof(ts_lomentry, min_heurdistance) == 40);
static_assert(offsetof(ts_lomentry, types) == 80);
static_assert(offsetof(ts_lomentry, file_upload) == 104);

constexpr int32_t TS_LOMENTRY_MAX_LENGTH = 4096;

// Mode byte.
constexpr uint8_t TS_LE_VPATCH_MASK = 0x03;
constexpr uint8_t TS_LE_VPATCH_ALWAYS = 1;
constexpr uint8_t TS_LE_VPATCH_BY_MASK = 2;
constexpr uint8_t TS_LE_SEC_APPLY = 0x04;
constexpr uint8_t TS_LE_CRED_SHIFT = 3;
constexpr uint8_t TS_LE_RESP_POINT_SHIFT = 5;
constexpr uint8_t TS_LE_RESP_POINT_MASK = 0x60;
constexpr uint8_t TS_LE_RESP_BELOW = 0x80;
// Type byte.
constexpr uint8_t TS_LT_POLLUTION = 0x01;
constexpr uint8_t TS_LT_ARRAY = 0x02;
constexpr uint8_t TS_LT_REQUIRED = 0x04;
constexpr uint8_t TS_LT_DEFAULT_DISABLED = 0x08;
constexpr uint8_t TS_LT_SWITCH_DIFFERS = 0x10;
constexpr uint8_t TS_LT_HAS_ARGS = 0x20;
constexpr uint8_t TS_LT_RATE_LIMIT = 0x40;
constexpr uint8_t TS_LT_REAL_IP = 0x80;

struct ts_lomentry_store {
    uint8_t flags;
    uint8_t pad[7];
    int64_t members;
    int64_t args;
    int64_t names_def;
    int64_t values_def;
};
static_assert(sizeof(ts_lomentry_store) == 40);

constexpr uint8_t TS_STORE_TYPE_DISABLED = 0x01;
constexpr uint8_t TS_STORE_TYPE_ENABLED = 0x02;
constexpr uint8_t TS_STORE_TYPE_REQUIRED = 0x04;

// How deep rule entries may nest below one request part.
constexpr uint32_t TS_MAX_ENTRY_DEPTH = 512;

// Pseudo point types of a types map, beyond the 66 point types.
constexpr uint32_t TS_PT_POLLUTION = 66;
constexpr uint32_t TS_PT_ARRAY = 67;

// The point type a key names in types maps, parser arguments, experimental
// types and response parser lists; 0 for a key without one.
uint32_t ts_key_point_type(uint32_t key_id);

// Allocation helpers: the record's offset, or -1 (logged).
int64_t entry_alloc(quiven_ts_loader *loader);
// A rule entry whose types map holds the one pair type -> store (no map
// when store is negative).
int64_t entry_alloc_with_type(quiven_ts_loader *loader, uint32_t type, int64_t store);
int64_t store_alloc(quiven_ts_loader *loader, const char *label);
// A rule entry whose types map holds type with the property's value queued,
// as the object type its key names, into that map entry.
struct ts_property;
int64_t entry_alloc_with_queued_type(quiven_ts_loader *loader, uint32_t type, const ts_property *p);

// Object-type operations.
int ts_objtype_lomentry_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_lomentry_types_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_lomentry_types_onready(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_lomentry_types_ref(ts_object *ref, ts_object *target, quiven_ts_loader *loader);
int ts_objtype_lomentry_single_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_lomentry_hash_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_lomentry_array_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_type_arg_alloc(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_vexadet_contexts_onload(ts_object *obj, quiven_ts_loader *loader);
// Flags and parser arguments of a type record: 0 or -1.
int ts_lomentry_store_common_options_load(int64_t record, ts_object *obj, quiven_ts_loader *loader);

// Marks, after the load, every rule entry that has below it an entry with a
// response-point mode (mode bit 7), walking from each of the entries
// given.  0 or -1.
int ts_lomentry_mark_responses(quiven_ts_loader *loader, const int64_t *entries, uint64_t count);

// Gives, after the load, each request part's rule entry below the given
// request-parts entries the type bits of its types map (required, switch
// differs, arguments present): a part made of a key (GETS, HEADERS, PATHS,
// RESP_HEADERS) has its types map filled by a queued object, after the
// entry itself was made.  0 or -1.
int ts_lomentry_parts_types_apply(quiven_ts_loader *loader, const int64_t *entries, uint64_t count);

// Checked access.
inline const ts_lomentry *ts_lomentry_at(const quiven_heap *heap, int64_t off)
{
    return reinterpret_cast<const ts_lomentry *>(quiven_heap_span(heap, off, sizeof(ts_lomentry)));
}
inline const ts_lomentry_store *ts_lomentry_store_at(const quiven_heap *heap, int64_t off)
{
    return reinterpret_cast<const ts_lomentry_store *>(
        quiven_heap_span(heap, off, sizeof(ts_lomentry_store)));
}
// The heap offset of a record pointer, -1 when it does not point into the
// heap.
int64_t ts_heap_offset_of(const quiven_heap *heap, const void *p);

// Answer of the type lookup for a disabled type.
constexpr int TS_TYPE_DISABLED = -4;

// Whether the rule entry `node` (a pointer into the heap) switches the
// point type off (-4) or not (0); *out, when given, is cleared and then set
// to the type's argument record when the entry has one.
int quiven_ts_lomentry_type_lookup(const quiven_heap *heap, const quiven_ts_node *node,
                                   uint32_t type, const void **out);

#endif  // TS_LOMENTRY_H
