// Chunk lists that hold the bytes of one message, and the allocator of
// everything tws allocates.
//
// Memory bound: a chunk is cut to the room the limit leaves when it is
// allocated, and a new chunk is appended only once the last one is full,
// so with a limit the chunk sizes of a list add up to at most the limit.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tws_internal.h"

namespace {

constexpr uint64_t kPage = 4096;
// Without a limit a later chunk doubles the previous one up to this size.
constexpr uint64_t kUnlimitedChunkMax = uint64_t{1} << 20;

void *process_zalloc(size_t size) { return calloc(1, size); }
void *process_realloc(void *block, size_t size) { return realloc(block, size); }
void process_free(void *block) { free(block); }

const tws_allocator kProcessAllocator = {process_zalloc, process_realloc, process_free};
const tws_allocator *g_allocator = &kProcessAllocator;

}  // namespace

void tws_set_allocator_for_test(const tws_allocator *allocator)
{
    g_allocator = allocator != nullptr ? allocator : &kProcessAllocator;
}

void *tws_zalloc(size_t size) { return g_allocator->zalloc(size == 0 ? 1 : size); }
void *tws_realloc(void *block, size_t size) { return g_allocator->realloc(block, size); }
void tws_free(void *block)
{
    if (block != nullptr)
        g_allocator->free(block);
}

void tws_buffer_commit(tws_buffer *buf, uint64_t n)
{
    TWS_CHECK(n <= tws_buffer_tail_room(buf) && n <= tws_buffer_room(buf));
    buf->chunks[buf->last].iov_len += n;
    buf->total += n;
}

extern "C" {

QUIVEN_EXPORT void tws_buffer_init(tws_buffer *buf, int64_t total_limit)
{
    memset(buf, 0, sizeof(*buf));
    buf->total_limit = total_limit;
}

QUIVEN_EXPORT void tws_buffer_reinit(tws_buffer *buf)
{
    if (buf->chunks != nullptr) {
        for (uint32_t i = 0; i <= buf->last; i++)
            tws_free(buf->chunks[i].iov_base);
        tws_free(buf->chunks);
    }
    tws_buffer_init(buf, buf->total_limit);
}

QUIVEN_EXPORT int tws_buffer_try_alloc__(tws_buffer *buf, uint64_t wanted, uint64_t minimum,
                                         uint32_t flags, uint64_t *granted)
{
    if (buf == nullptr || granted == nullptr)
        return EINVAL;
    *granted = 0;
    const uint64_t room = tws_buffer_room(buf);
    if (wanted > room) {
        if (room < minimum)
            return 0;
        wanted = room;
    }
    if (wanted == 0)
        return 0;

    uint64_t size;
    if (flags & TWS_ALLOC_EXACT) {
        size = wanted;
    } else if (buf->chunks == nullptr) {
        if (wanted > UINT64_MAX - kPage)
            return ENOMEM;
        size = (wanted & ~(kPage - 1)) + kPage;
    } else if (buf->total_limit >= 0) {
        size = room;
    } else {
        uint64_t grown = buf->last_size < kUnlimitedChunkMax / 2 ? buf->last_size * 2
                                                                 : kUnlimitedChunkMax;
        size = wanted > grown ? wanted : grown;
    }
    if (size > room)
        size = room;
    if (size != static_cast<size_t>(size))
        return ENOMEM;

    void *mem = tws_zalloc(static_cast<size_t>(size));
    if (mem == nullptr)
        return ENOMEM;

    uint32_t index;
    if (buf->chunks == nullptr) {
        auto *chunks = static_cast<iovec *>(tws_zalloc(2 * sizeof(iovec)));
        if (chunks == nullptr) {
            tws_free(mem);
            return ENOMEM;
        }
        buf->chunks = chunks;
        buf->capacity = 2;
        index = 0;
    } else {
        index = buf->last + 1;
        if (index == buf->capacity) {
            if (buf->capacity > UINT32_MAX / 2) {
                tws_free(mem);
                return ENOMEM;
            }
            uint32_t capacity = buf->capacity * 2;
            auto *chunks = static_cast<iovec *>(
                tws_realloc(buf->chunks, static_cast<size_t>(capacity) * sizeof(iovec)));
            if (chunks == nullptr) {
                tws_free(mem);
                return ENOMEM;
            }
            buf->chunks = chunks;
            buf->capacity = capacity;
        }
    }
    buf->chunks[index].iov_base = mem;
    buf->chunks[index].iov_len = 0;
    buf->last = index;
    buf->last_size = size;
    *granted = size < wanted ? size : wanted;
    return 0;
}

}  // extern "C"
