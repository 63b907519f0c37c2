// The export channel of a process with the store protocol's
// connection side over the bytes of jorvane_tnt_proto.h.
//
// Built here: the queue with its limits and counters, the greeting skip,
// pipelined frames written without copying payloads, the reply reader,
// failure accounting, the reconnect pacing, and the process start and exit.
//
// Connections are chosen and released through nginx's peer machinery of
// the chosen upstream: every attempt builds a placeholder
// connection and HTTP request whose upstream object is bound to that
// upstream, runs its peer initialisation and asks ngx_event_connect_peer
// for a peer.  The placeholder holds the peer while the connection works;
// a connection that goes idle releases it with state OK, so that the
// upstream's keepalive cache keeps the connection, and a later attempt
// gets it back from the cache: its connection object (found among the
// cleanup handlers of the connection's pool) is reused, without a second
// greeting.  A failing connection releases its peer as failed and the
// attempt goes on with the next peer while tries remain.  The connection
// object lives in the connection's pool: its retirement is that pool's
// cleanup, whoever closes the connection (this channel, or the keepalive
// cache on a timeout or a close by the peer).
//
// The cloud backend posts batches of requests with attacks as HTTP/1.1
// requests ({"hits": [string...]} in MessagePack), optionally over TLS,
// on up to `threads` connections (the API upstream's max_conns); each
// reads the whole response, counts the batch by its status, and sends the
// next batch on a kept-alive connection.
//
// The store connection may run over TLS (jorvane_jstore_upstream ssl=on):
// the certificate verified unless insecure=on, then matched against the
// server's address unless skip_host_check=on.  The TLS session stays on
// the connection through the keepalive cache.
#include "jorvane_upstream.h"

#include <cerrno>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "jorvane_request.h"
#include "jorvane_tnt_proto.h"

namespace {

// Messages enter through jorvane_upstream_push, wait in the global channel's queue, move into the
// batch of one connection and are freed by release_batch. Control passes from event handler to
// event handler: try_peer and take set up a connection, connected picks the store or the cloud
// path, and send_next or api_send starts further work until go_idle. Errors on a connection go to
// fail, which frees the connection object, so a handler returns right after calling it.
// jorvane_upstream_init must run first, since it fills the channel and its configuration pointer.
constexpr size_t kGreeting = 128;
constexpr size_t kReadChunk = 8192;
// Reply buffers start at this size and double in grow: 4000, 8000, 16000.
constexpr size_t kBufferInitial = 4000;
constexpr size_t kConnPool = 4096;
constexpr ngx_msec_t kKeepaliveTimer = 3600000;
// cloud backend
constexpr size_t kApiReadBuffer = 4000;
// The fixed header text, the decimal body length and the 6-byte body prefix must fit in this;
// api_build adds the lengths of host, uuid and secret to it.
constexpr size_t kApiHeadSpare = 560;
constexpr char kApiPath[] = "/v1/objects/hit/create";
// {"hits": ...}: a map of one entry, the key a string of 4
constexpr u_char kApiBodyPrefix[] = {0x81, 0xA4, 'h', 'i', 't', 's'};
// nginx stores a version as major * 1000 + minor, so this is 1.1. A lower one makes api_process
// close the connection after the response.
constexpr ngx_uint_t kHttp11 = 1001;

// A queued message with its list link. As next is the only link, a message is in one jv_list at a
// time: first the channel's queue, then a connection's batch.
struct jv_msg {
    uint64_t len;
    const char *data;
    // Destroyed by release_msg for kind 0, whose data is then not freed on its own. For the other
    // kind release_msg frees data with ngx_free instead.
    quiven_obj_stream *stream;
    unsigned kind;
    jv_msg *next;
};

struct jv_list {
    size_t count;
    jv_msg *head;
    jv_msg *tail;

