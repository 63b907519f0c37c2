// The two auxiliary modules of the dynamic module.  Their place in the
// module order is all they are for:
//   ngx_http_jorvane_pre_log_module stands before ngx_http_log_module, so
//     its log-phase handlers (status-split byte accounting, then the export
//     of the request) run before the access log is written;
//   ngx_http_jorvane_pre_copy_filter_module stands before
//     ngx_http_copy_filter_module, so its header, body and request-body
//     filters see the response and the request body where the analysis
//     needs them.
#include "jorvane_request.h"

#include <initializer_list>

extern "C" {
static ngx_int_t ngx_http_jorvane_pre_log_postconfiguration(ngx_conf_t *cf);
static ngx_int_t ngx_http_jorvane_pre_copy_filter_postconfiguration(ngx_conf_t *cf);
static ngx_int_t ngx_http_jorvane_split_bytes_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_jorvane_export_handler(ngx_http_request_t *r);
}


static ngx_http_module_t ngx_http_jorvane_pre_log_module_ctx = {
    nullptr,                                    /* preconfiguration */
    ngx_http_jorvane_pre_log_postconfiguration, /* postconfiguration */
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

ngx_module_t ngx_http_jorvane_pre_log_module = {
    NGX_MODULE_V1,
    &ngx_http_jorvane_pre_log_module_ctx, /* module context */
    nullptr,                              /* module directives */
    NGX_HTTP_MODULE,                      /* module type */
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    NGX_MODULE_V1_PADDING,
};

static ngx_http_module_t ngx_http_jorvane_pre_copy_filter_module_ctx = {
    nullptr,                                            /* preconfiguration */
    ngx_http_jorvane_pre_copy_filter_postconfiguration, /* postconfiguration */
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

ngx_module_t ngx_http_jorvane_pre_copy_filter_module = {
    NGX_MODULE_V1,
    &ngx_http_jorvane_pre_copy_filter_module_ctx, /* module context */
    nullptr,                                      /* module directives */
    NGX_HTTP_MODULE,                              /* module type */
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    NGX_MODULE_V1_PADDING,
};

static ngx_int_t ngx_http_jorvane_split_bytes_handler(ngx_http_request_t *r)
{
    return ngx_http_jorvane_log_bytes_handler(r);
}

static ngx_int_t ngx_http_jorvane_export_handler(ngx_http_request_t *r) { return ngx_http_jorvane_log_handler(r); }

static ngx_int_t ngx_http_jorvane_pre_log_postconfiguration(ngx_conf_t *cf)
{
    auto *cmcf = jorvane_conf_cast<ngx_http_core_main_conf_t>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module));
    for (ngx_http_handler_pt handler :
         {ngx_http_jorvane_split_bytes_handler, ngx_http_jorvane_export_handler}) {
        auto *h = jorvane_conf_cast<ngx_http_handler_pt>(
            ngx_array_push(&cmcf->phases[NGX_HTTP_LOG_PHASE].handlers));
        if (h == nullptr) return NGX_ERROR;
        *h = handler;
    }
    return NGX_OK;
}

static ngx_int_t ngx_http_jorvane_pre_copy_filter_postconfiguration(ngx_conf_t *cf)
{
    ngx_http_jorvane_response_filters_init();
    ngx_http_jorvane_set_next_request_body_filter(ngx_http_top_request_body_filter);
    ngx_http_top_request_body_filter = ngx_http_jorvane_request_body_filter;
    return NGX_OK;
}
