// Memory handles: charging and limits, nested handles, realloc accounting,
// the environment switch, the private-heap handle.

#include <gtest/gtest.h>
#include <valgrind/valgrind.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/quiven_memory.h"
#include "quiven.h"
#include "quiven_test_env.h"

namespace {

struct Checkers {
    std::vector<quiven_mem_checker> c;
    bool operator==(const Checkers &o) const
    {
        if (c.size() != o.c.size())
            return false;
        for (size_t i = 0; i < c.size(); i++) {
            if (c[i].allocated != o.c[i].allocated || c[i].allocated_max != o.c[i].allocated_max ||
                c[i].limit != o.c[i].limit)
                return false;
        }
        return true;
    }
};

// A handle with n checkers, as a flow's handle holds the analysis handle's
// checker and its own.
struct MultiEnv {
    quiven_env env{};
    std::vector<quiven_mem_checker> checkers;

    explicit MultiEnv(std::vector<uint64_t> limits) : checkers(limits.size())
    {
        env.log = jlog_create();
        env.mem = quiven_mem_handle_alloc();
        for (size_t i = 0; i < limits.size(); i++) {
            checkers[i] = {0, 0, limits[i]};
            EXPECT_EQ(quiven_mem_add_checker(&env, &checkers[i]), 0);
        }
    }
    ~MultiEnv()
    {
        quiven_mem_handle_unref(env.mem);
        jlog_unref(env.log);
    }
    Checkers snapshot() const { return {checkers}; }
};

TEST(Memory, ZeroSizeBlocksAreDistinctAndChargedEight)
{
    TestEnv t;
    void *a = quiven_mem_malloc(t.e(), 0);
    void *b = quiven_mem_malloc(t.e(), 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(t.checker.allocated, 16u);
    quiven_mem_free(t.mem(), a);
    quiven_mem_free(t.mem(), b);
    quiven_mem_free(t.mem(), nullptr);
}

// The limit is inclusive; one byte more fails and leaves every checker as it
// was, also those charged before the one that refused.
TEST(Memory, LimitIsExactAndAFailedChargeChangesNoChecker)
{
    // The same with a handle that keeps its small blocks, as a flow's does.
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "caching handle" : "plain handle");
        // Checker 0 is roomy, checker 1 tight: the charge reaches checker 1 only
        // after checker 0 was charged, so the refusal must undo checker 0.
        MultiEnv m({1000, 200});
        if (cached) {
            ASSERT_EQ(quiven_mem_handle_cache_blocks(m.env.mem), 0);
        }
        void *first = quiven_mem_malloc(&m.env, 92);  // 100 charged
        ASSERT_NE(first, nullptr);

        Checkers before = m.snapshot();
        quiven_set_last_error(0);
        errno = 0;
        EXPECT_EQ(quiven_mem_malloc(&m.env, 93), nullptr);  // 101: one past checker 1
        EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_TRUE(m.snapshot() == before);

        void *exact = quiven_mem_malloc(&m.env, 92);  // lands on 200 exactly
        ASSERT_NE(exact, nullptr);
        EXPECT_EQ(m.checkers[1].allocated, 200u);
        EXPECT_EQ(m.checkers[1].allocated_max, 200u);

        before = m.snapshot();
        EXPECT_EQ(quiven_mem_malloc(&m.env, 0), nullptr);
        EXPECT_EQ(quiven_mem_calloc(&m.env, 1, 1), nullptr);
        EXPECT_EQ(quiven_mem_realloc(&m.env, exact, 93), nullptr);
        EXPECT_TRUE(m.snapshot() == before);

        quiven_mem_free(m.env.mem, first);
        quiven_mem_free(m.env.mem, exact);
        EXPECT_EQ(m.checkers[0].allocated, 0u);
        EXPECT_EQ(m.checkers[0].allocated_max, 200u);  // peaks stay
    }
}

