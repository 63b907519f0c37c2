// Connections and the frame reader.
//
// Each direction runs a small state machine over its input; one step per
// state.  A step consumes its bytes only when all of them are present and
// returns 11 (EAGAIN) otherwise, so a read may end anywhere and the caller
// presents the unconsumed rest again with more input.
//
// Websocket frames (kinds 0 and 1):
//
//   FRAME(0) --2 bytes--> LENGTH(2) --1/3/9 bytes--> MASK(3) --0/4 bytes-->
//   EXT(4) --> CHECK(5) --> PAYLOAD(6) --payload done--> FRAME(0)
//
//   FRAME consumes only the first header byte (it peeks at the mask bit in
//   the second); LENGTH consumes the length byte with its extension.  An
//   8-byte length with the top bit set moves to FAILED(1), where every
//   read ends with 71.  CHECK refuses bad control frames and opcode
//   changes inside a fragmented message with 22 and stays put, so the
//   same error comes back on every later read.
//
// Length-prefixed messages (kind 2):
//
//   FRAME(0) --flag byte--> LENGTH(2) --4 bytes, big-endian--> PAYLOAD(6)
//
// Payload is copied into the current message's chunks (unmasked on the
// way) or inflated into them; what the limit leaves no room for is
// dropped.  A frame with FIN ends its message, which goes to the
// direction's callback.  After tws_stop every piece of payload ends its
// frame.  A failed inflate or allocation moves the direction to FAILED:
// chunks written through a failure are never delivered.

#include <cerrno>
#include <cstring>

#include "tws_internal.h"

