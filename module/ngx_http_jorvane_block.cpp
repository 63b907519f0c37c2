// The rest of a request's analysis: the request-body filter with time
// slicing and the delay, the precontent phase, the block decision and the
// block pages.
#include "jorvane_request.h"
#include "ngx_http_jorvane_rate_limit.h"

#include "jorvane_acl.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "jorvane_log.h"
#include "jorvane_msgpack.h"
#include "quiven_flow_tag.h"

namespace {

// Turns analysis results into an answer: body data goes into the flow, the findings become a
// verdict, and a blocked request gets its page. The precontent handler decides on what is known
// before the body; the body filter decides again at its end. Both resolve the mode, then call
// decide(), count_blocked() and finalize() in that order on the shared request context. When a
// time slice is used up, a timer leads to ngx_http_jorvane_resume(), which re-enters the stage
// noted in the context, while the context's chains hold back body data that is not yet analysed.
constexpr uint32_t kPartBody = 4;
// The shortest timer nginx has: it only gives the event loop a turn, so that other connections are
// served between two slices.
constexpr ngx_msec_t kDelayMsec = 1;
// Attack bits that do not block by themselves: 15, 18 and 32 to 38. Bit 15 is kAttackBot; the two
// other types named below are outside the mask.
constexpr uint64_t kNonBlocking = UINT64_C(0x7f00048000);
// These are bit numbers and not masks: decide() shifts 1 by them before it tests an attack mask.
constexpr uint32_t kAttackOverlimit = 29;
constexpr uint32_t kAttackVpatch = 31;
constexpr uint32_t kAttackBot = 15;

ngx_http_request_body_filter_pt next_request_body_filter;

// ---- chains ----------------------------------------------------------

void chain_append(ngx_chain_t **to, ngx_chain_t *cl)
{
    while (*to != nullptr) to = &(*to)->next;
    *to = cl;
}

// Returns the links of cl (not the buffers) to the pool's free list.
void chain_release(ngx_pool_t *pool, ngx_chain_t *cl)
{
    // next is read first, because ngx_free_chain() overwrites it when it puts the link on the
    // pool's free list.
    while (cl != nullptr) {
        ngx_chain_t *next = cl->next;
        ngx_free_chain(pool, cl);
        cl = next;
    }
}

// New links for the buffers of in, appended to *to.
bool chain_keep(ngx_http_jorvane_ctx_t *ctx, ngx_chain_t **to, ngx_chain_t *in)
{
    // The links of in belong to the caller, so data kept beyond this call needs links of its own.
    // The buffers are shared and not copied.
    if (in == nullptr) return true;
    if (ngx_chain_add_copy(ctx->pool, to, in) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, ctx->request->connection->log, 0, "failed to copy chain");
        return false;
    }
    return true;
}

// ---- tags of the decision ------------------------------------------

void tag(quiven_flow *flow, const char *key, const u_char *value, size_t len)
{
    // The value is copied into the flow, so callers may reuse their buffer at once, as
    // decision_tags() does with one buf for three tags.
    quiven_str k{strlen(key), const_cast<char *>(key)};
    quiven_str v{len, reinterpret_cast<char *>(const_cast<u_char *>(value))};
    quiven_flow_tag_upsert(flow, &k, &v, QUIVEN_TAG_COPY_VALUE);  // failures are ignored
}

void tag_str(quiven_flow *flow, const char *key, const char *s)
{
    u_char buf[JORVANE_MP_HEAD_MAX + 64];
    const size_t n = strlen(s);
    // The buffer has room for the MessagePack head and 64 bytes of text. A longer text gets no tag
    // at all and is not cut.
    if (n > 64) return;
    const size_t head = jorvane_mp::str_head(buf, n);
    ngx_memcpy(buf + head, s, n);
    tag(flow, key, buf, head + n);
}

void decision_tags(ngx_http_jorvane_ctx_t *ctx, uint64_t attacks, uint32_t mode)
{
    quiven_flow *flow = ctx->flow;
    // decide() also runs for requests without a flow, which have nothing to attach tags to.
    if (flow == nullptr) return;
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(ctx->request);
    u_char buf[JORVANE_MP_HEAD_MAX];
    tag(flow, "__attack_type", buf, jorvane_mp::uint(buf, attacks));
    tag(flow, "__jmode", buf, jorvane_mp::sint(buf, static_cast<int32_t>(mode)));
    const char *name = ngx_http_jorvane_mode_name(mode);
    tag_str(flow, "final_jorvane_mode", name != nullptr ? name : "unknown");
    if (lcf->partner_client.kind != JORVANE_VALUE_NONE) tag_str(flow, "partner_client_uuid", ctx->partner_client_uuid);
    tag(flow, "applications", buf, jorvane_mp::sint(buf, ctx->application_id));
}

// ---- flow steps ------------------------------------------------------

// Runs until the result is not "slice used up".
int run_to_end(ngx_http_jorvane_ctx_t *ctx)
{
    // Each round starts a fresh slice, so the loop ends with the analysis and not with the time.
    // It does not return to the event loop in between and is meant for points where the result is
    // needed at once.
    for (;;) {
        int rc = ngx_http_jorvane_flow_run(ctx->flow);
        if (rc != QUIVEN_RC_SLICE) return rc;
        quiven_flow_timeslice_start(ctx->flow);
        ctx->slice_msec = 0;
    }
}

