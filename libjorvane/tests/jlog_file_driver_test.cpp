// The file driver: line format per flag combination, read back byte for
// byte from a pipe put in place of standard error (or output), the date
// cache, the setters, and the real clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "jlog.h"
#include "jlog/jlog_drivers.h"

namespace {

// Puts a pipe in place of fd until take() restores it and returns what
// was written meanwhile.
class Capture {
public:
    explicit Capture(int fd) : fd_(fd)
    {
        // Text still held in stdio buffers goes out to the real descriptor first; otherwise a
        // later flush could push it into the pipe and spoil the byte comparison.
        fflush(nullptr);
        EXPECT_EQ(pipe(pipe_), 0);
        // The duplicate keeps the original output open while fd_ points at the pipe. A value of 0
        // or more in saved_ also means that a capture is running.
        saved_ = dup(fd_);
        // Nothing reads the pipe before take(), so a test must write less than the pipe can hold,
        // or the write blocks for good.
        dup2(pipe_[1], fd_);
        // This leaves fd_ as the only write end in the process, so that putting fd_ back in take()
        // is enough to give the reader an end of file.
        close(pipe_[1]);
    }
    // Restores the descriptor also when a failed ASSERT leaves the test before its own take().
    ~Capture() { take(); }

    std::string take()
    {
        // A second call, such as the one from the destructor, returns the same text and touches no
        // descriptor.
        if (saved_ < 0)
            return out_;
        // This has to come before the read loop: it closes the last write end, and without that
        // read() would wait for more data instead of returning 0.
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe_[0], buf, sizeof(buf))) > 0)
            out_.append(buf, size_t(n));
        close(pipe_[0]);
        return out_;
    }

private:
    int fd_;
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
    std::string out_;
};

// Restores TZ when the test ends.
class ScopedTz {
public:
    explicit ScopedTz(const char *tz)
    {
        // The text behind getenv's pointer may change with the next setenv, so it is copied into
        // old_. had_ tells an unset TZ from an empty one, which the destructor must restore
        // differently.
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        set(tz);
    }
    ~ScopedTz()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps the zone it has parsed; tzset makes it read the restored TZ.
        tzset();
    }
    // Changes the zone without saving anything, so a test can switch again inside one ScopedTz and
    // still get the first value back at its end.
    static void set(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    bool had_;
    std::string old_;
};

// The three lengths count the file, function and facility texts without terminators: 18, 16 and 8.
// A test that swaps one of the texts has to keep its length in step.
const jlog_record kRec = {
    "core/quiven_memory", "quiven_mem_alloc", jlog_get_severity_desc(JLOG_WARN), "core.mem",
    18, 16, 8, JLOG_WARN, 42,
};
const char kMsg[] = "no memory";
// 2023-11-14 22:13:20 UTC
const struct timespec kNow = {1700000000, 123456789};

class FileDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The new driver carries one reference, owned by the fixture. TearDown expects 0 from the
        // release, so a test that lends the driver to a logger must let go of that logger first.
        drv_ = jlog_file_driver_open();
        ASSERT_NE(drv_, nullptr);
        ASSERT_EQ(jlog_file_set_file(drv_, "stderr"), 0);
    }
    void TearDown() override { EXPECT_EQ(jlog_driver_unref(drv_), 0); }

    // The line written for rec at now with the given flags.
    std::string line(uint32_t flags, const jlog_record &rec = kRec, const timespec &now = kNow,
                     const char *text = kMsg)
    {
        // The format is set before the capture starts, and on each call, so no case depends on the
        // flags left by the one before.
        EXPECT_EQ(jlog_file_set_fmt(drv_, flags), 0);
        Capture cap(2);
        int rc = jlog_file_driver_write_at(drv_, &rec, text, strlen(text), &now);
        std::string out = cap.take();
        EXPECT_EQ(rc, int(out.size()));  // the vectored write's byte count
        return out;
    }

    jlog_driver *drv_ = nullptr;
};

