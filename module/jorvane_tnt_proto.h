/*
 * jorvane_tnt_proto.h: the bytes of the store protocol's client side
 * as functions of bytes, free of nginx: the call templates,
 * the frame head of a batch, the string headers of its payloads, which
 * queued messages make the next frame, and the reply decoder.
 *
 * A frame is: length (MessagePack unsigned) + template of its kind + tuple
 * header + for each message its string header (kind 0) and its payload.
 *   kind 0  "jorvane.add_request"         tuple [ str(request) ]
 *   kind 1  "jorvane.blocked_stat.merge"  tuple [ [record, ...] ]
 */
#ifndef JORVANE_TNT_PROTO_H
#define JORVANE_TNT_PROTO_H

#include <cstddef>
#include <cstdint>

enum jorvane_tnt_kind : unsigned {
    JORVANE_TNT_ADD_REQUEST = 0,
    JORVANE_TNT_BLOCKED_STAT_MERGE = 1,
};

/* A merge frame carries at most this many records (the bound). */
constexpr size_t kJorvaneTntMergeMax = 1000;
/* Room for a frame head: length (9) + template (128) + tuple header (6). */
constexpr size_t kJorvaneTntHeadMax = 9 + 128 + 6;

/* The call template of a kind: the header map {0: 6, 1: 0}, the body map
 * header of two entries, key 34 with the procedure name, key 33.  Its
 * length (28 or 35), or 0 for an unknown kind. */
size_t jorvane_tnt_template(unsigned kind, const uint8_t **bytes);

/* How many messages from the head of a queue of kinds go into the next
 * frame: 1 for a kind-0 head, the run of consecutive kind-1 messages (at
 * most kJorvaneTntMergeMax) for a kind-1 head, 0 for an empty queue. */
size_t jorvane_tnt_batch_count(const unsigned *kinds, size_t n);

/* The MessagePack string header of a kind-0 payload of len bytes into out
 * (at least 5 bytes); its size. */
size_t jorvane_tnt_str_header(uint64_t len, uint8_t *out);

/* The frame head of a batch of n messages of one kind with these payload
 * lengths into out (kJorvaneTntHeadMax bytes): length, template, tuple
 * header.  Its size, or 0 for an unknown kind or an empty batch. */
size_t jorvane_tnt_frame_head(unsigned kind, const uint64_t *lens, size_t n, uint8_t *out);

/* Reply framing. */
enum jorvane_tnt_reply_rc {
    JORVANE_TNT_REPLY_OK = 0,
    JORVANE_TNT_REPLY_MORE = 1,     /* more bytes are needed */
    JORVANE_TNT_REPLY_TYPE = -1,    /* first byte not an unsigned integer: "header error" */
    JORVANE_TNT_REPLY_BAD = -2,     /* "tarantool bad response" */
};

/* The length prefix of a reply from its first bytes: only 0xCE + 4 bytes
 * and 0xCF + 8 bytes are accepted.  OK with *prefix (5 or 9) and *length;
 * MORE while the prefix is incomplete; TYPE for a first byte that is not
 * an unsigned integer (*type gets the byte); BAD for a fixint, 0xCC or
 * 0xCD length (after its length bytes: MORE until they are there). */
int jorvane_tnt_reply_length(const uint8_t *p, size_t have, size_t *prefix, uint64_t *length,
                             unsigned *type);

/* Decodes a reply packet of n bytes (without its length prefix): a header
 * map with unsigned keys (keys 0 and 1 unsigned values), a body map with
 * unsigned keys (48 an array, 49 a string: the error text).  OK with
 * *error / *error_len set (null / 0 without an error), or BAD.  Never
 * reads past the n bytes. */
int jorvane_tnt_reply_decode(const uint8_t *p, size_t n, const char **error, size_t *error_len);

#endif /* JORVANE_TNT_PROTO_H */
