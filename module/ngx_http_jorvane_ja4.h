// JA4 fingerprints of TLS clients on the connections of servers with
// jorvane_fingerprint on.
#pragma once

#include "ngx_nginx.h"

enum {
    JORVANE_JA4_INDEX_JA4 = 0,
    JORVANE_JA4_INDEX_RAW = 1,
    JORVANE_JA4_INDEX_STATE = 2,
    JORVANE_JA4_INDEXES = 3,
};

// Postconfiguration: 1 when fingerprints can be taken, 0 otherwise.
ngx_int_t ngx_http_jorvane_ja4_init(ngx_conf_t *cf);
// The fingerprint text (JORVANE_JA4_INDEX_JA4) or its raw form of the
// request's TLS connection; null without one.
const char *ngx_http_jorvane_ja4_get(ngx_http_request_t *r, int which);
// Puts the connection's fingerprint in the request header
// "X-Jorvane-Fingerprint-JA4"; NGX_ERROR when it cannot be added.
ngx_int_t ngx_http_jorvane_ja4_set_header(ngx_http_request_t *r);
ngx_log_t *ngx_http_jorvane_ssl_log(SSL *ssl);
