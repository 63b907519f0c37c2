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

#endif  // QUIVEN_ARRAYMAP_H
