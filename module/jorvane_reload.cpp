// Rule files replaced while nginx serves: a timer in every process checks
// the watched files; the rebuilder (the cache manager process, or the
// single process) rebuilds the shared copy of each affected context, with
// a back-off after temporary failures; workers attach a changed copy.
#include "jorvane_reload.h"

#include <libconfig.h>

#include <ctime>

#include "jorvane_context.h"
#include "jorvane_log.h"
#include "jorvane_reload_core.h"
#include "quiven.h"

namespace {

// In milliseconds, one day. The cache manager callback has no periodic work of its own, since the
// timer it starts does the checking.
constexpr ngx_msec_t kManagerRecall = 86400000;

ngx_event_t check_event;
// Set on the first tick of a rebuilder, so the directory is cleaned once in the life of the
// process.
bool shm_dir_cleaned;
bool manager_started;

// A single process is both rebuilder and attacher, so one tick there runs both rounds.
bool rebuilder() { return ngx_process == NGX_PROCESS_SINGLE || ngx_process == NGX_PROCESS_HELPER; }
bool attacher() { return ngx_process == NGX_PROCESS_SINGLE || ngx_process == NGX_PROCESS_WORKER; }

// Whole seconds from a clock that wall-time changes do not move, so a back-off deadline cannot
// jump when the system time is set.
time_t monotonic_now()
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec;
}

const char *setting(const config_setting_t *s) { return s != nullptr ? config_setting_get_string(s) : nullptr; }

// A path without a record counts as unchanged. The flag stays up until the end of the tick, so
// every context sharing a file sees the change.
bool file_changed(const char *path)
{
    const jorvane_file_stat_t *rec = jorvane_file_stat_find(path);
    return rec != nullptr && (rec->flags & JORVANE_FS_CHANGED);
}

void rebuild_context(ngx_cycle_t *cycle, ngx_http_jorvane_main_conf_t *mcf, jorvane_context_t *ctx)
{
    ngx_log_t *log = cycle->log;
    // A context already marked failed logs at debug level, which keeps repeated ticks from filling
    // the error log.
    const ngx_uint_t level = (ctx->flags & JORVANE_CONTEXT_FAILED) ? NGX_LOG_DEBUG : NGX_LOG_ERR;
    const char *shm = setting(ctx->qc.shm_fname);
    if (setting(ctx->qc.db) == nullptr || setting(ctx->qc.lom) == nullptr || shm == nullptr) {
        ngx_log_error(level, log, 0, "jorvane: broken quiven.db config");
        return;
    }
    const char *db = reinterpret_cast<const char *>(ctx->db_path.data);
    const char *lom = reinterpret_cast<const char *>(ctx->lom_path.data);
    jorvane_file_stat_t *shm_rec = jorvane_file_stat_find(shm);
    if (jorvane_file_stat_find(db) == nullptr || jorvane_file_stat_find(lom) == nullptr || shm_rec == nullptr) {
        ngx_log_error(level, log, 0, "jorvane: cannot find file stat");
        return;
    }
    const time_t now = monotonic_now();
    // A changed db or lom file is loaded at once, even during a back-off. When only the shared
    // copy is marked changed, the deadline holds: with next_rebuild 1300, a tick at 1000 returns
    // and one at 1300 goes on. Zero means no deadline.
    if (!file_changed(db) && !file_changed(lom)) {
        if (!(shm_rec->flags & JORVANE_FS_CHANGED)) return;
        if (ctx->next_rebuild != 0 && now < ctx->next_rebuild) {
            jorvane_file_stat_update(log, shm, -1);
            ngx_log_error(level, log, 0, "jorvane: too early for context reload");
            return;
        }
    }
    // The load below takes its memory limit from the first context, so this check must come before
    // it.
    if (ctx->first == nullptr) {
        ngx_log_error(level, log, 0, "jorvane: NULL first context");
        return;
    }
    const bool from_backup = ctx->flags & JORVANE_CONTEXT_BACKUP;
    // a rebuild reads the configured rule files, never the backups
    if (from_backup && !jorvane_context_real_paths(ctx)) {
        ngx_log_error(level, log, 0, "jorvane: broken quiven.db config");
        return;
    }
    quiven_handle *h = jorvane_context_load(cycle, ctx, ctx->first->mem_limit,
                                            from_backup ? JORVANE_LOAD_REBUILD : JORVANE_LOAD_CHECK);
    // Success ends the retry state, so a later temporary failure starts again from the shortest
    // delay.
    if (h != nullptr) {
        shm_rec->flags &= ~JORVANE_FS_FAILED;
        ctx->next_rebuild = 0;
        ctx->backoff_step = 0;
        if (ctx->flags & JORVANE_CONTEXT_FAILED) {
            ngx_log_error(level, log, 0, "jorvane: quiven.db instance recovered from error");
            ctx->flags &= ~JORVANE_CONTEXT_FAILED;
        }
        if (from_backup) {
            ngx_log_error(level, log, 0, "jorvane: quiven.db instance recovered from backup");
            ctx->flags &= ~JORVANE_CONTEXT_BACKUP;
        }
        // A configuration test must not replace the backup, and only a context in good state is
        // copied.
        if (!ngx_test_config && !(ctx->flags & (JORVANE_CONTEXT_FAILED | JORVANE_CONTEXT_BACKUP)))
            jorvane_backup_context(log, &mcf->cache_full, ctx);
        // Gives back the reference held here; processes that serve requests take up the new copy
        // through attach_context.
        quiven_handle_unref(h, jorvane_log_current());
        return;
    }
    // A first temporary failure at second 1000 uses step 0: next_rebuild becomes 1300 and the step
    // 1.
    if (jorvane_load_error_temporary(quiven_get_last_error())) {
        ngx_log_error(level, log, 0, "jorvane: cannot load quiven.db instance %s", "(temporary)");
        shm_rec->flags &= ~JORVANE_FS_FAILED;
        auto step = static_cast<unsigned>(ctx->backoff_step);
        ctx->next_rebuild = now + static_cast<time_t>(jorvane_backoff_next(&step));
        ctx->backoff_step = step;
    } else {
        ngx_log_error(level, log, 0, "jorvane: cannot load quiven.db instance %s", "(permanent)");
        shm_rec->flags |= JORVANE_FS_FAILED;
        // A permanent error sets no deadline, so the next marked change is tried without waiting.
        ctx->next_rebuild = 0;
        ctx->backoff_step = 0;
    }
}

