/*
 * jorvane_stream_core.h: the bytes of one direction of an analysed stream
 * into its message framing (tws).  A read of the framing consumes only
 * whole header units; what it leaves must come again with the bytes that
 * follow.  nginx's relay of an upgraded connection cannot hold such bytes
 * back (its buffer is not compacted), so the last unfinished header of a
 * direction is kept here and put in front of the next bytes.
 */
#ifndef JORVANE_STREAM_CORE_H
#define JORVANE_STREAM_CORE_H

#include <cstddef>
#include <cstdint>

#include "tws.h"

/* Bytes of a frame header a read may leave for the next one (a websocket
 * header is at most 14 bytes, a length prefix 5). */
#define JORVANE_STREAM_CARRY 32

/* A message callback's result that holds the stream (the message waits
 * for its verdict). */
#define JORVANE_STREAM_DELAYED 16
/* The framing left more than the carry can keep. */
#define JORVANE_STREAM_OVERFLOW 75

struct jorvane_stream_carry {
    size_t len;
    uint8_t bytes[JORVANE_STREAM_CARRY];
};

/*
 * Reads len bytes of a direction after the carried ones.  The result is
 * that of tws_read2, or JORVANE_STREAM_OVERFLOW.  On 0 and 11 every new
 * byte is taken (*taken = len) and the unconsumed tail is carried; on
 * JORVANE_STREAM_DELAYED *taken is the number of new bytes up to the
 * delayed message's end (the rest must come again) and nothing is carried.
 */
int jorvane_stream_read(tws_conn *conn, jorvane_stream_carry *carry, const uint8_t *bytes, size_t len,
                        int direction, size_t *taken);

#endif /* JORVANE_STREAM_CORE_H */
