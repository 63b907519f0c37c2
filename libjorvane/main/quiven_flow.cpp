// The flow: creation and release of the analysis state of one HTTP
// transaction, its time budget (limit, slice, chunk size, run timer), its
// blocked state, and the pending list of entries waiting for a run.
//
// Memory.  The flow's memory handle carries the handle's shared checker
// first and the flow's own second.  The record itself is allocated before
// the checkers are added (the own checker lives in it), so it is released
// after they are taken off again: every checker then ends where it stood
// before the flow.
//
// Time limit precedence (quiven_flow_timer_check):
//   1. the custom ruleset's time-limit record, when the request has one:
//      mode 2 or a zero limit switch limits off for the request; otherwise
//      its limit decides, and the flow's own is not looked at;
//   2. else the flow's own limit (quiven_flow_limit_time), once set.
// Totals pass a limit only when strictly greater.

#include <cstring>

#include "main/quiven_flow_int.h"
#include "misc/jorvane_msgpuck.h"
#include "tsdb/ts_settings.h"
#include "quiven_rules.h"
#include <msgpuck.h>

namespace {

// Builds the per-transaction record from a handle, measures the CPU and wall time its runs take,
// and tears everything down again. Creation hands the half-built record to a guard that calls
// quiven_flow_free on an early return, so the release path has to cope with members that were not
// set up yet. Time totals live in the flow; a run timer starts from them and writes them back at
// each update, which lets a limit span several runs. Budget and blocked settings are also written
// as msgpack tags, and answers that depend on the ruleset go through the rules object of the
// flow's layout.
constexpr long kNsecPerSec = 1000000000L;

// The lengths are written by hand and exclude the terminating zero, so a changed name needs its
// number changed too. The const_cast only satisfies quiven_str; the literals must not be written
// through it.
const quiven_str kTagTimeLimit{12, const_cast<char *>("__time_limit")};
const quiven_str kTagTimeslice{11, const_cast<char *>("__timeslice")};
const quiven_str kTagChunkSize{12, const_cast<char *>("__chunk_size")};
const quiven_str kTagBlocked{9, const_cast<char *>("__blocked")};

// Rounds up to whole 64-bit words: 64 bits take (64 + 63) / 64 = 1 word, 65 bits take 2. Zero bits
// succeed with no words at all, so a null pointer is an error only when the count is not zero.
int bitmap_alloc(quiven_flow *flow, quiven_bitmap *bm, uint32_t bits)
{
    bm->count = (bits + 63) / 64;
    bm->words = nullptr;
    if (bm->count == 0)
        return QUIVEN_RC_OK;
    bm->words = static_cast<uint64_t *>(quiven_mem_calloc(&flow->env, bm->count, sizeof(uint64_t)));
    return bm->words != nullptr ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
}

void bitmap_free(quiven_flow *flow, quiven_bitmap *bm)
{
    quiven_mem_free(flow->env.mem, bm->words);
    bm->words = nullptr;
    bm->count = 0;
}

// Element 0 of a table holds its number of entries. A missing table counts as empty, which gives
// it a bitmap without words.
uint32_t table_count(const uint32_t *table)
{
    return table != nullptr ? table[0] : 0;
}

// Step 7 of creation: the custom ruleset's layout.
int ts_layout_apply(quiven_flow *flow, const quiven_ts_layout &lay)
{
    flow->ts_version = static_cast<int32_t>(lay.format_version);
    // Older layouts need only the root node. Returning here leaves the active-set mode bit clear
    // and the three bitmaps without storage.
    if (lay.format_version < QUIVEN_TS_ACTIVE_SET_VERSION) {
        flow->selected_node = lay.root_node;
        return QUIVEN_RC_OK;
    }
    flow->mode |= QUIVEN_FM_ACTIVE_SET;
    flow->rule_table = lay.rule_table;
    flow->selector_table = lay.selector_table;
    flow->cond_root = lay.cond_root;
    flow->cond_table = lay.cond_table;
    // One bit per table entry. The chain stops at the first failure, and the bitmaps already
    // allocated are left for the guard in the allocation function to release.
    if (bitmap_alloc(flow, &flow->applied_rules, table_count(lay.rule_table)) != QUIVEN_RC_OK ||
        bitmap_alloc(flow, &flow->met_conditions, table_count(lay.cond_table)) != QUIVEN_RC_OK ||
        bitmap_alloc(flow, &flow->evaluated_selectors, table_count(lay.selector_table)) !=
            QUIVEN_RC_OK) {
        JLOG(flow->env.log, JLOG_ERR, "main", "memory allocation error for flow");
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

int tag_write_timespec(quiven_flow *flow, const quiven_str *name, const timespec *ts)
{
    // Worst case: one byte for the header of a two-element array and nine for each 64-bit integer.
    // A limit of 2 s 500000000 ns takes only 1 + 1 + 5 = 7 bytes.
    char buf[1 + 9 + 9];
    char *p = mp_encode_array(buf, 2);
    p = mp_encode_uint(p, static_cast<uint64_t>(ts->tv_sec));
    p = mp_encode_uint(p, static_cast<uint64_t>(ts->tv_nsec));
    quiven_str value{static_cast<uint64_t>(p - buf), buf};
    // The value points into this stack buffer, so the tag must be stored with the copy flag.
    // Whatever goes wrong is folded into one failure code.
    return quiven_flow_tag_upsert(flow, name, &value, QUIVEN_TAG_COPY_VALUE) == QUIVEN_RC_OK
               ? QUIVEN_RC_OK
               : QUIVEN_RC_FAIL;
}

// Adds now - start to a normalised total. With total 1.9 s, start 5.8 s and now 7.1 s, the raw
// difference is 2 s and -700 ms, borrowed to 1 s and 300 ms; the sum of 2 s and 1200 ms carries to
// 3.2 s. One borrow and one carry are enough, because every nanosecond part is below one second.
void ts_add_diff(timespec *total, const timespec &now, const timespec &start)
{
    long sec = now.tv_sec - start.tv_sec;
    long nsec = now.tv_nsec - start.tv_nsec;
    if (nsec < 0) {
        nsec += kNsecPerSec;
        sec--;
    }
    total->tv_sec += sec;
    total->tv_nsec += nsec;
    if (total->tv_nsec >= kNsecPerSec) {
        total->tv_nsec -= kNsecPerSec;
        total->tv_sec++;
    }
}

// The nanosecond part of the result is never negative, even when the difference is: 1.2 s - 2.5 s
// gives -2 s and 700 ms. This form is what ts_greater needs to compare correctly.
timespec ts_sub(const timespec &a, const timespec &b)
{
    timespec d{a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
    if (d.tv_nsec < 0) {
        d.tv_nsec += kNsecPerSec;
        d.tv_sec--;
    }
    return d;
}

// a > b
bool ts_greater(const timespec &a, int64_t sec, int64_t nsec)
{
    // Nanoseconds decide only between equal seconds, which holds only if both sides are
    // normalised. Equal times give false.
    if (a.tv_sec != sec)
        return a.tv_sec > sec;
    return a.tv_nsec > nsec;
}

bool response_phase(const quiven_flow *flow)
{
    return (flow->mode & QUIVEN_FM_RESPONSE_PHASE) != 0;
}

// The ruleset's time-limit record that applies to the request, or null.
const quiven_ts_time_limit *ts_time_limit(const quiven_flow *flow)
{
    return quiven_flow_rules(flow).time_limit(quiven_flow_selected_rules(flow));
}

// Consulted only where the flow's own limit was passed: if true, the run still stops, but no
// attack is recorded.
bool ts_quiet_overlimit(const quiven_flow *flow)
{
    return quiven_flow_rules(flow).quiet_overlimit(quiven_flow_selected_rules(flow));
}

void entry_phases_set(quiven_entry *entry, uint32_t phases)
{
    // OR-ing keeps the phases requested earlier; the mask drops stray bits before the shift so
    // that they cannot spill into others.
    entry->phases |= static_cast<uint8_t>((phases & QUIVEN_PHASE_ALL) << QUIVEN_EP_PHASE_SHIFT);
}

}  // namespace

// ---- creation and release -----------------------------------------------------------

QUIVEN_EXPORT quiven_flow *quiven_flow_alloc_with_mem_allocator(quiven_handle *handle,
                                                                uint32_t allocator,
                                                                uint64_t mem_limit, jlog *log)
{
    if (handle == nullptr || log == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return nullptr;
    }
    quiven_ts_layout lay{};
    bool has_ts = quiven_ts_layout_get(handle, &lay);
    // In automatic mode only a ruleset with the active-set layout gets a private heap. An explicit
    // request gets one whatever the ruleset, and other values take the ordinary handle.
    bool private_heap = allocator == QUIVEN_FLOW_ALLOC_PRIVATE ||
                        (allocator == QUIVEN_FLOW_ALLOC_AUTO && has_ts &&
                         lay.format_version >= QUIVEN_TS_ACTIVE_SET_VERSION);
    quiven_mem_handle *mem =
        private_heap ? quiven_mem_handle_alloc_with_allocator() : quiven_mem_handle_alloc();
    if (mem == nullptr) {
        JLOG(log, JLOG_ERR, "main", "cannot allocate mem handler for flow");
        return nullptr;
    }
    // The entries' small states come and go by the thousand: the flow keeps
    // released small blocks for its next ones (without, it works the same).
    (void)quiven_mem_handle_cache_blocks(mem);
    quiven_env env{log, mem};
    auto *flow = static_cast<quiven_flow *>(quiven_mem_calloc(&env, 1, sizeof(quiven_flow)));
    // The guard does not exist yet, so the memory handle has to be dropped by hand here.
    if (flow == nullptr) {
        JLOG(log, JLOG_ERR, "main", "memory allocation error for flow");
        quiven_mem_handle_unref(mem);
        return nullptr;
    }
    flow->env = env;
    flow->ts_heap = handle->heap;
    flow->next_entry_id = 1;
    flow->next_group_id = 1;
    flow->header_limit = UINT64_MAX;
    // Until the handle is referenced (step 8) quiven_flow_free must not
    // drop a reference: it only does so for a stored handle.
    struct failed_flow {
        quiven_flow *f;
        // Fires on each early return below and frees whatever has been built so far. Success
        // disarms it by clearing f just before the flow is handed out.
        ~failed_flow()
        {
            if (f != nullptr)
                quiven_flow_free(f);
        }
    } guard{flow};

    // A limit of 0 means unlimited. The checker is registered by its address inside the record, so
    // the record must not move while the memory handle is in use.
    flow->checker = {0, 0, mem_limit != 0 ? mem_limit : QUIVEN_MEM_NO_LIMIT};
    if (quiven_handle_mem_checker_add(handle, &flow->env) != 0 ||
        quiven_mem_add_checker(&flow->env, &flow->checker) != 0) {
        JLOG(log, JLOG_ERR, "main", "cannot add mem checker for flow");
        return nullptr;
    }
    flow->active_set = quiven_active_set_alloc(&flow->env);
    if (flow->active_set == nullptr) {
        JLOG(log, JLOG_ERR, "main", "memory allocation error for flow");
        return nullptr;
    }
    flow->mode |= QUIVEN_FM_CREATED;
    flow->pending = nullptr;
    flow->req = nullptr;
    quiven_flow_tag_clear(flow);
    // Runs while flow->handle is still null, so a failure here releases the bitmaps without
    // dropping a handle reference that was never taken.
    if (has_ts && ts_layout_apply(flow, lay) != QUIVEN_RC_OK)
        return nullptr;
    quiven_handle_ref(handle);
    flow->handle = handle;
    flow->state &= static_cast<uint8_t>(~QUIVEN_FS_TS_SELECTED);

    if (quiven_vec_init(&flow->env, &flow->groups, 0, sizeof(quiven_gattack *)) != 0)
        return nullptr;
    // Must come after flow->handle is stored: quiven_flow_free reads the module count through the
    // handle whenever module_ctx is set. With no modules the pointer stays null and that step is
    // skipped.
    if (handle->module_count != 0) {
        flow->module_ctx =
            static_cast<void **>(quiven_mem_calloc(&flow->env, handle->module_count, sizeof(void *)));
        if (flow->module_ctx == nullptr) {
            JLOG(log, JLOG_ERR, "main", "Cannot allocate modules storage");
            return nullptr;
        }
    }
    if (quiven_ptrset_init(flow->env.mem, &flow->disabling) != 0) {
        JLOG(log, JLOG_ERR, "main", "cannot initialize disabling_subs cache");
        return nullptr;
    }
    if (quiven_vector_init(&flow->env, &flow->leaf_path, 8) != 0 ||
        quiven_vector_init(&flow->env, &flow->credentials, 1) != 0 ||
        quiven_vector_init(&flow->env, &flow->flagged, 2) != 0 ||
        quiven_arraymap_init(&flow->env, &flow->sessions, 4) != 0) {
        JLOG(log, JLOG_ERR, "main", "memory allocation error for flow");
        return nullptr;
    }
    // The callbacks run in list order, once the containers above are ready for use. The first
    // nonzero result ends creation and the guard frees the flow.
    for (const quiven_handler *h = handle->handlers.flow_init.head; h != nullptr; h = h->next)
        if (h->callback.flow_init(flow, handle) != 0)
            return nullptr;
    if (quiven_flow_tags_init(flow) != QUIVEN_RC_OK)
        return nullptr;
    guard.f = nullptr;
    return flow;
}

QUIVEN_EXPORT quiven_flow *quiven_flow_alloc(quiven_handle *handle, uint64_t mem_limit, jlog *log)
{
    return quiven_flow_alloc_with_mem_allocator(handle, QUIVEN_FLOW_ALLOC_AUTO, mem_limit, log);
}

// Accepts null and flows whose creation stopped halfway. The freeing bit is set before anything is
// released, so code called from here can tell through quiven_flow_freeing that the flow is going
// away.
QUIVEN_EXPORT void quiven_flow_free(quiven_flow *flow)
{
    if (flow == nullptr)
        return;
    quiven_mem_handle *mem = flow->env.mem;
    // The handle keeps caching: what the flow releases now serves the next
    // flow of this thread (quiven_mem_handle_unref passes it on).
    flow->mode |= QUIVEN_FM_FREEING;
    // Module contexts go first, while the request, tags and groups still exist. The count comes
    // from the handle, which is one reason its reference is held until the end.
    if (flow->module_ctx != nullptr) {
        quiven_module_flow_ctxs_release(flow->module_ctx, flow->handle->module_count, &flow->env,
                                        quiven_module_registry);
        quiven_mem_free(mem, flow->module_ctx);
        flow->module_ctx = nullptr;
    }
    quiven_ptr_vector_free(&flow->env, &flow->leaf_path);
    quiven_ptr_vector_free(&flow->env, &flow->credentials);
    quiven_vector_deinit(mem, &flow->flagged);
    quiven_sessions_free(mem, &flow->sessions);
    if (flow->req != nullptr) {
        quiven_http_req_destroy(flow, flow->req);
        flow->req = nullptr;
    }
    quiven_gattack_flow_free_all(flow);
    quiven_vec_deinit(mem, &flow->groups);
    quiven_ptrset_deinit(mem, &flow->disabling);
    quiven_flow_chunk_groups_free(flow);
    quiven_flow_tag_free_all(flow);
    if (flow->active_set != nullptr)
        quiven_active_set_free(&flow->env, flow->active_set);
    bitmap_free(flow, &flow->applied_rules);
    bitmap_free(flow, &flow->met_conditions);
    bitmap_free(flow, &flow->evaluated_selectors);
    // Both are copied out now because the record holding them is freed before their last use.
    quiven_handle *handle = flow->handle;
    jlog *log = flow->env.log;
    // Every entry went with the request: the record slabs can go.
    quiven_entry_pool_release(mem, &flow->pool);
    // The record was allocated before the checkers were added: take them
    // off so that releasing it charges back nothing it was not charged.
    mem->count = 0;
    quiven_mem_free(mem, flow);
    // The order matters: the record lives in this memory handle, so it is freed first, and the
    // flow's handle goes last because its shared checker was attached to the same memory handle.
    quiven_mem_handle_unref(mem);
    if (handle != nullptr)
        quiven_handle_unref(handle, log);
}

bool quiven_flow_freeing(const quiven_flow *flow)
{
    return (flow->mode & QUIVEN_FM_FREEING) != 0;
}

// Frees the groups before the array that points to them, then resets the whole struct so that a
// later call finds a count of 0 and no stale pointers.
void quiven_flow_chunk_groups_free(quiven_flow *flow)
{
    for (uint64_t i = 0; i < flow->chunk_groups.count; i++)
        quiven_mem_free(flow->env.mem, flow->chunk_groups.items[i]);
    quiven_mem_free(flow->env.mem, flow->chunk_groups.items);
    flow->chunk_groups = quiven_chunk_groups{};
}

// ---- time budget ----------------------------------------------------------------

QUIVEN_EXPORT int quiven_flow_limit_time(quiven_flow *flow, const struct timespec *limit)
{
    // The flag, not the value, says that a limit exists. A zero limit set here is therefore real
    // and is passed by the first nanosecond of CPU time, unlike a zero limit in a ruleset record,
    // which switches limits off.
    flow->time_limit = *limit;
    flow->state |= QUIVEN_FS_TIME_LIMIT;
    // The default chunk size applies only if the caller chose none, so this call and
    // quiven_flow_chunk_size_set can come in either order.
    if (!(flow->state & QUIVEN_FS_CHUNK_SIZE))
        flow->chunk_size = QUIVEN_FLOW_DEFAULT_CHUNK;
    // A failed tag write is reported, but the limit stored above stays in force.
    return tag_write_timespec(flow, &kTagTimeLimit, limit);
}

QUIVEN_EXPORT int quiven_flow_timeslice_set(quiven_flow *flow, const struct timespec *slice)
{
    flow->time_slice = *slice;
    flow->state |= QUIVEN_FS_TIME_SLICE;
    if (!(flow->state & QUIVEN_FS_CHUNK_SIZE))
        flow->chunk_size = QUIVEN_FLOW_DEFAULT_CHUNK;
    return tag_write_timespec(flow, &kTagTimeslice, slice);
}

QUIVEN_EXPORT int quiven_flow_timeslice_start(quiven_flow *flow)
{
    // Marks the start of a slice in CPU time of the calling thread. Call it for each slice on the
    // thread that does the work, since a reading from another thread's clock cannot be compared
    // with it.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &flow->slice_start);
    return QUIVEN_RC_OK;
}

QUIVEN_EXPORT int quiven_flow_chunk_size_set(quiven_flow *flow, uint64_t bytes)
{
    // Marks the size as chosen, so that setting a limit or slice later does not replace it with
    // the default.
    flow->state |= QUIVEN_FS_CHUNK_SIZE;
    flow->chunk_size = bytes;
    // Nine bytes hold the largest msgpack unsigned integer; 4096, for example, takes three.
    char buf[9];
    char *end = mp_encode_uint(buf, bytes);
    quiven_str value{static_cast<uint64_t>(end - buf), buf};
    return quiven_flow_tag_upsert(flow, &kTagChunkSize, &value, QUIVEN_TAG_COPY_VALUE) ==
                   QUIVEN_RC_OK
               ? QUIVEN_RC_OK
               : QUIVEN_RC_FAIL;
}

QUIVEN_EXPORT int quiven_flow_set_header_limit(quiven_flow *flow, uint64_t bytes)
{
    flow->header_limit = bytes;
    return QUIVEN_RC_OK;
}

int quiven_flow_timer_start(quiven_flow *flow, quiven_flow_timer *timer)
{
    *timer = quiven_flow_timer{};
    // Wall time is kept only for reporting; slices and limits are judged on thread CPU time, so
    // time spent waiting does not use up the budget.
    clock_gettime(CLOCK_MONOTONIC_RAW, &timer->mono_start);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &timer->cpu_start);
    // Starting from the flow's totals rather than zero makes the limit cover all runs of the
    // transaction together.
    timer->mono_total = flow->mono_total;
    timer->cpu_total = flow->cpu_total;
    return QUIVEN_RC_OK;
}

int quiven_flow_overlimit_attack(quiven_flow *flow)
{
    quiven_http_req *req = flow->req;
    // Without a request there is nothing to attach the attack to. The state bit stays clear, so a
    // later call with a request still records it.
    if (req == nullptr)
        return QUIVEN_RC_OK;
    // The attack is added once per flow; later calls only set its mask bit again in case it was
    // cleared in between.
    if (flow->state & QUIVEN_FS_OVERLIMIT_ATTACK) {
        req->units.mask |= UINT64_C(1) << QUIVEN_ATTACK_OVERLIMIT_RES;
        return QUIVEN_RC_OK;
    }
    // The state bit is set only after the add succeeds, so a failed add is tried again on the next
    // call.
    if (quiven_vuln_add_attack(&flow->env, &req->units, QUIVEN_ATTACK_OVERLIMIT_RES, 1, true) != 0)
        return QUIVEN_RC_FAIL;
    flow->state |= QUIVEN_FS_OVERLIMIT_ATTACK;
    return QUIVEN_RC_OK;
}

timespec quiven_flow_timer_update(quiven_flow *flow, quiven_flow_timer *timer)
{
    timespec cpu_now;
    timespec mono_now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_now);
    clock_gettime(CLOCK_MONOTONIC_RAW, &mono_now);
    ts_add_diff(&timer->cpu_total, cpu_now, timer->cpu_start);
    ts_add_diff(&timer->mono_total, mono_now, timer->mono_start);
    // Moving the start points forward counts each interval once: updates 10 ms and 25 ms after the
    // start add 10 ms and then 15 ms.
    timer->cpu_start = cpu_now;
    timer->mono_start = mono_now;
    flow->cpu_total = timer->cpu_total;
    flow->mono_total = timer->mono_total;
    // Returned so that the slice check uses the same instant as the totals.
    return cpu_now;
}

// Tells whether checking the timer can have any effect. A ruleset record counts even if its mode
// or zero limit switches limits off; quiven_flow_timer_check sorts that out.
bool quiven_flow_timer_limited(const quiven_flow *flow)
{
    return (flow->state & (QUIVEN_FS_TIME_LIMIT | QUIVEN_FS_TIME_SLICE | QUIVEN_FS_OVERLIMIT)) != 0 ||
           ts_time_limit(flow) != nullptr;
}

bool quiven_flow_timer_limited_memo(const quiven_flow *flow, quiven_flow_limit_memo *memo)
{
    // The state bits are tested on each call and kept out of the memo, since they can change while
    // the selected rules stay the same.
    if ((flow->state & (QUIVEN_FS_TIME_LIMIT | QUIVEN_FS_TIME_SLICE | QUIVEN_FS_OVERLIMIT)) != 0)
        return true;
    // Only the first layout's lookup is remembered; other layouts are asked afresh each time.
    if (&quiven_flow_rules(flow) != &quiven_first_layout_rules)
        return ts_time_limit(flow) != nullptr;
    const quiven_selected_rules r = quiven_flow_selected_rules(flow);
    // All four fields of the selection form the key. A difference in one of them, or a memo not
    // yet filled, repeats the lookup and replaces the whole memo.
    if (!memo->valid || memo->heap != r.heap || memo->node != r.node || memo->selected != r.selected ||
        memo->in_request != r.in_request) {
        *memo = quiven_flow_limit_memo{r.heap, r.node, r.selected, r.in_request, true,
                                       quiven_first_layout_rules.time_limit(r) != nullptr};
    }
    return memo->limited;
}

// Brings the totals up to date, then judges the slice and after it the limit. A passed limit
// outranks a finished slice: it returns the attack code, or failure if the attack could not be
// recorded, while the slice result comes back only if no limit stopped the run.
int quiven_flow_timer_check(quiven_flow *flow, quiven_flow_timer *timer)
{
    timespec cpu_now = quiven_flow_timer_update(flow, timer);

    int r = QUIVEN_RC_OK;
    if (flow->state & QUIVEN_FS_TIME_SLICE) {
        timespec used = ts_sub(cpu_now, flow->slice_start);
        // The comparison is turned round, so a slice is over as soon as it is fully used: 10 ms
        // used of 10 ms ends it, whereas a total of exactly 10 ms does not pass a 10 ms limit.
        if (!ts_greater(flow->time_slice, used.tv_sec, used.tv_nsec))
            r = QUIVEN_RC_SLICE;
    }
    const timespec &total = timer->cpu_total;
    if (const quiven_ts_time_limit *rec = ts_time_limit(flow)) {
        // Returns r rather than plain success, so a finished slice is still reported when the
        // ruleset switches limits off.
        if (rec->mode == QUIVEN_TS_TIME_LIMIT_NONE || (rec->sec == 0 && rec->nsec == 0))
            return r;
        // The overlimit bit is not consulted on this path: the total is compared anew with
        // whatever record applies now.
        if (!ts_greater(total, rec->sec, rec->nsec))
            return r;
        // In the response phase the run still stops, but no attack is added to the request.
        if (!response_phase(flow) && quiven_flow_overlimit_attack(flow) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        flow->state |= QUIVEN_FS_OVERLIMIT;
        // Monitoring mode adds this attack's bit to the request's monitoring mask; the return
        // value is the same as in the other modes.
        if (rec->mode == QUIVEN_TS_TIME_LIMIT_MONITOR && flow->req != nullptr)
            flow->req->monitoring_mask |= UINT64_C(1) << QUIVEN_ATTACK_OVERLIMIT_RES;
        return QUIVEN_RC_ATTACK;
    }
    if (!(flow->state & QUIVEN_FS_TIME_LIMIT))
        return r;
    // Once the flow's own limit has been passed the result sticks: raising the limit afterwards
    // does not let the flow continue.
    if (!(flow->state & QUIVEN_FS_OVERLIMIT) &&
        !ts_greater(total, flow->time_limit.tv_sec, flow->time_limit.tv_nsec))
        return r;
    flow->state |= QUIVEN_FS_OVERLIMIT;
    if (ts_quiet_overlimit(flow) || response_phase(flow))
        return QUIVEN_RC_ATTACK;
    if (quiven_flow_overlimit_attack(flow) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_ATTACK;
}

// ---- blocked state ---------------------------------------------------------------------

QUIVEN_EXPORT int quiven_flow_set_blocked(quiven_flow *flow, int state)
{
    // The one-byte msgpack encodings of true and false.
    static const char kTrue[1] = {'\xc3'};
    static const char kFalse[1] = {'\xc2'};
    // The attack code stores true, success stores false, and absent removes the tag, so the flow
    // goes back to having no blocked state. Other values are refused without touching the tag.
    switch (state) {
    case QUIVEN_RC_ATTACK:
    case QUIVEN_RC_OK: {
        quiven_str value{1, const_cast<char *>(state == QUIVEN_RC_ATTACK ? kTrue : kFalse)};
        return quiven_flow_tag_upsert(flow, &kTagBlocked, &value, QUIVEN_TAG_COPY_VALUE) ==
                       QUIVEN_RC_OK
                   ? QUIVEN_RC_OK
                   : QUIVEN_RC_FAIL;
    }
    case QUIVEN_RC_ABSENT: {
        int r = quiven_flow_tag_del(flow, &kTagBlocked);
        // Removing a tag that was not there counts as success, which makes the reset repeatable.
        return r == QUIVEN_RC_OK || r == QUIVEN_RC_ABSENT ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
    }
    default:
        JLOG(flow->env.log, JLOG_ERR, "main", "The blocked state has invalid format");
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return QUIVEN_RC_FAIL;
    }
}

QUIVEN_EXPORT int quiven_flow_get_blocked(quiven_flow *flow)
{
    quiven_str value{};
    // A failed lookup of whatever kind reads as absent, not as an error.
    if (quiven_flow_tag_get(flow, &kTagBlocked, &value, nullptr) != QUIVEN_RC_OK)
        return QUIVEN_RC_ABSENT;
    // Compared as unsigned because plain char may be signed, in which case 0xc3 would read as -61
    // and never match.
    if (value.len == 1 && static_cast<uint8_t>(value.data[0]) == 0xc3)
        return QUIVEN_RC_ATTACK;
    if (value.len == 1 && static_cast<uint8_t>(value.data[0]) == 0xc2)
        return QUIVEN_RC_OK;
    JLOG(flow->env.log, JLOG_ERR, "main", "The current blocked state has invalid format");
    quiven_set_last_error(QUIVEN_ERR_BADARGS);
    return QUIVEN_RC_FAIL;
}

// ---- state and getters -----------------------------------------------------------------

QUIVEN_EXPORT bool quiven_flow_use_active_set(const quiven_flow *flow)
{
    return (flow->mode & QUIVEN_FM_ACTIVE_SET) != 0;
}

QUIVEN_EXPORT bool quiven_flow_ts_isset(const quiven_flow *flow)
{
    return (flow->state & QUIVEN_FS_TS_SELECTED) != 0 || (flow->mode & QUIVEN_FM_ACTIVE_SET) != 0;
}

QUIVEN_EXPORT bool quiven_flow_time_overlimit(const quiven_flow *flow)
{
    return (flow->state & QUIVEN_FS_OVERLIMIT) != 0;
}

// Either pointer may be null. The values date from the last timer update, so time spent since then
// is not included.
QUIVEN_EXPORT int quiven_flow_time_elapsed_get(const quiven_flow *flow, struct timespec *cpu,
                                               struct timespec *mono)
{
    if (cpu != nullptr)
        *cpu = flow->cpu_total;
    if (mono != nullptr)
        *mono = flow->mono_total;
    return QUIVEN_RC_OK;
}

QUIVEN_EXPORT quiven_http_req *quiven_flow_req_get(const quiven_flow *flow)
{
    return flow->req;
}

QUIVEN_EXPORT quiven_handle *quiven_flow_handle_get(const quiven_flow *flow)
{
    return flow->handle;
}

QUIVEN_EXPORT quiven_env *quiven_flow_get_env(quiven_flow *flow)
{
    return &flow->env;
}

QUIVEN_EXPORT quiven_mem_handle *quiven_flow_get_mem_handle(const quiven_flow *flow)
{
    return flow->env.mem;
}

QUIVEN_EXPORT uint64_t quiven_flow_mem_allocated(const quiven_flow *flow)
{
    // Taken from the flow's own checker, which was added after the record was allocated, so the
    // record itself is not counted.
    return flow->checker.allocated;
}

QUIVEN_EXPORT uint64_t quiven_flow_mem_allocated_max(const quiven_flow *flow)
{
    return flow->checker.allocated_max;
}

QUIVEN_EXPORT uint64_t quiven_flow_req_body_unprocessed_offset(const quiven_flow *flow)
{
    // 0 is returned for no request, no body entry and a body not yet scanned alike; callers cannot
    // tell these apart.
    if (flow->req == nullptr)
        return 0;
    const quiven_entry *body = quiven_http_part_entry(flow->req, QUIVEN_PART_BODY);
    return body != nullptr ? body->scan_pos.pos : 0;
}

QUIVEN_EXPORT const void *quiven_flow_response_headers_get(quiven_flow *flow)
{
    return quiven_flow_rules(flow).response_headers(quiven_flow_selected_rules(flow), &flow->env);
}

// ---- header-instruction accessors -------------------------------------------------------
//
// The web-server module calls these with what quiven_flow_response_headers_get
// gave it: the rules of the flow's layout say how many instructions it holds
// and where each is.  They never fail; offsets that leave the heap read as
// none.

namespace {

// The heap string at off in the flow's ruleset heap, as handed out.
const uint64_t *heap_string(const quiven_flow *flow, int64_t off)
{
    uint64_t len = 0;
    // The lookup serves only to validate the offset. What is handed out is the address of the
    // string's heap record at that offset, not the character pointer the lookup returns.
    if (flow->ts_heap == nullptr || quiven_heap_str_at(flow->ts_heap, off, &len) == nullptr)
        return nullptr;
    return reinterpret_cast<const uint64_t *>(flow->ts_heap->base + off);
}

const quiven_ts_header *header_of(const void *header)
{
    return static_cast<const quiven_ts_header *>(header);
}

}  // namespace

QUIVEN_EXPORT uint32_t quiven_ts_headers_size(const quiven_flow *flow, const void *headers)
{
    return quiven_flow_rules(flow).response_header_count(quiven_flow_selected_rules(flow), headers);
}

QUIVEN_EXPORT const void *quiven_ts_header_get(const quiven_flow *flow, const void *headers,
                                               uint32_t index)
{
    return quiven_flow_rules(flow).response_header_at(quiven_flow_selected_rules(flow), headers, index);
}

QUIVEN_EXPORT uint8_t quiven_ts_header_action(const quiven_flow *, const void *header)
{
    return header_of(header)->action;
}

QUIVEN_EXPORT const uint64_t *quiven_ts_header_name(const quiven_flow *flow, const void *header)
{
    return heap_string(flow, header_of(header)->name);
}

QUIVEN_EXPORT const uint64_t *quiven_ts_header_name_locase(const quiven_flow *flow,
                                                           const void *header)
{
    return heap_string(flow, header_of(header)->name_locase);
}

QUIVEN_EXPORT const uint64_t *quiven_ts_header_value(const quiven_flow *flow, const void *header)
{
    const quiven_ts_header *h = header_of(header);
    // A remove instruction has no value to give, so its value offset is not looked at.
    return h->action == TS_HEADER_REMOVE ? nullptr : heap_string(flow, h->value);
}

const quiven_rspfull_settings *quiven_flow_rspfull_settings_get(quiven_flow *flow)
{
    // The flow lends its own rspfull field to the lookup, so do not keep the result beyond the
    // flow's life.
    return quiven_flow_rules(flow).rspfull_settings(quiven_flow_selected_rules(flow), &flow->rspfull);
}

uint32_t quiven_entry_response_point_mode(const quiven_flow *flow, const quiven_entry *entry)
{
    if (flow == nullptr || entry == nullptr)
        return 0;
    return quiven_flow_rules(flow).node_response_point(quiven_flow_selected_rules(flow), quiven_entry_rule_node(entry));
}


// ---- pending list ------------------------------------------------------------------------

int quiven_flow_mark_pending_phases(quiven_flow *flow, quiven_entry *entry, uint32_t phases)
{
    // Done before the membership test, so an entry already on the list still gains the new phases
    // without being linked twice.
    entry_phases_set(entry, phases);
    if (entry->marks & QUIVEN_EM_PENDING)
        return QUIVEN_RC_OK;
    // Pushes at the head. pending_link holds the address of the pointer that leads to the entry:
    // flow->pending for the first, the predecessor's pending_next for the others. Adding B in
    // front of A sets A's link to B's pending_next and B's link to flow->pending.
    entry->pending_next = flow->pending;
    if (flow->pending != nullptr)
        flow->pending->pending_link = &entry->pending_next;
    flow->pending = entry;
    entry->pending_link = &flow->pending;
    entry->marks |= QUIVEN_EM_PENDING;
    return QUIVEN_RC_OK;
}

QUIVEN_EXPORT int quiven_flow_mark_pending_entry(quiven_flow *flow, quiven_entry *entry)
{
    return quiven_flow_mark_pending_phases(flow, entry, QUIVEN_PHASE_ALL);
}

void quiven_flow_pending_unlink(quiven_flow *, quiven_entry *entry)
{
    // Makes the call harmless for an entry not on the list. A listed entry must be unlinked before
    // its memory goes, or its neighbours keep pointers into it.
    if (!(entry->marks & QUIVEN_EM_PENDING))
        return;
    *entry->pending_link = entry->pending_next;
    // The successor inherits the back link. Unlinking B from B, A makes flow->pending point to A
    // and A's link point to flow->pending, so the head needs no special case and the flow argument
    // is not used.
    if (entry->pending_next != nullptr)
        entry->pending_next->pending_link = entry->pending_link;
    entry->pending_next = nullptr;
    entry->pending_link = nullptr;
    // Only the list mark is cleared; the requested phases stay in the entry.
    entry->marks &= static_cast<uint8_t>(~QUIVEN_EM_PENDING);
}
