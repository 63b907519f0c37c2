// The hash map from byte-string keys to pointers it does not own, and its
// keyed hashing: HalfSipHash-2-4 (64-bit key, 32-bit result) under a
// process key drawn once from the random generator.
//
// The key k is an unsigned 64-bit number; the hash takes its low 32 bits as
// k0 and its high 32 bits as k1.  Maps written into a shared heap are read
// by other processes with the key the writer recorded in the heap header,
// so every hash function takes the key explicitly.
//
// The map: chained buckets, a power of two of them (1 to 2^30), and an
// `order` array listing the entries in insertion order.
//   1. An entry sits in bucket (hash AND (buckets - 1)); chains are in no
//      particular order.
//   2. order[0..count) are the entries in insertion order; a replaced value
//      keeps its entry's place.  count < buckets, so order (buckets slots)
//      always has room.
//   3. Reaching the threshold (count + 1 >= threshold on an insertion)
//      doubles the buckets first; the threshold is then 3/4 of them.
//   4. Keys are compared by length and bytes (NUL bytes allowed; two empty
//      keys are equal).  A key is copied, adopted or borrowed per put; a
//      borrowed key must outlive its entry.
#ifndef QUIVEN_HASHMAP_H
#define QUIVEN_HASHMAP_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_memory.h"
#include "core/quiven_shm_form.h"
#include "quiven_str.h"

struct quiven_buf_chain;

// The state of a hash over data that arrives in pieces.
struct quiven_halfsiphash_state {
    uint64_t len;        // bytes so far
    uint32_t v[4];
    uint32_t npending;   // 0 to 3
    uint8_t pending[4];  // bytes of an incomplete message word
};

// Draws the process key (8 bytes from quiven_utils_data_random_bytes).  0,
// or -1 when the generator fails: the key keeps its value, and the failure
// is logged when env has a logger (env->log may be null here).
int quiven_hash_key_gen(const quiven_env *env);
uint64_t quiven_hash_key_get();

uint32_t quiven_halfsiphash(const void *data, size_t len, uint64_t key);

// init, any number of updates, final: the one-shot hash of the
// concatenation of all updates.
void quiven_halfsiphash_init(quiven_halfsiphash_state *st, uint64_t key);
void quiven_halfsiphash_update(quiven_halfsiphash_state *st, const void *data, size_t len);
uint32_t quiven_halfsiphash_final(quiven_halfsiphash_state *st);

// ---- the map ---------------------------------------------------------------

// The largest number of buckets.
constexpr uint32_t QUIVEN_HASHMAP_MAX_BUCKETS = 1u << 30;

// quiven_hashmap_entry.flags
#define QUIVEN_HASHMAP_KEY_OWNED 0x01  // the key bytes are freed with the entry

// quiven_hashmap_init_ext and quiven_hashmap_alloc_ext flags
#define QUIVEN_HASHMAP_CAP_ELEMENTS 0x01  // capacity counts elements, not buckets

// quiven_hashmap_put flags.  Neither COPY nor ADOPT: the map points at the
// caller's bytes.
#define QUIVEN_HASHMAP_PUT_COPY 0x01    // copy the key (NUL-terminated) into the map
#define QUIVEN_HASHMAP_PUT_ADOPT 0x02   // the key bytes (env memory) pass to the map
#define QUIVEN_HASHMAP_PUT_UNIQUE 0x04  // -3 instead of replacing an existing key

// Begins with its key, so an entry can be read as its key view.
struct quiven_hashmap_entry {
    quiven_str key;
    uint32_t hash;  // under the process key
    uint8_t flags;
    void *value;
    quiven_hashmap_entry *next;
};

struct quiven_hashmap {
    uint32_t buckets;
    uint32_t count;
    uint32_t threshold;
    quiven_hashmap_entry **table;  // buckets chain heads
    quiven_hashmap_entry **order;  // buckets slots, count used
};

struct quiven_hashmap_iter {
    const quiven_hashmap *map;
    uint32_t idx;
};

// Sizing for capacity c: 0 gives 16 buckets and threshold 12.  With
// QUIVEN_HASHMAP_CAP_ELEMENTS c first becomes ceil(c * 4/3).  The buckets
// are c rounded up to a power of two, the threshold 3/4 of c (not of the
// buckets).  -1 (logged, last error 1) for c > 2^30 or no memory.
int quiven_hashmap_init_ext(const quiven_env *env, quiven_hashmap *map, uint32_t capacity,
                            uint32_t flags);
// Capacity in elements.
int quiven_hashmap_init(const quiven_env *env, quiven_hashmap *map, uint32_t capacity);
quiven_hashmap *quiven_hashmap_alloc_ext(const quiven_env *env, uint32_t capacity, uint32_t flags);
quiven_hashmap *quiven_hashmap_alloc(const quiven_env *env, uint32_t capacity);

// 0; -3 with PUT_UNIQUE when the key exists (nothing changes, an adopted
// key stays the caller's); -1 on failure, the map unchanged.  An existing
// key without PUT_UNIQUE gets the new value and keeps its stored key and
// its place in insertion order.  An adopted key belongs to the map on
// every result but -3: it is freed when the map does not keep it (the key
// existed, or the put failed).
int quiven_hashmap_put(const quiven_env *env, quiven_hashmap *map, const char *key, uint64_t len,
                       void *value, uint32_t flags);
