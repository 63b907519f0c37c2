// The hash map, HalfSipHash-2-4 and the process hash key.
//
// Message words are 4 bytes, little-endian, each compressed with two
// rounds; the last word holds the low 8 bits of the total length in its top
// byte and the 0 to 3 remaining bytes below; four finalisation rounds after
// v2 ^= 0xff; the result is v1 ^ v3.

#include "core/quiven_hashmap.h"

#include <cmath>
#include <cstring>

#include "misc/quiven_utils.h"
#include "quiven.h"

namespace {

uint64_t g_hash_key = 0;

inline uint32_t rotl(uint32_t x, int b) { return (x << b) | (x >> (32 - b)); }

inline uint32_t load_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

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
    if (st->npending > 0) {
        while (st->npending < 4 && len > 0) {
            st->pending[st->npending++] = *p++;
            len--;
        }
        if (st->npending < 4)
            return;
        compress(st->v, load_le32(st->pending));
        st->npending = 0;
    }
    for (; len >= 4; p += 4, len -= 4)
        compress(st->v, load_le32(p));
    for (size_t i = 0; i < len; i++)
        st->pending[i] = p[i];
    st->npending = uint32_t(len);
}

uint32_t quiven_halfsiphash_final(quiven_halfsiphash_state *st)
{
    return finish(st->v, st->len, st->pending, st->npending);
}

uint32_t quiven_halfsiphash(const void *data, size_t len, uint64_t key)
{
    quiven_halfsiphash_state st;
    quiven_halfsiphash_init(&st, key);
    const auto *p = static_cast<const uint8_t *>(data);
    const size_t whole = len & ~size_t(3);
    for (size_t i = 0; i < whole; i += 4)
        compress(st.v, load_le32(p + i));
    return finish(st.v, len, p + whole, len - whole);
}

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
    for (int i = 7; i >= 0; i--)
        k = k << 8 | bytes[i];
    g_hash_key = k;
    return 0;
}

uint64_t quiven_hash_key_get() { return g_hash_key; }

// ---- the map -------------------------------------------------------------------

#define HASH_ERR(env, ...) JLOG((env)->log, JLOG_ERR, "core.store.hash", __VA_ARGS__)

namespace {

constexpr uint32_t kDefaultBuckets = 16;
constexpr uint32_t kDefaultThreshold = 12;
// 3/4 of 2^30.
constexpr uint32_t kMaxThreshold = 805306368;

// Both products are computed in single precision, as the sizing rules
// were fixed with them (ceil(10 * 4/3) = 14, trunc(1333334 * 0.75) =
// 1000000).
inline uint32_t three_quarters(uint32_t n) { return uint32_t(float(n) * 0.75f); }

inline bool key_equal(const quiven_str &k, const char *key, uint64_t len)
{
    return k.len == len && (len == 0 || memcmp(k.data, key, len) == 0);
}

void free_entry(quiven_mem_handle *mem, quiven_hashmap_entry *e)
{
    if (e->flags & QUIVEN_HASHMAP_KEY_OWNED)
        quiven_mem_free(mem, e->key.data);
    quiven_mem_free(mem, e);
}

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
        if (flags & QUIVEN_HASHMAP_CAP_ELEMENTS) {
            c = uint64_t(ceilf(float(capacity) * 1.3333334f));
            full = c < capacity || c > QUIVEN_HASHMAP_MAX_BUCKETS;
        }
        if (full) {
            buckets = QUIVEN_HASHMAP_MAX_BUCKETS;
            threshold = kMaxThreshold;
        } else {
            buckets = 1;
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

int quiven_hashmap_put(const quiven_env *env, quiven_hashmap *map, const char *key, uint64_t len,
                       void *value, uint32_t flags)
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

    const uint32_t h = quiven_halfsiphash(key, len, quiven_hash_key_get());
    const uint32_t b = h & (map->buckets - 1);
    for (quiven_hashmap_entry *e = map->table[b]; e != nullptr; e = e->next) {
        if (e->hash != h || !key_equal(e->key, key, len))
            continue;
        if (flags & QUIVEN_HASHMAP_PUT_UNIQUE)
            return -3;
        e->value = value;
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
        char *copy = len < UINT64_MAX - 8 ? static_cast<char *>(quiven_mem_malloc(env, len + 1))
                                          : nullptr;
        if (copy == nullptr) {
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
    e->next = map->table[b];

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
    map->order = order;
    map->table[b] = e;
    map->order[map->count++] = e;
    for (uint32_t i = 0; i < map->buckets; i++) {
        quiven_hashmap_entry *next;
        for (quiven_hashmap_entry *x = map->table[i]; x != nullptr; x = next) {
            next = x->next;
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

void *quiven_hashmap_get_hashed(const quiven_hashmap *map, const char *key, uint64_t len,
                                uint32_t hash)
{
    if (map->buckets == 0)
        return nullptr;
    for (const quiven_hashmap_entry *e = map->table[hash & (map->buckets - 1)]; e != nullptr;
         e = e->next) {
        if (key_equal(e->key, key, len))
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
    memset(map->table, 0, sizeof(quiven_hashmap_entry *) * size_t{map->buckets});
    map->count = 0;
}

void quiven_hashmap_deinit(quiven_mem_handle *mem, quiven_hashmap *map)
{
    if (map == nullptr)
        return;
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

void *quiven_hashmap_iter_next(quiven_hashmap_iter *it)
{
    return it->map->order[it->idx++]->value;
}

quiven_hashmap_entry *quiven_hashmap_iter_next_entry(quiven_hashmap_iter *it)
{
    return it->map->order[it->idx++];
}
