// The request context: its creation in the access phase, where the request
// line, URI entries and headers go to the analysis in a fixed order; the
// run wrapper, error reporting, reset and cleanup; the filtration mode;
// the request-header filter; and the module's nginx variables.
#include "jorvane_request.h"

#include "jorvane_acl.h"
#include "jorvane_worker.h"

#include <csignal>
#include <cstring>
#include <ctime>

#include "jorvane_context.h"
#include "jorvane_log.h"
#include "jorvane_msgpack.h"
#include "jorvane_upstream.h"
#include "ngx_http_jorvane_ja4.h"
#include "ngx_http_jorvane_rate_limit.h"
#include "quiven_flow_tag.h"
#include "quiven_marsh.h"

namespace {

// Entry numbers handed to quiven_http_entry_prepare. feed_request fills these four, in the order
// URI, remote address, path, query, and marks the address entry as the one that is not queued as
// pending.
constexpr uint32_t kPartUri = 0;
constexpr uint32_t kPartPath = 1;
constexpr uint32_t kPartQuery = 2;
constexpr uint32_t kPartRemoteAddr = 7;
// The URI, path and query are handed over with the copy flag. The remote address goes without it,
// so its bytes, which belong to the nginx variable, have to stay valid while the flow may read
// them.
constexpr uint32_t kLastCopied = QUIVEN_ENTRY_BUF_LAST | QUIVEN_ENTRY_BUF_COPY;
constexpr uint32_t kLastReferenced = QUIVEN_ENTRY_BUF_LAST;
constexpr int32_t kMaxApplication = 2147483647;
// Number of attack-mask bits that attack_type_list walks: bits 0 to 55. A type numbered 56 or
// higher would be left out of $jorvane_attack_type_list without a message.
constexpr uint32_t kAttackTypes = 56;
constexpr size_t kAttackListLimit = 1024;
// Twenty characters hold the longest 64-bit decimal, "-9223372036854775808". No byte is kept for a
// terminator because ngx_vslprintf writes none and nginx variables carry their length.
constexpr size_t kNumberBuffer = 20;
// The longest fixed reason, "attack mask=" plus 16 hex digits, takes 28 characters. Longer text
// would be cut at this size, not overrun.
constexpr size_t kReasonBuffer = 64;
constexpr uint8_t kStageShift = 4;

// Indexes of the nginx variables read by the request side.
struct indexed_vars {
    ngx_int_t remote_addr = NGX_ERROR, server_addr = NGX_ERROR, remote_port = NGX_ERROR,
              server_port = NGX_ERROR, request_method = NGX_ERROR, scheme = NGX_ERROR,
              server_protocol = NGX_ERROR, request_id = NGX_ERROR;
};
// Filled once per configuration by ngx_http_jorvane_resolve_variables and read through indexed().
// A field that was not resolved keeps NGX_ERROR, which indexed() reports as a missing variable, so
// a new field also needs an entry in the wanted table there.
indexed_vars vars;

// Process-wide flags, so that an empty variable is warned about once per worker and not on each
// request. They are set in eval_setting and are not cleared again.
bool empty_application_warned;
bool empty_partner_warned;

ngx_str_t str_of(const char *s) { return {strlen(s), reinterpret_cast<u_char *>(const_cast<char *>(s))}; }

// Case-insensitive comparison of a counted nginx string with a C string. The lengths are compared
// first because nginx strings need not end in NUL, and because a prefix such as "mon" must not
// match "monitoring".
bool ieq(const u_char *a, size_t alen, const char *b)
{
    const size_t blen = strlen(b);
    return alen == blen && ngx_strncasecmp(const_cast<u_char *>(a), reinterpret_cast<u_char *>(const_cast<char *>(b)), blen) == 0;
}

// Folds three cases into NULL: an index that was not resolved, a failed evaluation and a variable
// marked not_found. A variable that exists but is empty is still returned, with len 0.
ngx_http_variable_value_t *indexed(ngx_http_request_t *r, ngx_int_t index)
{
    if (index == NGX_ERROR) return nullptr;
    ngx_http_variable_value_t *v = ngx_http_get_indexed_variable(r, index);
    return v != nullptr && !v->not_found ? v : nullptr;
}

// The value of the variable named text (without its "$"), or NULL.
ngx_http_variable_value_t *variable_by_name(ngx_http_request_t *r, const u_char *name, size_t len)
{
    // nginx hashes variable names in lower case, so the name is lowered into pool memory while its
    // hash is computed. The input text, which may be configuration memory, is left unchanged.
    // Allocation failure looks the same to the caller as an unknown variable.
    if (len == 0) return nullptr;
    u_char *low = static_cast<u_char *>(ngx_pnalloc(r->pool, len));
    if (low == nullptr) return nullptr;
    ngx_str_t n = {len, low};
    ngx_uint_t key = ngx_hash_strlow(low, const_cast<u_char *>(name), len);
    ngx_http_variable_value_t *v = ngx_http_get_variable(r, &n, key);
    return v != nullptr && !v->not_found ? v : nullptr;
}

// Inserts or replaces one tag whose value is already MessagePack. The copy flag covers the value,
// which is why tag_uint may pass a stack buffer. The key is passed without such a flag, so use
// text that lives as long as the flow: a literal, or request pool memory as the custom tags do.
int tag_set(quiven_flow *flow, const char *key, const u_char *value, size_t len)
{
    quiven_str k{strlen(key), const_cast<char *>(key)};
    quiven_str v{len, reinterpret_cast<char *>(const_cast<u_char *>(value))};
    return quiven_flow_tag_upsert(flow, &k, &v, QUIVEN_TAG_COPY_VALUE);
}

int tag_uint(quiven_flow *flow, const char *key, uint64_t v)
{
    u_char buf[JORVANE_MP_HEAD_MAX];
    return tag_set(flow, key, buf, jorvane_mp::uint(buf, v));
}

// Builds the MessagePack string in one pool buffer, header first and text right behind it. The
// header length depends on len, so the buffer reserves the largest header: "abc" becomes 0xa3
// followed by the three letters, 4 bytes in all.
int tag_str(ngx_pool_t *pool, quiven_flow *flow, const char *key, const u_char *s, size_t len)
{
    u_char *buf = static_cast<u_char *>(ngx_pnalloc(pool, len + JORVANE_MP_HEAD_MAX));
    if (buf == nullptr) return QUIVEN_RC_FAIL;
    size_t n = jorvane_mp::str_head(buf, len);
    ngx_memcpy(buf + n, s, len);
    return tag_set(flow, key, buf, n + len);
}

// A string of a MessagePack value (fixstr, str8/16/32), or false.
bool mp_string(const quiven_str &v, const u_char **s, size_t *len)
{
    // Decodes by the first byte. 0xa3 means a header of 1 byte and 3 bytes of text; 0xda 0x01 0x00
    // means a header of 3 bytes and 256 bytes of text. The result points into v, is not
    // NUL-terminated and lives no longer than v does.
    const auto *p = reinterpret_cast<const u_char *>(v.data);
    if (v.len < 1) return false;
    size_t head, n;
    if ((p[0] & 0xe0) == 0xa0) {
        head = 1, n = p[0] & 0x1f;
    } else if (p[0] == 0xd9 && v.len >= 2) {
        head = 2, n = p[1];
    } else if (p[0] == 0xda && v.len >= 3) {
        head = 3, n = (size_t{p[1]} << 8) | p[2];
    } else if (p[0] == 0xdb && v.len >= 5) {
        head = 5, n = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
    } else {
        return false;
    }
    // The length in the header comes from the tag's data, so it is checked against what is really
    // there. A truncated value is refused and the outputs stay untouched.
    if (head + n > v.len) return false;
    *s = p + head;
    *len = n;
    return true;
}

// Copies one nginx variable into the request through the given setter. A variable without a value
// counts as success and leaves the field unset; -1 means that the setter itself refused the value.
ngx_int_t set_from_variable(quiven_http_req *req, ngx_int_t index,
                            int (*setter)(quiven_http_req *, const char *, size_t, int),
                            ngx_http_request_t *r)
{
    ngx_http_variable_value_t *v = indexed(r, index);
    if (v == nullptr) return 0;
    return setter(req, reinterpret_cast<const char *>(v->data), v->len, 1) == QUIVEN_RC_OK ? 0 : -1;
}

// Returns the record to the state before an analysis, both for a new context and at the end of
// one. The flow, the ACL fields and the blocked flag are not touched here: create_ctx and
// analysis_end deal with those they need.
void ctx_reset(ngx_http_jorvane_ctx_t *ctx)
{
    // The timer goes first: a pending delay would otherwise call ngx_http_jorvane_resume for an
    // analysis that has ended.
    ngx_http_jorvane_delay_cancel(ctx);
    ctx->slice_msec = 0;
    ctx->attack_mask = 0;
    ctx->acl_attacks = 0;
    // Clearing the reporting flags lets ngx_http_jorvane_report_error log and count again in the
    // next analysis on the same context.
    ctx->flags &= ~(JORVANE_CTX_OVERLIMIT_COUNTED | JORVANE_CTX_MEMLIMIT | JORVANE_CTX_ERROR_REPORTED |
                    JORVANE_CTX_WORKER_MEMORY);
    ctx->flags |= JORVANE_CTX_NO_VERDICT;
    // ngx_http_jorvane_export_request returns at once while this flag is set, so after a reset
    // nothing is exported until the flag has been cleared elsewhere.
    ctx->export_flags |= JORVANE_EXPORT_NOT_ARMED;
    ctx->serialized_size = 0;
    ngx_http_jorvane_release_chains(ctx);
    ngx_http_jorvane_status_counters_reset(&ctx->counters);
    // The -1 marks the directive as not read yet. ngx_http_jorvane_mode_variable looks for a
    // negative directive in an unresolved record and then reads jorvane_mode itself.
    ctx->mode = {0, -1, 0};
}

// The flow stays while a stream connection analyses messages in it.
void analysis_end(ngx_http_jorvane_ctx_t *ctx)
{
    // The order matters: the final mode may be read from a tag in the flow, the counters are
    // handed to the statistics, then the flow is freed, and ctx_reset comes last because it clears
    // the mask, the mode and the counters used above.
    ngx_http_request_t *r = ctx->request;
    // a flow that never ran has no ruleset: its mode is not kept in the record
    uint32_t final_mode = ctx->mode.final_mode;
    if (ctx->flow != nullptr || (ctx->flags & JORVANE_CTX_MEMLIMIT))
        final_mode = ngx_http_jorvane_final_mode(ngx_http_jorvane_loc(r), ctx, &ctx->mode);
    ngx_http_jorvane_status_counters_t &c = ctx->counters;
    // An allow-listed request is counted in its own field and not among the analysed requests or
    // attacks.
    if (ctx->acl_list == JORVANE_ACL_ALLOW) {
        c.w[JV_STAT_ACL_ALLOW_LIST] = 1;
    } else {
        c.w[JV_STAT_REQUESTS] = 1;
        // Attack bits that came from the ACL do not count as detected attacks. With attack_mask 6
        // and acl_attacks 2, bit 4 is left and the counter is 1; with both at 2 it is 0.
        c.w[JV_STAT_ATTACKS] = (ctx->attack_mask & ~ctx->acl_attacks) != 0;
    }
    ngx_http_jorvane_status_split_add(r, ctx, final_mode != JORVANE_MODE_OFF ? JV_ACCOUNT_ANALYSIS : JV_ACCOUNT_MEMORY);
    if (ctx->flow != nullptr && ctx->stream == nullptr) {
        quiven_flow_free(ctx->flow);
        ctx->flow = nullptr;
        ctx->body_entry = nullptr;
    }
    ctx_reset(ctx);
}

// Evaluates an application id (kind false) or partner uuid (kind true).
ngx_int_t eval_setting(ngx_http_request_t *r, const jorvane_id_value_t &setting, bool uuid, int64_t *app_out,
                       char *uuid_out)
{
    // Handles both settings in the same three steps: a literal is taken as it is, a setting that
    // is neither literal nor variable gives "none", and a variable is evaluated for this request.
    // "None" is -1 for the application and a zeroed buffer for the uuid. uuid_out needs
    // JORVANE_UUID_SIZE bytes, and the output that does not belong to the chosen kind may be NULL,
    // as in ngx_http_jorvane_eval_ids.
    const char *directive = uuid ? "jorvane_partner_client_uuid" : "jorvane_application";
    auto literal = [&]() {
        if (uuid) {
            if (setting.kind == JORVANE_VALUE_LITERAL) {
                ngx_memcpy(uuid_out, setting.uuid, JORVANE_UUID_LEN);
                uuid_out[JORVANE_UUID_LEN] = '\0';
            } else {
                ngx_memzero(uuid_out, JORVANE_UUID_SIZE);
            }
        } else {
            *app_out = setting.kind == JORVANE_VALUE_LITERAL ? static_cast<int64_t>(setting.number) : -1;
        }
    };
    // The output is set to "none" before the error is returned, so the context does not keep an
    // undefined or half-written id.
    auto fail = [&]() {
        if (uuid) {
            ngx_memzero(uuid_out, JORVANE_UUID_SIZE);
        } else {
            *app_out = -1;
        }
        return NGX_ERROR;
    };
    if (setting.kind != JORVANE_VALUE_VARIABLE) {
        literal();
        return NGX_OK;
    }
    // The text still begins with "$", which is skipped. A lone "$" leaves an empty name, which
    // variable_by_name answers with NULL, and so it ends in the "not found" error.
    const u_char *name = setting.text.data + 1;
    const size_t name_len = setting.text.len - 1;
    ngx_http_variable_value_t *v = variable_by_name(r, name, name_len);
    if (v == nullptr) {
        ngx_log_error(NGX_LOG_CRIT, r->connection->log, 0, "%s is variable, but variable %*s not found",
                      directive, name_len, name);
        return fail();
    }
    // An empty variable is not an error: the request goes on with "none", unlike an unknown
    // variable or a malformed value, which fail the evaluation.
    if (v->len == 0) {
        // the literal of a variable setting is none: the defaults apply
        bool &warned = uuid ? empty_partner_warned : empty_application_warned;
        if (!warned) {
            warned = true;
            ngx_log_error(NGX_LOG_WARN, r->connection->log, 0, "%s variable is empty, default value will be used.",
                          directive);
        }
        if (uuid) {
            ngx_memzero(uuid_out, JORVANE_UUID_SIZE);
        } else {
            *app_out = -1;
        }
        return NGX_OK;
    }
    ngx_str_t value = {v->len, v->data};
    if (uuid) {
        // The clipped copy keeps the validity check within the uuid length, while the test on
        // value.len still sees the full length. A value with extra characters behind a good uuid
        // is therefore refused.
        ngx_str_t text = {ngx_min(value.len, static_cast<size_t>(JORVANE_UUID_LEN)), value.data};
        if (value.len == JORVANE_UUID_LEN && jorvane_uuid_valid(&text)) {
            ngx_memcpy(uuid_out, text.data, JORVANE_UUID_LEN);
            uuid_out[JORVANE_UUID_LEN] = '\0';
            return NGX_OK;
        }
    } else {
        // ngx_atoi returns NGX_ERROR, which is negative, for non-digits and for overflow, so the
        // range test covers those cases too. "1" and "2147483647" are accepted; "0", "12a" and
        // "2147483648" are not.
        ngx_int_t n = ngx_atoi(value.data, value.len);
        if (n >= 1 && n <= kMaxApplication) {
            *app_out = n;
            return NGX_OK;
        }
    }
    ngx_log_error(NGX_LOG_CRIT, r->connection->log, 0, "%s value \"%V\" after evaluation is invalid", directive,
                  &value);
    return fail();
}

ngx_int_t tag_now(quiven_flow *flow, const char *key)
{
    // Stores wall-clock nanoseconds since the epoch: 5 s and 250 ns give 5000000250.
    // CLOCK_REALTIME can be set back, so the difference of two such tags need not be positive.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    return tag_uint(flow, key, ns) == QUIVEN_RC_OK ? NGX_OK : NGX_ERROR;
}

// Prepares one request part, gives it its text, and with queue set marks it as pending for the
// flow. The steps are chained, so the first failure stops the rest and the caller gets false.
bool entry_add(quiven_flow *flow, quiven_http_req *req, uint32_t part, const ngx_str_t &text, uint32_t flags,
               bool queue)
{
    quiven_entry *e = quiven_http_entry_prepare(req, part);
    return e != nullptr &&
           quiven_entry_buf_add(flow, e, reinterpret_cast<const char *>(text.data), text.len, flags) == QUIVEN_RC_OK &&
           (!queue || quiven_flow_mark_pending_entry(flow, e) == QUIVEN_RC_OK);
}

// The request's line, URI entries and headers into a new flow (steps 10
// to 15 of the context creation).  false on failure (last error set).
bool feed_request(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx, const ngx_http_jorvane_loc_conf_t *lcf,
                  quiven_handle *handle)
{
    jlog *log = jorvane_log_current();
    // Flow settings are applied only when the flow is created here. A flow that already exists
    // keeps its limits and just receives the request data below.
    if (ctx->flow == nullptr) {
        // An unset limit is passed as 0, because NGX_CONF_UNSET_SIZE is the largest size_t and
        // would otherwise reach the library as a real number.
        const uint64_t limit = lcf->request_memory_limit == NGX_CONF_UNSET_SIZE ? 0 : lcf->request_memory_limit;
        ctx->flow = quiven_flow_alloc(handle, limit, log);
        if (ctx->flow == nullptr) return false;
        // A flow without a request object is of no use to the code below, so it is freed and the
        // pointer cleared; other methods test ctx->flow to see whether there is an analysis.
        if (quiven_http_req_alloc(ctx->flow) == nullptr) {
            quiven_flow_free(ctx->flow);
            ctx->flow = nullptr;
            return false;
        }
        if (lcf->request_chunk_size != NGX_CONF_UNSET_SIZE &&
            quiven_flow_chunk_size_set(ctx->flow, lcf->request_chunk_size) != QUIVEN_RC_OK)
            return false;
        // The limits are kept in milliseconds and split into a timespec: 1500 becomes 1 s and
        // 500000000 ns. Here -1 means that no limit is set, while the time slice below uses 0 for
        // that.
        if (lcf->process_time_limit != -1) {
            struct timespec t = {lcf->process_time_limit / 1000, (lcf->process_time_limit % 1000) * 1000000};
            if (quiven_flow_limit_time(ctx->flow, &t) != QUIVEN_RC_OK) return false;
        }
        if (lcf->timeslice != 0) {
            struct timespec t = {static_cast<time_t>(lcf->timeslice / 1000),
                                 static_cast<long>((lcf->timeslice % 1000) * 1000000)};
            if (quiven_flow_timeslice_set(ctx->flow, &t) != QUIVEN_RC_OK) return false;
        }
    }
    quiven_flow *flow = ctx->flow;
    quiven_http_req *req = quiven_flow_req_get(flow);
    if (quiven_http_req_instance_set(req, ctx->application_id) != QUIVEN_RC_OK ||
        quiven_http_req_client_uuid_set(req, ctx->partner_client_uuid, strnlen(ctx->partner_client_uuid, JORVANE_UUID_SIZE),
                                        1) != QUIVEN_RC_OK ||
        quiven_http_req_start_set(req, static_cast<uint64_t>(ngx_time())) != QUIVEN_RC_OK ||
        tag_now(flow, "req_start") != NGX_OK ||
        set_from_variable(req, vars.request_method, quiven_http_req_method_set, r) != 0)
        return false;
    // The request id is optional: without a value the tag is left out and the analysis goes on. A
    // failed insertion, however, stops the feed.
    if (ngx_http_variable_value_t *id = indexed(r, vars.request_id)) {
        if (tag_str(r->pool, flow, "__request_id", id->data, id->len) != QUIVEN_RC_OK) return false;
    }
    // The limit has to be in place before the header loop below, since it applies to the headers
    // added there.
    if (lcf->max_request_headers_size != NGX_CONF_UNSET_SIZE &&
        quiven_flow_set_header_limit(flow, lcf->max_request_headers_size) != QUIVEN_RC_OK)
        return false;
    if (set_from_variable(req, vars.scheme, quiven_http_req_scheme_set, r) != 0 ||
        set_from_variable(req, vars.server_protocol, quiven_http_req_srv_proto_set, r) != 0)
        return false;

    if (!entry_add(flow, req, kPartUri, r->unparsed_uri, kLastCopied, true)) return false;
    if (ngx_http_variable_value_t *addr = indexed(r, vars.remote_addr)) {
        ngx_str_t a = {addr->len, addr->data};
        if (!entry_add(flow, req, kPartRemoteAddr, a, kLastReferenced, false)) return false;
    }
    if (!entry_add(flow, req, kPartPath, r->uri, kLastCopied, true) ||
        !entry_add(flow, req, kPartQuery, r->args, kLastCopied, true))
        return false;

    // The filter runs before the headers are counted and handed over, so the headers it removes
    // reach neither the analysis nor the upstream, and the total matches what the loop below will
    // see.
    jorvane_filter_request_headers(r, ctx);
    // after the filter took the client's copy: the node's own fingerprint
    if (ngx_http_jorvane_ja4_set_header(r) != NGX_OK) return false;
    // The library wants to be told which header is the last. The nginx list has no total, so the
    // parts are summed first: for parts of 20 and 3 headers, the flag is set when seen reaches 23.
    ngx_uint_t total = 0;
    for (ngx_list_part_t *part = &r->headers_in.headers.part; part != nullptr; part = part->next)
        total += part->nelts;
    ngx_uint_t seen = 0;
    for (ngx_list_part_t *part = &r->headers_in.headers.part; part != nullptr; part = part->next) {
        auto *h = static_cast<ngx_table_elt_t *>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts; i++) {
            seen++;
            quiven_str name{h[i].key.len, reinterpret_cast<char *>(h[i].key.data)};
            quiven_str value{h[i].value.len, reinterpret_cast<char *>(h[i].value.data)};
            int rc = quiven_http_add_pending_header(req, &name, &value, seen == total);
            // Reaching the header limit or finding an attack is a result of the analysis and not a
            // failure, so the remaining headers are still offered. Other codes end the feed.
            if (rc != QUIVEN_RC_OK && rc != QUIVEN_RC_LIMIT && rc != QUIVEN_RC_ATTACK) return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Context

int ngx_http_jorvane_tag_now(quiven_flow *flow, const char *key)
{
    return tag_now(flow, key) == NGX_OK ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
}

int ngx_http_jorvane_tag_uint(quiven_flow *flow, const char *key, uint64_t value)
{
    return tag_uint(flow, key, value);
}

ngx_http_jorvane_loc_conf_t *ngx_http_jorvane_loc(ngx_http_request_t *r)
{
    return jorvane_conf_cast<ngx_http_jorvane_loc_conf_t>(ngx_http_get_module_loc_conf(r, ngx_http_jorvane_module));
}

// A location without a node, or with a node that is not marked active, has no handle. Callers take
// the NULL as "do not analyse here".
quiven_handle *ngx_http_jorvane_usable_handle(const ngx_http_jorvane_loc_conf_t *lcf)
{
    const jorvane_handle_node_t *n = lcf->node;
    return n != nullptr && (n->flags & JORVANE_NODE_ACTIVE) ? n->handle : nullptr;
}

ngx_http_jorvane_ctx_t *ngx_http_jorvane_get_ctx(ngx_http_request_t *r)
{
    auto *ctx = jorvane_conf_cast<ngx_http_jorvane_ctx_t>(ngx_http_get_module_ctx(r, ngx_http_jorvane_module));
    if (ctx != nullptr) return ctx;
    // internal redirects clear the module context; the record stays in the
    // request pool's cleanups (subrequests share the main request's pool)
    ctx = static_cast<ngx_http_jorvane_ctx_t *>(ngx_http_jorvane_cleanup_data(r->pool, ngx_http_jorvane_ctx_cleanup));
    // Putting the record back in its slot makes later lookups direct again, without another walk
    // over the cleanups.
    if (ctx != nullptr) ngx_http_set_ctx(r, ctx, ngx_http_jorvane_module);
    return ctx;
}

// The handler's address serves as the key to find a record again. nginx puts new cleanups at the
// head of the chain, so with several records of one handler the latest is returned.
void *ngx_http_jorvane_cleanup_data(ngx_pool_t *pool, ngx_pool_cleanup_pt handler)
{
    for (ngx_pool_cleanup_t *c = pool->cleanup; c != nullptr; c = c->next)
        if (c->handler == handler) return c->data;
    return nullptr;
}

// The stage shares a byte with the stream flags: it takes the upper four bits and the flags keep
// the lower four. Stage 3 on 0x25 gives 0x35. Stages must be 0 to 15; higher bits are lost in the
// cast.
void ngx_http_jorvane_set_stage(ngx_http_jorvane_ctx_t *ctx, uint8_t stage)
{
    ctx->stream_flags = static_cast<uint8_t>((ctx->stream_flags & 0x0f) | (stage << kStageShift));
}

uint8_t ngx_http_jorvane_stage(const ngx_http_jorvane_ctx_t *ctx) { return ctx->stream_flags >> kStageShift; }

// Reads the attack bits collected so far, in the form chosen by the location's attacks_version.
// The mask is 0 without a context or a flow, so callers need no check of their own.
uint64_t ngx_http_jorvane_aggr_attacks(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx)
{
    if (ctx == nullptr || ctx->flow == nullptr) return 0;
    quiven_http_req *req = quiven_flow_req_get(ctx->flow);
    return ngx_http_jorvane_loc(r)->attacks_version == 1 ? quiven_http_req_aggr_attacks_get_v1(req)
                                                         : quiven_http_req_aggr_attacks_get(req);
}

extern "C" void ngx_http_jorvane_ctx_cleanup(void *data)
{
    auto *ctx = static_cast<ngx_http_jorvane_ctx_t *>(data);
    try {
        // The stream goes first: analysis_end frees the flow only when ctx->stream is NULL.
        ngx_http_jorvane_stream_destroy(ctx);
        analysis_end(ctx);
    } catch (...) {
        // nothing may unwind into nginx
    }
}

// Starts a time slice at most once per nginx clock tick. ngx_current_msec is cached by the event
// loop, so several runs within one event share a slice and cannot stretch it by starting anew.
// ctx->flow must be set.
void ngx_http_jorvane_new_slice(ngx_http_jorvane_ctx_t *ctx)
{
    if (ctx->slice_msec == ngx_current_msec) return;
    quiven_flow_timeslice_start(ctx->flow);
    ctx->slice_msec = ngx_current_msec;
}

// Runs the flow and turns its result into context state before the caller sees the code. An attack
// stores the mask and clears the no-verdict flag, a failure is reported here so that callers need
// not log it, and a used-up slice schedules the delay event that resumes the analysis later. Other
// results leave the context unchanged.
int ngx_http_jorvane_phase_run(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx)
{
    ngx_http_jorvane_new_slice(ctx);
    const int rc = ngx_http_jorvane_flow_run(ctx->flow);
    switch (rc) {
    case QUIVEN_RC_ATTACK:
        ctx->flags &= ~JORVANE_CTX_NO_VERDICT;
        ctx->attack_mask = ngx_http_jorvane_aggr_attacks(r, ctx);
        break;
    case QUIVEN_RC_FAIL:
        ngx_http_jorvane_report_error(ctx, r->connection->log);
        break;
    case QUIVEN_RC_SLICE:
        ngx_http_jorvane_delay(ctx);
        break;
    default:
        break;
    }
    return rc;
}

// Brackets the library call with the worker's stall mark, so that the time spent inside it can be
// told apart. Run flows through this wrapper and not through quiven_flow_run directly, or the mark
// is missing.
int ngx_http_jorvane_flow_run(quiven_flow *flow)
{
    jorvane_worker_stall_mark(true);
    const int rc = quiven_flow_run(flow);
    jorvane_worker_stall_mark(false);
    return rc;
}

// SIGQUIT makes an nginx worker shut down gracefully: it stops taking connections and finishes
// those it has. The call therefore returns, and the current request still has to be ended properly
// by the caller.
void ngx_http_jorvane_worker_memory_exhausted(ngx_log_t *log)
{
    ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: worker: %d error, worker memory limit is exceeded", ngx_pid);
    ngx_http_jorvane_status_memfault_inc();
    ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: worker: %d, sending signal %d", ngx_pid, SIGQUIT);
    raise(SIGQUIT);
}

// Sorts the library's last error into three kinds: worker memory, request memory limit and the
// rest. With a context each kind is reported once per analysis, guarded by a flag. Without one,
// worker memory and other errors are logged on each call, and the request memory limit is silent.
// Call it before another library call can replace the last error.
void ngx_http_jorvane_report_error(ngx_http_jorvane_ctx_t *ctx, ngx_log_t *log)
{
    switch (quiven_get_last_error()) {
    case QUIVEN_ERR_NOMEM:
        if (ctx == nullptr) {
            ngx_http_jorvane_worker_memory_exhausted(log);
        } else if (!(ctx->flags & JORVANE_CTX_WORKER_MEMORY)) {
            ctx->flags |= JORVANE_CTX_WORKER_MEMORY;
            ngx_http_jorvane_worker_memory_exhausted(log);
        }
        break;
    case QUIVEN_ERR_MEMLIMIT:
        if (ctx != nullptr && !(ctx->flags & JORVANE_CTX_MEMLIMIT)) {
            ctx->counters.w[JV_STAT_SOFTMEMFAULTS]++;
            // The flag is also a result: create_ctx and the access handler read it after a failure
            // to choose between an internal error and the policy of ngx_http_jorvane_fail_closed.
            ctx->flags |= JORVANE_CTX_MEMLIMIT;
            if (ngx_http_jorvane_loc(ctx->request)->memlimit_debug && ctx->flow != nullptr)
                quiven_save_req_to_file(ctx->flow);
            ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: memory limit allocated for quiven.db is exceeded");
        }
        break;
    default:
        if (ctx == nullptr || !(ctx->flags & JORVANE_CTX_ERROR_REPORTED)) {
            if (ctx != nullptr) {
                ctx->counters.w[JV_STAT_QUIVEN_ERRORS]++;
                ctx->flags |= JORVANE_CTX_ERROR_REPORTED;
            }
            ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: quiven.db error: %s", quiven_get_last_error_message());
        }
        break;
    }
}

// NGX_OK means that a context exists, new or old. NGX_DECLINED means that the request passes
// without analysis: no usable handle, mode off, or a memory limit hit in a mode that lets requests
// through. Other values end the request.
ngx_int_t ngx_http_jorvane_create_ctx(ngx_http_request_t *r)
{
    ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    quiven_handle *handle = ngx_http_jorvane_usable_handle(lcf);
    if (handle == nullptr) return NGX_DECLINED;
    ngx_log_t *log = r->connection->log;

    const ngx_int_t mode = ngx_http_jorvane_get_mode(r);
    if (mode == JORVANE_MODE_INVALID || mode == JORVANE_MODE_DEFAULT) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "invalid value of \"jorvane_mode\"");
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (mode == JORVANE_MODE_OFF) return NGX_DECLINED;

    // The option belongs to the location but the setting sits on the handle, so it is written on
    // each pass, before the return for a context that already exists.
    quiven_handle_ld_mode_set(handle, quiven_handle_ld_enabled(handle) && lcf->enable_libvexa ? 3 : 0,
                              jorvane_log_current());

    ngx_http_jorvane_ctx_t *ctx = ngx_http_jorvane_get_ctx(r);
    if (ctx != nullptr) return NGX_OK;

    ctx = static_cast<ngx_http_jorvane_ctx_t *>(ngx_pcalloc(r->pool, sizeof(ngx_http_jorvane_ctx_t)));
    if (ctx == nullptr) return NGX_ERROR;
    // The context refers to the main request, so that code started from the timer or the pool
    // cleanup does not depend on a subrequest.
    ctx->request = r->main;
    ctx->pool = r->pool;
    ctx->delay_event.cancelable = 1;
    ctx->delay_event.data = ctx;
    ctx->delay_event.handler = ngx_http_jorvane_resume;
    ctx->delay_event.log = log;
    ctx_reset(ctx);
    ctx->flags |= JORVANE_CTX_ACTIVE;
    ctx->flags &= ~(JORVANE_CTX_BLOCKED | JORVANE_CTX_RESET_CONNECTION);
    ctx->export_flags &= ~JORVANE_EXPORT_SIZE_LIMIT;
    ctx->acl_list = JORVANE_ACL_NONE;
    // -1 means that no ACL source or event is known. Zero would not do: acl_source_text reads
    // source 0 as "ip".
    ctx->acl_source = -1;
    ctx->acl_event = -1;
    ngx_pool_cleanup_t *cln = ngx_pool_cleanup_add(r->pool, 0);
    if (cln == nullptr) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return NGX_ERROR;
    }
    // This registration does two jobs: it ends the analysis when the pool is destroyed, and it is
    // the record that ngx_http_jorvane_get_ctx finds after an internal redirect. It is made before
    // the flow exists, so a failure further down is cleaned up too.
    cln->handler = ngx_http_jorvane_ctx_cleanup;
    cln->data = ctx;
    ngx_http_set_ctx(r, ctx, ngx_http_jorvane_module);

    if (ngx_http_jorvane_eval_ids(r, &ctx->application_id, ctx->partner_client_uuid) != NGX_OK)
        return NGX_HTTP_INTERNAL_SERVER_ERROR;

    if (feed_request(r, ctx, lcf, handle)) return NGX_OK;
    // The report has to come before the flag test, because it is the report that sets
    // JORVANE_CTX_MEMLIMIT. Errors other than the request memory limit give an internal error in
    // every mode that gets this far.
    ngx_http_jorvane_report_error(ctx, log);
    if (!(ctx->flags & JORVANE_CTX_MEMLIMIT)) return NGX_HTTP_INTERNAL_SERVER_ERROR;
    return ngx_http_jorvane_fail_closed(r, mode) ? NGX_HTTP_INTERNAL_SERVER_ERROR : NGX_DECLINED;
}

ngx_int_t ngx_http_jorvane_eval_ids(ngx_http_request_t *r, int64_t *application_id, char *partner_client_uuid)
{
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    if (eval_setting(r, lcf->application, false, application_id, nullptr) != NGX_OK ||
        eval_setting(r, lcf->partner_client, true, nullptr, partner_client_uuid) != NGX_OK)
        return NGX_ERROR;
    return NGX_OK;
}

// Answers the same question as the start of ngx_http_jorvane_create_ctx without creating anything.
// An invalid mode is simply false here, while create_ctx turns it into an internal error. A
// variable mode is evaluated, so this can write to the log.
bool ngx_http_jorvane_will_analyse(ngx_http_request_t *r)
{
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    if (lcf == nullptr || ngx_http_jorvane_usable_handle(lcf) == nullptr) return false;
    const ngx_int_t mode = ngx_http_jorvane_get_mode(r);
    return mode != JORVANE_MODE_OFF && mode != JORVANE_MODE_INVALID && mode != JORVANE_MODE_DEFAULT;
}

// May be entered several times for one request: a slice that runs out returns NGX_AGAIN, and after
// the delay the handler finds the existing context and carries on with the same flow. Creation is
// therefore tied to a missing context. Subrequests and internal redirects are left out.
ngx_int_t ngx_http_jorvane_access_handler(ngx_http_request_t *r)
{
    try {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "jorvane access handler");
        if (r->internal || r != r->main) return NGX_DECLINED;
        // a block-listed sample is blocked unanalysed in the precontent phase
        if (jorvane_acl_in_access_phase(r)) {
            const jorvane_acl_ctx_t *acl = jorvane_acl_ctx_get(r);
            if (acl != nullptr && acl->export_mark) return NGX_DECLINED;
        }
        ngx_http_jorvane_ctx_t *ctx = ngx_http_jorvane_get_ctx(r);
        if (ctx == nullptr) {
            ngx_int_t rc = ngx_http_jorvane_create_ctx(r);
            if (rc != NGX_OK) return rc;
            ctx = ngx_http_jorvane_get_ctx(r);
        }
        if (ctx == nullptr || ctx->flow == nullptr) return NGX_DECLINED;
        ngx_http_jorvane_set_stage(ctx, JORVANE_STAGE_ACCESS);
        switch (ngx_http_jorvane_phase_run(r, ctx)) {
        case QUIVEN_RC_FAIL:
            if (!(ctx->flags & JORVANE_CTX_MEMLIMIT)) return NGX_HTTP_INTERNAL_SERVER_ERROR;
            return ngx_http_jorvane_fail_closed(r, ngx_http_jorvane_get_mode(r)) ? NGX_HTTP_INTERNAL_SERVER_ERROR
                                                                                 : NGX_DECLINED;
        case QUIVEN_RC_SLICE:
            // In the access phase nginx takes NGX_AGAIN as "wait": the request stays in this phase
            // until the delay event armed by ngx_http_jorvane_phase_run wakes it.
            return NGX_AGAIN;
        default:
            break;
        }
        // the rate-limit handler runs after this one in the same phase
        if (ngx_http_jorvane_rate_limit_from_ruleset(r, ctx->flow) != 0)
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0, "jorvane: jorvane_rate_limit: config allocation failed.");
        // An attack found here does not block the request at this point: the mask stays in the
        // context, and declining lets the following handlers run.
        return NGX_DECLINED;
    } catch (...) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
}

