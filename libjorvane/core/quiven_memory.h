// Memory handles and the environment every allocating function takes.
#ifndef QUIVEN_MEMORY_H
#define QUIVEN_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "jlog.h"

struct quiven_mem_checker {
    uint64_t allocated;
    uint64_t allocated_max;
    uint64_t limit;  // UINT64_MAX: no limit
};

struct quiven_mem_allocator;

struct quiven_mem_handle {
    quiven_mem_checker **checkers;
    uint32_t count;
    uint32_t refs;
    const quiven_mem_allocator *allocator;
};

// The pair every allocating or logging function receives; owns nothing.
struct quiven_env {
    jlog *log;
    quiven_mem_handle *mem;
};

quiven_mem_handle *quiven_mem_handle_alloc();
uint32_t quiven_mem_handle_unref(quiven_mem_handle *mem);
void *quiven_mem_malloc(const quiven_env *env, size_t size);
void *quiven_mem_calloc(const quiven_env *env, size_t count, size_t size);
void *quiven_mem_realloc(const quiven_env *env, void *block, size_t size);
void quiven_mem_free(quiven_mem_handle *mem, void *block);

#endif  // QUIVEN_MEMORY_H
