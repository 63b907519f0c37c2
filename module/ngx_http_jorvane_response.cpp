// The response side of a request: the three response switches, the
// ruleset's response-header instructions, the response headers and body
// handed to the analysis (bodies in memory or in files), and the start of
// websocket analysis when the upstream answers with an upgrade.
#include "jorvane_request.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quiven_response.h"
#include "quiven_rules.h"

namespace {

// Largest piece of a file buffer read and fed at once.
constexpr size_t kFilePiece = 10 * 1024 * 1024;

// Actions as quiven_ts_header_action reports them. The order matters: apply_header_instructions
// skips a value above kHeaderAppend, so an action added at the end needs that bound moved too.
enum : uint8_t {
    kHeaderRemove = 0,
    kHeaderReplace = 1,
    kHeaderAppend = 2,
};

// Stored as the response's server header: nginx then adds no Server
// header of its own.
ngx_table_elt_t removed_server;

// Reads a string stored as a 64-bit length with its bytes right behind it. Nothing is copied: the
// result points into the source, is not NUL-terminated by this function, and is good only as long
// as the source lives. A null source gives length 0 and null data.
ngx_str_t heap_text(const uint64_t *s)
{
    if (s == nullptr) return {0, nullptr};
    return {static_cast<size_t>(*s), reinterpret_cast<u_char *>(const_cast<uint64_t *>(s + 1))};
}

// A NUL-terminated copy of text in the pool, or NULL.
u_char *pool_copy(ngx_pool_t *pool, const ngx_str_t &text)
{
    // The extra byte holds the NUL and is not counted in text.len, so a caller that needs a length
    // goes on using the original one.
    auto *p = static_cast<u_char *>(ngx_pnalloc(pool, text.len + 1));
    if (p == nullptr) return nullptr;
    ngx_memcpy(p, text.data, text.len);
    p[text.len] = '\0';
    return p;
}

// Compares without regard to the case of the header, but lower must already be in lower case:
// "SERVER" given as lower would not match a header "Server".
bool same_name(const ngx_table_elt_t &h, const ngx_str_t &lower)
{
    if (h.key.len != lower.len) return false;
    // An entry may lack the lower-case key; its name is then folded byte by byte below.
    if (h.lowcase_key != nullptr) return ngx_strncmp(h.lowcase_key, lower.data, lower.len) == 0;
    for (size_t i = 0; i < lower.len; i++)
        if (ngx_tolower(h.key.data[i]) != lower.data[i]) return false;
    return true;
}

// Calls f on each element, part by part, entries with hash 0 included, so f has to check the hash
// itself where it matters. f can't stop the walk; callers that want to stop early keep a flag or a
// found pointer. Elements are passed by reference and stay in place, so their addresses can be
// kept.
template <typename F>
void each_header(ngx_list_t *list, F f)
{
    for (ngx_list_part_t *part = &list->part; part != nullptr; part = part->next) {
        auto *h = static_cast<ngx_table_elt_t *>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts; i++) f(h[i]);
    }
}

// The ruleset's response-header instructions; false when adding failed.
bool apply_header_instructions(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx)
{
    quiven_flow *flow = ctx->flow;
    const void *list = quiven_flow_response_headers_get(flow);
    if (list == nullptr) return true;
    const uint32_t n = quiven_ts_headers_size(flow, list);
    for (uint32_t i = 0; i < n; i++) {
        const void *h = quiven_ts_header_get(flow, list, i);
        const uint8_t action = quiven_ts_header_action(flow, h);
        if (action > kHeaderAppend) continue;
        const ngx_str_t lower = heap_text(quiven_ts_header_name_locase(flow, h));
        // A replacement is a removal followed by an addition. The removal comes before the check
        // for an empty value, so replacing with an empty value ends as a plain removal. An append
        // leaves the present headers of that name alone.
        if (action != kHeaderAppend) ngx_http_jorvane_remove_header(r, &r->headers_out.headers, lower);
        if (action == kHeaderRemove) continue;
        const ngx_str_t name = heap_text(quiven_ts_header_name(flow, h));
        const ngx_str_t value = heap_text(quiven_ts_header_value(flow, h));
        if (value.len == 0 || name.len == 0) continue;
        // the ruleset may be replaced while the response is sent: copies
        u_char *name_copy = pool_copy(r->pool, name);
        u_char *value_copy = pool_copy(r->pool, value);
        // A failed copy and a failed addition end the same way: header_filter answers NGX_ERROR.
        // Instructions applied before that are not undone.
        if (name_copy == nullptr || value_copy == nullptr ||
            ngx_http_jorvane_add_header(&r->headers_out.headers, r->pool, reinterpret_cast<char *>(name_copy),
                                        {value.len, value_copy}) == nullptr)
            return false;
    }
    return true;
}

