// Worker slots and fatal signals of the module's processes: the zone
// jorvane_worker with the slot table, its lock file (made by the master,
// inherited by every process nginx forks), a worker's slot and its stall
// mark, the stalled-worker list of the status page, and the handler that
// counts fatal signals before the process dies as it would have.
#include "jorvane_request.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "jorvane_slots_core.h"
#include "jorvane_worker.h"

namespace {

// Gives each worker a slot in a shared-memory table, through which other processes can tell when
// it is stuck, and counts fatal signals. The zone is declared at configuration time, the lock
// file's descriptor is then stored in the table, and process start takes a slot that stall marks
// write to and process exit frees. own_slot and own_index record this process's slot. With no
// table or no lock file no slot is taken, and marks and exit then do nothing. The signal handler
// is installed before the slot is taken, and in processes that are not workers too.
ngx_str_t zone_name = ngx_string("jorvane_worker");
constexpr size_t kWorkerZoneSize = 65568;

// Set together with own_index once a slot is taken and cleared together with it; null means this
// process holds none.
jorvane_worker_slot_t *own_slot;
int own_index = -1;

jorvane_worker_table_t *table(ngx_cycle_t *cycle)
{
    // The table is found through the given cycle's own configuration, so the caller's choice of
    // cycle decides which zone record is used.
    ngx_http_jorvane_main_conf_t *mcf = ngx_http_jorvane_cycle_main_conf(cycle);
    if (mcf == nullptr || mcf->worker_zone == nullptr) return nullptr;
    return static_cast<jorvane_worker_table_t *>(mcf->worker_zone->data);
}

extern "C" ngx_int_t worker_zone_init(ngx_shm_zone_t *zone, void *data)
{
    // On a reload nginx passes the old zone's data here. Keeping the pointer keeps the slots of
    // workers still running and the lock file's descriptor.
    if (data != nullptr) {
        zone->data = data;  // the previous configuration's table
        return NGX_OK;
    }
    auto *pool = reinterpret_cast<ngx_slab_pool_t *>(zone->shm.addr);
    auto *t = static_cast<jorvane_worker_table_t *>(ngx_slab_alloc(pool, sizeof(jorvane_worker_table_t)));
    if (t == nullptr) return NGX_ERROR;
    jorvane_worker_table_init(t);
    zone->data = t;
    return NGX_OK;
}

void log_slot_error(ngx_log_t *log, const jorvane_slot_error_t &e, int fd)
{
    // For F_SETLKW the errno goes to nginx, which appends its text. Other operations pass 0 and
    // print the text themselves, so an F_SETLK failure on byte 3 begins "jorvane: F_SETLK(F_UNLCK,
    // 3): ".
    if (std::strcmp(e.op, "F_SETLKW") == 0) {
        ngx_log_error(NGX_LOG_ERR, log, e.err, "jorvane: F_SETLKW(%d, F_WRLCK, %O)", fd, e.byte);
    } else {
        ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: %s(%s%O): %s", e.op,
                      std::strcmp(e.op, "F_SETLK") == 0 ? "F_UNLCK, " : "", e.byte, strerror(e.err));
    }
}

uint64_t coarse_now()
{
    // A monotonic clock is not moved by changes of the wall time, and its readings can be compared
    // between processes of one machine.
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

// ---- fatal signals --------------------------------------------------------

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE};
constexpr size_t kFatalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
// Entry i belongs to kFatalSignals[i] and counts only when previous_set[i] is true.
struct sigaction previous[kFatalCount];
bool previous_set[kFatalCount];
int log_fd = -1;

// Async-signal-safe: write(2) of a text built by hand.
void say(const char *text, int sig, const char *after = "")
{
    if (log_fd < 0) return;
    // The text takes at most 48 bytes and the number at most 10. The suffix stops at index 95,
    // which leaves the last byte for the line feed.
    char buf[96];
    size_t n = 0;
    for (const char *p = text; *p != '\0' && n < 48; p++) buf[n++] = *p;
    char digits[12];
    size_t d = 0;
    unsigned v = static_cast<unsigned>(sig);
    // Digits come out lowest first, 15 as '5' then '1', and are copied backwards below. The do
    // loop still prints one digit for 0.
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (d > 0) buf[n++] = digits[--d];
    for (const char *p = after; *p != '\0' && n < sizeof buf - 1; p++) buf[n++] = *p;
    buf[n++] = '\n';
    ssize_t rc = write(log_fd, buf, n);
    (void)rc;
}

extern "C" void fatal_signal(int sig)
{
    // write and sigaction may change errno, which the interrupted code could still be about to
    // read.
    const int saved = errno;
    say("jorvane: got fatal signal ", sig);
    for (size_t i = 0; i < kFatalCount; i++) {
        if (kFatalSignals[i] != sig || !previous_set[i]) continue;
        // The former action must be back before raise, or the signal would enter this handler
        // again. The signal is blocked while the handler runs, so the raised one is delivered
        // after the return.
        if (sigaction(sig, &previous[i], nullptr) == 0) {
            ngx_http_jorvane_status_segfault_inc();
            raise(sig);
        } else {
            // No raise here: this handler is still installed and would only run again.
            say("jorvane: sigaction(", sig, ") failed");
            ngx_http_jorvane_status_segfault_inc();
        }
        errno = saved;
        return;
    }
    ngx_http_jorvane_status_segfault_inc();
    errno = saved;
}

