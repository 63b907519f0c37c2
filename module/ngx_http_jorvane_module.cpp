// ngx_http_jorvane_module: the main module.  Its configuration and process
// hooks are the frame the request side, the rule-file cache, the export
// channel and the status page plug into; hooks of those parts are empty
// stand-ins until they are built.
#include "ngx_http_jorvane_module.h"

#include <cerrno>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

#include "jorvane_acl.h"
#include "jorvane_context.h"
#include "jorvane_log.h"
#include "jorvane_upstream.h"
#include "jorvane_request.h"
#include "ngx_http_jorvane_ja4.h"
#include "jorvane_worker.h"
#include "jorvane_reload.h"

jorvane_process_state jorvane_process;

extern "C" {
static ngx_int_t ngx_http_jorvane_preconfiguration(ngx_conf_t *cf);
static ngx_int_t ngx_http_jorvane_postconfiguration(ngx_conf_t *cf);
static ngx_int_t ngx_http_jorvane_init_master(ngx_log_t *log);
static ngx_int_t ngx_http_jorvane_init_module(ngx_cycle_t *cycle);
static ngx_int_t ngx_http_jorvane_init_process(ngx_cycle_t *cycle);
static void ngx_http_jorvane_exit_process(ngx_cycle_t *cycle);
static void ngx_http_jorvane_exit_master(ngx_cycle_t *cycle);
}

static ngx_http_module_t ngx_http_jorvane_module_ctx = {
    ngx_http_jorvane_preconfiguration,  /* preconfiguration */
    ngx_http_jorvane_postconfiguration, /* postconfiguration */
    ngx_http_jorvane_create_main_conf,  /* create main configuration */
    ngx_http_jorvane_init_main_conf,    /* init main configuration */
    ngx_http_jorvane_create_srv_conf,   /* create server configuration */
    ngx_http_jorvane_merge_srv_conf,    /* merge server configuration */
    ngx_http_jorvane_create_loc_conf,   /* create location configuration */
    ngx_http_jorvane_merge_loc_conf,    /* merge location configuration */
};

ngx_module_t ngx_http_jorvane_module = {
    NGX_MODULE_V1,
    &ngx_http_jorvane_module_ctx,   /* module context */
    ngx_http_jorvane_commands,      /* module directives */
    NGX_HTTP_MODULE,                /* module type */
    ngx_http_jorvane_init_master,   /* init master */
    ngx_http_jorvane_init_module,   /* init module */
    ngx_http_jorvane_init_process,  /* init process */
    nullptr,                        /* init thread */
    nullptr,                        /* exit thread */
    ngx_http_jorvane_exit_process,  /* exit process */
    ngx_http_jorvane_exit_master,   /* exit master */
    NGX_MODULE_V1_PADDING,
};

extern "C" void ngx_http_jorvane_stream_cleanup_marker(void *data) {}

// ---------------------------------------------------------------------------
// Configuration hooks

static ngx_int_t ngx_http_jorvane_preconfiguration(ngx_conf_t *cf)
{
    if (ngx_http_jorvane_add_variables(cf) != NGX_OK) return NGX_ERROR;
    return jorvane_file_stat_prepare(cf);
}

// Whether a context of the configuration loaded its rules.  The cache path
// is registered (and so created by nginx) only then: with every context
// failed there is no copy to keep, and a missing default directory would
// otherwise stop nginx from starting.
static bool ngx_http_jorvane_any_context_loaded(const ngx_http_jorvane_main_conf_t *mcf)
{
    auto **c = static_cast<jorvane_context_t **>(mcf->contexts->elts);
    for (ngx_uint_t i = 0; i < mcf->contexts->nelts; i++) {
        if (!(c[i]->flags & JORVANE_CONTEXT_FAILED)) return true;
    }
    return false;
}

// Registers the cache path with the manager callback, so that nginx runs
// its cache manager process for the module.
static ngx_int_t ngx_http_jorvane_add_cache_path(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf)
{
    auto *path = static_cast<ngx_path_t *>(ngx_pcalloc(cf->pool, sizeof(ngx_path_t)));
    if (path == nullptr) {
        ngx_log_error(NGX_LOG_EMERG, cf->log, 0, "cannot allocate data for default jorvane_cache_path value");
        return NGX_ERROR;
    }
    path->name = mcf->cache_full;
    path->manager = jorvane_cache_manager;
    path->data = mcf;
    path->conf_file = cf->conf_file->file.name.data;
    path->line = cf->conf_file->line;
    mcf->cache_manager_path = path;
    return ngx_add_path(cf, &mcf->cache_manager_path) == NGX_OK ? NGX_OK : NGX_ERROR;
}

static ngx_int_t ngx_http_jorvane_postconfiguration(ngx_conf_t *cf)
{
    if (ngx_http_jorvane_resolve_variables(cf) != NGX_OK) return NGX_ERROR;
    auto *cmcf = jorvane_conf_cast<ngx_http_core_main_conf_t>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module));

    auto *h = jorvane_conf_cast<ngx_http_handler_pt>(
        ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers));
    if (h == nullptr) return NGX_ERROR;
    *h = [](ngx_http_request_t *r) { return ngx_http_jorvane_access_handler(r); };

    h = jorvane_conf_cast<ngx_http_handler_pt>(
        ngx_array_push(&cmcf->phases[NGX_HTTP_PRECONTENT_PHASE].handlers));
    if (h == nullptr) return NGX_ERROR;
    *h = [](ngx_http_request_t *r) { return ngx_http_jorvane_precontent_handler(r); };

    auto *mcf = jorvane_conf_cast<ngx_http_jorvane_main_conf_t>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_jorvane_module));
    if (mcf->cache_full.len != 0 && ngx_http_jorvane_any_context_loaded(mcf) &&
        ngx_http_jorvane_add_cache_path(cf, mcf) != NGX_OK)
        return NGX_ERROR;
    if (ngx_http_jorvane_status_zone_conf(cf, mcf) != NGX_OK) return NGX_ERROR;
    if (mcf->contexts->nelts != 0 && jorvane_worker_zone_conf(cf, mcf) != NGX_OK) return NGX_ERROR;
    jorvane_file_stat_commit();
    ngx_http_jorvane_ja4_init(cf);  // without indexes connections just get no fingerprint
    return NGX_OK;
}