// The response-parser switches of the location.  false on an invalid
// switch value.
bool disable_parsers(ngx_http_request_t *r, const ngx_http_jorvane_loc_conf_t *lcf, quiven_http_req *req)
{
    // The value may come from a variable, so it is worked out per request. With unpacking off and
    // HTML parsing off the mask carries both bits; with both on it stays 0 and the library is not
    // called.
    const ngx_int_t unpack = ngx_http_jorvane_switch_value(r, lcf->unpack_response);
    if (unpack == JORVANE_SWITCH_INVALID) {
        ngx_log_error(NGX_LOG_CRIT, r->connection->log, 0, "jorvane_unpack_response: unexpected value");
        return false;
    }
    uint64_t mask = 0;
    if (unpack != JORVANE_SWITCH_ON) mask |= QUIVEN_RESP_DISABLE_ALL;
    if (!lcf->parse_html_response) mask |= QUIVEN_RESP_DISABLE_HTML;
    if (mask != 0) (void) quiven_http_resp_parser_disable(req, mask);  // only a tag can fail
    return true;
}

// The Content-Type value the client will get: with the charset nginx
// appends when it has not been appended yet.
ngx_str_t content_type_value(ngx_http_request_t *r)
{
    const ngx_http_headers_out_t &out = r->headers_out;
    // nginx's header filter makes the same comparison: it appends the charset when
    // content_type_len equals the full length of the value. Differing lengths mean the value
    // already has its parameters, and appending here would show the analysis a charset twice.
    if (out.content_type_len != out.content_type.len || out.charset.len == 0) return out.content_type;
    static const char kCharset[] = "; charset=";
    // For "text/html" and "utf-8" this is 9 + 10 + 5 = 24 bytes; the terminating NUL of kCharset
    // is left out and none is written.
    const size_t len = out.content_type.len + sizeof kCharset - 1 + out.charset.len;
    auto *p = static_cast<u_char *>(ngx_pnalloc(r->pool, len));
    // Null data tells pass_headers that the allocation failed.
    if (p == nullptr) return {0, nullptr};
    u_char *q = ngx_cpymem(p, out.content_type.data, out.content_type.len);
    q = ngx_cpymem(q, kCharset, sizeof kCharset - 1);
    ngx_memcpy(q, out.charset.data, out.charset.len);
    return {len, p};
}

// The response headers into the analysis; false on failure.
bool pass_headers(ngx_http_request_t *r, quiven_http_req *req)
{
    // The analysis is told which header is the last one, so a first walk finds the last entry that
    // is still live (hash not 0). With a live header A followed by a removed B, A is the last.
    const ngx_table_elt_t *last = nullptr;
    each_header(&r->headers_out.headers, [&](const ngx_table_elt_t &h) {
        if (h.hash != 0) last = &h;
    });
    // nginx keeps Content-Type outside the header list, so it is passed separately and first. It
    // carries the last mark itself when the list has no live entry.
    if (r->headers_out.content_type.len != 0) {
        const ngx_str_t v = content_type_value(r);
        if (v.data == nullptr) return false;
        static char kName[] = "Content-Type";
        quiven_str name{sizeof kName - 1, kName};
        quiven_str value{v.len, reinterpret_cast<char *>(v.data)};
        if (quiven_http_resp_header_process(req, &name, &value, last == nullptr) != QUIVEN_RC_OK) return false;
    }
    // Latches the first failure: each_header keeps walking, and the later calls return at once.
    bool ok = true;
    each_header(&r->headers_out.headers, [&](const ngx_table_elt_t &h) {
        if (!ok || h.hash == 0) return;
        quiven_str name{h.key.len, reinterpret_cast<char *>(h.key.data)};
        quiven_str value{h.value.len, reinterpret_cast<char *>(h.value.data)};
        // Compared by address, not by name, since several headers may share a name.
        ok = quiven_http_resp_header_process(req, &name, &value, &h == last) == QUIVEN_RC_OK;
    });
    return ok;
}

