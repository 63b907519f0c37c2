/*
 * jorvane_reload.h: rule-file change detection and the rebuild and attach
 * rounds (jorvane_reload.cpp).
 */
#ifndef JORVANE_RELOAD_H
#define JORVANE_RELOAD_H

#include "ngx_http_jorvane_module.h"

/* Arms the file-check timer (interval 0: none): at once in a rebuilder,
 * after one interval in a worker. */
void jorvane_file_check_timer_start(ngx_cycle_t *cycle);
/* One rebuild round (attach false) or attach round over every context. */
void jorvane_contexts_reload(ngx_cycle_t *cycle, bool attach);
/* The manager callback of the module's cache path. */
extern "C" ngx_msec_t jorvane_cache_manager(void *data);

#endif /* JORVANE_RELOAD_H */
