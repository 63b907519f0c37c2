// Building blocks: the iovec cursor and the chunk list's allocation rule.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tws_test_util.h"

namespace {

using namespace tws_test;

TEST(Ptr, WalksRangesAndStepsOverEmptyOnes)
{
    char a[] = "abc", c[] = "defgh";
    // Six ranges hold eight bytes, with empty ones before, between and after the two filled ones,
    // so the cursor has to step over a leading, a double and a trailing gap.
    const iovec iov[] = {{nullptr, 0}, {a, 3}, {nullptr, 0}, {nullptr, 0}, {c, 5}, {nullptr, 0}};
    tws_ptr p;
    ASSERT_EQ(tws_ptr_get(&p, iov, 6, 0), 0);
    EXPECT_EQ(p.rem, 8);
    EXPECT_EQ(p.cur_iov, 1u);

    char out[9] = {};
    tws_ptr q;
    ASSERT_EQ(tws_ptr_memcpy(&p, out, 5, &q), 0);
    EXPECT_STREQ(out, "abcde");
    EXPECT_EQ(q.rem, 3);
    // Five bytes use up the three of range 1 and two of range 4, which leaves the cursor at offset
    // 2 there with 8 - 5 = 3 bytes to go.
    EXPECT_EQ(q.cur_iov, 4u);
    EXPECT_EQ(q.off, 2u);
    EXPECT_EQ(p.rem, 8);  // the source cursor does not move

    // The same cursor may be source and result, because tws_ptr_memcpy moves a local copy and
    // stores it last.
    ASSERT_EQ(tws_ptr_memcpy(&q, out, 3, &q), 0);
    EXPECT_EQ(std::string(out, 3), "fgh");
    EXPECT_EQ(q.rem, 0);
    // Once rem is 0 the trailing empty range is stepped over too, so cur_iov equals iovcnt.
    EXPECT_EQ(q.cur_iov, 6u);

    ASSERT_EQ(tws_ptr_get(&p, iov, 6, 3), 0);  // exactly at a range end
    EXPECT_EQ(p.cur_iov, 4u);
    EXPECT_EQ(p.off, 0u);

    EXPECT_EQ(tws_ptr_memcpy(&p, out, 6, &q), EINVAL);
    EXPECT_EQ(tws_ptr_get(&p, iov, 6, 9), EINVAL);
    const iovec bad[] = {{nullptr, 4}};
    EXPECT_EQ(tws_ptr_get(&p, bad, 1, 0), EINVAL);
    // With a 64-bit size_t each length is 2^63, so the first range alone passes INT64_MAX and is
    // refused before the sum could wrap.
    const iovec huge[] = {{a, SIZE_MAX / 2 + 1}, {a, SIZE_MAX / 2 + 1}};
    EXPECT_EQ(tws_ptr_get(&p, huge, 2, 0), EINVAL);
    ASSERT_EQ(tws_ptr_get(&p, nullptr, 0, 0), 0);
    EXPECT_EQ(p.rem, 0);
}

// One request against a buffer that is either empty or holds one full chunk.
struct AllocRow {
    const char *name;
    int64_t limit;
    uint64_t before;  // bytes written into a first chunk of `before` bytes; 0: empty list
    uint64_t wanted, minimum;
    uint32_t flags;
    uint64_t granted, size;  // size: the new chunk's size (when granted)
};

TEST(Buffer, TryAllocRule)
{
    // Lack of room is not an error: the call returns 0 and grants 0. With limit 100 and 90 bytes
    // held, the room is 10, which fails a minimum of 20 but meets a minimum of 10.
    const AllocRow rows[] = {
        {"first chunk rounds to pages", -1, 0, 10, 1, 0, 10, 4096},
        {"a whole page gets one more", -1, 0, 4096, 1, 0, 4096, 8192},
        {"first chunk, large", -1, 0, 10000, 1, 0, 10000, 12288},
        {"exact", -1, 0, 10, 1, TWS_ALLOC_EXACT, 10, 10},
        {"cut to the room", 100, 0, 500, 1, 0, 100, 100},
        {"first chunk cut to the room", 3000, 0, 10, 1, 0, 10, 3000},
        {"no room", 100, 100, 5, 1, 0, 0, 0},
        {"room below the minimum", 100, 90, 20, 20, 0, 0, 0},
        {"room at the minimum", 100, 90, 20, 10, 0, 10, 10},
        {"nothing wanted", 100, 0, 0, 0, 0, 0, 0},
        {"later chunk with a limit takes the room", 100000, 4096, 10, 1, 0, 10, 100000 - 4096},
        {"later exact chunk", 100000, 4096, 10, 1, TWS_ALLOC_EXACT, 10, 10},
        {"later chunk without a limit", -1, 4096, 10, 1, 0, 10, 8192},
        {"later large chunk without a limit", -1, 4096, 50000, 1, 0, 50000, 50000},
    };
    for (const AllocRow &row : rows) {
        SCOPED_TRACE(row.name);
        tws_buffer b;
        tws_buffer_init(&b, row.limit);
        uint64_t g;
        if (row.before > 0) {
            // An exact chunk that is then committed in full leaves no tail room, so the tested
            // request has to open a second chunk.
            ASSERT_EQ(tws_buffer_try_alloc__(&b, row.before, 1, TWS_ALLOC_EXACT, &g), 0);
            ASSERT_EQ(g, row.before);
            tws_buffer_commit(&b, row.before);
        }
        ASSERT_EQ(tws_buffer_try_alloc__(&b, row.wanted, row.minimum, row.flags, &g), 0);
        EXPECT_EQ(g, row.granted);
        if (row.granted > 0) {
            EXPECT_EQ(b.last_size, row.size);
            EXPECT_EQ(b.last, row.before > 0 ? 1u : 0u);
            EXPECT_EQ(b.chunks[b.last].iov_len, 0u);
            // The whole chunk must be zero-filled, including the part beyond the granted bytes.
            EXPECT_EQ(std::string(static_cast<char *>(b.chunks[b.last].iov_base), row.size),
                      std::string(row.size, '\0'));
        } else {
            EXPECT_EQ(b.last, 0u);
        }
        // The total counts committed bytes only, so an allocation by itself does not change it.
        EXPECT_EQ(b.total, row.before);
        tws_buffer_reinit(&b);
        EXPECT_EQ(b.chunks, nullptr);
        EXPECT_EQ(b.total, 0u);
        EXPECT_EQ(b.total_limit, row.limit);
    }
}

TEST(Buffer, ChunkArrayDoubles)
{
    CountingAllocator alloc;
    tws_buffer b;
    tws_buffer_init(&b, -1);
    uint64_t g;
    // Each exact chunk is filled at once, so every pass adds a chunk; the ninth one (i = 8) takes
    // the array from 8 to 16 entries.
    for (uint32_t i = 0; i < 9; i++) {
        ASSERT_EQ(tws_buffer_try_alloc__(&b, 3, 1, TWS_ALLOC_EXACT, &g), 0);
        tws_buffer_commit(&b, 3);
        EXPECT_EQ(b.capacity, i < 2 ? 2u : i < 4 ? 4u : i < 8 ? 8u : 16u);
    }
    EXPECT_EQ(b.total, 27u);
    // Growing the array fails: the list is as before and nothing leaks.
    for (uint32_t i = 9; i < 16; i++) {
        ASSERT_EQ(tws_buffer_try_alloc__(&b, 3, 1, TWS_ALLOC_EXACT, &g), 0);
        tws_buffer_commit(&b, 3);
    }
    alloc.fail_at(1);  // the chunk is allocated first, then the array
    EXPECT_EQ(tws_buffer_try_alloc__(&b, 3, 1, TWS_ALLOC_EXACT, &g), ENOMEM);
    EXPECT_EQ(g, 0u);
    EXPECT_EQ(b.last, 15u);
    EXPECT_EQ(b.capacity, 16u);
    tws_buffer_reinit(&b);
    // A count of zero also shows that the chunk obtained just before the array failed to grow was
    // given back.
    EXPECT_EQ(alloc.current(), 0u);
}

}  // namespace