// Finalizes and commits the request; 0 or -1.
int finalize(ngx_http_jorvane_ctx_t *ctx)
{
    quiven_flow *flow = ctx->flow;
    if (flow == nullptr) return -1;
    quiven_http_req *req = quiven_flow_req_get(flow);
    // The work is done once and later calls return 0 here. A blocked request without a body comes
    // by twice, before and after its decision, and so does a request that reaches its data limit.
    if (quiven_http_req_finalized(req)) return 0;
    ngx_log_t *log = ctx->request->connection->log;
    if (quiven_http_req_finalize(req) != QUIVEN_RC_OK ||
        quiven_flow_mark_pending_entry(flow, quiven_http_req_entry(req)) != QUIVEN_RC_OK) {
        ngx_http_jorvane_report_error(ctx, log);
        return -1;
    }
    // An access-list block needs no analysis, and after a memory limit there is none to go on
    // with, so both skip the run and are only committed. Callers must therefore set the reason and
    // JORVANE_CTX_BLOCKED before they call finalize().
    const bool acl_block = (ctx->flags & JORVANE_CTX_BLOCKED) && ctx->block_reason == JORVANE_REASON_ACL;
    if (!(ctx->flags & (JORVANE_CTX_MEMLIMIT | JORVANE_CTX_WORKER_MEMORY)) && !acl_block) {
        quiven_flow_timeslice_start(flow);
        int rc = run_to_end(ctx);
        if (rc == QUIVEN_RC_FAIL) {
            ngx_http_jorvane_report_error(ctx, log);
            return -1;
        }
        // An attack found only in this last run has to reach the decision: with the flag still
        // set, the callers could return before decide().
        if (rc == QUIVEN_RC_ATTACK) ctx->flags &= ~JORVANE_CTX_NO_VERDICT;
    }
    if (quiven_http_req_commit(req, quiven_http_req_entry(req)) != QUIVEN_RC_OK) {
        ngx_http_jorvane_report_error(ctx, log);
        return -1;
    }
    struct timespec cpu{};
    quiven_flow_time_elapsed_get(flow, &cpu, nullptr);
    ctx->counters.w[JV_STAT_TIME_SEC] = static_cast<uint64_t>(cpu.tv_sec);
    ctx->counters.w[JV_STAT_TIME_NSEC] = static_cast<uint64_t>(cpu.tv_nsec);
    return 0;
}

// Adds the buffers of a chain to the body entry; 0 or -1.
int feed_body(ngx_http_jorvane_ctx_t *ctx, ngx_chain_t *in)
{
    bool added = false;
    for (ngx_chain_t *cl = in; cl != nullptr; cl = cl->next) {
        ngx_buf_t *b = cl->buf;
        const bool last = b->last_buf;
        const size_t size = ngx_buf_in_memory(b) ? static_cast<size_t>(b->last - b->pos) : 0;
        // An empty buffer matters only as the last one, whose flag tells the flow that the body is
        // complete.
        if (size == 0 && !last) continue;
        const uint32_t flags = QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0);
        int rc = quiven_entry_buf_add_with_limit(ctx->flow, ctx->body_entry, reinterpret_cast<const char *>(b->pos),
                                                 size, flags);
        // Reaching the data limit is not an error: what has been added is still analysed. The
        // export flag then makes the body filter decide at once instead of waiting for the end of
        // the body.
        if (rc == QUIVEN_RC_LIMIT) {
            ctx->export_flags |= JORVANE_EXPORT_SIZE_LIMIT;
            quiven_flow_mark_pending_entry(ctx->flow, ctx->body_entry);
            return 0;
        }
        if (rc != QUIVEN_RC_OK) {
            ngx_http_jorvane_report_error(ctx, ctx->request->connection->log);
            return -1;
        }
        added = true;
    }
    // Marked once for the whole chain, and only when something was added, since otherwise there is
    // nothing new to analyse.
    if (added && quiven_flow_mark_pending_entry(ctx->flow, ctx->body_entry) != QUIVEN_RC_OK) {
        ngx_http_jorvane_report_error(ctx, ctx->request->connection->log);
        return -1;
    }
    return 0;
}

// block_reason must be set before, as it selects the second counter. The counters are set to 1 and
// not increased, so two calls still count one block. An allow-listed client gets the flag but no
// count.
void count_blocked(ngx_http_jorvane_ctx_t *ctx)
{
    ctx->flags |= JORVANE_CTX_BLOCKED;
    if (ctx->acl_list == JORVANE_ACL_ALLOW) return;
    ctx->counters.w[JV_STAT_BLOCKED] = 1;
    if (ctx->block_reason == JORVANE_REASON_ACL) ctx->counters.w[JV_STAT_BLOCKED_BY_ACL] = 1;
    if (ctx->block_reason == JORVANE_REASON_KESSRIN) ctx->counters.w[JV_STAT_BLOCKED_BY_KESSRIN] = 1;
}

// The status a blocked request answers with when the page gave 403.
ngx_int_t answered_status(ngx_http_request_t *r, ngx_int_t rc)
{
    // A page may answer with another status than 403, and that one is then returned. err_status
    // goes first, as in nginx's own $status variable: with err_status 0 and a header status of 429
    // the result is 429.
    if (rc != NGX_HTTP_FORBIDDEN) return rc;
    if (r->err_status) return r->err_status;
    if (r->headers_out.status) return static_cast<ngx_int_t>(r->headers_out.status);
    return rc;
}

// Whether the decision can block a request that is no block candidate:
// aggressive mode blocks whatever reaches it, and the kessrin headers
// block without an attack.  Such requests are decided too.
bool decide_without_candidate(ngx_http_jorvane_ctx_t *ctx, const ngx_http_jorvane_loc_conf_t *lcf)
{
    if (lcf->handle_kessrin_headers && ctx->kessrin_mode == JORVANE_KESSRIN_BLOCK &&
        ctx->kessrin_status == JORVANE_KESSRIN_BLOCK)
        return true;
    return ngx_http_jorvane_final_mode(lcf, ctx, &ctx->mode) == JORVANE_MODE_AGGRESSIVE;
}

