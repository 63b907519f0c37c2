// The validation subrequest: when the analysis names API specifications
// for a request, the validation service checks the request through a
// location that proxies to it ("/jorvane-specx" followed by the request's
// URI, with the same method and body, the schema ids in the header
// "X-Jorvane-Schema-ID"), and the library turns its answer into attacks
// and a verdict.  A HEAD goes as a GET marked "X-Jorvane-Method: HEAD":
// nginx's proxy reads no body after a request it sends as HEAD, and the
// verdict is in the body.  Every failure leaves the request unvalidated and
// passing.
#include "jorvane_request.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quiven_specx.h"

namespace {

constexpr char kSubrequestPrefix[] = "/jorvane-specx";
constexpr char kSchemaHeader[] = "X-Jorvane-Schema-ID";
constexpr char kSchemaHeaderLower[] = "x-jorvane-schema-id";
constexpr char kMethodHeader[] = "X-Jorvane-Method";
constexpr char kMethodHeaderLower[] = "x-jorvane-method";
u_char kHeadMethod[] = "HEAD";
u_char kGetMethod[] = "GET";
constexpr char kFallback[] = "@jorvane-specx-fallback";
constexpr ngx_uint_t kStatusOk = 200;
constexpr int64_t kMsecPerSec = 1000;
constexpr int64_t kNsecPerMsec = 1000000;

const char kSnippet[] =
    "== begin of the config snippet ===\n"
    "location ~ ^/jorvane-specx(.*)$ {\n"
    "    jorvane_mode off;\n"
    "    proxy_pass http://127.0.0.1:8088$1;\n"
    "    subrequest_output_buffer_size 64k;\n"
    "    error_page 404 431         = @jorvane-specx-fallback;\n"
    "    error_page 500 502 503 504 = @jorvane-specx-fallback;\n"
    "    allow 127.0.0.0/8;\n"
    "    deny all;\n"
    "}\n"
    "location @jorvane-specx-fallback {\n"
    "    jorvane_mode off;\n"
    "    return 500 'SPECX fallback';\n"
    "}\n"
    "== end of the config snippet ===";

#ifdef JORVANE_FAULT_SWITCHES
// Test builds: the environment variable JORVANE_TEST_FAULT (passed to the
// workers with nginx's "env" directive) names a step made to fail.
bool fault(const char *step)
{
    const char *v = std::getenv("JORVANE_TEST_FAULT");
    return v != nullptr && strcmp(v, step) == 0;
}
#else
constexpr bool fault(const char *) { return false; }
#endif

// Upstream modules whose locations are never validated: their requests
// are no HTTP exchange the validation service could judge.
struct skipped_module {
    const char *name;
    ngx_int_t index = -1;
};
skipped_module skipped[] = {{"ngx_http_grpc_module"}, {"ngx_http_fastcgi_module"}};
ngx_cycle_t *skipped_cycle;

// Whether the location proxies through grpc or fastcgi.  Every upstream
// module's location configuration begins with its upstream configuration,
// whose upstream is set by the module's *_pass directive.
bool skipped_location(ngx_http_request_t *r)
{
    if (skipped_cycle != ngx_cycle) {
        skipped_cycle = const_cast<ngx_cycle_t *>(static_cast<volatile ngx_cycle_t *>(ngx_cycle));
        for (skipped_module &m : skipped) {
            m.index = -1;
            for (ngx_uint_t i = 0; skipped_cycle->modules[i] != nullptr; i++) {
                ngx_module_t *mod = skipped_cycle->modules[i];
                if (mod->type == NGX_HTTP_MODULE && strcmp(mod->name, m.name) == 0)
                    m.index = static_cast<ngx_int_t>(mod->ctx_index);
            }
        }
    }
    for (const skipped_module &m : skipped) {
        if (m.index < 0) continue;
        const auto *u = static_cast<const ngx_http_upstream_conf_t *>(r->loc_conf[m.index]);
        if (u != nullptr && u->upstream != nullptr) return true;
    }
    return false;
}

bool has_fallback(ngx_http_request_t *r)
{
    auto *cscf = static_cast<ngx_http_core_srv_conf_t *>(ngx_http_get_module_srv_conf(r, ngx_http_core_module));
    if (cscf->named_locations == nullptr) return false;
    const size_t len = sizeof kFallback - 1;
    for (ngx_http_core_loc_conf_t **clcf = cscf->named_locations; *clcf != nullptr; clcf++) {
        if ((*clcf)->name.len == len && ngx_strncmp((*clcf)->name.data, kFallback, len) == 0) return true;
    }
    return false;
}

void no_fallback_message(ngx_http_request_t *r)
{
    auto *cscf = static_cast<ngx_http_core_srv_conf_t *>(ngx_http_get_module_srv_conf(r, ngx_http_core_module));
    ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                  "Please modify your Nginx configuration in order to enable OpenAPI Enforcement\n"
                  "Put the next snippet into 'server' block with server_name '%*s':\n%s",
                  cscf->server_name.len, cscf->server_name.data, kSnippet);
}

