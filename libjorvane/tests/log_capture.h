// A test environment (quiven_test_env.h) whose logger enables everything and
// records each message, so that tests can check what a failure logged.
#ifndef JV_TESTS_LOG_CAPTURE_H
#define JV_TESTS_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jlog.h"
#include "quiven_test_env.h"

struct LoggedLine {
    std::string facility;
    uint32_t severity;
    std::string text;
};

struct LoggedEnv : TestEnv {
    std::vector<LoggedLine> lines;

    explicit LoggedEnv(bool private_heap = false) : TestEnv(private_heap)
    {
        jlog_unref(env.log);
        env.log = jlog_create();
        jlog_driver *drv = jlog_cb_driver_open(sink, &lines);
        EXPECT_NE(drv, nullptr);
        jlog_set_driver(env.log, drv);
        jlog_driver_unref(drv);
        EXPECT_EQ(jlog_set_mask(env.log, "all", 3), 0);
    }

    // The texts logged since the last call, as "facility: text".
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        for (const LoggedLine &l : lines)
            out.push_back(l.facility + ": " + l.text);
        lines.clear();
        return out;
    }

private:
    static int sink(void *user, const jlog_record *rec, const char *text, size_t len)
    {
        static_cast<std::vector<LoggedLine> *>(user)->push_back(
            LoggedLine{std::string(rec->facility, rec->facility_len), rec->severity,
                       std::string(text, len)});
        return 0;
    }
};

#endif  // JV_TESTS_LOG_CAPTURE_H