TEST_F(FileDriver, LineFormats)
{
    const std::string pid = std::to_string(getpid());
    const std::string tid = std::to_string(jlog_gettid());
    // The rows pin these rules: a field is closed by ':', and a pid without a time before it also
    // has one in front. The line number needs a file name and the thread id needs a pid, which it
    // follows after a '.'. Of rival flags one wins: PATH over BASENAME, SEVNAME over SEVLETTER,
    // NSEC over USEC, EPOCH over UTC and LOCALTIME. A fraction shows only behind a time.
    const struct {
        uint32_t flags;
        std::string line;
    } cases[] = {
        {0, "no memory\n"},
        {JLOG_FMT_PID, ":" + pid + ":no memory\n"},
        {JLOG_FMT_PID | JLOG_FMT_TID, ":" + pid + "." + tid + ":no memory\n"},
        {JLOG_FMT_TID, "no memory\n"},
        {JLOG_FMT_LINE, "no memory\n"},
        {JLOG_FMT_BASENAME, "quiven_memory:no memory\n"},
        {JLOG_FMT_BASENAME | JLOG_FMT_LINE, "quiven_memory:42:no memory\n"},
        {JLOG_FMT_PATH | JLOG_FMT_BASENAME | JLOG_FMT_LINE, "core/quiven_memory:42:no memory\n"},
        {JLOG_FMT_PATH, "core/quiven_memory:no memory\n"},
        {JLOG_FMT_FUNC | JLOG_FMT_FACILITY, "quiven_mem_alloc:core.mem:no memory\n"},
        {JLOG_FMT_SEVNAME, "warn:no memory\n"},
        {JLOG_FMT_SEVNAME | JLOG_FMT_SEVLETTER, "warn:no memory\n"},
        {JLOG_FMT_SEVLETTER, "(W):no memory\n"},
        {JLOG_FMT_PID | JLOG_FMT_FACILITY, ":" + pid + ":core.mem:no memory\n"},
        {JLOG_FMT_EPOCH, "1700000000:no memory\n"},
        {JLOG_FMT_EPOCH | JLOG_FMT_USEC, "1700000000.123456:no memory\n"},
        {JLOG_FMT_EPOCH | JLOG_FMT_NSEC | JLOG_FMT_USEC, "1700000000.123456789:no memory\n"},
        {JLOG_FMT_EPOCH | JLOG_FMT_UTC | JLOG_FMT_LOCALTIME, "1700000000:no memory\n"},
        {JLOG_FMT_UTC, "2023-11-14 22:13:20:no memory\n"},
        {JLOG_FMT_UTC | JLOG_FMT_NSEC, "2023-11-14 22:13:20.123456789:no memory\n"},
        {JLOG_FMT_UTC | JLOG_FMT_COARSE, "2023-11-14 22:13:20:no memory\n"},
        {JLOG_FMT_NSEC | JLOG_FMT_USEC | JLOG_FMT_COARSE, "no memory\n"},  // no time field
        {0x8000 | 0x80000000u, "no memory\n"},                            // unknown bits
        {JLOG_FMT_UTC | JLOG_FMT_USEC | JLOG_FMT_PID | JLOG_FMT_BASENAME | JLOG_FMT_LINE |
             JLOG_FMT_FACILITY | JLOG_FMT_SEVNAME,
         "2023-11-14 22:13:20.123456:" + pid + ":quiven_memory:42:core.mem:warn:no memory\n"},
        {JLOG_FMT_EPOCH | JLOG_FMT_PID | JLOG_FMT_TID | JLOG_FMT_PATH | JLOG_FMT_LINE |
             JLOG_FMT_FUNC | JLOG_FMT_FACILITY | JLOG_FMT_SEVLETTER,
         "1700000000:" + pid + "." + tid +
             ":core/quiven_memory:42:quiven_mem_alloc:core.mem:(W):no memory\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(line(c.flags), c.line) << std::hex << c.flags;
}

TEST_F(FileDriver, FieldEdges)
{
    jlog_record rec = kRec;
    // A file without a slash is its own base name. Pointer and length change together, as the text
    // is taken by length.
    rec.file = "main";
    rec.file_len = 4;
    EXPECT_EQ(line(JLOG_FMT_BASENAME | JLOG_FMT_LINE, rec), "main:42:no memory\n");
    // Also four characters, so file_len stays right. Nothing follows the last slash, and the field
    // disappears together with its colon.
    rec.file = "a/b/";
    EXPECT_EQ(line(JLOG_FMT_BASENAME, rec), "no memory\n");  // empty base name: empty prefix
    rec = kRec;
    // The largest unsigned line number comes out as -1 because it is printed as a signed 32-bit
    // value.
    rec.line = 0xffffffffu;
    EXPECT_EQ(line(JLOG_FMT_BASENAME | JLOG_FMT_LINE, rec), "quiven_memory:-1:no memory\n");

    // Microseconds are cut, not rounded: 999999999 / 1000 gives 999999, while rounding up would
    // give 1000000, a seventh digit.
    const struct timespec late = {1700000000, 999999999};
    EXPECT_EQ(line(JLOG_FMT_EPOCH | JLOG_FMT_USEC, kRec, late), "1700000000.999999:no memory\n");
    // 999 / 1000 is 0 and still fills six digits; as nanoseconds the same value is padded to nine,
    // 000000999.
    const struct timespec early = {1700000000, 999};
    EXPECT_EQ(line(JLOG_FMT_EPOCH | JLOG_FMT_USEC, kRec, early), "1700000000.000000:no memory\n");
    EXPECT_EQ(line(JLOG_FMT_EPOCH | JLOG_FMT_NSEC, kRec, early),
              "1700000000.000000999:no memory\n");

    // An empty text still yields a full line, the prefix and the newline.
    EXPECT_EQ(line(JLOG_FMT_SEVNAME, kRec, kNow, ""), "warn:\n");

    // long fields go past the stack buffer of the prefix
    std::string fac(5000, 'f');
    // Start again from kRec to drop the line number set above. The expected line has 5000 + 6 + 10
    // = 5016 bytes, so take() also needs more than one read of its 4096-byte buffer.
    rec = kRec;
    rec.facility = fac.data();
    rec.facility_len = uint32_t(fac.size());
    EXPECT_EQ(line(JLOG_FMT_FACILITY | JLOG_FMT_SEVNAME, rec), fac + ":warn:no memory\n");
}

TEST_F(FileDriver, LocalTimeAndDateCache)
{
    // In a POSIX TZ text the sign is what must be added to reach UTC, so -3 lies east: 22:13:20
    // plus three hours is 01:13:20 on the next day.
    ScopedTz tz("JVT-3");  // three hours east of UTC, no daylight saving
    EXPECT_EQ(line(JLOG_FMT_LOCALTIME), "2023-11-15 01:13:20:no memory\n");
    // With both zone flags set, local time wins.
    EXPECT_EQ(line(JLOG_FMT_LOCALTIME | JLOG_FMT_UTC), "2023-11-15 01:13:20:no memory\n");

    // Within one second the date text is not made again, even though the
    // zone changed; the next second makes it anew.
    ScopedTz::set("JVT-5");
    // Only the nanoseconds differ from kNow, which shows that the cached date depends on the
    // seconds alone.
    const struct timespec same = {kNow.tv_sec, 5};
    const struct timespec next = {kNow.tv_sec + 1, 5};
    // The driver is called directly here, since line() sets the format before each write and could
    // drop the cached date under test.
    Capture cap(2);
    EXPECT_GT(jlog_file_driver_write_at(drv_, &kRec, "a", 1, &same), 0);
    EXPECT_GT(jlog_file_driver_write_at(drv_, &kRec, "b", 1, &next), 0);
    // Only the latest second is held. Going back to the first one makes its date again, now in the
    // new zone: 03:13:20 instead of the 01:13:20 of "a".
    EXPECT_GT(jlog_file_driver_write_at(drv_, &kRec, "c", 1, &same), 0);
    EXPECT_EQ(cap.take(), "2023-11-15 01:13:20:a\n"
                          "2023-11-15 03:13:21:b\n"
                          "2023-11-15 03:13:20:c\n");

    // changing the format drops the cached date (it may be of the other zone)
    EXPECT_EQ(line(JLOG_FMT_UTC), "2023-11-14 22:13:20:no memory\n");
}

TEST_F(FileDriver, RealClock)
{
    // This write call takes no time argument, so the driver reads the clock itself. The stamp must
    // lie between two readings taken around the call.
    for (uint32_t coarse : {0u, JLOG_FMT_COARSE}) {
        ASSERT_EQ(jlog_file_set_fmt(drv_, JLOG_FMT_EPOCH | JLOG_FMT_NSEC | coarse), 0);
        struct timespec before, after;
        // The readings use the same clock as the driver. The coarse clock can lag behind the fine
        // one, so a coarse stamp could seem older than a fine reading made before it.
        clock_gettime(coarse ? CLOCK_REALTIME_COARSE : CLOCK_REALTIME, &before);
        Capture cap(2);
        int rc = jlog_file_driver_write(drv_, &kRec, "m", 1);
        std::string out = cap.take();
        clock_gettime(coarse ? CLOCK_REALTIME_COARSE : CLOCK_REALTIME, &after);
        ASSERT_EQ(rc, int(out.size()));
        unsigned long sec, nsec;
        char msg[8] = {};
        ASSERT_EQ(sscanf(out.c_str(), "%lu.%9lu:%7s", &sec, &nsec, msg), 3) << out;
        // Seconds, '.', nine digits, ':', 'm' and the newline: 10 + 1 + 9 + 1 + 1 + 1 = 23 for
        // ten-digit seconds. The scan alone would also accept a fraction without its leading
        // zeros.
        EXPECT_EQ(out.size(), std::to_string(sec).size() + 1 + 9 + 1 + 1 + 1);
        EXPECT_STREQ(msg, "m");
        // Near 1.7e9 a double moves in steps of about 0.24 microseconds, so close times may become
        // equal; both comparisons therefore allow equality.
        const double t = double(sec) + double(nsec) / 1e9;
        EXPECT_LE(double(before.tv_sec) + double(before.tv_nsec) / 1e9, t);
        EXPECT_GE(double(after.tv_sec) + double(after.tv_nsec) / 1e9, t);
    }
}

TEST_F(FileDriver, StandardOutputThroughALogger)
{
    ASSERT_EQ(jlog_file_set_file(drv_, "stdout"), 0);
    ASSERT_EQ(jlog_file_set_fmt(drv_, JLOG_FMT_FACILITY | JLOG_FMT_SEVLETTER), 0);
    jlog *log = jlog_create();
    // The logger takes its own reference, so releasing it below leaves the driver alive for
    // TearDown.
    jlog_set_driver(log, drv_);
    ASSERT_EQ(jlog_set_mask(log, "info+@conf", 10), 0);
    Capture cap(1);
    int rc = jlog_log(log, "core/quiven_conf", "f", 16, 1, 7, JLOG_ERR, "conf", 4, 0,
                      "bad key %s", "files.db");
    // Debug lies below info, so this call must add nothing to the captured line, although the
    // facility matches.
    jlog_log(log, "core/quiven_conf", "f", 16, 1, 8, JLOG_DBG, "conf", 4, 0, "hidden");
    // Ends the capture before the checks, because gtest reports failures on standard output, the
    // descriptor replaced here.
    std::string out = cap.take();
    EXPECT_EQ(out, "conf:(E):bad key files.db\n");
    EXPECT_EQ(rc, int(out.size()));
    EXPECT_EQ(jlog_unref(log), 0);
}

TEST(FileDriverSetup, OutputAndSetters)
{
    jlog_driver *drv = jlog_file_driver_open();
    ASSERT_NE(drv, nullptr);
    EXPECT_STREQ(drv->type->name, "file");
    EXPECT_EQ(drv->refs, 1u);
    // The cast relies on the generic driver standing at the start of the file driver's structure.
    auto *fd = reinterpret_cast<jlog_file_driver *>(drv);
    EXPECT_EQ(fd->fd, -1);
    EXPECT_EQ(fd->fmt, 0u);

    {
        Capture cap(2);
        // The error number comes back as the result itself, and not a byte reaches standard error.
        EXPECT_EQ(jlog_file_driver_write(drv, &kRec, "x", 1), ENOSYS);  // no output yet
        EXPECT_EQ(cap.take(), "");
    }
    // Names must match exactly: other case, a trailing blank or newline, a device path and a
    // descriptor number are all refused, and the driver stays without an output.
    for (const char *name : {"STDOUT", "stdout ", "stderr\n", "", "/dev/stderr", "1"}) {
        EXPECT_EQ(jlog_file_set_file(drv, name), ENOSYS) << name;
        EXPECT_EQ(fd->fd, -1);
        EXPECT_EQ(fd->name, nullptr);
    }
    EXPECT_EQ(jlog_file_set_file(drv, "stdout"), 0);
    EXPECT_EQ(fd->fd, 1);
    EXPECT_STREQ(fd->name, "stdout");
    EXPECT_EQ(jlog_file_set_file(drv, "stderr"), 0);
    EXPECT_EQ(fd->fd, 2);
    EXPECT_STREQ(fd->name, "stderr");
    EXPECT_EQ(jlog_file_set_file(drv, "other"), ENOSYS);  // keeps the chosen output
    EXPECT_EQ(fd->fd, 2);
    // The flags are stored as given, without a check for bits that have no meaning.
    EXPECT_EQ(jlog_file_set_fmt(drv, 0x7fff), 0);
    EXPECT_EQ(fd->fmt, 0x7fffu);

    // A driver of another type: the setters must look at the type before they use the file
    // driver's own fields, or they would write into a foreign structure.
    jlog_driver *cb = jlog_cb_driver_open(
        [](void *, const jlog_record *, const char *, size_t) { return 0; }, nullptr);
    ASSERT_NE(cb, nullptr);
    EXPECT_STREQ(cb->type->name, "cb");
    EXPECT_EQ(jlog_file_set_fmt(cb, 1), EINVAL);
    EXPECT_EQ(jlog_file_set_file(cb, "stdout"), EINVAL);
    EXPECT_EQ(jlog_file_set_fmt(nullptr, 1), EINVAL);
    EXPECT_EQ(jlog_driver_unref(cb), 0);
    EXPECT_EQ(jlog_driver_unref(drv), 0);
}

TEST(FileDriverSetup, ThreadId)
{
    EXPECT_GT(jlog_gettid(), 0);
    // On Linux the first thread of a process has the process id as its thread id; in another
    // thread this check would fail.
    EXPECT_EQ(jlog_gettid(), long(getpid()));  // the test's main thread
}

}  // namespace
