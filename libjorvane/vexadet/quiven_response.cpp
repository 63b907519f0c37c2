// The response analysis module "response" (see quiven_resp.h): its record,
// init and free, the per-flow context, the full-response decision, the
// response-header and response-body calls and the end-of-body walk that
// turns the first enabled infoleak match into an attack.
//
// A body chunk:
//
//   full-response decision (sampling draw, size limit) -> body callback
//   (response-body part of the request tree) -> decoded-body entry
//   (gzip / deflate+zlib / br decoders, deflate held back 512 bytes until
//   the decoder is chosen) -> response tokens, HTML analysis -> at the end
//   of the body: disabled bits and the infoleak attack

#include <cmath>
#include <cstring>

#include "core/quiven_vector.h"
#include "main/parsers/decompress.h"
#include "main/parsers/parsers_common.h"
#include "main/quiven_attacks.h"
#include "main/quiven_handle.h"
#include "main/quiven_mem_owned.h"
#include "main/quiven_point_types.h"
#include "main/quiven_run_hooks.h"
#include "orvex.h"
#include "quiven_flow.h"
#include "quiven_flow_tag.h"
#include "quiven_response.h"
#include "quiven_utils.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "vexadet/quiven_resp.h"

namespace {

// Takes an HTTP response as header calls followed by body chunks and searches it for tokens and
// HTML findings, while also feeding it to the request's rules. What the headers establish is kept
// for the body: a content encoding leaves a prepared decoding entry on the request, and a matching
// content type sets the HTML flag, so headers have to be handed in before the body they describe.
// The per-flow context carries the decoder choice, held-back bytes, size count and token state
// from one chunk to the next, while the handle's context supplies the shared tables. Matches
// gather on the request until the chunk marked last has them judged, and stay there until the
// request's response data is destroyed.
constexpr char kFacility[] = "metric.resp";

// Flow response marks (shifted into quiven_flow::mode).
constexpr uint8_t kMarkResponse = 0x1;
// Each guard passes kMarkResponse together with either this bit or the body bit, so the flow's
// mode tells which part of the response is being worked on.
constexpr uint8_t kMarkHeaders = 0x2;
constexpr uint8_t kMarkBody = 0x4;

// Point type of a response header's value.
constexpr uint32_t kPtResponseHeaders = 51;

// Flags of quiven_http_resp_body_process_ex.  The copy bit needs nothing
// here: the analysis reads the caller's bytes within the call and keeps
// copies of what it needs later.
constexpr uint32_t kBodyLast = QUIVEN_RESP_BODY_LAST;

// Response header names and their steps.
int content_encoding_step(quiven_http_req *req, quiven_resp_flow_ctx *fctx, const quiven_str *value);
int content_type_step(quiven_http_req *req, quiven_resp_flow_ctx *fctx, const quiven_str *value);

// Scope guard that shows the response phase in the flow's mode while rules or analysis run. The
// destructor does the clearing, so early returns and exceptions cannot leave a stale phase behind.
struct flow_marks {
    quiven_flow *flow;
    flow_marks(quiven_flow *f, uint8_t marks) : flow(f)
    {
        // The old phase bits are masked out before the new ones are put in, and the other bits of
        // the mode stay as they were.
        flow->mode = static_cast<uint8_t>((flow->mode & ~QUIVEN_FM_RESPONSE_PHASE) |
                                          (marks << QUIVEN_FM_RESPONSE_SHIFT));
    }
    // Clears the phase instead of restoring an earlier one, so guards on one flow must not nest:
    // the inner one would wipe the outer one's marks.
    ~flow_marks() { flow->mode &= static_cast<uint8_t>(~QUIVEN_FM_RESPONSE_PHASE); }
    // A copy would clear the marks when it dies, while the original is still in scope.
    flow_marks(const flow_marks &) = delete;
    flow_marks &operator=(const flow_marks &) = delete;
};

// Folds only the ASCII letters of the input, independent of locale; the second argument must
// already be upper case, or it can never match.
bool case_equals(const quiven_str *s, const char *upper)
{
    size_t n = std::strlen(upper);
    // Comparing lengths first keeps the loop inside the value, which therefore needs no
    // terminating zero, and refuses mere prefixes.
    if (s->len != n)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = s->data[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i])
            return false;
    }
    return true;
}

// ---- module and flow contexts ---------------------------------------------------------

void resp_module_free(const quiven_module_env *env, void *data)
{
    // Also used by resp_module_init on a half-built context: the zeroed allocation leaves tables
    // that were not built yet as null, and the token release accepts null.
    auto *ctx = static_cast<quiven_resp_ctx *>(data);
    if (ctx == nullptr)
        return;
    quiven_token_state_release(env->env.mem, ctx->tokens);
    quiven_resp_html_free(env->env.mem, ctx->html);
    quiven_mem_free(env->env.mem, ctx);
}

// Serves both as the module's flow_free hook and as the clean-up of a failed resp_flow_init. The
// members go before the struct that holds their pointers.
void resp_flow_free(const quiven_env *env, void *data)
{
    auto *f = static_cast<quiven_resp_flow_ctx *>(data);
    if (f == nullptr)
        return;
    quiven_resp_token_state_free(env->mem, f->tokens);
    quiven_resp_html_flow_free(env, f->html);
    quiven_mem_free(env->mem, f);
}

