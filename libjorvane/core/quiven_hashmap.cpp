// The hash map, HalfSipHash-2-4 and the process hash key.
//
// Message words are 4 bytes, little-endian, each compressed with two
// rounds; the last word holds the low 8 bits of the total length in its top
// byte and the 0 to 3 remaining bytes below; four finalisation rounds after
// v2 ^= 0xff; the result is v1 ^ v3.

#include "core/quiven_hashmap.h"

#include <cmath>
#include <cstring>

#include "core/quiven_buffer.h"
#include "core/quiven_string.h"
#include "misc/quiven_utils.h"
#include "quiven.h"

namespace {

// Implements a chained hash map whose bucket comes from a keyed 32-bit hash, and a form of it
// stored in a shared heap. An entry sits in one bucket chain and in the order array, which lists
// entries as they were inserted and serves walks, positional access and freeing. Put and get hash
// the key with the process key kept here; the stored hash is reused when the table doubles. So the
// process key has to be generated before maps are filled. The heap form copies the bucket layout,
// and its readers take the hash key as an argument, which must be the one the map was filled with.
uint64_t g_hash_key = 0;

// b has to lie in 1..31, as a shift by 32 is undefined; the rounds below use 5, 7, 8, 13 and 16.
inline uint32_t rotl(uint32_t x, int b) { return (x << b) | (x >> (32 - b)); }

// Assembled byte by byte, so the hash is the same on any byte order and p needs no alignment.
inline uint32_t load_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The HalfSipHash round. Each step uses the results of the ones before it, so the lines cannot be
// reordered freely.
inline void sip_round(uint32_t v[4])
{
    v[0] += v[1];
    v[1] = rotl(v[1], 5);
    v[1] ^= v[0];
    v[0] = rotl(v[0], 16);
    v[2] += v[3];
    v[3] = rotl(v[3], 8);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 7);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 13);
    v[1] ^= v[2];
    v[2] = rotl(v[2], 16);
}

// The word enters v[3] before the two rounds and v[0] after them, as the algorithm prescribes;
// both are needed for matching hashes.
inline void compress(uint32_t v[4], uint32_t m)
{
    v[3] ^= m;
    sip_round(v);
    sip_round(v);
    v[0] ^= m;
}

// tail: the 0 to 3 bytes after the last whole word.
uint32_t finish(uint32_t v[4], uint64_t len, const uint8_t *tail, size_t ntail)
{
    // For a 5-byte message the first 4 bytes were compressed before, and b becomes 0x05000000 with
    // the fifth byte in its low 8 bits. Only the length modulo 256 enters, so 256 bytes give a top
    // byte of 0.
    uint32_t b = uint32_t(len & 0xff) << 24;
    for (size_t i = 0; i < ntail; i++)
        b |= uint32_t(tail[i]) << (8 * i);
    compress(v, b);
    v[2] ^= 0xff;
    for (int i = 0; i < 4; i++)
        sip_round(v);
    return v[1] ^ v[3];
}

}  // namespace

void quiven_halfsiphash_init(quiven_halfsiphash_state *st, uint64_t key)
{
    // The low half of the key goes into v[0] and v[2], the high half into v[1] and v[3].
    const auto k0 = uint32_t(key), k1 = uint32_t(key >> 32);
    st->len = 0;
    st->v[0] = k0;
    st->v[1] = k1;
    st->v[2] = 0x6c796765 ^ k0;
    st->v[3] = 0x74656462 ^ k1;
    st->npending = 0;
    memset(st->pending, 0, sizeof(st->pending));
}

void quiven_halfsiphash_update(quiven_halfsiphash_state *st, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    st->len += len;
    // First completes a word left over from the previous call. Updates of 3 and 6 bytes keep 3
    // pending, then take 1 byte to fill that word, compress the next 4 directly and keep 1. The
    // result equals hashing all 9 bytes at once, wherever the input was split.
    if (st->npending > 0) {
        while (st->npending < 4 && len > 0) {
            st->pending[st->npending++] = *p++;
            len--;
        }
        // Too little input to fill the word: the bytes stay pending, and their length has been
        // counted already.
        if (st->npending < 4)
            return;
        compress(st->v, load_le32(st->pending));
        st->npending = 0;
    }
    for (; len >= 4; p += 4, len -= 4)
        compress(st->v, load_le32(p));
    // At most 3 bytes are left, and pending is empty at this point, so they are stored from its
    // start.
    for (size_t i = 0; i < len; i++)
        st->pending[i] = p[i];
    st->npending = uint32_t(len);
}