bool proxied_by_grpc(const ngx_http_request_t *r)
{
    // The caller must have checked r->upstream for null. A prefix is compared, after the length,
    // because an ngx_str_t need not end in a NUL.
    static const char kGrpc[] = "grpc";
    const ngx_http_upstream_conf_t *conf = r->upstream->conf;
    return conf != nullptr && conf->module.len >= sizeof kGrpc - 1 &&
           ngx_strncmp(conf->module.data, kGrpc, sizeof kGrpc - 1) == 0;
}

bool has_body(const ngx_http_request_t *r)
{
    // content_length_n is -1 without the header, and a chunked body does not tell its length
    // ahead. "Content-Length: 0" counts as no body, so precontent() finalizes such a request
    // itself.
    return r->headers_in.content_length_n > 0 || r->headers_in.chunked;
}

}  // namespace

// ---------------------------------------------------------------------------
// Block decision

namespace {

// The access-list part of the decision: the client's lists into the
// context, and for a block-listed client the access-list attack.  false
// when the client is allow-listed (never blocked).
bool access_lists(ngx_http_jorvane_ctx_t *ctx, uint32_t mode, ngx_uint_t *slot)
{
    ngx_http_request_t *r = ctx->request;
    jorvane_acl_ctx_t *acl = jorvane_acl_ctx_get(r);
    // A block-listed session outranks the address: the list, source and event that
    // jorvane_acl_check_session() stored are then left alone.
    const bool frozen = acl != nullptr && acl->session_block == 1;
    if (jorvane_acl_disabled(r)) {
        if (!frozen) ctx->acl_list = JORVANE_ACL_NONE;
    } else {
        bool error = false;
        acl = jorvane_acl_lookup_ip(r, &error);
        if (acl != nullptr && !frozen) {
            ctx->acl_list = acl->result.list;
            ctx->acl_source = acl->result.match_kind;
            ctx->acl_event = acl->result.event_type;
        }
    }
    // Ends the decision ahead of attacks, time limit and mode. The reason is set although nothing
    // is blocked, to tell what made the choice.
    if (ctx->acl_list == JORVANE_ACL_ALLOW) {
        ctx->block_reason = JORVANE_REASON_ACL;
        return false;
    }
    // Monitoring lets a block-listed client go on, except a marked sample: the access phase let
    // that one through only because it is blocked here.
    if (ctx->acl_list == JORVANE_ACL_BLOCK && acl != nullptr &&
        (mode != JORVANE_MODE_MONITORING || acl->export_mark)) {
        *slot = ctx->acl_source == JORVANE_ACL_SOURCE_IP ? JORVANE_BLOCK_ACL_IP : JORVANE_BLOCK_ACL_SOURCE;
        ctx->block_reason = JORVANE_REASON_ACL;
        // One bit for each attack type, with & 63 keeping the shift inside 64 bits. Event type 7
        // has attack type 46 and sets bit 46; type 0 sets bit 0, so the mask is never zero and
        // decide() blocks on it.
        ctx->acl_attacks = uint64_t{1} << (acl->attack_type & 63);
        if (ctx->flow != nullptr)
            (void) quiven_http_req_global_attack_set(quiven_flow_req_get(ctx->flow), acl->attack_type);
    }
    return true;
}

// Returns 1 to block, with block_reason and *slot set, or 0 to pass. The first rule that applies
// wins: allow list, access-list attack, time limit, kessrin headers, and last the mode together
// with the attacks found.
int decide(ngx_http_jorvane_ctx_t *ctx, uint32_t mode, ngx_uint_t *slot)
{
    ngx_http_request_t *r = ctx->request;
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    *slot = JORVANE_BLOCK_ATTACK;
    quiven_flow *flow = ctx->flow;
    if (!access_lists(ctx, mode, slot)) return 0;
    // The flag keeps the log line and the counter to one per request, since decide() can run in
    // the precontent phase and again at the end of the body.
    if (flow != nullptr && quiven_flow_time_overlimit(flow) && !(ctx->flags & JORVANE_CTX_OVERLIMIT_COUNTED)) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0, "jorvane: worker: %d overlimit time", ngx_pid);
        ctx->flags |= JORVANE_CTX_OVERLIMIT_COUNTED;
        ctx->counters.w[JV_STAT_OVERLIMITS_TIME]++;
    }
    const uint64_t attacks = ctx->attack_mask | ctx->acl_attacks;
    // Tags are written before the verdict, so a request that passes carries its attacks and mode
    // as well. Allow-listed clients have left by now and get none.
    decision_tags(ctx, attacks, mode);
    if (ctx->acl_attacks != 0) return 1;
    uint64_t d = attacks;
    // Takes monitored attacks out of the decision only; the tags written above still list them.
    if (flow != nullptr) d &= ~quiven_http_req_attack_monitoring_mask_get(quiven_flow_req_get(flow));
    const uint64_t overlimit = uint64_t{1} << kAttackOverlimit;
    // Off drops the bit, on blocks here whatever the mode, and any other setting leaves it in d.
    // There it counts like an ordinary attack, as bit 29 is not in kNonBlocking.
    if (d & overlimit) {
        if (lcf->time_limit_block == JORVANE_TLB_OFF) {
            d &= ~overlimit;
        } else if (lcf->time_limit_block == JORVANE_TLB_ON) {
            ctx->block_reason = JORVANE_REASON_OVERLIMIT;
            return 1;
        }
    }
    if (lcf->handle_kessrin_headers && ctx->kessrin_mode == JORVANE_KESSRIN_BLOCK &&
        ctx->kessrin_status == JORVANE_KESSRIN_BLOCK) {
        ctx->block_reason = JORVANE_REASON_KESSRIN;
        return 1;
    }
    bool block = false;
    switch (mode) {
    case JORVANE_MODE_OFF:
        return 0;
    case JORVANE_MODE_SAFE_BLOCKING:
        // The same attack blocks a grey-listed client and lets an unlisted one pass.
        block = ctx->acl_list == JORVANE_ACL_GREY && (d & ~kNonBlocking) != 0;
        break;
    case JORVANE_MODE_BLOCK:
        // With bit 15 alone nothing is left after the mask and the request passes; with bits 10
        // and 15, bit 10 remains and blocks. specx_block needs no attack bit.
        block = (d & ~kNonBlocking) != 0 || ctx->specx_block;
        break;
    case JORVANE_MODE_AGGRESSIVE:
        block = true;
        break;
    default:
        break;
    }
    // Bit 31 blocks in monitoring too, and in safe blocking for clients that are not grey-listed,
    // unless the flow's monitoring mask has removed it from d.
    if (mode != JORVANE_MODE_OFF && (d & (uint64_t{1} << kAttackVpatch))) block = true;
    if (!block) return 0;
    ctx->block_reason = JORVANE_REASON_ATTACK;
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Delay and resume

