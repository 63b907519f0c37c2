// Keyed hashing: HalfSipHash-2-4 against its published test vectors, the
// streaming form against the one-shot form, and the process key.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/quiven_hashmap.h"
#include "quiven_utils.h"

namespace {

// The published 32-bit vectors: key bytes 00 01 .. 07, message bytes
// 00 01 .. (n - 1) for n = 0, 1, ...; the hash as 4 little-endian bytes.
const uint8_t kVectors[][4] = {
    {0xa9, 0x35, 0x9f, 0x5b}, {0x27, 0x47, 0x5a, 0xb8}, {0xfa, 0x62, 0xa6, 0x03},
    {0x8a, 0xfe, 0xe7, 0x04}, {0x2a, 0x6e, 0x46, 0x89}, {0xc5, 0xfa, 0xb6, 0x69},
    {0x58, 0x63, 0xfc, 0x23}, {0x8b, 0xcf, 0x63, 0xc5}, {0xd0, 0xb8, 0x84, 0x8f},
    {0xf8, 0x06, 0xe7, 0x79}, {0x94, 0xb0, 0x79, 0x34}, {0x08, 0x08, 0x30, 0x50},
    {0x57, 0xf0, 0x87, 0x2f}, {0x77, 0xe6, 0x63, 0xff}, {0xd6, 0xff, 0xf8, 0x7c},
    {0x74, 0xfe, 0x2b, 0x97}, {0xd9, 0xb5, 0xac, 0x84}, {0xc4, 0x74, 0x64, 0x5b},
    {0x46, 0x5b, 0x8d, 0x9b}, {0x7b, 0xef, 0xe3, 0x87}, {0xe3, 0x4d, 0x10, 0x45},
    {0x61, 0x3f, 0x62, 0xb3}, {0x70, 0xf3, 0x67, 0xfe}, {0xe6, 0xad, 0xb8, 0xbd},
    {0x27, 0x40, 0x0c, 0x63}, {0x26, 0x78, 0x78, 0x75}, {0x4f, 0x56, 0x7b, 0x5f},
    {0x3a, 0xb0, 0xe6, 0x69}, {0xb0, 0x64, 0x40, 0x00}, {0xff, 0x67, 0x0f, 0xb4},
    {0x50, 0x9e, 0x33, 0x8b}, {0x5d, 0x58, 0x9f, 0x1a}, {0xfe, 0xe7, 0x21, 0x12},
    {0x33, 0x75, 0x32, 0x59}, {0x6a, 0x43, 0x4f, 0x8c}, {0xfe, 0x28, 0xb7, 0x29},
    {0xe7, 0x5c, 0xc6, 0xec}, {0x69, 0x7e, 0x8d, 0x54},
};
// The key bytes 00 to 07 read as a little-endian number: byte 00 is the lowest and 07 the highest.
constexpr uint64_t kKey = 0x0706050403020100ULL;

// Byte i has the value i; the cast would wrap from 256 on, which the lengths used here do not
// reach.
std::vector<uint8_t> message(size_t n)
{
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; i++)
        m[i] = uint8_t(i);
    return m;
}

TEST(HalfSipHash, PublishedVectors)
{
    for (size_t n = 0; n < sizeof(kVectors) / sizeof(kVectors[0]); n++) {
        // Row n belongs to the message of n bytes. Row 0, a9 35 9f 5b, becomes 0x5b9f35a9. Each
        // byte is widened before the shift, as shifting a promoted int by 24 could reach its sign
        // bit.
        const uint32_t want = uint32_t(kVectors[n][0]) | uint32_t(kVectors[n][1]) << 8 |
                              uint32_t(kVectors[n][2]) << 16 | uint32_t(kVectors[n][3]) << 24;
        const std::vector<uint8_t> m = message(n);
        EXPECT_EQ(quiven_halfsiphash(m.data(), n, kKey), want) << n;
    }
}

// Hashes m in consecutive pieces. Their lengths must add up to m.size(): more would read past the
// end, less would hash a shorter message.
uint32_t streamed(const std::vector<uint8_t> &m, const std::vector<size_t> &pieces, uint64_t key)
{
    quiven_halfsiphash_state st;
    quiven_halfsiphash_init(&st, key);
    size_t pos = 0;
    for (size_t len : pieces) {
        quiven_halfsiphash_update(&st, m.data() + pos, len);
        pos += len;
    }
    return quiven_halfsiphash_final(&st);
}

TEST(HalfSipHash, StreamingEqualsOneShot)
{
    EXPECT_EQ(streamed({'a', 'b', 'c'}, {2, 1}, kKey), quiven_halfsiphash("abc", 3, kKey));
    for (size_t n = 0; n <= 70; n++) {
        const std::vector<uint8_t> m = message(n);
        // The key changes with n, so the lengths are not all tried under one key.
        const uint32_t whole = quiven_halfsiphash(m.data(), n, kKey ^ n);
        // Tries each pair of cuts a <= b. The lengths a, 0, b - a and n - b add up to n, and the 0
        // puts an empty update into the middle of the stream.
        for (size_t a = 0; a <= n; a++)
            for (size_t b = a; b <= n; b++)
                ASSERT_EQ(streamed(m, {a, 0, b - a, n - b}, kKey ^ n), whole)
                    << n << " cut " << a << "," << b;
        // One byte per update; for n = 0 there is no update at all between init and final.
        ASSERT_EQ(streamed(m, std::vector<size_t>(n, 1), kKey ^ n), whole) << n;
    }
}

TEST(HalfSipHash, KeyHalvesAndLength)
{
    // both key halves take part, and so does the length of trailing zeros
    const uint32_t h = quiven_halfsiphash("key", 3, kKey);
    // Flips bit 0, in the low half of the key; the next line flips bit 32, the lowest of the high
    // half.
    EXPECT_NE(quiven_halfsiphash("key", 3, kKey ^ 1), h);
    EXPECT_NE(quiven_halfsiphash("key", 3, kKey ^ (1ULL << 32)), h);
    EXPECT_NE(quiven_halfsiphash("", 0, 0), quiven_halfsiphash("\0", 1, 0));
    EXPECT_NE(quiven_halfsiphash("\0", 1, 0), quiven_halfsiphash("\0\0\0\0", 4, 0));
}

TEST(HashKey, DrawnFromTheGenerator)
{
    quiven_env env{};  // no logger: what library start passes
    unsigned char probe;
    // Another test in the same process may have seeded the generator already. The unseeded case is
    // therefore checked only if the probe is refused.
    if (quiven_utils_data_random_bytes(&probe, 1) != 0) {
        const uint64_t before = quiven_hash_key_get();
        EXPECT_EQ(quiven_hash_key_gen(&env), -1);  // unseeded: the key stays
        EXPECT_EQ(quiven_hash_key_get(), before);
    }
    ASSERT_EQ(quiven_utils_data_random_bytes_init(), 0);
    ASSERT_EQ(quiven_hash_key_gen(&env), 0);
    const uint64_t first = quiven_hash_key_get();
    ASSERT_EQ(quiven_hash_key_gen(&env), 0);
    // Two draws of 64 random bits could be equal by chance, but that is about 1 in 2^64.
    EXPECT_NE(quiven_hash_key_get(), first);
}

}  // namespace
