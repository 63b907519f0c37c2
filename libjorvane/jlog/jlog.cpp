// Logger objects.  This first cut carries no mask parser and no drivers:
// a logger enables nothing, so every message is rejected inline.

#include "jlog.h"

#include <cerrno>
#include <cstdlib>

namespace {

const jlog_severity_desc kSeverities[] = {
    {"trace", 5, 'T'}, {"dbg", 3, 'D'},  {"info", 4, 'I'},
    {"notice", 6, 'N'}, {"warn", 4, 'W'}, {"err", 3, 'E'},
    {"crit", 4, 'C'},  {"alert", 5, 'A'}, {"emerg", 5, 'M'},
};

}  // namespace

extern "C" {

QUIVEN_EXPORT jlog *jlog_create(void)
{
    auto *log = static_cast<jlog *>(calloc(1, sizeof(jlog)));
    if (log == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    log->refs = 1;
    return log;
}

QUIVEN_EXPORT void jlog_ref(jlog *log) { log->refs++; }

QUIVEN_EXPORT int jlog_unref(jlog *log)
{
    if (--log->refs > 0)
        return 1;
    if (log->driver != nullptr)
        jlog_driver_unref(log->driver);
    free(log->entries);
    free(log->buf);
    free(log);
    return 0;
}

QUIVEN_EXPORT const jlog_severity_desc *jlog_get_severity_desc(uint32_t severity)
{
    return severity < 9 ? &kSeverities[severity] : nullptr;
}

QUIVEN_EXPORT int jlog_set_mask(jlog *, const char *, uint32_t) { return ENOSYS; }

QUIVEN_EXPORT int jlog_test(jlog *log, const char *, uint32_t, uint32_t severity, uint32_t)
{
    return ((log->severities >> severity) & 1u) ? 0 : EACCES;
}

QUIVEN_EXPORT int jlog_log(jlog *log, const char *, const char *, uint32_t, uint32_t,
                           uint32_t, uint32_t severity, const char *, uint32_t, uint32_t,
                           const char *, ...)
{
    return ((log->severities >> severity) & 1u) ? 0 : EACCES;
}

QUIVEN_EXPORT int jlog_set_driver(jlog *log, jlog_driver *drv)
{
    if (drv != nullptr)
        jlog_driver_ref(drv);
    if (log->driver != nullptr)
        jlog_driver_unref(log->driver);
    log->driver = drv;
    log->write_op = drv != nullptr ? drv->type->write_op : nullptr;
    return 0;
}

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
