// A growable array of pointers it does not own.  Slots at or above `len`
// are NULL; growth never moves `len` and keeps the content when it fails.
#ifndef QUIVEN_VECTOR_H
#define QUIVEN_VECTOR_H

#include <cstdint>

#include "core/quiven_memory.h"
#include "core/quiven_shm_form.h"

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

// ---- heap form (core/quiven_shm_form.h) ------------------------------------
//
// Payload, 8 + 8 x capacity bytes:
//   offset  size           content
//   0       4              capacity
//   4       4              length
//   8       8 x capacity   value offset of every slot (-1: none)

// Calls the writer for every slot up to the capacity, with none for the
// slots at or past len (or stores -1 without a writer).  The payload's
// offset, or -1 (errno: the heap's error; "memory allocation error" when
// the payload cannot be reserved).
int64_t quiven_vector_to_shm(const quiven_vector *vec, quiven_heap *heap,
                             quiven_shm_value_writer writer, void *user, jlog *log);
// The value of slot index < length; none for an empty slot.
const char *quiven_vector_shm_get(const quiven_heap *heap, int64_t payload, uint32_t index);
uint32_t quiven_vector_shm_len(const quiven_heap *heap, int64_t payload);
// Slots 0 to length - 1; the key is it->idx.
void quiven_vector_shm_iter_init(quiven_shm_iter *it, const quiven_heap *heap, int64_t payload);
void quiven_vector_shm_iter_next(quiven_shm_iter *it);

#endif  // QUIVEN_VECTOR_H
