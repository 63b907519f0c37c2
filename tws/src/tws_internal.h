// Internal helpers of the framing code: the allocator every tws object and
// inflate stream allocates through, the invariant check, and the cursor
// and chunk-list primitives the frame reader is built from.
#ifndef TWS_INTERNAL_H
#define TWS_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "tws.h"

// Aborts on a broken internal invariant.  Only conditions that no input
// can produce go here (every step checks what the input holds first).
#define TWS_CHECK(cond)                                                     \
    do {                                                                    \
        if (__builtin_expect(!(cond), 0))                                   \
            tws_check_failed(__FILE__, __LINE__, #cond);                    \
    } while (0)

[[noreturn]] void tws_check_failed(const char *file, int line, const char *what);

// The allocator behind tws.  zalloc returns zero-filled memory.  The
// default is the process allocator; tests swap it in to count memory or
// make allocations fail.  Not thread-safe: set it while no connection is
// in use.
struct tws_allocator {
    void *(*zalloc)(size_t size);
    void *(*realloc)(void *block, size_t size);
    void (*free)(void *block);
};

// nullptr restores the process allocator.
void tws_set_allocator_for_test(const tws_allocator *allocator);

void *tws_zalloc(size_t size);
void *tws_realloc(void *block, size_t size);
void tws_free(void *block);

// Cursor primitives for callers that have checked ptr->rem already.
void tws_ptr_skip(tws_ptr *ptr, uint64_t n);
// Copies n bytes at the cursor without moving it.
void tws_ptr_peek(const tws_ptr *ptr, void *dst, uint64_t n);
// Bytes of the current range at the cursor (0 when none are left).
inline uint64_t tws_ptr_span(const tws_ptr *ptr)
{
    return ptr->rem > 0 ? ptr->iov[ptr->cur_iov].iov_len - ptr->off : 0;
}
inline uint8_t *tws_ptr_at(const tws_ptr *ptr)
{
    return static_cast<uint8_t *>(ptr->iov[ptr->cur_iov].iov_base) + ptr->off;
}

// Room the limit leaves (UINT64_MAX without a limit).
inline uint64_t tws_buffer_room(const tws_buffer *buf)
{
    if (buf->total_limit < 0)
        return UINT64_MAX;
    uint64_t limit = static_cast<uint64_t>(buf->total_limit);
    return buf->total >= limit ? 0 : limit - buf->total;
}

// Free bytes in the last chunk.
inline uint64_t tws_buffer_tail_room(const tws_buffer *buf)
{
    return buf->chunks == nullptr ? 0 : buf->last_size - buf->chunks[buf->last].iov_len;
}

// Where the next byte goes in the last chunk; tail_room must be > 0.
inline uint8_t *tws_buffer_tail(const tws_buffer *buf)
{
    const iovec &c = buf->chunks[buf->last];
    return static_cast<uint8_t *>(c.iov_base) + c.iov_len;
}

// Records n bytes written at tws_buffer_tail.
void tws_buffer_commit(tws_buffer *buf, uint64_t n);

#endif  // TWS_INTERNAL_H
