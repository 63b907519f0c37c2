// A holder of at most one pointer (the single-value store).
#ifndef QUIVEN_STUB_H
#define QUIVEN_STUB_H

#include <cstdint>

#include "core/quiven_memory.h"
#include "core/quiven_shm_form.h"

#define QUIVEN_STUB_SET 0x01

struct quiven_stub {
    uint8_t flags;
    void *value;
};

// Yields the held value once, under key 0, when the stub is set.
struct quiven_stub_iter {
    quiven_stub *stub;
    uint32_t done;
};

quiven_stub *quiven_stub_alloc(const quiven_env *env);
void quiven_stub_set(quiven_stub *stub, void *value);
void *quiven_stub_get(const quiven_stub *stub);
void quiven_stub_clear(quiven_stub *stub);
uint32_t quiven_stub_count(const quiven_stub *stub);
void quiven_stub_free(quiven_mem_handle *mem, quiven_stub *stub);

void quiven_stub_iter_init(quiven_stub_iter *it, quiven_stub *stub);
bool quiven_stub_iter_has_next(const quiven_stub_iter *it);
void *quiven_stub_iter_next(quiven_stub_iter *it);
void quiven_stub_iter_next_kv(quiven_stub_iter *it, uint32_t *key, void ***slot);

// ---- heap form (core/quiven_shm_form.h) ------------------------------------
//
// Payload, 16 bytes:
//   offset  size  content
//   0       1     bit 0: a value is set
//   1       7     not written
//   8       8     value offset, -1 when not set

// Calls the writer for the value when the stub is set and a writer is
// given, else stores -1.  The payload's offset, or -1 as
// quiven_vector_to_shm.
int64_t quiven_stub_to_shm(const quiven_stub *stub, quiven_heap *heap,
                           quiven_shm_value_writer writer, void *user, jlog *log);
// The value; none for a negative value offset (bit 0 is not consulted).
const char *quiven_stub_shm_get(const quiven_heap *heap, int64_t payload);
// 1 when there is a value, else 0.
uint32_t quiven_stub_shm_len(const quiven_heap *heap, int64_t payload);

#endif  // QUIVEN_STUB_H