// The whole value must be "websocket", in upper or lower case; a longer value that merely contains
// the word does not count.
bool websocket_upgrade(ngx_http_request_t *r)
{
    static u_char kUpgrade[] = "upgrade";
    const ngx_table_elt_t *h = ngx_http_jorvane_find_header(&r->headers_out.headers, {sizeof kUpgrade - 1, kUpgrade});
    static const char kWebsocket[] = "websocket";
    return h != nullptr && h->value.len == sizeof kWebsocket - 1 &&
           ngx_strncasecmp(h->value.data, reinterpret_cast<u_char *>(const_cast<char *>(kWebsocket)),
                           sizeof kWebsocket - 1) == 0;
}

constexpr uint32_t kPartResponseBody = 6;

// A response chunk for the ruleset's rules (when the response conditions
// ask for them): into the response-body part, and the flow run.  An attack
// the rules find is a result, not a failure: the chunk's search for
// response stamps goes on, and so does the response.
extern "C" int rules_chunk(quiven_http_req *req, const char *data, uint64_t len, int, void *arg)
{
    // The argument is the context that ngx_http_jorvane_feed_response hands over along with this
    // callback.
    auto *ctx = static_cast<ngx_http_jorvane_ctx_t *>(arg);
    quiven_flow *flow = ctx->flow;
    quiven_entry *e = quiven_http_entry_prepare(req, kPartResponseBody);
    // The bytes have to be in the entry and the entry marked pending before the flow runs, as the
    // run is what takes the rules over them.
    if (e == nullptr || quiven_entry_buf_add(flow, e, data, len, QUIVEN_ENTRY_BUF_COPY) != QUIVEN_RC_OK ||
        quiven_flow_mark_pending_entry(flow, e) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    const int rc = ngx_http_jorvane_flow_run(flow);
    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, ctx->request->connection->log, 0,
                   "jorvane: response chunk of %uL bytes through the rules: %d", len, rc);
    if (rc == QUIVEN_RC_ATTACK) ctx->flags &= ~JORVANE_CTX_NO_VERDICT;
    // Any result but a failure lets the body processing continue.
    return rc == QUIVEN_RC_FAIL ? QUIVEN_RC_FAIL : QUIVEN_RC_OK;
}

// The filters that were on top of nginx's chains before this module's, saved by
// ngx_http_jorvane_response_filters_init. Both filters below end in them unless they return an
// error.
ngx_http_output_header_filter_pt next_header_filter;
ngx_http_output_body_filter_pt next_body_filter;