TEST(Memory, CheckIncrementReportsNewValuesAndOverflow)
{
    MultiEnv m({QUIVEN_MEM_NO_LIMIT, QUIVEN_MEM_NO_LIMIT});
    uint64_t values[3] = {};
    m.checkers[1].allocated = 5;
    ASSERT_EQ(quiven_mem_check_increment(m.env.log, m.env.mem, 10, values), 0);
    EXPECT_EQ(values[0], 10u);
    EXPECT_EQ(values[1], 15u);
    // no limit at all, but 64-bit overflow still refuses
    Checkers before = m.snapshot();
    EXPECT_EQ(quiven_mem_check_increment(m.env.log, m.env.mem, UINT64_MAX - 12, values), -4);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT);
    EXPECT_TRUE(m.snapshot() == before);
}

// The analysis handle's checker is shared by the handles of all its flows;
// each flow adds its own.
TEST(Memory, NestedHandlesChargeEveryChecker)
{
    quiven_mem_checker shared{0, 0, 1000};
    quiven_mem_checker flow_a{0, 0, 300};
    quiven_mem_checker flow_b{0, 0, QUIVEN_MEM_NO_LIMIT};
    jlog *log = jlog_create();
    quiven_env a{log, quiven_mem_handle_alloc()};
    quiven_env b{log, quiven_mem_handle_alloc()};
    ASSERT_EQ(quiven_mem_add_checker(&a, &shared), 0);
    ASSERT_EQ(quiven_mem_add_checker(&a, &flow_a), 0);
    ASSERT_EQ(quiven_mem_add_checker(&b, &shared), 0);
    ASSERT_EQ(quiven_mem_add_checker(&b, &flow_b), 0);

    void *pa = quiven_mem_malloc(&a, 192);  // 200
    void *pb = quiven_mem_malloc(&b, 492);  // 500
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(shared.allocated, 700u);
    EXPECT_EQ(flow_a.allocated, 200u);
    EXPECT_EQ(flow_b.allocated, 500u);

    // flow a's own limit refuses before the shared one is reached
    EXPECT_EQ(quiven_mem_malloc(&a, 101 - 8), nullptr);
    // flow b has no limit of its own, but the shared checker has 300 left
    EXPECT_EQ(quiven_mem_malloc(&b, 301 - 8), nullptr);
    void *pb2 = quiven_mem_malloc(&b, 300 - 8);
    ASSERT_NE(pb2, nullptr);
    EXPECT_EQ(shared.allocated, 1000u);
    EXPECT_EQ(quiven_mem_malloc(&a, 0), nullptr);  // the shared limit now stops flow a too
    EXPECT_EQ(flow_a.allocated, 200u);

    quiven_mem_free(b.mem, pb);
    quiven_mem_free(b.mem, pb2);
    EXPECT_EQ(shared.allocated, 200u);
    EXPECT_EQ(shared.allocated_max, 1000u);
    quiven_mem_free(a.mem, pa);
    EXPECT_EQ(shared.allocated, 0u);
    EXPECT_EQ(flow_a.allocated_max, 200u);
    EXPECT_EQ(flow_b.allocated_max, 800u);

    EXPECT_EQ(quiven_mem_handle_unref(a.mem), 0u);
    EXPECT_EQ(quiven_mem_handle_unref(b.mem), 0u);
    jlog_unref(log);
}

TEST(Memory, ReleasingNeverGoesBelowZero)
{
    TestEnv t;
    void *p = quiven_mem_malloc(t.e(), 100);
    quiven_mem_checker late{0, 0, QUIVEN_MEM_NO_LIMIT};  // added after p was charged
    ASSERT_EQ(quiven_mem_add_checker(t.e(), &late), 0);
    quiven_mem_free(t.mem(), p);
    EXPECT_EQ(late.allocated, 0u);
    EXPECT_EQ(t.checker.allocated, 0u);
}