    void push(jv_msg *m)
    {
        m->next = nullptr;
        if (tail != nullptr) tail->next = m;
        else head = m;
        tail = m;
        count++;
    }
    jv_msg *pop()
    {
        jv_msg *m = head;
        if (m == nullptr) return nullptr;
        head = m->next;
        // Without this, tail would still point to the message just taken, and the next push would
        // link behind something its taker may have freed.
        if (head == nullptr) tail = nullptr;
        count--;
        return m;
    }
};

// A store connection passes through all four, a cloud connection has no GREETING.
// jorvane_upstream_push gives frames only to an ACTIVE one, so nothing is written before the
// greeting has been skipped.
enum conn_state { CONNECTING, GREETING, ACTIVE, IDLE };
// where the response of a cloud request is read
enum api_stage { API_STATUS, API_HEADERS, API_BODY, API_CHUNKED, API_UNTIL_CLOSE, API_DONE };

struct placeholder;

struct jv_conn {
    jv_conn *next;
    ngx_connection_t *c;
    placeholder *ph;   // the placeholder that owns the peer, none while idle
    ngx_str_t name;    // the peer's name
    conn_state state;
    // Greeting bytes still to be dropped before the first reply.
    size_t skip;
    // Store frames, not messages, that await a reply, including the frame being written. A merge
    // frame of 50 records counts once.
    uint64_t replies_due;
    // The messages of the current frame or request. The chain in out refers to their payloads, so
    // they stay here until the bytes are written; for the cloud, until the response decides how
    // they are counted.
    jv_list batch;
    // Holds the headers and chain links of one frame or request. Non-null also means that the
    // writer is busy: a new frame may be built only while this is null.
    ngx_pool_t *frame_pool;
    ngx_chain_t *out;
    // On the heap and not in the connection's pool, because grow replaces it; conn_cleanup frees
    // it.
    u_char *rbuf;
    size_t rused;
    size_t rsize;
    // Messages sent on this connection. conn_cleanup adds them to ch.sent_total, so until then the
    // total lacks them.
    uint64_t sent;
    uint64_t lost;
    ngx_event_t keepalive;  // re-arms itself, nothing else
    // cloud backend: the response being read
    ngx_http_request_t *r;  // state of nginx's HTTP parsers
    ngx_http_status_t status;
    ngx_http_chunked_t chunked;
    ngx_buf_t in;
    api_stage stage;
    // Content-Length bytes still to come, or -1 while no such header was seen.
    off_t body_left;
    // A response may end before its request is fully written, so the batch is settled only when
    // both written and complete are set.
    bool chunked_body, close_after, written, complete;
};

// nginx chooses and releases peers through an upstream request: a
// connection object on the placeholder socket, a pool, an HTTP request
// and its upstream object bound to the chosen upstream.
struct placeholder {
    ngx_connection_t *c;
    ngx_pool_t *pool;
    ngx_http_request_t *r;
    ngx_http_upstream_t *u;
    // The counterpart of jv_conn::ph. The two are set and cleared as a pair, since either object
    // may be freed first.
    jv_conn *jc;  // the connection it owns
};

// The export state of the process, with a single instance. Its queue holds only messages that no
// connection has taken yet.
struct channel {
    bool active;
    ngx_http_jorvane_main_conf_t *mcf;
    ngx_log_t *log;
    jv_list queue;
    // These cover queued messages and those in a connection's batch until release_msg, so the
    // limits include data in flight and msg_count may exceed queue.count.
    uint64_t msg_count, byte_count;
    // sent_total receives a connection's count at its retirement. sent_at_decision is the total at
    // the last reconnect decision, so a difference between them means progress since then.
    uint64_t sent_total, sent_at_decision;
    uint64_t lost, errors, attempts_left;
    uint64_t connections;
    ngx_event_t reconnect;
    jv_conn *conns;    // connection objects alive (idle ones too)
    bool api;          // the cloud backend
    // the peer machinery
    ngx_socket_t placeholder_fd;
    ngx_http_upstream_srv_conf_t *uscf;
    ngx_http_upstream_conf_t uconf;
    ngx_http_conf_ctx_t *http_ctx;
    ngx_uint_t nvariables;
    sockaddr_in placeholder_addr;
    bool retrying;     // a failed connection's placeholder decides the pacing
};

channel ch;

// Frees a message that is already off its list and gives back its share of the queue limits.
void release_msg(jv_msg *m)
{
    ch.msg_count--;
    ch.byte_count -= m->len;
    if (m->kind == JORVANE_TNT_ADD_REQUEST) {
        if (m->stream != nullptr) quiven_obj_stream_destroy(m->stream);
    } else {
        ngx_free(const_cast<char *>(m->data));
    }
    ngx_free(m);
}

// Empties the batch; the flag only decides whether its messages count as sent. Losses are counted
// by fail and api_finish before they call this, while batch.count still has the number.
void release_batch(jv_conn *jc, bool sent)
{
    const size_t n = jc->batch.count;
    while (jv_msg *m = jc->batch.pop()) release_msg(m);
    if (sent) {
        jc->sent += n;
        ngx_log_debug3(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: upstream connection %d: %uz messages sent to upstream",
                       ngx_current_msec, jc->c ? jc->c->fd : -1, n);
    }
}

// Arms the timer of the next attempt, one at a time, and only when messages wait and no connection
// object, not even an idle one, is left. In other situations it does nothing, so callers need not
// check first.
void schedule_reconnect()
{
    if (!ch.active || ngx_terminate || ngx_exiting || ngx_quit || ch.conns != nullptr || ch.queue.count == 0 ||
        ch.reconnect.timer_set)
        return;
    ngx_msec_t delay;
    // With connect_attempts at 3, progress since the last decision gives a wait of 300 ms and
    // leaves 2 attempts. The next two failures retry at once, and after them each wait is
    // reconnect_interval until something has been sent again. No connection is alive here, so
    // sent_total is complete.
    if (ch.sent_total != ch.sent_at_decision) {
        ch.sent_at_decision = ch.sent_total;
        ch.attempts_left = ch.mcf->connect_attempts > 0 ? static_cast<uint64_t>(ch.mcf->connect_attempts) - 1 : 0;
        delay = 300;
    } else if (ch.attempts_left > 0) {
        ch.attempts_left--;
        delay = 0;
    } else {
        delay = ch.mcf->reconnect_interval;
    }
    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane: upstream reconnect in %M ms", delay);
    ngx_add_timer(&ch.reconnect, delay);
}

// ---------------------------------------------------------------------------
// Placeholders: nginx's peers are chosen and released through them

// Releases the peer the placeholder holds (a state of 0 or NGX_PEER_FAILED);
// with the connection still in pc->connection a keepalive upstream may
// keep it (it then clears pc->connection).
void ph_release(placeholder *p, ngx_uint_t state)
{
    ngx_peer_connection_t *pc = &p->u->peer;
    // sockaddr doubles as the mark of a held peer. It is cleared after the release, so a second
    // call for the same peer does nothing.
    if (pc->sockaddr == nullptr || pc->free == nullptr) return;
    pc->free(pc, pc->data, state);
    pc->sockaddr = nullptr;
}

// A peer still held is released with state OK; the cleanup handlers of
// the request run before its pool is freed.
void ph_destroy(placeholder *p)
{
    // Cuts the link on both sides, because the connection object may live on and must not keep a
    // pointer into the pool destroyed below.
    if (p->jc != nullptr) {
        p->jc->ph = nullptr;
        p->jc = nullptr;
    }
    if (p->u != nullptr) {
        // With no connection in the peer the keepalive cache has nothing to store. A connection
        // worth keeping was offered earlier, in go_idle.
        p->u->peer.connection = nullptr;
        ph_release(p, 0);
    }
    if (p->r != nullptr) {
        // nginx's own request finalisation does not run for this request, so its cleanup handlers
        // are called here. Clearing each one keeps it from running twice.
        for (ngx_http_cleanup_t *cln = p->r->cleanup; cln != nullptr; cln = cln->next) {
            if (cln->handler != nullptr) {
                cln->handler(cln->data);
                cln->handler = nullptr;
            }
        }
    }
    // Copied out first, since p itself was allocated from the pool destroyed below.
    ngx_connection_t *c = p->c;
    ngx_pool_t *pool = p->pool;
    // the descriptor is the channel's: the connection object only goes back
    ngx_free_connection(c);
    // Reset only after ngx_free_connection, which may look up nginx's table of files by this
    // descriptor.
    c->fd = static_cast<ngx_socket_t>(-1);
    ngx_destroy_pool(pool);
}

// The placeholder of one connection attempt, its peer initialised and its
// tries limited; none (logged) on failure.
placeholder *ph_create()
{
    ngx_connection_t *c = ngx_get_connection(ch.placeholder_fd, ch.log);
    if (c == nullptr) {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: worker: %d, cannot initialize upstream peer", ngx_pid);
        return nullptr;
    }
    ngx_pool_t *pool = ngx_create_pool(kConnPool, ch.log);
    placeholder *p = pool != nullptr ? static_cast<placeholder *>(ngx_pcalloc(pool, sizeof(placeholder))) : nullptr;
    // There is no placeholder yet for ph_destroy to undo, so the pieces are given back one by one.
    if (p == nullptr) {
        if (pool != nullptr) ngx_destroy_pool(pool);
        ngx_free_connection(c);
        c->fd = static_cast<ngx_socket_t>(-1);
        ngx_http_jorvane_worker_memory_exhausted(ch.log);
        return nullptr;
    }
    p->c = c;
    p->pool = pool;
    c->pool = pool;
    c->log = ch.log;
    c->read->log = c->write->log = ch.log;
    // Balancers keyed on the client, such as ip_hash, read this address. Each attempt shows them
    // the same loopback client.
    c->sockaddr = reinterpret_cast<sockaddr *>(&ch.placeholder_addr);
    c->socklen = sizeof ch.placeholder_addr;
    c->addr_text = ngx_string("127.0.0.1");

    auto *r = static_cast<ngx_http_request_t *>(ngx_pcalloc(pool, sizeof(ngx_http_request_t)));
    auto *u = static_cast<ngx_http_upstream_t *>(ngx_pcalloc(pool, sizeof(ngx_http_upstream_t)));
    // Room for nginx's indexed variables, which a balancer's key may evaluate on this request. The
    // extra entry keeps the size above zero.
    auto *vars = static_cast<ngx_http_variable_value_t *>(
        ngx_pcalloc(pool, (ch.nvariables + 1) * sizeof(ngx_http_variable_value_t)));
    // p->r and p->u are still null here, so ph_destroy skips the peer and the request cleanup and
    // only gives back the connection and the pool.
    if (r == nullptr || u == nullptr || vars == nullptr ||
        ngx_list_init(&r->headers_in.headers, pool, 2, sizeof(ngx_table_elt_t)) != NGX_OK) {
        ph_destroy(p);
        ngx_http_jorvane_worker_memory_exhausted(ch.log);
        return nullptr;
    }
    r->signature = NGX_HTTP_MODULE;
    r->connection = c;
    r->pool = pool;
    // The request is its own main request, because nginx code reaches shared request state through
    // r->main.
    r->main = r;
    r->count = 1;
    r->main_conf = ch.http_ctx->main_conf;
    r->srv_conf = ch.http_ctx->srv_conf;
    r->loc_conf = ch.http_ctx->loc_conf;
    r->variables = vars;
    r->upstream = u;
    c->data = r;
    u->conf = &ch.uconf;
    u->upstream = ch.uscf;
    u->peer.log = ch.log;
    u->peer.log_error = NGX_ERROR_ERR;
    // what the keepalive cache asks of a request before it keeps the connection
    u->keepalive = 1;
    u->request_body_sent = 1;
    p->r = r;
    p->u = u;
    // Lets the upstream's balancer fill u->peer with its handlers and its number of tries. It has
    // to come after the request, its configuration and its variables are in place, and after p->r
    // and p->u are set, so that ph_destroy can undo a failed initialisation.
    if (ch.uscf->peer.init == nullptr || ch.uscf->peer.init(r, ch.uscf) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: worker: %d, cannot initialize upstream peer", ngx_pid);
        ph_destroy(p);
        return nullptr;
    }
    const ngx_uint_t limit = ch.uconf.next_upstream_tries;
    // A limit can only lower the balancer's own number of tries; 0 leaves it as it is.
    if (limit != 0 && u->peer.tries > limit) u->peer.tries = limit;
    return p;
}

// Retirement, as the cleanup of the connection's pool: whoever closes the
// connection (the channel, or the keepalive cache).
void conn_cleanup(void *data)
{
    // Runs inside ngx_destroy_pool, so jc, which lives in that pool, is still readable here and
    // gone afterwards. close_conn closes the socket only later, which lets the log below name its
    // descriptor.
    auto *jc = static_cast<jv_conn *>(data);
    if (jc->frame_pool != nullptr) ngx_destroy_pool(jc->frame_pool);
    jc->frame_pool = nullptr;
    // Messages still in the batch are freed without being counted as sent or lost here; fail does
    // its counting before the pool is destroyed.
    release_batch(jc, false);
    if (jc->rbuf != nullptr) ngx_free(jc->rbuf);
    jc->rbuf = nullptr;
    if (jc->keepalive.timer_set) ngx_del_timer(&jc->keepalive);
    ch.sent_total += jc->sent;
    ch.connections--;
    if (jc->c->fd != static_cast<ngx_socket_t>(-1)) {
        ngx_log_debug2(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane: closed upstream connection: %d, %ui connections total",
                       jc->c->fd, static_cast<ngx_uint_t>(ch.connections));
    } else {
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane: closed early upstream connection, %ui connections total",
                       static_cast<ngx_uint_t>(ch.connections));
    }
    // The placeholder may outlive the connection and would otherwise keep a pointer to it.
    if (jc->ph != nullptr) {
        jc->ph->jc = nullptr;
        jc->ph = nullptr;
    }
    // Has to come before schedule_reconnect, which arms the timer only when ch.conns is empty.
    for (jv_conn **p = &ch.conns; *p != nullptr; p = &(*p)->next) {
        if (*p == jc) {
            *p = jc->next;
            break;
        }
    }
    // While next_peer closes a failed connection it may still go on with another peer, so it sets
    // retrying and decides about the timer itself.
    if (!ch.retrying) schedule_reconnect();
}

// The connection object a connection carries (a connection handed back by
// the keepalive cache), found among the cleanup handlers of its pool.
jv_conn *conn_of(ngx_connection_t *c)
{
    if (c->pool == nullptr) return nullptr;
    for (ngx_pool_cleanup_t *cln = c->pool->cleanup; cln != nullptr; cln = cln->next) {
        // The handler's address is the mark of our own object. The pool of another user of this
        // upstream has no such entry.
        if (cln->handler == conn_cleanup) return static_cast<jv_conn *>(cln->data);
    }
    return nullptr;
}

// Closes the connection: TLS shut down without waiting, the pool (and with
// it the connection object) destroyed, the socket closed.
void close_conn(jv_conn *jc)
{
    ngx_connection_t *c = jc->c;
    // The two flags make nginx end the session at once, without sending a close_notify or waiting
    // for the peer's.
    if (c->ssl != nullptr) {
        c->ssl->no_wait_shutdown = 1;
        c->ssl->no_send_shutdown = 1;
        ngx_ssl_shutdown(c);
    }
    ngx_pool_t *pool = c->pool;
    // Runs conn_cleanup, after which jc must not be used. c stays valid, because it belongs to
    // nginx's connection table and not to the pool.
    ngx_destroy_pool(pool);
    c->pool = nullptr;
    ngx_close_connection(c);
}

void try_peer(placeholder *p);

