// Heaps: the common record, the anonymous mapping and the testing heap
// (the shared map is in shm/jorvane_shm_map.cpp), and the reservation step
// that every heap writer uses.

#include "core/quiven_heap.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>

#include "quiven.h"

namespace {

// Supplies two growable memory blocks behind one record of function pointers, and the append-only
// reservation that fills them. quiven_heap_create picks the back end; quiven_heap_reserve_aligned
// works out an offset from used, calls the record's extend only when the end passes size, and
// advances used last. Both extend functions size their memory with quiven_heap_doubled_size and
// may replace base, so callers hold offsets and not pointers. Writing comes first, then commit or
// seal, and the last quiven_heap_unref hands the record to its own free function.
constexpr uint64_t kAnonInitial = 4096;
constexpr uint64_t kTestingInitial = 4096;
// How far the testing heap moves its content on every extension.
constexpr uint64_t kTestingShift = 8;

// Fails a growth whose size does not fit: last error 1, errno EOVERFLOW.
int overflow_result()
{
    quiven_set_last_error(QUIVEN_ERR_NOMEM);
    errno = EOVERFLOW;
    return EOVERFLOW;
}

// ---- anonymous mapping ----------------------------------------------------

// Moves the block to exactly n bytes.  n = 0 unmaps it: a mapping cannot
// be 0 bytes long, and an empty block is what the caller asked for.
int anon_resize(quiven_heap *heap, uint64_t n)
{
    if (n == 0) {
        if (heap->base != nullptr && munmap(heap->base, heap->size) != 0) {
            quiven_set_last_error(QUIVEN_ERR_NOMEM);
            return errno;
        }
        heap->base = nullptr;
        heap->size = 0;
        return 0;
    }
    // base and size change only after this succeeds, so a failed resize leaves the old mapping and
    // its content in place. A block emptied earlier has a null base and gets a new mapping here.
    void *p = quiven_heap_remap(heap->base, heap->size, n, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1);
    if (p == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return errno;
    }
    heap->base = static_cast<char *>(p);
    heap->size = n;
    return 0;
}

int anon_extend(quiven_heap *heap, uint64_t need, jlog *)
{
    uint64_t s;
    // Doubling keeps the number of remaps low over many small reservations: size 4096 with need
    // 10000 gives 16384. A need already covered gives s equal to size, and no system call is made.
    int rc = quiven_heap_doubled_size(heap->size, need, UINT64_MAX, &s);
    if (rc != 0 || s == heap->size) return rc;
    return anon_resize(heap, s);
}

int anon_commit(quiven_heap *heap, jlog *)
{
    if (heap->used == heap->size) return 0;
    // Trims the slack that doubling left; when nothing was reserved this unmaps the block and
    // leaves base null.
    return anon_resize(heap, heap->used);
}

int anon_seal(quiven_heap *heap, jlog *)
{
    if (heap->used != heap->size) {
        int rc = anon_resize(heap, heap->used);
        if (rc != 0) return rc;
    }
    // An empty block has no mapping by now, so there is nothing to protect.
    if (heap->base != nullptr && mprotect(heap->base, heap->size, PROT_READ) != 0) {
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return errno;
    }
    return 0;
}

void anon_free(quiven_heap *heap, jlog *)
{
    if (heap->base != nullptr) munmap(heap->base, heap->size);
    ::free(heap);
}

quiven_heap *anon_create()
{
    auto *heap = static_cast<quiven_heap *>(malloc(sizeof(quiven_heap)));
    if (heap == nullptr) return nullptr;
    quiven_heap_init(heap);
    void *p = quiven_heap_remap(nullptr, 0, kAnonInitial, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1);
    if (p == nullptr) {
        // free may change errno, and the caller is to see the value left by the failed mapping.
        int err = errno;
        ::free(heap);
        errno = err;
        return nullptr;
    }
    heap->base = static_cast<char *>(p);
    heap->size = kAnonInitial;
    heap->extend = anon_extend;
    heap->commit = anon_commit;
    heap->seal = anon_seal;
    heap->free = anon_free;
    return heap;
}

// ---- testing heap ----------------------------------------------------------
//
//   real                     base = real + shift
//   |<------ shift -------->|<---- used ---->|<-- zero -->|
//   |<-------------------------- real_size ------------------>|
//
// size starts at 0 and is afterwards always the last need, so every
// reservation that reaches past it extends, and every extension moves the
// content (and base) 8 bytes up within the allocation.

int testing_extend(quiven_heap *heap, uint64_t need, jlog *)
{
    auto *t = reinterpret_cast<quiven_heap_testing *>(heap);
    // Taken before realloc, because base points into the old allocation and has to be rebuilt from
    // the new one.
    uint64_t shift = static_cast<uint64_t>(heap->base - t->real);
    uint64_t want;
    // Room is needed for the present shift, the requested size and the next move. A first
    // extension with need 4096 wants 0 + 4096 + 8 = 4104 bytes, which doubles the allocation to
    // 8192.
    if (__builtin_add_overflow(shift, need, &want) ||
        __builtin_add_overflow(want, kTestingShift, &want))
        return overflow_result();
    if (want > t->real_size) {
        // The allocation's size must stay positive as a signed number.
        uint64_t s;
        int rc = quiven_heap_doubled_size(t->real_size, want, INT64_MAX, &s);
        if (rc != 0) return rc;
        auto *p = static_cast<char *>(realloc(t->real, s));
        if (p == nullptr) {
            quiven_set_last_error(QUIVEN_ERR_NOMEM);
            // A result of 0 would read as success, so ENOMEM is returned when errno is unset.
            return errno != 0 ? errno : ENOMEM;
        }
        // realloc leaves the added bytes undefined, while unused heap bytes have to read as zero.
        memset(p + t->real_size, 0, s - t->real_size);
        t->real = p;
        t->real_size = s;
        heap->base = p + shift;
    }
    // Old and new ranges overlap once used exceeds 8, hence memmove. The copy must come before the
    // clearing, and both before base moves, since they work from the old base.
    memmove(heap->base + kTestingShift, heap->base, heap->used);
    memset(heap->base, 0, kTestingShift);
    heap->base += kTestingShift;
    heap->size = need;
    return 0;
}

// Each successful reservation leaves size equal to used in this heap, so a commit has nothing to
// trim.
int testing_nothing(quiven_heap *, jlog *) { return 0; }

// The allocation starts at real; base has moved up with each extension and cannot be given to
// free.
void testing_free(quiven_heap *heap, jlog *)
{
    ::free(reinterpret_cast<quiven_heap_testing *>(heap)->real);
    ::free(heap);
}

quiven_heap *testing_create()
{
    auto *t = static_cast<quiven_heap_testing *>(malloc(sizeof(quiven_heap_testing)));
    if (t == nullptr) return nullptr;
    quiven_heap_init(&t->heap);
    t->real = static_cast<char *>(calloc(1, kTestingInitial));
    if (t->real == nullptr) {
        int err = errno;
        ::free(t);
        errno = err;
        return nullptr;
    }
    t->real_size = kTestingInitial;
    t->heap.base = t->real;
    t->heap.extend = testing_extend;
    t->heap.commit = testing_nothing;
    t->heap.seal = testing_nothing;
    t->heap.free = testing_free;
    return &t->heap;
}

}  // namespace

