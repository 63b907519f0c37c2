// The private heap on its own (a separate instance per test): size classes,
// reuse, span release, realloc between the small and large kinds, threads.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/quiven_pheap.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Guards the last test, which calls the sanitizer's own interface and builds just where that
// header was included.
#define PHEAP_TEST_ASAN 1
#endif

namespace {

// Ties the heap to the scope of a test, so it is destroyed even when a failed ASSERT returns
// early.
struct Heap {
    quiven_pheap *h = quiven_pheap_create();
    ~Heap() { quiven_pheap_destroy(h); }
};

// Since 31 is odd, 256 consecutive bytes all differ, so content that was shifted or partly
// overwritten does not match by accident. The seed tells blocks apart; holds must use the same
// formula.
void fill(void *p, size_t n, unsigned seed)
{
    auto *b = static_cast<unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>(seed + i * 31);
}

// True for n = 0, so a zero-byte block passes without being read.
bool holds(const void *p, size_t n, unsigned seed)
{
    auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++) {
        if (b[i] != static_cast<unsigned char>(seed + i * 31))
            return false;
    }
    return true;
}

TEST(PrivateHeap, EverySizeGetsAnAlignedBlockThatHoldsIt)
{
    Heap heap;
    // Sizes sit on and next to boundaries such as 128, 256 and 32768, where rounding to a class or
    // the change from small to large would go wrong first.
    const size_t sizes[] = {0,    1,    15,   16,    17,    127,   128,   129,     160,
                            161,  255,  256,  257,   1000,  4096,  4097,  16385,   32767,
                            32768, 32769, 65536, 200000, 1 << 20, 3000000};
    std::vector<void *> blocks;
    for (size_t n : sizes) {
        void *p = quiven_pheap_malloc(heap.h, n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
        size_t usable = quiven_pheap_usable_size(heap.h, p);
        EXPECT_GE(usable, n);
        // The bound uses integer division: for 129 bytes it is 129 + 32 = 161. Requests of 128
        // bytes or fewer, and those above 32768, are not held to it.
        if (n > 128 && n <= 32768) {
            EXPECT_LE(usable, n + n / 4) << n;  // at most a quarter wasted
        }
        fill(p, n, static_cast<unsigned>(n));
        blocks.push_back(p);
    }
    // Checking starts after all blocks have been filled, so two that overlap show up as damaged
    // content. Blocks later in the list are also checked after earlier ones were freed.
    for (size_t i = 0; i < blocks.size(); i++) {
        EXPECT_TRUE(holds(blocks[i], sizes[i], static_cast<unsigned>(sizes[i]))) << sizes[i];
        quiven_pheap_free(heap.h, blocks[i]);
    }
    quiven_pheap_stats st = quiven_pheap_get_stats(heap.h);
    EXPECT_EQ(st.large_blocks, 0u);
    EXPECT_LE(st.small_spans, 40u);  // at most one kept per size class
    // With no large block live, all mapped memory must be accounted for by 256 KiB spans, in use
    // or cached, and by the cached large mappings.
    EXPECT_EQ(st.mapped, (st.small_spans + st.cached_spans) * 256 * 1024 + st.cached_large_bytes);
}

// First one block is freed and taken again by a smaller request of its class, then many spans are
// filled and emptied to see how many the heap keeps.
TEST(PrivateHeap, FreedBlocksAreReusedAndEmptySpansGivenBack)
{
    Heap heap;
    void *a = quiven_pheap_malloc(heap.h, 48);
    quiven_pheap_free(heap.h, a);
    void *b = quiven_pheap_malloc(heap.h, 40);  // same class
    EXPECT_EQ(a, b);
    quiven_pheap_free(heap.h, b);

    // 4 KiB blocks: 63 fit in a span, so 2000 of them need 32 spans
    std::vector<void *> blocks;
    for (int i = 0; i < 2000; i++)
        blocks.push_back(quiven_pheap_malloc(heap.h, 4096));
    quiven_pheap_stats full = quiven_pheap_get_stats(heap.h);
    EXPECT_GE(full.small_spans, 32u);
    for (void *p : blocks)
        quiven_pheap_free(heap.h, p);
    quiven_pheap_stats empty = quiven_pheap_get_stats(heap.h);
    EXPECT_EQ(empty.small_spans, 2u);  // the 48-byte and the 4 KiB class keep one each
    // At least 33 spans were in use. Two stay with their classes and eight are cached, so 10 * 256
    // KiB remain mapped and the others have been given back.
    EXPECT_EQ(empty.cached_spans, 8u);
    EXPECT_EQ(empty.mapped, 10u * 256 * 1024);

    // cached spans serve the next class without new mappings
    void *c = quiven_pheap_malloc(heap.h, 100);
    EXPECT_EQ(quiven_pheap_get_stats(heap.h).mapped, empty.mapped);
    quiven_pheap_free(heap.h, c);
}

// A cached mapping keeps its full size when it serves a smaller request. The 50000-byte block can
// thus grow to 90000 without moving, inside room first made for 100000.
TEST(PrivateHeap, FreedLargeMappingsAreReusedWithinABudget)
{
    Heap heap;
    void *big = quiven_pheap_malloc(heap.h, 100000);
    quiven_pheap_free(heap.h, big);
    void *smaller = quiven_pheap_malloc(heap.h, 50000);
    EXPECT_EQ(smaller, big);  // the cached mapping serves it
    EXPECT_GE(quiven_pheap_usable_size(heap.h, smaller), 100000u);
    // growing inside the mapping keeps the block in place
    EXPECT_EQ(quiven_pheap_realloc(heap.h, smaller, 90000), smaller);
    quiven_pheap_free(heap.h, smaller);

    std::vector<void *> blocks;
    // Twelve blocks of 5 MiB are 60 MiB, well over the 32 MiB budget. Six take 30 MiB and a
    // seventh would need 35, so here the byte limit is reached before the limit of eight mappings.
    for (int i = 0; i < 12; i++)
        blocks.push_back(quiven_pheap_malloc(heap.h, 5 << 20));
    for (void *p : blocks)
        quiven_pheap_free(heap.h, p);
    quiven_pheap_stats st = quiven_pheap_get_stats(heap.h);
    EXPECT_EQ(st.large_blocks, 0u);
    EXPECT_LE(st.cached_large, 8u);
    EXPECT_LE(st.cached_large_bytes, 32u << 20);
    EXPECT_EQ(st.mapped, (st.small_spans + st.cached_spans) * 256 * 1024 + st.cached_large_bytes);
}

// One block goes through all steps, so each realloc starts from the size and kind the step before
// left.
TEST(PrivateHeap, ReallocKeepsContentBetweenKinds)
{
    Heap heap;
    struct Step {
        size_t size;
        // False means the address is not checked, not that the block has to move.
        bool same_block;  // expected to stay in place
    };
    const Step steps[] = {
        {20, false},     {30, true},      // same class
        {500, false},    {40000, false},  // small to large
        {45000, false},  {100000, false}, // a grown large block may move
        {50000, true},   {1000, false},   // large shrinks in place, then to small
        {0, false},
    };
    void *p = quiven_pheap_malloc(heap.h, 10);
    size_t len = 10;
    fill(p, len, 3);
    for (const Step &s : steps) {
        void *q = quiven_pheap_realloc(heap.h, p, s.size);
        ASSERT_NE(q, nullptr) << s.size;
        if (s.same_block) {
            EXPECT_EQ(q, p) << s.size;
        }
        // Realloc promises the content up to the smaller of the two sizes: going from 50000 to
        // 1000 keeps 1000 bytes, going from 500 to 40000 keeps 500.
        size_t kept = len < s.size ? len : s.size;
        EXPECT_TRUE(holds(q, kept, 3)) << s.size;
        // Refilling to the new size also covers the bytes gained by growing, which the next step
        // then expects to find.
        fill(q, s.size, 3);
        p = q;
        len = s.size;
    }
    quiven_pheap_free(heap.h, p);
    // A null pointer makes realloc act as malloc, and size 0 still has to give a block that can be
    // freed.
    void *fresh = quiven_pheap_realloc(heap.h, nullptr, 0);
    EXPECT_NE(fresh, nullptr);
    quiven_pheap_free(heap.h, fresh);
}

TEST(PrivateHeap, CallocZeroesRecycledMemoryAndRefusesOverflow)
{
    Heap heap;
    // Two small sizes and one above 32768. Each block is dirtied and freed first, so that calloc
    // is likely to get used memory, where a missing clear would show as 0xEE.
    for (size_t n : {size_t{64}, size_t{5000}, size_t{50000}}) {
        void *dirty = quiven_pheap_malloc(heap.h, n);
        memset(dirty, 0xEE, n);
        quiven_pheap_free(heap.h, dirty);
        auto *z = static_cast<unsigned char *>(quiven_pheap_calloc(heap.h, 1, n));
        ASSERT_NE(z, nullptr);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(z[i], 0) << n << " at " << i;
        quiven_pheap_free(heap.h, z);
    }
    // A successful call need not reset errno, so it is cleared before each refusal to show that
    // the failing call itself set ENOMEM.
    errno = 0;
    // The product does not fit in size_t and has to be noticed before multiplying. The size in the
    // malloc call below does fit, but rounding it up to a whole page would wrap.
    EXPECT_EQ(quiven_pheap_calloc(heap.h, SIZE_MAX / 4, 8), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(quiven_pheap_malloc(heap.h, SIZE_MAX - 100), nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(PrivateHeap, ThreadsShareOneHeap)
{
    Heap heap;
    // Mixes allocations and frees, checking a block's content just before freeing it. Each thread
    // fills with its own seed, so a block handed to two threads at once is found by the wrong
    // pattern.
    auto worker = [&heap](unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<std::pair<void *, size_t>> live;
        for (int i = 0; i < 5000; i++) {
            if (!live.empty() && rng() % 3 == 0) {
                size_t at = rng() % live.size();
                auto [p, n] = live[at];
                if (!holds(p, n, seed))
                    return false;
                quiven_pheap_free(heap.h, p);
                // Fills the gap with the last entry, which avoids shifting the vector. The order
                // of live does not matter, and p and n are copies, so overwriting the entry is
                // harmless.
                live[at] = live.back();
                live.pop_back();
            } else {
                // About one request in 16 ranges up to 69999 bytes and so can pass 32768 into the
                // large kind; the others stay below 600.
                size_t n = rng() % 16 == 0 ? rng() % 70000 : rng() % 600;
                void *p = quiven_pheap_malloc(heap.h, n);
                if (p == nullptr)
                    return false;
                fill(p, n, seed);
                live.emplace_back(p, n);
            }
        }
        for (auto [p, n] : live)
            quiven_pheap_free(heap.h, p);
        return true;
    };
    bool ok[4] = {};
    std::vector<std::thread> threads;
    // The index is captured by value because the loop variable changes while the threads run. Each
    // thread writes its own element of ok, and these are read after all joins, so no lock is
    // needed.
    for (unsigned i = 0; i < 4; i++)
        threads.emplace_back([&, i] { ok[i] = worker(i + 1); });
    for (auto &th : threads)
        th.join();
    for (bool b : ok)
        EXPECT_TRUE(b);
    EXPECT_EQ(quiven_pheap_get_stats(heap.h).large_blocks, 0u);
}

#ifdef PHEAP_TEST_ASAN
// Only the requested bytes of a block are addressable, and nothing of a
// freed one.
TEST(PrivateHeap, SanitizerSeesBlockBoundsAndFreedBlocks)
{
    Heap heap;
    // One small and one large size. The byte at p + n must be poisoned even if the block has spare
    // room, and shrinking by 4 must move that edge down to p + n - 4.
    for (size_t n : {size_t{24}, size_t{40000}}) {
        auto *p = static_cast<char *>(quiven_pheap_malloc(heap.h, n));
        EXPECT_FALSE(__asan_address_is_poisoned(p + n - 1)) << n;
        EXPECT_TRUE(__asan_address_is_poisoned(p + n)) << n;
        p = static_cast<char *>(quiven_pheap_realloc(heap.h, p, n - 4));
        EXPECT_TRUE(__asan_address_is_poisoned(p + n - 4)) << n;
        quiven_pheap_free(heap.h, p);
        if (n < 32768) {
            EXPECT_TRUE(__asan_address_is_poisoned(p)) << n;
        }
    }
}
#endif

}  // namespace
