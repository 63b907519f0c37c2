// yajl's allocator over a memory handle (see quiven_yajl_mem.h).

#include "main/quiven_yajl_mem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Where a block came from.
enum block_origin : uint64_t { FROM_HANDLE = 1, FROM_PROCESS = 2 };
// Sits directly in front of the bytes yajl gets, so stepping back one block_head from its pointer
// finds the header. The size leaves the header out; block_realloc needs it when it has to copy.
struct block_head {
    uint64_t origin;
    uint64_t size;
};

quiven_yajl_mem *mem_of(void *ctx)
{
    return static_cast<quiven_yajl_mem *>(ctx);
}

void *block_malloc(void *ctx, size_t size)
{
    quiven_yajl_mem *m = mem_of(ctx);
    // Keeps the sum with the header from wrapping round to a small number, which would yield a
    // block shorter than requested.
    if (size > SIZE_MAX - sizeof(block_head))
        return nullptr;
    auto *h = static_cast<block_head *>(quiven_mem_malloc(m->env, sizeof(block_head) + size));
    if (h != nullptr) {
        h->origin = FROM_HANDLE;
    } else {
        // Raised before the process allocator is tried, so it is set even when that fails too.
        m->out_of_memory = true;
        h = static_cast<block_head *>(std::malloc(sizeof(block_head) + size));
        if (h == nullptr)
            return nullptr;
        h->origin = FROM_PROCESS;
    }
    h->size = size;
    return h + 1;
}

void block_free(void *ctx, void *p)
{
    if (p == nullptr)
        return;
    auto *h = static_cast<block_head *>(p) - 1;
    if (h->origin == FROM_HANDLE)
        quiven_mem_free(mem_of(ctx)->env->mem, h);
    else
        std::free(h);
}

void *block_realloc(void *ctx, void *p, size_t size)
{
    if (p == nullptr)
        return block_malloc(ctx, size);
    quiven_yajl_mem *m = mem_of(ctx);
    auto *h = static_cast<block_head *>(p) - 1;
    if (size > SIZE_MAX - sizeof(block_head))
        return nullptr;
    if (h->origin == FROM_HANDLE) {
        auto *g = static_cast<block_head *>(quiven_mem_realloc(m->env, h, sizeof(block_head) + size));
        if (g != nullptr) {
            g->size = size;
            return g + 1;
        }
    }
    if (h->origin == FROM_PROCESS) {
        auto *g = static_cast<block_head *>(std::realloc(h, sizeof(block_head) + size));
        if (g == nullptr)
            return nullptr;
        g->size = size;
        return g + 1;
    }
    // Reached when the handle would not resize its own block: the contents move to a new one. The
    // old block must still be whole, since its size and bytes are read before it is freed.
    void *q = block_malloc(ctx, size);
    if (q == nullptr)
        return nullptr;
    // Copies the shorter length: 100 bytes resized to 40 copy 40, and 40 resized to 100 copy 40.
    std::memcpy(q, p, h->size < size ? h->size : size);
    block_free(ctx, p);
    return q;
}

}  // namespace

yajl_alloc_funcs quiven_yajl_alloc_funcs(quiven_yajl_mem *m)
{
    return yajl_alloc_funcs{block_malloc, block_realloc, block_free, m};
}
