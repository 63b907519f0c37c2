/*
 * jorvane_log.h: the bridge from the analysis library's logger (jlog) to
 * the nginx error log.
 *
 * A bridge logger's driver hands every message that passes the logger's
 * mask to one nginx log, as "jorvane:quiven:<function>:<text>" at the
 * nginx level of the message's severity (trace and dbg: debug, info,
 * notice, warn, err: error, crit, alert, emerg; anything else: error).
 * The nginx log's own level then decides whether the line is written.
 *
 * Each process has one current logger: the one the module hands to every
 * library call that takes a logger.
 */
#ifndef JORVANE_LOG_H
#define JORVANE_LOG_H

#include "ngx_nginx.h"

#include "jlog.h"

/* nginx level of a library severity. */
ngx_uint_t jorvane_log_level(uint32_t severity);

/* Sets *mask to the default mask of an nginx log level ("err+" for error,
 * "all" for debug and unknown levels); the text is static. */
void jorvane_log_mask_default(ngx_str_t *mask, ngx_uint_t level);

/*
 * A logger with mask that writes into log (which must outlive it), holding
 * the only reference on its driver; NULL after logging why at error level.
 */
jlog *jorvane_log_create(const ngx_str_t *mask, ngx_log_t *log);

/* The library callback of the bridge; user is the nginx log. */
extern "C" int jorvane_log_bridge(void *user, const jlog_record *rec, const char *text,
                                  size_t len);

/* The process's current logger, or NULL. */
jlog *jorvane_log_current();
/* Makes log current, taking over the caller's reference on it (NULL: no
 * current logger); the reference held on the previous one is dropped. */
void jorvane_log_set_current(jlog *log);

#endif /* JORVANE_LOG_H */
