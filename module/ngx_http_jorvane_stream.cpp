// Upgraded streams analysed message by message.  After a websocket
// upgrade nginx relays the bytes of both directions itself, straight
// through the connections' send handlers, so both are hooked: what goes to
// the upstream is client-to-server data, what goes to the client is
// server-to-client data.  The hook hands the bytes to the message framing
// (tws) and sends only what has been analysed; every finished message is
// analysed as the body (client to server) or the response body (server to
// client) of the opening request's flow, decided and exported on its own.
// A blocked message fails the send, and nginx closes the connection.
#include "jorvane_request.h"

#include <cerrno>
#include <cstring>

#include "jorvane_log.h"
#include "jorvane_stream_core.h"
#include "quiven_response.h"

namespace {

constexpr uint32_t kPartBody = 4;
constexpr uint32_t kPartResponseBody = 6;
constexpr uint32_t kAttackBot = 15;
constexpr unsigned kDefaultWsVersion = 13;

// Results of the message handler to the framing.
constexpr int kGoOn = 0;
// A feed treats this result like kGoOn, kReset becomes kFeedReset, kDelayed holds the bytes back,
// and other values such as kNoSetup close the connection as malformed data.
constexpr int kAgain = 11;
constexpr int kReset = 13;
constexpr int kDelayed = JORVANE_STREAM_DELAYED;
constexpr int kNoSetup = 22;

// Results of a feed.
constexpr int kFeedReset = -6;

uint32_t stream_kind(const ngx_http_jorvane_ctx_t *ctx)
{
    return (ctx->stream_flags & JORVANE_STREAM_KIND_MASK) >> JORVANE_STREAM_KIND_SHIFT;
}

// Clearing the pointer makes a second call harmless. It also switches the analysis off: feeds that
// find no stream let their bytes pass.
void destroy(ngx_http_jorvane_ctx_t *ctx)
{
    if (ctx->stream == nullptr) return;
    tws_conn_destroy(ctx->stream);
    ctx->stream = nullptr;
}

bool blocked(const ngx_http_jorvane_ctx_t *ctx) { return ctx->flags & JORVANE_CTX_BLOCKED; }

// A send handler gets only the connection, so hook() leaves the context in the connection pool's
// cleanup list, with the marker's address as the tag to search for. nginx puts new cleanups at the
// head of the list, so the latest hook is found first.
ngx_http_jorvane_ctx_t *ctx_of_connection(ngx_connection_t *c)
{
    if (c->pool == nullptr) return nullptr;
    for (ngx_pool_cleanup_t *cl = c->pool->cleanup; cl != nullptr; cl = cl->next)
        if (cl->handler == ngx_http_jorvane_stream_cleanup_marker) return static_cast<ngx_http_jorvane_ctx_t *>(cl->data);
    return nullptr;
}

// ---- one message --------------------------------------------------------

int message_end(ngx_http_jorvane_ctx_t *ctx, bool resumed)
{
    // The analysis is ended for each message, blocked or not, before the verdict is turned into a
    // result.
    ngx_http_jorvane_analysis_end(ctx);
    if (!blocked(ctx)) return kGoOn;
    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, ctx->request->connection->log, 0, "jorvane: the connection should be reset");
    // A resumed message has no send waiting for its result, since stream_resume drops it. The flag
    // keeps the reset, and the next stream_send returns NGX_ERROR because of it.
    if (resumed) ctx->flags |= JORVANE_CTX_RESET_CONNECTION;
    return kReset;
}

// Decides what a failed analysis means for the message. An error without the memory-limit flag
// blocks it. With the flag set, it is blocked only if the fail-closed check for the stream's mode
// says so, and otherwise the message goes on.
int message_failed(ngx_http_jorvane_ctx_t *ctx, bool resumed)
{
    ngx_http_request_t *r = ctx->request;
    if (!(ctx->flags & JORVANE_CTX_MEMLIMIT) || ngx_http_jorvane_fail_closed(r, ctx->stream_mode))
        ctx->flags |= JORVANE_CTX_BLOCKED;
    if (blocked(ctx))
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "jorvane: error occurred while processing websocket message");
    return message_end(ctx, resumed);
}