// Works on the state in place, so the state has to be initialised again before another message.
uint32_t quiven_halfsiphash_final(quiven_halfsiphash_state *st)
{
    return finish(st->v, st->len, st->pending, st->npending);
}

uint32_t quiven_halfsiphash(const void *data, size_t len, uint64_t key)
{
    quiven_halfsiphash_state st;
    quiven_halfsiphash_init(&st, key);
    const auto *p = static_cast<const uint8_t *>(data);
    // Rounds down to a multiple of 4: 11 bytes give whole = 8 and a tail of 3. Same result as
    // init, one update and final, without going through the pending bytes.
    const size_t whole = len & ~size_t(3);
    for (size_t i = 0; i < whole; i += 4)
        compress(st.v, load_le32(p + i));
    return finish(st.v, len, p + whole, len - whole);
}

// Draws a new process key; on failure the previous one stays in force. Entries keep the hash from
// when they were put, so after a change of key lookups in a map filled earlier look for the wrong
// hash and miss.
int quiven_hash_key_gen(const quiven_env *env)
{
    uint8_t bytes[8];
    if (quiven_utils_data_random_bytes(bytes, sizeof(bytes)) != 0) {
        if (env != nullptr && env->log != nullptr)
            JLOG(env->log, JLOG_ERR, "core.store.hash", "cannot initialize random hash key");
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return -1;
    }
    uint64_t k = 0;
    // Read as little-endian: bytes[0] ends up in the lowest 8 bits.
    for (int i = 7; i >= 0; i--)
        k = k << 8 | bytes[i];
    g_hash_key = k;
    return 0;
}

uint64_t quiven_hash_key_get() { return g_hash_key; }

// ---- the map -------------------------------------------------------------------

#define HASH_ERR(env, ...) JLOG((env)->log, JLOG_ERR, "core.store.hash", __VA_ARGS__)

namespace {

// The sizes for capacity 0. The threshold is 3/4 of the buckets, so the twelfth new key doubles
// the table to 32 buckets with threshold 24.
constexpr uint32_t kDefaultBuckets = 16;
constexpr uint32_t kDefaultThreshold = 12;
// 3/4 of 2^30.
constexpr uint32_t kMaxThreshold = 805306368;

// Both products are computed in single precision, as the sizing rules
// were fixed with them (ceil(10 * 4/3) = 14, trunc(1333334 * 0.75) =
// 1000000).
inline uint32_t three_quarters(uint32_t n) { return uint32_t(float(n) * 0.75f); }

// The length test for 0 keeps memcmp away from an empty key, whose pointer may be null.
inline bool key_equal(const quiven_str &k, const char *key, uint64_t len)
{
    return k.len == len && (len == 0 || memcmp(k.data, key, len) == 0);
}

// Releases the entry and, when the entry owns it, its key. The value belongs to the map's user and
// is left alone.
void free_entry(quiven_mem_handle *mem, quiven_hashmap_entry *e)
{
    if (e->flags & QUIVEN_HASHMAP_KEY_OWNED)
        quiven_mem_free(mem, e->key.data);
    quiven_mem_free(mem, e);
}

// COPY wins when both flags are given: the key is then duplicated and the passed buffer is not
// taken over.
inline bool adopts(uint32_t flags)
{
    return (flags & (QUIVEN_HASHMAP_PUT_COPY | QUIVEN_HASHMAP_PUT_ADOPT)) ==
           QUIVEN_HASHMAP_PUT_ADOPT;
}

}  // namespace

