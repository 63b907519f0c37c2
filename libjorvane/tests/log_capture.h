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
    std::string function;  // the function that logged it
};

// A jlog_cb that appends each message to the std::vector<LoggedLine> at `user`.
inline int record_line(void *user, const jlog_record *rec, const char *text, size_t len)
{
    static_cast<std::vector<LoggedLine> *>(user)->push_back(
        LoggedLine{std::string(rec->facility, rec->facility_len), rec->severity,
                   std::string(text, len), std::string(rec->func, rec->func_len)});
    return 0;
}

// A new logger that enables everything and hands each message to `cb`
// through a callback driver that the logger alone keeps; nullptr (with a
// test failure) when a step fails.
inline jlog *capturing_logger(jlog_cb cb, void *user)
{
    jlog *log = jlog_create();
    EXPECT_NE(log, nullptr);
    if (!log)
        return nullptr;
    jlog_driver *drv = jlog_cb_driver_open(cb, user);
    EXPECT_NE(drv, nullptr);
    if (!drv) {
        jlog_unref(log);
        return nullptr;
    }
    EXPECT_EQ(jlog_set_driver(log, drv), 0);
    EXPECT_EQ(jlog_driver_unref(drv), 1);  // the logger keeps it
    int mask = jlog_set_mask(log, "all", 3);
    EXPECT_EQ(mask, 0);
    if (mask != 0) {
        jlog_unref(log);
        return nullptr;
    }
    return log;
}

struct LoggedEnv : TestEnv {
    std::vector<LoggedLine> lines;

    explicit LoggedEnv(bool private_heap = false) : TestEnv(private_heap)
    {
        jlog_unref(env.log);
        env.log = capturing_logger(record_line, &lines);
        if (!env.log)
            env.log = jlog_create();  // the failed setup is reported; end cleanly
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
};

#endif  // JV_TESTS_LOG_CAPTURE_H
