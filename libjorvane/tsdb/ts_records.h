// Heap records of the custom ruleset: what the loader writes into the
// shared heap and every process that attaches the heap reads in place.
// This is the one definition of each record; readers in other subsystems
// include it rather than restating a layout.
//
// All records are 8-byte aligned in the heap unless said otherwise; links
// are signed 64-bit heap offsets, -1 (QUIVEN_HEAP_NONE) for none.  The
// heap may come from a damaged file: readers reach a record only through
// the checked accessors at the bottom.
//
// Module root record (one per loaded ruleset; registered for "__ts__"):
//
//   off  size  field               content                          before the load
//     0     4  file_id             the header's Version             0
//     4     4  format              the document's format            0
//     8     8  root_action         layout < 70: the root's ACTION   -1
//    16     8  lomentry_regexps    rule-entry expression catalogue  -1
//    24     8  lom_regexps         rule-set expression catalogue    -1
//    32     8  fstat               the file's struct stat copy      set
//    40     8  exp_stamps          experimental stamps              -1
//    48     8  exp_types           experimental point types         0
//    56     8  exp_types_count     their count (u32 in an 8-byte slot)  0
//    64     8  exp_contexts        experimental detection contexts  -1
//    72     8  selectors           layout >= 70: SELECTOR_LIST      -1
//    80     8  rules               layout >= 70: RULES_LIST         -1
//    88     8  forest              header Format > 70: the forest   -1
//    96     8  cond_to_selector    header Format > 70: an id list   0
//
// Action record (24 bytes):
//
//   off  size  field
//     0     1  kind (bits 0-3: 1 a rule set or a condition only, 2 a
//              selector) and origin (bits 4-5: 0 an entry of a selector's
//              action list, 1 a default action, 2 a selector's ABSENT)
//     4     4  number: index in its action list (origin 0 only)
//     8     4  condition id, 0xffffffff for none
//    16     8  target: the SELECTOR or rule-set record it leads to
//
// Stamps record (4-byte aligned words): u32 count, then count ranges
// {i32 low, i32 high}, ascending by low and pairwise disjoint; a single
// stamp s is {s, s}.
//
// Id list: u32 count, then count u32 ids in file order; 4-byte aligned
// when empty, 8-byte aligned otherwise.
#ifndef TS_RECORDS_H
#define TS_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_heap.h"

struct quiven_ts_root {
    uint32_t file_id;
    uint32_t format;
    int64_t root_action;
    int64_t lomentry_regexps;
    int64_t lom_regexps;
    int64_t fstat;
    int64_t exp_stamps;
    int64_t exp_types;
    uint32_t exp_types_count;
    uint32_t exp_types_count_pad;
    int64_t exp_contexts;
    int64_t selectors;
    int64_t rules;
    int64_t forest;
    int64_t cond_to_selector;
};
static_assert(sizeof(quiven_ts_root) == 104);
static_assert(offsetof(quiven_ts_root, root_action) == 8);
static_assert(offsetof(quiven_ts_root, fstat) == 32);
static_assert(offsetof(quiven_ts_root, exp_types_count) == 56);
static_assert(offsetof(quiven_ts_root, exp_contexts) == 64);
static_assert(offsetof(quiven_ts_root, cond_to_selector) == 96);

// Action kinds and origins.
constexpr uint8_t TS_ACTION_KIND_LOM = 1;
constexpr uint8_t TS_ACTION_KIND_SELECTOR = 2;
constexpr uint8_t TS_ACTION_ORIGIN_LIST = 0;
constexpr uint8_t TS_ACTION_ORIGIN_DEFAULT = 1;
constexpr uint8_t TS_ACTION_ORIGIN_ABSENT = 2;
constexpr uint32_t TS_CONDITION_NONE = UINT32_MAX;

struct quiven_ts_action {
    uint8_t kind_origin;
    uint8_t pad[3];
    uint32_t number;
    uint32_t condition_id;
    uint32_t pad2;
    int64_t target;
};
static_assert(sizeof(quiven_ts_action) == 24);
static_assert(offsetof(quiven_ts_action, number) == 4);
static_assert(offsetof(quiven_ts_action, condition_id) == 8);
static_assert(offsetof(quiven_ts_action, target) == 16);

inline uint8_t quiven_ts_action_kind(const quiven_ts_action *a) { return a->kind_origin & 0x0f; }
inline uint8_t quiven_ts_action_origin(const quiven_ts_action *a)
{
    return (a->kind_origin >> 4) & 0x03;
}

struct quiven_ts_stamp_range {
    int32_t low;
    int32_t high;
};
struct quiven_ts_stamps {
    uint32_t count;
    quiven_ts_stamp_range ranges[];
};
static_assert(sizeof(quiven_ts_stamps) == 4 && alignof(quiven_ts_stamps) == 4);
static_assert(offsetof(quiven_ts_stamps, ranges) == 4);

struct quiven_ts_id_list {
    uint32_t count;
    uint32_t ids[];
};
static_assert(sizeof(quiven_ts_id_list) == 4);

// ---- checked access ---------------------------------------------------------

// The record at off when the whole of it lies within the heap's used bytes
// (for the variable records: their count and every element), else none.
inline const quiven_ts_root *quiven_ts_root_at(const quiven_heap *heap, int64_t off)
{
    return reinterpret_cast<const quiven_ts_root *>(
        quiven_heap_span(heap, off, sizeof(quiven_ts_root)));
}
inline const quiven_ts_action *quiven_ts_action_at(const quiven_heap *heap, int64_t off)
{
    return reinterpret_cast<const quiven_ts_action *>(
        quiven_heap_span(heap, off, sizeof(quiven_ts_action)));
}
inline const quiven_ts_stamps *quiven_ts_stamps_at(const quiven_heap *heap, int64_t off)
{
    uint32_t n;
    if (!quiven_heap_load(heap, off, &n))
        return nullptr;
    return reinterpret_cast<const quiven_ts_stamps *>(
        quiven_heap_span_n(heap, off, sizeof(quiven_ts_stamps), n, sizeof(quiven_ts_stamp_range)));
}
inline const quiven_ts_id_list *quiven_ts_id_list_at(const quiven_heap *heap, int64_t off)
{
    uint32_t n;
    if (!quiven_heap_load(heap, off, &n))
        return nullptr;
    return reinterpret_cast<const quiven_ts_id_list *>(
        quiven_heap_span_n(heap, off, sizeof(quiven_ts_id_list), n, sizeof(uint32_t)));
}

#endif  // TS_RECORDS_H
