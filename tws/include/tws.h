/*
 * tws.h: message framing of upgraded streams.
 *
 * A tws connection turns the raw bytes of a long-lived stream into whole
 * messages, separately for each of its two directions, so that every
 * message can be analysed on its own.  Two framings are understood:
 *
 *   - websocket frames: 2 to 14 header bytes, masking, fragmented
 *     messages, interleaved control frames, and the permessage-deflate
 *     extension (raw deflate with context takeover, the 00 00 FF FF tail
 *     of every message stripped by the sender);
 *   - length-prefixed messages: one flag byte, a 4-byte big-endian length,
 *     the message.
 *
 * Input arrives as iovec arrays in pieces of any size.  A read consumes
 * only whole header units; what it did not consume must be presented again
 * with the bytes that follow.  Payload is copied into the direction's own
 * chunks (at most `limit` bytes of a data message, 256 of a control
 * message; the rest is dropped), and a finished message is handed to the
 * direction's callback as a list of chunks.
 *
 * Results are 0 or an errno value:
 *   11 EAGAIN  more input is needed and nothing was consumed
 *   12 ENOMEM  an allocation failed (the direction is failed from then on)
 *   22 EINVAL  a control frame without FIN or longer than 125 bytes, a new
 *              data opcode while a fragmented message is in progress, an
 *              8-byte length with its top bit set, zlib refusing to start
 *   71 EPROTO  the direction failed earlier (a bad length, a failed
 *              inflate, a failed allocation), or a malformed extension
 *              header
 *   any other  what a message callback returned
 *
 * A connection and everything reached from it belongs to one thread.  The
 * two directions may be read in any order, never at the same time.
 *
 * The records below are laid out in the order the framing state needs;
 * callers fill `tws_options` and read `tws_message`, and may embed the
 * building blocks (`tws_ptr`, `tws_buffer`) in their own code.
 */
#ifndef TWS_H
#define TWS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <zlib.h>

#include "quiven_export.h"

QUIVEN_EXTERN_C_BEGIN

/* ---- options ----------------------------------------------------------- */

enum tws_kind {
    TWS_KIND_WEBSOCKET0 = 0, /* 0 and 1 both mean websocket frames */
    TWS_KIND_WEBSOCKET = 1,
    TWS_KIND_LENGTH_PREFIXED = 2,
};

/* tws_options.ignore bits */
#define TWS_IGNORE_CONTROL 0x1u /* control frames: neither kept nor delivered */
#define TWS_IGNORE_DATA 0x2u    /* data messages: neither kept nor delivered */

/* tws_options.flags bits */
#define TWS_FLAG_UNMASK_IN_PLACE 0x1u /* compressed payload may be unmasked in the
                                         caller's input buffers */
#define TWS_FLAG_STOPPED 0x2u         /* set by tws_stop */

/* Largest control-frame payload kept (the protocol allows 125). */
#define TWS_CONTROL_LIMIT 256

typedef struct tws_conn tws_conn;

/* One finished message.  The chunks belong to the direction and stay
 * valid until the next message of that direction begins or the connection
 * is destroyed.  A message without bytes has len 0, chunks NULL, count 0. */
typedef struct tws_message {
    uint64_t len;         /* total bytes over all chunks */
    struct iovec *chunks; /* iov_len is the used length of each chunk */
    uint32_t count;
    uint8_t opcode; /* websocket opcode of the first frame; 0 for
                       length-prefixed messages */
} tws_message;

/*
 * Message callback, called with the direction number (0 or 1).  0 goes on
 * reading; any other value stops the read and becomes its result.  The
 * bytes of the delivered message are counted as consumed.
 */
typedef int (*tws_message_cb)(tws_conn *conn, const tws_message *msg, void *user_data,
                              int direction);

typedef struct tws_options {
    uint32_t kind;             /* enum tws_kind; 0 after tws_conn_create */
    tws_message_cb callback1;  /* direction 1 */
    tws_message_cb callback0;  /* direction 0 */
    void *user_data;           /* handed to both callbacks */
    int64_t limit;             /* bytes kept of one data message; negative:
                                  no limit (-1 after tws_conn_create) */
    uint32_t ignore;           /* TWS_IGNORE_* (all bits after create) */
    uint32_t flags;            /* TWS_FLAG_* (0 after create) */
} tws_options;

/* ---- building blocks ----------------------------------------------------- */

/* Read cursor over an iovec array.  Invariant: when rem > 0, cur_iov names
 * a range with bytes left at off; when rem is 0, cur_iov == iovcnt. */
