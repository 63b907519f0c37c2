/*
 * ngx_nginx.h: nginx's headers for the module's C++ sources.  nginx's
 * headers carry no extern "C" guards, and every module record and hook
 * must keep C linkage for nginx to find and call it.
 */
#ifndef JORVANE_NGX_NGINX_H
#define JORVANE_NGX_NGINX_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

/* The configuration objects of nginx's ctx macros come back as void *. */
template <typename T>
inline T *jorvane_conf_cast(void *p)
{
    return static_cast<T *>(p);
}

#endif /* JORVANE_NGX_NGINX_H */
