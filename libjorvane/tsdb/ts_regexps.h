// Regular expressions of the custom ruleset: the two expression catalogues
// of the root, the packed scanners of rule entries and credential-stuffing
// checks, and the index maps that translate an accepted expression of a
// scanner back to its catalogue number.  Scanner images are stored as heap
// strings, so that every process maps them in place.
//
// Records (8-byte aligned, offsets from the heap base, -1 none):
//
//   description   u32 number, u8 attack type, u8 flags (bit 0 experimental),
//                 i64 capture length, u8 kind (bits 0-1 credential-stuffing
//                 type, bit 2 case sensitive)
//   compiled      u32 count, u8 kind, i64 scanner image, count x i64
//                 descriptions
//   list          u32 count, i64 array of count compiled offsets, i64 index
//                 map (count offsets of u32 arrays of catalogue numbers)
//   pair          i64 list, i64 disabled map
//
// Catalogues and disabled maps are heap array maps from number to the
// description's offset.
#ifndef TS_REGEXPS_H
#define TS_REGEXPS_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_heap.h"

struct ts_object;
struct quiven_ts_loader;

struct quiven_tsentry_regexp_info {
    uint32_t number;
    uint8_t attack_type;
    uint8_t flags;
    uint8_t pad[2];
    int64_t capture_length;
    uint8_t kind;
    uint8_t pad2[7];
};
static_assert(sizeof(quiven_tsentry_regexp_info) == 24);

constexpr uint8_t TS_REGEXP_EXPERIMENTAL = 0x1;
constexpr uint8_t TS_REGEXP_CRED_TYPE_MASK = 0x3;
constexpr uint8_t TS_REGEXP_CASE_SENSITIVE = 0x4;
constexpr uint64_t TS_REGEXP_ATTACK_TYPES = 64;
constexpr uint64_t TS_CRED_STUFF_TYPE_MAX = 2;

struct quiven_tsentry_regexp_compiled {
    uint32_t count;
    uint8_t kind;
    uint8_t pad[3];
    int64_t scanner;
    int64_t descriptions[];
};
static_assert(sizeof(quiven_tsentry_regexp_compiled) == 16);

struct quiven_tsentry_regexp_datas {
    uint32_t count;
    uint32_t pad;
    int64_t compiled;
    int64_t index_map;
};
static_assert(sizeof(quiven_tsentry_regexp_datas) == 24);

struct quiven_tsentry_regexps {
    int64_t list;
    int64_t disabled;
};
static_assert(sizeof(quiven_tsentry_regexps) == 16);

// Catalogue loaders run by the roots' onloads.  0 or -1.
int ts_tsentry_regexp_infos_load(const char *value, int64_t root, quiven_ts_loader *loader);
int ts_regexp_infos_load(const char *value, int64_t root, quiven_ts_loader *loader);

// Object-type operations.
int ts_objtype_lomentry_regexp_info_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_lom_regexp_info_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_lomentry_regexps_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_lomentry_regexps_onready(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_lomentry_regexp_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_lomentry_regexp_refs_object_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_cred_stuff_regex_onload(ts_object *obj, quiven_ts_loader *loader);

// Builds an expression list from the array under key `key_id` of obj,
// queueing each element as an object of elem_type into its entry; the
// list's offset into *out.  0 or -1.
int ts_regexps_array_onload(ts_object *obj, quiven_ts_loader *loader, uint32_t key_id,
                            uint8_t elem_type, int64_t *out);

// Heap allocators: the record's offset, or -1 (logged).
int64_t quiven_tsentry_regexp_info_create(quiven_ts_loader *loader, uint32_t number);
int64_t quiven_tsentry_regexps_alloc(quiven_ts_loader *loader);
int64_t quiven_tsentry_regexp_compiled_alloc(quiven_ts_loader *loader, uint32_t n);

// Checked access for readers.
inline const quiven_tsentry_regexp_info *quiven_tsentry_regexp_info_at(const quiven_heap *heap,
                                                                       int64_t off)
{
    return reinterpret_cast<const quiven_tsentry_regexp_info *>(
        quiven_heap_span(heap, off, sizeof(quiven_tsentry_regexp_info)));
}
inline const quiven_tsentry_regexp_compiled *quiven_tsentry_regexp_compiled_at(
    const quiven_heap *heap, int64_t off)
{
    uint32_t n;
    if (!quiven_heap_load(heap, off, &n))
        return nullptr;
    return reinterpret_cast<const quiven_tsentry_regexp_compiled *>(quiven_heap_span_n(
        heap, off, sizeof(quiven_tsentry_regexp_compiled), n, sizeof(int64_t)));
}
inline const quiven_tsentry_regexp_datas *quiven_tsentry_regexp_datas_at(const quiven_heap *heap,
                                                                         int64_t off)
{
    return reinterpret_cast<const quiven_tsentry_regexp_datas *>(
        quiven_heap_span(heap, off, sizeof(quiven_tsentry_regexp_datas)));
}

#endif  // TS_REGEXPS_H
