// Typed stores: one of the containers behind one table of operations, so
// that entry stores, rule data and module data hold a keyed collection
// without knowing which kind.  Keys are passed as quiven_store_key records
// (an integer or a string); stores never own their values.
//
//   type  name       container          kind   operations
//   0     none       none               0x000  none at all
//   1     vector     quiven_vector      0x101  all but from_shm, replace, del
//   2     stub       quiven_stub        0x102  all but replace, del
//   3     hashmap    quiven_hashmap     0x083  all but replace, del
//   4     directmap  quiven_directmap   0x104  all ten
//   5     arraymap   quiven_arraymap    0x105  all but replace, del
//
// kind: bits 0-6 the type, bit 7 string keys, bit 8 integer keys.  A store
// is string-keyed when (kind AND 0x180) = 0x80.  An operation a type lacks
// is none: call only what is there.
//
// In a heap a store is a 16-byte header at an 8-aligned offset:
//   offset  size  content
//   0       1     store type (1-5)
//   1       1     key kinds: bit 0 string keys, bit 1 integer keys
//   2       6     not written
//   8       8     offset of the container payload (core/quiven_shm_form.h
//                 and the container headers give the payloads)
// Stores in a heap are read in place through quiven_store_shm_ops, indexed
// by the header's type byte, or rebuilt with the store's from_shm.
#ifndef QUIVEN_STORE_H
#define QUIVEN_STORE_H

#include <cstdint>

#include "core/quiven_arraymap.h"
#include "core/quiven_directmap.h"
#include "core/quiven_hashmap.h"
#include "core/quiven_heap.h"
#include "core/quiven_memory.h"
#include "core/quiven_shm_form.h"
#include "core/quiven_string.h"
#include "core/quiven_stub.h"
#include "core/quiven_vector.h"

enum quiven_store_type : uint8_t {
    QUIVEN_STORE_NONE = 0,
    QUIVEN_STORE_VECTOR = 1,
    QUIVEN_STORE_STUB = 2,
    QUIVEN_STORE_HASHMAP = 3,
    QUIVEN_STORE_DIRECTMAP = 4,
    QUIVEN_STORE_ARRAYMAP = 5,
};
constexpr uint32_t QUIVEN_STORE_TYPES = 6;

// quiven_store.kind
#define QUIVEN_STORE_KIND_TYPE 0x007F
#define QUIVEN_STORE_KIND_STR 0x0080
#define QUIVEN_STORE_KIND_INT 0x0100

// quiven_store_key.flags: the key kind in bits 0-1.
#define QUIVEN_STORE_KEY_NONE 0
#define QUIVEN_STORE_KEY_STR 1
#define QUIVEN_STORE_KEY_INT 2
#define QUIVEN_STORE_KEY_KIND 0x03

// quiven_store_key_copy flags (a string key; neither: the copy borrows).
#define QUIVEN_STORE_KEY_COPY 0x01   // the copy owns a copy of the bytes
#define QUIVEN_STORE_KEY_ADOPT 0x02  // the copy takes over the source's bytes

// The store header in a heap.
constexpr uint64_t QUIVEN_STORE_SHM_HEADER = 16;
// Where a heap header keeps the writer's hash key (the default of the hash
// map row of quiven_store_shm_ops).
constexpr uint64_t QUIVEN_STORE_SHM_HASHKEY_OFFSET = 24;

// An integer (kind 2) or a string (kind 1: an owned or borrowed quiven_xstr).
struct quiven_store_key {
    uint8_t flags;
    union {
        uint32_t num;
        quiven_xstr str;
    };
};

struct quiven_store;
struct quiven_store_iter;

// The key and the address of the slot (inside the container) that holds the
// value, so the caller may replace the value in place.  String keys are
// borrowed views of the hash map's own key bytes.
struct quiven_store_kv {
    quiven_store_key key;
    void **slot;
};

// The slots of a store, in this order.  to_shm gives the store header's
// offset in the heap or a negative result; from_shm 0, -4 (no header, or
// one of another type) or -1.  put takes put flags (the hash map's copy
// and adopt bits; other types ignore them).
using quiven_store_to_shm_fn = int64_t (*)(const quiven_store *store, quiven_heap *heap,
                                           quiven_shm_value_writer writer, void *user, jlog *log);