void ngx_http_jorvane_delay(ngx_http_jorvane_ctx_t *ctx)
{
    // One timer serves the request: while it is pending, further calls leave its deadline alone,
    // so a run of body events cannot keep pushing the resume back.
    if (ctx->delay_event.timer_set) return;
    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, ctx->request->connection->log, 0, "jorvane: delaying request %p status %ud",
                   ctx->request, ngx_http_jorvane_stage(ctx));
    ngx_add_timer(&ctx->delay_event, kDelayMsec);
}

void ngx_http_jorvane_delay_cancel(ngx_http_jorvane_ctx_t *ctx)
{
    if (!ctx->delay_event.timer_set) return;
    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, ctx->delay_event.log, 0, "jorvane: request %p delaying stopped on status %ud",
                   ctx->request, ngx_http_jorvane_stage(ctx));
    ngx_del_timer(&ctx->delay_event);
}

extern "C" void ngx_http_jorvane_resume(ngx_event_t *ev)
{
    auto *ctx = static_cast<ngx_http_jorvane_ctx_t *>(ev->data);
    ngx_http_request_t *r = ctx->request;
    try {
        // The slice must be renewed before a stage is entered again, or the flow would still be
        // measured against the used-up one.
        if (ctx->flow != nullptr) quiven_flow_timeslice_start(ctx->flow);
        ctx->slice_msec = ngx_current_msec;
        ngx_log_error(NGX_LOG_DEBUG, r->connection->log, 0, "jorvane: resumed request %p status %ud", r,
                      ngx_http_jorvane_stage(ctx));
        switch (ngx_http_jorvane_stage(ctx)) {
        case JORVANE_STAGE_ACCESS:
        case JORVANE_STAGE_PRECONTENT: {
            // a timer event: the subrequests the phases post (validation)
            // run here, as nginx runs them after its own request events
            ngx_connection_t *c = r->connection;
            // The phases may finish and free the request, so the posted requests are run through
            // c, which was read before.
            ngx_http_core_run_phases(r);
            ngx_http_run_posted_requests(c);
            break;
        }
        case JORVANE_STAGE_BODY: {
            ngx_connection_t *c = r->connection;
            // nginx's request handler chooses between the request's read and write handler by the
            // event it is given. With the read event, reading the body goes on and leads back to
            // the body filter.
            c->write->handler(c->read);
            break;
        }
        case JORVANE_STAGE_STREAM:
            ngx_http_jorvane_stream_resume(ctx);
            break;
        default:
            break;
        }
    } catch (...) {
        // An exception must not reach nginx's event loop, which is C code; the request ends with a
        // 500 instead.
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
    }
}

void ngx_http_jorvane_release_chains(ngx_http_jorvane_ctx_t *ctx)
{
    if (ctx->pool == nullptr) return;
    chain_release(ctx->pool, ctx->processed);
    chain_release(ctx->pool, ctx->held);
    // Cleared because the links are on the pool's free list now: a second call or later body data
    // must not find them again.
    ctx->processed = nullptr;
    ctx->held = nullptr;
}

// ---------------------------------------------------------------------------
// Precontent phase

