// Heaps: growable, relocatable blocks that a handle writes its rule and
// module data into once, so that the bytes can be read in place later,
// also by other processes that map the same file (shm/jorvane_shm_map.h).
//
// Three back ends share the record below and its operations:
//   anonymous  a private anonymous mapping that doubles on growth;
//   testing    a process allocation whose whole content moves 8 bytes up
//              on every growth, to expose code that keeps addresses into a
//              heap across a call that may grow it;
//   shared map a MAP_SHARED mapping of a file (writable or read-only).
//
// Invariants of every heap:
//  1. Everything inside refers to other things by a signed 64-bit offset
//     from base; -1 (QUIVEN_HEAP_NONE) means none.  Never store addresses.
//  2. Writers only append: an object starts at `used` rounded up to its
//     alignment (8 unless said otherwise), `used` never decreases, and
//     reservations are never given back.  quiven_heap_reserve does this.
//  3. base may change in every call that may grow the heap (extend,
//     quiven_heap_reserve, quiven_heap_append, and any writer that calls
//     them); recompute base + offset after each such call.
//  4. 0 <= used <= size; bytes between used and size read as zero in a
//     freshly grown heap.
//  5. A heap is committed or sealed once and from then on only read.
//
// The bytes may come from a file that was damaged on disk.  Readers never
// follow an offset or a length without the checked accessors below
// (quiven_heap_span and friends), which refuse whatever does not lie
// within the used bytes; the size arithmetic in them cannot overflow.
#ifndef QUIVEN_HEAP_H
#define QUIVEN_HEAP_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jlog.h"

struct quiven_heap;

// Makes size >= need, possibly moving base: 0 or an errno value (75
// EOVERFLOW when the size would overflow, 30 EROFS for a read-only map,
// the failing system call's errno otherwise).  A failure leaves the heap as
// it was.
using quiven_heap_extend_fn = int (*)(quiven_heap *heap, uint64_t need, jlog *log);
// commit: makes the block exactly `used` bytes (and durable, for a file).
// seal: commits and makes the block read-only.  0 or an errno value.
using quiven_heap_commit_fn = int (*)(quiven_heap *heap, jlog *log);
using quiven_heap_seal_fn = int (*)(quiven_heap *heap, jlog *log);
// Releases everything, the record included.
using quiven_heap_free_fn = void (*)(quiven_heap *heap, jlog *log);

// The common record; a back end's record begins with it.
struct quiven_heap {
    char *base;
    uint64_t size;  // bytes available at base
    uint64_t used;  // bytes in use from offset 0
    uint64_t refs;  // changed only atomically; 1 after creation
    quiven_heap_extend_fn extend;
    quiven_heap_commit_fn commit;
    quiven_heap_seal_fn seal;
    quiven_heap_free_fn free;
};

// The testing heap.
struct quiven_heap_testing {
    quiven_heap heap;
    char *real;          // the allocation that holds the block
    uint64_t real_size;  // its size
};

constexpr int64_t QUIVEN_HEAP_NONE = -1;
// quiven_heap_create flags.
constexpr uint32_t QUIVEN_HEAP_F_TESTING = 1;

// A new heap: the testing heap with QUIVEN_HEAP_F_TESTING, else an
// anonymous mapping of 4096 bytes.  None on failure: last error 1, errno
// as left by the failing call.
quiven_heap *quiven_heap_create(uint32_t flags, jlog *log);
// Zeroes the common fields and sets refs to 1.
void quiven_heap_init(quiven_heap *heap);
void quiven_heap_ref(quiven_heap *heap);
// 1 while references remain; 0 when this call released the heap.
int quiven_heap_unref(quiven_heap *heap, jlog *log);
int quiven_heap_commit(quiven_heap *heap, jlog *log);
int quiven_heap_seal(quiven_heap *heap, jlog *log);
// With an address: mremap (MREMAP_MAYMOVE) from old_size to new_size; without:
// mmap of new_size at no fixed address with prot, flags and fd at offset 0.
// None on failure (errno set).
void *quiven_heap_remap(void *addr, size_t old_size, size_t new_size, int prot, int flags,
                        int fd);