// Runs, finalizes, decides and exports the current message.
int message_continue(ngx_http_jorvane_ctx_t *ctx, bool resumed)
{
    ngx_http_request_t *r = ctx->request;
    ngx_log_t *log = r->connection->log;
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    // A fresh message starts a new slice here; a resumed one goes straight on with the flow where
    // it stopped.
    if (!resumed) ngx_http_jorvane_new_slice(ctx);
    switch (ngx_http_jorvane_flow_run(ctx->flow)) {
    case QUIVEN_RC_ATTACK:
        ctx->flags &= ~JORVANE_CTX_NO_VERDICT;
        break;
    case QUIVEN_RC_FAIL:
        ngx_http_jorvane_report_error(ctx, log);
        return message_failed(ctx, resumed);
    case QUIVEN_RC_SLICE:
        // The run used up its slice before it was done. Nothing is finalized, decided or exported
        // yet: ngx_http_jorvane_stream_resume calls this function again with resumed set, and the
        // flow runs on from there.
        ngx_http_jorvane_delay(ctx);
        return kDelayed;
    default:
        break;
    }
    if (ngx_http_jorvane_finalize(ctx) != 0) return message_failed(ctx, resumed);
    ctx->attack_mask = ngx_http_jorvane_aggr_attacks(r, ctx);
    // the response stamps of a server message add their attack without a
    // run reporting it: such a message is decided too
    if (ctx->attack_mask != 0) ctx->flags &= ~JORVANE_CTX_NO_VERDICT;
    // The mode is built again from the stored stream mode for every message, so the result of an
    // earlier message does not carry over.
    ctx->mode = {0, ctx->stream_mode, 0};
    const uint32_t mode = ngx_http_jorvane_final_mode(lcf, ctx, &ctx->mode);
    if (mode != JORVANE_MODE_OFF) {
        if (lcf->handle_kessrin_headers && ctx->kessrin_status == JORVANE_KESSRIN_BLOCK) {
            if (quiven_http_req_global_attack_set(quiven_flow_req_get(ctx->flow), kAttackBot) != QUIVEN_RC_OK) {
                ngx_http_jorvane_report_error(ctx, log);
                return message_failed(ctx, resumed);
            }
            // The attack set just above is not in the mask taken before it, so the mask is
            // gathered again for the export condition and the log line.
            ctx->attack_mask = ngx_http_jorvane_aggr_attacks(r, ctx);
        }
        ngx_uint_t slot;
        // A message is decided only if something cleared the no-verdict flag: an attack reported
        // by the run, by a response chunk, or found in the mask.
        if (!(ctx->flags & JORVANE_CTX_NO_VERDICT) && ngx_http_jorvane_decide(ctx, mode, &slot))
            ngx_http_jorvane_count_blocked(ctx);
    }
    ngx_log_debug3(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: websocket message seq %uL attacks 0x%xL%s",
                   ctx->message_seq, ctx->attack_mask, blocked(ctx) ? " blocked" : "");
    ctx->export_flags &= ~JORVANE_EXPORT_NOT_ARMED;
    const bool exported = ctx->attack_mask != 0 || (ctx->stream_flags & JORVANE_STREAM_EXPORT_ALL);
    // A message with an empty mask is exported only under JORVANE_STREAM_EXPORT_ALL. The sequence
    // number is tagged first so that the export carries it, and a failed tag skips the export.
    if (exported && (ngx_http_jorvane_tag_uint(ctx->flow, "ws_seq", ctx->message_seq) != QUIVEN_RC_OK ||
                     ngx_http_jorvane_export_request(r, ctx) != 0))
        return message_failed(ctx, resumed);
    return message_end(ctx, resumed);
}

// What response_chunk needs besides the bytes, as the response decoder passes only one user
// pointer. It lives on the stack of message() for the duration of the decoding calls.
struct chunk_arg {
    ngx_http_jorvane_ctx_t *ctx;
    quiven_entry *entry;
};

// A decoded response chunk of a server message into its entry.
extern "C" int response_chunk(quiven_http_req *, const char *data, uint64_t len, int last, void *arg)
{
    auto *a = static_cast<chunk_arg *>(arg);
    quiven_flow *flow = a->ctx->flow;
    // The entry takes a copy, so the decoder's buffer need not outlive this call.
    const uint32_t flags = QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0);
    if (quiven_entry_buf_add(flow, a->entry, data, len, flags) != QUIVEN_RC_OK) return QUIVEN_RC_FAIL;
    const int rc = quiven_flow_do(flow, a->entry);
    // An attack is remembered in the context and reported to the decoder as success, so the
    // remaining chunks are still decoded and analysed. Only a failure stops the decoding.
    if (rc == QUIVEN_RC_ATTACK) a->ctx->flags &= ~JORVANE_CTX_NO_VERDICT;
    return rc == QUIVEN_RC_FAIL ? QUIVEN_RC_FAIL : QUIVEN_RC_OK;
}

