/*
 * jlog.h: the logging facility of the analysis library.
 *
 * A logger decides from a mask text which (facility, severity) pairs are
 * written, formats the message and hands it to an output driver.  Results
 * are 0 or a positive errno value; 13 (EACCES) means the pair is denied.
 *
 * Call sites log through JLOG(), which rejects a disabled message inline,
 * before any argument of the message is evaluated.
 */
#ifndef JLOG_H
#define JLOG_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "quiven_export.h"

QUIVEN_EXTERN_C_BEGIN

enum jlog_severity {
    JLOG_TRACE = 0,
    JLOG_DBG = 1,
    JLOG_INFO = 2,
    JLOG_NOTICE = 3,
    JLOG_WARN = 4,
    JLOG_ERR = 5,
    JLOG_CRIT = 6,
    JLOG_ALERT = 7,
    JLOG_EMERG = 8,
};

typedef struct jlog_severity_desc {
    const char *name;
    uint32_t name_len;
    char letter;
} jlog_severity_desc;

typedef struct jlog_record {
    const char *file;
    const char *func;
    const jlog_severity_desc *sev;
    const char *facility;
    uint32_t file_len;
    uint32_t func_len;
    uint32_t facility_len;
    uint32_t severity;
    uint32_t line;
} jlog_record;

struct jlog_driver;
typedef int (*jlog_driver_free)(struct jlog_driver *drv);
typedef int (*jlog_driver_write)(struct jlog_driver *drv, const jlog_record *rec,
                                 const char *text, size_t len);

typedef struct jlog_driver_type {
    const char *name;
    jlog_driver_free free_op;
    jlog_driver_write write_op;
} jlog_driver_type;

/* Every driver record begins with these two fields. */
typedef struct jlog_driver {
    const jlog_driver_type *type;
    uint64_t refs;
} jlog_driver;

struct orvex_scanner;

typedef struct jlog {
    uint32_t severities;          /* union of all entries: read inline */
    uint32_t denied_severities;   /* denied cache */
    uint32_t denied_length;
    const char *denied_facility;
    jlog_driver *driver;
    jlog_driver_write write_op;
    const char *allowed_facility; /* allowed cache */
    char *buf;
    uint32_t buf_size;
    uint32_t allowed_severities;
    uint32_t allowed_length;
    uint64_t refs;
    uint32_t entries_count;
    uint32_t *entries;
    struct orvex_scanner *matcher;
} jlog;

QUIVEN_EXPORT jlog *jlog_create(void);
QUIVEN_EXPORT void jlog_ref(jlog *log);
QUIVEN_EXPORT int jlog_unref(jlog *log);
QUIVEN_EXPORT const jlog_severity_desc *jlog_get_severity_desc(uint32_t severity);
QUIVEN_EXPORT int jlog_set_mask(jlog *log, const char *text, uint32_t len);
QUIVEN_EXPORT int jlog_test(jlog *log, const char *facility, uint32_t facility_len,
                            uint32_t severity, uint32_t flags);
QUIVEN_EXPORT int jlog_log(jlog *log, const char *file, const char *func,
                           uint32_t file_len, uint32_t func_len, uint32_t line,
                           uint32_t severity, const char *facility,
                           uint32_t facility_len, uint32_t flags, const char *fmt, ...)
    __attribute__((format(printf, 11, 12)));
QUIVEN_EXPORT int jlog_set_driver(jlog *log, jlog_driver *drv);
QUIVEN_EXPORT jlog_driver *jlog_get_driver(jlog *log);
QUIVEN_EXPORT void jlog_driver_ref(jlog_driver *drv);
QUIVEN_EXPORT int jlog_driver_unref(jlog_driver *drv);

QUIVEN_EXTERN_C_END

/* Length of a source path without its extension: log lines name
 * "core/quiven_memory", not "core/quiven_memory.cpp". */
#ifdef __cplusplus
constexpr uint32_t jlog_file_len_(const char *f, uint32_t n)
{
    for (uint32_t i = n; i > 0; i--) {
        if (f[i - 1] == '.') return i - 1;
        if (f[i - 1] == '/') break;
    }
    return n;
}
#define JLOG_FILE_LEN_(f) jlog_file_len_((f), sizeof(f) - 1)
#else
#define JLOG_FILE_LEN_(f) ((uint32_t)(sizeof(f) - 1))
#endif

/*
 * JLOG(logger, severity, "facility", fmt, ...): the quick reject, then
 * jlog_log.  The facility must be a string literal.  The message arguments
 * are not evaluated when the severity is disabled, or when the facility was
 * just denied for it.
 */
#define JLOG(lg, sev, fac, ...)                                                    \
    do {                                                                           \
        jlog *jlog_l_ = (lg);                                                      \
        const uint32_t jlog_s_ = (uint32_t)(sev);                                  \
        if (((jlog_l_->severities >> jlog_s_) & 1u) &&                             \
            !(jlog_l_->denied_length == sizeof(fac) - 1 &&                         \
              ((jlog_l_->denied_severities >> jlog_s_) & 1u) &&                    \
              memcmp(jlog_l_->denied_facility, fac, sizeof(fac) - 1) == 0))        \
            jlog_log(jlog_l_, __FILE__, __func__, JLOG_FILE_LEN_(__FILE__),        \
                     (uint32_t)(sizeof(__func__) - 1), (uint32_t)__LINE__, jlog_s_, \
                     fac, (uint32_t)(sizeof(fac) - 1), 0, __VA_ARGS__);            \
    } while (0)

#endif /* JLOG_H */
