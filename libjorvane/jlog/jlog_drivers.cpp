// Log drivers: "file" writes prefixed lines to standard output or standard
// error, "cb" hands each message to a function of the host program.
//
// A file line is  <prefix><message>\n  written with one writev of three
// pieces; the message itself is never copied.  The prefix (see jlog.h for
// the fields) is assembled in a buffer of
//     160 + file length (when a file field is chosen) + function length
//         + facility length + severity name length
// bytes; 160 covers every fixed-width field and separator, so the lengths
// of the variable fields decide the rest.  The buffer is on the stack when
// that size is small, which is always the case for the library's own call
// sites; larger records get a heap buffer rather than an unbounded stack.

#include "jlog/jlog_drivers.h"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPrefixBase = 160;
constexpr size_t kPrefixStack = 1024;

constexpr uint32_t kTimeFlags = JLOG_FMT_EPOCH | JLOG_FMT_LOCALTIME | JLOG_FMT_UTC;
constexpr uint32_t kFileFlags = JLOG_FMT_PATH | JLOG_FMT_BASENAME;

const jlog_driver_type kFileType = {"file", jlog_file_driver_free, jlog_file_driver_write};
const jlog_driver_type kCbType = {"cb", jlog_cb_driver_free, jlog_cb_driver_write};

// A zeroed driver record of type T with its type and one reference.
template <typename T>
T *alloc_driver(const jlog_driver_type *type)
{
    auto *d = static_cast<T *>(calloc(1, sizeof(T)));
    if (d == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    d->base.type = type;
    d->base.refs = 1;
    return d;
}

jlog_file_driver *as_file(jlog_driver *drv)
{
    return drv != nullptr && drv->type == &kFileType ? reinterpret_cast<jlog_file_driver *>(drv)
                                                     : nullptr;
}

// Appends to a fixed buffer; the first field that does not fit marks the
// whole prefix as failed (14), a failing printf with its errno.
class Prefix {
public:
    Prefix(char *buf, size_t size) : buf_(buf), size_(size) {}

    void put(const char *s, size_t n)
    {
        if (rc_ != 0)
            return;
        if (n > size_ - len_) {
            rc_ = EFAULT;
            return;
        }
        memcpy(buf_ + len_, s, n);
        len_ += n;
    }

    __attribute__((format(printf, 2, 3))) void print(const char *fmt, ...)
    {
        if (rc_ != 0)
            return;
        va_list ap;
        va_start(ap, fmt);
        errno = 0;
        int n = vsnprintf(buf_ + len_, size_ - len_, fmt, ap);
        va_end(ap);
        if (n < 0)
            rc_ = errno != 0 ? errno : EINVAL;
        else if (size_t(n) >= size_ - len_)
            rc_ = EFAULT;
        else
            len_ += size_t(n);
    }

    // The ':' before a field, unless nothing has been written yet.
    void separate()
    {
        if (len_ != 0)
            put(":", 1);
    }

    void fail(int rc)
    {
        if (rc_ == 0)
            rc_ = rc;
    }

    int rc() const { return rc_; }
    size_t len() const { return len_; }

private:
    char *buf_;
    size_t size_;
    size_t len_ = 0;
    int rc_ = 0;
};

// The "%F %T" text of now's second, made at most once per second.
void put_date(jlog_file_driver *d, const struct timespec &now, Prefix &p)
{
    const uint64_t sec = uint64_t(now.tv_sec);
    if (d->time_len == 0 || d->time_sec != sec) {
        struct tm tm;
        const time_t t = now.tv_sec;
        const bool ok = (d->fmt & JLOG_FMT_LOCALTIME) != 0 ? localtime_r(&t, &tm) != nullptr
                                                          : gmtime_r(&t, &tm) != nullptr;
        const size_t n = ok ? strftime(d->time_text, sizeof(d->time_text), "%F %T", &tm) : 0;
        d->time_len = uint32_t(n);
        if (n == 0) {
            p.fail(EFAULT);
            return;
        }
        d->time_sec = sec;
    }
    p.put(d->time_text, d->time_len);
}

void build_prefix(jlog_file_driver *d, const jlog_record *rec, const struct timespec &now,
                  Prefix &p)
{
    const uint32_t f = d->fmt;
    if ((f & kTimeFlags) != 0) {
        if ((f & JLOG_FMT_EPOCH) != 0)
            p.print("%lu", (unsigned long)now.tv_sec);
        else
            put_date(d, now, p);
        if ((f & JLOG_FMT_NSEC) != 0)
            p.print(".%09lu", (unsigned long)now.tv_nsec);
        else if ((f & JLOG_FMT_USEC) != 0)
            p.print(".%06lu", (unsigned long)now.tv_nsec / 1000);
    }
    if ((f & JLOG_FMT_PID) != 0) {
        p.print(":%lu", (unsigned long)getpid());
        if ((f & JLOG_FMT_TID) != 0)
            p.print(".%lu", (unsigned long)jlog_gettid());
    }
    if ((f & kFileFlags) != 0) {
        const char *file = rec->file;
        uint32_t len = rec->file_len;
        if ((f & JLOG_FMT_PATH) == 0) {
            for (uint32_t i = len; i > 0; i--) {
                if (file[i - 1] == '/') {
                    file += i;
                    len -= i;
                    break;
                }
            }
        }
        p.separate();
        p.put(file, len);
        if ((f & JLOG_FMT_LINE) != 0)
            p.print(":%d", int(rec->line));
    }
    if ((f & JLOG_FMT_FUNC) != 0) {
        p.separate();
        p.put(rec->func, rec->func_len);
    }
    if ((f & JLOG_FMT_FACILITY) != 0) {
        p.separate();
        p.put(rec->facility, rec->facility_len);
    }
    if ((f & JLOG_FMT_SEVNAME) != 0) {
        p.separate();
        p.put(rec->sev->name, rec->sev->name_len);
    } else if ((f & JLOG_FMT_SEVLETTER) != 0) {
        const char letter[3] = {'(', rec->sev->letter, ')'};
        p.separate();
        p.put(letter, sizeof(letter));
    }
    if (p.len() != 0)
        p.put(":", 1);
}

}  // namespace