typedef struct tws_ptr {
    const struct iovec *iov;
    int64_t rem;     /* bytes left */
    uint64_t off;    /* offset in iov[cur_iov] */
    uint32_t iovcnt;
    uint32_t cur_iov;
} tws_ptr;

/* Chunk list.  Every chunk but the last is full; the last one holds
 * chunks[last].iov_len of last_size bytes.  chunks is NULL while the list
 * is empty.  Invariant: total never exceeds a non-negative total_limit,
 * and neither does the sum of the chunk sizes. */
typedef struct tws_buffer {
    struct iovec *chunks;
    uint32_t last;     /* index of the last chunk */
    uint32_t capacity; /* entries of chunks: 2 at first, doubled when full */
    uint64_t last_size;
    uint64_t total;      /* bytes written */
    int64_t total_limit; /* negative: no limit */
} tws_buffer;

/* tws_buffer_try_alloc__ flags */
#define TWS_ALLOC_EXACT 0x1u

/* Message record of a direction. */
typedef struct tws_msg {
    uint32_t in_progress; /* 1 while a fragmented message awaits its last frame */
    uint8_t opcode;
    uint8_t flags; /* TWS_MSG_COMPRESSED */
    tws_buffer buf;
} tws_msg;

#define TWS_MSG_COMPRESSED 0x1u

/* tws_flow.state */
enum tws_state {
    TWS_ST_FRAME = 0,
    TWS_ST_FAILED = 1,
    TWS_ST_LENGTH = 2,
    TWS_ST_MASK = 3,
    TWS_ST_EXT = 4,
    TWS_ST_CHECK = 5,
    TWS_ST_PAYLOAD = 6,
};

/* tws_flow.frame_flags */
#define TWS_FRAME_FIN 0x80u
#define TWS_FRAME_RSV1 0x40u
#define TWS_FRAME_RSV2 0x20u
#define TWS_FRAME_RSV3 0x10u
#define TWS_FRAME_MASKED 0x08u
#define TWS_FRAME_CONTROL 0x04u

/* State of one direction. */
typedef struct tws_flow {
    struct tws_flow *peer;
    uint32_t state; /* enum tws_state */
    uint8_t mask_key[4];
    uint64_t payload_len;
    uint64_t payload_consumed;
    uint8_t frame_flags;
    uint8_t frame_opcode;
    uint8_t mask_pos; /* mask byte of the next payload byte, modulo 4 */
    tws_msg data;
    tws_msg control;
    tws_msg *cur; /* &data or &control */
    z_stream inflate;
    uint8_t inflate_ready;
    tws_message_cb callback;
    uint8_t direction;
} tws_flow;

/* A parameter of an extension offer, pointing into the header text. */
typedef struct tws_ext_param {
    const char *name;
    const char *value; /* NULL when the parameter has no value */
    uint32_t name_len;
    uint32_t value_len;
} tws_ext_param;

#define TWS_EXT_PARAMS_MAX 10
#define TWS_EXT_DEFLATE 0u

typedef struct tws_ext {
    uint32_t id; /* TWS_EXT_DEFLATE */
    const char *name;
    uint32_t name_len;
    int (*start)(tws_conn *conn, struct tws_ext *ext);
    void (*stop)(tws_conn *conn, struct tws_ext *ext);
} tws_ext;

struct tws_conn {
    tws_options options;
    tws_ext ext; /* one extension at most */
    uint32_t ext_count;
    tws_flow flows[2]; /* [0]: direction 1, [1]: direction 0 */
};

/* ---- connection ---------------------------------------------------------- */

/* A new connection with the default options, both directions initialised
 * and no extension; NULL when memory is short. */
QUIVEN_EXPORT tws_conn *tws_conn_create(void);
/* Frees both directions' chunks, stops the extension and frees conn
 * (NULL allowed).  Returns 0. */
QUIVEN_EXPORT int tws_conn_destroy(tws_conn *conn);

/* Copy the whole options record out of / into the connection; set also
 * hands the callbacks to their directions.  0, or 22 for NULL arguments. */
QUIVEN_EXPORT int tws_options_get(tws_conn *conn, tws_options *out);
QUIVEN_EXPORT int tws_options_set(tws_conn *conn, const tws_options *options);

/*
 * Reads a Sec-WebSocket-Extensions value (len < 0: NUL-terminated) and
 * loads the extensions it recognises ("permessage-deflate").  0, 71 for a
 * malformed value, or an errno code from loading.
 */
