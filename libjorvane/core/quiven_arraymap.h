// A map from unsigned 32-bit keys to pointers it does not own, kept as one
// array sorted by key and found by bisection; it remembers the order in
// which keys were first inserted.
//
// Invariants (count entries in use):
//   1. entries[0..count) are sorted by key, ascending and unique;
//   2. the `ins` numbers of the entries in use are exactly 0..count-1;
//   3. order[e.ins] is the index of entry e, so order lists the entries in
//      insertion order.
#ifndef QUIVEN_ARRAYMAP_H
#define QUIVEN_ARRAYMAP_H

#include <cstdint>

#include "core/quiven_memory.h"
#include "core/quiven_shm_form.h"

struct quiven_arraymap_entry {
    uint32_t key;
    uint32_t ins;  // insertion number, 0 for the first key inserted
    void *value;
};

struct quiven_arraymap {
    quiven_arraymap_entry *entries;
    uint32_t count;
    uint32_t capacity;  // of both arrays
    uint32_t *order;
};

struct quiven_arraymap_iter {
    const quiven_arraymap *map;
    uint32_t idx;
    uint32_t sorted;  // 1: key order, 0: insertion order
};

// capacity 0 leaves both arrays NULL.
int quiven_arraymap_init(const quiven_env *env, quiven_arraymap *map, uint32_t capacity);
quiven_arraymap *quiven_arraymap_alloc(const quiven_env *env, uint32_t capacity);
// Replaces the value of a present key (its insertion place stays), else
// inserts; growth is 1 from 0, then doubling.
int quiven_arraymap_put(const quiven_env *env, quiven_arraymap *map, uint32_t key, void *value);
void *quiven_arraymap_get(const quiven_arraymap *map, uint32_t key);
uint32_t quiven_arraymap_len(const quiven_arraymap *map);
void quiven_arraymap_clear(quiven_arraymap *map);
void quiven_arraymap_deinit(quiven_mem_handle *mem, quiven_arraymap *map);
void quiven_arraymap_free(quiven_mem_handle *mem, quiven_arraymap *map);

void quiven_arraymap_iter_init(quiven_arraymap_iter *it, const quiven_arraymap *map);
void quiven_arraymap_iter_init_sorted(quiven_arraymap_iter *it, const quiven_arraymap *map);
bool quiven_arraymap_iter_has_next(const quiven_arraymap_iter *it);
void *quiven_arraymap_iter_next(quiven_arraymap_iter *it);
// The entry's key and the address of its value field.
void quiven_arraymap_iter_next_kv(quiven_arraymap_iter *it, uint32_t *key, void ***slot);

// ---- heap form (core/quiven_shm_form.h) ------------------------------------
//
// Payload, 8 + 12 x count bytes (not padded):
//   offset         size       content
//   0              4          count
//   4              4          not written
//   8              8 x count  value offsets, in ascending key order
//   8 + 8 x count  4 x count  the keys, ascending
// The insertion order is not stored.

// Calls the writer for each entry's value in key order (or stores -1).
// The payload's offset, or -1 as quiven_vector_to_shm.
int64_t quiven_arraymap_to_shm(const quiven_arraymap *map, quiven_heap *heap,
                               quiven_shm_value_writer writer, void *user, jlog *log);
// Bisection of the stored keys as in memory; none for an absent key or a
// negative value offset.
const char *quiven_arraymap_shm_get(const quiven_heap *heap, int64_t payload, uint32_t key);
uint32_t quiven_arraymap_shm_len(const quiven_heap *heap, int64_t payload);
// Key order.
void quiven_arraymap_shm_iter_init(quiven_shm_iter *it, const quiven_heap *heap, int64_t payload);
uint32_t quiven_arraymap_shm_iter_key(const quiven_shm_iter *it);
void quiven_arraymap_shm_iter_next(quiven_shm_iter *it);
// Puts every stored key, ascending, with the converted value into target.
// 0, or -1 (a converter that gives none, no converter, no memory, or a
// payload that does not check out); what was merged before stays.
int quiven_arraymap_from_shm(quiven_arraymap *target, int64_t payload, quiven_shm_converter conv,
                             void *user, const quiven_env *env, const quiven_heap *heap);

#endif  // QUIVEN_ARRAYMAP_H