ngx_int_t header_filter(ngx_http_request_t *r)
{
    // Subrequests go straight to the next filter; just the main request's response is analysed.
    ngx_http_jorvane_ctx_t *ctx = r == r->main ? ngx_http_jorvane_get_ctx(r) : nullptr;
    if (ctx == nullptr) return next_header_filter(r);
    ngx_log_t *log = r->connection->log;
    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "http jorvane header filter");
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    if (ctx->flow != nullptr) {
        // The instructions come first, so pass_headers shows the analysis the headers as changed
        // by the ruleset. The parser switches are set before the first header is passed.
        if (!apply_header_instructions(r, ctx)) return NGX_ERROR;
        quiven_http_req *req = quiven_flow_req_get(ctx->flow);
        (void) ngx_http_jorvane_tag_now(ctx->flow, "rsp_start");
        if (!disable_parsers(r, lcf, req)) return NGX_ERROR;
        if (!pass_headers(r, req)) {
            ngx_http_jorvane_report_error(ctx, log);
            return NGX_ERROR;
        }
    }
    if (r->upstream != nullptr && r->upstream->upgrade) {
        const bool websocket = websocket_upgrade(r);
        // The flag survives the next steps when the upgrade is to websocket and the switch is on;
        // otherwise it is cleared again. While it is set and a stream exists,
        // ngx_http_jorvane_feed_response sends bytes to the stream instead of the body parser.
        if (websocket) ctx->stream_flags |= JORVANE_STREAM_ACTIVE;
        const ngx_int_t on = ngx_http_jorvane_switch_value(r, lcf->parse_websocket);
        if (on == JORVANE_SWITCH_INVALID) {
            ngx_log_error(NGX_LOG_CRIT, log, 0, "jorvane_parse_websocket: unexpected value");
            return NGX_ERROR;
        }
        if (!websocket || on != JORVANE_SWITCH_ON) ctx->stream_flags &= ~JORVANE_STREAM_ACTIVE;
        if (websocket && on == JORVANE_SWITCH_ON &&
            ngx_http_jorvane_stream_start(ctx, r, r->upstream, JORVANE_STREAM_WEBSOCKET) != 0)
            return NGX_ERROR;
    }
    return next_header_filter(r);
}

using heap_buffer = std::unique_ptr<u_char, decltype(&std::free)>;

// Feeds the file range of a buffer in pieces; 0 or -1.
int feed_file(ngx_http_jorvane_ctx_t *ctx, ngx_buf_t *b)
{
    ngx_log_t *log = ctx->request->connection->log;
    const off_t start = b->file_pos;
    const off_t end = b->file_last;
    const bool last = b->last_buf;
    // An empty range has no bytes to read but may still carry the end of the body, which has to be
    // passed on.
    if (end <= start) return ngx_http_jorvane_feed_response(ctx, nullptr, 0, last);
    // A range of 25 MiB is fed as pieces of 10, 10 and 5 MiB from one 10 MiB buffer; a range of 3
    // KiB allocates just 3 KiB.
    const size_t room = static_cast<size_t>(ngx_min(static_cast<off_t>(kFilePiece), end - start));
    heap_buffer buf(static_cast<u_char *>(std::malloc(room)), &std::free);
    if (buf == nullptr) {
        ngx_http_jorvane_worker_memory_exhausted(log);
        return -1;
    }
    for (off_t at = start; at < end;) {
        const size_t want = static_cast<size_t>(ngx_min(static_cast<off_t>(room), end - at));
        size_t got = 0;
        // pread may return fewer bytes than asked, so the piece is filled in a loop. The explicit
        // offset leaves the descriptor's own position untouched. A return of 0 means the file is
        // shorter than the buffer claims, and fails like a read error.
        while (got < want) {
            const ssize_t n = pread(b->file->fd, buf.get() + got, want - got, at + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ngx_log_debug2(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane output body filter read file %s error: %s",
                               b->file->name.data, n < 0 ? strerror(errno) : "unexpected end of file");
                return -1;
            }
            got += static_cast<size_t>(n);
        }
        // Advanced before the feed, so that at == end holds for the final piece and the last mark
        // goes with that one alone.
        at += static_cast<off_t>(want);
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: response body piece of %uz bytes from a file", want);
        if (ngx_http_jorvane_feed_response(ctx, buf.get(), want, last && at == end) != 0) return -1;
    }
    return 0;
}