TEST(Memory, ReallocChargesTheDifference)
{
    TestEnv t;
    auto *p = static_cast<char *>(quiven_mem_realloc(t.e(), nullptr, 10));  // as malloc
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(t.checker.allocated, 18u);
    memcpy(p, "0123456789", 10);

    p = static_cast<char *>(quiven_mem_realloc(t.e(), p, 1000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(t.checker.allocated, 1008u);
    EXPECT_EQ(memcmp(p, "0123456789", 10), 0);

    p = static_cast<char *>(quiven_mem_realloc(t.e(), p, 4));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(t.checker.allocated, 12u);
    EXPECT_EQ(t.checker.allocated_max, 1008u);
    EXPECT_EQ(memcmp(p, "0123", 4), 0);

    p = static_cast<char *>(quiven_mem_realloc(t.e(), p, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(t.checker.allocated, 8u);
    quiven_mem_free(t.mem(), p);
}

TEST(Memory, FailedReallocKeepsTheBlockAndItsCharge)
{
    TestEnv t;
    auto *p = static_cast<char *>(quiven_mem_malloc(t.e(), 16));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abcdefghijklmnop", 16);
    t.limit(100);
    EXPECT_EQ(quiven_mem_realloc(t.e(), p, 16 + 101), nullptr);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT);
    EXPECT_EQ(t.checker.allocated, 24u);
    EXPECT_EQ(memcmp(p, "abcdefghijklmnop", 16), 0);

    EXPECT_EQ(quiven_mem_realloc(t.e(), p, SIZE_MAX - 7), nullptr);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_NOMEM);
    EXPECT_EQ(t.checker.allocated, 24u);
    EXPECT_EQ(memcmp(p, "abcdefghijklmnop", 16), 0);
    quiven_mem_free(t.mem(), p);
}

TEST(Memory, ImpossibleSizesFailWithoutCharging)
{
    TestEnv t;
    struct Case {
        const char *what;
        void *(*call)(const quiven_env *);
    };
    const Case cases[] = {
        {"malloc 2^64-8", [](const quiven_env *e) { return quiven_mem_malloc(e, SIZE_MAX - 7); }},
        {"calloc overflow", [](const quiven_env *e) { return quiven_mem_calloc(e, SIZE_MAX / 2, 3); }},
        {"calloc 2^64-8", [](const quiven_env *e) { return quiven_mem_calloc(e, 1, SIZE_MAX - 7); }},
    };
    for (const Case &c : cases) {
        quiven_set_last_error(0);
        EXPECT_EQ(c.call(t.e()), nullptr) << c.what;
        EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_NOMEM) << c.what;
        EXPECT_EQ(t.checker.allocated, 0u) << c.what;
        EXPECT_EQ(t.checker.allocated_max, 0u) << c.what;
    }
}

TEST(Memory, CallocZeroesAndStrdupCopies)
{
    for (bool private_heap : {false, true}) {
        TestEnv t(private_heap);
        // a dirty block freed first, so a recycled one would show garbage
        auto *dirty = static_cast<unsigned char *>(quiven_mem_malloc(t.e(), 64));
        memset(dirty, 0xAB, 64);
        quiven_mem_free(t.mem(), dirty);
        auto *z = static_cast<unsigned char *>(quiven_mem_calloc(t.e(), 8, 8));
        ASSERT_NE(z, nullptr);
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(z[i], 0) << i;
        EXPECT_EQ(t.checker.allocated, 72u);
        quiven_mem_free(t.mem(), z);

        char *s = quiven_mem_strdup(t.e(), "jorvane");
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "jorvane");
        EXPECT_EQ(t.checker.allocated, 16u);
        quiven_mem_free(t.mem(), s);
        EXPECT_EQ(quiven_mem_strdup(t.e(), nullptr), nullptr);
    }
}

