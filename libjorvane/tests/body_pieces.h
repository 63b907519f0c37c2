// Requests for the entry-metric tests: a handle owner, and a request
// body handed to a flow in pieces of a given size (the last one marked),
// each piece run.
#ifndef JV_TESTS_BODY_PIECES_H
#define JV_TESTS_BODY_PIECES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "main/quiven_flow_int.h"
#include "main/quiven_handle.h"

struct HandleFree {
    jlog *log;
    void operator()(quiven_handle *h) const { quiven_handle_unref(h, log); }
};
using HandlePtr = std::unique_ptr<quiven_handle, HandleFree>;

// The body entry of req after the body went through the flow in pieces.
inline quiven_entry *body_in_pieces(quiven_flow *flow, quiven_http_req *req, const std::string &body,
                                    size_t piece)
{
    quiven_entry *b = quiven_http_entry_prepare(req, QUIVEN_PART_BODY);
    for (size_t off = 0; off < body.size(); off += piece) {
        const size_t n = std::min(piece, body.size() - off);
        const bool last = off + n == body.size();
        EXPECT_EQ(quiven_entry_buf_add(flow, b, body.data() + off, n,
                                       QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0)),
                  QUIVEN_RC_OK);
        EXPECT_NE(quiven_flow_do(flow, b), QUIVEN_RC_FAIL) << quiven_get_last_error_message();
    }
    return b;
}

#endif  // JV_TESTS_BODY_PIECES_H