// Every buffer of the chain into the analysis; 0 or -1.
int feed_chain(ngx_http_jorvane_ctx_t *ctx, ngx_chain_t *in)
{
    // The buffers' positions are left as they are, so the next filter still finds the whole chain
    // to send.
    for (ngx_chain_t *cl = in; cl != nullptr; cl = cl->next) {
        ngx_buf_t *b = cl->buf;
        // A buffer can be in memory and in a file at once; testing memory first feeds it once and
        // saves the read.
        if (ngx_buf_in_memory(b)) {
            if (ngx_http_jorvane_feed_response(ctx, b->pos, static_cast<size_t>(b->last - b->pos), b->last_buf) != 0)
                return -1;
        } else if (b->in_file && b->file != nullptr && b->file->fd != NGX_INVALID_FILE) {
            if (feed_file(ctx, b) != 0) return -1;
        } else if (b->last_buf) {
            if (ngx_http_jorvane_feed_response(ctx, nullptr, 0, true) != 0) return -1;
        }
    }
    return 0;
}

ngx_int_t body_filter(ngx_http_request_t *r, ngx_chain_t *in)
{
    ngx_http_jorvane_ctx_t *ctx = r == r->main ? ngx_http_jorvane_get_ctx(r) : nullptr;
    if (ctx == nullptr || !(ctx->flags & JORVANE_CTX_ACTIVE)) return next_body_filter(r, in);
    const ngx_int_t on = ngx_http_jorvane_switch_value(r, ngx_http_jorvane_loc(r)->parse_response);
    if (on == JORVANE_SWITCH_INVALID) {
        // the same text as the unpacking switch's
        ngx_log_error(NGX_LOG_CRIT, r->connection->log, 0, "jorvane_unpack_response: unexpected value");
        return NGX_ERROR;
    }
    const ngx_int_t mode = ngx_http_jorvane_get_mode(r);
    // Relies on the modes from monitoring to aggressive being consecutive numbers; a mode placed
    // between them would be analysed too.
    const bool analysed = mode >= static_cast<ngx_int_t>(JORVANE_MODE_MONITORING) &&
                          mode <= static_cast<ngx_int_t>(JORVANE_MODE_AGGRESSIVE);
    if (on == JORVANE_SWITCH_ON && analysed) {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "http jorvane body filter");
        // A failed feed stops the response, with one exception: when the context is flagged with
        // JORVANE_CTX_MEMLIMIT and ngx_http_jorvane_fail_closed says no for this mode, the
        // response goes on.
        if (feed_chain(ctx, in) != 0 &&
            (!(ctx->flags & JORVANE_CTX_MEMLIMIT) || ngx_http_jorvane_fail_closed(r, mode)))
            return NGX_ERROR;
    }
    return next_body_filter(r, in);
}

}  // namespace

// Resolves a switch that is fixed in the configuration or named by a variable. A fixed value other
// than on counts as off. A variable must hold "on" or "off" in any case; "1", an empty value or a
// missing variable is logged and gives JORVANE_SWITCH_INVALID, which callers must check apart from
// off.
ngx_int_t ngx_http_jorvane_switch_value(ngx_http_request_t *r, const jorvane_flag_var_t &sw)
{
    if (sw.value == JORVANE_FLAGVAR_ON) return JORVANE_SWITCH_ON;
    if (sw.value != JORVANE_FLAGVAR_VARIABLE) return JORVANE_SWITCH_OFF;
    ngx_http_variable_value_t *v = ngx_http_get_indexed_variable(r, static_cast<ngx_uint_t>(sw.index));
    if (v == nullptr || v->not_found) {
        ngx_log_error(NGX_LOG_CRIT, r->connection->log, 0, "variable value `%V` not found.", &sw.name);
        return JORVANE_SWITCH_INVALID;
    }
    if (v->len == 2 && ngx_strncasecmp(v->data, reinterpret_cast<u_char *>(const_cast<char *>("on")), 2) == 0)
        return JORVANE_SWITCH_ON;
    if (v->len == 3 && ngx_strncasecmp(v->data, reinterpret_cast<u_char *>(const_cast<char *>("off")), 3) == 0)
        return JORVANE_SWITCH_OFF;
    ngx_log_error(NGX_LOG_CRIT, r->connection->log, 0, "unexpected flag value `%*s`", v->len, v->data);
    return JORVANE_SWITCH_INVALID;
}