// The flow's schema id line: -3 and the length it needs when validation
// applies.
int idline_length(ngx_http_jorvane_ctx_t *ctx, uint64_t *len)
{
    *len = 0;
    return quiven_specx_specs_idline_get(ctx->flow, len, nullptr);
}

int64_t elapsed_msec(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * kMsecPerSec +
           (static_cast<int64_t>(now.tv_nsec) - start.tv_nsec) / kNsecPerMsec;
}

// The issuer could not send the subrequest: validation is over without a
// verdict, and the request, which waits for nothing now, runs its phases
// again (it goes on unvalidated).
void give_up(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx)
{
    ctx->specx_sent = 1;
    ctx->specx_done = 1;
    ctx->specx_block = 0;
    r->write_event_handler = ngx_http_core_run_phases;
    ngx_http_core_run_phases(r);
}

// The module's headers of the validation request leave the request (the
// backend does not see them).
void remove_validation_headers(ngx_http_request_t *r)
{
    ngx_http_jorvane_remove_request_header(r, kSchemaHeaderLower);
    ngx_http_jorvane_remove_request_header(r, kMethodHeaderLower);
}

// Adds the module's headers of the validation request (the subrequest
// takes a copy of the request's headers, so they go in before it is made):
// the schema id line and, for a HEAD, the method it is validated as.
bool add_validation_headers(ngx_http_request_t *r, char *line, size_t line_len)
{
    if (line_len > 0) {
        ngx_str_t value = {line_len, reinterpret_cast<u_char *>(line)};
        if (ngx_http_jorvane_add_header(&r->headers_in.headers, r->pool, kSchemaHeader, value) == nullptr)
            return false;
    }
    if (r->method == NGX_HTTP_HEAD) {
        ngx_str_t value = {sizeof kHeadMethod - 1, kHeadMethod};
        if (ngx_http_jorvane_add_header(&r->headers_in.headers, r->pool, kMethodHeader, value) == nullptr) {
            remove_validation_headers(r);
            return false;
        }
    }
    return true;
}

// Sends the subrequest; false when it was not sent.
bool issue(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx)
{
    ngx_log_t *log = r->connection->log;
    uint64_t len = 0;
    if (idline_length(ctx, &len) != QUIVEN_RC_TOO_SMALL || len == 0) return false;
    auto *line = static_cast<char *>(ngx_pnalloc(r->pool, len));
    if (line == nullptr || fault("specx_issue")) return false;
    uint64_t size = len;
    if (quiven_specx_specs_idline_get(ctx->flow, &size, line) != QUIVEN_RC_OK) return false;

    auto *ps = static_cast<ngx_http_post_subrequest_t *>(ngx_palloc(r->pool, sizeof(ngx_http_post_subrequest_t)));
    if (ps == nullptr) return false;
    ps->handler = ngx_http_jorvane_specx_answer;
    ps->data = ctx;

    ngx_str_t uri;
    uri.len = sizeof kSubrequestPrefix - 1 + r->unparsed_uri.len;
    uri.data = static_cast<u_char *>(ngx_pnalloc(r->pool, uri.len));
    if (uri.data == nullptr) return false;
    ngx_memcpy(ngx_cpymem(uri.data, kSubrequestPrefix, sizeof kSubrequestPrefix - 1), r->unparsed_uri.data,
               r->unparsed_uri.len);

    if (!add_validation_headers(r, line, strnlen(line, static_cast<size_t>(size)))) return false;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ctx->specx_start);
    ngx_http_request_t *sr = nullptr;
    if (ngx_http_subrequest(r, &uri, &r->args, &sr, ps,
                            NGX_HTTP_SUBREQUEST_IN_MEMORY | NGX_HTTP_SUBREQUEST_WAITED) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, log, 0, "SPECX subrequest fail");
        remove_validation_headers(r);
        return false;
    }
    sr->header_only = 0;
    if (r->method == NGX_HTTP_HEAD) {
        // the header above tells the service the method it validates
        sr->method = NGX_HTTP_GET;
        sr->method_name = {sizeof kGetMethod - 1, kGetMethod};
    } else {
        sr->method = r->method;
        sr->method_name = r->method_name;
    }
    ctx->specx_subrequest = sr;
    ctx->specx_request_length = static_cast<uint64_t>(r->request_length);
    ctx->specx_sent = 1;
    // the precontent phase runs again when the subrequest ends
    r->write_event_handler = ngx_http_core_run_phases;
    r->preserve_body = 1;
    return true;
}

}  // namespace