// ---------------------------------------------------------------------------
// Filtration mode

ngx_int_t ngx_http_jorvane_parse_mode(const u_char *text, size_t len)
{
    // Names are compared without regard to case and before the "$" test. "Block" gives the block
    // mode, "$name" says that a variable has to be evaluated, and empty or unknown text is
    // invalid. The length check also protects the read of text[0].
    if (len == 0) return JORVANE_MODE_INVALID;
    static const struct {
        const char *name;
        ngx_int_t mode;
    } kModes[] = {{"off", JORVANE_MODE_OFF},     {"monitoring", JORVANE_MODE_MONITORING},
                  {"block", JORVANE_MODE_BLOCK}, {"safe_blocking", JORVANE_MODE_SAFE_BLOCKING},
                  {"aggressive", JORVANE_MODE_AGGRESSIVE}, {"default", JORVANE_MODE_DEFAULT}};
    for (const auto &m : kModes)
        if (ieq(text, len, m.name)) return m.mode;
    if (text[0] == '$') return JORVANE_MODE_VARIABLE;
    return JORVANE_MODE_INVALID;
}

const char *ngx_http_jorvane_mode_name(uint32_t mode)
{
    // The table is indexed by the mode's number, so its order has to follow the mode constants.
    // Numbers outside it, such as an invalid mode cast to unsigned, give NULL.
    static const char *const kNames[] = {"off", "monitoring", "safe_blocking", "block", "aggressive"};
    return mode < sizeof(kNames) / sizeof(kNames[0]) ? kNames[mode] : nullptr;
}