// Next peer: the peer released as failed, the connection closed; the
// attempt goes on while tries remain, else the placeholder is destroyed.
void next_peer(jv_conn *jc)
{
    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane: next upstream");
    release_batch(jc, false);  // already counted
    placeholder *p = jc->ph;
    // An idle connection holds no peer that could be reported as failed. It is only closed, and
    // conn_cleanup arms the reconnect timer if messages wait.
    if (p == nullptr) {
        close_conn(jc);
        return;
    }
    // Detached before anything is released, so that neither the cleanup of jc nor a later
    // ph_destroy reaches for the other object.
    p->jc = nullptr;
    jc->ph = nullptr;
    ch.retrying = true;
    // Tells the balancer that the peer failed, which also uses up one of its tries and so bounds
    // the number of retries.
    ph_release(p, NGX_PEER_FAILED);
    p->u->peer.connection = nullptr;
    close_conn(jc);
    ch.retrying = false;
    // The attempt goes on with the same placeholder. try_peer takes it over and may destroy it, so
    // p is not used after the call.
    if (!ngx_terminate && !ngx_exiting && !ngx_quit && ch.active && p->u->peer.tries > 0) {
        try_peer(p);
        return;
    }
    ph_destroy(p);
    // a failed connect with messages queued and no connection open paces
    // the next attempt (a quiet worker would otherwise leave its queue
    // until the next request)
    schedule_reconnect();
}

// Failing: the frames awaiting replies are lost; for the cloud, the
// batch in flight; then the next peer.
void fail(jv_conn *jc)
{
    // The cloud counts each message of the batch, while the store branch below counts one loss for
    // each frame awaiting its reply. In both cases jc is freed at the end, so callers must not
    // touch it again.
    if (ch.api && jc->batch.count > 0) {
        ch.lost += jc->batch.count;
        jc->lost += jc->batch.count;
        ngx_log_error(NGX_LOG_INFO, ch.log, 0, "jorvane: upstream connection failed, %uz requests lost",
                      jc->batch.count);
        release_batch(jc, false);
    }
    // Replies to pipelined frames are gone with the connection. With 3 frames due, lost and errors
    // both rise by 3, even if a merge frame among them had many records.
    if (jc->replies_due > 0) {
        ch.lost += jc->replies_due;
        ch.errors += jc->replies_due;
        jc->lost += jc->replies_due;
        ngx_log_error(NGX_LOG_INFO, ch.log, 0, "jorvane: upstream connection failed, %uL requests lost",
                      static_cast<unsigned long long>(jc->replies_due));
        jc->replies_due = 0;
        // the frame being written is among the replies due
        if (jc->batch.count > 0) release_batch(jc, true);
    }
    next_peer(jc);
}

// Write events also arrive when there is nothing to send; this handler ignores them.
void idle_write(ngx_event_t *) {}

void send_next(jv_conn *jc);
void reply_reader(ngx_event_t *rev);

// Watches a connection that expects no bytes: an idle one, or a cloud connection whose response
// ended before its request was written. Unless the read gives NGX_AGAIN, its outcome ends the
// connection.
void idle_reader(ngx_event_t *rev)
{
    ngx_connection_t *c = static_cast<ngx_connection_t *>(rev->data);
    auto *jc = static_cast<jv_conn *>(c->data);
    // nginx sets this flag to ask an idle connection to close, for example at a graceful shutdown.
    if (c->close) {
        ngx_log_debug3(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V connection %d should be closed", ngx_current_msec,
                       &jc->name, c->fd);
        fail(jc);
        return;
    }
    u_char buf[1];
    ssize_t n = c->recv(c, buf, 1);
    if (n == NGX_AGAIN) {
        if (ngx_handle_read_event(rev, 0) != NGX_OK) {
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: %V upstream connection %d: internal error", &jc->name, c->fd);
            fail(jc);
        }
        return;
    }
    if (n > 0) {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: %V unexpected data received on upstream connection %d",
                      ngx_current_msec, &jc->name, c->fd);
    } else if (n == 0) {
        ngx_log_debug3(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V remote side closed upstream connection %d",
                       ngx_current_msec, &jc->name, c->fd);
    } else {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: %V upstream connection %d: unexpected error",
                      ngx_current_msec, &jc->name, c->fd);
    }
    fail(jc);
}

// Idle: the peer released with state OK, so that the upstream's keepalive
// cache keeps the connection; the placeholder destroyed.  An upstream
// without keepalive (or one that refuses the connection) leaves it to us:
// it is closed, the next message opens another one.
void go_idle(jv_conn *jc)
{
    ngx_connection_t *c = jc->c;
    ngx_log_debug3(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connection %d: idling", ngx_current_msec,
                   &jc->name, c->fd);
    jc->state = IDLE;
    c->read->handler = idle_reader;
    c->write->handler = idle_write;
    placeholder *p = jc->ph;
    // Without a placeholder there is no peer to give back, and the connection just stays with the
    // idle handlers.
    if (p == nullptr) return;
    // Unlinked before the release, because a cache that closes the connection at once runs
    // conn_cleanup on jc.
    p->jc = nullptr;
    jc->ph = nullptr;
    ngx_peer_connection_t *pc = &p->u->peer;
    pc->connection = c;
    // the keepalive cache may close the connection at once (data already
    // readable): jc is not to be touched after this
    ph_release(p, 0);
    // The cache clears pc->connection when it takes the connection. A pointer still there means
    // that the connection is left to us and that jc is still alive.
    if (pc->connection != nullptr) {
        pc->connection = nullptr;
        ngx_log_debug2(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane: %V upstream connection %d: not kept by the upstream",
                       &jc->name, c->fd);
        close_conn(jc);
    }
    // The peer is already released, so this only runs the request's cleanup and frees the
    // placeholder.
    ph_destroy(p);
}

void frame_writer(ngx_event_t *wev);

// Builds the next frame from the head of the queue.
bool build_frame(jv_conn *jc)
{
    ngx_log_debug3(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connection %d: preparing to send a message",
                   ngx_current_msec, &jc->name, jc->c->fd);
    // Looking at the first kJorvaneTntMergeMax kinds is enough, as no frame takes more messages
    // than that.
    unsigned kinds[kJorvaneTntMergeMax];
    size_t k = 0;
    for (jv_msg *m = ch.queue.head; m != nullptr && k < kJorvaneTntMergeMax; m = m->next) kinds[k++] = m->kind;
    const size_t n = jorvane_tnt_batch_count(kinds, k);
    // An empty queue is a success without a frame: frame_pool stays null and the writer stays
    // free.
    if (n == 0) return true;
    jc->frame_pool = ngx_create_pool(1024, ch.log);
    if (jc->frame_pool == nullptr) return false;
    auto *lens = static_cast<uint64_t *>(ngx_palloc(jc->frame_pool, n * sizeof(uint64_t)));
    auto *head = static_cast<u_char *>(ngx_palloc(jc->frame_pool, kJorvaneTntHeadMax));
    // Nothing has left the queue up to here, so after a failure the messages still wait there for
    // another connection.
    if (lens == nullptr || head == nullptr) return false;
    for (size_t i = 0; i < n; i++) jc->batch.push(ch.queue.pop());
    size_t i = 0;
    for (jv_msg *m = jc->batch.head; m != nullptr; m = m->next) lens[i++] = m->len;
    const unsigned kind = jc->batch.head->kind;
    // Needs the lengths of all payloads in advance, because the prefix states the size of the
    // whole frame.
    const size_t head_len = jorvane_tnt_frame_head(kind, lens, n, head);
    ngx_chain_t *first = nullptr, **last = &first;
    // Appends a piece by reference, without copying it. Empty pieces are left out, so that each
    // link has bytes to send.
    auto add = [&](u_char *p, size_t len) -> bool {
        if (len == 0) return true;
        ngx_buf_t *b = static_cast<ngx_buf_t *>(ngx_calloc_buf(jc->frame_pool));
        ngx_chain_t *cl = ngx_alloc_chain_link(jc->frame_pool);
        if (b == nullptr || cl == nullptr) return false;
        b->start = b->pos = p;
        b->end = b->last = p + len;
        b->memory = 1;
        cl->buf = b;
        cl->next = nullptr;
        *last = cl;
        last = &cl->next;
        return true;
    };
    if (!add(head, head_len)) return false;
    for (jv_msg *m = jc->batch.head; m != nullptr; m = m->next) {
        if (kind == JORVANE_TNT_ADD_REQUEST) {
            // Five bytes hold the longest string header. They come from the frame pool because the
            // chain refers to them until the frame is written.
            auto *sh = static_cast<u_char *>(ngx_palloc(jc->frame_pool, 5));
            if (sh == nullptr || !add(sh, jorvane_tnt_str_header(m->len, sh))) return false;
        }
        if (!add(reinterpret_cast<u_char *>(const_cast<char *>(m->data)), m->len)) return false;
    }
    jc->out = first;
    // Counted before the first byte goes out, so that a failure during the write accounts for this
    // frame too.
    jc->replies_due++;
    jc->c->write->handler = frame_writer;
    // The write runs from nginx's posted events, after the current handler has returned.
    // build_frame itself therefore does not free jc, and its callers may go on using it.
    ngx_post_event(jc->c->write, &ngx_posted_events);
    return true;
}

// Writes the current frame and then starts the next one without waiting for replies, which is how
// several frames come to be in flight.
void frame_writer(ngx_event_t *wev)
{
    ngx_connection_t *c = static_cast<ngx_connection_t *>(wev->data);
    auto *jc = static_cast<jv_conn *>(c->data);
    while (jc->out != nullptr) {
        ngx_chain_t *rest = c->send_chain(c, jc->out, 0);
        if (rest == NGX_CHAIN_ERROR) {
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: connection %d closed but %uz bytes to send",
                          ngx_current_msec, c->fd, static_cast<size_t>(jc->out->buf->last - jc->out->buf->pos));
            fail(jc);
            return;
        }
        jc->out = rest;
        // A partial write: rest begins at the first unsent byte, and the next write event
        // continues from there.
        if (rest != nullptr) {
            if (ngx_handle_write_event(wev, 0) != NGX_OK) fail(jc);
            return;
        }
    }
    // The payloads are not needed once written, so they are freed and counted as sent before the
    // reply. If the reply then fails to come, replies_due still stands for the frame.
    release_batch(jc, true);
    ngx_destroy_pool(jc->frame_pool);
    // Marks the writer free. It has to precede build_frame below, which stores a new pool here.
    jc->frame_pool = nullptr;
    c->write->handler = idle_write;
    if (ch.queue.count > 0) {
        if (!build_frame(jc)) {
            ngx_http_jorvane_worker_memory_exhausted(ch.log);
            fail(jc);
        }
    } else if (jc->replies_due == 0) {
        // The replies can all arrive before the writer gets here. reply_reader then found
        // frame_pool still set and left the next step to this branch.
        send_next(jc);
    }
}