int message(ngx_http_jorvane_ctx_t *ctx, const tws_message *msg, int direction)
{
    ngx_http_request_t *r = ctx->request;
    ngx_log_t *log = r->connection->log;
    // Both directions share one sequence, and a message skipped because the mode is off takes a
    // number too. Exported ws_seq values can therefore have gaps.
    ctx->message_seq++;
    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: got websocket message, seq %L size %uL",
                   static_cast<int64_t>(ctx->message_seq), msg->len);
    ngx_http_jorvane_set_stage(ctx, JORVANE_STAGE_STREAM);
    ctx->mode = {0, ctx->stream_mode, 0};
    if (ngx_http_jorvane_final_mode(ngx_http_jorvane_loc(r), ctx, &ctx->mode) == JORVANE_MODE_OFF) {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: websocket message not analyzed: jorvane_mode: off");
        return message_end(ctx, false);
    }
    quiven_flow *flow = ctx->flow;
    if (flow == nullptr) return kGoOn;
    quiven_http_req *req = quiven_flow_req_get(flow);
    const uint32_t part = direction == JORVANE_DIR_TO_CLIENT ? kPartResponseBody : kPartBody;
    // An entry may be left from an earlier message, for example one that was delayed and so not
    // released at the end of this function. It has to go before a new entry is prepared for the
    // same part.
    if (quiven_http_entry_get(req, part) != nullptr) quiven_http_req_body_deinit(req, part);
    quiven_entry *entry = quiven_http_entry_prepare(req, part);
    if (entry == nullptr) {
        ngx_http_jorvane_report_error(ctx, log);
        return kNoSetup;
    }
    if (direction == JORVANE_DIR_TO_CLIENT && quiven_http_req_rsp_len_set(req, msg->len) != QUIVEN_RC_OK) {
        ngx_http_jorvane_report_error(ctx, log);
        return kNoSetup;
    }
    if (stream_kind(ctx) == JORVANE_STREAM_GRPC) {
        // For gRPC the entry is replaced by the one returned here. The chunk argument is built
        // only afterwards, so that it holds the entry that really receives the bytes.
        entry = quiven_http_req_body_init_tree_grpc(req, entry, static_cast<uint32_t>(ctx->message_seq));
        if (entry == nullptr) {
            ngx_http_jorvane_report_error(ctx, log);
            return kNoSetup;
        }
    }
    bool ok = true;
    chunk_arg arg{ctx, entry};
    // An empty message has no chunks but must still finish its entry, so it is handled as one
    // chunk of length 0 that carries the last flag. With three chunks the flag goes with i = 2.
    const uint32_t count = msg->count == 0 ? 1 : msg->count;
    for (uint32_t i = 0; ok && i < count; i++) {
        const char *bytes = msg->count == 0 ? "" : static_cast<const char *>(msg->chunks[i].iov_base);
        const uint64_t len = msg->count == 0 ? 0 : msg->chunks[i].iov_len;
        const bool last = i + 1 == count;
        // Server data passes through the response decoder, whose callback already runs the flow on
        // each decoded chunk. Client data is only stored here and gets its run in
        // message_continue.
        if (direction == JORVANE_DIR_TO_CLIENT) {
            const int rc = quiven_http_resp_body_process_ex(req, bytes, len,
                                                            QUIVEN_RESP_BODY_COPY | (last ? QUIVEN_RESP_BODY_LAST : 0),
                                                            response_chunk, &arg);
            ok = rc == QUIVEN_RC_OK || rc == QUIVEN_RC_ATTACK;
        } else {
            ok = quiven_entry_buf_add(flow, entry, bytes, len,
                                      QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0)) == QUIVEN_RC_OK;
        }
    }
    if (ok && quiven_flow_mark_pending_entry(flow, entry) != QUIVEN_RC_OK) ok = false;
    if (!ok) {
        ngx_http_jorvane_report_error(ctx, log);
        // A message that could not be stored completely is blocked whatever the reason. The
        // memory-limit exception of message_failed does not apply here.
        ctx->flags |= JORVANE_CTX_BLOCKED;
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: error occurred while processing websocket message");
        return message_end(ctx, false);
    }
    const int rc = message_continue(ctx, false);
    // A delayed message keeps its body, because the resumed run still reads it. The flow is
    // checked again since ending the analysis may have removed it.
    if (ctx->flow != nullptr && rc != kDelayed) quiven_http_req_body_deinit(quiven_flow_req_get(ctx->flow), part);
    return rc;
}

