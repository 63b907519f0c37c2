// The status zone jorvane_stat and the status page: the zone's creation,
// the accounting of each request into it, the two counters bumped without
// the mutex, and the page's handler (the document itself is written by
// jorvane_status_core.cpp).
#include "jorvane_request.h"

#include <libconfig.h>
#include <sys/time.h>

#include <new>

#include "jorvane_compat.h"
#include "jorvane_context.h"
#include "jorvane_upstream.h"
#include "jorvane_worker.h"
#include "ngx_http_jorvane_rate_limit.h"
#include "quiven_rules.h"

namespace {

// nginx carries a zone over a reload when name, tag and size all match, so a different name here
// would start the counters from zero.
ngx_str_t zone_name = ngx_string("jorvane_stat");
constexpr size_t kHeaderOverhead = 288;
constexpr size_t kPageShiftCost = 56;
constexpr size_t kSplitSlotSize = 192;

// The zone's record of this process, for the counters bumped where the
// configuration cannot be reached (a fatal-signal handler).
jorvane_status_record_t *process_record;

// The export channel's counts at the last kind-1 accounting.
uint64_t accounted_errors;
// These counts belong to one process and not to the zone: they are the baseline from which the
// next kind-1 accounting takes its differences.
uint64_t accounted_lost;

// nginx puts the slab pool header at the very start of the mapping, so the zone's address is also
// the pool's address.
ngx_slab_pool_t *zone_pool(ngx_shm_zone_t *zone) { return reinterpret_cast<ngx_slab_pool_t *>(zone->shm.addr); }

// nginx calls this while it sets up a configuration cycle, before the workers are forked. The
// workers therefore inherit process_record and see the mapping at the same address. data is null
// for a new zone and holds the old zone->data for one carried over.
extern "C" ngx_int_t status_zone_init(ngx_shm_zone_t *zone, void *data)
{
    if (data != nullptr) {
        // the zone of the previous configuration: its counters go on
        zone->data = data;
        process_record = static_cast<jorvane_status_record_t *>(data);
        return NGX_OK;
    }
    ngx_slab_pool_t *pool = zone_pool(zone);
    // The slab allocator takes the pool's mutex itself, so this call must not be placed inside a
    // ZoneLock. The memory comes back zeroed.
    auto *rec = static_cast<jorvane_status_record_t *>(ngx_slab_calloc(pool, sizeof(jorvane_status_record_t)));
    if (rec == nullptr) return NGX_ERROR;
    jorvane_status_record_init(rec, zone->shm.addr + zone->shm.size);
    pool->data = rec;
    // zone->data is what nginx hands to the next configuration's init call as data. Without it a
    // reload would take the branch for a new zone and allocate a second record.
    zone->data = rec;
    process_record = rec;
    return NGX_OK;
}

// Null stands both for a zone that was not configured and for one not yet initialised. Callers
// take it as nothing to count or show, not as an error.
jorvane_status_record_t *zone_record(ngx_shm_zone_t *zone)
{
    return zone != nullptr ? static_cast<jorvane_status_record_t *>(zone->data) : nullptr;
}

// The zone's mutex for a scope.
class ZoneLock {
public:
    // The lock is held from construction to the end of the enclosing block, early returns
    // included. Copying is deleted because a second object would unlock the mutex twice.
    explicit ZoneLock(ngx_shm_zone_t *zone) : pool_(zone_pool(zone)) { ngx_shmtx_lock(&pool_->mutex); }
    ~ZoneLock() { ngx_shmtx_unlock(&pool_->mutex); }
    ZoneLock(const ZoneLock &) = delete;
    ZoneLock &operator=(const ZoneLock &) = delete;

private:
    ngx_slab_pool_t *pool_;
};

ngx_http_jorvane_main_conf_t *main_conf(ngx_http_request_t *r)
{
    return static_cast<ngx_http_jorvane_main_conf_t *>(ngx_http_get_module_main_conf(r, ngx_http_jorvane_module));
}

// This takes no lock because a signal may interrupt code that already holds the zone's mutex, and
// waiting for it would then never end. Relaxed order is enough, since no other data is published
// through the counter. Before the zone is initialised the call does nothing.
void atomic_inc(unsigned word)
{
    if (process_record == nullptr) return;
    __atomic_add_fetch(&process_record->counters[word], 1, __ATOMIC_RELAXED);
}

}  // namespace