QUIVEN_EXPORT int tws_extensions_set(tws_conn *conn, const char *text, ssize_t len);
/* Starts the loaded extension: 0, or 22 when zlib cannot start. */
QUIVEN_EXPORT int tws_start(tws_conn *conn);
/* From now on every piece of payload ends its frame, so that a last frame
 * cut short is delivered with what arrived.  Returns 0. */
QUIVEN_EXPORT int tws_stop(tws_conn *conn);

/*
 * Parses the input of one direction (0 or 1), delivering finished
 * messages.  *consumed (may be NULL) gets the number of input bytes taken;
 * the rest must be presented again with more input.  Returns 0 (11 becomes
 * 0 when at least one byte was consumed), 11, or a code of the list above.
 */
QUIVEN_EXPORT int tws_read2(tws_conn *conn, const struct iovec *iov, int iovcnt, int direction,
                            size_t *consumed);
/* The same, returning the consumed count, or -1 with errno set to the code. */
QUIVEN_EXPORT ssize_t tws_read(tws_conn *conn, const struct iovec *iov, int iovcnt,
                               int direction);

/* ---- building blocks ----------------------------------------------------- */

/* Sets a direction up (empty buffers, data limit -1, control limit 256,
 * state 0) / frees its chunks.  deinit leaves the inflate stream alone. */
QUIVEN_EXPORT void tws_flow_init(tws_flow *flow, tws_flow *peer, int direction);
QUIVEN_EXPORT void tws_flow_deinit(tws_flow *flow);

/* Empties a chunk list: init sets it up with a limit; reinit frees every
 * chunk and the array and keeps the limit. */
QUIVEN_EXPORT void tws_buffer_init(tws_buffer *buf, int64_t total_limit);
QUIVEN_EXPORT void tws_buffer_reinit(tws_buffer *buf);

/*
 * Appends a zero-filled chunk for up to `wanted` bytes.  With a limit the
 * room is total_limit - total: a larger wanted size is cut to it, and when
 * the room is below `minimum` (or wanted is 0) nothing is granted.  Chunk
 * size: wanted with TWS_ALLOC_EXACT; for the first chunk wanted rounded
 * down to 4096 plus 4096; for a later chunk the whole room (with a limit)
 * or at least wanted (without); always cut to the room.  *granted gets
 * min(chunk size, wanted), 0 when nothing was appended.  0 or 12.
 */
QUIVEN_EXPORT int tws_buffer_try_alloc__(tws_buffer *buf, uint64_t wanted, uint64_t minimum,
                                         uint32_t flags, uint64_t *granted);

/* Sets a cursor on iov and moves it forward by skip bytes.  0, or 22 when
 * iov holds fewer than skip bytes or more than INT64_MAX. */
QUIVEN_EXPORT int tws_ptr_get(tws_ptr *ptr, const struct iovec *iov, uint32_t iovcnt,
                              uint64_t skip);
/* Copies n bytes at the cursor, across ranges, into dst and stores the
 * advanced cursor in *next (may be ptr itself).  0, or 22 when fewer than
 * n bytes are left (nothing is copied then). */
QUIVEN_EXPORT int tws_ptr_memcpy(const tws_ptr *ptr, void *dst, uint64_t n, tws_ptr *next);

/* The extension slot. */
QUIVEN_EXPORT void tws_exts_init(tws_conn *conn);
QUIVEN_EXPORT int tws_exts_start(tws_conn *conn);
QUIVEN_EXPORT void tws_exts_deinit(tws_conn *conn);
/* The loaded extension with identifier id, or NULL. */
QUIVEN_EXPORT tws_ext *tws_ext_find(tws_conn *conn, uint32_t id);
/* Takes the slot (zeroed); NULL with errno ENOMEM when it is taken. */
QUIVEN_EXPORT tws_ext *tws_ext_add(tws_conn *conn);

/* Loads permessage-deflate (nothing when loaded already); the offer's
 * parameters change nothing.  0 or 12. */
QUIVEN_EXPORT int tws_ext_deflate_cfgload(tws_conn *conn, const tws_ext_param *params,
                                          uint32_t count);
/*
 * Inflates len bytes of a compressed message of this direction into its
 * current message's chunks (output beyond the limit is dropped, the stream
 * stays in step).  final: this is the message's last input; the stripped
 * 00 00 FF FF tail is fed after it.  0, 12, or 22 when inflating fails.
 */
QUIVEN_EXPORT int tws_ext_deflate_decode_final(tws_flow *flow, const uint8_t *in, size_t len,
                                               int final);

QUIVEN_EXTERN_C_END

#endif /* TWS_H */
