/*
 * jorvane_upstream.h: the export channel of a process: a FIFO of
 * messages drained by one connection to the store upstream over the
 * store protocol, or by up to `threads` connections posting batches to
 * the cloud API.
 */
#ifndef JORVANE_UPSTREAM_H
#define JORVANE_UPSTREAM_H

#include "ngx_http_jorvane_module.h"

#include "quiven_marsh.h"

/* Configuration: node.yaml into node (0 or -1, logged at the level its
 * optional flag asks for), an upstream generated from the contents of an
 * upstream block, the directive jorvane_api_conf, the rule that reads the
 * default node.yaml for the cloud backend, and the TLS contexts of the
 * chosen backend (main configuration initialisation). */
int jorvane_node_yaml_read(ngx_conf_t *cf, const ngx_str_t *path, bool optional, jorvane_node_conf_t *node);
ngx_http_upstream_srv_conf_t *jorvane_upstream_add_hidden(ngx_conf_t *cf, const char *name, const ngx_str_t *text);
char *ngx_http_jorvane_api_conf(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
ngx_int_t jorvane_upstream_api_default(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf);
/* The store upstream used when none is named: the local store service. */
ngx_int_t jorvane_upstream_store_default(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf);
ngx_int_t jorvane_upstream_ssl_init(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf);

/* Process start (init_process) and exit; without connect_now the first
 * message opens the connection. */
ngx_int_t jorvane_upstream_init(ngx_cycle_t *cycle, ngx_http_jorvane_main_conf_t *mcf, bool connect_now = true);
void jorvane_upstream_cleanup();
/* Whether the process has an export channel (a chosen upstream exists). */
bool jorvane_upstream_active();
/* The cloud backend exports only requests with attacks. */
bool jorvane_upstream_attacks_only();
/* The queue's limits: false (logged) when a request must not be serialized. */
bool jorvane_upstream_queue_has_room();
/* Whether a message of len bytes fits the queue's limits (silent; false
 * without a channel). */
bool jorvane_upstream_room_for(uint64_t len);
/* Appends a message (kind 0: a serialized request owned by stream; kind 1:
 * a heap record) and starts a connection when none is open.  0 or -1. */
int jorvane_upstream_push(uint64_t len, const char *data, quiven_obj_stream *stream, unsigned kind);
void jorvane_upstream_count_lost();

struct jorvane_upstream_stats_t {
    uint64_t queued, bytes, connections, sent, lost, errors;
};
void jorvane_upstream_stats(jorvane_upstream_stats_t *out);
/* The same as six numbers (queued, bytes, connections, sent, lost,
 * errors), for the main configuration's counters hook. */
void jorvane_upstream_counters(uint64_t out[6]);

#endif /* JORVANE_UPSTREAM_H */