// For back ends: *out = from (1 when from is 0) doubled until it is at least
// need.  0, or EOVERFLOW (75) with last error 1 and errno set when a
// doubling would pass limit.
int quiven_heap_doubled_size(uint64_t from, uint64_t need, uint64_t limit, uint64_t *out);

// ---- writing ------------------------------------------------------------

// Reserves n bytes at `used` rounded up to align (a power of two, at most
// 4096), extending the heap when they reach past its size, and returns
// their offset.  -1 when the heap cannot grow: errno holds the extend
// result (75 EOVERFLOW when the offsets would overflow, with last error 1).
// The reserved bytes are not cleared: they are zero in a fresh heap.
int64_t quiven_heap_reserve_aligned(quiven_heap *heap, uint64_t n, uint64_t align, jlog *log);
inline int64_t quiven_heap_reserve(quiven_heap *heap, uint64_t n, jlog *log)
{
    return quiven_heap_reserve_aligned(heap, n, 8, log);
}
// Reserves n bytes (8-aligned) and copies data into them: their offset or -1
// as quiven_heap_reserve.  data may not point into the heap itself.
int64_t quiven_heap_append(quiven_heap *heap, const void *data, uint64_t n, jlog *log);

// The value writer that container heap writers are given: stores whatever
// value needs into the heap, then the value's offset (or -1) as a signed
// 64-bit word at base + slot.  The slot comes as an offset because the
// writer's own reservations may move the heap.  0, or non-zero to abort the
// container's writing.
using quiven_shm_value_writer = int (*)(int64_t slot, void *value, quiven_heap *heap, void *user);

// ---- checked access -----------------------------------------------------

// base + off when the n bytes at off lie within the used bytes, else none.
inline char *quiven_heap_span(const quiven_heap *heap, int64_t off, uint64_t n)
{
    if (off < 0 || static_cast<uint64_t>(off) > heap->used ||
        n > heap->used - static_cast<uint64_t>(off))
        return nullptr;
    return heap->base + off;
}

// The span of a record of `head` bytes followed by count elements of `elem`
// bytes each, or none (also when the total overflows).
inline char *quiven_heap_span_n(const quiven_heap *heap, int64_t off, uint64_t head,
                                uint64_t count, uint64_t elem)
{
    uint64_t n;
    if (__builtin_mul_overflow(count, elem, &n) || __builtin_add_overflow(n, head, &n))
        return nullptr;
    return quiven_heap_span(heap, off, n);
}

// Little-endian words at any offset (no alignment needed): true and *out
// when the word lies within the used bytes, else false and *out untouched.
template <typename T>
inline bool quiven_heap_load(const quiven_heap *heap, int64_t off, T *out)
{
    const char *p = quiven_heap_span(heap, off, sizeof(T));
    if (p == nullptr) return false;
    memcpy(out, p, sizeof(T));
    return true;
}
// Writes a word at off: false, writing nothing, when it does not lie within
// the used bytes (that is, within what was reserved).
template <typename T>
inline bool quiven_heap_store(quiven_heap *heap, int64_t off, T value)
{
    char *p = quiven_heap_span(heap, off, sizeof(T));
    if (p == nullptr) return false;
    memcpy(p, &value, sizeof(T));
    return true;
}

// A heap string at off (an unsigned 64-bit length, the bytes, one 0 byte):
// its bytes with *len, or none when any of it lies outside the used bytes
// or the 0 byte is missing.
inline const char *quiven_heap_str_at(const quiven_heap *heap, int64_t off, uint64_t *len)
{
    uint64_t n;
    if (!quiven_heap_load(heap, off, &n) || n > UINT64_MAX - 9) return nullptr;
    const char *p = quiven_heap_span(heap, off, 9 + n);
    if (p == nullptr || p[8 + n] != '\0') return nullptr;
    *len = n;
    return p + 8;
}

#endif  // QUIVEN_HEAP_H