ngx_int_t ngx_http_jorvane_get_mode(ngx_http_request_t *r)
{
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    if (lcf->mode != JORVANE_MODE_VARIABLE) return static_cast<ngx_int_t>(lcf->mode);
    // A usable setting needs "$" and at least one more character.
    if (lcf->mode_text.len < 2) return JORVANE_MODE_INVALID;
    const u_char *name = lcf->mode_text.data + 1;
    const size_t len = lcf->mode_text.len - 1;
    ngx_http_variable_value_t *v = variable_by_name(r, name, len);
    if (v == nullptr || v->len == 0) {
        ngx_log_error(NGX_LOG_CRIT, r->connection->log, 0, "jorvane_mode is variable, but variable %*s not found.",
                      len, name);
        return JORVANE_MODE_INVALID;
    }
    ngx_int_t m = ngx_http_jorvane_parse_mode(v->data, v->len);
    // Evaluation is one level deep: a variable whose value is again "$something" counts as
    // invalid. "default" does pass through here, and it is left to the callers to refuse it.
    return m == JORVANE_MODE_VARIABLE ? JORVANE_MODE_INVALID : m;
}

// Combines the configured mode with the "jorvane_mode" tag that the ruleset may have set in the
// flow. The outcome is kept in rec, so once resolved, later changes to the tag or the directive
// have no effect.
uint32_t ngx_http_jorvane_final_mode(const ngx_http_jorvane_loc_conf_t *lcf, ngx_http_jorvane_ctx_t *ctx,
                                     ngx_http_jorvane_mode_t *rec)
{
    if (rec->resolved) return rec->final_mode;
    const int32_t directive = rec->directive;
    int32_t result = directive;
    if (lcf->override == JORVANE_OVERRIDE_OFF) {
        rec->final_mode = static_cast<uint32_t>(result);
        rec->resolved = 1;
        return rec->final_mode;
    }
    quiven_flow *flow = ctx != nullptr ? ctx->flow : nullptr;
    // Without a flow or a ruleset in it the tag cannot exist yet. The directive is returned
    // without marking the record as resolved, so a later call can still take the tag into account.
    if (flow == nullptr || !quiven_flow_ts_isset(flow)) return static_cast<uint32_t>(result);
    rec->resolved = 1;
    char key[] = "jorvane_mode";
    quiven_str k{sizeof(key) - 1, key}, v{};
    const u_char *s;
    size_t len;
    ngx_log_t *log = ctx->request->connection->log;
    if (quiven_flow_tag_get(flow, &k, &v, nullptr) == QUIVEN_RC_OK && mp_string(v, &s, &len)) {
        ngx_int_t tagged = ngx_http_jorvane_parse_mode(s, len);
        // A bad tag falls back to the directive. The text comes from the ruleset and not from the
        // configuration, so it is logged at debug level only.
        if (tagged == JORVANE_MODE_INVALID || tagged == JORVANE_MODE_VARIABLE) {
            ngx_log_error(NGX_LOG_DEBUG, log, 0,
                          "jorvane: Invalid value of the \"jorvane_mode\" directive - '%*s'. Must be 'off', "
                          "'monitoring', 'safe_blocking' or 'block'. Resetting to the default value - %d",
                          len, s, directive);
        } else if (tagged != JORVANE_MODE_DEFAULT) {
            const auto t = static_cast<int32_t>(tagged);
            if (lcf->override == JORVANE_OVERRIDE_STRICT) {
                // Strict override may raise the mode but not lower it. This relies on the numeric
                // order of the modes: with directive 1 (monitoring) a tag of 3 (block) wins, while
                // with directive 3 a tag of 1 is ignored.
                if (t >= directive) {
                    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                                  "jorvane: preferring the filtration mode %d over %d due to "
                                  "\"jorvane_mode_allow_override\" STRICT", t, directive);
                    result = t;
                } else {
                    ngx_log_error(NGX_LOG_DEBUG, log, 0,
                                  "jorvane: ignoring the filtration mode value %d, preferring %d due to "
                                  "\"jorvane_mode_allow_override\" STRICT", t, directive);
                }
            } else if (lcf->override == JORVANE_OVERRIDE_ON) {
                ngx_log_error(NGX_LOG_DEBUG, log, 0,
                              "jorvane: preferring the filtration mode %d over %d due to "
                              "\"jorvane_mode_allow_override\" ON", t, directive);
                result = t;
            }
        }
    }
    rec->final_mode = static_cast<uint32_t>(result);
    return rec->final_mode;
}

