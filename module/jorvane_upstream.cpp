// The export channel of a process with the store protocol's
// connection side over the bytes of jorvane_tnt_proto.h.
//
// Built here: the queue with its limits and counters, one connection to
// the first address of the store upstream (jorvane_jstore_upstream), the
// greeting skip, pipelined frames written without copying payloads, the
// reply reader, failure accounting, the reconnect pacing, and the process
// start and exit.  Not yet: nginx's peer machinery (placeholder request,
// keepalive cache, next peer; an idle connection is kept open by the
// channel itself), the hidden default upstream, TLS, the cloud backend.
#include "jorvane_upstream.h"

#include <cerrno>
#include <cstring>

#include "jorvane_request.h"
#include "jorvane_tnt_proto.h"

namespace {

constexpr size_t kGreeting = 128;
constexpr size_t kReadChunk = 8192;
constexpr size_t kBufferInitial = 4000;

struct jv_msg {
    uint64_t len;
    const char *data;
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
        if (head == nullptr) tail = nullptr;
        count--;
        return m;
    }
};

enum conn_state { CONNECTING, GREETING, ACTIVE, IDLE };

struct jv_conn {
    ngx_connection_t *c;
    conn_state state;
    size_t skip;
    uint64_t replies_due;
    jv_list batch;
    ngx_pool_t *frame_pool;
    ngx_chain_t *out;
    u_char *rbuf;
    size_t rused;
    size_t rsize;
    uint64_t sent;
    uint64_t lost;
};

struct channel {
    bool active;
    ngx_http_jorvane_main_conf_t *mcf;
    ngx_log_t *log;
    jv_list queue;
    uint64_t msg_count, byte_count;
    uint64_t sent_total, sent_at_decision;
    uint64_t lost, errors, attempts_left;
    uint64_t connections;
    ngx_event_t reconnect;
    jv_conn *conn;
    ngx_str_t name;
};

channel ch;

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

void schedule_reconnect()
{
    if (!ch.active || ngx_terminate || ngx_exiting || ngx_quit || ch.conn != nullptr || ch.queue.count == 0) return;
    ngx_msec_t delay;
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
    if (ch.reconnect.timer_set) ngx_del_timer(&ch.reconnect);
    ngx_add_timer(&ch.reconnect, delay);
}

// Retirement: the connection is closed and its counts join the channel's.
void retire(jv_conn *jc)
{
    if (jc->frame_pool != nullptr) ngx_destroy_pool(jc->frame_pool);
    release_batch(jc, false);
    if (jc->rbuf != nullptr) ngx_free(jc->rbuf);
    ch.sent_total += jc->sent;
    ch.connections--;
    if (jc->c != nullptr) {
        ngx_log_debug2(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane: closed upstream connection: %d, %ui connections total",
                       jc->c->fd, static_cast<ngx_uint_t>(ch.connections));
        ngx_pool_t *pool = jc->c->pool;
        ngx_close_connection(jc->c);
        if (pool != nullptr) ngx_destroy_pool(pool);
    }
    if (ch.conn == jc) ch.conn = nullptr;
    ngx_free(jc);
    schedule_reconnect();
}

// Failing: the frames awaiting replies are lost.
void fail(jv_conn *jc)
{
    if (jc->replies_due > 0) {
        ch.lost += jc->replies_due;
        ch.errors += jc->replies_due;
        jc->lost += jc->replies_due;
        ngx_log_error(NGX_LOG_INFO, ch.log, 0, "jorvane: upstream connection failed, %uL requests lost",
                      static_cast<unsigned long long>(jc->replies_due));
        jc->replies_due = 0;
    }
    retire(jc);
}

void idle_write(ngx_event_t *) {}

void send_next(jv_conn *jc);
void reply_reader(ngx_event_t *rev);

void idle_reader(ngx_event_t *rev)
{
    ngx_connection_t *c = static_cast<ngx_connection_t *>(rev->data);
    auto *jc = static_cast<jv_conn *>(c->data);
    u_char buf[1];
    ssize_t n = c->recv(c, buf, 1);
    if (n == NGX_AGAIN) {
        if (ngx_handle_read_event(rev, 0) != NGX_OK) {
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: %V upstream connection %d: internal error", &ch.name, c->fd);
            fail(jc);
        }
        return;
    }
    if (n > 0) {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: %V unexpected data received on upstream connection %d",
                      ngx_current_msec, &ch.name, c->fd);
    } else if (n == 0) {
        ngx_log_debug3(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V remote side closed upstream connection %d",
                       ngx_current_msec, &ch.name, c->fd);
    } else {
        ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: %V upstream connection %d: unexpected error",
                      ngx_current_msec, &ch.name, c->fd);
    }
    fail(jc);
}

void go_idle(jv_conn *jc)
{
    ngx_log_debug3(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connection %d: idling", ngx_current_msec,
                   &ch.name, jc->c->fd);
    jc->state = IDLE;
    jc->c->read->handler = idle_reader;
    jc->c->write->handler = idle_write;
    if (jc->c->read->ready) {
        ngx_post_event(jc->c->read, &ngx_posted_events);
    }
}

