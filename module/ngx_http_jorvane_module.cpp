// ngx_http_jorvane_module: the main module.  Its configuration and process
// hooks are the frame the request side, the rule-file cache, the export
// channel and the status page plug into; hooks of those parts are empty
// stand-ins until they are built.
#include "ngx_http_jorvane_module.h"

#include <cerrno>
#include <ctime>
#include <sys/random.h>

#include "jorvane_log.h"

jorvane_process_state jorvane_process;

extern "C" {
static ngx_int_t ngx_http_jorvane_preconfiguration(ngx_conf_t *cf);
static ngx_int_t ngx_http_jorvane_postconfiguration(ngx_conf_t *cf);
static ngx_int_t ngx_http_jorvane_init_master(ngx_log_t *log);
static ngx_int_t ngx_http_jorvane_init_module(ngx_cycle_t *cycle);
static ngx_int_t ngx_http_jorvane_init_process(ngx_cycle_t *cycle);
static void ngx_http_jorvane_exit_process(ngx_cycle_t *cycle);
static void ngx_http_jorvane_exit_master(ngx_cycle_t *cycle);
static ngx_int_t ngx_http_jorvane_access_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_jorvane_precontent_handler(ngx_http_request_t *r);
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

// ---------------------------------------------------------------------------
// Request-side stand-ins: the access and precontent phases decline until
// the request side is built.

static ngx_int_t ngx_http_jorvane_access_handler(ngx_http_request_t *r) { return NGX_DECLINED; }

static ngx_int_t ngx_http_jorvane_precontent_handler(ngx_http_request_t *r) { return NGX_DECLINED; }

extern "C" void ngx_http_jorvane_stream_cleanup_marker(void *data) {}

// ---------------------------------------------------------------------------
// Configuration hooks

static ngx_int_t ngx_http_jorvane_preconfiguration(ngx_conf_t *cf)
{
    // The variables and the file-stat list are registered here once their
    // parts exist.
    return NGX_OK;
}

static ngx_int_t ngx_http_jorvane_postconfiguration(ngx_conf_t *cf)
{
    auto *cmcf = jorvane_conf_cast<ngx_http_core_main_conf_t>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module));

    auto *h = jorvane_conf_cast<ngx_http_handler_pt>(
        ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers));
    if (h == nullptr) return NGX_ERROR;
    *h = ngx_http_jorvane_access_handler;

    h = jorvane_conf_cast<ngx_http_handler_pt>(
        ngx_array_push(&cmcf->phases[NGX_HTTP_PRECONTENT_PHASE].handlers));
    if (h == nullptr) return NGX_ERROR;
    *h = ngx_http_jorvane_precontent_handler;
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
    // Backups, handle release, the cache-directory hand-over and the
    // worker-slot lock file concern analysis contexts, which come with the
    // rule loading; without any there is nothing to hand over.
    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, cycle->log, 0, "jorvane: skip cache fix");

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
    return NGX_OK;
}

static void ngx_http_jorvane_exit_process(ngx_cycle_t *cycle) { jorvane_log_set_current(nullptr); }

static void ngx_http_jorvane_exit_master(ngx_cycle_t *cycle) {}