namespace {

// Starts from the top again when a delayed request is resumed, so the steps before each NGX_AGAIN
// must bear repeating. NGX_AGAIN leaves the request waiting in this phase, NGX_DECLINED lets it go
// on, and other results answer it.
ngx_int_t precontent(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx)
{
    ngx_log_t *log = r->connection->log;
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    const ngx_int_t directive = ngx_http_jorvane_get_mode(r);
    auto error_exit = [&]() -> ngx_int_t {
        // Running into the memory limit lets the request pass unless the location fails closed;
        // any other error is a 500.
        if ((ctx->flags & JORVANE_CTX_MEMLIMIT) && !ngx_http_jorvane_fail_closed(r, directive)) return NGX_DECLINED;
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    };
    const jorvane_acl_ctx_t *acl = jorvane_acl_ctx_get(r);
    const bool sample = acl != nullptr && acl->export_mark;
    ctx->export_flags &= ~JORVANE_EXPORT_NOT_ARMED;
    // Set ahead of the first step that can return NGX_AGAIN, because ngx_http_jorvane_resume()
    // uses the stage to find its way back here.
    ngx_http_jorvane_set_stage(ctx, JORVANE_STAGE_PRECONTENT);
    if (const ngx_int_t rc = ngx_http_jorvane_specx_attempt(r, ctx); rc != NGX_DECLINED) return rc;
    if (ngx_http_jorvane_specx_waiting(ctx)) return NGX_AGAIN;
    quiven_http_req *req = quiven_flow_req_get(ctx->flow);
    if (sample) {
        // a block-listed client let through as a sample: blocked unanalysed
        ctx->block_reason = JORVANE_REASON_ACL;
        // Together with the reason this makes finalize() skip the analysis. If decide() lets the
        // request pass after all, the flag is taken back below.
        ctx->flags |= JORVANE_CTX_BLOCKED;
        ctx->flags &= ~JORVANE_CTX_NO_VERDICT;
    } else {
        // Bit 15 is one of the non-blocking ones, so this only records the finding. A block also
        // needs kessrin_mode, which decide() tests.
        if (lcf->handle_kessrin_headers && ctx->kessrin_status == JORVANE_KESSRIN_BLOCK &&
            quiven_http_req_global_attack_set(req, kAttackBot) != QUIVEN_RC_OK) {
            ngx_http_jorvane_report_error(ctx, log);
            return error_exit();
        }
        switch (ngx_http_jorvane_phase_run(r, ctx)) {
        case QUIVEN_RC_FAIL:
            return error_exit();
        case QUIVEN_RC_SLICE:
            return NGX_AGAIN;
        default:
            break;
        }
    }
    // Drops a mode resolved earlier, since the directive may differ in the location that now
    // applies.
    ctx->mode = {0, static_cast<int32_t>(directive), 0};
    // Without a body nothing more will come, so the analysis is completed now. Otherwise the body
    // filter finalizes the request at the end of the body.
    if (!has_body(r)) {
        if (finalize(ctx) != 0) return error_exit();
        ctx->attack_mask = ngx_http_jorvane_aggr_attacks(r, ctx);
    }
    jorvane_acl_check_session(ctx, r);
    if ((ctx->flags & JORVANE_CTX_NO_VERDICT) && !decide_without_candidate(ctx, lcf)) return NGX_DECLINED;
    // The body is still to come, so the request stays open: only what has been analysed is
    // committed, and attack_mask covers the part ahead of the body.
    if (!quiven_http_req_finalized(req)) {
        if (quiven_http_req_commit(req, quiven_http_req_entry(req)) != QUIVEN_RC_OK) {
            ngx_http_jorvane_report_error(ctx, log);
            return error_exit();
        }
        ctx->attack_mask = ngx_http_jorvane_aggr_attacks(r, ctx);
    }
    uint32_t mode = ngx_http_jorvane_final_mode(lcf, ctx, &ctx->mode);
    // a sample is never let through, whatever mode the ruleset gives
    if (mode == JORVANE_MODE_OFF && sample) mode = JORVANE_MODE_BLOCK;
    if (mode == JORVANE_MODE_OFF) return NGX_DECLINED;
    ngx_uint_t slot;
    if (!decide(ctx, mode, &slot)) {
        // Left set, the flag would make body_end() return without a decision on the body.
        ctx->flags &= ~JORVANE_CTX_BLOCKED;
        return NGX_DECLINED;
    }
    count_blocked(ctx);
    // A plain 500 and not error_exit(): a request already found to be blocked must not pass
    // because of a memory limit.
    if (finalize(ctx) != 0) return NGX_HTTP_INTERNAL_SERVER_ERROR;
    return answered_status(r, ngx_http_jorvane_send_block_page(r, slot, true));
}

}  // namespace

ngx_int_t ngx_http_jorvane_precontent_handler(ngx_http_request_t *r)
{
    try {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "jorvane precontent handler");
        // subrequests (the validation one among them) share the main
        // request's context: only the main request is analysed
        if (r != r->main) return NGX_DECLINED;
        ngx_http_jorvane_ctx_t *ctx = ngx_http_jorvane_get_ctx(r);
        if (ctx != nullptr) {
            // An internal redirect, to an error page for example, runs the phases again; a request
            // already blocked is left alone so that the page can be delivered.
            if (ctx->flags & JORVANE_CTX_BLOCKED) return NGX_DECLINED;
            if (ctx->flow != nullptr) return precontent(r, ctx);
            if ((ctx->flags & JORVANE_CTX_MEMLIMIT) && !ngx_http_jorvane_fail_closed(r, ngx_http_jorvane_get_mode(r)))
                return NGX_DECLINED;
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        if (r != r->main) return NGX_DECLINED;
        ngx_int_t rc = ngx_http_jorvane_create_ctx(r);
        if (rc != NGX_OK) return rc;
        ctx = ngx_http_jorvane_get_ctx(r);
        // NGX_OK does not promise a context or a flow; a request that got neither is not analysed
        // and goes on.
        if (ctx == nullptr || (ctx->flags & JORVANE_CTX_BLOCKED) || ctx->flow == nullptr) return NGX_DECLINED;
        return precontent(r, ctx);
    } catch (...) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
}

// ---------------------------------------------------------------------------
// Request-body filter

void ngx_http_jorvane_set_next_request_body_filter(ngx_http_request_body_filter_pt next)
{
    next_request_body_filter = next;
}