void frame_writer(ngx_event_t *wev);

// Builds the next frame from the head of the queue.
bool build_frame(jv_conn *jc)
{
    ngx_log_debug3(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connection %d: preparing to send a message",
                   ngx_current_msec, &ch.name, jc->c->fd);
    unsigned kinds[kJorvaneTntMergeMax];
    size_t k = 0;
    for (jv_msg *m = ch.queue.head; m != nullptr && k < kJorvaneTntMergeMax; m = m->next) kinds[k++] = m->kind;
    const size_t n = jorvane_tnt_batch_count(kinds, k);
    if (n == 0) return true;
    jc->frame_pool = ngx_create_pool(1024, ch.log);
    if (jc->frame_pool == nullptr) return false;
    auto *lens = static_cast<uint64_t *>(ngx_palloc(jc->frame_pool, n * sizeof(uint64_t)));
    auto *head = static_cast<u_char *>(ngx_palloc(jc->frame_pool, kJorvaneTntHeadMax));
    if (lens == nullptr || head == nullptr) return false;
    for (size_t i = 0; i < n; i++) jc->batch.push(ch.queue.pop());
    size_t i = 0;
    for (jv_msg *m = jc->batch.head; m != nullptr; m = m->next) lens[i++] = m->len;
    const unsigned kind = jc->batch.head->kind;
    const size_t head_len = jorvane_tnt_frame_head(kind, lens, n, head);
    ngx_chain_t *first = nullptr, **last = &first;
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
            auto *sh = static_cast<u_char *>(ngx_palloc(jc->frame_pool, 5));
            if (sh == nullptr || !add(sh, jorvane_tnt_str_header(m->len, sh))) return false;
        }
        if (!add(reinterpret_cast<u_char *>(const_cast<char *>(m->data)), m->len)) return false;
    }
    jc->out = first;
    jc->replies_due++;
    jc->c->write->handler = frame_writer;
    ngx_post_event(jc->c->write, &ngx_posted_events);
    return true;
}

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
        if (rest != nullptr) {
            if (ngx_handle_write_event(wev, 0) != NGX_OK) fail(jc);
            return;
        }
    }
    release_batch(jc, true);
    ngx_destroy_pool(jc->frame_pool);
    jc->frame_pool = nullptr;
    c->write->handler = idle_write;
    if (ch.queue.count > 0) {
        if (!build_frame(jc)) {
            ngx_http_jorvane_worker_memory_exhausted(ch.log);
            fail(jc);
        }
    } else if (jc->replies_due == 0) {
        send_next(jc);
    }
}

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
        if (jc->replies_due == 0) {
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: %V unexpected data received on upstream connection %d",
                          ngx_current_msec, &ch.name, jc->c->fd);
            fail(jc);
            return false;
        }
        size_t prefix = 0;
        uint64_t len = 0;
        unsigned type = 0;
        int rc = jorvane_tnt_reply_length(jc->rbuf, jc->rused, &prefix, &len, &type);
        if (rc == JORVANE_TNT_REPLY_MORE) return true;
        if (rc == JORVANE_TNT_REPLY_TYPE) {
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane: %V tarantool header error: unexpected type %ui", &ch.name,
                          static_cast<ngx_uint_t>(type));
            fail(jc);
            return false;
        }
        const char *err = nullptr;
        size_t err_len = 0;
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
                          ngx_current_msec, &ch.name, jc->c->fd);
            fail(jc);
            return false;
        }
        if (err != nullptr) {
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: %V upstream connection %d: tarantool response error: %*s",
                          ngx_current_msec, &ch.name, jc->c->fd, err_len, err);
            ch.lost++;
            ch.errors++;
            jc->lost++;
        }
        jc->replies_due--;
        ngx_log_debug4(NGX_LOG_DEBUG_HTTP, ch.log, 0,
                       "jorvane:%M: %V upstream connection %d: response got successfully, %ui more responses to get",
                       ngx_current_msec, &ch.name, jc->c->fd, static_cast<ngx_uint_t>(jc->replies_due));
        const size_t used = prefix + static_cast<size_t>(len);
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
        if (jc->rused == jc->rsize && !grow(jc, jc->rsize + kReadChunk)) {
            ngx_http_jorvane_worker_memory_exhausted(ch.log);
            fail(jc);
            return;
        }
        ssize_t n = c->recv(c, jc->rbuf + jc->rused, jc->rsize - jc->rused);
        if (n == NGX_AGAIN) break;
        if (n == 0 || n == NGX_ERROR) {
            ngx_log_error(NGX_LOG_ERR, ch.log, 0, "jorvane:%M: %V upstream connection %d: tarantool bad response",
                          ngx_current_msec, &ch.name, c->fd);
            fail(jc);
            return;
        }
        jc->rused += static_cast<size_t>(n);
        if (!take_replies(jc)) return;
    }
    if (jc->replies_due == 0 && jc->out == nullptr && jc->frame_pool == nullptr) {
        send_next(jc);
        return;
    }
    if (ngx_handle_read_event(rev, 0) != NGX_OK) fail(jc);
}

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