// Brings the reply buffer to at least want bytes by doubling. A full buffer of 4000 asked for 4000
// + 8192 = 12192 goes over 8000 to 16000. On failure the old buffer and its bytes stay in place.
bool grow(jv_conn *jc, size_t want)
{
    if (jc->rsize >= want) return true;
    size_t size = jc->rsize ? jc->rsize : kBufferInitial;
    while (size < want) size *= 2;
    auto *p = static_cast<u_char *>(ngx_alloc(size, ch.log));
    if (p == nullptr) {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: cannot reallocate %uz -> %uz bytes", jc->rsize, size);
        return false;
    }
    if (jc->rbuf != nullptr) {
        ngx_memcpy(p, jc->rbuf, jc->rused);
        ngx_free(jc->rbuf);
    }
    jc->rbuf = p;
    jc->rsize = size;
    return true;
}

// The replies in the read buffer; false when the connection failed.
bool take_replies(jv_conn *jc)
{
    while (jc->rused > 0) {
        // The store speaks only when asked, so bytes with no reply due mean that the two sides are
        // out of step.
        if (jc->replies_due == 0) {
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: %V unexpected data received on upstream connection %d",
                          ngx_current_msec, &jc->name, jc->c->fd);
            fail(jc);
            return false;
        }
        size_t prefix = 0;
        uint64_t len = 0;
        unsigned type = 0;
        int rc = jorvane_tnt_reply_length(jc->rbuf, jc->rused, &prefix, &len, &type);
        if (rc == JORVANE_TNT_REPLY_MORE) return true;
        if (rc == JORVANE_TNT_REPLY_TYPE) {
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: %V tarantool header error: unexpected type %ui", &jc->name,
                          static_cast<ngx_uint_t>(type));
            fail(jc);
            return false;
        }
        const char *err = nullptr;
        size_t err_len = 0;
        // The decoder needs the packet in one piece. With a prefix of 5 and a length of 10000 the
        // buffer grows to 16000 in one go, and reading continues.
        if (rc == JORVANE_TNT_REPLY_OK && jc->rused < prefix + len) {
            if (!grow(jc, prefix + len)) {
                ngx_http_jorvane_worker_memory_exhausted(ch.log);
                fail(jc);
                return false;
            }
            return true;
        }
        if (rc != JORVANE_TNT_REPLY_OK ||
            jorvane_tnt_reply_decode(jc->rbuf + prefix, len, &err, &err_len) != JORVANE_TNT_REPLY_OK) {
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: %V upstream connection %d: tarantool bad response",
                          ngx_current_msec, &jc->name, jc->c->fd);
            fail(jc);
            return false;
        }
        if (err != nullptr) {
            // err points into rbuf, so it has to be used before the move below overwrites it.
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: %V upstream connection %d: tarantool response error: %*s",
                          ngx_current_msec, &jc->name, jc->c->fd, err_len, err);
            // An error reply costs one loss for its frame. The connection is still in step and
            // goes on.
            ch.lost++;
            ch.errors++;
            jc->lost++;
        }
        jc->replies_due--;
        ngx_log_debug4(NGX_LOG_DEBUG_HTTP, ch.log, 0,
                       "jorvane:%M: %V upstream connection %d: response got successfully, %ui more responses to get",
                       ngx_current_msec, &jc->name, jc->c->fd, static_cast<ngx_uint_t>(jc->replies_due));
        const size_t used = prefix + static_cast<size_t>(len);
        // Further pipelined replies may already be in the buffer. They move to the front, because
        // each pass decodes from the start of rbuf.
        ngx_memmove(jc->rbuf, jc->rbuf + used, jc->rused - used);
        jc->rused -= used;
    }
    return true;
}

void reply_reader(ngx_event_t *rev)
{
    ngx_connection_t *c = static_cast<ngx_connection_t *>(rev->data);
    auto *jc = static_cast<jv_conn *>(c->data);
    for (;;) {
        // With a full buffer the read would ask for zero bytes, and its result of 0 would look
        // like a close by the peer.
        if (jc->rused == jc->rsize && !grow(jc, jc->rsize + kReadChunk)) {
            ngx_http_jorvane_worker_memory_exhausted(ch.log);
            fail(jc);
            return;
        }
        ssize_t n = c->recv(c, jc->rbuf + jc->rused, jc->rsize - jc->rused);
        // Reading on until NGX_AGAIN is needed with edge-triggered events, which do not report the
        // same data twice.
        if (n == NGX_AGAIN) break;
        if (n == 0 || n == NGX_ERROR) {
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: %V upstream connection %d: tarantool bad response",
                          ngx_current_msec, &jc->name, c->fd);
            fail(jc);
            return;
        }
        jc->rused += static_cast<size_t>(n);
        // False means that fail has run and jc is freed.
        if (!take_replies(jc)) return;
    }
    // All replies are in and no frame is being written. While a frame is still in work,
    // frame_writer takes this decision instead.
    if (jc->replies_due == 0 && jc->out == nullptr && jc->frame_pool == nullptr) {
        send_next(jc);
        return;
    }
    if (ngx_handle_read_event(rev, 0) != NGX_OK) fail(jc);
}

// Gives a store connection its next work. It goes idle when nothing waits and nothing is due;
// otherwise a frame is built if the writer is free, and reply_reader is installed in either case.
void send_next(jv_conn *jc)
{
    if (ch.queue.count == 0 && jc->replies_due == 0) {
        go_idle(jc);
        return;
    }
    jc->state = ACTIVE;
    if (ch.queue.count > 0 && jc->frame_pool == nullptr && !build_frame(jc)) {
        ngx_http_jorvane_worker_memory_exhausted(ch.log);
        fail(jc);
        return;
    }
    jc->c->read->handler = reply_reader;
    // Data that nginx already knows of may raise no further event, so the reader is posted by
    // hand.
    if (jc->c->read->ready) {
        ngx_post_event(jc->c->read, &ngx_posted_events);
    }
}

void greeting_reader(ngx_event_t *rev)
{
    ngx_connection_t *c = static_cast<ngx_connection_t *>(rev->data);
    auto *jc = static_cast<jv_conn *>(c->data);
    u_char buf[kReadChunk];
    while (jc->skip > 0) {
        // Asks for no more than the rest of the greeting, so that no byte of a reply is swallowed.
        // If 100 of the 128 bytes come first, skip is 28 for the next read.
        ssize_t n = c->recv(c, buf, jc->skip < sizeof buf ? jc->skip : sizeof buf);
        if (n == NGX_AGAIN) {
            if (ngx_handle_read_event(rev, 0) != NGX_OK) fail(jc);
            return;
        }
        if (n <= 0) {
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: connection %d closed but %uz bytes to be read",
                          ngx_current_msec, c->fd, jc->skip);
            fail(jc);
            return;
        }
        jc->skip -= static_cast<size_t>(n);
    }
    send_next(jc);
}

// ---------------------------------------------------------------------------
// Cloud backend

void api_send(jv_conn *jc);

// Has to agree with jorvane_tnt_str_header, because the Content-Length is computed from these
// sizes.
size_t str_header_size(uint64_t len)
{
    return len < 32 ? 1 : len < 256 ? 2 : len < 65536 ? 3 : 5;
}

// Writes a MessagePack array header and returns its size of 1, 3 or 5 bytes, for which out needs
// room. 300 gives 0xDC 0x01 0x2C.
size_t array_header(size_t n, u_char *out)
{
    if (n < 16) {
        out[0] = static_cast<u_char>(0x90 + n);
        return 1;
    }
    if (n < 65536) {
        out[0] = 0xDC;
        out[1] = static_cast<u_char>(n >> 8);
        out[2] = static_cast<u_char>(n);
        return 3;
    }
    out[0] = 0xDD;
    for (int i = 0; i < 4; i++) out[1 + i] = static_cast<u_char>(n >> (24 - 8 * i));
    return 5;
}

// Appends a memory buffer to a chain of the frame pool.
bool chain_add(ngx_pool_t *pool, ngx_chain_t ***last, u_char *p, size_t len)
{
    if (len == 0) return true;
    ngx_buf_t *b = static_cast<ngx_buf_t *>(ngx_calloc_buf(pool));
    ngx_chain_t *cl = ngx_alloc_chain_link(pool);
    if (b == nullptr || cl == nullptr) return false;
    b->start = b->pos = p;
    b->end = b->last = p + len;
    b->memory = 1;
    cl->buf = b;
    cl->next = nullptr;
    **last = cl;
    *last = &cl->next;
    return true;
}

