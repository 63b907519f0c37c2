// Test-only nginx module: in every worker it makes a logger through the
// logging bridge, as the main module does for its workers, and writes one
// library message of each severity through it, so that a test can read
// which of them reach the error log.
//
//   jorvane_log_probe [MASK];   (http block; no MASK: the default mask of
//                                the error log's level)
#include "jorvane_log.h"

namespace {

struct probe_conf {
    ngx_flag_t enabled;
    ngx_str_t mask;
};

}  // namespace

extern "C" {
extern ngx_module_t ngx_http_jorvane_log_probe_module;
static void *ngx_http_jorvane_log_probe_create_main_conf(ngx_conf_t *cf);
static char *ngx_http_jorvane_log_probe(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static ngx_int_t ngx_http_jorvane_log_probe_init_process(ngx_cycle_t *cycle);
}

static ngx_command_t ngx_http_jorvane_log_probe_commands[] = {
    {ngx_string("jorvane_log_probe"), NGX_HTTP_MAIN_CONF | NGX_CONF_NOARGS | NGX_CONF_TAKE1,
     ngx_http_jorvane_log_probe, NGX_HTTP_MAIN_CONF_OFFSET, 0, nullptr},
    ngx_null_command,
};

static ngx_http_module_t ngx_http_jorvane_log_probe_module_ctx = {
    nullptr, nullptr, ngx_http_jorvane_log_probe_create_main_conf, nullptr,
    nullptr, nullptr, nullptr,                                     nullptr,
};

ngx_module_t ngx_http_jorvane_log_probe_module = {
    NGX_MODULE_V1,
    &ngx_http_jorvane_log_probe_module_ctx, ngx_http_jorvane_log_probe_commands, NGX_HTTP_MODULE,
    nullptr, nullptr, ngx_http_jorvane_log_probe_init_process, nullptr, nullptr, nullptr, nullptr,
    NGX_MODULE_V1_PADDING,
};

static void *ngx_http_jorvane_log_probe_create_main_conf(ngx_conf_t *cf)
{
    return ngx_pcalloc(cf->pool, sizeof(probe_conf));
}

static char *ngx_http_jorvane_log_probe(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *pc = static_cast<probe_conf *>(conf);
    pc->enabled = 1;
    if (cf->args->nelts > 1) pc->mask = static_cast<ngx_str_t *>(cf->args->elts)[1];
    return NGX_CONF_OK;
}

static void ngx_http_jorvane_log_probe_emit(jlog *log)
{
    JLOG(log, JLOG_TRACE, "probe", "probe message %s", "trace");
    JLOG(log, JLOG_DBG, "probe", "probe message %s", "dbg");
    JLOG(log, JLOG_INFO, "probe", "probe message %s", "info");
    JLOG(log, JLOG_NOTICE, "probe", "probe message %s", "notice");
    JLOG(log, JLOG_WARN, "probe", "probe message %s", "warn");
    JLOG(log, JLOG_ERR, "probe", "probe message %s", "err");
    JLOG(log, JLOG_CRIT, "probe", "probe message %s", "crit");
    JLOG(log, JLOG_ALERT, "probe", "probe message %s", "alert");
    JLOG(log, JLOG_EMERG, "probe", "probe message %s", "emerg");
}

static ngx_int_t ngx_http_jorvane_log_probe_init_process(ngx_cycle_t *cycle)
{
    if (cycle->conf_ctx[ngx_http_module.index] == nullptr) return NGX_OK;
    auto *pc = static_cast<probe_conf *>(
        ngx_http_cycle_get_module_main_conf(cycle, ngx_http_jorvane_log_probe_module));
    if (!pc->enabled) return NGX_OK;
    ngx_str_t mask = pc->mask;
    if (mask.len == 0) jorvane_log_mask_default(&mask, cycle->log->log_level);
    jlog *log = jorvane_log_create(&mask, cycle->log);
    if (log == nullptr) return NGX_ERROR;
    ngx_http_jorvane_log_probe_emit(log);
    jlog_unref(log);
    return NGX_OK;
}