TEST(Memory, HandleReferencesAndAllocators)
{
    quiven_mem_handle *plain = quiven_mem_handle_alloc();
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->allocator, nullptr);
    EXPECT_EQ(plain->count, 0u);
    plain->refs++;  // a clone shares it
    EXPECT_EQ(quiven_mem_handle_unref(plain), 1u);
    EXPECT_EQ(quiven_mem_handle_unref(plain), 0u);

    quiven_mem_handle *flow = quiven_mem_handle_alloc_with_allocator();
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->allocator, quiven_mem_on_valgrind() ? nullptr : &quiven_mem_allocator_default);
    EXPECT_EQ(quiven_mem_handle_unref(flow), 0u);
}

// Blocks of the private heap, small and large, keep their bytes through
// growth and shrinking.
TEST(Memory, PrivateHeapHandleKeepsContentAcrossReallocs)
{
    TestEnv t(true);
    std::vector<uint64_t> sizes = {1, 100, 5000, 40000, 300000, 70, 0, 123456};
    auto *p = static_cast<unsigned char *>(quiven_mem_malloc(t.e(), 1));
    p[0] = 0;
    uint64_t len = 1;
    for (uint64_t n : sizes) {
        p = static_cast<unsigned char *>(quiven_mem_realloc(t.e(), p, n));
        ASSERT_NE(p, nullptr);
        for (uint64_t i = 0; i < len && i < n; i++)
            ASSERT_EQ(p[i], static_cast<unsigned char>(i * 7)) << "size " << n << " byte " << i;
        for (uint64_t i = 0; i < n; i++)
            p[i] = static_cast<unsigned char>(i * 7);
        len = n;
        EXPECT_EQ(t.checker.allocated, n + 8);
    }
    quiven_mem_free(t.mem(), p);
}

// QUIVEN_MEM_SKIP_CHECKS is read once per process, so it is tried in a child.
// A handle that keeps its small released blocks (as a flow's does) against
// one that does not, both under a tight limit, through the same random run
// of mallocs, callocs, reallocs (within a class, across classes, past the
// largest kept size, through the larger classes and past them, and back) and
// frees: every call succeeds or fails alike,
// the charges and peaks stay equal, contents survive every realloc, and a
// calloc hands out zeroes also when it reuses a block.
TEST(Memory, BlockCacheChargesExactlyAsWithout)
{
    TestEnv plain, cached;
    ASSERT_EQ(quiven_mem_handle_cache_blocks(cached.mem()), 0);
    plain.checker.limit = cached.checker.limit = 100000;
    struct Live {
        char *p[2];
        size_t size;
        unsigned char fill;
    };
    std::vector<Live> live;
    uint32_t rng = 12345;
    auto next = [&rng] { return rng = rng * 1103515245u + 12345u, rng >> 8; };
    auto check = [](const Live &b) {
        for (const char *p : b.p)
            for (size_t i = 0; i < b.size; i++)
                ASSERT_EQ(static_cast<unsigned char>(p[i]), b.fill) << "byte " << i << " of " << b.size;
    };
    for (int step = 0; step < 20000; step++) {
        const uint32_t op = next() % 8;
        // Mostly small classes, some larger classes and some past them.
        const uint32_t pick = next() % 8;
        const size_t size = pick == 0 ? next() % 40000 : pick < 3 ? next() % 900 : next() % 120;
        if (op < 3 || live.empty()) {
            const bool zero = op == 1;
            Live b{{nullptr, nullptr}, size, static_cast<unsigned char>(next())};
            for (int h = 0; h < 2; h++) {
                const quiven_env *e = h == 0 ? plain.e() : cached.e();
                b.p[h] = static_cast<char *>(zero ? quiven_mem_calloc(e, 1, size) : quiven_mem_malloc(e, size));
            }
            ASSERT_EQ(b.p[0] == nullptr, b.p[1] == nullptr) << "step " << step;
            ASSERT_EQ(plain.checker.allocated, cached.checker.allocated) << "step " << step;
            if (b.p[0] == nullptr)
                continue;
            for (size_t i = 0; zero && i < size; i++)
                ASSERT_EQ(b.p[1][i], 0) << "calloc byte " << i << " at step " << step;
            memset(b.p[0], b.fill, size);
            memset(b.p[1], b.fill, size);
            live.push_back(b);
        } else if (op < 5) {
            Live &b = live[next() % live.size()];
            void *grown[2];
            for (int h = 0; h < 2; h++)
                grown[h] = quiven_mem_realloc(h == 0 ? plain.e() : cached.e(), b.p[h], size);
            ASSERT_EQ(grown[0] == nullptr, grown[1] == nullptr) << "step " << step;
            ASSERT_EQ(plain.checker.allocated, cached.checker.allocated) << "step " << step;
            if (grown[0] == nullptr) {
                check(b);
                continue;
            }
            b.p[0] = static_cast<char *>(grown[0]);
            b.p[1] = static_cast<char *>(grown[1]);
            b.size = b.size < size ? b.size : size;
            check(b);
        } else {
            const size_t k = next() % live.size();
            check(live[k]);
            quiven_mem_free(plain.mem(), live[k].p[0]);
            quiven_mem_free(cached.mem(), live[k].p[1]);
            live[k] = live.back();
            live.pop_back();
        }
        ASSERT_EQ(plain.checker.allocated, cached.checker.allocated) << "step " << step;
        ASSERT_EQ(plain.checker.allocated_max, cached.checker.allocated_max) << "step " << step;
    }
    for (const Live &b : live) {
        quiven_mem_free(plain.mem(), b.p[0]);
        quiven_mem_free(cached.mem(), b.p[1]);
    }
}