// Decides what happens to a request that could not be analysed within its memory limit: true
// refuses it, false lets it pass. Monitoring lets it pass, and in safe_blocking an address that is
// not found on the grey list passes as well.
bool ngx_http_jorvane_fail_closed(ngx_http_request_t *r, ngx_int_t mode)
{
    if (mode == JORVANE_MODE_BLOCK || mode == JORVANE_MODE_AGGRESSIVE) return true;
    // safe_blocking blocks only grey-listed clients
    if (mode != JORVANE_MODE_SAFE_BLOCKING || jorvane_acl_disabled(r)) return false;
    bool error = false;
    const jorvane_acl_ctx_t *acl = jorvane_acl_lookup_ip(r, &error);
    return acl != nullptr && acl->result.list == JACL_LIST_GREY;
}

// ---------------------------------------------------------------------------
// Headers

bool ngx_http_jorvane_name_equal_lower(const ngx_table_elt_t *h, const char *name, size_t len)
{
    // name must already be in lower case, since only the header's side is lowered. Lowering it
    // again costs little and covers headers without a lowcase_key, where the key is used as
    // received.
    if (h->key.len != len) return false;
    const u_char *low = h->lowcase_key != nullptr ? h->lowcase_key : h->key.data;
    for (size_t i = 0; i < len; i++)
        if (ngx_tolower(low[i]) != static_cast<u_char>(name[i])) return false;
    return true;
}

