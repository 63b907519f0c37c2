// A memory environment for tests: a logger that enables nothing and a memory
// handle with one checker.  The checker doubles as a leak check (everything
// charged must be released by the end of the test) and as fault injection
// (a tight limit makes the next allocation fail).
#ifndef QUIVEN_TEST_ENV_H
#define QUIVEN_TEST_ENV_H

#include <gtest/gtest.h>

#include "core/quiven_memory.h"

struct TestEnv {
    quiven_env env{};
    quiven_mem_checker checker{0, 0, QUIVEN_MEM_NO_LIMIT};

    explicit TestEnv(bool private_heap = false)
    {
        env.log = jlog_create();
        env.mem = private_heap ? quiven_mem_handle_alloc_with_allocator() : quiven_mem_handle_alloc();
        EXPECT_EQ(quiven_mem_add_checker(&env, &checker), 0);
    }

    ~TestEnv()
    {
        EXPECT_EQ(checker.allocated, 0u) << "memory still charged at the end of the test";
        quiven_mem_handle_unref(env.mem);
        jlog_unref(env.log);
    }

    TestEnv(const TestEnv &) = delete;
    TestEnv &operator=(const TestEnv &) = delete;

    // The next allocation of more than `extra` bytes (headers included) fails.
    void limit(uint64_t extra = 0) { checker.limit = checker.allocated + extra; }
    void unlimit() { checker.limit = QUIVEN_MEM_NO_LIMIT; }

    const quiven_env *e() const { return &env; }
    quiven_mem_handle *mem() const { return env.mem; }
};

#endif  // QUIVEN_TEST_ENV_H