int quiven_hashmap_init_ext(const quiven_env *env, quiven_hashmap *map, uint32_t capacity,
                            uint32_t flags)
{
    uint32_t buckets, threshold;
    if (capacity == 0) {
        buckets = kDefaultBuckets;
        threshold = kDefaultThreshold;
    } else if (capacity > QUIVEN_HASHMAP_MAX_BUCKETS) {
        HASH_ERR(env, "requested map capacity[%u] > maximum[%u]", capacity,
                 QUIVEN_HASHMAP_MAX_BUCKETS);
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return -1;
    } else {
        uint64_t c = capacity;
        bool full = false;
        // With this flag capacity counts elements, otherwise buckets. For 100 elements c =
        // ceil(133.3) = 134, which gives 256 buckets and threshold 100; for 100 buckets c stays
        // 100, which gives 128 buckets and threshold 75. The threshold comes from c, not from the
        // rounded bucket count.
        if (flags & QUIVEN_HASHMAP_CAP_ELEMENTS) {
            c = uint64_t(ceilf(float(capacity) * 1.3333334f));
            full = c < capacity || c > QUIVEN_HASHMAP_MAX_BUCKETS;
        }
        if (full) {
            buckets = QUIVEN_HASHMAP_MAX_BUCKETS;
            threshold = kMaxThreshold;
        } else {
            buckets = 1;
            // Rounds up to a power of two, which the rest of the code needs: a bucket is picked
            // with hash & (buckets - 1). c is within the maximum here, so the shift cannot
            // overflow.
            while (buckets < c)
                buckets <<= 1;
            threshold = three_quarters(uint32_t(c));
        }
    }
    map->buckets = buckets;
    map->count = 0;
    map->threshold = threshold;
    map->order = nullptr;
    map->table = static_cast<quiven_hashmap_entry **>(
        quiven_mem_calloc(env, buckets, sizeof(quiven_hashmap_entry *)));
    if (map->table == nullptr) {
        HASH_ERR(env, "memory allocation error for table data");
        return -1;
    }
    // One pointer per bucket is enough, as the threshold never exceeds 3/4 of the buckets and the
    // array grows along with the table.
    map->order = static_cast<quiven_hashmap_entry **>(
        quiven_mem_malloc(env, sizeof(quiven_hashmap_entry *) * size_t{buckets}));
    if (map->order == nullptr) {
        HASH_ERR(env, "memory allocation error for entries data for fast access");
        quiven_mem_free(env->mem, map->table);
        map->table = nullptr;
        return -1;
    }
    return 0;
}

int quiven_hashmap_init(const quiven_env *env, quiven_hashmap *map, uint32_t capacity)
{
    return quiven_hashmap_init_ext(env, map, capacity, QUIVEN_HASHMAP_CAP_ELEMENTS);
}

quiven_hashmap *quiven_hashmap_alloc_ext(const quiven_env *env, uint32_t capacity, uint32_t flags)
{
    auto *map = static_cast<quiven_hashmap *>(quiven_mem_malloc(env, sizeof(quiven_hashmap)));
    if (map == nullptr) {
        HASH_ERR(env, "memory allocation error.");
        return nullptr;
    }
    if (quiven_hashmap_init_ext(env, map, capacity, flags) != 0) {
        quiven_mem_free(env->mem, map);
        return nullptr;
    }
    return map;
}

quiven_hashmap *quiven_hashmap_alloc(const quiven_env *env, uint32_t capacity)
{
    return quiven_hashmap_alloc_ext(env, capacity, QUIVEN_HASHMAP_CAP_ELEMENTS);
}

// Hashes with the current process key. Callers that already hold the hash use the form below,
// which must get a hash made with that same key.
int quiven_hashmap_put(const quiven_env *env, quiven_hashmap *map, const char *key, uint64_t len,
                       void *value, uint32_t flags)
{
    return quiven_hashmap_put_hashed(env, map, key, len, value, flags,
                                     quiven_halfsiphash(key, len, quiven_hash_key_get()));
}

