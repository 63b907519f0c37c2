// The message path of a logger: results of jlog_log, the record and text
// a driver receives, the format buffer, and driver ownership.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "jlog.h"
#include "log_capture.h"

namespace {

// One message as the driver received it. The texts are copied because the message may lie in
// jlog_log's stack buffer or in the logger's reused one. sev stays a pointer, so a test can check
// that it is the table's own row.
struct Seen {
    std::string text;
    std::string file, func, facility;
    const jlog_severity_desc *sev;
    uint32_t severity, line;
};

struct Sink {
    std::vector<Seen> seen;
    // What sink_cb returns, so a test can choose the driver result that jlog_log has to pass on.
    int result = 0;
};

int sink_cb(void *user, const jlog_record *rec, const char *text, size_t len)
{
    auto *sink = static_cast<Sink *>(user);
    // The strings are built from pointer and length, so a wrong length in the record shows up as a
    // wrong text.
    sink->seen.push_back(Seen{std::string(text, len), std::string(rec->file, rec->file_len),
                              std::string(rec->func, rec->func_len),
                              std::string(rec->facility, rec->facility_len), rec->sev,
                              rec->severity, rec->line});
    return sink->result;
}

class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The driver gets the address of sink_, which must outlive the logger. TearDown releases
        // the logger before the fixture's members are destroyed.
        log_ = capturing_logger(sink_cb, &sink_);
        ASSERT_NE(log_, nullptr);
    }
    void TearDown() override { EXPECT_EQ(jlog_unref(log_), 0); }

    int log_text(const std::string &text)
    {
        // The text goes through "%s", so a '%' in it is harmless and the formatted length equals
        // text.size().
        return jlog_log(log_, "f", "fn", 1, 2, 1, JLOG_INFO, "fac", 3, 0, "%s", text.c_str());
    }

    Sink sink_;
    jlog *log_ = nullptr;
};

TEST_F(Log, CallbackGetsTheMessageAndItsRecord)
{
    // The JLOG call has to stay on the line right after this one, or the expected line number is
    // off.
    const int line = __LINE__ + 1;
    JLOG(log_, JLOG_WARN, "main.tag", "tag %s has %d values", "app", 3);
    ASSERT_EQ(sink_.seen.size(), 1u);
    const Seen &s = sink_.seen[0];
    EXPECT_EQ(s.text, "tag app has 3 values");  // no newline, no prefix
    EXPECT_EQ(s.file, std::string(__FILE__, JLOG_FILE_LEN_(__FILE__)));
    EXPECT_EQ(s.file.find(".cpp"), std::string::npos);
    EXPECT_EQ(s.func, __func__);
    EXPECT_EQ(s.facility, "main.tag");
    EXPECT_EQ(s.sev, jlog_get_severity_desc(JLOG_WARN));
    EXPECT_EQ(s.severity, uint32_t(JLOG_WARN));
    EXPECT_EQ(s.line, uint32_t(line));
}

TEST_F(Log, Results)
{
    sink_.result = 7;
    EXPECT_EQ(log_text("x"), 7);  // the driver's result
    sink_.result = -1;
    EXPECT_EQ(log_text("x"), -1);

    // a severity past the table passes "all" but has no row
    EXPECT_EQ(jlog_log(log_, "f", "fn", 1, 2, 1, 9, "fac", 3, 0, "x"), EINVAL);
    EXPECT_EQ(sink_.seen.size(), 2u);

    ASSERT_EQ(jlog_set_mask(log_, "err+@main", 9), 0);
    // Facility "fac" is not covered by the new mask. The next call passes, and its -1 is the
    // sink's result, still set from above.
    EXPECT_EQ(log_text("x"), EACCES);
    EXPECT_EQ(jlog_log(log_, "f", "fn", 1, 2, 1, JLOG_ERR, "main", 4, 0, "x"), -1);
    EXPECT_EQ(sink_.seen.size(), 3u);

    // Without a driver an enabled message gives 0, but the mask is still asked first: info under
    // "err+" remains EACCES.
    ASSERT_EQ(jlog_set_driver(log_, nullptr), 0);
    EXPECT_EQ(log_->write_op, nullptr);
    EXPECT_EQ(jlog_log(log_, "f", "fn", 1, 2, 1, JLOG_ERR, "main", 4, 0, "x"), 0);
    EXPECT_EQ(jlog_log(log_, "f", "fn", 1, 2, 1, JLOG_INFO, "main", 4, 0, "x"), EACCES);
    EXPECT_EQ(sink_.seen.size(), 3u);
}