// This only registers the zone; nginx maps it later and then calls init. mcf->status_split_slots
// must have its final value by now, because the size is computed from it here.
ngx_int_t ngx_http_jorvane_status_zone_conf(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf)
{
    // With 4096-byte pages (shift 12) the fixed part is 4096 + 56 * 12 + 288 = 5056 bytes, and
    // 1000 split slots add 192000, giving 197056. A changed slot count changes the size, so nginx
    // creates a new zone on reload and the counters start again.
    const size_t size = ngx_pagesize + kPageShiftCost * ngx_pagesize_shift + kHeaderOverhead +
                        kSplitSlotSize * static_cast<size_t>(mcf->status_split_slots);
    ngx_shm_zone_t *zone = ngx_shared_memory_add(cf, &zone_name, size, &ngx_http_jorvane_module);
    if (zone == nullptr) {
        ngx_conf_log_error(NGX_LOG_CRIT, cf, 0, "cannot allocate shared memory for jorvane status zone");
        return NGX_ERROR;
    }
    zone->init = status_zone_init;
    mcf->status_zone = zone;
    return NGX_OK;
}

void ngx_http_jorvane_status_split_add(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx, int kind)
{
    ngx_http_jorvane_status_account(r, ctx->counters, ctx->application_id, ctx->partner_client_uuid, kind);
}

// Adds one set of counters to the zone under the key built from partner client, application and
// the location's status group. Without a zone the call is a no-op. A full split area is only
// logged and does not fail the request.
void ngx_http_jorvane_status_account(ngx_http_request_t *r, const ngx_http_jorvane_status_counters_t &counters,
                                     int64_t application_id, const char *partner_client_uuid, int kind)
{
    ngx_http_jorvane_main_conf_t *mcf = main_conf(r);
    jorvane_status_record_t *rec = zone_record(mcf->status_zone);
    if (rec == nullptr) return;
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    // A status group of 0 means that the location has none and is passed on as -1. The group's
    // name goes along with its length, so it needs no terminator.
    jorvane_split_key_t key{partner_client_uuid, application_id,
                            lcf->status_group != 0 ? static_cast<int64_t>(lcf->status_group) : -1,
                            {reinterpret_cast<const char *>(lcf->status_group_name.data), lcf->status_group_name.len}};
    uint64_t errors = 0, lost = 0;
    if (kind == JV_ACCOUNT_ANALYSIS) {
        jorvane_upstream_stats_t st{};
        jorvane_upstream_stats(&st);
        // The export channel reports running totals, while the zone sums over all workers, so only
        // the growth may be added. If 5 errors were accounted before and the total is now 8, 3 are
        // added and 8 becomes the new baseline. Leaving the baseline alone would add the same
        // errors again each time.
        errors = st.errors - accounted_errors;
        lost = st.lost - accounted_lost;
        accounted_errors = st.errors;
        accounted_lost = st.lost;
    }
    int rc;
    {
        // The inner block ends the lock before the warning below is written, so other workers do
        // not wait on the error log.
        ZoneLock lock(mcf->status_zone);
        rc = jorvane_status_zone_add(rec, counters, static_cast<unsigned>(mcf->backend), kind, key, errors, lost);
    }
    if (rc != 0)
        ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                      "not enough memory for keeping the status of all the clients and applications. Increase "
                      "\"jorvane_status_split_shm_slots\" value (current is %ud) and restart NGINX. Clients and "
                      "applications not seen before are now not counted in jorvane_status_split",
                      static_cast<ngx_uint_t>(mcf->status_split_slots));
}

