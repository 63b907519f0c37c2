/*
 * jorvane_upstream.h: the export channel of a process over
 * the store protocol: a FIFO of messages drained by one
 * connection to the store upstream.
 */
#ifndef JORVANE_UPSTREAM_H
#define JORVANE_UPSTREAM_H

#include "ngx_http_jorvane_module.h"

#include "quiven_marsh.h"

/* Process start (init_process) and exit; without connect_now the first
 * message opens the connection. */
ngx_int_t jorvane_upstream_init(ngx_cycle_t *cycle, ngx_http_jorvane_main_conf_t *mcf, bool connect_now = true);
void jorvane_upstream_cleanup();
/* Whether the process has an export channel (a store upstream exists). */
bool jorvane_upstream_active();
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

#endif /* JORVANE_UPSTREAM_H */
