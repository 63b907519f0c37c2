// ngx_http_jorvane_acl: the access-list module.  The frame only: its
// directives, access handler and access-list databases come with the
// access-list part; until then every hook is an empty stand-in.
#include "ngx_http_jorvane_module.h"

typedef struct {
    ngx_flag_t unused; /* members come with the access-list directives */
} ngx_http_jorvane_acl_conf_t;

extern "C" {
static ngx_int_t ngx_http_jorvane_acl_preconfiguration(ngx_conf_t *cf);
static ngx_int_t ngx_http_jorvane_acl_postconfiguration(ngx_conf_t *cf);
static void *ngx_http_jorvane_acl_create_main_conf(ngx_conf_t *cf);
static char *ngx_http_jorvane_acl_init_main_conf(ngx_conf_t *cf, void *conf);
static void *ngx_http_jorvane_acl_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_jorvane_acl_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child);
static ngx_int_t ngx_http_jorvane_acl_init_process(ngx_cycle_t *cycle);
static void ngx_http_jorvane_acl_exit_process(ngx_cycle_t *cycle);
}

static ngx_command_t ngx_http_jorvane_acl_commands[] = {
    ngx_null_command,
};

static ngx_http_module_t ngx_http_jorvane_acl_module_ctx = {
    ngx_http_jorvane_acl_preconfiguration,  /* preconfiguration */
    ngx_http_jorvane_acl_postconfiguration, /* postconfiguration */
    ngx_http_jorvane_acl_create_main_conf,  /* create main configuration */
    ngx_http_jorvane_acl_init_main_conf,    /* init main configuration */
    nullptr,                                /* create server configuration */
    nullptr,                                /* merge server configuration */
    ngx_http_jorvane_acl_create_loc_conf,   /* create location configuration */
    ngx_http_jorvane_acl_merge_loc_conf,    /* merge location configuration */
};

ngx_module_t ngx_http_jorvane_acl = {
    NGX_MODULE_V1,
    &ngx_http_jorvane_acl_module_ctx,  /* module context */
    ngx_http_jorvane_acl_commands,     /* module directives */
    NGX_HTTP_MODULE,                   /* module type */
    nullptr,                           /* init master */
    nullptr,                           /* init module */
    ngx_http_jorvane_acl_init_process, /* init process */
    nullptr,                           /* init thread */
    nullptr,                           /* exit thread */
    ngx_http_jorvane_acl_exit_process, /* exit process */
    nullptr,                           /* exit master */
    NGX_MODULE_V1_PADDING,
};

static ngx_int_t ngx_http_jorvane_acl_preconfiguration(ngx_conf_t *cf) { return NGX_OK; }

static ngx_int_t ngx_http_jorvane_acl_postconfiguration(ngx_conf_t *cf) { return NGX_OK; }

static void *ngx_http_jorvane_acl_create_main_conf(ngx_conf_t *cf)
{
    return ngx_pcalloc(cf->pool, sizeof(ngx_http_jorvane_acl_conf_t));
}

static char *ngx_http_jorvane_acl_init_main_conf(ngx_conf_t *cf, void *conf) { return NGX_CONF_OK; }

static void *ngx_http_jorvane_acl_create_loc_conf(ngx_conf_t *cf)
{
    return ngx_pcalloc(cf->pool, sizeof(ngx_http_jorvane_acl_conf_t));
}

static char *ngx_http_jorvane_acl_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    return NGX_CONF_OK;
}

static ngx_int_t ngx_http_jorvane_acl_init_process(ngx_cycle_t *cycle) { return NGX_OK; }

static void ngx_http_jorvane_acl_exit_process(ngx_cycle_t *cycle) {}
