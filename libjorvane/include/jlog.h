/*
 * jlog.h: the logging facility of the analysis library.
 *
 * A logger decides from a mask text which (facility, severity) pairs are
 * written, formats the message and hands it to an output driver.  Results
 * are 0 or a positive errno value; 13 (EACCES) means the pair is denied.
 * Creating functions return NULL with errno set.
 *
 * Call sites log through JLOG(), which rejects a disabled message inline,
 * before any argument of the message is evaluated.
 *
 * Mask text: entries separated by ';', each "severities@facilities".
 *   severities  words separated by ',': trace dbg info notice warn err crit
 *               alert emerg, "all", "none"; a '+' suffix adds every more
 *               severe one, '-' every less severe one; a '!' prefix removes
 *               the word's severities from the entry.  Empty: no severity.
 *   facilities  empty: every facility;
 *               "re:PATTERN": a regular expression found anywhere in the
 *               facility (anchor it with ^ and $ to match it whole);
 *               otherwise names separated by ',': N covers N and N.*,
 *               "*" covers everything, "!N" removes N from the name
 *               before it.
 * Entries add up: a facility gets the union of the severities of every
 * entry whose facility side matches it.
 *
 * Threads: a logger and a driver are used by one thread at a time.
 */
#ifndef JLOG_H
#define JLOG_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "quiven_export.h"

QUIVEN_EXTERN_C_BEGIN

/* A higher number is more severe; severity n is bit n of a 32-bit set. */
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

/* One row of the static severity table (never freed). */
typedef struct jlog_severity_desc {
    const char *name;
    uint32_t name_len;
    char letter;
} jlog_severity_desc;

/* One message as handed to a driver; built on the stack by jlog_log and
 * valid only during the write call.  Texts are not terminated. */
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
/* Releases everything the driver owns, the record included; returns 0. */
typedef int (*jlog_driver_free)(struct jlog_driver *drv);
/* Writes one message (text without newline); the result goes back to the
 * caller of jlog_log. */
typedef int (*jlog_driver_write)(struct jlog_driver *drv, const jlog_record *rec,
                                 const char *text, size_t len);

typedef struct jlog_driver_type {
    const char *name; /* "file" or "cb" */
    jlog_driver_free free_op;
    jlog_driver_write write_op;
} jlog_driver_type;

/* Every driver record begins with these two fields. */
typedef struct jlog_driver {
    const jlog_driver_type *type;
    uint64_t refs;
} jlog_driver;

/* The compiled facility side of a mask (internal). */
struct jlog_matcher;

typedef struct jlog {
    uint32_t severities;          /* union of all entries: read inline */
    uint32_t denied_severities;   /* denied cache */
    uint32_t denied_length;
    const char *denied_facility;
    jlog_driver *driver;
    jlog_driver_write write_op;
    const char *allowed_facility; /* allowed cache */
    char *buf;                    /* format buffer for messages >= 4096 bytes */
    uint32_t buf_size;
    uint32_t allowed_severities;
    uint32_t allowed_length;
    uint64_t refs;
    uint32_t entries_count;
    uint32_t *entries;            /* severity set of each mask entry */
    struct jlog_matcher *matcher; /* pattern i belongs to entries[i] */
} jlog;

/* A logger that enables nothing and has no driver; refs 1. */
QUIVEN_EXPORT jlog *jlog_create(void);
QUIVEN_EXPORT void jlog_ref(jlog *log);
/* 1 while references remain; 0 once the logger is released. */
QUIVEN_EXPORT int jlog_unref(jlog *log);
/* Row of severity 0..8, NULL above. */
QUIVEN_EXPORT const jlog_severity_desc *jlog_get_severity_desc(uint32_t severity);
/*
 * Replaces the logger's mask with the one in text (len bytes, no terminator
 * needed).  0, 22 for a malformed mask, 12 for memory, 75 when the compiled
 * facility matcher grows too large; on error the logger is unchanged.
 * Facility texts later given to the logger are cached by address, so they
 * must stay valid and unchanged for the logger's lifetime.
 */
QUIVEN_EXPORT int jlog_set_mask(jlog *log, const char *text, uint32_t len);
/* 0 when (facility, severity) is enabled, 13 when denied.  flags bit 0:
 * neither consult nor refresh the caches. */
QUIVEN_EXPORT int jlog_test(jlog *log, const char *facility, uint32_t facility_len,
                            uint32_t severity, uint32_t flags);
/*
 * Tests the pair, formats the message and hands it to the driver.  Returns
 * 13 when denied, 0 without a driver, 22 for a severity above 8, the errno
 * of a failed format, 12 when the message does not fit 32 bits, and
 * otherwise the driver's write result.
 */
