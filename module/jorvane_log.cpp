// The bridge from the library's logger to the nginx error log.
#include "jorvane_log.h"

#include <cerrno>
#include <cstring>

namespace {

// Owns one reference on the logger it points to.
jlog *current_logger = nullptr;

// Indexed by the library's severity number, so the order of the entries is part of the mapping.
constexpr ngx_uint_t kSeverityLevel[] = {
    NGX_LOG_DEBUG,  // trace
    NGX_LOG_DEBUG,  // dbg
    NGX_LOG_INFO,   NGX_LOG_NOTICE, NGX_LOG_WARN, NGX_LOG_ERR,
    NGX_LOG_CRIT,   NGX_LOG_ALERT,  NGX_LOG_EMERG,
};

struct default_mask {
    ngx_uint_t level;
    ngx_str_t mask;
};

// Debug has no entry, so the search falls through to kMaskAll.
const default_mask kDefaultMasks[] = {
    {NGX_LOG_EMERG, ngx_string("emerg+")}, {NGX_LOG_ALERT, ngx_string("alert+")},
    {NGX_LOG_CRIT, ngx_string("crit+")},   {NGX_LOG_ERR, ngx_string("err+")},
    {NGX_LOG_WARN, ngx_string("warn+")},   {NGX_LOG_NOTICE, ngx_string("notice+")},
    {NGX_LOG_INFO, ngx_string("info+")},
};
const ngx_str_t kMaskAll = ngx_string("all");

}  // namespace

ngx_uint_t jorvane_log_level(uint32_t severity)
{
    if (severity < sizeof kSeverityLevel / sizeof kSeverityLevel[0]) return kSeverityLevel[severity];
    return NGX_LOG_ERR;
}

void jorvane_log_mask_default(ngx_str_t *mask, ngx_uint_t level)
{
    for (const default_mask &d : kDefaultMasks) {
        if (d.level == level) {
            *mask = d.mask;
            return;
        }
    }
    *mask = kMaskAll;
}

extern "C" int jorvane_log_bridge(void *user, const jlog_record *rec, const char *text,
                                  size_t len)
{
    auto *log = static_cast<ngx_log_t *>(user);
    ngx_uint_t level = jorvane_log_level(rec->severity);
    // nginx levels grow with verbosity, so a log set to warn takes err but not info. The test is
    // needed here because ngx_log_error_core() writes without checking the level.
    if (log->log_level >= level) {
        // %V prints by length, so neither text needs a terminator; the casts only satisfy the
        // field type.
        ngx_str_t func = {rec->func_len, reinterpret_cast<u_char *>(const_cast<char *>(rec->func))};
        ngx_str_t msg = {len, reinterpret_cast<u_char *>(const_cast<char *>(text))};
        ngx_log_error_core(level, log, 0, "jorvane:quiven:%V:%V", &func, &msg);
    }
    return 0;
}

jlog *jorvane_log_create(const ngx_str_t *mask, ngx_log_t *log)
{
    jlog_driver *drv = jlog_cb_driver_open(jorvane_log_bridge, log);
    if (drv == nullptr) {
        ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: cannot open quiven.db log driver: %s",
                      std::strerror(errno));
        return nullptr;
    }
    jlog *lg = jlog_create();
    if (lg == nullptr) {
        ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: cannot open quiven.db log: %s",
                      std::strerror(errno));
        jlog_driver_unref(drv);
        return nullptr;
    }
    // The mask and driver calls return an error number, unlike the two open calls above, which
    // leave it in errno. Both failures share the cleanup below.
    int rc = jlog_set_mask(lg, reinterpret_cast<const char *>(mask->data),
                           static_cast<uint32_t>(mask->len));
    if (rc != 0) {
        ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: cannot set quiven.db log mask[%V]: %s", mask,
                      std::strerror(rc));
    } else if ((rc = jlog_set_driver(lg, drv)) != 0) {
        ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: cannot set quiven.db log driver: %s",
                      std::strerror(rc));
    }
    // Runs on success as well: the logger holds its own reference by then, and dropping this one
    // leaves it the sole owner.
    jlog_driver_unref(drv);
    if (rc != 0) {
        jlog_unref(lg);
        return nullptr;
    }
    return lg;
}

jlog *jorvane_log_current() { return current_logger; }

void jorvane_log_set_current(jlog *log)
{
    // The new logger is in place before the old reference goes, so current_logger doesn't point at
    // a released one. Passing the current logger again uses up the extra reference the caller
    // brought.
    jlog *prev = current_logger;
    current_logger = log;
    if (prev != nullptr) jlog_unref(prev);
}