// The same with the key's hash (quiven_halfsiphash under the process key)
// already worked out by the caller.
int quiven_hashmap_put_hashed(const quiven_env *env, quiven_hashmap *map, const char *key,
                              uint64_t len, void *value, uint32_t flags, uint32_t hash);
void *quiven_hashmap_get(const quiven_hashmap *map, const char *key, uint64_t len);
// hash: quiven_halfsiphash of the key under the process key.
void *quiven_hashmap_get_hashed(const quiven_hashmap *map, const char *key, uint64_t len,
                                uint32_t hash);
uint32_t quiven_hashmap_len(const quiven_hashmap *map);
// The n-th inserted entry (value), none for n >= count.
quiven_hashmap_entry *quiven_hashmap_entry_at(const quiven_hashmap *map, uint32_t n);
void *quiven_hashmap_value_at(const quiven_hashmap *map, uint32_t n);
inline const quiven_str *quiven_hashmap_entry_key(const quiven_hashmap_entry *e)
{
    return &e->key;
}
inline void *quiven_hashmap_entry_value(const quiven_hashmap_entry *e) { return e->value; }

// Frees every entry and owned key; buckets, threshold and both arrays stay.
void quiven_hashmap_clear(quiven_mem_handle *mem, quiven_hashmap *map);
// clear, then both arrays (a missing map is allowed).
void quiven_hashmap_deinit(quiven_mem_handle *mem, quiven_hashmap *map);
void quiven_hashmap_free(quiven_mem_handle *mem, quiven_hashmap *map);

// Insertion order.
void quiven_hashmap_iter_init(quiven_hashmap_iter *it, const quiven_hashmap *map);
bool quiven_hashmap_iter_has_next(const quiven_hashmap_iter *it);
void *quiven_hashmap_iter_next(quiven_hashmap_iter *it);
quiven_hashmap_entry *quiven_hashmap_iter_next_entry(quiven_hashmap_iter *it);

// ---- heap form (core/quiven_shm_form.h) ------------------------------------
//
// Payload, 16 + 8 x buckets bytes:
//   offset  size          content
//   0       4             buckets (a power of two)
//   4       4             count
//   8       4             threshold
//   12      4             not written
//   16      8 x buckets   offset of each bucket's block, -1 for an empty one
// Bucket block, 8 + 16 x n bytes, elsewhere in the heap: u64 n, then n pairs
// {key offset, value offset} in the bucket's chain order at writing time.
// Keys are heap strings.  A key's bucket is (HalfSipHash of its bytes under
// the writer's process key) AND (buckets - 1); the heap header records that
// key, and readers hash with it, never with their own.

// The payload's offset, or -1 (errno: the heap's error), logging "memory
// allocation error for map", "... for a hash entry" or "... for key name".
int64_t quiven_hashmap_to_shm(const quiven_hashmap *map, quiven_heap *heap,
                              quiven_shm_value_writer writer, void *user, jlog *log);
// The value of the first pair in the key's bucket whose key has the same
// length and bytes; none for no match or a negative value offset.
const char *quiven_hashmap_shm_get(const quiven_heap *heap, int64_t payload, uint64_t hash_key,
                                   const char *key, uint64_t len);
// The same for a key held in a buffer chain, hashed and compared chunk by
// chunk.
const char *quiven_hashmap_shm_get_parts(const quiven_heap *heap, int64_t payload,
                                         uint64_t hash_key, const quiven_buf_chain *chain);
uint32_t quiven_hashmap_shm_len(const quiven_heap *heap, int64_t payload);
// Buckets in index order, pairs in block order; empty buckets, blocks with
// no pairs and blocks that lie outside the heap are skipped.
void quiven_hashmap_shm_iter_init(quiven_shm_iter *it, const quiven_heap *heap, int64_t payload);
void quiven_hashmap_shm_iter_next(quiven_shm_iter *it, const quiven_heap *heap);
// The heap offset of the current pair's key string (quiven_heap_str_at
// checks it).
int64_t quiven_hashmap_shm_iter_key(const quiven_shm_iter *it);

// Puts every stored pair, bucket by bucket, into target with the
// converted value and the given put flags (0: the target borrows the key
// bytes inside the heap, which must then stay mapped).  existing is looked
// up under the process key; hash_key is the heap's, and a pair whose key
// does not hash to its bucket under it fails the merge as corrupted.  0 or
// -1, as quiven_arraymap_from_shm.
int quiven_hashmap_from_shm(quiven_hashmap *target, int64_t payload, uint64_t hash_key,
                            quiven_shm_converter conv, void *user, uint32_t flags,
                            const quiven_env *env, const quiven_heap *heap);
// The same; the converter also gets the key.
int quiven_hashmap_from_shm_with_key(quiven_hashmap *target, int64_t payload, uint64_t hash_key,
                                     quiven_shm_converter_with_key conv, void *user,
                                     uint32_t flags, const quiven_env *env,
                                     const quiven_heap *heap);

#endif  // QUIVEN_HASHMAP_H
