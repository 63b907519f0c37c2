// Memory handles.  This first cut charges no checkers: blocks carry their
// 8-byte size header and come from the process allocator.

#include "core/quiven_memory.h"

#include <cstdlib>
#include <cstring>

#include "quiven.h"

namespace {
constexpr size_t kHeader = 8;
}

quiven_mem_handle *quiven_mem_handle_alloc()
{
    auto *mem = static_cast<quiven_mem_handle *>(calloc(1, sizeof(quiven_mem_handle)));
    if (mem == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return nullptr;
    }
    mem->refs = 1;
    return mem;
}

uint32_t quiven_mem_handle_unref(quiven_mem_handle *mem)
{
    uint32_t left = --mem->refs;
    if (left == 0) {
        free(mem->checkers);
        free(mem);
    }
    return left;
}

void *quiven_mem_malloc(const quiven_env *env, size_t size)
{
    return quiven_mem_realloc(env, nullptr, size);
}

void *quiven_mem_calloc(const quiven_env *env, size_t count, size_t size)
{
    size_t n;
    if (__builtin_mul_overflow(count, size, &n)) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return nullptr;
    }
    void *p = quiven_mem_malloc(env, n);
    if (p != nullptr)
        memset(p, 0, n);
    return p;
}

void *quiven_mem_realloc(const quiven_env *, void *block, size_t size)
{
    if (size >= SIZE_MAX - kHeader) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return nullptr;
    }
    uint64_t total = size + kHeader;
    char *base = block != nullptr ? static_cast<char *>(block) - kHeader : nullptr;
    char *p = static_cast<char *>(realloc(base, total + (size == 0)));
    if (p == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return nullptr;
    }
    memcpy(p, &total, sizeof(total));
    return p + kHeader;
}

void quiven_mem_free(quiven_mem_handle *, void *block)
{
    if (block != nullptr)
        free(static_cast<char *>(block) - kHeader);
}
