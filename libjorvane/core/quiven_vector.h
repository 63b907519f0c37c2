// A growable array of pointers it does not own.  Slots at or above `len`
// are NULL; growth never moves `len` and keeps the content when it fails.
#ifndef QUIVEN_VECTOR_H
#define QUIVEN_VECTOR_H

#include <cstdint>

#include "core/quiven_memory.h"

struct quiven_vector {
    uint32_t capacity;
    uint32_t len;
    void **items;
};

struct quiven_vector_iter {
    const quiven_vector *vec;
    uint32_t idx;
};

// capacity 0 means 10; the slots start NULL.
int quiven_vector_init(const quiven_env *env, quiven_vector *vec, uint32_t capacity);
quiven_vector *quiven_vector_alloc(const quiven_env *env, uint32_t capacity);
// Makes room for n more slots: capacity becomes the larger of len + n and
// twice the old capacity (UINT32_MAX where doubling overflows).
int quiven_vector_prealloc(const quiven_env *env, quiven_vector *vec, uint32_t n);
// Past the capacity first asks for index + 1 more slots; len grows to
// index + 1 when it was smaller.
int quiven_vector_set(const quiven_env *env, quiven_vector *vec, uint32_t index, void *value);
int quiven_vector_push(const quiven_env *env, quiven_vector *vec, void *value);
void *quiven_vector_get(const quiven_vector *vec, uint32_t index);
void *quiven_vector_pop(quiven_vector *vec);
void *quiven_vector_last(const quiven_vector *vec);
void quiven_vector_clear(quiven_vector *vec);
void quiven_vector_deinit(quiven_mem_handle *mem, quiven_vector *vec);
void quiven_vector_free(quiven_mem_handle *mem, quiven_vector *vec);
uint32_t quiven_vector_len(const quiven_vector *vec);

void quiven_vector_iter_init(quiven_vector_iter *it, const quiven_vector *vec);
bool quiven_vector_iter_has_next(const quiven_vector_iter *it);
void *quiven_vector_iter_next(quiven_vector_iter *it);
// The index as key and the slot's address, so the value can be replaced.
void quiven_vector_iter_next_kv(quiven_vector_iter *it, uint32_t *key, void ***slot);

#endif  // QUIVEN_VECTOR_H
