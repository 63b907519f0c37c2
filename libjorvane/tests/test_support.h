// Helpers of the decoder and utility tests: the chunkings of the
// split-invariance tests, a deterministic generator of test texts, and a
// fixture that owns an environment.
#ifndef JV_TESTS_TEST_SUPPORT_H
#define JV_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/quiven_memory.h"

// The ways to cut an input of n bytes: two chunks at every split point
// (empty first and last chunks included) and one-byte chunks.

inline std::vector<std::vector<size_t>> chunkings(size_t n)
{
    std::vector<std::vector<size_t>> out;
    for (size_t k = 0; k <= n; k++)
        out.push_back({k, n - k});
    out.push_back(std::vector<size_t>(n, 1));
    return out;
}

inline std::string describe(const std::vector<size_t> &chunks)
{
    std::string s;
    for (size_t c : chunks)
        s += (s.empty() ? "" : "+") + std::to_string(c);
    return s;
}

// A deterministic generator for the random corpora of the tests.
struct test_rng {
    unsigned long long s;
    explicit test_rng(unsigned long long seed) : s(seed) {}
    unsigned next(unsigned bound)
    {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return unsigned((s >> 33) % bound);
    }
    std::string text(const std::string &alphabet, size_t max_len)
    {
        std::string t(next(unsigned(max_len) + 1), '\0');
        for (char &c : t)
            c = alphabet[next(unsigned(alphabet.size()))];
        return t;
    }
};

// A logger (that enables nothing) and a memory handle.
class EnvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.log = jlog_create();
        env_.mem = quiven_mem_handle_alloc();
    }
    void TearDown() override
    {
        quiven_mem_handle_unref(env_.mem);
        jlog_unref(env_.log);
    }

    quiven_env env_{};
};

#endif  // JV_TESTS_TEST_SUPPORT_H