// One request: the head and body prefix in the write buffer, then the
// batch's array header and its messages as strings, payloads not copied.
bool api_build(jv_conn *jc)
{
    const jorvane_node_conf_t &node = ch.mcf->node;
    size_t n = 0;
    uint64_t weight = 0;
    // Size alone does not keep the first message out, so a large one cannot block the queue. With
    // api_chunk_size 1000, messages of 600 and 398 bytes weigh 603 and 401; together that is 1004,
    // so the second waits for the next request.
    for (jv_msg *m = ch.queue.head; m != nullptr && n < node.api_chunk; m = m->next) {
        const uint64_t w = m->len + str_header_size(m->len);
        if (n > 0 && weight + w >= node.api_chunk_size) break;
        weight += w;
        n++;
    }
    u_char arr[5];
    const size_t arr_len = array_header(n, arr);
    // Has to be exact, since the server reads this many bytes as the body. One message of 100
    // bytes gives 102 + 1 + 6 = 109.
    const uint64_t body = weight + arr_len + sizeof kApiBodyPrefix;

    jc->frame_pool = ngx_create_pool(1024, ch.log);
    if (jc->frame_pool == nullptr) return false;
    const size_t cap = node.host.len + node.uuid.len + node.secret.len + kApiHeadSpare;
    auto *head = static_cast<u_char *>(ngx_pnalloc(jc->frame_pool, cap));
    auto *arr_copy = static_cast<u_char *>(ngx_pnalloc(jc->frame_pool, arr_len));
    if (head == nullptr || arr_copy == nullptr) return false;
    u_char *end = ngx_snprintf(head, cap,
                               "POST %s HTTP/1.1\r\nHost: %V\r\nConnection: Keep-Alive\r\n"
                               "X-JorvaneAPI-Node: %V\r\nX-JorvaneAPI-Secret: %V\r\n"
                               "Content-Type: application/msgpack\r\nContent-Length: %uL\r\n\r\n",
                               kApiPath, &node.host, &node.uuid, &node.secret, body);
    const size_t head_len = static_cast<size_t>(end - head);
    ngx_log_debug6(NGX_LOG_DEBUG_HTTP, ch.log, 0,
                   "jorvane:%M: %V upstream connection %d: preparing to send %uz messages (body:%uL, headers:%uz)",
                   ngx_current_msec, &jc->name, jc->c->fd, n, body, head_len);
    // ngx_snprintf stops at the end of the buffer without reporting it. A head that was cut shows
    // only here, as too little room for the body prefix.
    if (head_len + sizeof kApiBodyPrefix > cap) return false;
    ngx_memcpy(end, kApiBodyPrefix, sizeof kApiBodyPrefix);
    // arr is on the stack, while the chain is sent after this call has returned.
    ngx_memcpy(arr_copy, arr, arr_len);

    // Taken off the queue only when the head is ready, so earlier failures leave the messages
    // queued. From here on fail counts them as lost.
    for (size_t i = 0; i < n; i++) jc->batch.push(ch.queue.pop());
    ngx_chain_t *first = nullptr, **last = &first;
    if (!chain_add(jc->frame_pool, &last, head, head_len + sizeof kApiBodyPrefix) ||
        !chain_add(jc->frame_pool, &last, arr_copy, arr_len))
        return false;
    ngx_buf_t *tail = nullptr;
    for (jv_msg *m = jc->batch.head; m != nullptr; m = m->next) {
        auto *sh = static_cast<u_char *>(ngx_palloc(jc->frame_pool, 5));
        if (sh == nullptr || !chain_add(jc->frame_pool, &last, sh, jorvane_tnt_str_header(m->len, sh)) ||
            !chain_add(jc->frame_pool, &last, reinterpret_cast<u_char *>(const_cast<char *>(m->data)), m->len))
            return false;
    }
    // Leaves tail at the last buffer. The chain is not empty, as it begins with the request head.
    for (ngx_chain_t *cl = first; cl != nullptr; cl = cl->next) tail = cl->buf;
    tail->flush = 1;  // the TLS layer's buffer goes out with the last byte
    jc->out = first;
    return true;
}

// Settles the batch once the request is written and the response complete. Only status 200 counts
// as sent; any other makes all its messages errors and losses, and they are not queued again.
void api_finish(jv_conn *jc)
{
    const size_t n = jc->batch.count;
    if (jc->status.code == NGX_HTTP_OK) {
        release_batch(jc, true);
    } else {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: %V upstream connection %d: response status %ui, %uz requests lost",
                      &jc->name, jc->c->fd, jc->status.code, n);
        ch.errors += n;
        ch.lost += n;
        jc->lost += n;
        release_batch(jc, false);
    }
    // Goes before api_send, which makes a new pool for the next request and must find the writer
    // free.
    if (jc->frame_pool != nullptr) ngx_destroy_pool(jc->frame_pool);
    jc->frame_pool = nullptr;
    if (jc->close_after) {
        ngx_log_debug2(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: connection %d should be closed", ngx_current_msec,
                       jc->c->fd);
        // The batch is empty by now, so fail counts nothing more and only replaces the connection.
        fail(jc);
        return;
    }
    api_send(jc);
}

void api_writer(ngx_event_t *wev)
{
    ngx_connection_t *c = static_cast<ngx_connection_t *>(wev->data);
    auto *jc = static_cast<jv_conn *>(c->data);
    // a TLS connection may hold the last bytes in its own buffer
    while (jc->out != nullptr || (c->buffered & NGX_SSL_BUFFERED)) {
        ngx_chain_t *rest = c->send_chain(c, jc->out, 0);
        if (rest == NGX_CHAIN_ERROR) {
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: connection %d closed but a request to send",
                          ngx_current_msec, c->fd);
            fail(jc);
            return;
        }
        // If a call moves nothing while the TLS layer still holds bytes, repeating it would spin.
        // The loop then waits for a write event instead.
        const bool progress = rest != jc->out;
        jc->out = rest;
        if (rest != nullptr || ((c->buffered & NGX_SSL_BUFFERED) && !progress) || !wev->ready) {
            // The last write may be the one that ends the event's readiness. With nothing left to
            // send this is the end of the request and not a wait.
            if (jc->out == nullptr && !(c->buffered & NGX_SSL_BUFFERED)) break;
            if (ngx_handle_write_event(wev, 0) != NGX_OK) fail(jc);
            return;
        }
    }
    c->write->handler = idle_write;
    jc->written = true;
    ngx_log_debug3(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connection %d: query sent successfully",
                   ngx_current_msec, &jc->name, c->fd);
    // The response was complete first, and api_reader left the batch to be settled here.
    if (jc->complete) api_finish(jc);
}

// Compares the whole name without regard to case; a longer name that merely starts with the word
// does not match.
bool header_is(const ngx_str_t &name, const char *lower)
{
    const size_t n = ngx_strlen(lower);
    return name.len == n && ngx_strncasecmp(name.data, reinterpret_cast<u_char *>(const_cast<char *>(lower)), n) == 0;
}

// Finds the word anywhere in the value, so "keep-alive, close" has close. nginx's search takes the
// word's length less one as its last argument.
bool value_has(const ngx_str_t &value, const char *word)
{
    const size_t n = ngx_strlen(word);
    return value.len >= n &&
           ngx_strlcasestrn(value.data, value.data + value.len, reinterpret_cast<u_char *>(const_cast<char *>(word)),
                            n - 1) != nullptr;
}

enum api_progress { API_MORE, API_COMPLETE, API_FAILED };

// Chooses how the body is read. API_MORE here tells api_process to go on at the stage just set,
// not to wait for bytes.
api_progress api_headers_done(jv_conn *jc)
{
    ngx_log_debug3(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connection %d: response header done",
                   ngx_current_msec, &jc->name, jc->c->fd);
    const ngx_uint_t code = jc->status.code;
    // Statuses that have no body and a Content-Length of 0 end the response at its headers. The -1
    // of a missing length does not match.
    if (code == NGX_HTTP_NO_CONTENT || code == NGX_HTTP_NOT_MODIFIED || jc->body_left == 0) return API_COMPLETE;
    // Chunked coding wins over a positive Content-Length when a response has both.
    if (jc->chunked_body) {
        jc->stage = API_CHUNKED;
    } else if (jc->body_left > 0) {
        jc->stage = API_BODY;
    } else {
        jc->stage = API_UNTIL_CLOSE;
    }
    return API_MORE;
}

// Runs the bytes in the read buffer through the response's stages.
api_progress api_process(jv_conn *jc)
{
    ngx_buf_t *b = &jc->in;
    const ngx_int_t fd = jc->c->fd;
    for (;;) {
        switch (jc->stage) {
        case API_STATUS: {
            // The parser keeps its position in jc->r and jc->status, so a line cut between two
            // reads is continued and not started again.
            const ngx_int_t rc = ngx_http_parse_status_line(jc->r, b, &jc->status);
            if (rc == NGX_AGAIN) return API_MORE;
            if (rc != NGX_OK) {
                ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: %V upstream connection %d: got no valid HTTP/1.x status line",
                              &jc->name, fd);
                return API_FAILED;
            }
            ngx_log_debug4(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connection %d: response status %ui",
                           ngx_current_msec, &jc->name, fd, jc->status.code);
            if (jc->status.http_version < kHttp11) jc->close_after = true;
            // The header parser uses the same state field and has to begin at its first state.
            jc->r->state = 0;
            jc->stage = API_HEADERS;
            break;
        }
        case API_HEADERS: {
            // The last argument of 1 allows underscores in header names.
            const ngx_int_t rc = ngx_http_parse_header_line(jc->r, b, 1);
            if (rc == NGX_AGAIN) return API_MORE;
            if (rc == NGX_HTTP_PARSE_HEADER_DONE) {
                const api_progress p = api_headers_done(jc);
                if (p != API_MORE) return p;
                break;
            }
            if (rc != NGX_OK) {
                ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: %V upstream connection %d: got invalid header", &jc->name, fd);
                return API_FAILED;
            }
            // Both strings point into the read buffer. They hold because api_reader does not move
            // bytes at this stage.
            ngx_str_t name = {static_cast<size_t>(jc->r->header_name_end - jc->r->header_name_start),
                              jc->r->header_name_start};
            ngx_str_t value = {static_cast<size_t>(jc->r->header_end - jc->r->header_start), jc->r->header_start};
            ngx_log_debug5(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connection %d: response header: \"%V: %V\"",
                           ngx_current_msec, &jc->name, fd, &name, &value);
            if (header_is(name, "content-length")) {
                // Text that is no number, or one too large, comes back negative. It has to be
                // refused here, or it would pass for the -1 of a missing length.
                jc->body_left = ngx_atoof(value.data, value.len);
                if (jc->body_left < 0) {
                    ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: %V upstream connection %d: got invalid header",
                                  &jc->name, fd);
                    return API_FAILED;
                }
            } else if (header_is(name, "connection")) {
                if (value_has(value, "close")) jc->close_after = true;
            } else if (header_is(name, "transfer-encoding")) {
                if (value_has(value, "chunked")) jc->chunked_body = true;
            }
            break;
        }
        case API_BODY: {
            const off_t have = b->last - b->pos;
            // Takes no more than was announced; bytes beyond it stay in the buffer, where
            // api_reader reports them as unexpected. With 100 left and 30 in the buffer, 70 remain
            // and more are asked for.
            const off_t take = have < jc->body_left ? have : jc->body_left;
            b->pos += take;
            jc->body_left -= take;
            if (jc->body_left == 0) return API_COMPLETE;
            return API_MORE;
        }
        case API_CHUNKED: {
            if (b->pos == b->last) return API_MORE;
            // NGX_OK means that pos is at chunk data with chunked.size bytes to go. The data is
            // skipped, not kept, and the reduced size tells the parser on the next pass where the
            // chunk ends.
            const ngx_int_t rc = ngx_http_parse_chunked(jc->r, b, &jc->chunked);
            if (rc == NGX_OK) {
                const off_t have = b->last - b->pos;
                const off_t take = have < jc->chunked.size ? have : jc->chunked.size;
                b->pos += take;
                jc->chunked.size -= take;
                break;
            }
            if (rc == NGX_DONE) return API_COMPLETE;
            if (rc == NGX_AGAIN) return API_MORE;
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: %V upstream connection %d: got invalid chunked response",
                          &jc->name, fd);
            return API_FAILED;
        }
        case API_UNTIL_CLOSE:
            b->pos = b->last;
            return API_MORE;
        case API_DONE:
            return API_COMPLETE;
        }
    }
}