// Accounts the request's traffic by borrowing ctx->counters: the analysis values are saved, the
// record is filled with byte words alone, added to the zone and then put back. Each path returns
// NGX_OK, so accounting cannot disturb the request.
ngx_int_t ngx_http_jorvane_log_bytes_handler(ngx_http_request_t *r)
{
    ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    if (lcf == nullptr || lcf->status == 1) return NGX_OK;
    ngx_http_jorvane_ctx_t *ctx = ngx_http_jorvane_get_ctx(r);
    if (ctx == nullptr) return NGX_OK;
    // the record is the analysis's no longer: only the byte words count here
    ngx_http_jorvane_status_counters_t saved = ctx->counters;
    ngx_http_jorvane_status_counters_t &c = ctx->counters;
    ngx_http_jorvane_status_counters_reset(&c);
    // These are the figures nginx also shows as $request_length and $bytes_sent: the request with
    // its header and body, and what was sent to the client.
    const auto in = static_cast<uint64_t>(r->request_length);
    const auto out = static_cast<uint64_t>(r->connection->sent);
    c.w[JV_STAT_BYTES_IN] = in;
    c.w[JV_STAT_BYTES_OUT] = out;
    // Blocked traffic is counted twice on purpose, in the totals and in one of the two blocked
    // pairs. A request of 500 bytes blocked by an ACL adds 500 to BYTES_IN and to
    // BYTES_BLOCKED_BY_ACL_IN, but nothing to BYTES_BLOCKED_IN.
    if (ctx->flags & JORVANE_CTX_BLOCKED) {
        const bool acl = ctx->block_reason == JORVANE_REASON_ACL;
        c.w[acl ? JV_STAT_BYTES_BLOCKED_BY_ACL_IN : JV_STAT_BYTES_BLOCKED_IN] = in;
        c.w[acl ? JV_STAT_BYTES_BLOCKED_BY_ACL_OUT : JV_STAT_BYTES_BLOCKED_OUT] = out;
    }
    ngx_http_jorvane_status_split_add(r, ctx, JV_ACCOUNT_BYTES);
    ctx->counters = saved;
    return NGX_OK;
}

void ngx_http_jorvane_status_segfault_inc() { atomic_inc(JV_STAT_SEGFAULTS); }

void ngx_http_jorvane_status_memfault_inc() { atomic_inc(JV_STAT_MEMFAULTS); }

// ---------------------------------------------------------------------------
// The page