QUIVEN_EXPORT int jlog_log(jlog *log, const char *file, const char *func,
                           uint32_t file_len, uint32_t func_len, uint32_t line,
                           uint32_t severity, const char *facility,
                           uint32_t facility_len, uint32_t flags, const char *fmt, ...)
    __attribute__((format(printf, 11, 12)));
/* Installs drv (one reference taken) or, with NULL, removes the driver;
 * reinstalling the installed driver is safe.  Returns 0. */
QUIVEN_EXPORT int jlog_set_driver(jlog *log, jlog_driver *drv);
/* The installed driver or NULL; no reference is taken. */
QUIVEN_EXPORT jlog_driver *jlog_get_driver(jlog *log);
QUIVEN_EXPORT void jlog_driver_ref(jlog_driver *drv);
/* 1 while references remain; 0 once the driver is freed. */
QUIVEN_EXPORT int jlog_driver_unref(jlog_driver *drv);

/*
 * The file driver writes one line per message to standard output or
 * standard error: a prefix chosen by the format flags, the message and a
 * newline, in one vectored write.  Prefix fields, in this order, joined by
 * ':' and ended by ':' when any is present:
 *   time       EPOCH "%lu" seconds; LOCALTIME or UTC "%F %T"; NSEC adds
 *              ".%09lu", USEC ".%06lu" (truncated); COARSE reads the coarse
 *              clock.  EPOCH wins over LOCALTIME, LOCALTIME over UTC.
 *   pid        PID ":%lu" (always with a leading ':'), TID ".%lu" after it
 *   file       PATH as given, BASENAME after the last '/'; LINE ":%d"
 *   function   FUNC
 *   facility   FACILITY
 *   severity   SEVNAME its name, else SEVLETTER "(L)"
 */
#define JLOG_FMT_EPOCH 0x1u
#define JLOG_FMT_LOCALTIME 0x2u
#define JLOG_FMT_UTC 0x4u
#define JLOG_FMT_COARSE 0x8u
#define JLOG_FMT_NSEC 0x10u
#define JLOG_FMT_USEC 0x20u
#define JLOG_FMT_PATH 0x40u
#define JLOG_FMT_BASENAME 0x80u
#define JLOG_FMT_LINE 0x100u
#define JLOG_FMT_FUNC 0x200u
#define JLOG_FMT_FACILITY 0x400u
#define JLOG_FMT_SEVNAME 0x800u
#define JLOG_FMT_SEVLETTER 0x1000u
#define JLOG_FMT_PID 0x2000u
#define JLOG_FMT_TID 0x4000u

/* A file driver with no output and format flags 0 (bare messages); refs 1. */
QUIVEN_EXPORT jlog_driver *jlog_file_driver_open(void);
/* 22 when drv is not a file driver. */
QUIVEN_EXPORT int jlog_file_set_fmt(jlog_driver *drv, uint32_t flags);
/* name is "stdout" or "stderr" exactly; any other name gives 38 and
 * changes nothing; 22 when drv is not a file driver.  The descriptors are
 * never opened or closed. */
QUIVEN_EXPORT int jlog_file_set_file(jlog_driver *drv, const char *name);
/* 38 without an output, 14 when the prefix cannot be made, a clock errno,
 * otherwise the result of writev (bytes written or -1). */
QUIVEN_EXPORT int jlog_file_driver_write(jlog_driver *drv, const jlog_record *rec,
                                         const char *text, size_t len);
QUIVEN_EXPORT int jlog_file_driver_free(jlog_driver *drv);

/* The callback of a "cb" driver: the message alone (no prefix, no newline)
 * and its record, valid only during the call.  Its result becomes the
 * result of jlog_log. */
typedef int (*jlog_cb)(void *user, const jlog_record *rec, const char *text, size_t len);

/* A driver that hands every message to cb with user (not owned); refs 1. */
QUIVEN_EXPORT jlog_driver *jlog_cb_driver_open(jlog_cb cb, void *user);
QUIVEN_EXPORT int jlog_cb_driver_write(jlog_driver *drv, const jlog_record *rec,
                                       const char *text, size_t len);
QUIVEN_EXPORT int jlog_cb_driver_free(jlog_driver *drv);

/* The calling thread's kernel thread id. */
QUIVEN_EXPORT long jlog_gettid(void);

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
 * jlog_log.  The facility must be a string literal and the logger must not
 * be NULL.  The message arguments are not evaluated when the severity is
 * disabled, or when the facility was just denied for it.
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