// Builds the per-flow context and hangs it on the flow's module slots, where
// quiven_resp_flow_ctx_get finds it. Registered by resp_module_init as a flow init handler.
int resp_flow_init(quiven_flow *flow, quiven_handle *handle)
{
    auto *f = static_cast<quiven_resp_flow_ctx *>(quiven_mem_calloc(&flow->env, 1, sizeof(quiven_resp_flow_ctx)));
    if (f == nullptr) {
        JLOG(flow->env.log, JLOG_ERR, kFacility, "memory allocation error for response module data (flow)");
        return QUIVEN_RC_FAIL;
    }
    f->tokens = quiven_resp_token_state_alloc(&flow->env);
    // Attaching comes last, so until it succeeds the context belongs to this function and has to
    // be freed here.
    if (f->tokens == nullptr ||
        quiven_module_flow_ctx_set(flow->module_ctx, handle->module_count, &flow->env,
                                   &quiven_module_response, f) != 0) {
        resp_flow_free(&flow->env, f);
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

int resp_module_init(quiven_handle *handle, quiven_shm_loader *loader, jlog *log)
{
    const quiven_env env{log, handle->mem};
    // The free function wants the module environment, which adds the handle's heap to the log and
    // memory; it is built up front for the failure path.
    const quiven_module_env menv{env, handle->heap};
    auto *ctx = static_cast<quiven_resp_ctx *>(quiven_mem_calloc(&env, 1, sizeof(quiven_resp_ctx)));
    if (ctx == nullptr) {
        JLOG(log, JLOG_ERR, kFacility, "memory allocation error for response module data");
        return QUIVEN_RC_FAIL;
    }
    // The chain stops at the first failure. The handle is given the context only in the final
    // step, so one free of the partly filled context covers every failure.
    if (quiven_resp_token_init(&ctx->tokens, handle, loader, log) != QUIVEN_RC_OK ||
        quiven_resp_html_init(&ctx->html, handle, loader, log) != QUIVEN_RC_OK ||
        quiven_flow_init_handler_set(handle, resp_flow_init, log) != 0 ||
        quiven_handle_module_data_set(handle, log, &quiven_module_response, ctx) != 0) {
        resp_module_free(&menv, ctx);
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// ---- the full-response decision -----------------------------------------------------------

// Reads the conditions once the flow has a custom ruleset; false without one.
bool settings_read(quiven_flow *flow, quiven_resp_flow_ctx *f)
{
    // full_read holds two bits: 0x1 says the settings below were taken, 0x2 that the sampling draw
    // was made. Once set, later calls reuse the flow's values.
    if (f->full_read)
        return true;
    quiven_http_req *req = flow->req;
    // The rules' conditions and response-part rules (first layout: the
    // defaults and none until a rule set is selected).
    const quiven_rule_reader &rules = quiven_flow_rules(flow);
    const quiven_selected_rules selected = quiven_flow_selected_rules(flow);
    // Nothing is recorded here, so the next header or chunk asks again and a ruleset selected in
    // between still takes effect.
    if (!rules.present(selected))
        return false;
    rules.response_conds(selected, &f->conds);
    f->headers_rules = rules.response_part_has_rules(selected, QUIVEN_PART_RSP_HEADERS);
    f->body_rules = rules.response_part_has_rules(selected, QUIVEN_PART_RSP_BODY);
    // The settings are copied into the request, so the switches changed below and in full_off
    // touch this request alone.
    req->rspfull.settings = *quiven_flow_rspfull_settings_get(flow);
    // The count starts when the settings are read; response bytes handled before a ruleset was
    // present do not use up the size limit.
    f->counted = 0;
    f->full_on = f->conds.enable_parsers;
    f->full_read = 1;
    req->rspfull.decided = 1;
    req->rspfull.settings.resp_analysis = f->full_on;
    // The stream writer exports the response parts of a response taken
    // in full; a response cut at the size limit keeps what was analysed.
    req->rspfull.settings.keep_data = f->full_on;
    return true;
}

enum class keep_parts : bool { no, yes };

// Stops full analysis for the rest of the response. A response that lost the draw, or whose draw
// failed, also gives up its data for export; one that merely outgrew the limit keeps it.
void full_off(quiven_http_req *req, quiven_resp_flow_ctx *f, keep_parts keep)
{
    f->full_on = 0;
    req->rspfull.settings.resp_analysis = 0;
    if (keep == keep_parts::no)
        req->rspfull.settings.keep_data = 0;
}

}  // namespace

quiven_resp_flow_ctx *quiven_resp_flow_ctx_get(const quiven_flow *flow)
{
    // A null flow or one without module contexts gives null, which callers treat as "no response
    // state" and not as an error.
    if (flow == nullptr || flow->module_ctx == nullptr)
        return nullptr;
    return static_cast<quiven_resp_flow_ctx *>(
        quiven_module_ctx_get(flow->module_ctx, flow->handle->module_count, quiven_module_response.index));
}

const quiven_resp_ctx *quiven_resp_ctx_get(const quiven_handle *handle)
{
    return static_cast<const quiven_resp_ctx *>(
        quiven_handle_module_data_get(handle, quiven_module_response.index));
}

// The full-response decision and size accounting for `*len` bytes about to
// be analysed.  0 or -1.
int quiven_http_rspfull_preprocess(quiven_http_req *req, uint64_t *len, uint32_t *flags)
{
    quiven_flow *flow = req->flow;
    quiven_resp_flow_ctx *f = quiven_resp_flow_ctx_get(flow);
    // Without a context, without a ruleset or with full analysis already off, length and flags are
    // left untouched and the caller goes on with the whole input.
    if (f == nullptr || !settings_read(flow, f) || !f->full_on)
        return QUIVEN_RC_OK;
    const double c = f->conds.chance;
    // One draw a request: the first call decides, whatever its length.
    if (!(f->full_read & 0x2)) {
        // Marked before drawing, so a failed draw is not repeated: this call returns the failure,
        // and later ones find full analysis off and succeed.
        f->full_read |= 0x2;
        // A chance of 1 or more, or a negative one, skips the draw and leaves full analysis on.
        if (c >= 0.0 && c < 1.0) {
            uint64_t r = 0;
            if (quiven_utils_data_random_bytes(&r, sizeof r) != 0) {
                JLOG(flow->env.log, JLOG_ERR, kFacility, "can't initialize random data");
                full_off(req, f, keep_parts::no);
                return QUIVEN_RC_FAIL;
            }
            // Scales the 64 random bits to the range 0 to 1. With a chance of 0.25, a draw of 2^63
            // becomes 0.5 and switches full analysis off, while 2^62 becomes exactly 0.25 and
            // leaves it on.
            double x = static_cast<double>(r) * 0x1p-64;
            if (x > c) {
                full_off(req, f, keep_parts::no);
                return QUIVEN_RC_OK;
            }
        }
    }
    const uint64_t limit = f->conds.size_limit;
    const uint64_t n = *len;
    // Comparing with the remaining room avoids an overflowing sum, and the first test keeps the
    // subtraction from wrapping. With a limit of 1000 and 900 counted, a chunk of 300 is cut to
    // 100 and marked last, which brings the count to 1000; a following chunk of 50 gets length 0
    // and turns full analysis off. An empty chunk at the limit still passes the first branch.
    if (f->counted <= limit && n <= limit - f->counted) {
        f->counted += n;
    } else if (f->counted < limit) {
        *len = limit - f->counted;
        // Header calls pass no flags, since there is no body chunk to mark as the last one.
        if (flags != nullptr)
            *flags |= kBodyLast;
        f->counted = limit;
    } else {
        *len = 0;
        full_off(req, f, keep_parts::yes);
    }
    return QUIVEN_RC_OK;
}

namespace {

// ---- tags ----------------------------------------------------------------------------------

int tag_put(quiven_flow *flow, const char *name, const char *bytes, size_t len)
{
    // The const_casts only fit the string type. Key and value are flagged for copying because
    // callers pass stack or scoped buffers that are gone once they return.
    quiven_str k{std::strlen(name), const_cast<char *>(name)}, v{len, const_cast<char *>(bytes)};
    return quiven_flow_tag_upsert(flow, &k, &v, QUIVEN_TAG_COPY_KEY | QUIVEN_TAG_COPY_VALUE);
}

// A MessagePack unsigned integer in its shortest form.
size_t msgpack_uint(uint64_t v, uint8_t *out)
{
    // Values below 128 are their own single byte. Larger ones get a head byte and 1, 2, 4 or 8
    // big-endian bytes: 300 becomes cd 01 2c.
    if (v < 0x80) {
        out[0] = static_cast<uint8_t>(v);
        return 1;
    }
    uint8_t head;
    size_t n;
    if (v <= 0xff) { head = 0xcc; n = 1; }
    else if (v <= 0xffff) { head = 0xcd; n = 2; }
    else if (v <= 0xffffffffu) { head = 0xce; n = 4; }
    else { head = 0xcf; n = 8; }
    out[0] = head;
    // Writes the most significant byte first, whatever the byte order of the machine. The output
    // buffer must have room for 9 bytes, the head and a full 64-bit value.
    for (size_t i = 0; i < n; i++)
        out[1 + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    return 1 + n;
}

// A MessagePack string (fixstr, str 8, str 16, str 32) into a flow-memory
// buffer.
int tag_put_msgpack_str(quiven_flow *flow, const char *name, const quiven_str *value)
{
    const uint64_t n = value->len;
    uint8_t head[5];
    size_t h;
    // The smallest head that fits is used: a 16-byte value such as "application/json" gets the
    // single byte b0, a 300-byte value gets da 01 2c.
    if (n < 32) { head[0] = static_cast<uint8_t>(0xa0 | n); h = 1; }
    else if (n < 256) { head[0] = 0xd9; head[1] = static_cast<uint8_t>(n); h = 2; }
    else if (n <= 0xffff) { head[0] = 0xda; head[1] = static_cast<uint8_t>(n >> 8); head[2] = static_cast<uint8_t>(n); h = 3; }
    else {
        head[0] = 0xdb;
        for (int i = 0; i < 4; i++)
            head[1 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
        h = 5;
    }
    // Head and text have to lie in one block for the tag call. The owner frees the block on each
    // way out, after tag_put has finished with it.
    quiven_mem_owned<char> buf(flow->env.mem, static_cast<char *>(quiven_mem_malloc(&flow->env, h + n)));
    if (!buf)
        return QUIVEN_RC_FAIL;
    std::memcpy(buf.get(), head, h);
    if (n > 0)
        std::memcpy(buf.get() + h, value->data, n);
    return tag_put(flow, name, buf.get(), h + n);
}

// ---- Content-Type ------------------------------------------------------------------------

// Runs a scanner image (u64 size, then the bytes) over the text: 0 with
// *matched, or -1.
int scanner_run(const quiven_env *env, const char *image, const quiven_str *text, uint8_t *matched)
{
    uint64_t len = 0;
    // Copied out bytewise because nothing guarantees that the image is aligned for a 64-bit read.
    std::memcpy(&len, image, sizeof len);
    orvex_scanner *sc = orvex_scanner_mmap(image + sizeof len, len, 0);
    if (sc == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return QUIVEN_RC_FAIL;
    }
    orvex_scanner_state st = 0;
    int r = orvex_scanner_run_at_once(sc, &st, text->data, text->len);
    if (r != 0) {
        // The scanner's error code may come with either sign, while strerror wants it positive.
        JLOG(env->log, JLOG_ERR, kFacility, "cannot run regexp: %s", std::strerror(r < 0 ? -r : r));
        orvex_scanner_destroy(sc);
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return QUIVEN_RC_FAIL;
    }
    *matched = orvex_scanner_final(sc, &st) ? 1 : 0;
    orvex_scanner_destroy(sc);
    return QUIVEN_RC_OK;
}

// Records the content type as a tag and decides whether the body gets the HTML analysis, by
// running the ruleset's scanners over the value until one matches.
int content_type_step(quiven_http_req *req, quiven_resp_flow_ctx *fctx, const quiven_str *value)
{
    quiven_flow *flow = req->flow;
    (void)tag_put_msgpack_str(flow, "response_content_type", value);
    // The tag above is written before this check, so it is there even when HTML analysis is
    // disabled. A failure to write it does not stop the step.
    const uint64_t mask = fctx != nullptr ? fctx->disabled_mask : 0;
    // Once a response counts as HTML, a further Content-Type header cannot take that back.
    if ((mask & QUIVEN_RESP_OFF_HTML) || (req->flags & QUIVEN_REQ_HTML_RESPONSE))
        return QUIVEN_RC_OK;
    uint8_t matched = 0;
    int r = QUIVEN_RC_OK;
    const quiven_rule_reader &rules = quiven_flow_rules(flow);
    const quiven_selected_rules selected = quiven_flow_selected_rules(flow);
    // A ruleset without HTML scanners has no opinion, so the flag stays as it is instead of being
    // cleared.
    if (rules.response_html_scanner(selected, 0) == nullptr)
        return QUIVEN_RC_OK;
    // Scanners are numbered from 0 and a null image ends the list. The first match or the first
    // scanner error ends the search, and an error leaves the value unmatched.
    for (uint32_t i = 0; !matched; i++) {
        const char *image = rules.response_html_scanner(selected, i);
        if (image == nullptr)
            break;
        r = scanner_run(&flow->env, image, value, &matched);
        if (r != QUIVEN_RC_OK)
            break;
    }
    if (matched)
        req->flags |= QUIVEN_REQ_HTML_RESPONSE;
    else
        req->flags &= static_cast<uint8_t>(~QUIVEN_REQ_HTML_RESPONSE);
    return r;
}

// ---- Content-Encoding ----------------------------------------------------------------------

void decoded_drop(quiven_http_req *req, quiven_resp_flow_ctx *fctx)
{
    // Frees the decoding entry and forgets what the flow kept for it. The chosen decoder is one of
    // that entry's subentries, so its pointer must not outlive the entry.
    quiven_entry_free(req->flow, req->rsp_entry);
    req->rsp_entry = nullptr;
    if (fctx != nullptr) {
        fctx->decoder = nullptr;
        fctx->flags &= static_cast<uint8_t>(~QUIVEN_RESP_FLOW_LOOKAHEAD);
        fctx->lookahead_len = 0;
    }
}

// Picks the decoders for the body and prepares them on a new entry. An encoding that is unknown or
// disabled leaves the entry null, and the body is then analysed as it arrives.
int content_encoding_step(quiven_http_req *req, quiven_resp_flow_ctx *fctx, const quiven_str *value)
{
    // The first encoding that got a decoding entry stands; a repeated header neither replaces nor
    // stacks decoders.
    if (req->rsp_entry != nullptr)
        return QUIVEN_RC_OK;
    quiven_str rest = *value;
    int kind = QUIVEN_CE_IDENTITY;
    // Skips "identity" codings: "identity, gzip" goes on to gzip. If the value runs out or cannot
    // be read before another coding turns up, no decoder is set up and the header still succeeds.
    while (kind == QUIVEN_CE_IDENTITY)
        if (quiven_http_content_encoding_next(&rest, &kind) != QUIVEN_RC_OK)
            return QUIVEN_RC_OK;
    const uint64_t mask = fctx != nullptr ? fctx->disabled_mask : 0;
    uint32_t types[2] = {0, 0};
    size_t ntypes = 0;
    switch (kind) {
    case QUIVEN_CE_GZIP:
        if (mask & QUIVEN_RESP_OFF_GZIP)
            return QUIVEN_RC_OK;
        types[ntypes++] = QUIVEN_PT_GZIP;
        break;
    case QUIVEN_CE_DEFLATE:
        if (mask & QUIVEN_RESP_OFF_DEFLATE)
            return QUIVEN_RC_OK;
        // Two decoders are prepared for "deflate", in this order, and decoder_run finds out from
        // the bytes which of them fits.
        types[ntypes++] = QUIVEN_PT_DEFLATE;
        types[ntypes++] = QUIVEN_PT_ZLIB;
        break;
    case QUIVEN_CE_BR:
        if (mask & QUIVEN_RESP_OFF_BROTLI)
            return QUIVEN_RC_OK;
        types[ntypes++] = QUIVEN_PT_BROTLI;
        break;
    default:
        return QUIVEN_RC_OK;
    }
    quiven_flow *flow = req->flow;
    req->rsp_entry = quiven_entry_alloc(flow);
    if (req->rsp_entry == nullptr)
        return QUIVEN_RC_FAIL;
    for (size_t i = 0; i < ntypes; i++) {
        quiven_subentry *sub = nullptr;
        int r = quiven_entry_parser_prepare(req->rsp_entry, types[i], flow, &sub);
        if (r == QUIVEN_RC_ABSENT) {
            // The handle has no such decoder: the body is read as it comes.
            decoded_drop(req, fctx);
            return QUIVEN_RC_OK;
        }
        // A half-prepared entry is dropped whole, so later chunks never meet an entry with a
        // decoder missing its instance.
        if (r != QUIVEN_RC_OK || sub == nullptr || sub->slot == nullptr || sub->slot->instance == nullptr) {
            decoded_drop(req, fctx);
            return QUIVEN_RC_FAIL;
        }
        // Responses often carry compressed files compressed once more: no
        // nested-stream test; the output limit stays.
        if (types[i] != QUIVEN_PT_BROTLI)
            static_cast<quiven_decomp *>(sub->slot->instance)->flags |= QUIVEN_DECOMP_TESTED;
    }
    // Only deflate has two candidates, and the choice made on the first decoder run is final.
    // Holding back the first bytes keeps a tiny first chunk from deciding it.
    if (kind == QUIVEN_CE_DEFLATE && fctx != nullptr) {
        fctx->flags |= QUIVEN_RESP_FLOW_LOOKAHEAD;
        fctx->lookahead_len = 0;
    }
    return QUIVEN_RC_OK;
}

// ---- the body ------------------------------------------------------------------------------

int default_body_cb(quiven_http_req *req, const char *data, uint64_t len, int last, void *)
{
    (void)last;
    // Adds the chunk to the entry for the response body part and runs the flow over it at once, so
    // a rule's verdict comes back through this call. Without an entry the chunk fails.
    quiven_entry *e = quiven_http_entry_prepare(req, QUIVEN_PART_RSP_BODY);
    if (e == nullptr)
        return QUIVEN_RC_FAIL;
    if (quiven_entry_buf_add(req->flow, e, data, len, QUIVEN_ENTRY_BUF_COPY) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    quiven_flow_mark_pending_entry(req->flow, e);
    return quiven_flow_do(req->flow, e);
}

// Response tokens and the HTML analysis over pieces of the (decoded) body.
int body_analyse(quiven_http_req *req, quiven_resp_flow_ctx *fctx, const quiven_resp_ctx *ctx,
                 const quiven_resp_piece *pieces, size_t count)
{
    quiven_flow *flow = req->flow;
    // Tokens are read in every response, HTML only with the flag set. The token step must succeed,
    // while only an outright failure of the HTML step counts against the chunk.
    if (quiven_resp_tokens_process(&flow->env, fctx->tokens, ctx->tokens, pieces, count,
                                   &req->rsp_tokens) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if ((req->flags & QUIVEN_REQ_HTML_RESPONSE) &&
        quiven_resp_html_process(flow, fctx, ctx->html, pieces, count) == QUIVEN_RC_FAIL)
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

// Analyses the decoder's new output: the child's bytes from its scan
// position, which are then released.
int decoded_analyse(quiven_http_req *req, quiven_resp_flow_ctx *fctx, const quiven_resp_ctx *ctx,
                    quiven_decomp *d)
{
    // No child entry means that the decoder has produced nothing yet, which is no error.
    quiven_entry *child = d->child;
    if (child == nullptr)
        return QUIVEN_RC_OK;
    quiven_flow *flow = req->flow;
    // The child leaves the flow's pending list because its bytes are consumed and released right
    // here.
    quiven_flow_pending_unlink(flow, child);
    int r = QUIVEN_RC_OK;
    // Starting at the first chunk is enough, since each call leaves the chain empty. A failed
    // piece does not end the loop: the remaining output is still analysed and the failure is
    // reported afterwards.
    for (const quiven_buf_chunk *c = child->data.first; c != nullptr; c = c->next) {
        quiven_resp_piece p{c->data, c->len, (c->flags & QUIVEN_BUF_CHUNK_END) != 0};
        if (body_analyse(req, fctx, ctx, &p, 1) != QUIVEN_RC_OK)
            r = QUIVEN_RC_FAIL;
    }
    quiven_buf_chain_deinit(flow->env.mem, &child->data);
    quiven_buf_chain_init(&child->data);
    // The old position would point into chunks that were just freed; the decoder's next output
    // starts a fresh chain.
    child->scan_pos = quiven_buf_ptr{};
    return r;
}

// Runs the decoder over the decoded-body entry's bytes; chooses it on the
// first call.  The decoder's result, -4 having dropped the entry.
int decoder_run(quiven_http_req *req, quiven_resp_flow_ctx *fctx, const quiven_resp_ctx *ctx)
{
    quiven_flow *flow = req->flow;
    quiven_entry *e = req->rsp_entry;
    int r = QUIVEN_RC_ABSENT;
    // From the second run on only the chosen decoder reads, continuing from its own state.
    if (fctx->decoder != nullptr) {
        const quiven_parser_ops *ops = quiven_parser_ops_get(flow->handle, quiven_subentry_type(fctx->decoder));
        r = ops != nullptr ? ops->parse(fctx->decoder, flow, nullptr) : QUIVEN_RC_ABSENT;
    } else {
        // The candidates prepared for the encoding are tried in this order, each on the same
        // bytes. The first one that does not reject the format is kept, and those after it are
        // closed without being run.
        for (uint32_t t : {QUIVEN_PT_GZIP, QUIVEN_PT_DEFLATE, QUIVEN_PT_ZLIB, QUIVEN_PT_BROTLI}) {
            quiven_subentry *sub = quiven_entry_subentry_get(e, t);
            if (sub == nullptr || sub->slot == nullptr || sub->slot->instance == nullptr)
                continue;
            if (fctx->decoder != nullptr) {
                quiven_subentry_close(flow, sub, 0);
                continue;
            }
            const quiven_parser_ops *ops = quiven_parser_ops_get(flow->handle, t);
            int rr = ops != nullptr ? ops->parse(sub, flow, nullptr) : QUIVEN_RC_ABSENT;
            if (rr == QUIVEN_RC_ABSENT) {
                // What it decoded before its format error counts, as it
                // would have had the body come in smaller pieces.
                if (decoded_analyse(req, fctx, ctx, static_cast<quiven_decomp *>(sub->slot->instance)) !=
                    QUIVEN_RC_OK)
                    r = QUIVEN_RC_FAIL;
                quiven_subentry_close(flow, sub, 0);
                continue;
            }
            fctx->decoder = sub;
            // A failure while analysing a rejected candidate's output is kept, even when a later
            // candidate accepts the data.
            r = r == QUIVEN_RC_FAIL ? r : rr;
        }
    }
    // The decoder has read everything: the entry's bytes go.
    quiven_buf_chain_deinit(flow->env.mem, &e->data);
    quiven_buf_chain_init(&e->data);
    e->scan_pos = quiven_buf_ptr{};
    return r;
}

int body_chunk(quiven_http_req *req, const char *data, uint64_t len, uint32_t flags,
               quiven_resp_body_cb cb, void *cb_arg)
{
    quiven_flow *flow = req->flow;
    // The size limit cuts what the rules see (and ends it there); the
    // response tokens read the whole body.
    const bool last = (flags & kBodyLast) != 0;
    uint64_t cut = len;
    uint32_t cut_flags = flags;
    // Runs first, on copies of length and flags, so that the true length and end of the chunk
    // remain available for the token analysis.
    if (int r = quiven_http_rspfull_preprocess(req, &cut, &cut_flags); r != QUIVEN_RC_OK)
        return r;
    const quiven_resp_ctx *ctx = quiven_resp_ctx_get(flow->handle);
    quiven_resp_flow_ctx *fctx = quiven_resp_flow_ctx_get(flow);
    if (ctx == nullptr || fctx == nullptr)
        return QUIVEN_RC_OK;
    flow_marks marks(flow, kMarkResponse | kMarkBody);
    if (cb != nullptr) {
        int r = QUIVEN_RC_OK;
        const int cb_last = (cut_flags & kBodyLast) ? 1 : 0;
        if (fctx->body_rules)
            r = cb(req, data, len, cb_last, cb_arg);
        else if (fctx->full_on && cut != 0)
            r = cb(req, data, cut, cb_last, cb_arg);
        // Any result other than OK goes straight back to the caller, and the token analysis and
        // end-of-body work of this chunk are not reached.
        if (r != QUIVEN_RC_OK)
            return r;
    }
    int result = QUIVEN_RC_OK;
    // After a format error the remaining compressed bytes are ignored. An empty piece still goes
    // through, so the analysis learns where the body ends.
    if (fctx->flags & QUIVEN_RESP_FLOW_REJECTED) {
        quiven_resp_piece p{nullptr, 0, last};
        result = body_analyse(req, fctx, ctx, &p, 1);
    } else if (req->rsp_entry == nullptr) {
        quiven_resp_piece p{data, len, last};
        result = body_analyse(req, fctx, ctx, &p, 1);
    } else {
        if (fctx->flags & QUIVEN_RESP_FLOW_LOOKAHEAD) {
            // While the held-back bytes and this chunk fit the buffer, they are only collected.
            // The last chunk never waits, so a short body is still decoded.
            if (!last && fctx->lookahead_len + len <= QUIVEN_RESP_LOOKAHEAD) {
                if (len > 0)
                    std::memcpy(fctx->lookahead + fctx->lookahead_len, data, len);
                fctx->lookahead_len += len;
                return QUIVEN_RC_OK;
            }
            // The held-back bytes go in ahead of the current chunk to keep the body in order; then
            // the flag is dropped and later chunks go straight to the decoder.
            if (fctx->lookahead_len > 0 &&
                quiven_entry_buf_add(flow, req->rsp_entry, fctx->lookahead, fctx->lookahead_len,
                                     QUIVEN_ENTRY_BUF_COPY) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            fctx->lookahead_len = 0;
            fctx->flags &= static_cast<uint8_t>(~QUIVEN_RESP_FLOW_LOOKAHEAD);
        }
        if (quiven_entry_buf_add(flow, req->rsp_entry, data, len,
                                 QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0)) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        int r = decoder_run(req, fctx, ctx);
        if (r == QUIVEN_RC_ABSENT) {
            // What the chosen decoder produced before the error is analysed first, since dropping
            // the entry frees it. If no decoder was chosen, decoder_run has already done this for
            // each candidate.
            if (fctx->decoder != nullptr &&
                decoded_analyse(req, fctx, ctx, static_cast<quiven_decomp *>(fctx->decoder->slot->instance)) !=
                    QUIVEN_RC_OK)
                result = QUIVEN_RC_FAIL;
            decoded_drop(req, fctx);
            fctx->flags |= QUIVEN_RESP_FLOW_REJECTED;
            // Broken compressed data is not an error for the caller: the result is OK unless
            // analysing the output failed.
            r = result;
        } else if ((r == QUIVEN_RC_OK || r == QUIVEN_RC_ATTACK) && fctx->decoder != nullptr) {
            auto *d = static_cast<quiven_decomp *>(fctx->decoder->slot->instance);
            if (decoded_analyse(req, fctx, ctx, d) != QUIVEN_RC_OK)
                r = QUIVEN_RC_FAIL;
            else if (r == QUIVEN_RC_ATTACK)
                r = QUIVEN_RC_OK;  // the decoder stopped at its output limit
        }
        result = r;
        if (last && fctx->tokens != nullptr && !fctx->tokens->ended) {
            // The decoder's output ended early (its limit, trailing bytes):
            // the body is over all the same.
            quiven_resp_piece p{nullptr, 0, true};
            if (body_analyse(req, fctx, ctx, &p, 1) != QUIVEN_RC_OK)
                result = QUIVEN_RC_FAIL;
        }
    }
    if (last) {
        quiven_resp_tokens_flush(fctx->tokens);
        const quiven_ts_stamps *disabled =
            quiven_flow_rules(flow).response_disabled_stamps(quiven_flow_selected_rules(flow));
        // Limits the walk to one attempt to add an infoleak attack, even if adding it fails. The
        // loop still goes on to the end, so that every disabled match gets its flag.
        bool attacked = false;
        for (uint32_t i = 0; i < quiven_vector_len(&req->rsp_tokens); i++) {
            auto *m = static_cast<quiven_rsp_token_match *>(quiven_vector_get(&req->rsp_tokens, i));
            if (m == nullptr)
                continue;
            // The flag is set before the attack test below reads it, so a match whose stamp the
            // ruleset disables can never raise the attack.
            if (disabled != nullptr && quiven_ts_stamps_contains(disabled, m->first))
                m->len_flag |= QUIVEN_RSP_TOKEN_FLAG;
            if (!attacked && m->second == QUIVEN_ATTACK_INFOLEAK && !(m->len_flag & QUIVEN_RSP_TOKEN_FLAG)) {
                if (quiven_vuln_add_attack(&flow->env, &req->units, QUIVEN_ATTACK_INFOLEAK, 1, true) != 0)
                    result = QUIVEN_RC_FAIL;
                attacked = true;
            }
        }
    }
    return result;
}

}  // namespace

// ---- exported calls ----------------------------------------------------------------------------

QUIVEN_EXPORT int quiven_http_resp_header_process(quiven_http_req *req, const quiven_str *name,
                                                  const quiven_str *value, uint8_t last)
{
    // No exception may leave an exported call, as the caller need not be C++; whatever is thrown
    // comes back as a failure with the no-memory error.
    try {
        if (req == nullptr || req->flow == nullptr || name == nullptr || value == nullptr) {
            quiven_set_last_error(QUIVEN_ERR_BADARGS);
            return QUIVEN_RC_FAIL;
        }
        quiven_flow *flow = req->flow;
        uint64_t len = value->len;
        // Header values count towards the same size limit as the body. Only the count and the
        // switches matter here: the shortened length is not used, and the value is passed on
        // whole.
        if (int r = quiven_http_rspfull_preprocess(req, &len, nullptr); r != QUIVEN_RC_OK)
            return r;
        quiven_resp_flow_ctx *fctx = quiven_resp_flow_ctx_get(flow);
        if (fctx != nullptr && (fctx->full_on || fctx->headers_rules)) {
            // The marks last only for the queued header run and are gone before the encoding and
            // type steps below.
            flow_marks marks(flow, kMarkResponse | kMarkHeaders);
            quiven_store_key key{};
            quiven_store_key_set_str(&key, name->data, name->len);
            quiven_http_add_pending_run(req, QUIVEN_PART_RSP_HEADERS, kPtResponseHeaders, &key, value, last);
        }
        // These two headers are interpreted for every response, whether or not rules look at the
        // headers.
        if (case_equals(name, "CONTENT-ENCODING"))
            return content_encoding_step(req, fctx, value);
        if (case_equals(name, "CONTENT-TYPE"))
            return content_type_step(req, fctx, value);
        return QUIVEN_RC_OK;
    } catch (...) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return QUIVEN_RC_FAIL;
    }
}

QUIVEN_EXPORT int quiven_http_resp_body_process_ex(quiven_http_req *req, const char *data, uint64_t len,
                                                   uint32_t flags, quiven_resp_body_cb cb, void *cb_arg)
{
    try {
        // A null pointer is accepted with length 0, which lets a caller end the body with an empty
        // last chunk.
        if (req == nullptr || req->flow == nullptr || (data == nullptr && len != 0)) {
            quiven_set_last_error(QUIVEN_ERR_BADARGS);
            return QUIVEN_RC_FAIL;
        }
        return body_chunk(req, data, len, flags, cb, cb_arg);
    } catch (...) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return QUIVEN_RC_FAIL;
    }
}

QUIVEN_EXPORT int quiven_http_resp_body_process(quiven_http_req *req, const char *data, uint64_t len,
                                                uint32_t flags)
{
    return quiven_http_resp_body_process_ex(req, data, len, flags, default_body_cb, nullptr);
}

QUIVEN_EXPORT int quiven_http_resp_parser_disable(quiven_http_req *req, uint64_t mask)
{
    if (req == nullptr || req->flow == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return QUIVEN_RC_FAIL;
    }
    quiven_resp_flow_ctx *fctx = quiven_resp_flow_ctx_get(req->flow);
    // Bits only accumulate: a later call can disable more but cannot enable anything again. The
    // decoder bits are read when Content-Encoding is handled, so disabling one afterwards does not
    // remove a decoder already prepared.
    uint64_t m = (fctx != nullptr ? fctx->disabled_mask : 0) | mask;
    if (mask & QUIVEN_RESP_OFF_ALL)
        m |= QUIVEN_RESP_OFF_DECODERS;
    if (fctx != nullptr)
        fctx->disabled_mask = m;
    // Room for the longest form, one head byte and eight value bytes. The tag carries the
    // accumulated mask, not just this call's bits.
    uint8_t buf[9];
    size_t n = msgpack_uint(m, buf);
    return tag_put(req->flow, "__disabled_resp_parsers", reinterpret_cast<const char *>(buf), n);
}

QUIVEN_EXPORT uint64_t quiven_http_resp_parser_disabled_get(const quiven_http_req *req)
{
    // A missing request, flow or context reads as nothing disabled.
    const quiven_resp_flow_ctx *fctx = req != nullptr ? quiven_resp_flow_ctx_get(req->flow) : nullptr;
    return fctx != nullptr ? fctx->disabled_mask : 0;
}

void quiven_http_req_rsp_data_destroy(quiven_http_req *req)
{
    // Memory comes from the request's own environment because the flow may already be gone; only
    // the token state needs the flow.
    if (req == nullptr || req->env == nullptr)
        return;
    quiven_resp_flow_ctx *fctx = req->flow != nullptr ? quiven_resp_flow_ctx_get(req->flow) : nullptr;
    if (fctx != nullptr && fctx->tokens != nullptr)
        fctx->tokens->pending_count = 0;  // the matches go now
    for (uint32_t i = 0; i < quiven_vector_len(&req->rsp_tokens); i++) {
        auto *m = static_cast<quiven_rsp_token_match *>(quiven_vector_get(&req->rsp_tokens, i));
        if (m == nullptr)
            continue;
        quiven_mem_free(req->env->mem, const_cast<char *>(m->text));
        quiven_mem_free(req->env->mem, m);
        // The slots keep their place in the vector but become null, so a second call or another
        // walk skips them instead of touching freed matches.
        quiven_vector_set(req->env, &req->rsp_tokens, i, nullptr);
    }
}

// Both contexts are stored under this object's address and fetched by its index. name_len has to
// equal the length of the name, 8 for "response".
quiven_module quiven_module_response = {
    .index = 0, .name_len = 8, .name = "response", .flags = 1,
    .init = resp_module_init, .free = resp_module_free, .flow_free = resp_flow_free,
    .entry_free = nullptr, .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr,
    .after_load = nullptr,
};
