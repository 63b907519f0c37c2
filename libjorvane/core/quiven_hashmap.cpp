// HalfSipHash-2-4 and the process hash key.
//
// Message words are 4 bytes, little-endian, each compressed with two
// rounds; the last word holds the low 8 bits of the total length in its top
// byte and the 0 to 3 remaining bytes below; four finalisation rounds after
// v2 ^= 0xff; the result is v1 ^ v3.

#include "core/quiven_hashmap.h"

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
