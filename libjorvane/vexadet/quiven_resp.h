// The response analysis ("response", log facilities "metric.resp" and
// "metric.token"): response tokens and stamps over the (decoded) response
// body, the full-response decision, the Content-Encoding decoders and the
// HTML recognition by content type.
//
//   handle:  quiven_resp_ctx { response-token context, HTML settings }
//   flow:    quiven_resp_flow_ctx { token state, HTML state, look-ahead }
//   request: rsp_tokens (quiven_rsp_token_match *), rsp_entry (decoded body)
//
// Response-token analysis of one response (quiven_resp_tokens_process):
//
//   chunk -> window (recent body bytes, body positions) -> tokenizer with a
//   carry of the last h-1 bytes -> footsteps (the last one stays open until
//   the next token differs) -> strict stamps over the closed footsteps ->
//   results (at most 64 a flow) -> matches with excerpts that complete once
//   64 bytes past the stamp have arrived or the body ends
//
// Positions are body positions, so the matches and their excerpts are the
// same in every chunking of the body.
#ifndef QUIVEN_RESP_H
#define QUIVEN_RESP_H

#include <cstddef>
#include <cstdint>

#include "main/quiven_flow_int.h"
#include "main/quiven_main.h"
#include "marsh/quiven_marsh_int.h"
#include "tsdb/ts_lom.h"
#include "vexadet/quiven_token.h"

// Bytes of context an excerpt takes on each side of its stamp.
constexpr uint64_t QUIVEN_RESP_EXCERPT_SIDE = 64;
// Results one flow keeps at most.
constexpr uint32_t QUIVEN_RESP_RESULTS = 64;
// Footsteps the per-flow footstep array starts with.
constexpr uint32_t QUIVEN_RESP_FOOTSTEPS = 8192;
// Bytes of the body the window keeps behind the scan: a stamp that began
// further back gets its excerpt from the window's first byte.
constexpr uint64_t QUIVEN_RESP_WINDOW = 65536;
// Bytes of a deflate body held back before the decoder is chosen.
constexpr uint64_t QUIVEN_RESP_LOOKAHEAD = 512;

// quiven_http_req::flags: the Content-Type matched an HTML content-type
// expression.
#define QUIVEN_REQ_HTML_RESPONSE 0x04

// Bits of the disabled-response-parsers mask.
constexpr uint64_t QUIVEN_RESP_OFF_GZIP = 0x1;
constexpr uint64_t QUIVEN_RESP_OFF_HTML = 0x2;
constexpr uint64_t QUIVEN_RESP_OFF_DEFLATE = 0x4;
constexpr uint64_t QUIVEN_RESP_OFF_BROTLI = 0x8;
constexpr uint64_t QUIVEN_RESP_OFF_DECODERS = 0xd;
constexpr uint64_t QUIVEN_RESP_OFF_ALL = UINT64_C(1) << 63;

// One piece of a chunk chain handed to the token analysis.
struct quiven_resp_piece {
    const char *data;
    uint64_t len;
    bool last;
};

// A closed or open response footstep (body positions).
struct quiven_resp_footstep {
    uint64_t start;
    uint64_t len;
    int32_t token;
    int32_t index;
};

// A match whose excerpt still waits for bytes past its stamp.
struct quiven_resp_pending {
    quiven_rsp_token_match *match;
    uint64_t from;  // body position of the excerpt's first byte
    uint64_t to;    // body position just after its last byte (wanted)
};

// The per-flow response-token state.
struct quiven_resp_token_state {
    // The window: body bytes [win_base, win_base + win_len).
    char *win;
    uint64_t win_len;
    uint64_t win_cap;
    uint64_t win_base;
    uint64_t scan;      // body position the tokenizer resumes at (start of the carry)
    uint64_t body_len;  // body bytes seen
    quiven_resp_footstep open;  // token -1: none
    quiven_resp_footstep *steps;  // closed footsteps not yet matched from
    uint32_t step_count;
    uint32_t step_cap;
    uint32_t results;  // results of the flow
    quiven_resp_pending pending[QUIVEN_RESP_RESULTS];
    uint32_t pending_count;
    bool ended;  // the body's last piece was seen
};

quiven_resp_token_state *quiven_resp_token_state_alloc(const quiven_env *env);
void quiven_resp_token_state_free(quiven_mem_handle *mem, quiven_resp_token_state *state);
// Builds the response-token context from the general rule database's
// HEUR_TOKEN_RESPONSE and HEUR_STAMP_RESPONSE records into *slot (null
// when the handle has no general rule database).  0 or -1.
int quiven_resp_token_init(quiven_token_state **slot, quiven_handle *handle,
                           quiven_shm_loader *loader, jlog *log);
// Analyses the pieces in order, appending matches to the vector.  A null
// context or one without groups: 0.  0 or -1.
int quiven_resp_tokens_process(const quiven_env *env, quiven_resp_token_state *state,
                               const quiven_token_state *ctx, const quiven_resp_piece *pieces,
                               size_t count, quiven_vector *matches);
// Completes the excerpts still waiting with the bytes the window holds.
void quiven_resp_tokens_flush(quiven_resp_token_state *state);

// ---- the module ---------------------------------------------------------------------

struct quiven_resp_ctx {
    quiven_token_state *tokens;  // null: no response tokens
    void *html;                  // HTML response settings, null: none
};

struct quiven_resp_flow_ctx {
    uint8_t flags;  // QUIVEN_RESP_FLOW_*
    quiven_resp_token_state *tokens;
    void *html;  // HTML flow state
    char lookahead[QUIVEN_RESP_LOOKAHEAD];
    uint64_t lookahead_len;
    // The full-response decision of the flow's request.
    uint8_t full_read;
    uint8_t full_on;
    uint8_t headers_rules;
    uint8_t body_rules;
    uint64_t counted;
    quiven_ts_response_conds conds;
    uint64_t disabled_mask;
    quiven_subentry *decoder;  // the chosen decoder of the decoded-body entry
};
#define QUIVEN_RESP_FLOW_HTML_OFF 0x01
#define QUIVEN_RESP_FLOW_LOOKAHEAD 0x02
// The decoder rejected the body: the rest of it is not read (so what is
// found does not depend on where the body was cut).
#define QUIVEN_RESP_FLOW_REJECTED 0x04

extern quiven_module quiven_module_response;

quiven_resp_flow_ctx *quiven_resp_flow_ctx_get(const quiven_flow *flow);
const quiven_resp_ctx *quiven_resp_ctx_get(const quiven_handle *handle);

// ---- the HTML response analysis (vexadet/quiven_resp_html.cpp) ----------------------

// Builds the HTML response settings from the general rule database (null
// when it holds none).  0 or -1.
int quiven_resp_html_init(void **settings, quiven_handle *handle, quiven_shm_loader *loader,
                          jlog *log);
void quiven_resp_html_free(quiven_mem_handle *mem, void *settings);
// Analyses a chunk of an HTML response body (pieces of the decoded body).
// 0 or -1.
int quiven_resp_html_process(quiven_flow *flow, quiven_resp_flow_ctx *fctx, const void *settings,
                             const quiven_resp_piece *pieces, size_t count);
void quiven_resp_html_flow_free(const quiven_env *env, void *state);

#endif  // QUIVEN_RESP_H