void api_reader(ngx_event_t *rev)
{
    ngx_connection_t *c = static_cast<ngx_connection_t *>(rev->data);
    auto *jc = static_cast<jv_conn *>(c->data);
    ngx_buf_t *b = &jc->in;
    for (;;) {
        if (jc->stage == API_STATUS || jc->stage == API_HEADERS) {
            // the parsers point into the bytes of the head: no moving
            if (b->last == b->end) {
                ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: there is no free buffer space available");
                fail(jc);
                return;
            }
        } else if (b->pos == b->last) {
            // The body bytes are used up, so the buffer starts over. This lets a body of any
            // length pass through its 4000 bytes.
            b->pos = b->last = b->start;
        } else if (b->last == b->end) {
            // No room is left at the end, so the unread rest moves to the front; the two ranges
            // may overlap, hence the memmove.
            const size_t keep = static_cast<size_t>(b->last - b->pos);
            ngx_memmove(b->start, b->pos, keep);
            b->pos = b->start;
            b->last = b->start + keep;
        }
        const ssize_t n = c->recv(c, b->last, static_cast<size_t>(b->end - b->last));
        if (n == NGX_AGAIN) break;
        if (n == 0 || n == NGX_ERROR) {
            ngx_log_debug2(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: connection %d closed", ngx_current_msec, c->fd);
            fail(jc);
            return;
        }
        b->last += n;
        const api_progress p = api_process(jc);
        if (p == API_FAILED) {
            fail(jc);
            return;
        }
        if (p == API_COMPLETE) {
            // One request is in flight at a time, so bytes behind its response belong to nothing.
            // The batch is then counted as lost, as it is not settled yet.
            if (b->pos != b->last) {
                ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: %V upstream connection %d: got unexpected data after the response",
                              &jc->name, c->fd);
                fail(jc);
                return;
            }
            ngx_log_debug3(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connection %d: response got successfully",
                           ngx_current_msec, &jc->name, c->fd);
            jc->stage = API_DONE;
            jc->complete = true;
            // With the request still being written, its batch and pool must stay, and api_writer
            // settles them when it is done.
            if (jc->written) {
                api_finish(jc);
            } else {
                // nothing more may arrive before the request is out
                c->read->handler = idle_reader;
                if (ngx_handle_read_event(rev, 0) != NGX_OK) fail(jc);
            }
            return;
        }
    }
    if (ngx_handle_read_event(rev, 0) != NGX_OK) fail(jc);
}

// Starts the next request on a connection that has none in flight, or lets the connection go idle
// when the queue is empty.
void api_send(jv_conn *jc)
{
    if (ch.queue.count == 0) {
        go_idle(jc);
        return;
    }
    jc->state = ACTIVE;
    if (!api_build(jc)) {
        ngx_http_jorvane_worker_memory_exhausted(ch.log);
        fail(jc);
        return;
    }
    // What the previous response left has to go, or the parsers would resume in the middle of it.
    // body_left starts at -1, which stands for no length seen.
    jc->r->state = 0;
    ngx_memzero(&jc->status, sizeof jc->status);
    ngx_memzero(&jc->chunked, sizeof jc->chunked);
    jc->in.pos = jc->in.last = jc->in.start;
    jc->stage = API_STATUS;
    jc->body_left = -1;
    jc->chunked_body = jc->close_after = jc->written = jc->complete = false;
    ngx_connection_t *c = jc->c;
    c->read->handler = api_reader;
    c->write->handler = api_writer;
    // The writer runs from the posted events, and the reader is already installed, because a
    // server may answer before the whole request is out.
    ngx_post_event(c->write, &ngx_posted_events);
    if (c->read->ready) {
        ngx_post_event(c->read, &ngx_posted_events);
    }
}

// Decides between the IP and the name check in api_tls_start. A leading bracket marks an IPv6
// literal; other text has to parse as an IPv4 address.
bool is_ip_literal(const ngx_str_t &host)
{
    if (host.len > 0 && host.data[0] == '[') return true;
    return ngx_inet_addr(host.data, host.len) != INADDR_NONE;
}

// The handshake under the connect timeout; done runs when it ends.
void tls_handshake(ngx_connection_t *c, ngx_connection_handler_pt done)
{
    // The handshake ends at once and done runs below, or nginx calls done later, also after a
    // timeout. done may free the connection, so nothing follows it here.
    if (ngx_ssl_handshake(c) == NGX_AGAIN) {
        if (!c->read->timer_set) ngx_add_timer(c->read, ch.mcf->connect_timeout);
        c->ssl->handler = done;
        return;
    }
    done(c);
}

// After the handshake: false (logged) when it failed, or when verify is
// asked and the peer's certificate did not verify.
bool tls_handshaked(ngx_connection_t *c, bool verify)
{
    // Left armed, the handshake timer would fire later on a working connection.
    if (c->read->timer_set) ngx_del_timer(c->read);
    if (!c->ssl->handshaked) {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: %V upstream connection %d: SSL handshake failed",
                      &static_cast<jv_conn *>(c->data)->name, c->fd);
        return false;
    }
    if (!verify) return true;
    SSL *ssl = c->ssl->connection;
    long rc = SSL_get_verify_result(ssl);
    X509 *cert = SSL_get1_peer_certificate(ssl);
    // OpenSSL reports X509_V_OK also when the peer sent no certificate, so a missing one is turned
    // into an error.
    if (cert == nullptr && rc == X509_V_OK) rc = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
    // SSL_get1_peer_certificate adds a reference, which has to be given back.
    if (cert != nullptr) X509_free(cert);
    if (rc != X509_V_OK) {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0, "upstream SSL certificate verification error: (%l:%s)", rc,
                      X509_verify_cert_error_string(rc));
        return false;
    }
    return true;
}

void api_tls_done(ngx_connection_t *c)
{
    auto *jc = static_cast<jv_conn *>(c->data);
    if (!tls_handshaked(c, ch.mcf->node.ca_verify)) {
        fail(jc);
        return;
    }
    api_send(jc);
}

void api_tls_start(jv_conn *jc)
{
    ngx_connection_t *c = jc->c;
    const jorvane_node_conf_t &node = ch.mcf->node;
    // With NGX_SSL_BUFFER small writes are gathered into larger records. The flush mark set in
    // api_build pushes the last of them out.
    if (ngx_ssl_create_connection(ch.mcf->api_ssl, c, NGX_SSL_BUFFER | NGX_SSL_CLIENT) != NGX_OK) {
        fail(jc);
        return;
    }
    SSL *ssl = c->ssl->connection;
    // Used as a C string below, so the configured host must end in a NUL.
    const char *host = reinterpret_cast<const char *>(node.host.data);
    // Names the host in the handshake (SNI), so that a server with several certificates can choose
    // the right one.
    if (SSL_set_tlsext_host_name(ssl, host) != 1) {
        ngx_ssl_error(NGX_LOG_ERR, ch.log, 0, const_cast<char *>("SSL_set_tlsext_host_name(\"%s\") failed"), host);
        fail(jc);
        return;
    }
    if (node.ca_verify) {
        // the certificate must name the API host
        int ok;
        // Set before the handshake, so that a mismatch becomes a verification error, which
        // tls_handshaked then sees.
        if (is_ip_literal(node.host)) {
            std::string ip(host, node.host.len);
            // OpenSSL expects the bare address: "[::1]" becomes "::1".
            if (ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str());
        } else {
            ok = SSL_set1_host(ssl, host);
        }
        if (ok != 1) {
            ngx_ssl_error(NGX_LOG_ERR, ch.log, 0, const_cast<char *>("jorvane: cannot set the host to verify"));
            fail(jc);
            return;
        }
    }
    tls_handshake(c, api_tls_done);
}

