// A map from the keys 0..capacity-1 to pointers it does not own, indexed
// directly; it never grows.  A NULL slot marks an absent key, so values are
// never NULL.  `keys` lists the present keys in insertion order.
#ifndef QUIVEN_DIRECTMAP_H
#define QUIVEN_DIRECTMAP_H

#include <cstdint>

#include "core/quiven_memory.h"
#include "core/quiven_shm_form.h"

struct quiven_directmap {
    void **slots;
    uint32_t count;
    uint32_t capacity;
    uint32_t *keys;
};

struct quiven_directmap_iter {
    const quiven_directmap *map;
    uint32_t idx;
};

int quiven_directmap_init(const quiven_env *env, quiven_directmap *map, uint32_t capacity);
quiven_directmap *quiven_directmap_alloc(const quiven_env *env, uint32_t capacity);
// -1 for a key outside the map or a NULL value.
int quiven_directmap_put(quiven_directmap *map, uint32_t key, void *value);
// 0 when key holds a value, which is replaced; -1 otherwise, nothing changed.
int quiven_directmap_replace(quiven_directmap *map, uint32_t key, void *value);
// -1 when key is outside the map or absent; the other keys keep their order.
int quiven_directmap_del(quiven_directmap *map, uint32_t key);
void *quiven_directmap_get(const quiven_directmap *map, uint32_t key);
uint32_t quiven_directmap_len(const quiven_directmap *map);
void quiven_directmap_clear(quiven_directmap *map);
void quiven_directmap_deinit(quiven_mem_handle *mem, quiven_directmap *map);
void quiven_directmap_free(quiven_mem_handle *mem, quiven_directmap *map);

// Insertion order of the keys.
void quiven_directmap_iter_init(quiven_directmap_iter *it, const quiven_directmap *map);
bool quiven_directmap_iter_has_next(const quiven_directmap_iter *it);
void *quiven_directmap_iter_next(quiven_directmap_iter *it);
void quiven_directmap_iter_next_kv(quiven_directmap_iter *it, uint32_t *key, void ***slot);

// ---- heap form (core/quiven_shm_form.h) ------------------------------------
//
// Payload, 8 + 8 x capacity + 4 x count bytes:
//   offset            size           content
//   0                 4              count (keys present)
//   4                 4              capacity
//   8                 8 x capacity   value offsets indexed by key, -1 absent
//   8 + 8 x capacity  4 x count      the present keys in insertion order

// Stores -1 in every slot and calls the writer for it (with none for an
// absent key).  The payload's offset, or -1 as quiven_vector_to_shm.
int64_t quiven_directmap_to_shm(const quiven_directmap *map, quiven_heap *heap,
                                quiven_shm_value_writer writer, void *user, jlog *log);
// None for key >= capacity or a negative slot.
const char *quiven_directmap_shm_get(const quiven_heap *heap, int64_t payload, uint32_t key);
uint32_t quiven_directmap_shm_len(const quiven_heap *heap, int64_t payload);
// The stored key list in order; the slot is the current key's.  A stored
// key outside the capacity is skipped.
void quiven_directmap_shm_iter_init(quiven_shm_iter *it, const quiven_heap *heap, int64_t payload);
uint32_t quiven_directmap_shm_iter_key(const quiven_shm_iter *it);
void quiven_directmap_shm_iter_next(quiven_shm_iter *it);
// Puts every stored key, in the stored order, with the converted value into
// target.  0, or -1 (as quiven_arraymap_from_shm, and for a key beyond
// the target's capacity).
int quiven_directmap_from_shm(quiven_directmap *target, int64_t payload,
                              quiven_shm_converter conv, void *user, const quiven_env *env,
                              const quiven_heap *heap);

#endif  // QUIVEN_DIRECTMAP_H
