// The rate-limit module's entry points for the main module and the status page.
#pragma once

#include <cstdint>

#include "ngx_nginx.h"

typedef struct quiven_flow quiven_flow;

typedef struct {
    uint64_t shm_zone_size;
    uint64_t buckets_count;
    uint64_t entries;
    uint64_t delayed;
    uint64_t exceeded;
    uint64_t expired;
    uint64_t removed;
    uint64_t no_free_nodes;
} jorvane_rate_limit_stats_t;

// ACCESS-phase handler, also run by the request-body filter; a request is
// limited at most once.
ngx_int_t ngx_http_jorvane_rate_limit_handler(ngx_http_request_t *r);
// A per-request limit (key bytes must live as long as the request); 0, or
// -1 when the request context cannot be created.
int ngx_http_jorvane_rate_limit_apply(ngx_http_request_t *r, const u_char *key, size_t key_len, ngx_uint_t rate,
                                      ngx_uint_t burst, ngx_uint_t delay, ngx_int_t status_code);
// The limit the custom ruleset attaches to the flow's request (the
// selection with the smallest rate, its value and the options' key suffix
// as the key) applied with ngx_http_jorvane_rate_limit_apply; 0 also when
// there is none, -1 when it cannot be applied.
int ngx_http_jorvane_rate_limit_from_ruleset(ngx_http_request_t *r, quiven_flow *flow);
// The zones' statistics summed: 0, -5 without zones, -1 without configuration.
int ngx_http_jorvane_rate_limit_stats(ngx_http_request_t *r, jorvane_rate_limit_stats_t *out);