void api_connected(jv_conn *jc)
{
    ngx_connection_t *c = jc->c;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(c->fd, SOL_SOCKET, SO_TYPE, &type, &len) == -1 || type != SOCK_STREAM) {
        ngx_log_error(NGX_LOG_ERR, ch.log, ngx_socket_errno, "jorvane: %V upstream connection %d: not a stream socket",
                      &jc->name, c->fd);
        fail(jc);
        return;
    }
    // Serves only nginx's parsers, which keep their state and pointers in a request. It comes from
    // the connection's pool and is used again for each request on the connection.
    jc->r = static_cast<ngx_http_request_t *>(ngx_pcalloc(c->pool, sizeof(ngx_http_request_t)));
    auto *buf = static_cast<u_char *>(ngx_palloc(c->pool, kApiReadBuffer));
    if (jc->r == nullptr || buf == nullptr) {
        ngx_http_jorvane_worker_memory_exhausted(ch.log);
        fail(jc);
        return;
    }
    jc->r->connection = c;
    jc->in.start = jc->in.pos = jc->in.last = buf;
    // The status line and headers of a response have to fit in this buffer; api_reader fails the
    // connection when they fill it.
    jc->in.end = buf + kApiReadBuffer;
    jc->in.temporary = 1;
    if (ch.mcf->node.use_ssl) {
        api_tls_start(jc);
        return;
    }
    api_send(jc);
}

// ---------------------------------------------------------------------------
// Store TLS

void greeting_start(jv_conn *jc);

// The host of the store's single server as nginx printed its address
// ("10.0.0.5:3313", "[::1]:3313"): false when there is none to check.
bool store_host(ngx_str_t *host)
{
    ngx_http_upstream_srv_conf_t *us = ch.mcf->upstream;
    if (us->servers == nullptr || us->servers->nelts == 0) {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0, "upstream configuration servers are missing, can't verify host");
        return false;
    }
    // With several servers there is no single address to match, so the check fails and the
    // connection with it.
    if (us->servers->nelts > 1) return false;
    const auto *server = static_cast<ngx_http_upstream_server_t *>(us->servers->elts);
    if (server->naddrs == 0) return false;
    // Copies only the pointer and the length, so cutting t below leaves the configuration
    // unchanged. The host returned still points into its text.
    ngx_str_t t = server->addrs[0].name;
    if (u_char *p = ngx_strlcasestrn(t.data, t.data + t.len, const_cast<u_char *>(reinterpret_cast<const u_char *>("://")), 2)) {
        t.len -= static_cast<size_t>(p + 3 - t.data);
        t.data = p + 3;
    }
    // For "[::1]:3313" end stops at 4, which gives the 3 bytes "::1".
    if (t.len > 0 && t.data[0] == '[') {
        // an IPv6 address: the text inside the brackets
        size_t end = 1;
        while (end < t.len && t.data[end] != ']') end++;
        *host = {end - 1, t.data + 1};
        return true;
    }
    size_t end = 0;
    while (end < t.len && t.data[end] != ':' && t.data[end] != '/' && t.data[end] != '?') end++;
    *host = {end, t.data};
    return true;
}

void store_tls_done(ngx_connection_t *c)
{
    auto *jc = static_cast<jv_conn *>(c->data);
    if (!tls_handshaked(c, !ch.mcf->store_insecure)) {
        fail(jc);
        return;
    }
    if (ch.mcf->store_insecure || ch.mcf->store_skip_host_check) {
        greeting_start(jc);
        return;
    }
    ngx_str_t host;
    if (!store_host(&host)) {
        fail(jc);
        return;
    }
    X509 *cert = SSL_get1_peer_certificate(c->ssl->connection);
    // The copy gives the C functions a terminating NUL, which the slice from store_host lacks.
    std::string h(reinterpret_cast<const char *>(host.data), host.len);
    unsigned char ip[16];
    // An address is compared with the certificate's IP entries and a name with its host names.
    // inet_pton only makes that choice; the bytes it writes to ip are not used.
    const bool is_ip = inet_pton(AF_INET, h.c_str(), ip) == 1 || inet_pton(AF_INET6, h.c_str(), ip) == 1;
    // A missing certificate counts as no match.
    const bool match = cert != nullptr && (is_ip ? X509_check_ip_asc(cert, h.c_str(), 0) == 1
                                                 : X509_check_host(cert, h.data(), h.size(), 0, nullptr) == 1);
    if (cert != nullptr) X509_free(cert);
    if (!match) {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0,
                      is_ip ? "upstream SSL certificate does not match IP \"%V\""
                            : "upstream SSL certificate does not match address \"%V\"",
                      &host);
        fail(jc);
        return;
    }
    greeting_start(jc);
}

void store_tls_start(jv_conn *jc)
{
    ngx_connection_t *c = jc->c;
    // no TLS buffering: each write goes out whole (the frame writer has no flush mark)
    if (ngx_ssl_create_connection(ch.mcf->store_ssl_ctx, c, NGX_SSL_CLIENT) != NGX_OK) {
        fail(jc);
        return;
    }
    tls_handshake(c, store_tls_done);
}

void greeting_start(jv_conn *jc)
{
    jc->state = GREETING;
    jc->skip = kGreeting;
    jc->c->read->handler = greeting_reader;
    jc->c->write->handler = idle_write;
    // The greeting may already be there, so the reader runs at once instead of waiting for an
    // event. It may end in fail, so jc is not used after it.
    greeting_reader(jc->c->read);
}

// The entry of a new connection, before any byte has passed. A connection from the cache that has
// its object goes through reused instead, without TLS setup or greeting.
void connected(jv_conn *jc)
{
    if (ch.api) {
        api_connected(jc);
        return;
    }
    if (ch.mcf->store_ssl) {
        store_tls_start(jc);
        return;
    }
    greeting_start(jc);
}

// Installed for reading and writing alike, since the end of a connect may be reported on either
// event.
void connect_handler(ngx_event_t *ev)
{
    ngx_connection_t *c = static_cast<ngx_connection_t *>(ev->data);
    auto *jc = static_cast<jv_conn *>(c->data);
    if (c->write->timedout) {
        ngx_log_error(NGX_LOG_WARN, ch.log, NGX_ETIMEDOUT, "jorvane:%M: upstream timed out", ngx_current_msec);
        fail(jc);
        return;
    }
    if (c->write->timer_set) ngx_del_timer(c->write);
    int err = 0;
    socklen_t len = sizeof err;
    // The event only says that the connect has ended; SO_ERROR tells how.
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) == -1) err = ngx_socket_errno;
    if (err != 0) {
        ngx_log_error(NGX_LOG_ERR, ch.log, err, "jorvane: %V connect() failed %d", &jc->name, err);
        ngx_log_debug2(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connect failed", ngx_current_msec,
                       &jc->name);
        fail(jc);
        return;
    }
    ngx_log_debug4(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connection established: %d, %ui connections total",
                   ngx_current_msec, &jc->name, c->fd, static_cast<ngx_uint_t>(ch.connections));
    connected(jc);
}

void keepalive_tick(ngx_event_t *ev)
{
    ngx_add_timer(ev, kKeepaliveTimer);
}

// The handlers of the reused connection: the next frame, or the next batch.
void reused(jv_conn *jc)
{
    ngx_log_debug3(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connection %d: reused", ngx_current_msec,
                   &jc->name, jc->c->fd);
    // The cache put its own handlers on the connection while it held it. The read handler is
    // replaced in send_next or api_send, or in go_idle.
    jc->c->write->handler = idle_write;
    if (ch.api) {
        api_send(jc);
    } else {
        send_next(jc);
    }
}

// The placeholder takes the connection nginx gave (connected, in progress,
// or from the keepalive cache).
void take(placeholder *p, ngx_int_t rc)
{
    ngx_peer_connection_t *pc = &p->u->peer;
    ngx_connection_t *c = pc->connection;
    c->requests++;
    c->log = ch.log;
    c->read->log = c->write->log = ch.log;
    if (c->pool != nullptr) c->pool->log = ch.log;
    // An object found means that this channel opened the connection earlier, so greeting and
    // handshake are not repeated.
    jv_conn *jc = conn_of(c);
    if (jc != nullptr) {
        jc->ph = p;
        p->jc = jc;
        jc->name = *pc->name;
        // The cache used c->data for its own record, while the handlers here expect jc in it.
        c->data = jc;
        if (rc != NGX_AGAIN) reused(jc);
        return;
    }
    // a new connection object in a new pool on the connection (a cached
    // connection of another user of this upstream loses its pool)
    if (c->pool != nullptr) ngx_destroy_pool(c->pool);
    c->pool = ngx_create_pool(kConnPool, ch.log);
    // Each step runs only if the one before it succeeded, so the single test of rbuf covers them
    // all.
    jc = c->pool != nullptr ? static_cast<jv_conn *>(ngx_pcalloc(c->pool, sizeof(jv_conn))) : nullptr;
    ngx_pool_cleanup_t *cln = jc != nullptr ? ngx_pool_cleanup_add(c->pool, 0) : nullptr;
    auto *rbuf = cln != nullptr ? static_cast<u_char *>(ngx_alloc(kBufferInitial, ch.log)) : nullptr;
    if (rbuf == nullptr) {
        if (cln != nullptr) ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: cannot allocate %uz bytes", kBufferInitial);
        // The cleanup entry has no handler yet, so the pool goes without conn_cleanup running on a
        // half-built object.
        if (c->pool != nullptr) ngx_destroy_pool(c->pool);
        c->pool = nullptr;
        ph_release(p, 0);
        pc->connection = nullptr;
        ngx_close_connection(c);
        ph_destroy(p);
        ngx_http_jorvane_worker_memory_exhausted(ch.log);
        return;
    }
    jc->c = c;
    jc->ph = p;
    p->jc = jc;
    jc->name = *pc->name;
    jc->state = CONNECTING;
    jc->rbuf = rbuf;
    jc->rsize = kBufferInitial;
    jc->keepalive.handler = keepalive_tick;
    jc->keepalive.log = ch.log;
    jc->keepalive.data = jc;
    // Lets nginx finish a graceful shutdown without waiting for this timer.
    jc->keepalive.cancelable = 1;
    ngx_add_timer(&jc->keepalive, kKeepaliveTimer);
    // Set only when jc is filled in: from here on, whoever destroys the pool also retires the
    // connection.
    cln->handler = conn_cleanup;
    cln->data = jc;
    c->data = jc;
    jc->next = ch.conns;
    ch.conns = jc;
    ch.connections++;
    // The connect is still in progress. connect_handler continues when it ends, or when this timer
    // runs out.
    if (rc == NGX_AGAIN) {
        c->read->handler = connect_handler;
        c->write->handler = connect_handler;
        ngx_add_timer(c->write, ch.mcf->connect_timeout);
        return;
    }
    ngx_log_debug4(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connection established: %d, %ui connections total",
                   ngx_current_msec, &jc->name, c->fd, static_cast<ngx_uint_t>(ch.connections));
    connected(jc);
}

