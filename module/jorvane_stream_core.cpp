// The carry of unfinished frame headers between the reads of a stream
// direction (jorvane_stream_core.h).
#include "jorvane_stream_core.h"

#include <cstring>

namespace {

// Hands the framing the carried bytes and the new ones as one two-part read, then keeps what it
// left unconsumed as the carry of the next call.
constexpr int kGoOn = 0;
constexpr int kAgain = 11;

}  // namespace

int jorvane_stream_read(tws_conn *conn, jorvane_stream_carry *carry, const uint8_t *bytes, size_t len,
                        int direction, size_t *taken)
{
    *taken = 0;
    struct iovec iov[2] = {{carry->bytes, carry->len}, {const_cast<uint8_t *>(bytes), len}};
    const size_t total = carry->len + len;
    size_t used = 0;
    const int rc = tws_read2(conn, iov, 2, direction, &used);
    if (rc == JORVANE_STREAM_DELAYED) {
        *taken = used > carry->len ? used - carry->len : 0;
        carry->len = 0;
        return rc;
    }
    if (rc != kGoOn && rc != kAgain) return rc;
    const size_t left = total - used;
    if (left > JORVANE_STREAM_CARRY) return JORVANE_STREAM_OVERFLOW;
    // Gathered apart because the tail may come partly from the carry it replaces. With 3 carried,
    // 10 new and 11 used bytes, left is 2 and at runs over 11 and 12, which are bytes[8] and
    // bytes[9].
    uint8_t tail[JORVANE_STREAM_CARRY];
    for (size_t i = 0; i < left; i++) {
        const size_t at = used + i;
        tail[i] = at < carry->len ? carry->bytes[at] : bytes[at - carry->len];
    }
    std::memcpy(carry->bytes, tail, left);
    carry->len = left;
    *taken = len;
    return rc;
}
