// A holder of at most one pointer (the single-value store).
#ifndef QUIVEN_STUB_H
#define QUIVEN_STUB_H

#include <cstdint>

#include "core/quiven_memory.h"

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

#endif  // QUIVEN_STUB_H