// A released small block is handed out again for the next request of its
// class, but only once that request was charged: at the limit the request
// fails as it would without the cache, and the kept block stays kept.
TEST(Memory, BlockCacheReusesOnlyWhatALimitAllows)
{
    TestEnv t;
    ASSERT_EQ(quiven_mem_handle_cache_blocks(t.mem()), 0);
    void *a = quiven_mem_malloc(t.e(), 40);
    ASSERT_NE(a, nullptr);
    quiven_mem_free(t.mem(), a);
    EXPECT_EQ(t.checker.allocated, 0u);
    t.limit(47);
    quiven_set_last_error(0);
    EXPECT_EQ(quiven_mem_malloc(t.e(), 40), nullptr);  // 48 charged: one past the limit
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT);
    EXPECT_EQ(t.checker.allocated, 0u);
    t.unlimit();
    void *b = quiven_mem_malloc(t.e(), 36);  // the same class
    EXPECT_EQ(b, a);
    EXPECT_EQ(t.checker.allocated, 44u);
    void *big = quiven_mem_malloc(t.e(), 600);  // never kept
    quiven_mem_free(t.mem(), big);
    void *c = quiven_mem_malloc(t.e(), 600);
    quiven_mem_free(t.mem(), c);
    quiven_mem_free(t.mem(), b);
}