extern "C" void ngx_http_jorvane_specx_issue(ngx_http_request_t *r)
{
    ngx_http_jorvane_ctx_t *ctx = ngx_http_jorvane_get_ctx(r);
    try {
        if (ctx == nullptr || ctx->flow == nullptr) {
            // the analysis ended meanwhile: nothing to validate for
            r->write_event_handler = ngx_http_core_run_phases;
            ngx_http_core_run_phases(r);
            return;
        }
        if (!issue(r, ctx)) give_up(r, ctx);
    } catch (...) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
    }
}

extern "C" ngx_int_t ngx_http_jorvane_specx_answer(ngx_http_request_t *sr, void *data, ngx_int_t rc)
{
    auto *ctx = static_cast<ngx_http_jorvane_ctx_t *>(data);
    if (ctx->specx_done) return rc;
    // an error status goes to the validation location's error pages (the
    // fallback); this handler runs again with what they answer
    if (rc >= NGX_HTTP_SPECIAL_RESPONSE || rc == NGX_HTTP_CREATED || rc == NGX_HTTP_NO_CONTENT) return rc;
    try {
        ctx->specx_done = 1;
        ngx_http_request_t *r = sr->main;
        ngx_log_t *log = sr->connection->log;
        const int64_t elapsed = elapsed_msec(ctx->specx_start);
        const ngx_uint_t status = sr->headers_out.status;
        const ngx_buf_t *b = sr->out != nullptr ? sr->out->buf : nullptr;
        const size_t len = b != nullptr && b->pos != nullptr ? static_cast<size_t>(b->last - b->pos) : 0;
        uint8_t verdict = 0;
        if (len > 0 && status == kStatusOk) {
            ngx_log_debug3(NGX_LOG_DEBUG_HTTP, log, 0, "SPECX response code and body: %ui, '%*s'", status, len, b->pos);
            if (ctx->flow != nullptr &&
                quiven_specx_check_feedback(ctx->flow, reinterpret_cast<const char *>(b->pos), len,
                                            static_cast<uint64_t>(elapsed > 0 ? elapsed : 0),
                                            ctx->specx_request_length) == QUIVEN_RC_ATTACK)
                verdict = 1;
        } else if (len > 0) {
            ngx_log_error(NGX_LOG_ERR, log, 0, "SPECX unexpected response code or body: %ui, '%*s'", status, len,
                          b->pos);
        } else if (status == 0 && sr->upstream_states != nullptr && sr->upstream_states->nelts == 1) {
            const auto *state = static_cast<const ngx_http_upstream_state_t *>(sr->upstream_states->elts);
            ctx->counters.w[JV_STAT_SPECX_TIMEOUTS]++;
            ngx_log_error(NGX_LOG_ERR, log, 0, "SPECX subrequest error with upstream status %d after %O ms",
                          static_cast<int>(state->status), static_cast<off_t>(elapsed));
        } else {
            ngx_log_error(NGX_LOG_ERR, log, 0, "SPECX response code: %ui, body is empty", status);
        }
        ctx->specx_block = verdict;
        // the violations are attacks of the request now: it is decided
        if (verdict) ctx->flags &= ~JORVANE_CTX_NO_VERDICT;
        remove_validation_headers(r);
        // nginx ends the subrequest itself once this handler returns
        ctx->specx_subrequest = nullptr;
    } catch (...) {
        ctx->specx_block = 0;
        ctx->specx_subrequest = nullptr;
    }
    // a failed subrequest (an answer over its buffer) ends alone: nginx
    // marks the client's connection failed with it, which would end the
    // client's request too while the client is still there
    ngx_connection_t *c = sr->connection;
    if (c->error && !c->timedout && !c->read->eof && !c->read->error && !c->write->error) c->error = 0;
    return rc == NGX_ERROR ? NGX_OK : rc;
}

bool ngx_http_jorvane_specx_waiting(const ngx_http_jorvane_ctx_t *ctx)
{
    return ctx->specx_sent && !ctx->specx_done;
}

ngx_int_t ngx_http_jorvane_specx_attempt(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx)
{
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    if (!lcf->enable_specx || ctx->specx_sent || skipped_location(r)) return NGX_DECLINED;
    uint64_t len = 0;
    if (idline_length(ctx, &len) != QUIVEN_RC_TOO_SMALL) return NGX_DECLINED;
    if (!has_fallback(r)) {
        no_fallback_message(r);
        return NGX_DECLINED;
    }
    const ngx_int_t rc = ngx_http_read_client_request_body(r, ngx_http_jorvane_specx_issue);
    if (rc == NGX_ERROR || rc >= NGX_HTTP_SPECIAL_RESPONSE) return rc;
    // the body read holds a reference to the request; the subrequest (or
    // the issuer giving up) continues the request from here
    ngx_http_finalize_request(r, NGX_DONE);
    return NGX_DONE;
}