quiven_heap *quiven_heap_create(uint32_t flags, jlog *)
{
    quiven_heap *heap = (flags & QUIVEN_HEAP_F_TESTING) ? testing_create() : anon_create();
    if (heap == nullptr) quiven_set_last_error(QUIVEN_ERR_NOMEM);
    return heap;
}

void quiven_heap_init(quiven_heap *heap)
{
    memset(heap, 0, sizeof(*heap));
    __atomic_store_n(&heap->refs, 1, __ATOMIC_SEQ_CST);
}

void quiven_heap_ref(quiven_heap *heap) { __atomic_fetch_add(&heap->refs, 1, __ATOMIC_SEQ_CST); }

int quiven_heap_unref(quiven_heap *heap, jlog *log)
{
    // The value returned is the count before the subtraction, so 1 means this call dropped the
    // last reference. The record is gone once free returns.
    if (__atomic_fetch_sub(&heap->refs, 1, __ATOMIC_SEQ_CST) > 1) return 1;
    heap->free(heap, log);
    return 0;
}

int quiven_heap_commit(quiven_heap *heap, jlog *log) { return heap->commit(heap, log); }

int quiven_heap_seal(quiven_heap *heap, jlog *log) { return heap->seal(heap, log); }

void *quiven_heap_remap(void *addr, size_t old_size, size_t new_size, int prot, int flags,
                        int fd)
{
    // mremap keeps the content and the existing protection, so prot, flags and fd matter only when
    // a new mapping is made.
    void *p = addr != nullptr ? mremap(addr, old_size, new_size, MREMAP_MAYMOVE)
                              : mmap(nullptr, new_size, prot, flags, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

int quiven_heap_doubled_size(uint64_t from, uint64_t need, uint64_t limit, uint64_t *out)
{
    uint64_t s = from != 0 ? from : 1;
    while (s < need) {
        // Tested before doubling so that s cannot wrap: from 4096 with limit UINT64_MAX, the
        // largest size reached is 2^63.
        if (s > limit / 2) return overflow_result();
        s *= 2;
    }
    *out = s;
    return 0;
}

int64_t quiven_heap_reserve_aligned(quiven_heap *heap, uint64_t n, uint64_t align, jlog *log)
{
    uint64_t pos, end;
    // Adding align - 1 and clearing the low bits rounds up: used 13 with align 8 gives 20, then
    // 16, and n = 5 ends at 21. Ends above INT64_MAX are refused, so every offset fits the signed
    // result and -1 stays free for failure.
    if (__builtin_add_overflow(heap->used, align - 1, &pos) ||
        (pos &= ~(align - 1), __builtin_add_overflow(pos, n, &end)) ||
        end > static_cast<uint64_t>(INT64_MAX)) {
        overflow_result();
        return -1;
    }
    if (end > heap->size) {
        int rc = heap->extend(heap, end, log);
        if (rc != 0) {
            errno = rc;
            return -1;
        }
    }
    // Advanced only after a successful extend, so a failed reservation leaves used alone. Padding
    // skipped before pos counts as used.
    heap->used = end;
    return static_cast<int64_t>(pos);
}

int64_t quiven_heap_append(quiven_heap *heap, const void *data, uint64_t n, jlog *log)
{
    int64_t off = quiven_heap_reserve(heap, n, log);
    // base is read after the reservation, which may have moved the block. With n = 0 data is not
    // touched and the offset is still returned.
    if (off >= 0 && n != 0) memcpy(heap->base + off, data, n);
    return off;
}
