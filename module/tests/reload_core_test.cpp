// The rebuild's retry policy: temporary errors and the back-off rows.
#include "jorvane_reload_core.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Pins the codes that count as temporary, so that a retry is worth making, and the sequence of
// waits between retries.
TEST(ReloadPolicy, TemporaryErrors)
{
    for (int32_t code = 0; code < 200; code++) {
        const bool temporary = code == 1 || code == 2 || code == 7 || code == 38 || code == 65;
        EXPECT_EQ(jorvane_load_error_temporary(code), temporary) << code;
    }
    EXPECT_FALSE(jorvane_load_error_temporary(-1));
}

TEST(ReloadPolicy, BackoffOverSevenFailures)
{
    unsigned step = 0;
    std::vector<uint64_t> delays;
    for (int k = 0; k < 7; k++) delays.push_back(jorvane_backoff_next(&step));
    EXPECT_EQ(delays, (std::vector<uint64_t>{300, 300, 300, 600, 1200, 1800, 1800}));
    // Seven calls leave the step at 5, so it stops rising once the 1800 ceiling is reached.
    EXPECT_EQ(step, 5u);
}

}  // namespace