// Looks for the key in its bucket and replaces the value, or else builds a complete entry and
// links it last. Until it is linked the map is unchanged, so a failed allocation leaves the old
// contents in place.
int quiven_hashmap_put_hashed(const quiven_env *env, quiven_hashmap *map, const char *key,
                              uint64_t len, void *value, uint32_t flags, uint32_t hash)
{
    const bool adopt = adopts(flags);
    // Every failure from here on drops an adopted key: the caller gave it
    // away with the call.
    auto fail = [&](quiven_hashmap_entry *e) {
        if (e != nullptr)
            free_entry(env->mem, e);
        else if (adopt)
            quiven_mem_free(env->mem, const_cast<char *>(key));
        return -1;
    };

    const uint32_t h = hash;
    const uint32_t b = h & (map->buckets - 1);
    for (quiven_hashmap_entry *e = map->table[b]; e != nullptr; e = e->next) {
        // The full hash is compared first, which spares most key comparisons among entries that
        // merely share a bucket.
        if (e->hash != h || !key_equal(e->key, key, len))
            continue;
        if (flags & QUIVEN_HASHMAP_PUT_UNIQUE)
            return -3;
        e->value = value;
        // The entry keeps the key it already has, so a newly adopted duplicate is released. The
        // pointer test covers a caller that passes the entry's own key back, which must survive.
        if (adopt && key != e->key.data)
            quiven_mem_free(env->mem, const_cast<char *>(key));
        return 0;
    }

    auto *e = static_cast<quiven_hashmap_entry *>(
        quiven_mem_malloc(env, sizeof(quiven_hashmap_entry)));
    if (e == nullptr) {
        HASH_ERR(env, "memory allocation error for entry");
        return fail(nullptr);
    }
    e->hash = h;
    e->value = value;
    e->key.len = len;
    e->flags = 0;
    if (flags & QUIVEN_HASHMAP_PUT_COPY) {
        // The bound keeps len + 1 from wrapping. The extra byte holds a terminator that is not
        // counted in key.len.
        char *copy = len < UINT64_MAX - 8 ? static_cast<char *>(quiven_mem_malloc(env, len + 1))
                                          : nullptr;
        if (copy == nullptr) {
            // The entry has no key yet, so it is freed directly rather than through free_entry,
            // which would look at its key.
            quiven_mem_free(env->mem, e);
            return -1;
        }
        if (len > 0)
            memcpy(copy, key, len);
        copy[len] = '\0';
        e->key.data = copy;
        e->flags = QUIVEN_HASHMAP_KEY_OWNED;
    } else {
        e->key.data = const_cast<char *>(key);
        if (adopt)
            e->flags = QUIVEN_HASHMAP_KEY_OWNED;
    }
    // Points to the current head of the chain but is not yet reachable from the table, so each
    // failure below can still free the entry alone.
    e->next = map->table[b];

    // The new entry is counted in before comparing: with threshold 12 the eleventh key is linked
    // here and the twelfth goes on to the doubling.
    if (map->count + 1 < map->threshold) {
        map->table[b] = e;
        map->order[map->count++] = e;
        return 0;
    }

    // The threshold is reached: double the buckets first.
    if (map->buckets > QUIVEN_HASHMAP_MAX_BUCKETS - 1) {
        HASH_ERR(env, "map capacity exceeds maximum %d", int(QUIVEN_HASHMAP_MAX_BUCKETS));
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return fail(e);
    }
    const uint32_t nb = map->buckets * 2;
    // Allocated before the order array is resized, so that a failure at either step leaves the old
    // table and its entries in use.
    auto *table = static_cast<quiven_hashmap_entry **>(
        quiven_mem_calloc(env, nb, sizeof(quiven_hashmap_entry *)));
    if (table == nullptr) {
        HASH_ERR(env, "memory allocation error for table data");
        return fail(e);
    }
    auto *order = static_cast<quiven_hashmap_entry **>(
        quiven_mem_realloc(env, map->order, sizeof(quiven_hashmap_entry *) * size_t{nb}));
    if (order == nullptr) {
        HASH_ERR(env, "memory allocation error for entries data for fast access");
        quiven_mem_free(env->mem, table);
        return fail(e);
    }
    // Stored at once, since the resize may have moved the array and the old pointer must not be
    // used again.
    map->order = order;
    // The entry joins the old chain first, so the loop below moves it like the others. This is
    // right because b was computed for the old bucket count.
    map->table[b] = e;
    map->order[map->count++] = e;
    for (uint32_t i = 0; i < map->buckets; i++) {
        quiven_hashmap_entry *next;
        for (quiven_hashmap_entry *x = map->table[i]; x != nullptr; x = next) {
            // Saved before x->next is overwritten for the new chain.
            next = x->next;
            // One more bit of the stored hash now counts: hash 21 moves from bucket 5 of 16 to
            // bucket 21 of 32, while hash 5 stays in bucket 5. Keys are not hashed again, and the
            // order array is unaffected.
            const uint32_t nbkt = x->hash & (nb - 1);
            x->next = table[nbkt];
            table[nbkt] = x;
        }
    }
    quiven_mem_free(env->mem, map->table);
    map->table = table;
    map->buckets = nb;
    map->threshold = three_quarters(nb);
    return 0;
}

