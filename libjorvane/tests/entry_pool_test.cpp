// The flow's record pool: records reused within the flow, every slab
// charged to the flow and given back when empty or with the flow, refusals
// near a memory limit that are the memory handle's own, and a JSON body
// that either parses to the same tree or fails cleanly at every limit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser_driver.h"
#include "parser_run.h"
#include "quiven.h"

#if defined(__SANITIZE_ADDRESS__)
#define JV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JV_TEST_ASAN 1
#endif
#endif
#ifdef JV_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

struct PoolFlow {
    jv_test::ParserHandle h{{"json"}};
    jlog *log = jlog_create();
    quiven_flow *flow = quiven_flow_alloc(h.get(), 0, log);
    PoolFlow() { EXPECT_NE(flow, nullptr); }
    ~PoolFlow()
    {
        quiven_flow_free(flow);
        jlog_unref(log);
    }
};

// A released entry's slot is the next one handed out, at no new charge;
// once every record of the flow's slabs is released the flow's charge is
// back where it was, and everything goes with the flow.
TEST(EntryPool, ReleasedRecordsAreReusedAndEmptySlabsGoBack)
{
    jv_test::ParserHandle h({"json"});
    jlog *log = jlog_create();
    const uint64_t before = quiven_handle_mem_allocated(h.get());
    quiven_flow *flow = quiven_flow_alloc(h.get(), 0, log);
    ASSERT_NE(flow, nullptr);
    const uint64_t empty = quiven_flow_mem_allocated(flow);
    std::vector<quiven_entry *> entries;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 300; i++) {
            quiven_entry *e = quiven_entry_alloc(flow);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(quiven_entry_pool_of(e), &flow->pool);
            EXPECT_EQ(e->refs, 1);
            EXPECT_EQ(e->subentries.count, 0u);
            EXPECT_EQ(e->data.first, nullptr);
            entries.push_back(e);
        }
        const uint64_t full = quiven_flow_mem_allocated(flow);
        quiven_entry *gone = entries[100];
        EXPECT_EQ(quiven_entry_free(flow, gone), QUIVEN_RC_OK);
        entries[100] = quiven_entry_alloc(flow);
        EXPECT_EQ(entries[100], gone);
        EXPECT_EQ(quiven_flow_mem_allocated(flow), full);
        for (quiven_entry *e : entries)
            EXPECT_EQ(quiven_entry_free(flow, e), QUIVEN_RC_OK);
        entries.clear();
        EXPECT_EQ(quiven_flow_mem_allocated(flow), empty);
    }
    // A block of the memory handle released through the pool's call.
    void *block = quiven_mem_malloc(quiven_flow_get_env(flow), 100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(quiven_entry_pool_of(block), nullptr);
    quiven_entry_pool_free(flow->env.mem, block);
    EXPECT_EQ(quiven_flow_mem_allocated(flow), empty);
    // Records still out go with the flow.
    for (int i = 0; i < 50; i++)
        ASSERT_NE(quiven_entry_alloc(flow), nullptr);
    quiven_flow_free(flow);
    EXPECT_EQ(quiven_handle_mem_allocated(h.get()), before);
    jlog_unref(log);
}

// Near the flow's limit the pool takes smaller slabs: entries are refused
// only when one more record cannot be charged, and the refusal is the
// memory handle's (last error "memory limit").
TEST(EntryPool, NearTheLimitOnlyTheLastRecordIsRefused)
{
    // A one-record slab with the memory handle's 8-byte block header.
    const uint64_t one_record = quiven_entry_pool_slab_bytes(QUIVEN_POOL_ENTRY, 1) + 8;
    for (uint64_t room : {one_record - 1, one_record, 3 * one_record, 10000ul}) {
        SCOPED_TRACE(room);
        PoolFlow f;
        f.flow->checker.limit = f.flow->checker.allocated + room;
        std::vector<quiven_entry *> held;
        quiven_set_last_error(QUIVEN_OK);
        quiven_entry *e;
        while ((e = quiven_entry_alloc(f.flow)) != nullptr)
            held.push_back(e);
        EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT);
        EXPECT_LE(f.flow->checker.allocated, f.flow->checker.limit);
        EXPECT_LT(f.flow->checker.limit - f.flow->checker.allocated, one_record);
        EXPECT_EQ(held.empty(), room < one_record);
        for (quiven_entry *x : held)
            quiven_entry_free(f.flow, x);
    }
}

#ifdef JV_TEST_ASAN
// A released record stays out of reach: its bytes are poisoned until the
// pool hands the slot out again (or the slab goes).
TEST(EntryPool, ReleasedRecordsArePoisoned)
{
    PoolFlow f;
    quiven_entry *kept = quiven_entry_alloc(f.flow);  // keeps the slab
    quiven_entry *e = quiven_entry_alloc(f.flow);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(__asan_address_is_poisoned(&e->refs));
    quiven_entry_free(f.flow, e);
    EXPECT_TRUE(__asan_address_is_poisoned(&e->refs));
    quiven_entry *again = quiven_entry_alloc(f.flow);
    EXPECT_EQ(again, e);
    EXPECT_FALSE(__asan_address_is_poisoned(&again->refs));
    quiven_entry_free(f.flow, again);
    quiven_entry_free(f.flow, kept);
}
#endif

std::string record_body()
{
    std::string body = "{\"items\":[";
    for (int i = 0; i < 12; i++)
        body += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) +
                ",\"name\":\"n" + std::to_string(i) + "\",\"tags\":[\"a\",\"b\"],\"q\":{\"x[1]\":true}}";
    return body + "],\"total\":12}";
}

// Every limit from nothing to plenty: the body parses to the tree it has
// without a limit, or the run fails with the memory-limit error; either
// way the flow gives back all it took.
TEST(EntryPool, EveryLimitParsesTheSameTreeOrFailsCleanly)
{
    jv_test::ParserHandle h({"json"});
    jlog *log = jlog_create();
    const std::string body = record_body();
    auto parse = [&](uint64_t limit, std::string *tree) {
        quiven_flow *flow = quiven_flow_alloc(h.get(), 0, log);
        EXPECT_NE(flow, nullptr);
        if (limit != 0)
            flow->checker.limit = flow->checker.allocated + limit;
        quiven_set_last_error(QUIVEN_OK);
        quiven_entry *e = quiven_entry_alloc(flow);
        int rc = QUIVEN_RC_FAIL;
        if (e != nullptr && jv_test::parser_attach(flow, e, QUIVEN_PT_JSON_DOC, nullptr) != nullptr)
            rc = jv_test::feed_chunks(flow, e, body, 37);
        if (rc == QUIVEN_RC_OK)
            *tree = jv_test::dump(e);
        else
            EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT) << limit;
        quiven_entry_free(flow, e);
        quiven_flow_free(flow);
        return rc;
    };
    const uint64_t before = quiven_handle_mem_allocated(h.get());
    std::string expected;
    ASSERT_EQ(parse(0, &expected), QUIVEN_RC_OK);
    bool parsed = false;
    for (uint64_t limit = 256; limit < 256 * 1024 && !parsed; limit += 256) {
        std::string tree;
        if (parse(limit, &tree) == QUIVEN_RC_OK) {
            EXPECT_EQ(tree, expected) << limit;
            parsed = true;
        }
        ASSERT_EQ(quiven_handle_mem_allocated(h.get()), before) << limit;
    }
    EXPECT_TRUE(parsed);
    jlog_unref(log);
}

}  // namespace
