// ngx_http_jorvane_rate_limit_module: the rate-limit module.  The frame
// only: its directives, zones and access handler come with the rate-limit
// part; until then every hook is an empty stand-in.  It stands directly
// before ngx_http_jorvane_module, so its access handler runs before the
// main module's.
#include "ngx_http_jorvane_module.h"

typedef struct {
    ngx_flag_t unused; /* members come with the rate-limit directives */
} ngx_http_jorvane_rate_limit_conf_t;

extern "C" {
static ngx_int_t ngx_http_jorvane_rate_limit_preconfiguration(ngx_conf_t *cf);
static ngx_int_t ngx_http_jorvane_rate_limit_postconfiguration(ngx_conf_t *cf);
static void *ngx_http_jorvane_rate_limit_create_main_conf(ngx_conf_t *cf);
static char *ngx_http_jorvane_rate_limit_init_main_conf(ngx_conf_t *cf, void *conf);
static void *ngx_http_jorvane_rate_limit_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_jorvane_rate_limit_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child);
}

static ngx_command_t ngx_http_jorvane_rate_limit_commands[] = {
    ngx_null_command,
};

static ngx_http_module_t ngx_http_jorvane_rate_limit_module_ctx = {
    ngx_http_jorvane_rate_limit_preconfiguration,  /* preconfiguration */
    ngx_http_jorvane_rate_limit_postconfiguration, /* postconfiguration */
    ngx_http_jorvane_rate_limit_create_main_conf,  /* create main configuration */
    ngx_http_jorvane_rate_limit_init_main_conf,    /* init main configuration */
    nullptr,                                       /* create server configuration */
    nullptr,                                       /* merge server configuration */
    ngx_http_jorvane_rate_limit_create_loc_conf,   /* create location configuration */
    ngx_http_jorvane_rate_limit_merge_loc_conf,    /* merge location configuration */
};

ngx_module_t ngx_http_jorvane_rate_limit_module = {
    NGX_MODULE_V1,
    &ngx_http_jorvane_rate_limit_module_ctx, /* module context */
    ngx_http_jorvane_rate_limit_commands,    /* module directives */
    NGX_HTTP_MODULE,                         /* module type */
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    NGX_MODULE_V1_PADDING,
};

static ngx_int_t ngx_http_jorvane_rate_limit_preconfiguration(ngx_conf_t *cf) { return NGX_OK; }

static ngx_int_t ngx_http_jorvane_rate_limit_postconfiguration(ngx_conf_t *cf) { return NGX_OK; }

static void *ngx_http_jorvane_rate_limit_create_main_conf(ngx_conf_t *cf)
{
    return ngx_pcalloc(cf->pool, sizeof(ngx_http_jorvane_rate_limit_conf_t));
}

static char *ngx_http_jorvane_rate_limit_init_main_conf(ngx_conf_t *cf, void *conf)
{
    return NGX_CONF_OK;
}

static void *ngx_http_jorvane_rate_limit_create_loc_conf(ngx_conf_t *cf)
{
    return ngx_pcalloc(cf->pool, sizeof(ngx_http_jorvane_rate_limit_conf_t));
}

static char *ngx_http_jorvane_rate_limit_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    return NGX_CONF_OK;
}
