/*
 * jorvane_worker.h: worker slots, stall marks and fatal signals of the
 * module's processes (ngx_http_jorvane_worker.cpp).
 */
#ifndef JORVANE_WORKER_H
#define JORVANE_WORKER_H

#include "ngx_http_jorvane_module.h"

#include <vector>

#include "jorvane_slots_core.h"

/* postconfiguration, when an analysis context exists: adds jorvane_worker. */
ngx_int_t jorvane_worker_zone_conf(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf);
/* init_module of the master: the lock file, once (a reload keeps it). */
void jorvane_worker_lock_file(ngx_cycle_t *cycle, const ngx_str_t *cache_path);
/* exit_master */
void jorvane_worker_lock_file_close(ngx_cycle_t *cycle);
/* init_process: the fatal-signal handlers, and for a worker its slot. */
ngx_int_t jorvane_worker_process_start(ngx_cycle_t *cycle, bool worker);
void jorvane_worker_process_exit(ngx_cycle_t *cycle);
/* The stall mark around a run of the analysis library. */
void jorvane_worker_stall_mark(bool inside);
/* Test probe: the mark set seconds_ago seconds back. */
void jorvane_worker_stall_mark_at(uint64_t seconds_ago);
/* The status page's stalled workers; NGX_ERROR when the table fails. */
ngx_int_t jorvane_worker_stalled(ngx_log_t *log, time_t timeout, std::vector<jorvane_stalled_t> *out);

#endif /* JORVANE_WORKER_H */