// Clears the hash of each entry with the name, duplicates included. nginx does not send response
// headers whose hash is 0, and pass_headers skips them as well; the list itself keeps its size.
// The name must be in lower case.
void ngx_http_jorvane_remove_header(ngx_http_request_t *r, ngx_list_t *list, const ngx_str_t &lower)
{
    static const char kServer[] = "server";
    if (lower.len == sizeof kServer - 1 && ngx_strncasecmp(lower.data, reinterpret_cast<u_char *>(const_cast<char *>(kServer)),
                                                           lower.len) == 0)
        r->headers_out.server = &removed_server;
    each_header(list, [&](ngx_table_elt_t &h) {
        if (h.hash != 0 && same_name(h, lower)) h.hash = 0;
    });
}

// The first match wins, NULL when there is none. Unlike same_name, an entry without a lower-case
// key is not considered.
ngx_table_elt_t *ngx_http_jorvane_find_header(ngx_list_t *list, const ngx_str_t &lower)
{
    ngx_table_elt_t *found = nullptr;
    each_header(list, [&](ngx_table_elt_t &h) {
        if (found == nullptr && h.lowcase_key != nullptr && h.key.len == lower.len &&
            ngx_strncmp(h.lowcase_key, lower.data, lower.len) == 0)
            found = &h;
    });
    return found;
}

// Takes one piece of the response body, to the websocket stream when it is active and otherwise to
// the body parser, which calls rules_chunk. Returns 0 or -1; without a flow it does nothing and
// succeeds. Pieces must come in order, with last set on the final one.
int ngx_http_jorvane_feed_response(ngx_http_jorvane_ctx_t *ctx, const u_char *bytes, size_t len, bool last)
{
    if (ctx->flow == nullptr) return 0;
    // An empty piece is dropped unless it is the last, which must still reach the parser.
    if (len == 0 && !last) return 0;
    ngx_http_request_t *r = ctx->request;
    ngx_log_t *log = r->connection->log;
    if (ctx->stream != nullptr && (ctx->stream_flags & JORVANE_STREAM_ACTIVE)) {
        size_t consumed = 0;
        const int rc = ngx_http_jorvane_stream_feed(r, true, bytes, len, &consumed);
        // This code fails without a report from here; other non-zero codes are reported first.
        if (rc == -6) return -1;
        if (rc != 0) {
            ngx_http_jorvane_report_error(ctx, log);
            return -1;
        }
        return 0;
    }
    quiven_http_req *req = quiven_flow_req_get(ctx->flow);
    const int rc = quiven_http_resp_body_process_ex(req, reinterpret_cast<const char *>(bytes), len,
                                                    QUIVEN_RESP_BODY_COPY | (last ? QUIVEN_RESP_BODY_LAST : 0),
                                                    rules_chunk, ctx);
    if (rc != QUIVEN_RC_OK) {
        ngx_http_jorvane_report_error(ctx, log);
        return -1;
    }
    // Computed once the final piece has been accepted, so it covers the whole body.
    if (last) ctx->attack_mask = ngx_http_jorvane_aggr_attacks(r, ctx);
    return 0;
}

// Puts the module's filters at the head of nginx's chains. Each old head must be saved before it
// is overwritten. Calling this twice on the same chains would save the module's own filter as its
// next one, and it would then call itself without end.
void ngx_http_jorvane_response_filters_init()
{
    next_header_filter = ngx_http_top_header_filter;
    ngx_http_top_header_filter = ngx_http_jorvane_header_filter;
    next_body_filter = ngx_http_top_body_filter;
    ngx_http_top_body_filter = ngx_http_jorvane_body_filter;
}

ngx_int_t ngx_http_jorvane_header_filter(ngx_http_request_t *r)
{
    // nginx is C code and can't unwind a C++ exception, so none may leave the filter; it becomes
    // an error of the request.
    try {
        return header_filter(r);
    } catch (...) {
        return NGX_ERROR;
    }
}

ngx_int_t ngx_http_jorvane_body_filter(ngx_http_request_t *r, ngx_chain_t *in)
{
    try {
        return body_filter(r, in);
    } catch (...) {
        return NGX_ERROR;
    }
}
