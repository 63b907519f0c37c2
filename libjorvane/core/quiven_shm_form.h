// What the heap forms of the containers share: the in-place iterator, the
// converter of the merging readers, and the checked steps every reader and
// writer of a container payload takes.
//
// Placement and references (a file format: processes built from the same
// sources read it in place):
//   1. Every payload, block and heap string starts at the heap's used
//      length rounded up to 8 (quiven_heap_reserve).
//   2. References are signed 64-bit offsets from the heap base, -1 none;
//      integers are little-endian.
//   3. A writer re-reads the base after every reservation and every value
//      writer call (either may move the heap) and writes only through
//      offsets, with the checked quiven_heap_store.
//   4. A reader follows no offset, count or length that it has not checked
//      against the used bytes (the heap may come from a damaged file).  What
//      does not check out reads as absent: a get gives none, a len 0, an
//      iteration ends (or skips a bucket block that lies outside), a merge
//      fails with last error 64.
#ifndef QUIVEN_SHM_FORM_H
#define QUIVEN_SHM_FORM_H

#include <cerrno>
#include <cstdint>

#include "core/quiven_heap.h"
#include "core/quiven_memory.h"
#include "quiven_str.h"

// An in-place walk over a container payload.  `slot` is the address of the
// current value-offset slot inside the heap, none when the walk is over; a
// reader takes the value there (quiven_shm_iter_value), then advances with
// the container's iter_next.  The other words are the walk's own state.
struct quiven_shm_iter {
    const char *slot;
    const char *keys;   // array and direct map: the stored keys
    const char *table;  // direct map: the slots; hash map: the bucket table
    const char *block;  // hash map: the current bucket block
    int64_t payload;
    uint64_t idx;       // slot, key or bucket index
    uint64_t count;     // number of slots, keys or buckets
    uint64_t limit;     // direct map: the capacity
    uint64_t pair;      // hash map: the pair within the block
    uint64_t npairs;    // hash map: the block's pair count
};

// The value a merging reader stores for one stored element: existing is
// the target's value under the same key (none when absent), stored the
// element's value address in the heap (none for a value offset of -1).
// None fails the merge.
using quiven_shm_converter = void *(*)(void *existing, const quiven_heap *heap, const char *stored,
                                       void *user);
// The same with the key's bytes inside the heap (hash maps).
using quiven_shm_converter_with_key = void *(*)(void *existing, const quiven_heap *heap,
                                                const char *stored, void *user,
                                                const quiven_str *key);

// The word at p, which was checked to lie within the used bytes (no
// alignment needed).
template <typename T>
inline T quiven_shm_word(const char *p)
{
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

// The address of the value at a stored value offset: none for a negative
// offset and for one that does not lie within the used bytes.
inline const char *quiven_shm_value_at(const quiven_heap *heap, int64_t off)
{
    return off < 0 ? nullptr : quiven_heap_span(heap, off, 1);
}

// The value of the iterator's current slot, as quiven_shm_value_at.
const char *quiven_shm_iter_value(const quiven_heap *heap, const quiven_shm_iter *it);

// Marks a walk as over.
inline void quiven_shm_iter_end(quiven_shm_iter *it) { it->slot = nullptr; }

// A walk over n consecutive value-offset slots that were checked to lie in
// the heap (vector, array map): starts at the first, it->idx counts them.
void quiven_shm_iter_slots(quiven_shm_iter *it, int64_t payload, const char *slots, uint64_t n);
void quiven_shm_iter_slots_next(quiven_shm_iter *it);

// For merging readers.  A stored value offset: true with *out = its address
// (none for a negative offset), false when it lies outside the used bytes.
bool quiven_shm_stored_value(const quiven_heap *heap, int64_t off, const char **out);
// Fails a merge over data that does not check out: last error 64, -1.
int quiven_shm_corrupted();

// For writers: stores -1 in the slot, then lets the writer (if any) store
// the value.  0, or -1 when the writer aborted.
int quiven_shm_write_value(quiven_heap *heap, int64_t slot, void *value,
                           quiven_shm_value_writer writer, void *user);

// A writer's failure message: errno (the heap's error) survives the
// logging.
#define QUIVEN_SHM_WRITE_ERR(log, facility, ...)                \
    do {                                                        \
        const int shm_err_ = errno;                             \
        JLOG((log), JLOG_ERR, (facility), __VA_ARGS__);         \
        errno = shm_err_;                                       \
    } while (0)

#endif  // QUIVEN_SHM_FORM_H