// hash must come from the process key that was in force when the entry was put. A stored null
// value cannot be told from an absent key.
void *quiven_hashmap_get_hashed(const quiven_hashmap *map, const char *key, uint64_t len,
                                uint32_t hash)
{
    // A map after deinit has 0 buckets and no table; without this test the mask would become all
    // ones.
    if (map->buckets == 0)
        return nullptr;
    for (const quiven_hashmap_entry *e = map->table[hash & (map->buckets - 1)]; e != nullptr;
         e = e->next) {
        if (e->hash == hash && key_equal(e->key, key, len))
            return e->value;
    }
    return nullptr;
}

void *quiven_hashmap_get(const quiven_hashmap *map, const char *key, uint64_t len)
{
    return quiven_hashmap_get_hashed(map, key, len,
                                     quiven_halfsiphash(key, len, quiven_hash_key_get()));
}

uint32_t quiven_hashmap_len(const quiven_hashmap *map) { return map->count; }

// Positions follow insertion and stay fixed, since replacing a value or growing the table does not
// move an entry in the order array.
quiven_hashmap_entry *quiven_hashmap_entry_at(const quiven_hashmap *map, uint32_t n)
{
    return n < map->count ? map->order[n] : nullptr;
}

void *quiven_hashmap_value_at(const quiven_hashmap *map, uint32_t n)
{
    return n < map->count ? map->order[n]->value : nullptr;
}

void quiven_hashmap_clear(quiven_mem_handle *mem, quiven_hashmap *map)
{
    if (map->table == nullptr)
        return;
    // every entry is listed in order, once
    for (uint32_t i = 0; i < map->count; i++)
        free_entry(mem, map->order[i]);
    // The chains still point to the freed entries until this. Bucket count and threshold stay, so
    // a map that has grown is refilled without growing again up to that size.
    memset(map->table, 0, sizeof(quiven_hashmap_entry *) * size_t{map->buckets});
    map->count = 0;
}

void quiven_hashmap_deinit(quiven_mem_handle *mem, quiven_hashmap *map)
{
    if (map == nullptr)
        return;
    // Needs the order array to find the entries, so it runs before both arrays are freed.
    quiven_hashmap_clear(mem, map);
    quiven_mem_free(mem, map->table);
    quiven_mem_free(mem, map->order);
    map->table = nullptr;
    map->order = nullptr;
    map->buckets = map->count = map->threshold = 0;
}

void quiven_hashmap_free(quiven_mem_handle *mem, quiven_hashmap *map)
{
    if (map == nullptr)
        return;
    quiven_hashmap_deinit(mem, map);
    quiven_mem_free(mem, map);
}

void quiven_hashmap_iter_init(quiven_hashmap_iter *it, const quiven_hashmap *map)
{
    it->map = map;
    it->idx = 0;
}

bool quiven_hashmap_iter_has_next(const quiven_hashmap_iter *it)
{
    return it->idx < it->map->count;
}

// No bound check: quiven_hashmap_iter_has_next must have returned true. Keys put during the walk
// are appended to the order array and are visited as well.
void *quiven_hashmap_iter_next(quiven_hashmap_iter *it)
{
    return it->map->order[it->idx++]->value;
}

quiven_hashmap_entry *quiven_hashmap_iter_next_entry(quiven_hashmap_iter *it)
{
    return it->map->order[it->idx++];
}

// ---- heap form --------------------------------------------------------------