ngx_int_t install_fatal_handlers(ngx_cycle_t *cycle)
{
    log_fd = cycle->log != nullptr && cycle->log->file != nullptr ? cycle->log->file->fd : -1;
    for (size_t i = 0; i < kFatalCount; i++) {
        struct sigaction sa{};
        sa.sa_handler = fatal_signal;
        sigemptyset(&sa.sa_mask);
        // The same call installs the handler and saves the former action. Run this once per
        // process, since a second run would save fatal_signal itself as the action to restore.
        if (sigaction(kFatalSignals[i], &sa, &previous[i]) != 0) {
            ngx_log_error(NGX_LOG_EMERG, cycle->log, ngx_errno, "sigaction(%d) failed", kFatalSignals[i]);
            return NGX_ERROR;
        }
        previous_set[i] = true;
    }
    return NGX_OK;
}

}  // namespace

ngx_int_t jorvane_worker_zone_conf(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf)
{
    mcf->worker_zone = ngx_shared_memory_add(cf, &zone_name, kWorkerZoneSize, &ngx_http_jorvane_module);
    if (mcf->worker_zone == nullptr) return NGX_ERROR;
    mcf->worker_zone->init = worker_zone_init;
    return NGX_OK;
}

void jorvane_worker_lock_file(ngx_cycle_t *cycle, const ngx_str_t *cache_path)
{
    jorvane_worker_table_t *t = table(cycle);
    // A descriptor already in the table is kept, so workers from before and after a reload lock
    // the same file. A configuration test creates nothing.
    if (t == nullptr || t->fd != -1 || cache_path->len == 0 || ngx_test_config) return;
    std::string path(reinterpret_cast<const char *>(cache_path->data), cache_path->len);
    path += "/jorvane_tmp_XXXXXX";
    // mkstemp replaces the X's in place, so path holds the real name afterwards.
    int fd = mkstemp(path.data());
    if (fd == -1) {
        ngx_log_error(NGX_LOG_ERR, cycle->log, ngx_errno, "jorvane: cannot create the worker lock file %s",
                      path.c_str());
        return;
    }
    // Without a name the file lives on through its open descriptors and vanishes when the last one
    // closes.
    unlink(path.c_str());
    if (ftruncate(fd, JV_SLOT_LOCK_FILE_SIZE) != 0) {
        ngx_log_error(NGX_LOG_ERR, cycle->log, ngx_errno, "jorvane: cannot extend the worker lock file");
        close(fd);
        return;
    }
    // The number is shared, but it refers to this file only in processes that inherited the
    // descriptor.
    t->fd = fd;
}

void jorvane_worker_lock_file_close(ngx_cycle_t *cycle)
{
    jorvane_worker_table_t *t = table(cycle);
    if (t == nullptr || t->fd == -1) return;
    close(t->fd);
    // The -1 goes into the shared table, so workers started later take no slot.
    t->fd = -1;
}

ngx_int_t jorvane_worker_process_start(ngx_cycle_t *cycle, bool worker)
{
    if (install_fatal_handlers(cycle) != NGX_OK) return NGX_ERROR;
    jorvane_worker_table_t *t = table(cycle);
    if (!worker || t == nullptr || t->fd == -1) return NGX_OK;
    jorvane_slot_error_t e{};
    int slot = jorvane_slot_take(t, ngx_pid, &e);
    // A full table fails the start, whereas a missing table or lock file lets the worker run
    // without a slot.
    if (slot == JV_SLOT_NONE_FREE) {
        ngx_log_error(NGX_LOG_ERR, cycle->log, 0, "jorvane: no free worker slots");
        return NGX_ERROR;
    }
    if (slot < 0) {
        log_slot_error(cycle->log, e, t->fd);
        return NGX_ERROR;
    }
    own_index = slot;
    own_slot = &t->slots[slot];
    return NGX_OK;
}

void jorvane_worker_process_exit(ngx_cycle_t *cycle)
{
    jorvane_worker_table_t *t = table(cycle);
    if (t == nullptr || own_slot == nullptr) return;
    jorvane_slot_error_t e{};
    if (jorvane_slot_free(t, own_index, &e) != JV_SLOT_OK) log_slot_error(cycle->log, e, t->fd);
    own_slot = nullptr;
    own_index = -1;
}

void jorvane_worker_stall_mark(bool inside)
{
    // 0 is the mark for "not inside"; any other value is the second at which the worker went in.
    if (own_slot != nullptr) jorvane_slot_mark(own_slot, inside ? coarse_now() : 0);
}

void jorvane_worker_stall_mark_at(uint64_t seconds_ago)
{
    // With the clock at 500, seconds_ago of 30 stores 470. The subtraction is unsigned, so
    // seconds_ago must stay below the clock's value.
    if (own_slot != nullptr) jorvane_slot_mark(own_slot, coarse_now() - seconds_ago);
}

ngx_int_t jorvane_worker_stalled(ngx_log_t *log, time_t timeout, std::vector<jorvane_stalled_t> *out)
{
    jorvane_worker_table_t *t = table(const_cast<ngx_cycle_t *>(ngx_cycle));
    // Without a table or lock file the result is success and out is untouched, the same as when no
    // worker is stalled.
    if (t == nullptr || t->fd == -1) return NGX_OK;
    jorvane_slot_error_t e{};
    if (jorvane_slots_stalled(t, ngx_pid, coarse_now(), static_cast<uint64_t>(timeout), out, &e) != JV_SLOT_OK) {
        log_slot_error(log, e, t->fd);
        return NGX_ERROR;
    }
    return NGX_OK;
}