// Blocks a caching handle releases beyond its own cache, and those it
// still keeps when it goes, serve the next caching handle of the thread:
// handed out only after being charged to it (a request at its limit fails
// as on a fresh handle, and the spare block stays spare), and zeroed for a
// calloc; a handle whose allocator is the caller's own gets every block
// back.  (A new thread starts without spare blocks.)
TEST(Memory, SpareBlocksServeTheNextHandleChargedAsFresh)
{
    // A small class (a quarter of its blocks stay in the handle's own cache
    // until it goes) and a larger class; each fills its class exactly, as
    // many blocks as the spare bound holds; the next handle asks for a
    // smaller size of the same class.
    struct Case {
        size_t size, asked;
        uint64_t bound;
    };
    for (const Case k : {Case{56, 50, QUIVEN_MEM_SPARE_BYTES}, Case{3064, 2900, QUIVEN_MEM_LARGE_SPARE_BYTES}}) {
        SCOPED_TRACE(k.size);
        const size_t kSize = k.size;
        const size_t kAsked = k.asked;
        const size_t kBlocks = k.bound / (kSize + 8);
        std::thread([kSize, kAsked, kBlocks] {
            std::set<void *> released;
            {
                TestEnv first;
                ASSERT_EQ(quiven_mem_handle_cache_blocks(first.mem()), 0);
                std::vector<void *> blocks;
                for (size_t i = 0; i < kBlocks; i++) {
                    blocks.push_back(quiven_mem_malloc(first.e(), kSize));
                    ASSERT_NE(blocks.back(), nullptr);
                    memset(blocks.back(), 0xa5, kSize);
                }
                for (void *b : blocks) {
                    quiven_mem_free(first.mem(), b);
                    released.insert(b);
                }
            }  // the handle goes: its own kept blocks join the spare ones
            TestEnv next;
            ASSERT_EQ(quiven_mem_handle_cache_blocks(next.mem()), 0);
            next.limit(kAsked + 7);
            quiven_set_last_error(0);
            EXPECT_EQ(quiven_mem_malloc(next.e(), kAsked), nullptr);  // one past the limit
            EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT);
            EXPECT_EQ(next.checker.allocated, 0u);
            next.unlimit();
            std::vector<void *> taken;
            for (size_t i = 0; i < kBlocks; i++) {
                auto *b = static_cast<unsigned char *>(quiven_mem_calloc(next.e(), 1, kAsked));
                ASSERT_NE(b, nullptr);
                taken.push_back(b);
                ASSERT_EQ(released.count(b), 1u) << "block " << i << " is no spare one";
                for (size_t j = 0; j < kAsked; j++)
                    ASSERT_EQ(b[j], 0) << "byte " << j << " of block " << i;
                ASSERT_EQ(next.checker.allocated, (i + 1) * (kAsked + 8));
            }
            for (void *b : taken)
                quiven_mem_free(next.mem(), b);
        }).join();
    }

    // An allocator of the caller's own gets every block back.
    struct Counting {
        quiven_mem_allocator a;
        int live = 0;
    };
    static Counting own{{0,
                         [](const quiven_mem_allocator *, size_t n) -> void * { own.live++; return malloc(n); },
                         [](const quiven_mem_allocator *, size_t k, size_t n) -> void * {
                             own.live++;
                             return calloc(k, n);
                         },
                         [](const quiven_mem_allocator *, void *p) {
                             own.live -= p != nullptr;
                             free(p);
                         },
                         [](const quiven_mem_allocator *, void *p, size_t n) { return realloc(p, n); }}};
    quiven_mem_handle *mine = quiven_mem_handle_alloc();
    mine->allocator = &own.a;
    ASSERT_EQ(quiven_mem_handle_cache_blocks(mine), 0);
    quiven_env env{jlog_create(), mine};
    std::vector<void *> blocks;
    for (size_t i = 0; i < 5000; i++)
        blocks.push_back(quiven_mem_malloc(&env, i % 3000));
    for (void *b : blocks)
        quiven_mem_free(mine, b);
    quiven_mem_handle_unref(mine);
    jlog_unref(env.log);
    EXPECT_EQ(own.live, 0);
}

// A caching handle takes a block over 512 bytes (with the header) and up to
// 32 KiB at the size of its class, four classes for each power of two: a
// released one serves any request of its class, from the smallest size to
// the class size, and none of the next class; the charge is the request's
// own.  (A fresh thread, so that no spare block is there before.)
TEST(Memory, LargerSpareBlocksServeTheirWholeClass)
{
    std::thread([] {
        TestEnv t;
        ASSERT_EQ(quiven_mem_handle_cache_blocks(t.mem()), 0);
        uint64_t below = 512;  // the size of the class before, header included
        for (uint64_t log = 9; log < 15; log++)
            for (uint64_t step = 1; step <= 4; step++) {
                const uint64_t top = (uint64_t{1} << log) + step * (uint64_t{1} << (log - 2));
                SCOPED_TRACE(top);
                void *held = quiven_mem_malloc(t.e(), top - 8);
                ASSERT_NE(held, nullptr);
                memset(held, 0x5a, top - 8);
                quiven_mem_free(t.mem(), held);
                void *lowest = quiven_mem_malloc(t.e(), below + 1 - 8);
                EXPECT_EQ(lowest, held);
                EXPECT_EQ(t.checker.allocated, below + 1);
                void *grown = quiven_mem_realloc(t.e(), lowest, top - 8);  // stays in place
                EXPECT_EQ(grown, held);
                memset(grown, 0x5b, top - 8);
                quiven_mem_free(t.mem(), grown);
                void *next_class = quiven_mem_malloc(t.e(), top + 1 - 8);
                ASSERT_NE(next_class, nullptr);
                EXPECT_NE(next_class, held);
                memset(next_class, 0x5c, top + 1 - 8);
                quiven_mem_free(t.mem(), next_class);
                EXPECT_EQ(quiven_mem_malloc(t.e(), top - 8), held);
                quiven_mem_free(t.mem(), held);
                EXPECT_EQ(t.checker.allocated, 0u);
                below = top;
            }
    }).join();
}