namespace {

// The bucket table of a payload that checks out (buckets a power of two or
// 0, the table within the used bytes), or none.
const char *shm_table(const quiven_heap *heap, int64_t payload, uint32_t *buckets,
                      uint32_t *count)
{
    uint32_t b, n;
    // b & (b - 1) is 0 for a power of two and for 0, but 12 & 11 = 8 is refused. Lookups depend on
    // this, as they mask the hash with b - 1 to stay inside the table.
    if (!quiven_heap_load(heap, payload, &b) || !quiven_heap_load(heap, payload + 4, &n) ||
        (b & (b - 1)) != 0)
        return nullptr;
    // A header of 16 bytes and then one 8-byte block offset for each bucket; 16 buckets take 144
    // bytes.
    const char *p = quiven_heap_span_n(heap, payload, 16, b, 8);
    if (p == nullptr)
        return nullptr;
    *buckets = b;
    *count = n;
    return p + 16;
}

// The pairs of the block at off when it checks out, else none; *n gets
// their number.
const char *shm_block(const quiven_heap *heap, int64_t off, uint64_t *n)
{
    uint64_t k;
    if (!quiven_heap_load(heap, off, &k))
        return nullptr;
    // The pair count comes from the heap, so the span of all pairs is checked before any pair is
    // read. Two pairs take 8 + 32 = 40 bytes: the count, then a key offset and a value offset for
    // each.
    const char *p = quiven_heap_span_n(heap, off, 8, k, 16);
    if (p == nullptr)
        return nullptr;
    *n = k;
    return p + 8;
}

// The pairs of bucket b, or none (empty or refused).
const char *shm_bucket(const quiven_heap *heap, const char *table, uint64_t b, uint64_t *n)
{
    const int64_t off = quiven_shm_word<int64_t>(table + 8 * b);
    return off < 0 ? nullptr : shm_block(heap, off, n);
}

// Walks the key's bucket; match(key bytes, length) decides.
template <typename Match>
const char *shm_lookup(const quiven_heap *heap, int64_t payload, uint32_t hash, Match match)
{
    uint32_t buckets, count;
    const char *table = shm_table(heap, payload, &buckets, &count);
    // A table of 0 buckets passes the check but has nothing to mask with.
    if (table == nullptr || buckets == 0)
        return nullptr;
    uint64_t n;
    const char *pairs = shm_bucket(heap, table, hash & (buckets - 1), &n);
    for (uint64_t j = 0; pairs != nullptr && j < n; j++) {
        uint64_t klen;
        // A key that cannot be read is skipped and the search goes on; only a matching key decides
        // the result.
        const char *k = quiven_heap_str_at(heap, quiven_shm_word<int64_t>(pairs + 16 * j), &klen);
        if (k != nullptr && match(k, klen))
            return quiven_shm_value_at(heap, quiven_shm_word<int64_t>(pairs + 16 * j + 8));
    }
    return nullptr;
}

// From bucket it->idx on, the first block with pairs: its first pair, or
// the walk ends.
void shm_settle(quiven_shm_iter *it, const quiven_heap *heap)
{
    // Here idx and count run over buckets, not over entries. Empty and refused blocks are passed
    // over alike.
    for (; it->idx < it->count; it->idx++) {
        uint64_t n = 0;
        const char *pairs = shm_bucket(heap, it->table, it->idx, &n);
        if (pairs != nullptr && n > 0) {
            it->block = pairs;
            it->pair = 0;
            it->npairs = n;
            // A pair starts with its key offset, so the value's slot lies 8 bytes in.
            it->slot = pairs + 8;
            return;
        }
    }
    quiven_shm_iter_end(it);
}

// The merge behind both from_shm forms; convert(existing, stored, key).
template <typename Convert>
int shm_merge(quiven_hashmap *target, int64_t payload, uint64_t hash_key, uint32_t flags,
              const quiven_env *env, const quiven_heap *heap, bool have_conv, Convert convert)
{
    uint32_t buckets, count;
    const char *table = shm_table(heap, payload, &buckets, &count);
    if (table == nullptr)
        return quiven_shm_corrupted();
    for (uint32_t b = 0; b < buckets; b++) {
        // A negative offset is an empty bucket. It is sorted out first because shm_bucket returns
        // null both for empty and for refused, and only the latter is corruption.
        if (quiven_shm_word<int64_t>(table + 8 * size_t{b}) < 0)
            continue;
        uint64_t n;
        const char *pairs = shm_bucket(heap, table, b, &n);
        if (pairs == nullptr)
            return quiven_shm_corrupted();
        for (uint64_t j = 0; j < n; j++) {
            // Reached only when there is a pair, so an empty map merges with result 0 even without
            // a converter.
            if (!have_conv)
                return -1;
            quiven_str key;
            const char *pair = pairs + 16 * j;
            key.data = const_cast<char *>(
                quiven_heap_str_at(heap, quiven_shm_word<int64_t>(pair), &key.len));
            const char *stored;
            // Besides being readable, a key must hash to the bucket it is stored in. That also
            // catches a hash_key other than the one the map was written with, under which lookups
            // would miss.
            if (key.data == nullptr ||
                (quiven_halfsiphash(key.data, key.len, hash_key) & (buckets - 1)) != b ||
                !quiven_shm_stored_value(heap, quiven_shm_word<int64_t>(pair + 8), &stored))
                return quiven_shm_corrupted();
            void *v = convert(quiven_hashmap_get(target, key.data, key.len), stored, &key);
            // The flags go to put unchanged. Without a copy the target's entries point to the key
            // bytes in the heap, which must then outlive them. With PUT_UNIQUE a key already in
            // the target ends the merge with -1. Pairs merged earlier stay in either case.
            if (v == nullptr || quiven_hashmap_put(env, target, key.data, key.len, v, flags) != 0)
                return -1;
        }
    }
    return 0;
}

}  // namespace