// The framing calls this for each finished message in either direction, from within a feed. An
// exception becomes a blocked context and a reset, so it does not pass through the framing code.
extern "C" int stream_message(tws_conn *, const tws_message *msg, void *user_data, int direction)
{
    auto *r = static_cast<ngx_http_request_t *>(user_data);
    ngx_http_jorvane_ctx_t *ctx = ngx_http_jorvane_get_ctx(r);
    if (ctx == nullptr) return kNoSetup;
    try {
        return message(ctx, msg, direction);
    } catch (...) {
        ctx->flags |= JORVANE_CTX_BLOCKED;
        return kReset;
    }
}

// ---- the send hooks -------------------------------------------------------

int direction_of(const ngx_http_jorvane_ctx_t *ctx, const ngx_connection_t *c)
{
    // Only the two hooked connections come here, so one that is not the client's must be the
    // upstream's.
    return c == ctx->request->connection ? JORVANE_DIR_TO_CLIENT : JORVANE_DIR_TO_SERVER;
}

// Replaces the connection's send. d.consumed counts the bytes at the front of buf that are
// analysed but not yet sent, and relies on nginx offering unsent bytes again at the start of the
// next buffer. If 1000 bytes are analysed and 600 go out, 400 stay counted, and a next call with
// 500 feeds only the last 100.
ssize_t stream_send(ngx_connection_t *c, u_char *buf, size_t size)
{
    ngx_http_jorvane_ctx_t *ctx = ctx_of_connection(c);
    if (ctx == nullptr) return NGX_ERROR;
    ngx_http_jorvane_stream_dir_t &d = ctx->dirs[direction_of(ctx, c)];
    // While a message waits for its next slice nothing may leave in either direction. Returning 0
    // tells nginx that no byte was taken, so it keeps them all.
    if (ctx->delay_event.timer_set) return 0;
    if (ctx->flags & JORVANE_CTX_RESET_CONNECTION) return NGX_ERROR;
    // The delay is over, so the bytes held for that message count as analysed. If it ended at byte
    // 300 of 1000, the delayed feed stored 300 as pending and sent none of them; now those 300 may
    // go, and feeding goes on from byte 300.
    d.consumed += d.pending;
    d.pending = 0;
    if (d.consumed < size) {
        size_t used = 0;
        if (ngx_http_jorvane_stream_feed(ctx->request, direction_of(ctx, c) == JORVANE_DIR_TO_CLIENT,
                                         buf + d.consumed, size - d.consumed, &used) != 0)
            return NGX_ERROR;
        d.consumed += used;
    }
    if (d.consumed == 0) return 0;
    // Hands only the analysed front of the buffer to the original handler. After a short write the
    // rest stays counted and is not analysed a second time.
    const ssize_t n = d.send(c, buf, ngx_min(d.consumed, size));
    if (n > 0) d.consumed -= static_cast<size_t>(n);
    return n;
}

extern "C" ssize_t ngx_http_jorvane_stream_send(ngx_connection_t *c, u_char *buf, size_t size)
{
    try {
        // nginx's C code calls this handler, so exceptions end here and look like a failed send.
        return stream_send(c, buf, size);
    } catch (...) {
        return NGX_ERROR;
    }
}

// Hooks the send handler of a connection; false when memory ran out.
bool hook(ngx_http_jorvane_ctx_t *ctx, ngx_connection_t *c, int direction)
{
    // Everything that can fail comes before c->send is changed, so a false result leaves this
    // connection as it was. The original handler is saved before it is replaced, since stream_send
    // passes the bytes on through it.
    if (c == nullptr || c->pool == nullptr) return false;
    ngx_pool_cleanup_t *cl = ngx_pool_cleanup_add(c->pool, 0);
    if (cl == nullptr) return false;
    cl->handler = ngx_http_jorvane_stream_cleanup_marker;
    cl->data = ctx;
    ctx->dirs[direction].conn = c;
    ctx->dirs[direction].send = c->send;
    c->send = ngx_http_jorvane_stream_send;
    return true;
}