using quiven_store_from_shm_fn = int (*)(const quiven_env *env, const quiven_heap *heap,
                                         quiven_store *store, int64_t header,
                                         quiven_shm_converter conv, void *user);
using quiven_store_put_fn = int (*)(const quiven_env *env, quiven_store *store,
                                    const quiven_store_key *key, void *value, uint32_t flags);
using quiven_store_replace_fn = int (*)(quiven_store *store, const quiven_store_key *key,
                                        void *value);
using quiven_store_del_fn = int (*)(quiven_store *store, const quiven_store_key *key);
using quiven_store_get_fn = void *(*)(const quiven_store *store, const quiven_store_key *key);
using quiven_store_count_fn = uint32_t (*)(const quiven_store *store);
using quiven_store_clear_fn = void (*)(quiven_mem_handle *mem, quiven_store *store);
using quiven_store_destroy_fn = void (*)(quiven_mem_handle *mem, quiven_store *store);
using quiven_store_iter_init_fn = void (*)(quiven_store_iter *it, const quiven_store *store);

struct quiven_store {
    uint16_t kind;
    void *container;
    quiven_store_to_shm_fn to_shm;
    quiven_store_from_shm_fn from_shm;
    quiven_store_put_fn put;
    quiven_store_replace_fn replace;
    quiven_store_del_fn del;
    quiven_store_get_fn get;
    quiven_store_count_fn count;
    quiven_store_clear_fn clear;
    quiven_store_destroy_fn destroy;
    quiven_store_iter_init_fn iter_init;
};

// The container's own iterator, then the three operations of the type.
// Order: index order (vector), the one value under key 0 (stub), insertion
// order (hash, direct and array maps).
struct quiven_store_iter {
    union {
        quiven_vector_iter vector;
        quiven_stub_iter stub;
        quiven_hashmap_iter hashmap;
        quiven_directmap_iter directmap;
        quiven_arraymap_iter arraymap;
    } c;
    bool (*has_next)(const quiven_store_iter *it);
    void *(*next)(quiven_store_iter *it);
    void (*next_kv)(quiven_store_iter *it, quiven_store_kv *out);
};

inline uint32_t quiven_store_type_of(const quiven_store *store)
{
    return store->kind & QUIVEN_STORE_KIND_TYPE;
}
inline bool quiven_store_str_keyed(const quiven_store *store)
{
    return (store->kind & (QUIVEN_STORE_KIND_STR | QUIVEN_STORE_KIND_INT)) == QUIVEN_STORE_KIND_STR;
}

// A look-up that keeps what a put of the same key needs next: the hash of
// a string key in a hash map, so a miss followed by a put hashes the key
// once.  The probe stays good while the key's bytes are the same (a copy
// of them will do), whatever the store does in between.
struct quiven_store_probe {
    uint32_t hash;
    bool hashed;
};
void *quiven_store_get_probe(const quiven_store *store, const quiven_store_key *key,
                             quiven_store_probe *probe);
// store->put, with the probe of a key with the same bytes.
int quiven_store_put_probed(const quiven_env *env, quiven_store *store,
                            const quiven_store_key *key, void *value, uint32_t flags,
                            const quiven_store_probe *probe);

// A store of the type with its container: vector, direct and array map
// take capacity as their initial capacity, the hash map counts it in
// elements, the stub ignores it.  Type 0 or above 5: a store of type none
// with no container and no operations.  None when memory runs out.
quiven_store *quiven_store_create(const quiven_env *env, uint32_t type, uint32_t capacity);
// destroy when the store has it (the container and the record; values
// untouched), else the record alone.  NULL is allowed.
void quiven_store_free(quiven_mem_handle *mem, quiven_store *store);