namespace {

// Passes out to the next filter and returns its links to the pool.
ngx_int_t pass_on(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx, ngx_chain_t *out)
{
    ngx_int_t rc = next_request_body_filter(r, out);
    // Only the links go back, which chain_keep() made for the module; the buffers stay with nginx.
    chain_release(ctx->pool, out);
    return rc;
}

// Step 14: the length of an HTTP/2 request stream.  NGX_OK, or
// NGX_HTTP_CLOSE past the limit.
ngx_int_t h2_stream_check(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx, const ngx_http_jorvane_loc_conf_t *lcf,
                          ngx_chain_t *in)
{
#if (NGX_HTTP_V2)
    if (r->stream == nullptr) return NGX_OK;
    for (ngx_chain_t *cl = in; cl != nullptr; cl = cl->next) {
        ngx_buf_t *b = cl->buf;
        ctx->h2_stream_len += ngx_buf_in_memory(b) ? static_cast<uint64_t>(b->last - b->pos)
                                                   : static_cast<uint64_t>(b->file_last - b->file_pos);
    }
    const size_t limit = lcf->http_v2_stream_max_len;
    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "jorvane_request_body_filter: http_v2_stream_len=%uz/%uz",
                   static_cast<size_t>(ctx->h2_stream_len), limit);
    if (limit == NGX_CONF_UNSET_SIZE) return NGX_OK;
    // With a limit of 1000, 500 bytes pass, the 501st brings a GOAWAY, and once that is sent the
    // stream may go on up to 1000 before it is closed. A part that jumps from 400 to 1200 first
    // brings the GOAWAY, and the close comes with the next check.
    if (ngx_http_jorvane_h2_goaway_sent(r) || ctx->h2_stream_len <= limit / 2) {
        if (ctx->h2_stream_len > limit) {
            ngx_log_error(NGX_LOG_INFO, r->connection->log, 0,
                          "jorvane_request_body_filter: stream length limit reached, disconnecting");
            return NGX_HTTP_CLOSE;
        }
        return NGX_OK;
    }
    ngx_log_error(NGX_LOG_INFO, r->connection->log, 0,
                  "jorvane_request_body_filter: 50%% of stream maximum length is reached, sending GOAWAY");
    (void) ngx_http_jorvane_h2_send_goaway(r);
#else
    (void) r; (void) ctx; (void) lcf; (void) in;
#endif
    return NGX_OK;
}