// Attaches only when the shared copy itself changed; the rule files are not looked at here.
void attach_context(ngx_cycle_t *cycle, jorvane_context_t *ctx)
{
    const ngx_uint_t level = (ctx->flags & JORVANE_CONTEXT_FAILED) ? NGX_LOG_DEBUG : NGX_LOG_ERR;
    const char *shm = setting(ctx->qc.shm_fname);
    if (shm == nullptr) {
        ngx_log_error(level, cycle->log, 0, "jorvane: broken quiven.db config");
        return;
    }
    if (file_changed(shm)) jorvane_context_attach(cycle, ctx);
}

extern "C" void file_check_handler(ngx_event_t *ev)
{
    // Returning before the timer is added again ends the checks for good in a process that is
    // shutting down.
    if (ngx_exiting || ngx_quit || ngx_terminate) return;
    auto *cycle = static_cast<ngx_cycle_t *>(ev->data);
    ngx_http_jorvane_main_conf_t *mcf = ngx_http_jorvane_cycle_main_conf(cycle);
    if (mcf == nullptr) return;
    if (rebuilder() && !shm_dir_cleaned) {
        shm_dir_cleaned = true;
        if (mcf->shm_dir.len != 0) jorvane_clean_shm_dir(cycle->log, &mcf->shm_dir);
    }
    if (jorvane_file_stat_scan(cycle->log) != 0) {
        // Rebuilding comes before attaching, and the changed flags are cleared after both, because
        // each round decides by them.
        if (rebuilder()) jorvane_contexts_reload(cycle, false);
        if (attacher()) jorvane_contexts_reload(cycle, true);
        jorvane_file_stat_clear_changed();
    }
    // Ageing runs on every tick, whether or not the scan found a change.
    if (rebuilder() && mcf->shm_dir.len != 0) jorvane_age_shm_dir(cycle->log, &mcf->shm_dir);
    // nginx timers fire once, so each tick arms the next; the interval counts from the end of this
    // work.
    ngx_add_timer(ev, mcf->file_check_interval);
}

}  // namespace

void jorvane_contexts_reload(ngx_cycle_t *cycle, bool attach)
{
    ngx_http_jorvane_main_conf_t *mcf = ngx_http_jorvane_cycle_main_conf(cycle);
    if (mcf == nullptr || mcf->contexts == nullptr) return;
    auto **c = static_cast<jorvane_context_t **>(mcf->contexts->elts);
    for (ngx_uint_t i = 0; i < mcf->contexts->nelts; i++) {
        if (attach) {
            attach_context(cycle, c[i]);
        } else {
            rebuild_context(cycle, mcf, c[i]);
        }
    }
}

void jorvane_file_check_timer_start(ngx_cycle_t *cycle)
{
    ngx_http_jorvane_main_conf_t *mcf = ngx_http_jorvane_cycle_main_conf(cycle);
    // A second call while the timer is pending changes nothing.
    if (mcf == nullptr || mcf->file_check_interval == 0 || check_event.timer_set) return;
    check_event.handler = file_check_handler;
    check_event.data = cycle;
    check_event.log = cycle->log;
    check_event.cancelable = 1;  // never holds up a graceful exit
    const ngx_msec_t first = rebuilder() ? 0 : mcf->file_check_interval;
    ngx_log_debug3(NGX_LOG_DEBUG_EVENT, cycle->log, 0, "event timer add: %d: %M:%M", -1, first,
                   ngx_current_msec + first);
    ngx_add_timer(&check_event, first);
}

// Starting the timer from this callback puts it in the process that runs the cache manager. The
// returned value tells nginx how many milliseconds to wait before calling again.
extern "C" ngx_msec_t jorvane_cache_manager(void *data)
{
    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, ngx_cycle->log, 0, "jorvane: cache manager!");
    if (!manager_started) {
        manager_started = true;
        jorvane_file_check_timer_start(const_cast<ngx_cycle_t *>(ngx_cycle));
    }
    return kManagerRecall;
}