// Keys.  A string key borrows the bytes (not copied, not owned).
void quiven_store_key_set_str(quiven_store_key *key, const char *bytes, uint64_t len);
void quiven_store_key_set_int(quiven_store_key *key, uint32_t n);
void quiven_store_key_reset(quiven_store_key *key);
// target takes the source's kind and value; a string is copied (COPY),
// takes over the source's bytes (ADOPT) or is borrowed.  A key of kind 0
// leaves the target unchanged.  0, or -1 when a copy cannot be allocated.
int quiven_store_key_copy(const quiven_env *env, const quiven_store_key *source,
                          quiven_store_key *target, uint32_t flags);
// Frees the bytes of a string key that owns them.
void quiven_store_key_free(quiven_mem_handle *mem, quiven_store_key *key);

// The handlers behind to_shm and from_shm.
int64_t quiven_vector_to_shm_handler(const quiven_store *store, quiven_heap *heap,
                                     quiven_shm_value_writer writer, void *user, jlog *log);
int64_t quiven_stub_to_shm_handler(const quiven_store *store, quiven_heap *heap,
                                   quiven_shm_value_writer writer, void *user, jlog *log);
int64_t quiven_hashmap_to_shm_handler(const quiven_store *store, quiven_heap *heap,
                                      quiven_shm_value_writer writer, void *user, jlog *log);
int64_t quiven_directmap_to_shm_handler(const quiven_store *store, quiven_heap *heap,
                                        quiven_shm_value_writer writer, void *user, jlog *log);
int64_t quiven_arraymap_to_shm_handler(const quiven_store *store, quiven_heap *heap,
                                       quiven_shm_value_writer writer, void *user, jlog *log);
// Merge the heap container into the store's container (what it holds stays;
// each stored key goes in through conv).  A hash-map store borrows its keys
// from the heap, which must stay mapped while the store is used, and takes
// the writer's hash key from the heap header.
int quiven_stub_from_shm_handler(const quiven_env *env, const quiven_heap *heap,
                                 quiven_store *store, int64_t header, quiven_shm_converter conv,
                                 void *user);
int quiven_hashmap_from_shm_handler(const quiven_env *env, const quiven_heap *heap,
                                    quiven_store *store, int64_t header,
                                    quiven_shm_converter conv, void *user);
int quiven_directmap_from_shm_handler(const quiven_env *env, const quiven_heap *heap,
                                      quiven_store *store, int64_t header,
                                      quiven_shm_converter conv, void *user);
int quiven_arraymap_from_shm_handler(const quiven_env *env, const quiven_heap *heap,
                                     quiven_store *store, int64_t header,
                                     quiven_shm_converter conv, void *user);

// ---- reading stores in place --------------------------------------------------

// One row per store type.  get gives the value address or none; iter_key
// gives 0, or -4 when the current key does not check out (a hash map's key
// string outside the heap).  Row 0 is all zero; the stub row has no
// iteration.  The hash map row's ctx is the offset of the writer's hash key
// in the heap header.
struct quiven_store_shm_row {
    uint64_t ctx;
    const char *(*get)(const quiven_heap *heap, int64_t header, const quiven_store_key *key);
    uint32_t (*len)(const quiven_heap *heap, int64_t header);
    void (*iter_init)(quiven_shm_iter *it, int64_t header, const quiven_heap *heap);
    int (*iter_key)(const quiven_shm_iter *it, quiven_store_key *key, int64_t header,
                    const quiven_heap *heap);
    void (*iter_next)(quiven_shm_iter *it, int64_t header, const quiven_heap *heap);
};

extern quiven_store_shm_row quiven_store_shm_ops[QUIVEN_STORE_TYPES];

// Library start: where heap headers keep the writer's hash key (24).
void quiven_store_shm_hashkey_offset_set(uint64_t off);

// The type byte of the store header at header: 1-5, or 0 when the header
// does not lie within the heap or names no type.
uint32_t quiven_store_shm_type(const quiven_heap *heap, int64_t header);
// The payload offset the header names, -1 when the header is refused.
int64_t quiven_store_shm_payload(const quiven_heap *heap, int64_t header);
// Dispatch on the header's type: none / 0 for a refused header.
const char *quiven_store_shm_get(const quiven_heap *heap, int64_t header,
                                 const quiven_store_key *key);
uint32_t quiven_store_shm_len(const quiven_heap *heap, int64_t header);

#endif  // QUIVEN_STORE_H