void connected(jv_conn *jc)
{
    jc->state = GREETING;
    jc->skip = kGreeting;
    jc->c->read->handler = greeting_reader;
    jc->c->write->handler = idle_write;
    greeting_reader(jc->c->read);
}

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
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) == -1) err = ngx_socket_errno;
    if (err != 0) {
        ngx_log_error(NGX_LOG_ERR, ch.log, err, "jorvane: %V connect() failed %d", &ch.name, err);
        fail(jc);
        return;
    }
    ngx_log_debug4(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: %V upstream connection established: %d, %ui connections total",
                   ngx_current_msec, &ch.name, c->fd, static_cast<ngx_uint_t>(ch.connections));
    connected(jc);
}

void connect_attempt()
{
    if (!ch.active || ch.conn != nullptr) return;
    auto *servers = static_cast<ngx_http_upstream_server_t *>(ch.mcf->store_upstream->servers->elts);
    ngx_addr_t *addr = &servers[0].addrs[0];
    ngx_peer_connection_t pc;
    ngx_memzero(&pc, sizeof pc);
    pc.sockaddr = addr->sockaddr;
    pc.socklen = addr->socklen;
    pc.name = &addr->name;
    pc.get = ngx_event_get_peer;
    pc.log = ch.log;
    pc.log_error = NGX_ERROR_ERR;
    pc.tries = 1;
    ch.name = addr->name;
    const ngx_int_t rc = ngx_event_connect_peer(&pc);
    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane:%M: upstream connect: %i", ngx_current_msec, rc);
    if (rc == NGX_ERROR || rc == NGX_BUSY || rc == NGX_DECLINED) {
        if (rc == NGX_BUSY) ngx_log_debug0(NGX_LOG_DEBUG_HTTP, ch.log, 0, "jorvane: no live upstreams");
        if (pc.connection != nullptr) ngx_close_connection(pc.connection);
        // the decision: a failed connect with messages queued paces
        // the next attempt
        schedule_reconnect();
        return;
    }
    auto *jc = static_cast<jv_conn *>(ngx_calloc(sizeof(jv_conn), ch.log));
    ngx_connection_t *c = pc.connection;
    if (jc != nullptr) c->pool = ngx_create_pool(4096, ch.log);
    if (jc == nullptr || c->pool == nullptr) {
        if (jc != nullptr) ngx_free(jc);
        ngx_close_connection(c);
        ngx_http_jorvane_worker_memory_exhausted(ch.log);
        return;
    }
    jc->c = c;
    jc->state = CONNECTING;
    c->data = jc;
    c->log = ch.log;
    c->read->log = c->write->log = ch.log;
    ch.conn = jc;
    ch.connections++;
    if (rc == NGX_AGAIN) {
        c->read->handler = connect_handler;
        c->write->handler = connect_handler;
        ngx_add_timer(c->write, ch.mcf->connect_timeout);
        return;
    }
    connected(jc);
}

void reconnect_handler(ngx_event_t *)
{
    if (ch.conn == nullptr) connect_attempt();
}

}  // namespace

ngx_int_t jorvane_upstream_init(ngx_cycle_t *cycle, ngx_http_jorvane_main_conf_t *mcf)
{
    ch = channel{};
    ch.mcf = mcf;
    ch.log = cycle->log;
    ch.reconnect.handler = reconnect_handler;
    ch.reconnect.log = cycle->log;
    ch.reconnect.data = &ch;
    ch.reconnect.cancelable = 1;
    if (mcf->store_upstream == nullptr || mcf->store_upstream->servers == nullptr ||
        mcf->store_upstream->servers->nelts == 0)
        return NGX_OK;
    ch.active = true;
    ch.attempts_left = mcf->connect_attempts > 0 ? static_cast<uint64_t>(mcf->connect_attempts) : 0;
    connect_attempt();
    return NGX_OK;
}

void jorvane_upstream_cleanup()
{
    if (ch.reconnect.timer_set) ngx_del_timer(&ch.reconnect);
    ch.active = false;
    if (ch.conn != nullptr) retire(ch.conn);
    while (jv_msg *m = ch.queue.pop()) release_msg(m);
}

bool jorvane_upstream_active()
{
    return ch.active;
}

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
    if (ch.conn == nullptr) {
        if (!ch.reconnect.timer_set) connect_attempt();
    } else if (ch.conn->state == IDLE) {
        send_next(ch.conn);
    } else if (ch.conn->state == ACTIVE && ch.conn->frame_pool == nullptr && !build_frame(ch.conn)) {
        ngx_http_jorvane_worker_memory_exhausted(ch.log);
        fail(ch.conn);
    }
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
    out->sent = ch.sent_total + (ch.conn != nullptr ? ch.conn->sent : 0);
    out->lost = ch.lost;
    out->errors = ch.errors;
}