namespace {

constexpr uint64_t kControlPayloadMax = 125;
// Masked compressed payload is unmasked through this much stack at a time
// unless the caller lets us unmask its input in place.
constexpr size_t kUnmaskScratch = 8192;

inline uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Takes a header unit of n bytes when all of them are present.
bool take_unit(tws_ptr *ptr, uint8_t *dst, uint64_t n)
{
    if (static_cast<uint64_t>(ptr->rem) < n)
        return false;
    tws_ptr_peek(ptr, dst, n);
    tws_ptr_skip(ptr, n);
    return true;
}

tws_flow *flow_of(tws_conn *conn, int direction)
{
    return direction == 1 ? &conn->flows[0] : &conn->flows[1];
}

// ---- websocket header steps ----------------------------------------------

int ws_frame_start(tws_conn *conn, tws_flow *flow, tws_ptr *ptr)
{
    if (ptr->rem < 2)
        return EAGAIN;
    uint8_t h[2];
    tws_ptr_peek(ptr, h, 2);
    tws_ptr_skip(ptr, 1);
    flow->frame_opcode = h[0] & 0x0f;
    uint8_t flags = h[0] & 0xf0;
    if (flow->frame_opcode >= 8)
        flags |= TWS_FRAME_CONTROL;
    if (h[1] & 0x80)
        flags |= TWS_FRAME_MASKED;
    flow->frame_flags = flags;
    flow->mask_pos = 0;
    flow->data.buf.total_limit = conn->options.limit;
    flow->state = TWS_ST_LENGTH;
    return 0;
}

int ws_length(tws_flow *flow, tws_ptr *ptr)
{
    if (ptr->rem < 1)
        return EAGAIN;
    uint8_t h[9];
    tws_ptr_peek(ptr, h, 1);
    const uint8_t code = h[0] & 0x7f;
    if (!take_unit(ptr, h, code < 126 ? 1 : code == 126 ? 3 : 9))
        return EAGAIN;
    uint64_t len = code;
    if (code == 126) {
        len = (uint64_t{h[1]} << 8) | h[2];
    } else if (code == 127) {
        len = 0;
        for (int i = 1; i <= 8; i++)
            len = (len << 8) | h[i];
        if (len >> 63) {
            flow->state = TWS_ST_FAILED;
            return EINVAL;
        }
    }
    flow->payload_len = len;
    flow->state = TWS_ST_MASK;
    return 0;
}

int ws_mask(tws_flow *flow, tws_ptr *ptr)
{
    if (flow->frame_flags & TWS_FRAME_MASKED) {
        if (!take_unit(ptr, flow->mask_key, 4))
            return EAGAIN;
        if ((flow->mask_key[0] | flow->mask_key[1] | flow->mask_key[2] | flow->mask_key[3]) == 0)
            flow->frame_flags &= ~TWS_FRAME_MASKED;
    }
    flow->payload_consumed = 0;
    flow->state = TWS_ST_EXT;
    return 0;
}

int ws_check(tws_flow *flow)
{
    const uint8_t f = flow->frame_flags;
    if (f & TWS_FRAME_CONTROL) {
        if (!(f & TWS_FRAME_FIN) || flow->payload_len > kControlPayloadMax)
            return EINVAL;
        tws_buffer_reinit(&flow->control.buf);
        flow->control.opcode = flow->frame_opcode;
        flow->control.flags = 0;
        flow->cur = &flow->control;
    } else if (!flow->data.in_progress) {
        tws_buffer_reinit(&flow->data.buf);
        flow->data.opcode = flow->frame_opcode;
        flow->data.flags =
            (flow->inflate_ready && (f & TWS_FRAME_RSV1)) ? TWS_MSG_COMPRESSED : 0;
        if (!(f & TWS_FRAME_FIN))
            flow->data.in_progress = 1;
        flow->cur = &flow->data;
    } else {
        if (flow->frame_opcode != 0)
            return EINVAL;
        if (f & TWS_FRAME_FIN)
            flow->data.in_progress = 0;
        flow->cur = &flow->data;
    }
    flow->state = TWS_ST_PAYLOAD;
    return 0;
}

// ---- payload ---------------------------------------------------------------

inline void unmask(uint8_t *dst, const uint8_t *src, uint64_t n, const uint8_t key[4],
                   uint8_t pos)
{
    for (uint64_t i = 0; i < n; i++)
        dst[i] = src[i] ^ key[(pos + i) & 3];
}

// Copies `take` payload bytes at the cursor into the current message,
// unmasking them when the frame is masked.  `last_piece`: these bytes end
// a frame with FIN, so the last range gets a chunk of its exact size.
int copy_payload(tws_flow *flow, tws_ptr *ptr, uint64_t take, bool last_piece)
{
    tws_buffer *buf = &flow->cur->buf;
    const bool masked = flow->frame_flags & TWS_FRAME_MASKED;
    uint8_t pos = flow->mask_pos;
    bool full = false;
    while (take > 0) {
        const uint64_t span = min_u64(tws_ptr_span(ptr), take);
        const uint8_t *src = tws_ptr_at(ptr);
        const bool last_range = span == take;
        uint64_t done = 0;
        while (done < span && !full) {
            uint64_t space = min_u64(tws_buffer_tail_room(buf), tws_buffer_room(buf));
            if (space == 0) {
                uint64_t granted;
                int rc = tws_buffer_try_alloc__(buf, span - done, 1,
                                                last_piece && last_range ? TWS_ALLOC_EXACT : 0,
                                                &granted);
                if (rc != 0)
                    return rc;
                if (granted == 0) {
                    full = true;  // the limit is reached: the rest is dropped
                    break;
                }
                space = min_u64(tws_buffer_tail_room(buf), tws_buffer_room(buf));
            }
            const uint64_t k = min_u64(space, span - done);
            uint8_t *dst = tws_buffer_tail(buf);
            if (masked)
                unmask(dst, src + done, k, flow->mask_key, static_cast<uint8_t>(pos + done));
            else
                memcpy(dst, src + done, k);
            tws_buffer_commit(buf, k);
            done += k;
        }
        pos = static_cast<uint8_t>((pos + span) & 3);
        tws_ptr_skip(ptr, span);
        take -= span;
    }
    return 0;
}

// Inflates `take` payload bytes at the cursor into the current message.
// `last_piece` as above: after its last byte the inflater gets the
// stripped sync tail.
int inflate_payload(tws_conn *conn, tws_flow *flow, tws_ptr *ptr, uint64_t take,
                    bool last_piece)
{
    const bool masked = flow->frame_flags & TWS_FRAME_MASKED;
    const bool in_place = conn->options.flags & TWS_FLAG_UNMASK_IN_PLACE;
    uint8_t pos = flow->mask_pos;
    if (take == 0)  // an empty last frame still ends the compressed message
        return last_piece ? tws_ext_deflate_decode_final(flow, nullptr, 0, 1) : 0;
    while (take > 0) {
        const uint64_t span = min_u64(tws_ptr_span(ptr), take);
        uint8_t *src = tws_ptr_at(ptr);
        const bool final = last_piece && span == take;
        int rc;
        if (!masked) {
            rc = tws_ext_deflate_decode_final(flow, src, span, final);
        } else if (in_place) {
            unmask(src, src, span, flow->mask_key, pos);
            rc = tws_ext_deflate_decode_final(flow, src, span, final);
        } else {
            uint8_t scratch[kUnmaskScratch];
            rc = 0;
            for (uint64_t off = 0; off < span && rc == 0;) {
                const uint64_t k = min_u64(kUnmaskScratch, span - off);
                unmask(scratch, src + off, k, flow->mask_key, static_cast<uint8_t>(pos + off));
                off += k;
                rc = tws_ext_deflate_decode_final(flow, scratch, k, final && off == span);
            }
        }
        if (rc != 0)
            return rc;
        pos = static_cast<uint8_t>((pos + span) & 3);
        tws_ptr_skip(ptr, span);
        take -= span;
    }
    return 0;
}

int payload_step(tws_conn *conn, tws_flow *flow, tws_ptr *ptr)
{
    const uint64_t left = flow->payload_len - flow->payload_consumed;
    const uint64_t take = min_u64(left, static_cast<uint64_t>(ptr->rem));
    if (take == 0 && left > 0)
        return EAGAIN;

    const bool final = (conn->options.flags & TWS_FLAG_STOPPED) || take == left;
    const bool control = flow->frame_flags & TWS_FRAME_CONTROL;
    const bool fin = flow->frame_flags & TWS_FRAME_FIN;
    const uint32_t ignore_bit = control ? TWS_IGNORE_CONTROL : TWS_IGNORE_DATA;
    const bool ignored = (conn->options.ignore & ignore_bit) || flow->callback == nullptr;

    if (ignored) {
        tws_ptr_skip(ptr, take);
    } else {
        int rc;
        if (flow->cur->flags & TWS_MSG_COMPRESSED)
            rc = inflate_payload(conn, flow, ptr, take, final && fin);
        else
            rc = copy_payload(flow, ptr, take, final && fin);
        if (rc != 0) {
            flow->state = TWS_ST_FAILED;
            // A broken deflate stream is a protocol failure of this direction.
            return rc == EINVAL ? EPROTO : rc;
        }
    }
    flow->payload_consumed += take;
    flow->mask_pos = static_cast<uint8_t>((flow->mask_pos + take) & 3);

    if (!final)
        return 0;
    flow->state = TWS_ST_FRAME;
    if (!fin || ignored)
        return 0;

    const tws_msg *m = flow->cur;
    const tws_buffer *b = &m->buf;
    tws_message msg = {};
    msg.len = b->total;
    msg.opcode = m->opcode;
    if (b->chunks != nullptr && b->total > 0) {
        msg.chunks = b->chunks;
        // Inflating may leave a last chunk that got no output.
        msg.count = b->last + (b->chunks[b->last].iov_len > 0 ? 1 : 0);
    }
    return flow->callback(conn, &msg, conn->options.user_data, flow->direction);
}

int lp_frame_start(tws_conn *conn, tws_flow *flow, tws_ptr *ptr)
{
    if (ptr->rem < 1)
        return EAGAIN;
    tws_ptr_skip(ptr, 1);  // the flag byte
    flow->data.buf.total_limit = conn->options.limit;
    tws_buffer_reinit(&flow->data.buf);
    flow->frame_flags = TWS_FRAME_FIN;
    flow->frame_opcode = 0;
    flow->mask_pos = 0;
    flow->data.opcode = 0;
    flow->data.flags = 0;
    flow->cur = &flow->data;
    flow->state = TWS_ST_LENGTH;
    return 0;
}

int lp_length(tws_flow *flow, tws_ptr *ptr)
{
    uint8_t h[4];
    if (!take_unit(ptr, h, 4))
        return EAGAIN;
    flow->payload_len =
        (uint64_t{h[0]} << 24) | (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
    flow->payload_consumed = 0;
    flow->state = TWS_ST_PAYLOAD;
    return 0;
}

// One step of the direction's state machine; states 3 to 5 belong to
// websocket frames only.
int step(tws_conn *conn, tws_flow *flow, tws_ptr *ptr, bool prefixed)
{
    switch (flow->state) {
    case TWS_ST_FRAME:
        return prefixed ? lp_frame_start(conn, flow, ptr) : ws_frame_start(conn, flow, ptr);
    case TWS_ST_LENGTH:
        return prefixed ? lp_length(flow, ptr) : ws_length(flow, ptr);
    case TWS_ST_MASK:
        if (!prefixed)
            return ws_mask(flow, ptr);
        break;
    case TWS_ST_EXT:  // extensions that act on frame headers would go here
        if (!prefixed) {
            flow->state = TWS_ST_CHECK;
            return 0;
        }
        break;
    case TWS_ST_CHECK:
        if (!prefixed)
            return ws_check(flow);
        break;
    case TWS_ST_PAYLOAD:
        return payload_step(conn, flow, ptr);
    case TWS_ST_FAILED:
        return EPROTO;
    default:
        break;
    }
    return EINVAL;
}

}  // namespace

extern "C" {

QUIVEN_EXPORT void tws_flow_init(tws_flow *flow, tws_flow *peer, int direction)
{
    memset(flow, 0, sizeof(*flow));
    flow->peer = peer;
    flow->state = TWS_ST_FRAME;
    tws_buffer_init(&flow->data.buf, -1);
    tws_buffer_init(&flow->control.buf, TWS_CONTROL_LIMIT);
    flow->cur = &flow->data;
    flow->direction = static_cast<uint8_t>(direction);
}

QUIVEN_EXPORT void tws_flow_deinit(tws_flow *flow)
{
    tws_buffer_reinit(&flow->data.buf);
    tws_buffer_reinit(&flow->control.buf);
}

QUIVEN_EXPORT tws_conn *tws_conn_create(void)
{
    auto *conn = static_cast<tws_conn *>(tws_zalloc(sizeof(tws_conn)));
    if (conn == nullptr)
        return nullptr;
    conn->options.kind = TWS_KIND_WEBSOCKET0;
    conn->options.limit = -1;
    conn->options.ignore = UINT32_MAX;
    conn->options.flags = 0;
    tws_exts_init(conn);
    tws_flow_init(&conn->flows[0], &conn->flows[1], 1);
    tws_flow_init(&conn->flows[1], &conn->flows[0], 0);
    return conn;
}

QUIVEN_EXPORT int tws_conn_destroy(tws_conn *conn)
{
    if (conn == nullptr)
        return 0;
    tws_flow_deinit(&conn->flows[0]);
    tws_flow_deinit(&conn->flows[1]);
    tws_exts_deinit(conn);
    tws_free(conn);
    return 0;
}

QUIVEN_EXPORT int tws_options_get(tws_conn *conn, tws_options *out)
{
    if (conn == nullptr || out == nullptr)
        return EINVAL;
    *out = conn->options;
    return 0;
}

QUIVEN_EXPORT int tws_options_set(tws_conn *conn, const tws_options *options)
{
    if (conn == nullptr || options == nullptr)
        return EINVAL;
    conn->options = *options;
    conn->flows[0].callback = options->callback1;
    conn->flows[1].callback = options->callback0;
    return 0;
}

QUIVEN_EXPORT int tws_start(tws_conn *conn)
{
    if (conn == nullptr)
        return EINVAL;
    return tws_exts_start(conn);
}

QUIVEN_EXPORT int tws_stop(tws_conn *conn)
{
    if (conn != nullptr)
        conn->options.flags |= TWS_FLAG_STOPPED;
    return 0;
}

QUIVEN_EXPORT int tws_read2(tws_conn *conn, const struct iovec *iov, int iovcnt, int direction,
                            size_t *consumed)
{
    if (consumed != nullptr)
        *consumed = 0;
    if (conn == nullptr || (direction != 0 && direction != 1) || iovcnt < 0)
        return EINVAL;
    tws_ptr ptr;
    if (tws_ptr_get(&ptr, iov, static_cast<uint32_t>(iovcnt), 0) != 0)
        return EINVAL;

    tws_flow *flow = flow_of(conn, direction);
    const bool prefixed = conn->options.kind == TWS_KIND_LENGTH_PREFIXED;
    const int64_t start = ptr.rem;
    int rc;
    do {
        rc = step(conn, flow, &ptr, prefixed);
    } while (rc == 0);

    const int64_t used = start - ptr.rem;
    TWS_CHECK(used >= 0);
    if (rc == EAGAIN && used > 0)
        rc = 0;
    if (consumed != nullptr)
        *consumed = static_cast<size_t>(used);
    return rc;
}

QUIVEN_EXPORT ssize_t tws_read(tws_conn *conn, const struct iovec *iov, int iovcnt,
                               int direction)
{
    size_t consumed = 0;
    int rc = tws_read2(conn, iov, iovcnt, direction, &consumed);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return static_cast<ssize_t>(consumed);
}

}  // extern "C"