// ---- setup ------------------------------------------------------------------

// The websocket version and extensions of the upgrade answer; false on a
// malformed extension.
bool websocket_setup(ngx_http_jorvane_ctx_t *ctx, ngx_http_request_t *r)
{
    static u_char kVersion[] = "sec-websocket-version";
    static u_char kExtensions[] = "sec-websocket-extensions";
    // The default stays when the answer has no version header or one that is not a number, which
    // gives the protocol name "websocket/13".
    unsigned version = kDefaultWsVersion;
    if (const ngx_table_elt_t *h =
            ngx_http_jorvane_find_header(&r->headers_out.headers, {sizeof kVersion - 1, kVersion})) {
        const ngx_int_t v = ngx_atoi(h->value.data, h->value.len);
        if (v != NGX_ERROR) version = static_cast<unsigned>(v);
    }
    // ngx_snprintf writes no terminating NUL, so the length is taken from the end pointer it
    // returns and protocol must be used together with protocol_len.
    u_char *end = ngx_snprintf(reinterpret_cast<u_char *>(ctx->protocol), sizeof ctx->protocol - 1, "websocket/%ui",
                               static_cast<ngx_uint_t>(version));
    ctx->protocol_len = static_cast<size_t>(end - reinterpret_cast<u_char *>(ctx->protocol));
    bool ok = true;
    // The extensions header may occur on several lines, and each one is given to the framing in
    // turn. Entries with hash 0 have been removed from the answer and are skipped. The first
    // malformed line stops both loops.
    for (ngx_list_part_t *part = &r->headers_out.headers.part; ok && part != nullptr; part = part->next) {
        auto *h = static_cast<ngx_table_elt_t *>(part->elts);
        for (ngx_uint_t i = 0; ok && i < part->nelts; i++) {
            if (h[i].hash == 0 || !ngx_http_jorvane_name_equal_lower(&h[i], reinterpret_cast<char *>(kExtensions),
                                                                   sizeof kExtensions - 1))
                continue;
            ok = tws_extensions_set(ctx->stream, reinterpret_cast<const char *>(h[i].value.data),
                                    static_cast<ssize_t>(h[i].value.len)) == 0;
        }
    }
    return ok;
}

}  // namespace