int jlog_file_driver_write_at(jlog_driver *drv, const jlog_record *rec, const char *text,
                              size_t len, const struct timespec *now)
{
    jlog_file_driver *d = reinterpret_cast<jlog_file_driver *>(drv);
    if ((d->state & JLOG_FILE_HAS_OUTPUT) == 0)
        return ENOSYS;
    const size_t size = kPrefixBase + ((d->fmt & kFileFlags) != 0 ? size_t(rec->file_len) : 0) +
                        rec->func_len + rec->facility_len + rec->sev->name_len;
    char stack[kPrefixStack];
    char *buf = stack;
    if (size > sizeof(stack)) {
        buf = static_cast<char *>(malloc(size));
        if (buf == nullptr)
            return ENOMEM;
    }
    Prefix p(buf, size);
    build_prefix(d, rec, *now, p);
    int rc = p.rc();
    if (rc == 0) {
        struct iovec iov[3] = {
            {buf, p.len()},
            {const_cast<char *>(text), len},
            {const_cast<char *>("\n"), 1},
        };
        rc = int(writev(d->fd, iov, 3));
    }
    if (buf != stack)
        free(buf);
    return rc;
}

extern "C" {

QUIVEN_EXPORT jlog_driver *jlog_file_driver_open(void)
{
    auto *d = alloc_driver<jlog_file_driver>(&kFileType);
    if (d == nullptr)
        return nullptr;
    d->fd = -1;
    return &d->base;
}

QUIVEN_EXPORT int jlog_file_set_fmt(jlog_driver *drv, uint32_t flags)
{
    jlog_file_driver *d = as_file(drv);
    if (d == nullptr)
        return EINVAL;
    d->fmt = flags;
    d->time_len = 0;  // the cached date may be of the other time zone
    return 0;
}

QUIVEN_EXPORT int jlog_file_set_file(jlog_driver *drv, const char *name)
{
    jlog_file_driver *d = as_file(drv);
    if (d == nullptr || name == nullptr)
        return EINVAL;
    int fd;
    if (strcmp(name, "stdout") == 0)
        fd = STDOUT_FILENO;
    else if (strcmp(name, "stderr") == 0)
        fd = STDERR_FILENO;
    else
        return ENOSYS;
    char *copy = strdup(name);
    if (copy == nullptr)
        return ENOMEM;
    free(d->name);
    d->name = copy;
    d->fd = fd;
    d->state |= JLOG_FILE_HAS_OUTPUT;
    return 0;
}

QUIVEN_EXPORT int jlog_file_driver_write(jlog_driver *drv, const jlog_record *rec,
                                         const char *text, size_t len)
{
    jlog_file_driver *d = reinterpret_cast<jlog_file_driver *>(drv);
    if ((d->state & JLOG_FILE_HAS_OUTPUT) == 0)
        return ENOSYS;
    struct timespec now = {0, 0};
    if ((d->fmt & kTimeFlags) != 0 &&
        clock_gettime((d->fmt & JLOG_FMT_COARSE) != 0 ? CLOCK_REALTIME_COARSE : CLOCK_REALTIME,
                      &now) != 0)
        return errno;
    return jlog_file_driver_write_at(drv, rec, text, len, &now);
}

QUIVEN_EXPORT int jlog_file_driver_free(jlog_driver *drv)
{
    jlog_file_driver *d = reinterpret_cast<jlog_file_driver *>(drv);
    free(d->name);
    free(d);
    return 0;
}

QUIVEN_EXPORT jlog_driver *jlog_cb_driver_open(jlog_cb cb, void *user)
{
    if (cb == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    auto *d = alloc_driver<jlog_cb_driver>(&kCbType);
    if (d == nullptr)
        return nullptr;
    d->cb = cb;
    d->user = user;
    return &d->base;
}

QUIVEN_EXPORT int jlog_cb_driver_write(jlog_driver *drv, const jlog_record *rec, const char *text,
                                       size_t len)
{
    jlog_cb_driver *d = reinterpret_cast<jlog_cb_driver *>(drv);
    return d->cb(d->user, rec, text, len);
}

QUIVEN_EXPORT int jlog_cb_driver_free(jlog_driver *drv)
{
    free(reinterpret_cast<jlog_cb_driver *>(drv));
    return 0;
}

QUIVEN_EXPORT long jlog_gettid(void) { return syscall(SYS_gettid); }

}  // extern "C"