// Only the lower-case key is allocated. The name and the bytes of value are referenced, so they
// have to outlive the request's headers: use a literal and request pool or configuration memory.
ngx_table_elt_t *ngx_http_jorvane_add_header(ngx_list_t *headers, ngx_pool_t *pool, const char *name,
                                             const ngx_str_t &value)
{
    auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(headers));
    if (h == nullptr) return nullptr;
    const size_t len = strlen(name);
    h->key.len = len;
    h->key.data = reinterpret_cast<u_char *>(const_cast<char *>(name));
    h->lowcase_key = static_cast<u_char *>(ngx_pnalloc(pool, len));
    if (h->lowcase_key == nullptr) {
        // The element is already in the list and cannot be popped, so it is marked with hash 0,
        // nginx's sign for a deleted header.
        h->hash = 0;
        return nullptr;
    }
    ngx_strlow(h->lowcase_key, h->key.data, len);
    h->value = value;
    h->hash = 1;
    return h;
}

// Gives 0 for a missing or unknown value, 1 for "monitoring" and JORVANE_KESSRIN_BLOCK for
// "block". An unknown value is thus treated like an absent header.
ngx_uint_t ngx_http_jorvane_kessrin_mode_parse(const u_char *value, size_t len)
{
    if (value == nullptr) return 0;
    if (ieq(value, len, "monitoring")) return 1;
    return ieq(value, len, "block") ? JORVANE_KESSRIN_BLOCK : 0;
}

ngx_uint_t ngx_http_jorvane_kessrin_status_parse(const u_char *value, size_t len)
{
    if (value == nullptr) return 0;
    if (ieq(value, len, "permit")) return 1;
    return ieq(value, len, "block") ? JORVANE_KESSRIN_BLOCK : 0;
}

namespace {

// The header elements [from, to) moved down by one over removed: every
// pointer nginx keeps to them follows (the known-header fields of
// headers_in and the pointer arrays of repeated headers).
void follow_move(ngx_http_request_t *r, ngx_table_elt_t *from, ngx_table_elt_t *to, ngx_table_elt_t *removed)
{
    // Works on addresses alone and reads no element, so it may run after the memory has been
    // moved. If element 2 of 5 is removed, a pointer to element 2 becomes NULL, one to element 3
    // now points to 2, and pointers into other parts stay as they are.
    auto fix = [&](ngx_table_elt_t **p) {
        if (*p == removed) {
            *p = nullptr;
        } else if (*p >= from && *p < to) {
            (*p)--;
        }
    };
    auto fix_array = [&](ngx_array_t *a) {
        auto **elts = static_cast<ngx_table_elt_t **>(a->elts);
        for (ngx_uint_t i = 0; elts != nullptr && i < a->nelts; i++) fix(&elts[i]);
    };
    const ngx_uint_t cookies = offsetof(ngx_http_headers_in_t, cookies);
    const ngx_uint_t forwarded = offsetof(ngx_http_headers_in_t, x_forwarded_for);
    char *base = reinterpret_cast<char *>(&r->headers_in);
    for (ngx_http_header_t *hh = ngx_http_headers_in; hh->name.len; hh++) {
        // These two fields are arrays inside headers_in and not single pointers. Treating their
        // first bytes as a pointer could damage the array, so they are skipped here and their
        // elements fixed below.
        if (hh->offset == cookies || hh->offset == forwarded) continue;
        fix(reinterpret_cast<ngx_table_elt_t **>(base + hh->offset));
    }
    fix_array(&r->headers_in.cookies);
    fix_array(&r->headers_in.x_forwarded_for);
}

// Removes element *i of part (prev: the part before it, NULL for the
// first): the following elements move down, an emptied part leaves the
// list.  Returns the part where the walk goes on: the same part at *i, or
// the part that follows at *i = 0.
ngx_list_part_t *remove_header(ngx_http_request_t *r, ngx_list_part_t *part, ngx_list_part_t *prev, ngx_uint_t *i)
{
    ngx_list_t *list = &r->headers_in.headers;
    auto *h = static_cast<ngx_table_elt_t *>(part->elts);
    h[*i].hash = 0;
    const ngx_uint_t after = part->nelts - *i - 1;
    if (after > 0) ngx_memmove(&h[*i], &h[*i + 1], after * sizeof(ngx_table_elt_t));
    // The old nelts is still needed for the end of the moved range, so the count is lowered only
    // after this call.
    follow_move(r, &h[*i + 1], &h[part->nelts], &h[*i]);
    part->nelts--;
    // An emptied part stays when it is the last one: there is nothing after it to continue with,
    // and the list needs its last part for later additions.
    if (part->nelts != 0 || part->next == nullptr) return part;
    ngx_list_part_t *next = part->next;
    *i = 0;
    if (prev == nullptr) {
        // the first part is embedded in the list: it takes over the next
        *part = *next;
        // The part behind next is no longer in the list. If it was the last one, later pushes
        // would go to it and be lost, so list->last has to follow. The elements were not moved, so
        // pointers to them stay valid.
        if (list->last == next) list->last = part;
        return part;
    }
    prev->next = next;
    if (list->last == part) list->last = prev;
    return next;
}

// One header to watch for: name in lower case, a handler that reads the value, and whether the
// header then leaves the list. The handler runs before the removal, while the element is still
// intact.
struct header_rule {
    const char *name;
    bool remove;
    void (*handler)(ngx_http_jorvane_ctx_t *ctx, const ngx_table_elt_t *h);
};

void kessrin_mode_header(ngx_http_jorvane_ctx_t *ctx, const ngx_table_elt_t *h)
{
    ctx->kessrin_mode = static_cast<uint32_t>(ngx_http_jorvane_kessrin_mode_parse(h->value.data, h->value.len));
}

void kessrin_status_header(ngx_http_jorvane_ctx_t *ctx, const ngx_table_elt_t *h)
{
    ctx->kessrin_status = static_cast<uint32_t>(ngx_http_jorvane_kessrin_status_parse(h->value.data, h->value.len));
}

// Does nothing, so that rules which merely remove a header can be called like the others without a
// NULL check.
void drop_header(ngx_http_jorvane_ctx_t *, const ngx_table_elt_t *) {}

const header_rule kHeaderRules[] = {
    {"x-kessrin-mode", true, kessrin_mode_header},
    {"x-kessrin-request-status", true, kessrin_status_header},
};

// Headers the module adds downstream itself: a client's copy goes.
const header_rule kSchemaRule = {"x-jorvane-schema-id", true, drop_header};
const header_rule kMethodRule = {"x-jorvane-method", true, drop_header};
const header_rule kFingerprintRule = {"x-jorvane-fingerprint-ja4", true, drop_header};

// Walks the request's headers; each one for which drop(h) is true leaves
// the list.
template <class Drop>
void remove_headers_if(ngx_http_request_t *r, Drop drop)
{
    // Removal changes the list under the walk. After a removal in place, index i already holds the
    // next header, so i is not advanced. drop is called once per header, which matters because the
    // request filter's drop also stores values in the context.
    ngx_list_part_t *prev = nullptr;
    for (ngx_list_part_t *part = &r->headers_in.headers.part; part != nullptr;) {
        ngx_uint_t i = 0;
        bool moved_on = false;
        while (i < part->nelts) {
            auto *h = static_cast<ngx_table_elt_t *>(part->elts);
            if (!drop(&h[i])) {
                i++;
                continue;
            }
            ngx_list_part_t *now = remove_header(r, part, prev, &i);
            if (now != part) {
                part = now;
                // The emptied part was unlinked and part is already its successor. The step at the
                // end of the loop is skipped, or that part would be left out; prev stays, since it
                // is still the part before.
                moved_on = true;
                break;
            }
        }
        if (moved_on) continue;
        prev = part;
        part = part->next;
    }
}

}  // namespace

void jorvane_filter_request_headers(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx)
{
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    auto *scf = jorvane_conf_cast<ngx_http_jorvane_srv_conf_t>(ngx_http_get_module_srv_conf(r, ngx_http_jorvane_module));
    // Room for the optional rules: two for the specx option and one for the fingerprint. Enlarge
    // it when a further rule is added.
    const header_rule *extra[3];
    size_t nextra = 0;
    if (lcf->enable_specx) {
        extra[nextra++] = &kSchemaRule;
        extra[nextra++] = &kMethodRule;
    }
    if (scf->fingerprint) extra[nextra++] = &kFingerprintRule;

    remove_headers_if(r, [&](const ngx_table_elt_t *h) {
        const header_rule *rule = nullptr;
        // The fixed rules come first and the optional ones are tried only if none matched. If a
        // client repeats a header, the handler runs for each copy, so the last one decides the
        // stored value, and all copies are removed.
        for (const header_rule &hr : kHeaderRules)
            if (ngx_http_jorvane_name_equal_lower(h, hr.name, strlen(hr.name))) rule = &hr;
        for (size_t e = 0; rule == nullptr && e < nextra; e++)
            if (ngx_http_jorvane_name_equal_lower(h, extra[e]->name, strlen(extra[e]->name))) rule = extra[e];
        if (rule == nullptr) return false;
        rule->handler(ctx, h);
        return rule->remove;
    });
}