// Sets up the analysis of a stream after its opening request. 0 does not always mean that a stream
// exists: with the mode off or without a flow nothing is created and the bytes pass unanalysed. On
// -1 the framing object has been released again.
int ngx_http_jorvane_stream_start(ngx_http_jorvane_ctx_t *ctx, ngx_http_request_t *r, ngx_http_upstream_t *u,
                                  unsigned kind)
{
    ngx_log_t *log = r->connection->log;
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    const ngx_int_t directive = ngx_http_jorvane_get_mode(r);
    if (directive == JORVANE_MODE_OFF) return 0;
    if (directive == JORVANE_MODE_INVALID || directive == JORVANE_MODE_DEFAULT) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "invalid value of the \"jorvane_mode\" directive");
        return -1;
    }
    if (ctx->flow == nullptr) return 0;
    ctx->stream_mode = static_cast<int32_t>(directive);
    // -1 stands for no limit, which stream_feed recognises by the sign. Otherwise this is one
    // budget that both directions draw from.
    ctx->stream_bytes_left = lcf->max_request_stream_size == NGX_CONF_UNSET_SIZE
                                 ? -1
                                 : static_cast<int64_t>(lcf->max_request_stream_size);
    // Only the kind and the export-all bit are replaced; the other stream flags keep their values.
    ctx->stream_flags = static_cast<uint8_t>((ctx->stream_flags & ~(JORVANE_STREAM_KIND_MASK | JORVANE_STREAM_EXPORT_ALL)) |
                                             (kind << JORVANE_STREAM_KIND_SHIFT) |
                                             (lcf->export_streams ? JORVANE_STREAM_EXPORT_ALL : 0));
    ctx->stream = tws_conn_create();
    if (ctx->stream == nullptr) {
        ngx_http_jorvane_worker_memory_exhausted(log);
        return -1;
    }
    tws_options opts;
    if (tws_options_get(ctx->stream, &opts) != 0) {
        ngx_http_jorvane_worker_memory_exhausted(log);
        destroy(ctx);
        return -1;
    }
    opts.kind = kind == JORVANE_STREAM_GRPC ? TWS_KIND_LENGTH_PREFIXED : TWS_KIND_WEBSOCKET;
    opts.callback0 = stream_message;
    opts.callback1 = stream_message;
    // The callbacks get the request and not the context; stream_message looks the context up again
    // each time and refuses the message if there is none.
    opts.user_data = r;
    opts.limit = lcf->max_request_stream_message_size == NGX_CONF_UNSET_SIZE
                     ? -1
                     : static_cast<int64_t>(lcf->max_request_stream_message_size);
    opts.ignore = TWS_IGNORE_CONTROL;
    // Only a websocket stream hooks the connections' send handlers. The extensions are set first,
    // so a malformed one is refused before any handler is replaced.
    if (kind == JORVANE_STREAM_WEBSOCKET) {
        if (!websocket_setup(ctx, r)) {
            ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: websocket extensions could not be set up");
            destroy(ctx);
            return -1;
        }
        if (!hook(ctx, u->peer.connection, JORVANE_DIR_TO_SERVER) ||
            !hook(ctx, r->connection, JORVANE_DIR_TO_CLIENT)) {
            ngx_http_jorvane_worker_memory_exhausted(log);
            destroy(ctx);
            return -1;
        }
    }
    if (tws_options_set(ctx->stream, &opts) != 0 || tws_start(ctx->stream) != 0) {
        ngx_http_jorvane_worker_memory_exhausted(log);
        destroy(ctx);
        return -1;
    }
    // The opening request is exported by itself before the first message, with or without an
    // attack.
    ctx->export_flags &= ~JORVANE_EXPORT_NOT_ARMED;
    if (ngx_http_jorvane_export_request(r, ctx) != 0) {
        destroy(ctx);
        return -1;
    }
    // The opening request's analysis has to end with the active flag clear, while later messages
    // end theirs with it set. Moving either assignment across the call would mix up the two cases.
    ctx->stream_flags &= ~JORVANE_STREAM_ACTIVE;
    ngx_http_jorvane_analysis_end(ctx);
    ctx->stream_flags |= JORVANE_STREAM_ACTIVE;
    quiven_http_req *req = quiven_flow_req_get(ctx->flow);
    const bool tls = r->connection->ssl != nullptr;
    // The scheme follows the client's connection: with TLS a websocket becomes wss and gRPC grpcs,
    // without it ws and grpc.
    const char *scheme = kind == JORVANE_STREAM_GRPC ? (tls ? "grpcs" : "grpc") : (tls ? "wss" : "ws");
    int rc = quiven_http_req_scheme_set(req, scheme, strlen(scheme), 1);
    if (rc == QUIVEN_RC_OK) {
        rc = kind == JORVANE_STREAM_GRPC
                 ? quiven_http_req_srv_proto_set(req, reinterpret_cast<const char *>(r->http_protocol.data),
                                                 r->http_protocol.len, 1)
                 : quiven_http_req_srv_proto_set(req, ctx->protocol, ctx->protocol_len, 1);
    }
    if (rc != QUIVEN_RC_OK) {
        ngx_http_jorvane_report_error(ctx, log);
        destroy(ctx);
        return -1;
    }
    return 0;
}