// Writes the table first, then for each used bucket one block with its pairs, keys and values.
// Bucket positions are taken over as they are, so readers must hash with the key the map was
// filled with.
int64_t quiven_hashmap_to_shm(const quiven_hashmap *map, quiven_heap *heap,
                              quiven_shm_value_writer writer, void *user, jlog *log)
{
    const uint32_t buckets = map->buckets;
    const int64_t off = quiven_heap_reserve(heap, 16 + 8 * uint64_t{buckets}, log);
    if (off < 0) {
        QUIVEN_SHM_WRITE_ERR(log, "core.store.hash", "memory allocation error for map");
        return -1;
    }
    quiven_heap_store<uint32_t>(heap, off, buckets);
    quiven_heap_store<uint32_t>(heap, off + 4, map->count);
    quiven_heap_store<uint32_t>(heap, off + 8, map->threshold);
    for (uint32_t i = 0; i < buckets; i++) {
        const int64_t head = off + 16 + 8 * int64_t{i};
        const quiven_hashmap_entry *first = map->table[i];
        if (first == nullptr) {
            quiven_heap_store<int64_t>(heap, head, QUIVEN_HEAP_NONE);
            continue;
        }
        uint64_t n = 0;
        // The chain is counted up front because a block is reserved in one piece and its size
        // depends on the number of pairs.
        for (const quiven_hashmap_entry *e = first; e != nullptr; e = e->next)
            n++;
        const int64_t block = quiven_heap_reserve(heap, 8 + 16 * n, log);
        if (block < 0) {
            QUIVEN_SHM_WRITE_ERR(log, "core.store.hash", "memory allocation error for a hash entry");
            return -1;
        }
        quiven_heap_store<int64_t>(heap, head, block);
        quiven_heap_store<uint64_t>(heap, block, n);
        int64_t pair = block + 8;
        // Follows the chain a second time in the same order, which is why n from the count above
        // matches the pairs written. A failure here leaves the space reserved so far in the heap.
        for (const quiven_hashmap_entry *e = first; e != nullptr; e = e->next, pair += 16) {
            const int64_t key = quiven_str_to_shm(heap, e->key.data, e->key.len, log);
            if (key < 0) {
                QUIVEN_SHM_WRITE_ERR(log, "core.store.hash", "memory allocation error for key name");
                return -1;
            }
            quiven_heap_store<int64_t>(heap, pair, key);
            if (quiven_shm_write_value(heap, pair + 8, e->value, writer, user) != 0)
                return -1;
        }
    }
    return off;
}

// A null result means an absent key or a refused payload; the two are not told apart.
const char *quiven_hashmap_shm_get(const quiven_heap *heap, int64_t payload, uint64_t hash_key,
                                   const char *key, uint64_t len)
{
    return shm_lookup(heap, payload, quiven_halfsiphash(key, len, hash_key),
                      [&](const char *k, uint64_t klen) {
                          return klen == len && (len == 0 || memcmp(k, key, len) == 0);
                      });
}