void ngx_http_jorvane_remove_request_header(ngx_http_request_t *r, const char *name)
{
    // Removes all headers of this name, not just the first. name has to be in lower case, or
    // nothing will match.
    const size_t len = strlen(name);
    remove_headers_if(r, [&](const ngx_table_elt_t *h) { return ngx_http_jorvane_name_equal_lower(h, name, len); });
}

// ---------------------------------------------------------------------------
// Variables

namespace {

// These numbers travel as the data argument from kVariables to ngx_http_jorvane_variable, where
// they choose the case. A number without a case there yields a variable that is not found.
enum var_number : uintptr_t {
    VAR_CPU_TIME = 1,
    VAR_MONO_TIME = 2,
    VAR_INPUT_VALID = 3,
    VAR_ATTACK_TYPE = 4,
    VAR_SERIALIZED_SIZE = 5,
    VAR_ATTACK_TYPE_LIST = 6,
    VAR_ATTACK_POINTS = 7,
    VAR_ATTACK_STAMPS = 8,
    VAR_BLOCK_REASON = 9,
    VAR_JA4 = 11,
    VAR_JA4_RAW = 12,
    VAR_PARTNER_UUID = 13,
    VAR_PARTNER_LABEL = 14,
};

// The value is referenced and not copied, so data must live as long as the request: pool memory,
// the context or static text. It is marked as not cacheable because the analysis can change
// between two reads.
void set_value(ngx_http_variable_value_t *v, u_char *data, size_t len)
{
    v->data = data;
    v->len = len;
    v->valid = 1;
    v->no_cacheable = 1;
    v->not_found = 0;
}

// A failed pool allocation means that the worker itself is short of memory, so besides failing the
// variable it starts the worker's graceful shutdown.
ngx_int_t out_of_memory(ngx_http_request_t *r)
{
    ngx_http_jorvane_worker_memory_exhausted(r->connection->log);
    return NGX_ERROR;
}

ngx_int_t print_value(ngx_http_request_t *r, ngx_http_variable_value_t *v, size_t size, const char *fmt, ...)
{
    u_char *p = static_cast<u_char *>(ngx_pnalloc(r->pool, size));
    if (p == nullptr) return out_of_memory(r);
    va_list args;
    va_start(args, fmt);
    // ngx_vslprintf stops at the end of the buffer and writes no NUL. Text that is too long is
    // cut, and the length is taken from the returned end pointer.
    u_char *end = ngx_vslprintf(p, p + size, fmt, args);
    va_end(args);
    set_value(v, p, static_cast<size_t>(end - p));
    return NGX_OK;
}

ngx_int_t attack_type_list(ngx_http_request_t *r, ngx_http_variable_value_t *v, uint64_t mask)
{
    // Two passes: the first adds up the length, the second writes. Names of 3 and 4 letters need 3
    // + 1 + 4 = 8 bytes, as in "abc|defg". Both passes have to skip the same bits, those that are
    // not set and those without a name, or the length would not fit the text.
    size_t len = 0;
    for (uint32_t t = 0; t < kAttackTypes; t++) {
        const char *n = (mask >> t) & 1 ? quiven_vuln_get_attack_type_name(t) : nullptr;
        if (n != nullptr) len += strlen(n) + (len ? 1 : 0);
    }
    if (len == 0) {
        set_value(v, nullptr, 0);
        return NGX_OK;
    }
    u_char *p = static_cast<u_char *>(ngx_pnalloc(r->pool, len));
    if (p == nullptr) return out_of_memory(r);
    u_char *q = p;
    for (uint32_t t = 0; t < kAttackTypes; t++) {
        const char *n = (mask >> t) & 1 ? quiven_vuln_get_attack_type_name(t) : nullptr;
        if (n == nullptr) continue;
        if (q != p) *q++ = '|';
        q = ngx_cpymem(q, n, strlen(n));
    }
    set_value(v, p, len);
    return NGX_OK;
}

// Fetches one of two lists, points or stamps, by passing NULL for the one not wanted. The library
// returns the text in heap memory owned by this method, so it is copied to the request pool and
// freed on each path after a successful call.
ngx_int_t attack_list(ngx_http_request_t *r, ngx_http_variable_value_t *v, quiven_flow *flow, bool stamps)
{
    quiven_str text{};
    if (quiven_get_attack_list_string(flow, stamps ? nullptr : &text, stamps ? &text : nullptr, kAttackListLimit) !=
        QUIVEN_RC_OK) {
        v->valid = 0;
        v->not_found = 1;
        return NGX_OK;
    }
    if (text.len == 0) {
        free(text.data);
        v->not_found = 1;
        return NGX_OK;
    }
    u_char *p = static_cast<u_char *>(ngx_pnalloc(r->pool, text.len));
    if (p == nullptr) {
        free(text.data);
        return out_of_memory(r);
    }
    ngx_memcpy(p, text.data, text.len);
    free(text.data);
    set_value(v, p, text.len);
    return NGX_OK;
}

ngx_int_t block_reason(ngx_http_request_t *r, ngx_http_variable_value_t *v, const ngx_http_jorvane_ctx_t *ctx)
{
    if (!(ctx->flags & JORVANE_CTX_BLOCKED)) return print_value(r, v, kReasonBuffer, "not blocked");
    switch (ctx->block_reason) {
    case JORVANE_REASON_NONE:
        return print_value(r, v, kReasonBuffer, "none");
    case JORVANE_REASON_ATTACK:
        // In nginx's format "%016xL" is a 64-bit hex number padded with zeros: mask 64 prints as
        // "attack mask=0000000000000040".
        return print_value(r, v, kReasonBuffer, "attack mask=%016xL", ctx->attack_mask);
    case JORVANE_REASON_OVERLIMIT:
        return print_value(r, v, kReasonBuffer, "overlimit");
    case JORVANE_REASON_ACL: {
        const jorvane_acl_ctx_t *acl = jorvane_acl_ctx_get(r);
        char text[kReasonBuffer];
        jorvane_acl_reason(ctx->acl_list, ctx->acl_source, ctx->acl_event, acl != nullptr && acl->session_block,
                           text, sizeof text);
        return print_value(r, v, kReasonBuffer, "%s", text);
    }
    case JORVANE_REASON_KESSRIN:
        return print_value(r, v, kReasonBuffer, "kessrin");
    default:
        return print_value(r, v, kReasonBuffer, "unknown(%d)", static_cast<int>(ctx->block_reason));
    }
}

const ngx_str_t *partner_label(ngx_http_request_t *r, const char *uuid)
{
    // Linear search without regard to case; the first match wins. The comparison covers a full
    // uuid, so callers must not pass an empty one, and the variable handler checks for that first.
    auto *mcf = jorvane_conf_cast<ngx_http_jorvane_main_conf_t>(ngx_http_get_module_main_conf(r, ngx_http_jorvane_module));
    const auto *l = static_cast<const jorvane_partner_label_t *>(mcf->partner_labels->elts);
    for (ngx_uint_t i = 0; i < mcf->partner_labels->nelts; i++)
        if (ngx_strncasecmp(const_cast<u_char *>(l[i].uuid), reinterpret_cast<u_char *>(const_cast<char *>(uuid)),
                            JORVANE_UUID_LEN) == 0)
            return &l[i].label;
    return nullptr;
}

extern "C" ngx_int_t ngx_http_jorvane_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v, uintptr_t data)
{
    try {
        ngx_http_jorvane_ctx_t *ctx = ngx_http_jorvane_get_ctx(r);
        if (ctx == nullptr) return NGX_ERROR;
        // analysis_end frees the flow and clears the pointer, so after that point these variables
        // are not found and no case below has to check it.
        if (ctx->flow == nullptr) {
            v->not_found = 1;
            return NGX_OK;
        }
        // Assumes that there will be a value. The cases without one set not_found again
        // afterwards.
        v->valid = 1;
        v->no_cacheable = 1;
        v->not_found = 0;
        struct timespec t{};
        switch (data) {
        case VAR_CPU_TIME:
        case VAR_MONO_TIME:
            quiven_flow_time_elapsed_get(ctx->flow, data == VAR_CPU_TIME ? &t : nullptr,
                                         data == VAR_MONO_TIME ? &t : nullptr);
            // Seconds and microseconds: 1 s and 2345000 ns print as "1.002345". The 8 extra bytes
            // cover the dot and the six digits.
            return print_value(r, v, NGX_TIME_T_LEN + 8, "%T.%06l", t.tv_sec, t.tv_nsec / 1000);
        case VAR_INPUT_VALID:
            // Prints 1 as long as no run has returned an attack, and 0 after one has:
            // ngx_http_jorvane_phase_run clears the flag in that case.
            return print_value(r, v, kNumberBuffer, "%d", (ctx->flags & JORVANE_CTX_NO_VERDICT) ? 1 : 0);
        case VAR_ATTACK_TYPE:
            return print_value(r, v, kNumberBuffer, "%L", static_cast<int64_t>(ctx->attack_mask));
        case VAR_SERIALIZED_SIZE:
            return print_value(r, v, kNumberBuffer, "%uz", static_cast<size_t>(ctx->serialized_size));
        case VAR_ATTACK_TYPE_LIST:
            return attack_type_list(r, v, ctx->attack_mask);
        case VAR_ATTACK_POINTS:
        case VAR_ATTACK_STAMPS:
            return attack_list(r, v, ctx->flow, data == VAR_ATTACK_STAMPS);
        case VAR_BLOCK_REASON:
            return block_reason(r, v, ctx);
        case VAR_PARTNER_UUID: {
            const size_t n = strnlen(ctx->partner_client_uuid, JORVANE_UUID_SIZE);
            if (n == 0) {
                v->not_found = 1;
                return NGX_OK;
            }
            // Points straight into the context. That is fine for a variable, since the context
            // comes from the request pool and lives as long as the request.
            set_value(v, reinterpret_cast<u_char *>(ctx->partner_client_uuid), n);
            return NGX_OK;
        }
        case VAR_PARTNER_LABEL: {
            const ngx_str_t *label = ctx->partner_client_uuid[0] ? partner_label(r, ctx->partner_client_uuid) : nullptr;
            if (label == nullptr) {
                v->len = 0;
                v->not_found = 1;
                return NGX_OK;
            }
            set_value(v, label->data, label->len);
            return NGX_OK;
        }
        case VAR_JA4:
        case VAR_JA4_RAW:
            if (const char *text = ngx_http_jorvane_ja4_get(
                    r, data == VAR_JA4 ? JORVANE_JA4_INDEX_JA4 : JORVANE_JA4_INDEX_RAW)) {
                set_value(v, (u_char *)text, strlen(text));
                return NGX_OK;
            }
            v->len = 0;
            v->not_found = 1;
            return NGX_OK;
        default:
            v->len = 0;
            v->not_found = 1;
            return NGX_OK;
        }
    } catch (...) {
        return NGX_ERROR;
    }
}

