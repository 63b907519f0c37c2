/*
 * ngx_http_jorvane_module.h: what the sources of the module share: the
 * five module records, the configuration objects of the main module and
 * the module-wide state of the process.
 *
 * The dynamic module holds five nginx HTTP modules, placed by the module
 * order list among nginx's own:
 *   ngx_http_jorvane_pre_log_module          directly before ngx_http_log_module:
 *                                           its log handlers run before the
 *                                           access log is written;
 *   ngx_http_jorvane_rate_limit_module       directly before
 *   ngx_http_jorvane_module                  directly before ngx_http_try_files_module;
 *   ngx_http_jorvane_pre_copy_filter_module  then
 *   ngx_http_jorvane_acl                     directly before ngx_http_copy_filter_module.
 */
#ifndef NGX_HTTP_JORVANE_MODULE_H
#define NGX_HTTP_JORVANE_MODULE_H

#include "ngx_nginx.h"

#include "jlog.h"

extern "C" {
extern ngx_module_t ngx_http_jorvane_module;
extern ngx_module_t ngx_http_jorvane_pre_log_module;
extern ngx_module_t ngx_http_jorvane_pre_copy_filter_module;
extern ngx_module_t ngx_http_jorvane_acl;
extern ngx_module_t ngx_http_jorvane_rate_limit_module;
}

/* Flags of ngx_http_jorvane_main_conf_t. */
#define JORVANE_MCF_MASTER_MASK_GIVEN 0x1u

typedef struct {
    jlog *master_log;        /* the configuration's library logger */
    ngx_str_t log_mask_master;
    ngx_str_t log_mask_worker;
    ngx_uint_t flags;        /* JORVANE_MCF_* */
} ngx_http_jorvane_main_conf_t;

typedef struct {
    ngx_flag_t unused;       /* members come with the server-level directives */
} ngx_http_jorvane_srv_conf_t;

typedef struct {
    ngx_flag_t unused;       /* members come with the location directives */
} ngx_http_jorvane_loc_conf_t;

/*
 * Module-wide state of the process, outside every configuration pool: it
 * survives configuration reloads.
 */
struct jorvane_process_state {
    /* true until the end of the first init_module: gates the work done
     * once per master start and never on a reload */
    bool first_cycle = true;
    /* chosen once per master start; reported by the status page */
    uint64_t start_id = 0;
};

extern jorvane_process_state jorvane_process;

/* The main configuration of the cycle's http block, or NULL without one. */
ngx_http_jorvane_main_conf_t *ngx_http_jorvane_cycle_main_conf(ngx_cycle_t *cycle);

/* Empty pool-cleanup handler: the stream analysis finds its own cleanup
 * record among a pool's cleanups by it. */
extern "C" void ngx_http_jorvane_stream_cleanup_marker(void *data);

#endif /* NGX_HTTP_JORVANE_MODULE_H */
