// Two growable arrays:
//   quiven_vec     equal-sized elements whose size the caller passes to every
//                  call; callers append by writing element `length` and
//                  incrementing it, after making room;
//   quiven_ptrset  pointers sorted by address (unsigned); a removed member is
//                  only switched off, keeps its place and can be reused.
// A failed growth leaves either exactly as it was.
#ifndef QUIVEN_VEC_H
#define QUIVEN_VEC_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_memory.h"

struct quiven_vec {
    uint64_t capacity;
    uint64_t length;
    void *items;  // NULL while capacity is 0
};

// capacity 0 leaves items NULL; the array is not zeroed.
int quiven_vec_init(const quiven_env *env, quiven_vec *vec, uint64_t capacity, size_t elem);
// Doubles the capacity (0 becomes 1).
int quiven_vec_enlarge_capacity(const quiven_env *env, quiven_vec *vec, size_t elem);
// Shrinks the array to exactly `length` elements.
int quiven_vec_commit_(const quiven_env *env, quiven_vec *vec, size_t elem);
void quiven_vec_deinit(quiven_mem_handle *mem, quiven_vec *vec);

struct quiven_ptrset_entry {
    void *ptr;
    uint8_t present;
};

struct quiven_ptrset {
    quiven_ptrset_entry *entries;
    uint64_t count;
    uint64_t capacity;
};

int quiven_ptrset_init(quiven_mem_handle *mem, quiven_ptrset *set);
// Whether ptr has an entry (present or switched off); *index is that entry,
// or where ptr would be inserted.
bool quiven_ptrset_find(const quiven_ptrset *set, const void *ptr, uint64_t *index);
// 0, or the errno value when the array cannot grow.
int quiven_ptrset_add(const quiven_env *env, quiven_ptrset *set, void *ptr);
// 0 when a present entry was switched off; 2 when ptr is absent or off.
int quiven_ptrset_remove(quiven_mem_handle *mem, quiven_ptrset *set, const void *ptr);
int quiven_ptrset_clear(quiven_mem_handle *mem, quiven_ptrset *set);
void quiven_ptrset_deinit(quiven_mem_handle *mem, quiven_ptrset *set);

#endif  // QUIVEN_VEC_H
