// Read cursor over an iovec array.
//
// The cursor is normalised after every move: while bytes are left it sits
// on a range that still has bytes at `off` (empty ranges are stepped
// over), and once rem is 0 cur_iov equals iovcnt.  Reading code can then
// take tws_ptr_at / tws_ptr_span without further checks.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tws_internal.h"

namespace {

void ptr_normalise(tws_ptr *ptr)
{
    while (ptr->cur_iov < ptr->iovcnt && ptr->off == ptr->iov[ptr->cur_iov].iov_len) {
        ptr->cur_iov++;
        ptr->off = 0;
    }
}

}  // namespace

[[noreturn]] void tws_check_failed(const char *file, int line, const char *what)
{
    fprintf(stderr, "tws: %s:%d: internal check failed: %s\n", file, line, what);
    abort();
}

void tws_ptr_skip(tws_ptr *ptr, uint64_t n)
{
    TWS_CHECK(ptr->rem >= 0 && n <= static_cast<uint64_t>(ptr->rem));
    ptr->rem -= static_cast<int64_t>(n);
    while (n > 0) {
        uint64_t span = ptr->iov[ptr->cur_iov].iov_len - ptr->off;
        if (n < span) {
            ptr->off += n;
            break;
        }
        n -= span;
        ptr->cur_iov++;
        ptr->off = 0;
    }
    ptr_normalise(ptr);
}

void tws_ptr_peek(const tws_ptr *ptr, void *dst, uint64_t n)
{
    TWS_CHECK(ptr->rem >= 0 && n <= static_cast<uint64_t>(ptr->rem));
    tws_ptr p = *ptr;
    auto *out = static_cast<uint8_t *>(dst);
    while (n > 0) {
        uint64_t span = tws_ptr_span(&p);
        uint64_t k = n < span ? n : span;
        memcpy(out, tws_ptr_at(&p), k);
        out += k;
        n -= k;
        tws_ptr_skip(&p, k);
    }
}

extern "C" {

QUIVEN_EXPORT int tws_ptr_get(tws_ptr *ptr, const struct iovec *iov, uint32_t iovcnt,
                              uint64_t skip)
{
    if (ptr == nullptr || (iov == nullptr && iovcnt > 0))
        return EINVAL;
    uint64_t total = 0;
    for (uint32_t i = 0; i < iovcnt; i++) {
        if (iov[i].iov_len > 0 && iov[i].iov_base == nullptr)
            return EINVAL;
        if (__builtin_add_overflow(total, iov[i].iov_len, &total) ||
            total > static_cast<uint64_t>(INT64_MAX))
            return EINVAL;
    }
    if (skip > total)
        return EINVAL;
    ptr->iov = iov;
    ptr->rem = static_cast<int64_t>(total);
    ptr->off = 0;
    ptr->iovcnt = iovcnt;
    ptr->cur_iov = 0;
    ptr_normalise(ptr);
    tws_ptr_skip(ptr, skip);
    return 0;
}

QUIVEN_EXPORT int tws_ptr_memcpy(const tws_ptr *ptr, void *dst, uint64_t n, tws_ptr *next)
{
    if (ptr == nullptr || next == nullptr || (dst == nullptr && n > 0) || ptr->rem < 0 ||
        n > static_cast<uint64_t>(ptr->rem))
        return EINVAL;
    tws_ptr p = *ptr;
    tws_ptr_peek(&p, dst, n);
    tws_ptr_skip(&p, n);
    *next = p;
    return 0;
}

}  // extern "C"