// ---------------------------------------------------------------------------
// Process hooks

ngx_http_jorvane_main_conf_t *ngx_http_jorvane_cycle_main_conf(ngx_cycle_t *cycle)
{
    if (cycle->conf_ctx == nullptr || cycle->conf_ctx[ngx_http_module.index] == nullptr)
        return nullptr;
    return jorvane_conf_cast<ngx_http_jorvane_main_conf_t>(
        ngx_http_cycle_get_module_main_conf(cycle, ngx_http_jorvane_module));
}

static ngx_int_t ngx_http_jorvane_init_master(ngx_log_t *log) { return NGX_OK; }

// 64 bits from the kernel's random source; without it, two draws of a
// generator seeded with the time (the first in the high half).
static uint64_t ngx_http_jorvane_draw_start_id()
{
    uint64_t id = 0;
    if (getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) return id;
    auto seed = static_cast<unsigned>(time(nullptr));
    uint64_t high = static_cast<uint32_t>(rand_r(&seed));
    uint64_t low = static_cast<uint32_t>(rand_r(&seed));
    return high << 32 | low;
}

static ngx_int_t ngx_http_jorvane_init_module(ngx_cycle_t *cycle)
{
    ngx_http_jorvane_main_conf_t *mcf = ngx_http_jorvane_cycle_main_conf(cycle);
    const bool contexts = mcf != nullptr && mcf->contexts->nelts != 0;
    if (contexts) {
        auto **c = static_cast<jorvane_context_t **>(mcf->contexts->elts);
        for (ngx_uint_t i = 0; !ngx_test_config && i < mcf->contexts->nelts; i++) {
            if (!(c[i]->flags & (JORVANE_CONTEXT_FAILED | JORVANE_CONTEXT_BACKUP)))
                jorvane_backup_context(cycle->log, &mcf->cache_full, c[i]);
        }
        // the master keeps no handle: workers attach their own
        jorvane_contexts_release(mcf->contexts, mcf->master_log);
    }
    auto *ccf = reinterpret_cast<ngx_core_conf_t *>(ngx_get_conf(cycle->conf_ctx, ngx_core_module));
    if (contexts && mcf->cache_full.len != 0 && ccf->user != static_cast<ngx_uid_t>(NGX_CONF_UNSET_UINT) &&
        geteuid() == 0) {
        jorvane_cache_fix(cycle->log, reinterpret_cast<const char *>(mcf->cache_full.data), ccf->user);
    } else {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, cycle->log, 0, "jorvane: skip cache fix");
    }

    if (contexts) jorvane_worker_lock_file(cycle, &mcf->cache_full);
    if (jorvane_process.first_cycle) {
        jorvane_process.start_id = ngx_http_jorvane_draw_start_id();
        jorvane_process.first_cycle = false;
    }
    return NGX_OK;
}

static ngx_int_t ngx_http_jorvane_init_process(ngx_cycle_t *cycle)
{
    ngx_http_jorvane_main_conf_t *mcf = ngx_http_jorvane_cycle_main_conf(cycle);
    if (mcf == nullptr) return NGX_OK;

    ngx_str_t mask = mcf->log_mask_worker;
    if (mask.len == 0) jorvane_log_mask_default(&mask, cycle->log->log_level);
    jlog *log = jorvane_log_create(&mask, cycle->log);
    if (log == nullptr) return NGX_ERROR;
    jorvane_log_set_current(log);

    if (jorvane_contexts_set_pid(cycle) != NGX_OK) return NGX_ERROR;
    const bool worker = ngx_process == NGX_PROCESS_WORKER || ngx_process == NGX_PROCESS_SINGLE;
    if (jorvane_worker_process_start(cycle, worker) != NGX_OK) return NGX_ERROR;
    if (ngx_process == NGX_PROCESS_SINGLE) jorvane_file_check_timer_start(cycle);
    // the cache manager pushes the blocked-request statistics
    if (ngx_process == NGX_PROCESS_HELPER) return jorvane_upstream_init(cycle, mcf, false);
    if (!worker) return NGX_OK;

    jorvane_instances_summary(cycle);
    auto **c = static_cast<jorvane_context_t **>(mcf->contexts->elts);
    for (ngx_uint_t i = 0; i < mcf->contexts->nelts; i++) jorvane_context_attach(cycle, c[i]);
    // the export channel (a store upstream given by jorvane_jstore_upstream)
    if (ngx_process == NGX_PROCESS_WORKER) jorvane_file_check_timer_start(cycle);
    return jorvane_upstream_init(cycle, mcf);
}

static void ngx_http_jorvane_exit_process(ngx_cycle_t *cycle)
{
    if (ngx_process == NGX_PROCESS_WORKER || ngx_process == NGX_PROCESS_SINGLE) jorvane_upstream_cleanup();
    jorvane_worker_process_exit(cycle);
    jorvane_log_set_current(nullptr);
}

static void ngx_http_jorvane_exit_master(ngx_cycle_t *cycle)
{
    jorvane_export_blocked_release(cycle);
    jorvane_worker_lock_file_close(cycle);
    jorvane_file_stat_destroy(cycle);
}