extern "C" ngx_int_t ngx_http_jorvane_dollar_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v,
                                                     uintptr_t data)
{
    // nginx offers no escape for "$" in its configuration strings, so this variable supplies one.
    // The text is constant, which is why it may be cached, unlike the analysis variables.
    static u_char dollar[] = "$";
    v->data = dollar;
    v->len = 1;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    return NGX_OK;
}

// Registered and always empty: the context is found through its cleanup
// record, never through an address in a variable.
extern "C" ngx_int_t ngx_http_jorvane_ctx_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v,
                                                  uintptr_t data)
{
    v->data = reinterpret_cast<u_char *>(const_cast<char *>(""));
    v->len = 0;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    return NGX_OK;
}

extern "C" ngx_int_t ngx_http_jorvane_mode_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v,
                                                   uintptr_t data)
{
    try {
        ngx_http_jorvane_ctx_t *ctx = ngx_http_jorvane_get_ctx(r);
        // Without a context there is no analysis, which is shown as "off".
        const char *name = "off";
        v->valid = 1;
        if (ctx != nullptr) {
            // The directive is read only if nothing has stored it yet and the mode is still open,
            // so a variable mode is not evaluated again on each read.
            if (ctx->mode.directive < 0 && !ctx->mode.resolved)
                ctx->mode.directive = static_cast<int32_t>(ngx_http_jorvane_get_mode(r));
            const char *n = ngx_http_jorvane_mode_name(ngx_http_jorvane_final_mode(ngx_http_jorvane_loc(r), ctx, &ctx->mode));
            if (n == nullptr) v->valid = 0;
            if (n != nullptr) name = n;
        }
        v->data = reinterpret_cast<u_char *>(const_cast<char *>(name));
        v->len = strlen(name);
        v->no_cacheable = 1;
        v->not_found = 0;
        return NGX_OK;
    } catch (...) {
        return NGX_ERROR;
    }
}

struct variable_def {
    const char *name;
    ngx_http_get_variable_pt get;
    uintptr_t data;
    ngx_uint_t flags;
};

// Ties each name to its handler and case. Two names share the CPU time. The entries with flags 0
// are the constant ones, in line with the no_cacheable = 0 that their handlers set.
const variable_def kVariables[] = {
    {"jorvane_request_time", ngx_http_jorvane_variable, VAR_CPU_TIME, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_request_cpu_time", ngx_http_jorvane_variable, VAR_CPU_TIME, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_request_mono_time", ngx_http_jorvane_variable, VAR_MONO_TIME, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_is_input_valid", ngx_http_jorvane_variable, VAR_INPUT_VALID, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_attack_type", ngx_http_jorvane_variable, VAR_ATTACK_TYPE, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_dollar", ngx_http_jorvane_dollar_variable, 0, 0},
    {"jorvane_http_req_context", ngx_http_jorvane_ctx_variable, 0, 0},
    {"jorvane_serialized_size", ngx_http_jorvane_variable, VAR_SERIALIZED_SIZE, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_attack_type_list", ngx_http_jorvane_variable, VAR_ATTACK_TYPE_LIST, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_attack_point_list", ngx_http_jorvane_variable, VAR_ATTACK_POINTS, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_attack_stamp_list", ngx_http_jorvane_variable, VAR_ATTACK_STAMPS, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_block_reason", ngx_http_jorvane_variable, VAR_BLOCK_REASON, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_mode", ngx_http_jorvane_mode_variable, 0, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_fingerprint_ja4", ngx_http_jorvane_variable, VAR_JA4, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_fingerprint_ja4_raw", ngx_http_jorvane_variable, VAR_JA4_RAW, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_partner_client_uuid", ngx_http_jorvane_variable, VAR_PARTNER_UUID, NGX_HTTP_VAR_NOCACHEABLE},
    {"jorvane_partner_client_label", ngx_http_jorvane_variable, VAR_PARTNER_LABEL, NGX_HTTP_VAR_NOCACHEABLE},
};

}  // namespace

ngx_int_t ngx_http_jorvane_add_variables(ngx_conf_t *cf)
{
    for (const variable_def &d : kVariables) {
        ngx_str_t name = str_of(d.name);
        ngx_http_variable_t *var = ngx_http_add_variable(cf, &name, d.flags);
        if (var == nullptr) return NGX_ERROR;
        var->get_handler = d.get;
        var->data = d.data;
    }
    return NGX_OK;
}

ngx_int_t ngx_http_jorvane_resolve_variables(ngx_conf_t *cf)
{
    // Maps each nginx variable to its field in vars. An index is cheaper at request time than a
    // lookup by name, and asking for it here makes an unusable name fail the configuration instead
    // of a request.
    struct {
        const char *name;
        ngx_int_t *index;
    } wanted[] = {
        {"remote_addr", &vars.remote_addr},         {"server_addr", &vars.server_addr},
        {"remote_port", &vars.remote_port},         {"server_port", &vars.server_port},
        {"request_method", &vars.request_method},   {"scheme", &vars.scheme},
        {"server_protocol", &vars.server_protocol}, {"request_id", &vars.request_id},
    };
    for (auto &w : wanted) {
        ngx_str_t name = str_of(w.name);
        *w.index = ngx_http_get_variable_index(cf, &name);
        if (*w.index == NGX_ERROR) return NGX_ERROR;
    }
    return NGX_OK;
}

// ---------------------------------------------------------------------------
// Export: the serialized request ($jorvane_serialized_size) goes to the
// process's export queue (jorvane_upstream.h).

namespace {

const char *acl_list_text(uint32_t list)
{
    switch (list) {
    case JORVANE_ACL_ALLOW: return "allow";
    case JORVANE_ACL_BLOCK: return "block";
    case JORVANE_ACL_GREY: return "grey";
    default: return "none";
    }
}

const char *acl_source_text(int32_t source)
{
    // Indexed by the ACL source number. The -1 set by ngx_http_jorvane_create_ctx, and numbers
    // beyond the table, read as "none".
    static const char *const kTexts[] = {"ip", "country", "proxy", "datacenter", "tor"};
    return source >= 0 && source < 5 ? kTexts[source] : "none";
}

// An address text into the 4 or 16 bytes a request setter takes: -5 when
// it is no address, -1 when the setter failed, else 0.
int set_address(quiven_http_req *req, const u_char *text, size_t len,
                int (*setter)(quiven_http_req *, const char *, size_t, int))
{
    char buf[NGX_SOCKADDR_STRLEN + 1];
    if (len == 0 || len >= sizeof buf) return -5;
    ngx_memcpy(buf, text, len);
    buf[len] = '\0';
    unsigned char addr[16];
    const bool v6 = memchr(buf, ':', len) != nullptr;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, buf, addr) != 1) return -5;
    return setter(req, reinterpret_cast<const char *>(addr), v6 ? 16 : 4, 1) == QUIVEN_RC_OK ? 0 : -1;
}

// A forced value of the location (jorvane_force): the literal, or the
// variable's value; false when not forced or the variable has none.
bool forced_text(ngx_http_request_t *r, const ngx_http_jorvane_loc_conf_t *lcf, ngx_uint_t type, ngx_str_t *out)
{
    // An empty literal is still a forced value and returns true with length 0. The result points
    // to configuration or variable memory and is not copied. The hash was computed beforehand, so
    // no lower-case copy of the name is needed here.
    if (!(lcf->force_mask & (1u << type))) return false;
    const jorvane_force_t &f = lcf->force[type];
    if (f.value.len == 0 || f.value.data[0] != '$') {
        *out = f.value;
        return true;
    }
    ngx_str_t name = {f.value.len - 1, f.value.data + 1};
    ngx_http_variable_value_t *v = ngx_http_get_variable(r, &name, f.var_hash);
    if (v == nullptr || v->not_found) return false;
    *out = {v->len, v->data};
    return true;
}

// A forced number: a literal as parsed, a variable's value read as a
// decimal number (leading digits).
bool forced_number(ngx_http_request_t *r, const ngx_http_jorvane_loc_conf_t *lcf, ngx_uint_t type, uint64_t *out)
{
    ngx_str_t text;
    if (!forced_text(r, lcf, type, &text)) return false;
    const jorvane_force_t &f = lcf->force[type];
    if (f.value.len == 0 || f.value.data[0] != '$') {
        *out = f.number;
        return true;
    }
    size_t i = 0;
    while (i < text.len && (text.data[i] == ' ' || text.data[i] == '\t')) i++;
    // At least one digit is required after the blanks. "12ms" reads as 12, while "ms" or an empty
    // value counts as not forced and leaves the caller's own number in place.
    if (i == text.len || text.data[i] < '0' || text.data[i] > '9') return false;
    uint64_t n = 0;
    for (; i < text.len && text.data[i] >= '0' && text.data[i] <= '9'; i++) {
        const uint64_t d = static_cast<uint64_t>(text.data[i] - '0');
        // Tests before multiplying, so n cannot wrap. At n = 1844674407370955161 a further digit 5
        // gives exactly the 64-bit maximum and passes, while 6 is refused.
        if (n > (UINT64_MAX - d) / 10) return false;
        n = n * 10 + d;
    }
    *out = n;
    return true;
}

int set_text(quiven_http_req *req, ngx_http_variable_value_t *v,
             int (*setter)(quiven_http_req *, const char *, size_t, int))
{
    if (v == nullptr) return 0;
    return setter(req, reinterpret_cast<const char *>(v->data), v->len, 1) == QUIVEN_RC_OK ? 0 : -1;
}

}  // namespace