// Steps 3-5 of an attempt: nginx connects the peer; a declined peer gives
// the next one while tries remain.
void try_peer(placeholder *p)
{
    ngx_peer_connection_t *pc = &p->u->peer;
    for (;;) {
        const ngx_int_t rc = ngx_event_connect_peer(pc);
        ngx_log_debug2(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: upstream connect: %i", ngx_current_msec, rc);
        // Ends the attempt; the messages stay queued. NGX_BUSY means that the balancer has no peer
        // to offer now, for example because max_conns is reached.
        if (rc == NGX_ERROR || rc == NGX_BUSY) {
            if (rc == NGX_BUSY) ngx_log_debug0(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane: no live upstreams");
            pc->connection = nullptr;
            ph_destroy(p);
            schedule_reconnect();
            return;
        }
        if (rc == NGX_DECLINED) {
            ngx_log_debug0(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane: next upstream");
            // The release as failed lowers pc->tries, which is what ends this loop.
            ph_release(p, NGX_PEER_FAILED);
            if (!ngx_terminate && !ngx_exiting && !ngx_quit && pc->tries > 0) continue;
            ph_destroy(p);
            schedule_reconnect();
            return;
        }
        take(p, rc);
        return;
    }
}

void connect_attempt()
{
    if (!ch.active) return;
    placeholder *p = ph_create();
    // The shortage may pass, so the attempt is repeated later under the usual pacing.
    if (p == nullptr) {
        schedule_reconnect();
        return;
    }
    try_peer(p);
}

void reconnect_handler(ngx_event_t *)
{
    // With a connection object alive this attempt is dropped, since the timer is meant for a
    // channel that has none.
    if (ch.conns == nullptr) connect_attempt();
}

}  // namespace

ngx_int_t jorvane_upstream_init(ngx_cycle_t *cycle, ngx_http_jorvane_main_conf_t *mcf, bool connect_now)
{
    // Resets the whole channel, so it must run before there are messages or connections; pointers
    // to older ones would be lost.
    ch = channel{};
    ch.placeholder_fd = static_cast<ngx_socket_t>(-1);
    ch.mcf = mcf;
    ch.log = cycle->log;
    ch.reconnect.handler = reconnect_handler;
    ch.reconnect.log = cycle->log;
    ch.reconnect.data = &ch;
    ch.reconnect.cancelable = 1;
    // Without an upstream this succeeds but leaves active false, so no connection is attempted.
    if (mcf->upstream == nullptr || mcf->upstream->servers == nullptr || mcf->upstream->servers->nelts == 0)
        return NGX_OK;
    // the descriptor of the placeholder connections
    ch.placeholder_fd = ngx_socket(AF_INET, SOCK_STREAM, 0);
    if (ch.placeholder_fd == static_cast<ngx_socket_t>(-1)) {
        ngx_log_error(NGX_LOG_ALERT, cycle->log, ngx_socket_errno, "socket() failed");
        return NGX_ERROR;
    }
    ch.placeholder_addr.sin_family = AF_INET;
    // Only shown to balancers as the client's address; nothing connects to it.
    ch.placeholder_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each placeholder request borrows its main, server and location configuration from this
    // context.
    ch.http_ctx = reinterpret_cast<ngx_http_conf_ctx_t *>(ngx_get_conf(cycle->conf_ctx, ngx_http_module));
    auto *cmcf = static_cast<ngx_http_core_main_conf_t *>(ch.http_ctx->main_conf[ngx_http_core_module.ctx_index]);
    ch.nvariables = cmcf->variables.nelts;
    ch.uscf = mcf->upstream;
    ch.uconf.upstream = mcf->upstream;
    ch.uconf.next_upstream_tries = 0;  // as proxy_next_upstream_tries: no limit
    ch.api = mcf->backend == JORVANE_BACKEND_API;
    ch.active = true;
    ch.attempts_left = mcf->connect_attempts > 0 ? static_cast<uint64_t>(mcf->connect_attempts) : 0;
    // Optional, because a push also starts an attempt when its message stays queued.
    if (connect_now) connect_attempt();
    return NGX_OK;
}

void jorvane_upstream_cleanup()
{
    if (ch.reconnect.timer_set) ngx_del_timer(&ch.reconnect);
    // Cleared before the connections are closed, or conn_cleanup could arm the reconnect timer
    // again.
    ch.active = false;
    // Each close_conn takes its object off ch.conns through conn_cleanup, which ends the loop. The
    // head is read anew each time, as jc and its next pointer are gone.
    while (jv_conn *jc = ch.conns) {
        // The placeholder goes first, while jc is alive: its peer is released and the link between
        // the two is cut.
        if (jc->ph != nullptr) ph_destroy(jc->ph);
        close_conn(jc);
    }
    while (jv_msg *m = ch.queue.pop()) release_msg(m);
    // Closed after the placeholders that share it are gone.
    if (ch.placeholder_fd != static_cast<ngx_socket_t>(-1)) {
        if (ngx_close_socket(ch.placeholder_fd) == -1)
            ngx_log_error(NGX_LOG_ALERT, ch.log, ngx_socket_errno, "close() socket failed");
        ch.placeholder_fd = static_cast<ngx_socket_t>(-1);
    }
}

bool jorvane_upstream_active()
{
    return ch.active;
}

bool jorvane_upstream_attacks_only()
{
    return ch.active && ch.api;
}

// Meant for the time before a request is serialized, when its size is unknown. It only tests
// whether a limit is already reached, so one more message may carry byte_count past the memory
// limit. A limit of 0 is off.
bool jorvane_upstream_queue_has_room()
{
    const size_t limit = ch.mcf->queue_limit;
    if (limit != 0 && ch.msg_count >= limit) {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0,
                      "jorvane: a request will not be serialized, the limit set in jorvane_upstream_queue_limit exceeded : %uz",
                      limit);
        return false;
    }
    const size_t mem = ch.mcf->queue_memory_limit;
    if (mem != 0 && ch.byte_count >= mem) {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0,
                      "jorvane: a request will not be serialized, limit set in jorvane_upstream_queue_memory_limit "
                      "exceeded: %uz >= %uz",
                      static_cast<size_t>(ch.byte_count), mem);
        return false;
    }
    return true;
}

// The variant for a known size, which does not log. With a memory limit of 1000 and 990 bytes
// held, 10 more fit and 11 do not.
bool jorvane_upstream_room_for(uint64_t len)
{
    if (!ch.active) return false;
    const size_t limit = ch.mcf->queue_limit;
    if (limit != 0 && ch.msg_count >= limit) return false;
    const size_t mem = ch.mcf->queue_memory_limit;
    return mem == 0 || ch.byte_count + len <= mem;
}

// On 0 the channel owns data and stream and frees them with the message; data of a merge message
// must therefore suit ngx_free. On -1 nothing was taken over and both stay with the caller. 0
// means queued, not delivered.
int jorvane_upstream_push(uint64_t len, const char *data, quiven_obj_stream *stream, unsigned kind)
{
    auto *m = static_cast<jv_msg *>(ngx_alloc(sizeof(jv_msg), ch.log));
    if (m == nullptr) {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: cannot allocate an upstream message");
        ngx_http_jorvane_worker_memory_exhausted(ch.log);
        return -1;
    }
    *m = jv_msg{len, data, stream, kind, nullptr};
    ch.queue.push(m);
    ch.msg_count++;
    ch.byte_count += len;
    // a store connection whose writer is free takes it at once
    if (!ch.api) {
        for (jv_conn *jc = ch.conns; jc != nullptr; jc = jc->next) {
            // A connection that is still writing picks up the queue in frame_writer, and one
            // without a placeholder is idle, so both are passed over.
            if (jc->ph != nullptr && jc->state == ACTIVE && jc->frame_pool == nullptr) {
                if (!build_frame(jc)) {
                    ngx_http_jorvane_worker_memory_exhausted(ch.log);
                    fail(jc);
                }
                // Leaves the loop at once, since fail may have freed jc together with its next
                // pointer.
                break;
            }
        }
    }
    // else a connection attempt: a connection from the keepalive cache,
    // a new one while the upstream's max_conns allows, or busy
    if (ch.queue.count > 0 && !ch.reconnect.timer_set) connect_attempt();
    return 0;
}

void jorvane_upstream_count_lost()
{
    ch.lost++;
}

void jorvane_upstream_stats(jorvane_upstream_stats_t *out)
{
    out->queued = ch.queue.count;
    out->bytes = ch.byte_count;
    out->connections = ch.connections;
    out->sent = ch.sent_total;
    // ch.sent_total only has the counts of retired connections, so those of the connections alive
    // are added.
    for (const jv_conn *jc = ch.conns; jc != nullptr; jc = jc->next) out->sent += jc->sent;
    out->lost = ch.lost;
    out->errors = ch.errors;
}

void jorvane_upstream_counters(uint64_t out[6])
{
    jorvane_upstream_stats_t st{};
    jorvane_upstream_stats(&st);
    // The order of the values is what callers index by, and out must have room for all six.
    const uint64_t values[6] = {st.queued, st.bytes, st.connections, st.sent, st.lost, st.errors};
    for (int i = 0; i < 6; i++) out[i] = values[i];
}