namespace {

// libconfig returns null for a setting that is not a string, and the fallback is then used as for
// a missing setting. The fallback is read as a C string, so its data must end in a NUL; it may be
// null, which the caller checks.
const char *setting_text(const config_setting_t *s, const ngx_str_t &fallback)
{
    const char *t = s != nullptr ? config_setting_get_string(s) : nullptr;
    return t != nullptr ? t : reinterpret_cast<const char *>(fallback.data);
}

// The rule files of the worker's contexts, each file once.
ngx_int_t rule_files(ngx_http_request_t *r, ngx_http_jorvane_main_conf_t *mcf, jorvane_status_doc_t &doc)
{
    if (mcf->contexts == nullptr) return NGX_OK;
    auto **c = static_cast<jorvane_context_t **>(mcf->contexts->elts);
    // The first pass collects the lom files and the second the db files. seen is created anew in
    // each pass, so a file of one kind never hides one of the other.
    for (bool lom : {true, false}) {
        std::vector<jorvane_status_file_t> &list = lom ? doc.ts_files : doc.db_files;
        std::vector<std::pair<ino_t, off_t>> seen;
        for (ngx_uint_t i = 0; i < mcf->contexts->nelts; i++) {
            jorvane_context_t *ctx = c[i];
            if (ctx->first == nullptr) {
                ngx_log_error(NGX_LOG_ERR, r->connection->log, 0, "jorvane: NULL first context");
                break;
            }
            const quiven_handle *h = ctx->first->handle;
            if (h == nullptr) continue;
            const struct stat *st = lom ? quiven_ts_fstat_get(h) : quiven_db_fstat_get(h);
            if (st == nullptr) continue;
            bool dup = false;
            // Two contexts that loaded the same file show the same inode and size. If three
            // contexts share inode 71 with 2048 bytes, the first adds an entry and the other two
            // are skipped.
            for (const auto &s : seen) dup = dup || (s.first == st->st_ino && s.second == st->st_size);
            if (dup) continue;
            seen.emplace_back(st->st_ino, st->st_size);
            const char *name = lom ? setting_text(ctx->qc.lom, ctx->lom_path) : setting_text(ctx->qc.db, ctx->db_path);
            list.push_back({lom ? quiven_ts_id_get(h) : quiven_db_id_get(h), static_cast<uint64_t>(st->st_size),
                            static_cast<uint64_t>(st->st_mtim.tv_sec), name != nullptr ? name : ""});
        }
    }
    return NGX_OK;
}

// Fills in what this worker knows by itself, so no zone lock is needed. Without instances their
// fields keep the document's initial values.
void worker_facts(ngx_http_request_t *r, ngx_http_jorvane_main_conf_t *mcf, jorvane_status_doc_t &doc)
{
    if (const jorvane_instances_t *s = mcf->instances; s != nullptr) {
        doc.db_id = s->db_id;
        doc.lom_id = s->lom_id;
        doc.lom_ver = s->lom_ver;
        doc.db_apply_time = static_cast<uint64_t>(s->db_apply_time.tv_sec);
        doc.lom_apply_time = static_cast<uint64_t>(s->lom_apply_time.tv_sec);
        doc.inst_success = static_cast<uint32_t>(s->success);
        doc.inst_fallback = static_cast<uint32_t>(s->fallback);
        doc.inst_failed = static_cast<uint32_t>(s->failed);
    }
    doc.startid = jorvane_process.start_id;
    doc.compatibility = static_cast<int64_t>(jorvane_compat_level_get());
    doc.config_revision = ngx_http_jorvane_loc(r)->config_revision;
    const auto *labels = static_cast<const jorvane_partner_label_t *>(mcf->partner_labels->elts);
    for (ngx_uint_t i = 0; i < mcf->partner_labels->nelts; i++)
        doc.labels.push_back({{reinterpret_cast<const char *>(labels[i].uuid), JORVANE_UUID_LEN},
                              {reinterpret_cast<const char *>(labels[i].label.data), labels[i].label.len}});
    struct timeval tv{};
    gettimeofday(&tv, nullptr);
    doc.ts_sec = static_cast<uint64_t>(tv.tv_sec);
    doc.ts_usec = static_cast<uint64_t>(tv.tv_usec);
}

// Copies the counters (and for JSON the used split area) under the mutex.
ngx_int_t zone_copy(ngx_http_request_t *r, ngx_http_jorvane_main_conf_t *mcf, bool json, jorvane_status_doc_t &doc)
{
    jorvane_status_record_t *rec = zone_record(mcf->status_zone);
    if (rec == nullptr) return NGX_OK;
    // One lock covers the counters and the split area, so no accounting can fall between the two
    // copies and the page shows a single moment.
    ZoneLock lock(mcf->status_zone);
    ngx_memcpy(doc.counters, rec->counters, sizeof doc.counters);
    if (!json) return NGX_OK;
    // The split area is copied to request memory so that the document can be formatted after the
    // mutex is released. area_base and first_client are read under the same lock and therefore
    // belong to exactly these bytes.
    auto *copy = static_cast<unsigned char *>(ngx_palloc(r->pool, rec->used_bytes));
    if (copy == nullptr) return NGX_ERROR;
    ngx_memcpy(copy, reinterpret_cast<const void *>(static_cast<uintptr_t>(rec->area_base)), rec->used_bytes);
    doc.split = copy;
    doc.split_len = rec->used_bytes;
    doc.split_base = rec->area_base;
    doc.first_client = rec->first_client;
    return NGX_OK;
}

ngx_int_t serve(ngx_http_request_t *r)
{
    if (!(r->method & (NGX_HTTP_GET | NGX_HTTP_HEAD))) return NGX_HTTP_NOT_ALLOWED;
    if (ngx_http_discard_request_body(r) != NGX_OK) return NGX_HTTP_INTERNAL_SERVER_ERROR;
    ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    ngx_http_jorvane_main_conf_t *mcf = main_conf(r);

    bool json = lcf->status_format == JORVANE_STATUS_JSON;
    ngx_str_t arg;
    // The query argument overrides the location's format, but only on an exact, case-sensitive
    // match: format=json selects JSON, while format=JSON or format=xml leaves the configured
    // choice.
    if (ngx_http_arg(r, reinterpret_cast<u_char *>(const_cast<char *>("format")), 6, &arg) == NGX_OK) {
        if (arg.len == 4 && ngx_strncmp(arg.data, "json", 4) == 0) json = true;
        if (arg.len == 10 && ngx_strncmp(arg.data, "prometheus", 10) == 0) json = false;
    }

    jorvane_status_doc_t doc;
    worker_facts(r, mcf, doc);
    std::vector<jorvane_stalled_t> stalled;
    if (jorvane_worker_stalled(r->connection->log, lcf->stalled_worker_timeout, &stalled) != NGX_OK) return NGX_ERROR;
    for (const jorvane_stalled_t &s : stalled)
        doc.stalled.push_back({static_cast<uint64_t>(s.pid), s.age});
    if (rule_files(r, mcf, doc) != NGX_OK || zone_copy(r, mcf, json, doc) != NGX_OK)
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    // without rate-limit zones (or configuration) the numbers stay zero
    jorvane_rate_limit_stats_t rl{};
    if (ngx_http_jorvane_rate_limit_stats(r, &rl) == 0)
        doc.rate_limit = {rl.shm_zone_size, static_cast<uint32_t>(rl.buckets_count), rl.entries, rl.delayed,
                          rl.exceeded, rl.expired, rl.removed, rl.no_free_nodes};

    // With a null output the writers only return the length. The same doc is written for real
    // further down, so it must not change in between, or the Content-Length and the buffer size
    // would no longer fit.
    const size_t len = json ? jorvane_status_json(doc, nullptr) : jorvane_status_prometheus(doc, nullptr);
    r->headers_out.status = NGX_HTTP_OK;
    r->headers_out.content_length_n = static_cast<off_t>(len);
    if (json) {
        ngx_str_set(&r->headers_out.content_type, "application/json");
    } else {
        ngx_str_set(&r->headers_out.content_type, "text/plain; version=0.0.4");
    }
    // nginx appends a configured charset to the type only when this length equals
    // content_type.len, so it has to be set together with the type.
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    ngx_int_t rc = ngx_http_send_header(r);
    // A HEAD request ends here: it gets the header with the true length, but no body.
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) return rc;

    ngx_buf_t *b = ngx_create_temp_buf(r->pool, len);
    if (b == nullptr) return NGX_HTTP_INTERNAL_SERVER_ERROR;
    const size_t written = json ? jorvane_status_json(doc, b->pos) : jorvane_status_prometheus(doc, b->pos);
    b->last = b->pos + written;
    // Only the main request may mark the end of the response. In a subrequest last_buf would cut
    // off what the main request still has to send.
    b->last_buf = r == r->main;
    b->last_in_chain = 1;
    ngx_chain_t out{b, nullptr};
    return ngx_http_output_filter(r, &out);
}

}  // namespace

ngx_int_t ngx_http_jorvane_status_handler(ngx_http_request_t *r)
{
    // The vectors filled in serve may throw, and an exception must not unwind through nginx's C
    // frames, so it ends here as a 500.
    try {
        return serve(r);
    } catch (const std::bad_alloc &) {
        ngx_log_error(NGX_LOG_CRIT, r->connection->log, 0,
                      "jorvane: cannot allocate memory for quiven_file_stat_t array");
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
}
