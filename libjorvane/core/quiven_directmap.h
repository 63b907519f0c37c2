// A map from the keys 0..capacity-1 to pointers it does not own, indexed
// directly; it never grows.  A NULL slot marks an absent key, so values are
// never NULL.  `keys` lists the present keys in insertion order.
#ifndef QUIVEN_DIRECTMAP_H
#define QUIVEN_DIRECTMAP_H

#include <cstdint>

#include "core/quiven_memory.h"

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

#endif  // QUIVEN_DIRECTMAP_H
