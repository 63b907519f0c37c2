// Logger objects: lifetime, mask installation, the message path and the
// driver slot.
//
// Message path: the call site's inline quick reject (JLOG in jlog.h), then
// jlog_log: mask test (with the allowed and denied caches), formatting into
// a 4096-byte stack buffer or, once a message did not fit there, into the
// logger's own buffer, which doubles as needed and never shrinks.

#include "jlog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "jlog/jlog_mask.h"

namespace {

// Indexed by the numeric severity, so the order of the rows is the mapping: 4 gives "warn" and
// 'W'. The number after each name is its length without the NUL and has to change with the text.
const jlog_severity_desc kSeverities[] = {
    {"trace", 5, 'T'}, {"dbg", 3, 'D'},  {"info", 4, 'I'},
    {"notice", 6, 'N'}, {"warn", 4, 'W'}, {"err", 3, 'E'},
    {"crit", 4, 'C'},  {"alert", 5, 'A'}, {"emerg", 5, 'M'},
};
constexpr uint32_t kSeverityCount = sizeof(kSeverities) / sizeof(kSeverities[0]);

constexpr uint32_t kStackBuf = 4096;

// Callers zero errno before formatting, so 0 here means no cause was reported; EINVAL then keeps
// the failure from being returned as success.
int format_error() { return errno != 0 ? errno : EINVAL; }

}  // namespace

extern "C" {

QUIVEN_EXPORT jlog *jlog_create(void)
{
    auto *log = static_cast<jlog *>(calloc(1, sizeof(jlog)));
    if (log == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // The creator holds this first reference; the zeroed rest means no mask, no driver and no
    // buffer yet.
    log->refs = 1;
    return log;
}

QUIVEN_EXPORT void jlog_ref(jlog *log) { log->refs++; }

QUIVEN_EXPORT int jlog_unref(jlog *log)
{
    if (--log->refs > 0)
        return 1;
    jlog_matcher_destroy(log->matcher);
    free(log->entries);
    free(log->buf);
    // Gives back the reference taken in jlog_set_driver; the driver lives on if others still hold
    // it.
    if (log->driver != nullptr)
        jlog_driver_unref(log->driver);
    free(log);
    return 0;
}

QUIVEN_EXPORT const jlog_severity_desc *jlog_get_severity_desc(uint32_t severity)
{
    return severity < kSeverityCount ? &kSeverities[severity] : nullptr;
}

QUIVEN_EXPORT int jlog_set_mask(jlog *log, const char *text, uint32_t len)
{
    if (text == nullptr && len != 0)
        return EINVAL;
    jlog_mask mask;
    // Compiled into a local first, so text that fails to compile leaves the current mask in force.
    int rc = jlog_mask_compile(text, len, &mask);
    if (rc != 0)
        return rc;
    jlog_matcher_destroy(log->matcher);
    free(log->entries);
    // The logger takes over the compiled matcher and entries, and frees them at the next mask
    // change or with its last reference.
    log->matcher = mask.matcher;
    log->entries = mask.entries;
    log->entries_count = mask.count;
    log->severities = 0;
    for (uint32_t i = 0; i < mask.count; i++)
        log->severities |= mask.entries[i];
    // The cached answers came from the old mask and would otherwise outlive it.
    log->allowed_facility = log->denied_facility = nullptr;
    log->allowed_length = log->denied_length = 0;
    log->allowed_severities = log->denied_severities = 0;
    return 0;
}

QUIVEN_EXPORT int jlog_test(jlog *log, const char *facility, uint32_t facility_len,
                            uint32_t severity, uint32_t flags)
{
    return jlog_mask_test(log, facility, facility_len, severity, flags);
}

QUIVEN_EXPORT int jlog_log(jlog *log, const char *file, const char *func, uint32_t file_len,
                           uint32_t func_len, uint32_t line, uint32_t severity,
                           const char *facility, uint32_t facility_len, uint32_t flags,
                           const char *fmt, ...)
{
    int rc = jlog_mask_test(log, facility, facility_len, severity, flags);
    if (rc != 0)
        return rc;
    // Without a driver an accepted message is dropped as a success, before any formatting cost.
    if (log->write_op == nullptr)
        return 0;
    const jlog_severity_desc *sev = jlog_get_severity_desc(severity);
    if (sev == nullptr || fmt == nullptr)
        return EINVAL;
    const jlog_record rec = {file,     func,         sev,      facility, file_len,
                             func_len, facility_len, severity, line};

    char stack[kStackBuf];
    char *out = log->buf != nullptr ? log->buf : stack;
    const uint32_t limit = log->buf != nullptr ? log->buf_size : kStackBuf;
    va_list ap;
    va_start(ap, fmt);
    errno = 0;
    int n = vsnprintf(out, limit, fmt, ap);
    va_end(ap);
    if (n < 0)
        return format_error();
    // The count leaves out the NUL, so 4095 characters fit in 4096 bytes and 4096 do not.
    if (uint32_t(n) < limit)
        return log->write_op(log->driver, &rec, out, size_t(n));

    // Doubles until text and NUL fit: from 4096, a message of 10000 characters gets 16384 bytes.
    uint64_t size = log->buf != nullptr ? log->buf_size : kStackBuf;
    while (size <= uint64_t(n))
        size *= 2;
    if (size > UINT32_MAX)
        return ENOMEM;
    // On failure the old buffer is still valid and still owned by the logger.
    auto *grown = static_cast<char *>(realloc(log->buf, size));
    if (grown == nullptr)
        return ENOMEM;
    log->buf = grown;
    log->buf_size = uint32_t(size);
    // The first pass used up the argument list, so it has to be started again.
    va_start(ap, fmt);
    errno = 0;
    n = vsnprintf(grown, size, fmt, ap);
    va_end(ap);
    if (n < 0)
        return format_error();
    if (uint64_t(n) >= size)  // same arguments, same length; never past the buffer
        n = int(size - 1);
    return log->write_op(log->driver, &rec, grown, size_t(n));
}

QUIVEN_EXPORT int jlog_set_driver(jlog *log, jlog_driver *drv)
{
    // Taken before the old one is released, so setting the same driver again cannot free it in
    // between.
    if (drv != nullptr)
        jlog_driver_ref(drv);
    if (log->driver != nullptr)
        jlog_driver_unref(log->driver);
    log->driver = drv;
    // Kept in step with the driver, as jlog_log checks only this pointer.
    log->write_op = drv != nullptr ? drv->type->write_op : nullptr;
    return 0;
}

// The caller gets no reference of its own.
QUIVEN_EXPORT jlog_driver *jlog_get_driver(jlog *log) { return log->driver; }

QUIVEN_EXPORT void jlog_driver_ref(jlog_driver *drv) { drv->refs++; }

QUIVEN_EXPORT int jlog_driver_unref(jlog_driver *drv)
{
    if (--drv->refs > 0)
        return 1;
    drv->type->free_op(drv);
    return 0;
}

}  // extern "C"