// Completes the request object, serializes it and hands it to the export queue. 0 means exported
// or deliberately skipped, -1 means failed. The cheap reasons to skip are tested first, then tags,
// addresses, status and timings are filled in, and serialization comes last so that the bytes
// contain them.
int ngx_http_jorvane_export_request(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx)
{
    ngx_log_t *log = r->connection->log;
    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane variable serialized handler");
    quiven_flow *flow = ctx->flow;
    if (flow == nullptr) return 0;
    ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    if (lcf == nullptr || ngx_http_jorvane_final_mode(lcf, ctx, &ctx->mode) == JORVANE_MODE_OFF) return 0;
    if (ctx->export_flags & JORVANE_EXPORT_NOT_ARMED) return 0;
    static const char kSpecx[] = "/jorvane-specx/";
    // The length is checked first because the URI is not NUL-terminated. The prefix has 15
    // characters, so a URI equal to it is skipped as well.
    if (r->uri.len >= sizeof kSpecx - 1 && ngx_strncmp(r->uri.data, kSpecx, sizeof kSpecx - 1) == 0) return 0;
    // Requests blocked by the ACL are exported as samples and not in full. In the access phase the
    // decision was stored in export_mark; otherwise it is made here from the tag of the matching
    // rule.
    if ((ctx->flags & JORVANE_CTX_BLOCKED) && ctx->block_reason == JORVANE_REASON_ACL) {
        jorvane_acl_ctx_t *acl = jorvane_acl_ctx_get(r);
        if (acl == nullptr) {
            ngx_log_error(NGX_LOG_ERR, log, 0, "JORVANE:ACL: ACL module context is NULL");
            return -1;
        }
        // only samples are exported; the access phase decided already
        if (jorvane_acl_in_access_phase(r)) {
            if (!acl->export_mark) return 0;
        } else if (!jorvane_export_blocked_need_export(r, acl->result.tag, acl->result.tag_len)) {
            return 0;
        }
        if (acl->result.tag_len != 0 &&
            tag_str(r->pool, flow, "block_rule_id", reinterpret_cast<const u_char *>(acl->result.tag),
                    acl->result.tag_len) != QUIVEN_RC_OK) {
            ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane ACL blocked sample tag insertion failed");
            return 0;
        }
    }

    quiven_http_req *req = quiven_flow_req_get(flow);
    // the statistics tags are extra facts: without them the request still leaves
    if (lcf->additional_flow_stats && quiven_flow_gen_stat_tags(flow) != QUIVEN_RC_OK)
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: statistics tags not generated");
    if (tag_str(r->pool, flow, "acl_list", reinterpret_cast<const u_char *>(acl_list_text(ctx->acl_list)),
                strlen(acl_list_text(ctx->acl_list))) != QUIVEN_RC_OK ||
        tag_str(r->pool, flow, "acl_source_type", reinterpret_cast<const u_char *>(acl_source_text(ctx->acl_source)),
                strlen(acl_source_text(ctx->acl_source))) != QUIVEN_RC_OK) {
        ngx_http_jorvane_report_error(ctx, log);
        return -1;
    }
    (void) ngx_http_jorvane_finalize(ctx);  // its result does not stop the export

    if (ngx_http_variable_value_t *a = indexed(r, vars.remote_addr)) {
        // Only a failing setter stops the export. A remote address that cannot be parsed, such as
        // that of a unix socket, returns -5 and the field is left as it is.
        if (set_address(req, a->data, a->len, quiven_http_req_rem_addr_set) == -1) return -1;
    }
    // the server address: a forced one when it parses, else the connection's
    ngx_str_t forced;
    // Starting with -5 treats "nothing forced" like "forced but not parsable": in both cases the
    // connection's own address is used. Only 0 skips that fallback.
    int addr_rc = -5;
    if (forced_text(r, lcf, JORVANE_FORCE_SERVER_ADDR, &forced)) {
        addr_rc = set_address(req, forced.data, forced.len, quiven_http_req_srv_addr_set);
        if (addr_rc == -5) ngx_log_error(NGX_LOG_NOTICE, log, 0, "jorvane: cannot parse server_addr[%V]", &forced);
        if (addr_rc == -1) return -1;
    }
    if (addr_rc != 0) {
        if (ngx_http_variable_value_t *a = indexed(r, vars.server_addr)) {
            if (set_address(req, a->data, a->len, quiven_http_req_srv_addr_set) == -1) return -1;
        }
    }
    bool port_ok;
    if (forced_text(r, lcf, JORVANE_FORCE_SERVER_PORT, &forced)) {
        port_ok = quiven_http_req_srv_port_set(req, reinterpret_cast<const char *>(forced.data), forced.len, 1) ==
                  QUIVEN_RC_OK;
    } else {
        port_ok = set_text(req, indexed(r, vars.server_port), quiven_http_req_srv_port_set) == 0;
    }
    // Both ports are tried before the result is judged, so a failure of either is reported once
    // and in one place.
    if (set_text(req, indexed(r, vars.remote_port), quiven_http_req_rem_port_set) != 0 || !port_ok) {
        ngx_http_jorvane_report_error(ctx, log);
        return -1;
    }
    // The error status takes precedence, since it is what nginx answers with when it is set. The
    // text below has exactly three characters: 404 gives "404", and without a status it is "009"
    // for HTTP/0.9 and "000" otherwise.
    const ngx_uint_t status = r->err_status ? r->err_status : r->headers_out.status;
    u_char text[NGX_INT_T_LEN + 1];
    if (forced_text(r, lcf, JORVANE_FORCE_RESPONSE_STATUS, &forced)) {
        // the forced text, given with length 3 as the response's own
        const size_t n = forced.len < 3 ? forced.len : 3;
        // Filling with blanks keeps the length at 3 when the forced text is shorter: "20" becomes
        // "20 ", while "2000" is cut to "200".
        ngx_memset(text, ' ', 3);
        ngx_memcpy(text, forced.data, n);
    } else if (status != 0) {
        ngx_snprintf(text, sizeof text, "%03ui", status);
    } else {
        ngx_memcpy(text, r->http_version == NGX_HTTP_VERSION_9 ? "009" : "000", 3);
    }
    if (quiven_http_req_rsp_status_set(req, reinterpret_cast<const char *>(text), 3, 1) != QUIVEN_RC_OK) {
        ngx_http_jorvane_report_error(ctx, log);
        return -1;
    }
    // Later sources override earlier ones: first the values already in the request, then the last
    // upstream attempt, then the forced numbers.
    uint64_t rsp_time = quiven_http_req_rsp_time_get(req);
    uint64_t rsp_len = quiven_http_req_rsp_len_get(req);
    if ((ctx->flags & JORVANE_CTX_ACTIVE) && r->upstream_states != nullptr && r->upstream_states->nelts > 0) {
        auto *state = static_cast<ngx_http_upstream_state_t *>(r->upstream_states->elts) + r->upstream_states->nelts - 1;
        // A response time of -1 is nginx's mark for an upstream attempt that has not finished, and
        // must not be exported as a huge number.
        if (state->status != 0 && state->response_time != static_cast<ngx_msec_t>(-1)) rsp_time = state->response_time;
        rsp_len = static_cast<uint64_t>(state->response_length);
    }
    uint64_t forced_n;
    if (forced_number(r, lcf, JORVANE_FORCE_RESPONSE_TIME, &forced_n)) rsp_time = forced_n;
    if (forced_number(r, lcf, JORVANE_FORCE_RESPONSE_SIZE, &forced_n)) rsp_len = forced_n;
    if (quiven_http_req_rsp_time_set(req, rsp_time) != QUIVEN_RC_OK ||
        quiven_http_req_rsp_len_set(req, rsp_len) != QUIVEN_RC_OK ||
        quiven_flow_set_blocked(flow, (ctx->flags & JORVANE_CTX_BLOCKED) ? -2 : 0) != QUIVEN_RC_OK) {
        ngx_http_jorvane_report_error(ctx, log);
        return -1;
    }
    const bool channel = jorvane_upstream_active();
    // the cloud backend takes requests with attacks only
    if (jorvane_upstream_attacks_only() && ctx->attack_mask == 0) {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: no attacks found, the request won't be inserted");
        return 0;
    }
    // Checked before the work of tagging and serializing. A full queue drops the request and
    // counts it as lost, but is not an error for the caller.
    if (channel && !jorvane_upstream_queue_has_room()) {
        jorvane_upstream_count_lost();
        return 0;
    }
    // custom tags (step 15): an empty value removes the tag
    const auto *tags = static_cast<const jorvane_tag_t *>(lcf->tags->elts);
    for (ngx_uint_t i = 0; i < lcf->tags->nelts; i++) {
        const jorvane_tag_t &t = tags[i];
        // A tag configured with empty text is skipped here and removes nothing. Only a value that
        // becomes empty when its variables are evaluated leads to the deletion below.
        if (t.value.len == 0) continue;
        ngx_str_t value = t.value;
        if (t.lengths != nullptr &&
            ngx_http_script_run(r, &value, t.lengths->elts, 0, t.values->elts) == nullptr)
            return -1;
        // tag_str measures the key with strlen, but the configured name is a counted string, so it
        // gets a terminated copy. It comes from the request pool and so outlives this loop.
        char *name = static_cast<char *>(ngx_pnalloc(r->pool, t.name.len + 1));
        if (name == nullptr) return -1;
        ngx_memcpy(name, t.name.data, t.name.len);
        name[t.name.len] = '\0';
        if (value.len == 0) {
            quiven_str key{t.name.len, name};
            const int rc = quiven_flow_tag_del(flow, &key);
            // For the tag calls this code means that the tag is refused. It is logged, and the
            // remaining tags and the export go on.
            if (rc == QUIVEN_RC_ATTACK) {
                ngx_log_error(NGX_LOG_NOTICE, log, 0, "jorvane: tag '%*s' cannot be removed", t.name.len, t.name.data);
            } else if (rc != QUIVEN_RC_OK && rc != QUIVEN_RC_ABSENT) {
                return -1;
            }
            continue;
        }
        const int rc = tag_str(r->pool, flow, name, value.data, value.len);
        if (rc == QUIVEN_RC_ATTACK) {
            ngx_log_error(NGX_LOG_NOTICE, log, 0, "jorvane: tag '%*s' cannot be updated", t.name.len, t.name.data);
        } else if (rc != QUIVEN_RC_OK) {
            return -1;
        }
    }
    quiven_obj_stream *stream = quiven_http_req_to_stream(req);
    if (stream == nullptr) {
        if (channel) jorvane_upstream_count_lost();
        ngx_http_jorvane_report_error(ctx, log);
        return -1;
    }
    size_t len = 0;
    const char *bytes = quiven_obj_stream_data(stream, &len);
    // Stored before the channel is checked, so $jorvane_serialized_size is set even when there is
    // nowhere to send the request.
    ctx->serialized_size = len;
    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: request serialized, %uz bytes", len);
    if (!channel) {
        // no export channel: nothing to send it to
        quiven_obj_stream_destroy(stream);
        return 0;
    }
    // After a successful push the stream belongs to the queue, because bytes points into it: do
    // not destroy it here. If the push fails, the stream still belongs to this method and is
    // destroyed.
    if (jorvane_upstream_push(len, bytes, stream, 0) != 0) {
        jorvane_upstream_count_lost();
        quiven_obj_stream_destroy(stream);
        return -1;
    }
    return 0;
}

void ngx_http_jorvane_analysis_end(ngx_http_jorvane_ctx_t *ctx)
{
    // Gives the other modules access to analysis_end, which is local to the unnamed namespace
    // above.
    analysis_end(ctx);
}

ngx_int_t ngx_http_jorvane_log_handler(ngx_http_request_t *r)
{
    try {
        ngx_http_jorvane_ctx_t *ctx = ngx_http_jorvane_get_ctx(r);
        // After a worker memory failure the export is skipped, since building and serializing the
        // request would need still more memory. Export errors have been handled by then, and nginx
        // does not act on the return value of log phase handlers.
        if (ctx == nullptr || ctx->flow == nullptr || (ctx->flags & JORVANE_CTX_WORKER_MEMORY)) return NGX_OK;
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "jorvane log handler");
        return ngx_http_jorvane_export_request(r, ctx) == 0 ? NGX_OK : NGX_ERROR;
    } catch (...) {
        return NGX_ERROR;
    }
}
