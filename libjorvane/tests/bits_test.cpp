// Bit-set kernels: both kernel sets against a word-by-word reference, for
// every length up to several four-word steps (so every tail of 0 to 3
// words), in place and out of place, and the choice made at start.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/quiven_bits.h"

namespace {

using Words = std::vector<uint64_t>;

struct KernelSet {
    const char *name;
    const quiven_bits_kernels *k;
};

std::vector<KernelSet> kernel_sets()
{
    std::vector<KernelSet> sets = {{"plain", &quiven_bits_plain}};
    if (quiven_bits_cpu_avx2())
        sets.push_back({"avx2", &quiven_bits_avx2});
    return sets;
}

constexpr uint32_t kMaxWords = 21;  // five four-word steps and every tail

// Sparse random words, so that AND results are often zero and often not.
Words random_words(std::mt19937_64 &rng, uint32_t n)
{
    Words w(n);
    for (uint64_t &x : w)
        x = (rng() & rng() & rng()) * (rng() % 4 != 0);
    return w;
}

TEST(Bits, KernelsMatchTheReferenceOnRandomInputsOfEveryTail)
{
    if (!quiven_bits_cpu_avx2())
        std::cout << "no AVX2 on this processor: only the plain kernels are tested\n";
    std::mt19937_64 rng(20240607);
    for (const KernelSet &s : kernel_sets()) {
        SCOPED_TRACE(s.name);
        for (uint32_t n = 0; n <= kMaxWords; n++) {
            SCOPED_TRACE(n);
            for (int round = 0; round < 50; round++) {
                // One spare word on each side: a kernel must not touch it.
                Words a = random_words(rng, n + 2), b = random_words(rng, n + 2),
                      c = random_words(rng, n + 2);
                const uint64_t *pa = a.data() + 1, *pb = b.data() + 1, *pc = c.data() + 1;
                Words ref_or(n), ref_and(n), ref_not(n), ref_or_and(n);
                uint64_t any = 0;
                for (uint32_t i = 0; i < n; i++) {
                    ref_or[i] = pa[i] | pb[i];
                    ref_and[i] = pa[i] & pb[i];
                    any |= ref_and[i];
                    ref_not[i] = ~pa[i];
                    ref_or_and[i] = pa[i] | (pb[i] & pc[i]);
                }
                const uint64_t guard = 0x5a5a5a5a5a5a5a5aULL;
                Words d(n + 2, guard);
                uint64_t *pd = d.data() + 1;
                auto body = [&] { return Words(d.begin() + 1, d.end() - 1); };

                s.k->op_or(pa, pb, pd, n);
                EXPECT_EQ(body(), ref_or);
                EXPECT_EQ(s.k->op_and(pa, pb, pd, n), any != 0);
                EXPECT_EQ(body(), ref_and);
                s.k->op_not(pa, pd, n);
                EXPECT_EQ(body(), ref_not);
                s.k->op_or_and(pa, pb, pc, pd, n);
                EXPECT_EQ(body(), ref_or_and);
                EXPECT_EQ(d.front(), guard);
                EXPECT_EQ(d.back(), guard);

                EXPECT_TRUE(s.k->op_equal(pa, pa, n));
                EXPECT_EQ(s.k->op_equal(pa, pb, n), Words(pa, pa + n) == Words(pb, pb + n));
                bool zero = true;
                for (uint32_t i = 0; i < n; i++)
                    zero = zero && pa[i] == 0;
                EXPECT_EQ(s.k->op_is_zero(pa, n), zero);

                // In place: the destination is the first source.
                Words x(pa, pa + n);
                s.k->op_or_and(x.data(), pb, pc, x.data(), n);
                EXPECT_EQ(x, ref_or_and);
                x.assign(pa, pa + n);
                s.k->op_and(x.data(), pb, x.data(), n);
                EXPECT_EQ(x, ref_and);
                x.assign(pa, pa + n);
                s.k->op_not(x.data(), x.data(), n);
                EXPECT_EQ(x, ref_not);
                x.assign(pa, pa + n);
                s.k->op_or(x.data(), pb, x.data(), n);
                EXPECT_EQ(x, ref_or);
            }
        }
    }
}

// One word in one position decides each boolean result: the position runs
// over every word, so the four-word steps and the tail are all covered.
TEST(Bits, ASingleWordDecidesEveryBooleanResult)
{
    for (const KernelSet &s : kernel_sets()) {
        SCOPED_TRACE(s.name);
        for (uint32_t n = 1; n <= kMaxWords; n++) {
            for (uint32_t at = 0; at < n; at++) {
                SCOPED_TRACE(testing::Message() << "n=" << n << " at=" << at);
                Words a(n, 0x00ff00ff00ff00ffULL), b(n, 0xff00ff00ff00ff00ULL), d(n);
                b[at] |= 1ULL << 32;  // the only intersection
                EXPECT_TRUE(s.k->op_and(a.data(), b.data(), d.data(), n));
                b[at] &= ~(1ULL << 32);
                EXPECT_FALSE(s.k->op_and(a.data(), b.data(), d.data(), n));

                Words e = a;
                e[at] ^= 1ULL << 63;
                EXPECT_FALSE(s.k->op_equal(a.data(), e.data(), n));
                EXPECT_TRUE(s.k->op_equal(e.data(), e.data(), n));

                Words z(n, 0);
                EXPECT_TRUE(s.k->op_is_zero(z.data(), n));
                z[at] = 1;
                EXPECT_FALSE(s.k->op_is_zero(z.data(), n));
            }
        }
        // The empty set: no intersection, equal, zero.
        uint64_t w = 1, d = 0;
        EXPECT_FALSE(s.k->op_and(&w, &w, &d, 0));
        EXPECT_TRUE(s.k->op_equal(&w, &d, 0));
        EXPECT_TRUE(s.k->op_is_zero(&w, 0));
    }
}

TEST(Bits, LeftoverWordsCount)
{
    for (const KernelSet &s : kernel_sets()) {
        SCOPED_TRACE(s.name);
        // Five words, only word 4 (the one after a four-word step) intersects.
        Words a = {1, 2, 4, 8, 16}, b = {2, 4, 8, 16, 16}, d(5);
        EXPECT_TRUE(s.k->op_and(a.data(), b.data(), d.data(), 5));
        EXPECT_EQ(d, (Words{0, 0, 0, 0, 16}));
        // Seven words that differ only in word 3.
        Words x = {1, 2, 3, 4, 5, 6, 7}, y = {1, 2, 3, 5, 5, 6, 7};
        EXPECT_FALSE(s.k->op_equal(x.data(), y.data(), 7));
        EXPECT_TRUE(s.k->op_equal(x.data(), y.data(), 3));
    }
}

TEST(Bits, ChoiceFollowsTheProcessorAndValgrind)
{
    EXPECT_EQ(quiven_bits_choose(true, false), &quiven_bits_avx2);
    EXPECT_EQ(quiven_bits_choose(true, true), &quiven_bits_plain);  // under Valgrind
    EXPECT_EQ(quiven_bits_choose(false, false), &quiven_bits_plain);
    EXPECT_EQ(quiven_bits_choose(false, true), &quiven_bits_plain);

    // Run under Valgrind (an unsanitized build), this takes the plain set.
    const quiven_bits_kernels *k = quiven_bits_init();
    EXPECT_EQ(k, quiven_bits_choose(quiven_bits_cpu_avx2(), quiven_bits_under_valgrind()));
    if (quiven_bits_under_valgrind()) {
        EXPECT_EQ(k, &quiven_bits_plain);
    }
    EXPECT_EQ(quiven_bits_or, k->op_or);
    EXPECT_EQ(quiven_bits_and, k->op_and);
    EXPECT_EQ(quiven_bits_not, k->op_not);
    EXPECT_EQ(quiven_bits_or_and, k->op_or_and);
    EXPECT_EQ(quiven_bits_equal, k->op_equal);
    EXPECT_EQ(quiven_bits_is_zero, k->op_is_zero);

    Words a = {3, 0, 0, 0, 0, 0}, b = {1, 0, 0, 0, 0, 0}, d(6);
    EXPECT_TRUE(quiven_bits_and(a.data(), b.data(), d.data(), 6));
}

}  // namespace