TEST_F(Log, FormatBufferGrowsPastTheStack)
{
    // 4095 characters and the terminator fill the 4096-byte stack buffer exactly. One character
    // more needs 4097 bytes and moves the text to a heap buffer of 8192.
    EXPECT_EQ(log_text(std::string(4095, 'a')), 0);
    EXPECT_EQ(log_->buf, nullptr);  // written from the stack
    EXPECT_EQ(log_->buf_size, 0u);

    EXPECT_EQ(log_text(std::string(4096, 'b')), 0);
    ASSERT_NE(log_->buf, nullptr);
    EXPECT_EQ(log_->buf_size, 8192u);

    EXPECT_EQ(log_text("short"), 0);  // the buffer stays and is reused
    EXPECT_EQ(log_->buf_size, 8192u);
    // 8191 characters and the terminator fit exactly, so the buffer must not grow.
    EXPECT_EQ(log_text(std::string(8191, 'c')), 0);
    EXPECT_EQ(log_->buf_size, 8192u);
    EXPECT_EQ(log_text(std::string(20000, 'd')), 0);  // 8192 -> 16384 -> 32768
    EXPECT_EQ(log_->buf_size, 32768u);
    EXPECT_EQ(log_text("short again"), 0);  // never shrinks
    EXPECT_EQ(log_->buf_size, 32768u);

    // The texts are compared as well as the sizes, since a message formatted again after growth
    // could be cut or damaged.
    ASSERT_EQ(sink_.seen.size(), 6u);
    EXPECT_EQ(sink_.seen[0].text, std::string(4095, 'a'));
    EXPECT_EQ(sink_.seen[1].text, std::string(4096, 'b'));
    EXPECT_EQ(sink_.seen[2].text, "short");
    EXPECT_EQ(sink_.seen[3].text, std::string(8191, 'c'));
    EXPECT_EQ(sink_.seen[4].text, std::string(20000, 'd'));
    EXPECT_EQ(sink_.seen[5].text, "short again");
}

TEST_F(Log, ReferenceCounts)
{
    // The extra reference goes first and the logger survives; TearDown then drops the last one and
    // expects 0.
    jlog_ref(log_);
    EXPECT_EQ(jlog_unref(log_), 1);
    EXPECT_EQ(log_->refs, 1u);
}

// A driver that counts its releases, to see who frees it.
int g_frees = 0;
int counting_free(jlog_driver *drv)
{
    g_frees++;
    // The drivers in these tests come from new, so the type's free function has to use delete.
    delete drv;
    return 0;
}
int counting_write(jlog_driver *, const jlog_record *, const char *, size_t len)
{
    return int(len);
}
const jlog_driver_type kCounting = {"count", counting_free, counting_write};

TEST(Driver, SharedByTwoLoggers)
{
    // The counter is shared by the tests, so each one that reads it starts from zero.
    g_frees = 0;
    auto *drv = new jlog_driver{&kCounting, 1};
    jlog *a = jlog_create();
    jlog *b = jlog_create();
    ASSERT_EQ(jlog_set_driver(a, drv), 0);
    ASSERT_EQ(jlog_set_driver(a, drv), 0);  // installing it again changes nothing
    ASSERT_EQ(jlog_set_driver(b, drv), 0);
    // One reference each for the creator, a and b. Installing the driver in a twice must not count
    // twice.
    EXPECT_EQ(drv->refs, 3u);
    EXPECT_EQ(jlog_get_driver(a), drv);
    EXPECT_EQ(drv->refs, 3u);  // no reference taken
    EXPECT_EQ(a->write_op, counting_write);
    // Two references remain, yet the result is 1: it says that the driver is still in use, not how
    // many holders are left.
    EXPECT_EQ(jlog_driver_unref(drv), 1);  // the creator lets go

    // A new logger has nothing enabled, so b needs a mask before its message can reach the driver.
    ASSERT_EQ(jlog_set_mask(b, "info", 4), 0);
    EXPECT_EQ(jlog_unref(a), 0);
    EXPECT_EQ(g_frees, 0);
    // The result is the length of "four", as returned by counting_write, so the driver still works
    // after a is gone.
    EXPECT_EQ(jlog_log(b, "f", "fn", 1, 2, 1, JLOG_INFO, "x", 1, 0, "%s", "four"), 4);
    EXPECT_EQ(jlog_unref(b), 0);
    EXPECT_EQ(g_frees, 1);
}

TEST(Driver, ReplacingReleasesTheOld)
{
    g_frees = 0;
    auto *first = new jlog_driver{&kCounting, 1};
    auto *second = new jlog_driver{&kCounting, 1};
    jlog *log = jlog_create();
    jlog_set_driver(log, first);
    // The logger now holds the only reference, so the replacement below frees the first driver at
    // once.
    jlog_driver_unref(first);
    jlog_set_driver(log, second);
    jlog_driver_unref(second);
    EXPECT_EQ(g_frees, 1);
    EXPECT_EQ(jlog_get_driver(log), second);
    // Removing the driver releases it just as replacing it does.
    jlog_set_driver(log, nullptr);
    EXPECT_EQ(g_frees, 2);
    EXPECT_EQ(jlog_get_driver(log), nullptr);
    jlog_unref(log);
}

TEST(Driver, CallbackIsRequired)
{
    // Cleared first, so that an EINVAL left by an earlier call can't satisfy the check.
    errno = 0;
    EXPECT_EQ(jlog_cb_driver_open(nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