ngx_int_t body_error(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx, ngx_chain_t *out, ngx_chain_t *in)
{
    chain_release(ctx->pool, out);
    const bool memlimit = ctx->flags & JORVANE_CTX_MEMLIMIT;
    if (!memlimit || ngx_http_jorvane_fail_closed(r, ctx->mode.directive)) {
        // The rest of the body may be unread, and on a connection kept open its bytes would be
        // taken for the next request.
        r->keepalive = 0;
        // nginx takes a set discard_body as discarding already under way and does not start to
        // read the rest itself.
        r->discard_body = 1;
        ctx->flags &= ~JORVANE_CTX_ACTIVE;
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    return next_request_body_filter(r, in);
}

// End of the body: the decision, and the block page straight from here.
// NGX_OK to go on passing the body.
// The custom ruleset's limit, with what the body added, goes to the rate-limit
// handler; anything but NGX_DECLINED ends the filter.
ngx_int_t body_rate_limit(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx)
{
    ngx_log_t *log = r->connection->log;
    // A failure here is logged only; the rate-limit handler is still called.
    if (ctx->flow != nullptr && ngx_http_jorvane_rate_limit_from_ruleset(r, ctx->flow) != 0)
        ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane_request_body_filter: jorvane_rate_limit: config allocation failed");
    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane_request_body_filter: jorvane_rate_limit_handler precontent");
    const ngx_int_t rc = ngx_http_jorvane_rate_limit_handler(r);
    if (rc != NGX_DECLINED) {
        ngx_log_error(NGX_LOG_NOTICE, log, 0, "jorvane_request_body_filter: jorvane_rate_limit_handler rc=%i", rc);
        return rc;
    }
    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane_request_body_filter: jorvane_rate_limit_handler rc=%i", rc);
    return NGX_DECLINED;
}

// The rate limit comes first and so applies to requests without a verdict as well. A return value
// other than NGX_OK ends the filter with an answer, so a failed finalize() is reported through
// *failed, and the caller turns it into body_error().
ngx_int_t body_end(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx, bool *failed)
{
    if (const ngx_int_t limited = body_rate_limit(r, ctx); limited != NGX_DECLINED) return limited;
    ctx->export_flags &= ~JORVANE_EXPORT_NOT_ARMED;
    if (ctx->flags & JORVANE_CTX_BLOCKED) return NGX_OK;
    if ((ctx->flags & JORVANE_CTX_NO_VERDICT) && !decide_without_candidate(ctx, ngx_http_jorvane_loc(r))) return NGX_OK;
    const uint32_t mode = ngx_http_jorvane_final_mode(ngx_http_jorvane_loc(r), ctx, &ctx->mode);
    // Collected again, since the body may have added attacks after the precontent phase looked.
    ctx->attack_mask = ngx_http_jorvane_aggr_attacks(r, ctx);
    ngx_uint_t slot;
    if (mode == JORVANE_MODE_OFF || !decide(ctx, mode, &slot)) return NGX_OK;
    count_blocked(ctx);
    if (finalize(ctx) != 0) {
        *failed = true;
        return NGX_OK;
    }
    r->discard_body = 1;
    ngx_int_t rc = ngx_http_jorvane_send_block_page(r, slot, false);
    r->keepalive = 0;
    if (rc == NGX_DONE) {
        ngx_http_finalize_request(r, NGX_OK);
        return NGX_DONE;
    }
    // The same order as in answered_status(), but with 403 as the fallback whatever the page
    // returned.
    if (r->err_status) return r->err_status;
    if (r->headers_out.status) return static_cast<ngx_int_t>(r->headers_out.status);
    return NGX_HTTP_FORBIDDEN;
}

// Two chains carry buffers from one call to the next: held has been received but not given to the
// flow, processed has been given but its analysis is not finished. Normally a buffer goes to the
// next filter only when its analysis is done, and in the order of arrival.
ngx_int_t request_body_filter(ngx_http_request_t *r, ngx_chain_t *in)
{
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    if (ngx_http_jorvane_usable_handle(lcf) == nullptr) return next_request_body_filter(r, in);
    ngx_log_t *log = r->connection->log;
    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane request body filter");
    const ngx_int_t directive = ngx_http_jorvane_get_mode(r);
    if (directive == JORVANE_MODE_INVALID || directive == JORVANE_MODE_DEFAULT) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "invalid value of \"jorvane_mode\"");
        return NGX_ERROR;
    }
    ngx_http_jorvane_ctx_t *ctx = ngx_http_jorvane_get_ctx(r);
    if (ctx == nullptr) return next_request_body_filter(r, in);
    ngx_http_jorvane_set_stage(ctx, JORVANE_STAGE_BODY);
    // The last member marks the mode as resolved, which the test below asks for before it takes
    // the way out for mode off.
    if (directive == JORVANE_MODE_OFF) ctx->mode = {0, 0, 1};
    if (ngx_http_jorvane_final_mode(lcf, ctx, &ctx->mode) == JORVANE_MODE_OFF && ctx->mode.resolved) {
        ngx_chain_t *out = ctx->processed;
        chain_append(&out, ctx->held);
        // Taken before in is appended, so the loop below can stop at in. With a and b processed, c
        // held and d new, a b c d is passed on and the links of a, b and c are freed; with nothing
        // kept back, links is null and none are freed.
        ngx_chain_t *links = out;
        ctx->processed = ctx->held = nullptr;
        chain_append(&out, in);
        ngx_int_t rc = next_request_body_filter(r, out);
        // only the links made here go back; those of in are nginx's
        for (ngx_chain_t *cl = links; cl != nullptr && cl != in;) {
            ngx_chain_t *next = cl->next;
            ngx_free_chain(ctx->pool, cl);
            cl = next;
        }
        return rc;
    }
    if ((ctx->flags & JORVANE_CTX_MEMLIMIT) && !ngx_http_jorvane_fail_closed(r, directive))
        return next_request_body_filter(r, in);
    if (directive != ctx->mode.directive) ctx->mode = {0, static_cast<int32_t>(directive), 0};
    // gRPC: the body is a stream of messages, each analysed on its own
    if (r->upstream != nullptr && !(ctx->stream_flags & JORVANE_STREAM_ACTIVE) && proxied_by_grpc(r)) {
        // Set before the start, so that a failed start is not tried again with the next part of
        // the body.
        ctx->stream_flags |= JORVANE_STREAM_ACTIVE;
        if (ngx_http_jorvane_stream_start(ctx, r, r->upstream, JORVANE_STREAM_GRPC) != 0)
            return body_error(r, ctx, nullptr, in);
    }
    if ((ctx->stream_flags & JORVANE_STREAM_ACTIVE) && ctx->stream != nullptr) {
        if (ngx_http_jorvane_stream_feed_chain(ctx, in, false) != 0) return body_error(r, ctx, nullptr, in);
        return next_request_body_filter(r, in);
    }
    if (ctx->flow == nullptr || (ctx->export_flags & JORVANE_EXPORT_SIZE_LIMIT)) return next_request_body_filter(r, in);
    // One entry takes the whole body: it is made with the first part, and its data limit is set
    // before any data goes in.
    if (ctx->body_entry == nullptr) {
        ctx->body_entry = quiven_http_entry_prepare(quiven_flow_req_get(ctx->flow), kPartBody);
        if (ctx->body_entry == nullptr ||
            (lcf->max_request_body_size != NGX_CONF_UNSET_SIZE &&
             quiven_entry_set_data_limit(ctx->flow, ctx->body_entry, lcf->max_request_body_size) != QUIVEN_RC_OK)) {
            ngx_http_jorvane_report_error(ctx, log);
            return body_error(r, ctx, nullptr, in);
        }
    }
    // nginx lowers rest before it calls the body filters, so 0 already counts the data in in.
    const bool complete = r->request_body == nullptr || r->request_body->rest == 0;
    ngx_chain_t *out = nullptr;
    // Slices are for an unbuffered body with more to come. The last part is run to its end in one
    // call, because the verdict has to be there when the filter returns.
    bool sliced = r->request_body_no_buffering && !complete && lcf->timeslice != 0;
    if (sliced) {
        // The flow is waiting for its timer, so new data is only put aside; NGX_OK tells nginx
        // that it has been taken.
        if (ctx->delay_event.timer_set) {
            ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: already delayed");
            return chain_keep(ctx, &ctx->held, in) ? NGX_OK : body_error(r, ctx, nullptr, in);
        }
        ngx_http_jorvane_new_slice(ctx);
        // Finishes the data of earlier calls before new data goes in, so processed never mixes two
        // batches.
        int rc = ngx_http_jorvane_flow_run(ctx->flow);
        if (rc == QUIVEN_RC_ATTACK) ctx->flags &= ~JORVANE_CTX_NO_VERDICT;
        if (rc == QUIVEN_RC_SLICE) {
            ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: still have to be delayed");
            ngx_http_jorvane_delay(ctx);
            return chain_keep(ctx, &ctx->held, in) ? NGX_OK : body_error(r, ctx, nullptr, in);
        }
        if (rc == QUIVEN_RC_FAIL) {
            ngx_http_jorvane_report_error(ctx, log);
            return body_error(r, ctx, nullptr, in);
        }
        out = ctx->processed;
        ctx->processed = nullptr;
        if (in != nullptr || ctx->held != nullptr) {
            ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: ready to process the new data");
            // held arrived before in and is fed first. Either may be empty, for which feed_body()
            // returns 0.
            if (feed_body(ctx, ctx->held) != 0 || feed_body(ctx, in) != 0) return body_error(r, ctx, out, in);
            rc = ngx_http_jorvane_flow_run(ctx->flow);
            if (rc == QUIVEN_RC_FAIL) {
                ngx_http_jorvane_report_error(ctx, log);
                return body_error(r, ctx, out, in);
            }
            if (rc == QUIVEN_RC_ATTACK) ctx->flags &= ~JORVANE_CTX_NO_VERDICT;
            if (rc == QUIVEN_RC_SLICE) {
                ngx_http_jorvane_delay(ctx);
                if (!chain_keep(ctx, &ctx->held, in)) return body_error(r, ctx, out, in);
                // held and in are both in the flow now but not finished, so they become the
                // processed batch, while out, the batch before, goes on. With A processed, B held
                // and C new, A is passed while B and C wait.
                ctx->processed = ctx->held;
                ctx->held = nullptr;
                if (ngx_int_t h2 = h2_stream_check(r, ctx, lcf, in); h2 != NGX_OK) {
                    chain_release(ctx->pool, out);
                    return h2;
                }
                return pass_on(r, ctx, out);
            }
            ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: the new data have been processed");
            if (!chain_keep(ctx, &ctx->held, in)) return body_error(r, ctx, out, in);
            // The analysis has caught up, so the new data follows the earlier batch in the same
            // call: A, B, C in order.
            chain_append(&out, ctx->held);
            ctx->held = nullptr;
        } else if (out != nullptr) {
            ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: old data has been processed");
        }
    } else {
        ngx_log_debug3(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: won't timeslicing: no_buffering %ud rest %O timeslice %M",
                       static_cast<unsigned>(r->request_body_no_buffering),
                       r->request_body ? r->request_body->rest : 0, lcf->timeslice);
        // The analysis runs to its end below, which leaves a pending timer nothing to resume.
        ngx_http_jorvane_delay_cancel(ctx);
        if (!chain_keep(ctx, &ctx->held, in)) return body_error(r, ctx, nullptr, in);
        // in was just appended to held, so this feeds older and new data together and in order.
        if (feed_body(ctx, ctx->held) != 0) return body_error(r, ctx, nullptr, in);
        chain_append(&ctx->processed, ctx->held);
        ctx->held = nullptr;
        quiven_flow_timeslice_start(ctx->flow);
        ctx->slice_msec = 0;
        int rc = run_to_end(ctx);
        if (rc == QUIVEN_RC_ATTACK) ctx->flags &= ~JORVANE_CTX_NO_VERDICT;
        if (rc == QUIVEN_RC_FAIL) {
            ngx_http_jorvane_report_error(ctx, log);
            return body_error(r, ctx, nullptr, in);
        }
        out = ctx->processed;
        ctx->processed = nullptr;
    }
    // at the end of the body, or where its data limit stopped the analysis
    if (complete || (ctx->export_flags & JORVANE_EXPORT_SIZE_LIMIT)) {
        // The order counts: finalize() completes the findings, the session check may add a
        // verdict, and body_end() decides on both.
        if (finalize(ctx) != 0) return body_error(r, ctx, out, in);
        jorvane_acl_check_session(ctx, r);
        bool failed = false;
        ngx_int_t rc = body_end(r, ctx, &failed);
        if (failed) return body_error(r, ctx, out, in);
        if (rc != NGX_OK) {
            // The request has been answered, so the body does not go on; only the module's links
            // are given back.
            chain_release(ctx->pool, out);
            return rc;
        }
    }
    // step 13: at the data limit the request is exported now and its
    // analysis ends; the rest of the body passes without analysis
    if ((ctx->export_flags & JORVANE_EXPORT_SIZE_LIMIT) && ctx->flow != nullptr) {
        if (finalize(ctx) != 0) {
            ngx_log_error(NGX_LOG_ERR, log, 0, "failed to finalize request on reaching limit");
            return body_error(r, ctx, out, in);
        }
        // The export needs the finished analysis, so it has to come before
        // ngx_http_jorvane_analysis_end().
        if (ngx_http_jorvane_export_request(r, ctx) != 0) {
            ngx_log_error(NGX_LOG_ERR, log, 0, "failed to serialize request on reaching limit");
            return body_error(r, ctx, out, in);
        }
        ngx_http_jorvane_analysis_end(ctx);
    }
    // Checked last, so that a block page or an error answer takes precedence over closing the
    // stream for its length.
    if (ngx_int_t h2 = h2_stream_check(r, ctx, lcf, in); h2 != NGX_OK) {
        chain_release(ctx->pool, out);
        return h2;
    }
    return pass_on(r, ctx, out);
}

}  // namespace

// decide(), count_blocked() and finalize() are local to this source; these wrappers offer them
// under the module's prefix.
int ngx_http_jorvane_decide(ngx_http_jorvane_ctx_t *ctx, uint32_t mode, ngx_uint_t *slot)
{
    return decide(ctx, mode, slot);
}

void ngx_http_jorvane_count_blocked(ngx_http_jorvane_ctx_t *ctx)
{
    count_blocked(ctx);
}

int ngx_http_jorvane_finalize(ngx_http_jorvane_ctx_t *ctx)
{
    return finalize(ctx);
}

ngx_int_t ngx_http_jorvane_request_body_filter(ngx_http_request_t *r, ngx_chain_t *in)
{
    // nginx calls the filter through a C pointer, so an exception stops here and becomes the
    // status that ends the request.
    try {
        return request_body_filter(r, in);
    } catch (...) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
}