const char *quiven_hashmap_shm_get_parts(const quiven_heap *heap, int64_t payload,
                                         uint64_t hash_key, const quiven_buf_chain *chain)
{
    quiven_halfsiphash_state st;
    quiven_halfsiphash_init(&st, hash_key);
    // Feeding the chunks one by one gives the same hash as the joined bytes, so the key is found
    // without being assembled.
    for (const quiven_buf_chunk *c = chain->first; c != nullptr; c = c->next)
        if (c->len > 0)
            quiven_halfsiphash_update(&st, c->data, c->len);
    return shm_lookup(heap, payload, quiven_halfsiphash_final(&st),
                      [&](const char *k, uint64_t klen) {
                          // Compared first, since the loop below advances k by each chunk's len
                          // and relies on their sum, chain->total, being the key's length. A key
                          // of 5 bytes held as chunks of 2 and 3 is compared at offsets 0 and 2.
                          if (klen != chain->total)
                              return false;
                          for (const quiven_buf_chunk *c = chain->first; c != nullptr; c = c->next) {
                              if (c->len == 0)
                                  continue;
                              if (memcmp(k, c->data, c->len) != 0)
                                  return false;
                              k += c->len;
                          }
                          return true;
                      });
}

uint32_t quiven_hashmap_shm_len(const quiven_heap *heap, int64_t payload)
{
    uint32_t buckets, count;
    // The count is the one stored with the table; it is not derived from the blocks.
    return shm_table(heap, payload, &buckets, &count) != nullptr && buckets > 0 ? count : 0;
}

void quiven_hashmap_shm_iter_init(quiven_shm_iter *it, const quiven_heap *heap, int64_t payload)
{
    uint32_t buckets = 0, count;
    it->table = shm_table(heap, payload, &buckets, &count);
    it->payload = payload;
    it->idx = 0;
    // A refused payload gives 0 buckets to visit, so shm_settle ends the walk right away.
    it->count = it->table != nullptr ? buckets : 0;
    shm_settle(it, heap);
}

void quiven_hashmap_shm_iter_next(quiven_shm_iter *it, const quiven_heap *heap)
{
    // A null slot marks a finished walk, so calling this again does nothing.
    if (it->slot == nullptr)
        return;
    // Stays in the current block while pairs are left: pair 1 has its value slot at block + 16 + 8
    // = 24. Otherwise the search resumes at the next bucket.
    if (++it->pair < it->npairs) {
        it->slot = it->block + 16 * it->pair + 8;
        return;
    }
    it->idx++;
    shm_settle(it, heap);
}

// Gives the offset of the current key's string, not its bytes. Only valid before the walk has
// ended.
int64_t quiven_hashmap_shm_iter_key(const quiven_shm_iter *it)
{
    return quiven_shm_word<int64_t>(it->block + 16 * it->pair);
}

int quiven_hashmap_from_shm(quiven_hashmap *target, int64_t payload, uint64_t hash_key,
                            quiven_shm_converter conv, void *user, uint32_t flags,
                            const quiven_env *env, const quiven_heap *heap)
{
    // Both public forms share shm_merge and differ only in the wrapper; this one drops the key
    // that shm_merge offers.
    return shm_merge(target, payload, hash_key, flags, env, heap, conv != nullptr,
                     [&](void *existing, const char *stored, const quiven_str *) {
                         return conv(existing, heap, stored, user);
                     });
}

int quiven_hashmap_from_shm_with_key(quiven_hashmap *target, int64_t payload, uint64_t hash_key,
                                     quiven_shm_converter_with_key conv, void *user,
                                     uint32_t flags, const quiven_env *env,
                                     const quiven_heap *heap)
{
    // The key passed on is a local of shm_merge that points into the heap, so the converter must
    // not keep the pointer to the struct.
    return shm_merge(target, payload, hash_key, flags, env, heap, conv != nullptr,
                     [&](void *existing, const char *stored, const quiven_str *key) {
                         return conv(existing, heap, stored, user, key);
                     });
}