// Gives bytes of one direction to the framing, which calls stream_message for the messages they
// complete. The result is 0 to go on and negative to fail the send. consumed tells how many bytes
// may be sent on, and is the full length unless a message is delayed.
int ngx_http_jorvane_stream_feed(ngx_http_request_t *r, bool from_upstream, const u_char *bytes, size_t len,
                                 size_t *consumed)
{
    ngx_http_jorvane_ctx_t *ctx = ngx_http_jorvane_get_ctx(r);
    ngx_log_t *log = r->connection->log;
    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, log, 0, "JORVANE: upgraded: from_upstream %i, bytes %uz",
                   static_cast<ngx_int_t>(from_upstream), len);
    *consumed = len;
    // No stream is the normal state after the size limit was reached, so this is not an error.
    if (ctx == nullptr || ctx->stream == nullptr || ctx->flow == nullptr) return 0;  // passes unanalysed
    if (blocked(ctx)) return -1;
    const int direction = from_upstream ? JORVANE_DIR_TO_CLIENT : JORVANE_DIR_TO_SERVER;
    size_t fed = len;
    bool limit_reached = false;
    if (ctx->stream_bytes_left >= 0) {
        // With 100 bytes left and 150 offered, 100 are analysed and the budget drops to 0.
        // consumed stays at 150, so the other 50 are sent on without analysis.
        fed = ngx_min(len, static_cast<size_t>(ctx->stream_bytes_left));
        ctx->stream_bytes_left -= static_cast<int64_t>(fed);
        if (ctx->stream_bytes_left == 0) {
            ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "JORVANE: upgraded: stream size reached, ignoring the rest");
            tws_stop(ctx->stream);
            ctx->export_flags |= JORVANE_EXPORT_SIZE_LIMIT;
            limit_reached = true;
        }
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "JORVANE: upgraded: stream_bytes_left=%uz",
                       static_cast<size_t>(ctx->stream_bytes_left));
    }
    ngx_http_jorvane_stream_dir_t &d = ctx->dirs[direction];
    size_t taken = 0;
    const int rc = jorvane_stream_read(ctx->stream, &d.carry, bytes, fed, direction, &taken);
    if (rc == kReset) return kFeedReset;
    if (rc == kDelayed) {
        // the bytes up to the delayed message's end are held; the rest is
        // presented again with the next send
        d.pending = taken;
        *consumed = 0;
        return blocked(ctx) ? -1 : 0;
    }
    // kAgain is no failure and passes like kGoOn. A blocked context gets no log line here, because
    // its connection is closed for the verdict and not for bad data.
    if (rc != kGoOn && rc != kAgain) {
        if (!blocked(ctx))
            ngx_log_error(NGX_LOG_INFO, log, 0, "jorvane: malformed stream data, closing the connection (%d)", rc);
        return -1;
    }
    if (blocked(ctx)) return -1;
    if (limit_reached) {
        // later bytes pass unanalysed; the flow goes
        destroy(ctx);
        // The stream is removed first, so that a later feed finds none and passes its bytes at
        // once.
        ngx_http_jorvane_analysis_end(ctx);
    }
    return 0;
}

// Feeds a whole buffer chain and ignores the consumed counts, so the caller learns only whether to
// go on (0) or fail (-1). The loop also ends when a feed removes the stream on reaching the size
// limit.
int ngx_http_jorvane_stream_feed_chain(ngx_http_jorvane_ctx_t *ctx, ngx_chain_t *in, bool from_upstream)
{
    if (ctx->stream_bytes_left == 0) return 0;
    for (ngx_chain_t *cl = in; cl != nullptr && ctx->stream != nullptr; cl = cl->next) {
        ngx_buf_t *b = cl->buf;
        // A buffer that lies only in a file counts as empty and is skipped.
        const size_t size = ngx_buf_in_memory(b) ? static_cast<size_t>(b->last - b->pos) : 0;
        // The last buffer stops the framing before its bytes are fed, and it is fed even when it
        // holds no data.
        if (b->last_buf) {
            tws_stop(ctx->stream);
        } else if (size == 0) {
            continue;
        }
        size_t consumed = 0;
        if (ngx_http_jorvane_stream_feed(ctx->request, from_upstream, b->pos, size, &consumed) != 0) return -1;
    }
    return 0;
}

// Continues a message that used up its slice. The result can be dropped, since a verdict to reset
// is kept in the context's flags.
void ngx_http_jorvane_stream_resume(ngx_http_jorvane_ctx_t *ctx)
{
    ngx_http_request_t *r = ctx->request;
    if (ctx->flow != nullptr) (void) message_continue(ctx, true);
    ngx_http_upstream_t *u = r->upstream;
    if (u == nullptr || !u->upgrade) return;
    // both directions again: what was held may go now
    if (u->write_event_handler != nullptr) u->write_event_handler(r, u);
    if (r->write_event_handler != nullptr) r->write_event_handler(r);
}

void ngx_http_jorvane_stream_destroy(ngx_http_jorvane_ctx_t *ctx)
{
    destroy(ctx);
    // the client connection may outlive the request (a lingering close):
    // it sends with nginx's own handler again.  The upstream connection is
    // closed before the request, and nginx sets up a reused one afresh.
    ngx_http_jorvane_stream_dir_t &d = ctx->dirs[JORVANE_DIR_TO_CLIENT];
    // The handler is put back only if the saved connection is still this request's and still has
    // the hook, so a handler set by someone else is left alone.
    if (d.conn != nullptr && d.conn == ctx->request->connection && d.conn->send == ngx_http_jorvane_stream_send)
        d.conn->send = d.send;
    // With the pointer cleared, a second call changes nothing.
    d.conn = nullptr;
}