// A thread's spare blocks go back to the back end when it ends (under
// AddressSanitizer a missed one is a leak).
TEST(Memory, SpareBlocksGoBackAtThreadExit)
{
    std::thread worker([] {
        for (bool private_heap : {false, true}) {
            TestEnv t(private_heap);
            ASSERT_EQ(quiven_mem_handle_cache_blocks(t.mem()), 0);
            std::vector<void *> blocks;
            for (size_t i = 0; i < 4000; i++)
                blocks.push_back(quiven_mem_malloc(t.e(), i % 7 == 0 ? 2000 + i % 3000 : i % 500));
            for (void *b : blocks)
                quiven_mem_free(t.mem(), b);
        }
    });
    worker.join();
}

TEST(MemoryDeathTest, SkipChecksSwitchesAccountingOff)
{
    auto child = [] {
        setenv("QUIVEN_MEM_SKIP_CHECKS", "", 1);  // any value, also empty
        quiven_mem_skip_checks_init();
        quiven_mem_checker c{0, 0, 16};
        quiven_env env{jlog_create(), quiven_mem_handle_alloc()};
        quiven_mem_add_checker(&env, &c);
        void *big = quiven_mem_malloc(&env, 4096);  // far past the limit
        void *grown = quiven_mem_realloc(&env, big, 8192);
        bool ok = quiven_mem_skip_checks() && grown != nullptr && c.allocated == 0 &&
                  c.allocated_max == 0;
        quiven_mem_free(env.mem, grown);
        ok = ok && c.allocated == 0;
        quiven_mem_handle_unref(env.mem);
        jlog_unref(env.log);
        if (!ok) {
            fprintf(stderr, "accounting still on\n");
            _exit(1);
        }
        _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");

    // without the variable the same steps are refused
    auto control = [] {
        unsetenv("QUIVEN_MEM_SKIP_CHECKS");
        quiven_mem_skip_checks_init();
        quiven_mem_checker c{0, 0, 16};
        quiven_env env{jlog_create(), quiven_mem_handle_alloc()};
        quiven_mem_add_checker(&env, &c);
        void *big = quiven_mem_malloc(&env, 4096);
        quiven_mem_handle_unref(env.mem);
        jlog_unref(env.log);
        _exit(big == nullptr && !quiven_mem_skip_checks() ? 0 : 1);
    };
    EXPECT_EXIT(control(), ::testing::ExitedWithCode(0), "");
}

// Under Valgrind flows keep to the process allocator, which Valgrind watches.
TEST(MemoryDeathTest, ValgrindDetectionPicksTheAllocator)
{
    auto child = [] {
        quiven_mem_skip_checks_init();
        bool valgrind = RUNNING_ON_VALGRIND != 0;
        quiven_mem_handle *mem = quiven_mem_handle_alloc_with_allocator();
        bool ok = quiven_mem_on_valgrind() == valgrind &&
                  mem->allocator == (valgrind ? nullptr : &quiven_mem_allocator_default);
        quiven_mem_handle_unref(mem);
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
