// The GOAWAY frame on a request's HTTP/2 connection (past the stream length limit).
// nginx 1.22 keeps its frame helpers static in ngx_http_v2.c; this adapter
// mirrors them over the structures of its internal ngx_http_v2.h, the one
// file of the module that depends on them.
#include "jorvane_request.h"

#if (NGX_HTTP_V2)

namespace {

constexpr size_t kFrameHeaderSize = 9;
constexpr size_t kFrameBufferSize = 24;
constexpr size_t kGoawaySize = 8;
constexpr uint32_t kGoawayFrame = 0x7;
constexpr ngx_uint_t kMaxFrames = 10000;

u_char *write_uint32(u_char *p, uint32_t v)
{
    *p++ = static_cast<u_char>(v >> 24);
    *p++ = static_cast<u_char>(v >> 16);
    *p++ = static_cast<u_char>(v >> 8);
    *p++ = static_cast<u_char>(v);
    return p;
}

// Back to the connection's free frames once its buffer has been written.
extern "C" ngx_int_t jorvane_h2_frame_handler(ngx_http_v2_connection_t *h2c, ngx_http_v2_out_frame_t *frame)
{
    ngx_buf_t *buf = frame->first->buf;
    if (buf->pos != buf->last) return NGX_AGAIN;
    frame->next = h2c->free_frames;
    h2c->free_frames = frame;
    h2c->total_bytes += kFrameHeaderSize + frame->length;
    return NGX_OK;
}

ngx_http_v2_out_frame_t *get_frame(ngx_http_v2_connection_t *h2c)
{
    ngx_http_v2_out_frame_t *frame = h2c->free_frames;
    ngx_buf_t *buf;
    if (frame != nullptr) {
        h2c->free_frames = frame->next;
        buf = frame->first->buf;
        buf->pos = buf->start;
        frame->blocked = 0;
    } else if (h2c->frames < kMaxFrames) {
        frame = static_cast<ngx_http_v2_out_frame_t *>(ngx_pcalloc(h2c->pool, sizeof(ngx_http_v2_out_frame_t)));
        if (frame == nullptr) return nullptr;
        ngx_chain_t *cl = ngx_alloc_chain_link(h2c->pool);
        if (cl == nullptr) return nullptr;
        buf = ngx_create_temp_buf(h2c->pool, kFrameBufferSize);
        if (buf == nullptr) return nullptr;
        buf->last_buf = 1;
        cl->buf = buf;
        cl->next = nullptr;
        frame->first = cl;
        frame->last = cl;
        frame->handler = jorvane_h2_frame_handler;
        frame->stream = nullptr;
        h2c->frames++;
    } else {
        ngx_log_error(NGX_LOG_INFO, h2c->connection->log, 0, "HTTP/2 flood detected");
        h2c->connection->error = 1;
        return nullptr;
    }
    frame->length = kGoawaySize;
    frame->fin = 0;
    u_char *p = write_uint32(buf->pos, static_cast<uint32_t>(kGoawaySize << 8 | kGoawayFrame));
    *p++ = 0;                  // flags
    p = write_uint32(p, 0);    // stream id
    buf->last = p;
    return frame;
}

}  // namespace

bool ngx_http_jorvane_h2_goaway_sent(ngx_http_request_t *r)
{
    return r->stream != nullptr && r->stream->connection->goaway;
}

ngx_int_t ngx_http_jorvane_h2_send_goaway(ngx_http_request_t *r)
{
    if (r->stream == nullptr) return NGX_DECLINED;
    ngx_http_v2_connection_t *h2c = r->stream->connection;
    h2c->goaway = 1;
    ngx_http_v2_out_frame_t *frame = get_frame(h2c);
    if (frame == nullptr) return NGX_ERROR;
    ngx_buf_t *buf = frame->first->buf;
    buf->last = write_uint32(buf->last, static_cast<uint32_t>(h2c->last_sid));
    buf->last = write_uint32(buf->last, 0);  // NO_ERROR
    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, h2c->connection->log, 0, "HTTP/2 send GOAWAY frame: last sid %ui, error %ui",
                   h2c->last_sid, static_cast<ngx_uint_t>(0));
    ngx_http_v2_queue_blocked_frame(h2c, frame);
    // the connection's write handler sends the queue
    ngx_post_event(h2c->connection->write, &ngx_posted_events);
    return NGX_OK;
}

#else

bool ngx_http_jorvane_h2_goaway_sent(ngx_http_request_t *)
{
    return false;
}

ngx_int_t ngx_http_jorvane_h2_send_goaway(ngx_http_request_t *)
{
    return NGX_DECLINED;
}

#endif
