// The response analysis through the library: a handle over a quiven.db
// with response tokens and stamps (and, for the condition rows, a custom
// ruleset in either layout: one rule set at the root, or a rule list
// merged into the active set); responses go through the exported header
// and body calls.  Elements 25, 33, 34 and 37 of the request stream are
// read back with msgpuck.

#include <gtest/gtest.h>
#include <msgpuck.h>

#include <cmath>
#include <string>
#include <vector>

#include "compress_fixtures.h"
#include "log_capture.h"
#include "mp_render.h"
#include "main/parsers/decompress.h"
#include "main/quiven_attacks.h"
#include "main/quiven_flow_int.h"
#include "main/quiven_handle.h"
#include "quiven_marsh.h"
#include "quiven_response.h"
#include "ts_fixture.h"
#include "ts_scanners.h"
#include "ts_writer.h"
#include "vexadet/quiven_resp.h"

namespace {

using namespace tsw;

// Stamps name tokens by number: stamp 100 needs token 5 followed by token 6, so it matches "mysql
// error", while stamp 102 needs just token 7, "syntax". The number before the token list is the
// type that element 25 reports. Type 9 matches raise the infoleak attack and type 1 (stamp 103,
// "warning") does not, and the expected strings below, such as "100/9/0:", depend on these values.
const char kDb[] =
    "HEUR_TOKEN_RESPONSE 5 (mysql)\nHEUR_TOKEN_RESPONSE 6 (error)\nHEUR_TOKEN_RESPONSE 7 (syntax)\n"
    "HEUR_TOKEN_RESPONSE 8 (ora-)\nHEUR_TOKEN_RESPONSE 9 (warning)\n"
    "HEUR_STAMP_RESPONSE 100 0 9 5:6\nHEUR_STAMP_RESPONSE 101 0 9 8\n"
    "HEUR_STAMP_RESPONSE 102 0 9 7\nHEUR_STAMP_RESPONSE 103 0 1 9\n";

// Element n of a request record.
const char *element(const std::string &stream, uint32_t n)
{
    // The returned pointer points into the caller's string, so that string has to outlive it.
    const char *p = stream.data();
    const char *end = p + stream.size();
    // mp_check moves the pointer it is given to the end of the value, so it works on q and leaves
    // p at the start for decoding.
    const char *q = p;
    // The whole record is validated first, because mp_next and the decoders below do no bounds
    // checks of their own. EXPECT is used since a fatal ASSERT cannot appear in a function that
    // returns a value.
    EXPECT_EQ(mp_check(&q, end), 0);
    // Decoding the array head also steps p onto element 0, so n calls of mp_next then land on
    // element n. The count must exceed n, or the walk would leave the array.
    EXPECT_GT(mp_decode_array(&p), n);
    for (uint32_t i = 0; i < n; i++)
        mp_next(&p);
    return p;
}

// Lower-case hex, two digits a byte. The cast to uint8_t matters where char is signed: byte 0xa7
// would shift as a negative number, and the index would fall outside the digits instead of giving
// "a7".
std::string hex(const char *s, uint32_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string o;
    for (uint32_t i = 0; i < n; i++)
        o += {kDigits[uint8_t(s[i]) >> 4], kDigits[uint8_t(s[i]) & 15]};
    return o;
}

// The element-37 response points as "<point>:PLAIN:value" or
// "<point>:SHA1:<hex digest>".
std::vector<std::string> element37(const std::string &stream)
{
    const char *p = element(stream, 37);
    std::vector<std::string> out;
    const uint32_t items = mp_decode_array(&p);
    for (uint32_t i = 0; i < items; i++) {
        EXPECT_EQ(mp_decode_array(&p), 3u);
        // Rendering the point also moves p past it, which is why the marker can be decoded right
        // after. The order of these reads is the order of the three array items.
        const std::string point = jv_test::mp_render(&p);
        uint32_t n = 0;
        const char *marker = mp_decode_str(&p, &n);
        // The marker is copied out before n is reused for the length of the value.
        const std::string m(marker, n);
        const char *v = mp_decode_str(&p, &n);
        // A SHA1 value is the raw digest, so it is turned into hex to be comparable with readable
        // text; a PLAIN value is taken as it is, with its length, so zero bytes survive.
        out.push_back(point + ":" + m + ":" + (m == "SHA1" ? hex(v, n) : std::string(v, n)));
    }
    return out;
}

// The element-25 entries as "stamp/type/disabled:excerpt".
std::vector<std::string> element25(const std::string &stream)
{
    const char *p = element(stream, 25);
    std::vector<std::string> out;
    uint32_t items = mp_decode_array(&p);
    for (uint32_t i = 0; i < items; i++) {
        EXPECT_EQ(mp_decode_array(&p), 4u);
        // MessagePack has separate families for unsigned and negative integers, and msgpuck's
        // mp_decode_int accepts just the signed one. The type byte therefore decides which decoder
        // is called, here and for the type below.
        int64_t stamp = mp_typeof(*p) == MP_UINT ? static_cast<int64_t>(mp_decode_uint(&p)) : mp_decode_int(&p);
        int64_t type = mp_typeof(*p) == MP_UINT ? static_cast<int64_t>(mp_decode_uint(&p)) : mp_decode_int(&p);
        bool disabled = mp_decode_bool(&p);
        uint32_t len = 0;
        const char *s = mp_decode_str(&p, &len);
        out.push_back(std::to_string(stamp) + "/" + std::to_string(type) + "/" + (disabled ? "1" : "0") +
                      ":" + std::string(s, len));
    }
    return out;
}

struct Header {
    std::string name, value;
};

// What one transaction left behind, copied out before the flow is freed so that the tests can look
// at it afterwards.
struct Outcome {
    std::vector<std::string> matches;
    uint32_t infoleak = 0;  // request-level infoleak units
    bool html = false;
    bool decoded = false;   // a decoded-body entry was made
    // Bytes charged against the response size limit. Header values count as well as the body: with
    // a limit of 100, a 30-byte header value leaves 70 for the body.
    uint64_t counted = 0;
    uint64_t peak = 0;  // the flow's memory at its highest
    // Read after the last body piece, so it is false when full analysis began but was switched off
    // at the size limit.
    bool full = false;
    std::vector<uint64_t> given;  // lengths the body callback got
    // Runs parallel to given: entry i is the last flag that came with length i.
    std::vector<int> given_last;
    // Tag values in their raw MessagePack form, type byte included; empty when the tag is not set.
    std::string ct_tag, mask_tag;
    // The first result other than QUIVEN_RC_OK from the header calls and from the body calls;
    // later ones do not overwrite it.
    int header_rc = 0, body_rc = 0;
    quiven_http_rspfull rspfull{};  // the request's copy of the settings
    bool headers_rules = false, body_rules = false;
    bool exported_headers = false, exported_body = false;  // elements 33 and 34 not nil
    std::vector<std::string> points;                       // element 37
};

// Ruleset layouts: format 69, whose root action leads to the one rule set;
// format 71, whose rule list is merged into the flow's active set.
enum class Layout { first, active };
// The ruleset tests loop over both layouts and expect the same results from each.
const Layout kLayouts[] = {Layout::first, Layout::active};
const char *layout_name(Layout l)
{
    return l == Layout::first ? "first layout" : "active set";
}

class Response : public ::testing::Test {
protected:
    // A handle over the db and, when given, a ruleset whose one rule set
    // holds the LOM members.
    void open(const Pairs *lom_members = nullptr, Layout layout = Layout::active)
    {
        const std::string db = dir_.write("q.db", with_header(1, 2, 31, kDb));
        std::string files = "db = \"" + db + "\";";
        std::string modules = "\"__db__\", \"zlib\", \"brotli\", \"response\"";
        std::string shm;
        if (lom_members != nullptr) {
            // The LOM members are the same for both layouts; the flag alone selects how the rule
            // set is wrapped.
            const Ruleset rs = one_rule_set(lom7_with(*lom_members), layout == Layout::active);
            files += " lom = \"" + dir_.write("rules.lom", rs.file()) + "\";";
            // The "__ts__" module and the shared memory block are added to the configuration just
            // when there is a ruleset; without one the handle works from the db alone.
            modules += ", \"__ts__\"";
            shm = "shm = { fname = \"" + dir_.path + "/rules.shm\"; write = true; };\n";
        }
        ConfPtr c = conf_of("modules_mask = [" + modules + "];\n" + shm + "files = { " + files + " };");
        handle_ = quiven_handle_alloc(c.get(), 0, le_.env.log);
        // A fatal failure here returns from open() and not from the calling test, which would go
        // on with a null handle_.
        ASSERT_NE(handle_, nullptr) << quiven_get_last_error_message();
        // The baseline is taken once the handle is built, so the db and the ruleset are part of it
        // and any difference seen in close() comes from flows.
        before_ = quiven_handle_mem_allocated(handle_);
    }
    // A test that has already called close() leaves handle_ null, so this second call returns at
    // once.
    void TearDown() override { close(); }
    // Releases the handle, so that another can be opened.
    void close()
    {
        if (handle_ == nullptr)
            return;
        // The memory count is read through the handle, so it has to come before the unref. Flows
        // must have been freed by then, as respond() does at its end.
        EXPECT_EQ(quiven_handle_mem_allocated(handle_), before_) << "a flow left memory charged";
        quiven_handle_unref(handle_, le_.env.log);
        // Clearing the pointer lets open() run again within the same test and keeps TearDown from
        // releasing the handle twice.
        handle_ = nullptr;
    }

    static int record_cb(quiven_http_req *, const char *, uint64_t len, int last, void *arg)
    {
        // arg is the Outcome that respond() passed in. Just the length and the last flag are kept,
        // as the tests compare how the body was cut and not its bytes.
        auto *o = static_cast<Outcome *>(arg);
        o->given.push_back(len);
        o->given_last.push_back(last);
        return QUIVEN_RC_OK;
    }

    // One transaction: a GET, then the response headers and the body in
    // pieces (the cuts; the rest in the last piece).
    Outcome respond(const std::vector<Header> &headers, const std::string &body,
                    const std::vector<size_t> &cuts, bool record = false, uint64_t disable = 0,
                    uint64_t decoder_limit = 0)
    {
        // The request goes through its full cycle first: the URI entry is analysed, the request
        // finalized, its own entry analysed and then committed. The response calls work on that
        // same request object.
        Outcome o;
        quiven_flow *flow = quiven_flow_alloc(handle_, 0, le_.env.log);
        EXPECT_NE(flow, nullptr);
        quiven_http_req *req = quiven_http_req_alloc(flow);
        quiven_entry *uri = quiven_http_entry_prepare(req, QUIVEN_PART_URI);
        quiven_entry_buf_add(flow, uri, "/p", 2, QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST);
        EXPECT_NE(quiven_flow_do(flow, uri), QUIVEN_RC_FAIL);
        EXPECT_EQ(quiven_http_req_finalize(req), QUIVEN_RC_OK);
        EXPECT_NE(quiven_flow_do(flow, quiven_http_req_entry(req)), QUIVEN_RC_FAIL);
        EXPECT_EQ(quiven_http_req_commit(req, quiven_http_req_entry(req)), QUIVEN_RC_OK);
        // The mask has to be set before the first header, because Content-Encoding already decides
        // whether a decoder entry is made.
        if (disable != 0) {
            EXPECT_EQ(quiven_http_resp_parser_disable(req, disable), QUIVEN_RC_OK);
        }
        for (size_t i = 0; i < headers.size(); i++) {
            quiven_str n{headers[i].name.size(), const_cast<char *>(headers[i].name.data())};
            quiven_str v{headers[i].value.size(), const_cast<char *>(headers[i].value.data())};
            // The last argument marks the final header. With an empty header list this loop makes
            // no call at all, and the body follows directly.
            int r = quiven_http_resp_header_process(req, &n, &v, i + 1 == headers.size());
            if (r != QUIVEN_RC_OK && o.header_rc == QUIVEN_RC_OK)
                o.header_rc = r;
        }
        // The decoder entry is made while the headers are processed, so this is already settled
        // before any body byte. It stays true even if the decoder later rejects the body.
        o.decoded = req->rsp_entry != nullptr;
        // The limit is written straight into the decoder instances, which exist just between the
        // headers and the end of the response. Zero keeps the decoder's own limit, and types
        // without a subentry are skipped.
        if (decoder_limit != 0 && req->rsp_entry != nullptr)
            for (uint32_t t : {QUIVEN_PT_GZIP, QUIVEN_PT_ZLIB, QUIVEN_PT_DEFLATE})
                if (quiven_subentry *s = quiven_entry_subentry_get(req->rsp_entry, t))
                    static_cast<quiven_decomp *>(s->slot->instance)->limit = decoder_limit;
        std::vector<std::pair<size_t, size_t>> pieces;
        size_t off = 0;
        for (size_t c : cuts) {
            // A cut longer than what is left is shortened, possibly to zero, so off never passes
            // the end. An 11-byte body with cuts 7, 13, 100, 256 gives pieces of 7, 4, 0 and 0,
            // followed by an empty last piece.
            c = std::min(c, body.size() - off);
            pieces.push_back({off, c});
            off += c;
        }
        // The remainder is pushed even when it is empty, so there is always a piece to carry the
        // last flag. With no cuts it is the whole body.
        pieces.push_back({off, body.size() - off});
        for (size_t i = 0; i < pieces.size(); i++) {
            uint32_t flags = i + 1 == pieces.size() ? QUIVEN_RESP_BODY_LAST : 0;
            const char *d = body.data() + pieces[i].first;
            // The _ex form takes the callback that sees what goes to the rules; the plain form
            // runs the same pieces without one.
            int r = record ? quiven_http_resp_body_process_ex(req, d, pieces[i].second, flags, record_cb, &o)
                           : quiven_http_resp_body_process(req, d, pieces[i].second, flags);
            if (r != QUIVEN_RC_OK && o.body_rc == QUIVEN_RC_OK)
                o.body_rc = r;
        }
        uint32_t pos = 0;
        // pos is set by the lookup and is valid only when it succeeds; otherwise infoleak keeps
        // its 0.
        if (quiven_vuln_find(&req->units, QUIVEN_ATTACK_INFOLEAK, &pos, true))
            o.infoleak = req->units.units[pos].count;
        o.html = (req->flags & QUIVEN_REQ_HTML_RESPONSE) != 0;
        // When the flow has no response context, the defaults in Outcome stand: nothing counted
        // and the flags false.
        if (quiven_resp_flow_ctx *f = quiven_resp_flow_ctx_get(flow)) {
            o.counted = f->counted;
            o.full = f->full_on;
            o.headers_rules = f->headers_rules;
            o.body_rules = f->body_rules;
        }
        o.rspfull = req->rspfull;
        // A missing tag becomes an empty string. The value is copied with its length, since
        // MessagePack bytes may contain zeros.
        auto tag = [&](const char *name) {
            quiven_str k{std::strlen(name), const_cast<char *>(name)}, v{};
            return quiven_flow_tag_get(flow, &k, &v, nullptr) == QUIVEN_RC_OK ? std::string(v.data, v.len)
                                                                             : std::string();
        };
        o.ct_tag = tag("response_content_type");
        o.mask_tag = tag("__disabled_resp_parsers");
        // Taken before the request is serialized below, so the export cannot raise the figure.
        o.peak = flow->checker.allocated_max;
        quiven_obj_stream *s = quiven_http_req_to_stream(req);
        EXPECT_NE(s, nullptr);
        if (s != nullptr) {
            size_t len = 0;
            const char *bytes = quiven_obj_stream_data(s, &len);
            // The bytes are copied into a string that lives through the element calls, as those
            // return pointers into it.
            const std::string stream(bytes, len);
            o.matches = element25(stream);
            o.exported_headers = mp_typeof(*element(stream, 33)) != MP_NIL;
            o.exported_body = mp_typeof(*element(stream, 34)) != MP_NIL;
            o.points = element37(stream);
            quiven_obj_stream_destroy(s);
        }
        // The request belongs to the flow and is not used after this; what is returned holds
        // copies.
        quiven_flow_free(flow);
        return o;
    }

    // TearDown runs before the members are destroyed, so the log and the scratch directory still
    // exist while the handle is released.
    LoggedEnv le_;
    ScratchDir dir_{"response_test"};
    quiven_handle *handle_ = nullptr;
    uint64_t before_ = 0;
};

// A page with two database error texts.
std::string error_page()
{
    // The filler puts more than 64 bytes on both sides of each error text, so the excerpts get
    // their full context and are not clipped at the page's ends. The word "error" before "SQL
    // syntax" makes no match, as stamp 100 wants "mysql" ahead of it.
    std::string s = "<html><body><p>";
    for (int i = 0; i < 40; i++)
        s += "row " + std::to_string(i) + " of the report; ";
    s += "</p><pre>You have an error in your SQL syntax; check the manual</pre>";
    for (int i = 0; i < 40; i++)
        s += "<li>" + std::to_string(i * 37) + "</li>";
    s += "<b>mysql error</b> at line 3";
    for (int i = 0; i < 30; i++)
        s += " trailing text";
    return s + "</body></html>";
}

std::vector<std::vector<size_t>> chunkings(size_t n)
{
    // Cut lists for a body of n bytes: whole, after the first byte, in the middle, before the last
    // byte, and at uneven places. The rest goes into a last piece, which respond() adds.
    std::vector<std::vector<size_t>> out = {{}, {1}, {n / 2}, {n - 1}, {7, 13, 100, 256}};
    // Single-byte pieces put a boundary at each position, but are capped at 600 to bound the run
    // time: a body of 1000 bytes gives 600 pieces of one byte and a last one of 400.
    std::vector<size_t> ones(n > 600 ? 600 : n, 1);
    out.push_back(ones);
    std::vector<size_t> thirds = {n / 3, n / 3};
    out.push_back(thirds);
    return out;
}

TEST_F(Response, DatabaseErrorsGiveOneInfoleakInEveryEncodingAndChunking)
{
    open();
    const std::string page = error_page();
    // The unencoded, uncut response is the reference that the encoded and cut ones are compared
    // with.
    const Outcome plain = respond({{"Content-Type", "text/html"}}, page, {});
    ASSERT_EQ(plain.matches.size(), 2u);
    const size_t at = page.find("syntax");
    // An excerpt is the matched text with up to 64 bytes on each side: 64 + 6 + 64 = 134 bytes for
    // "syntax", and 64 + 11 + 64 = 139 for "mysql error".
    EXPECT_EQ(plain.matches[0], "102/9/0:" + page.substr(at - 64, 64 + 6 + 64));
    const size_t at2 = page.find("mysql error");
    EXPECT_EQ(plain.matches[1], "100/9/0:" + page.substr(at2 - 64, 64 + 11 + 64));
    // Two type 9 matches still count as a single infoleak unit.
    EXPECT_EQ(plain.infoleak, 1u);
    struct Enc {
        const char *name;
        std::string value, body;
    };
    // The number given to deflated() follows zlib's window bits: 31 makes a gzip wrapper, 15 a
    // zlib wrapper and -15 raw deflate. The last two travel under the same header value "deflate",
    // so the decoder has to be told apart from the body itself.
    const std::vector<Enc> encs = {
        {"identity", "identity", page},
        {"gzip", "gzip", jv_test::deflated(page, 31)},
        {"x-gzip after identity", "identity, x-gzip", jv_test::deflated(page, 31)},
        {"raw deflate", "deflate", jv_test::deflated(page, -15)},
        {"zlib-wrapped deflate", "deflate", jv_test::deflated(page, 15)},
        {"br", "br", jv_test::br(page)},
    };
    for (const Enc &e : encs) {
        SCOPED_TRACE(e.name);
        for (const auto &cut : chunkings(e.body.size())) {
            Outcome o = respond({{"Content-Type", "text/html"}, {"Content-Encoding", e.value}}, e.body, cut);
            // The excerpts are compared too, so a match that is found but loses context at a piece
            // boundary fails here.
            ASSERT_EQ(o.matches, plain.matches) << "pieces " << cut.size();
            ASSERT_EQ(o.infoleak, 1u);
            EXPECT_EQ(o.body_rc, QUIVEN_RC_OK);
        }
    }
}

TEST_F(Response, ContentEncodingHeaders)
{
    open();
    const std::string page = "mysql error";
    struct Row {
        const char *name;
        std::vector<Header> headers;
        std::string body;
        bool decoded;
        size_t matches;
    };
    // Where no decoder is made, the body is read as it stands and the stamp is found. The header
    // alone makes the decoder entry, so the last row has decoded true and yet no match. In the
    // third row the first encoding wins, and the lower-case name is recognised as the same header.
    const std::vector<Row> rows = {
        {"identity alone", {{"Content-Encoding", "identity"}}, page, false, 1},
        {"an unknown word", {{"Content-Encoding", "compress"}}, page, false, 1},
        {"a later Content-Encoding is ignored",
         {{"Content-Encoding", "gzip"}, {"content-encoding", "br"}}, jv_test::deflated(page, 31), true, 1},
        {"a body that is not gzip: the decoder gives up", {{"Content-Encoding", "gzip"}}, page, true, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Outcome o = respond(r.headers, r.body, {});
        EXPECT_EQ(o.decoded, r.decoded);
        EXPECT_EQ(o.matches.size(), r.matches);
    }
}

// A body its decoder rejects is not read on in the raw: what is found must
// not depend on the piece in which the decoder gave up.
TEST_F(Response, RejectedBodyIsNotReadRaw)
{
    open();
    // Level 0 stores the text uncompressed, so "mysql error" stands readable inside the gzip
    // bytes. Reading the body raw would find it, which is what makes the empty result below
    // meaningful.
    const std::string stored = jv_test::deflated(std::string(300, '.') + "mysql error", 31, 0);
    for (const auto &cut : chunkings(stored.size())) {
        Outcome o = respond({{"Content-Encoding", "br"}}, stored, cut);
        ASSERT_TRUE(o.matches.empty()) << "pieces " << cut.size();
    }
}

TEST_F(Response, DisabledMask)
{
    open();
    const std::string page = "mysql error";
    const std::string gz = jv_test::deflated(page, 31);
    // Bit 63 switches every decoder off: the gzip body is read as it is.
    Outcome o = respond({{"Content-Encoding", "gzip"}}, gz, {}, false, UINT64_C(1) << 63);
    EXPECT_FALSE(o.decoded);
    EXPECT_TRUE(o.matches.empty());
    // A MessagePack uint64: the head 0xcf and eight big-endian bytes. The low byte 0x0d means that
    // bits 0, 2 and 3 are set along with bit 63, while bit 1 stays clear. The explicit length 9 is
    // needed because a plain literal would end at the first zero byte.
    EXPECT_EQ(o.mask_tag, std::string("\xcf\x80\x00\x00\x00\x00\x00\x00\x0d", 9));
    // Mask 2 sets bit 1 alone, which leaves the decoders on.
    o = respond({{"Content-Encoding", "gzip"}}, gz, {}, false, 2);
    EXPECT_TRUE(o.decoded);
    // Small numbers are a single byte in MessagePack, so the mask 2 is stored as 0x02.
    EXPECT_EQ(o.mask_tag, "\x02");
    // Bit 1: no HTML detection, the tag is still written.
    o = respond({{"Content-Type", "text/html"}}, page, {}, false, 2);
    EXPECT_FALSE(o.html);
    // 0xa9 is the MessagePack head of a 9-byte string, the length of "text/html".
    EXPECT_EQ(o.ct_tag, "\xa9text/html");
}

TEST_F(Response, DeflateIsHeldBackUntilTheDecoderIsChosen)
{
    open();
    std::string page;
    for (int i = 0; page.size() < 2000; i++)
        page += "line " + std::to_string(i * 7919) + " of the page\n";
    page += "mysql error";
    std::string body = jv_test::deflated(page, -15, 0);  // stored blocks: long and incompressible
    // This also cuts the deflate stream short, so the decoder never sees its end; the body calls
    // are still expected to return OK.
    body.resize(300);  // three pieces of 100: the first two are buffered
    Outcome o = respond({{"Content-Encoding", "deflate"}}, body, {100, 100});
    EXPECT_TRUE(o.decoded);
    EXPECT_EQ(o.body_rc, QUIVEN_RC_OK);
}

TEST_F(Response, GzipPastTheOutputLimitStopsThere)
{
    open();
    // One repeated letter compresses extremely well: 1 MiB of output comes from a very small body,
    // with the stamp after all of it.
    std::string page(1 << 20, 'a');
    page += "mysql error";
    const std::string gz = jv_test::deflated(page, 31);
    // The limit of 65536 bytes is a sixteenth of the letters that come before the stamp.
    Outcome o = respond({{"Content-Encoding", "gzip"}}, gz, {1000, 1000, 1000}, false, 0, 65536);
    EXPECT_TRUE(o.matches.empty()) << "the stamp lies past the limit";
    EXPECT_EQ(o.body_rc, QUIVEN_RC_OK);
    EXPECT_LT(o.peak, 512u * 1024) << "decoded bytes are released as they are analysed";
}

// Messages of an upgraded stream come as bodies one after another, each
// with the last bit: every one is read from its own start.
TEST_F(Response, StreamMessagesEachEndABody)
{
    open();
    quiven_flow *flow = quiven_flow_alloc(handle_, 0, le_.env.log);
    ASSERT_NE(flow, nullptr);
    quiven_http_req *req = quiven_http_req_alloc(flow);
    int calls = 0;
    auto cb = [](quiven_http_req *, const char *, uint64_t, int, void *arg) -> int {
        ++*static_cast<int *>(arg);
        return QUIVEN_RC_OK;
    };
    // Each m is destroyed at the end of its round, so the bytes are passed with the copy flag.
    for (const std::string m : {"first mysql", " error", "syntax"})
        EXPECT_EQ(quiven_http_resp_body_process_ex(req, m.data(), m.size(), QUIVEN_RESP_BODY_LAST | QUIVEN_RESP_BODY_COPY,
                                                   cb, &calls),
                  QUIVEN_RC_OK);
    // Joined together, "first mysql" and " error" would match stamp 100. One match in total means
    // that the token state starts afresh after each last flag. ASSERT guards the element access
    // below.
    ASSERT_EQ(quiven_vector_len(&req->rsp_tokens), 1u) << "a stamp does not run across messages";
    auto *m = static_cast<quiven_rsp_token_match *>(quiven_vector_get(&req->rsp_tokens, 0));
    EXPECT_EQ(m->first, 102);
    // The length field carries a flag bit, which has to be masked off before it is used as a
    // length. The excerpt is just "syntax", as no context is taken from the messages before it.
    EXPECT_EQ(std::string(m->text, m->len_flag & ~QUIVEN_RSP_TOKEN_FLAG), "syntax");
    EXPECT_EQ(calls, 0) << "without a ruleset nothing goes to the rules";
    quiven_flow_free(flow);
}

// ---- the ruleset's response conditions ------------------------------------------------

Val conds(std::optional<double> chance, std::optional<uint64_t> size, bool enable)
{
    // An optional without a value leaves its key out of the object, so the default applies; that
    // differs from sending a zero.
    Pairs p;
    // 0xc3 is the MessagePack byte for true.
    if (enable)
        p.push_back({"RESPONSE_CONDS_ENABLE_PARSERS", raw("\xc3")});
    if (size)
        p.push_back({"RESPONSE_CONDS_LIMIT_SIZE", u(*size)});
    if (chance) {
        // The double is written by hand as the head 0xcb and its eight bytes, highest first: 1.0
        // becomes cb 3f f0 and six zero bytes. Copying the bits instead of converting the number
        // lets NaN and negative values reach the ruleset unchanged.
        std::string d = "\xcb";
        uint64_t bits;
        std::memcpy(&bits, &*chance, 8);
        for (int i = 7; i >= 0; i--)
            d += static_cast<char>(bits >> (8 * i));
        p.push_back({"RESPONSE_CONDS_LIMIT_CHANCE", raw(d)});
    }
    return obj(p);
}

TEST_F(Response, DefaultConditionsStillAnalyseTokens)
{
    for (Layout layout : kLayouts) {
        SCOPED_TRACE(layout_name(layout));
        Pairs lom = {};
        open(&lom, layout);
        // The cut after 4 bytes falls inside "mysql" ("a my" and "sql error here"), so the token
        // is matched across two pieces.
        Outcome o = respond({{"Content-Type", "text/html"}}, "a mysql error here", {4}, true);
        EXPECT_FALSE(o.full);
        EXPECT_TRUE(o.given.empty()) << "no body entry without rules or full analysis";
        EXPECT_EQ(o.matches.size(), 1u);
        EXPECT_EQ(o.infoleak, 1u);
        EXPECT_EQ(o.rspfull.decided, 1);
        // The parser types are a bit set in two 64-bit words; by default each bit is on.
        EXPECT_EQ(o.rspfull.settings.parser_types[0], UINT64_MAX);
        EXPECT_EQ(o.rspfull.settings.parser_types[1], UINT64_MAX);
        EXPECT_EQ(o.rspfull.settings.parser_depth, 65535);
        EXPECT_FALSE(o.exported_headers || o.exported_body);
        close();
    }
}

struct ChanceRow {
    const char *name;
    double chance;
    bool full;
};

TEST_F(Response, Chance)
{
    const std::vector<ChanceRow> rows = {
        {"1.0 analyses without a draw", 1.0, true},
        {"more than 1", 2.5, true},
        {"negative", -0.5, true},
        {"NaN", std::nan(""), true},
        {"0.0: only an all-zero draw passes", 0.0, false},
    };
    for (Layout layout : kLayouts)
        for (const ChanceRow &r : rows) {
            SCOPED_TRACE(std::string(layout_name(layout)) + ": " + r.name);
            Pairs lom = {{"RESPONSE_CONDS", conds(r.chance, {}, true)}};
            open(&lom, layout);
            Outcome o = respond({{"Content-Type", "text/html"}}, "body", {}, true);
            // Values of 1 and above, negative ones and NaN give full analysis without depending on
            // the random draw, so these rows are deterministic.
            EXPECT_EQ(o.full, r.full);
            EXPECT_EQ(o.given.size(), r.full ? 1u : 0u);
            EXPECT_EQ(o.rspfull.settings.resp_analysis, r.full ? 1 : 0);
            close();
        }
}

TEST_F(Response, SizeLimitCutsAndCountsHeaders)
{
    for (Layout layout : kLayouts) {
        SCOPED_TRACE(layout_name(layout));
        // The chance is left out here, and full analysis still starts, so the size limit is what
        // ends it.
        Pairs lom = {{"RESPONSE_CONDS", conds({}, 100, true)}};
        open(&lom, layout);
        const std::string body(120, 'x');
        // 60 + 60 under 100: 60, then 40 marked last; a third chunk switches off.
        Outcome o = respond({}, body + "yyyy", {60, 60}, true);
        // The pieces are 60, 60 and 4 bytes. The first fits, the second is shortened to the 40
        // that remain and flagged as last, and the third is not passed on.
        EXPECT_EQ(o.given, (std::vector<uint64_t>{60, 40}));
        EXPECT_EQ(o.given_last, (std::vector<int>{0, 1}));
        EXPECT_FALSE(o.full);
        EXPECT_EQ(o.counted, 100u);
        // The limit bounds the rules' view only: a stamp past it is found.
        o = respond({}, std::string(110, 'x') + "mysql error", {60, 60}, true);
        // The stamp fills bytes 110 to 120, beyond the limit of 100 and split between the second
        // and the third piece, yet the token search still sees it.
        EXPECT_EQ(o.given, (std::vector<uint64_t>{60, 40}));
        EXPECT_EQ(o.matches.size(), 1u);
        EXPECT_EQ(o.infoleak, 1u);
        // A 30-byte header value counts: the body gets 70.
        o = respond({{"X-Long", std::string(30, 'h')}}, body, {}, true);
        // 100 - 30 = 70, so the value is counted and the six letters of the header name are not.
        EXPECT_EQ(o.given, (std::vector<uint64_t>{70}));
        close();
    }
}

// Parser types and nesting from the ruleset reach the request's copy that
// the parsers of the response parts read; a response taken in full is
// exported, one cut at the size limit keeps what was analysed, one not
// sampled is not.
TEST_F(Response, ParserLimitsAndTheExportOfTheResponseParts)
{
    for (Layout layout : kLayouts) {
        SCOPED_TRACE(layout_name(layout));
        Val c = conds({}, 8, true);
        // These members are appended to the object that conds() built, next to the enable flag and
        // the size limit.
        c.obj.push_back({"RESPONSE_CONDS_LIMIT_PARSERS", arr({key("JSON_DOC"), key("XML")})});
        c.obj.push_back({"RESPONSE_CONDS_LIMIT_DEEP", u(3)});
        c.obj.push_back({"RESPONSE_CONDS_LIMIT_DEPTH", u(5)});
        Pairs lom = {{"RESPONSE_CONDS", c}};
        open(&lom, layout);
        // The header value is 1 byte and the body 7, together the 8 bytes of the limit.
        Outcome o = respond({{"X-A", "1"}}, "{\"a\":1}", {});
        // A parser type's number is its bit position in the set. The listed types replace the
        // default of all ones, so the second word becomes 0.
        EXPECT_EQ(o.rspfull.settings.parser_types[0],
                  (uint64_t{1} << QUIVEN_PT_JSON_DOC) | (uint64_t{1} << QUIVEN_PT_XML));
        EXPECT_EQ(o.rspfull.settings.parser_types[1], 0u);
        // The value 5 comes from RESPONSE_CONDS_LIMIT_DEPTH; the 3 given as
        // RESPONSE_CONDS_LIMIT_DEEP does not show up in this field.
        EXPECT_EQ(o.rspfull.settings.parser_depth, 5);
        EXPECT_TRUE(o.exported_headers);
        EXPECT_TRUE(o.exported_body) << "cut at 8 bytes, what was analysed is kept";
        close();

        // The handle was closed above, because open() overwrites handle_ without releasing the old
        // one.
        lom = {{"RESPONSE_CONDS", conds(0.0, {}, true)}};
        open(&lom, layout);
        o = respond({{"X-A", "1"}}, "{\"a\":1}", {});
        EXPECT_FALSE(o.exported_headers || o.exported_body) << "not sampled";
        close();
    }
}

TEST_F(Response, DisabledStampsAndTheFirstEnabledInfoleak)
{
    for (Layout layout : kLayouts) {
        SCOPED_TRACE(layout_name(layout));
        Pairs lom = {{"DISABLED_RESPONSE_STAMPS", obj({{"STAMPS_LIST", arr({u(102)})}})}};
        open(&lom, layout);
        // 102 (syntax) is disabled; 100 (mysql error) gives the attack; the
        // match after it is marked too.
        Outcome o = respond({}, "syntax; mysql error; syntax", {5});
        ASSERT_EQ(o.matches.size(), 3u);
        // The first 8 characters hold stamp, type and disabled flag; the excerpt after them is
        // left out of the comparison. Disabled matches are still reported, in the order of their
        // place in the body.
        EXPECT_EQ(o.matches[0].substr(0, 8), "102/9/1:");
        EXPECT_EQ(o.matches[1].substr(0, 8), "100/9/0:");
        EXPECT_EQ(o.matches[2].substr(0, 8), "102/9/1:");
        EXPECT_EQ(o.infoleak, 1u);
        // Only disabled infoleak matches: no attack.
        o = respond({}, "syntax only", {});
        EXPECT_EQ(o.infoleak, 0u);
        // A match of another type: no attack either.
        o = respond({}, "warning", {});
        ASSERT_EQ(o.matches.size(), 1u);
        EXPECT_EQ(o.matches[0].substr(0, 8), "103/1/0:");
        EXPECT_EQ(o.infoleak, 0u);
        close();
    }
}

TEST_F(Response, HtmlContentTypes)
{
    struct Row {
        const char *name;
        std::vector<Header> headers;
        bool html;
    };
    const std::vector<Row> rows = {
        {"text/html matches", {{"Content-Type", "text/html; charset=utf-8"}}, true},
        {"json does not", {{"content-type", "application/json"}}, false},
        {"a later Content-Type cannot unmark", {{"Content-Type", "text/html"}, {"Content-Type", "text/plain"}}, true},
    };
    for (Layout layout : kLayouts) {
        // The pattern is anchored at the start and ends in ".*", so a value with parameters such
        // as "; charset=utf-8" matches too.
        Pairs lom = {{"HTML_RESP_CT_REGEXP",
                      obj({{"P_REGEXP_SOURCES", arr({str("s")})}, {"P_REGEXP_DATA", bin(packed({"^text/html.*$"}))}})}};
        open(&lom, layout);
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(layout_name(layout)) + ": " + r.name);
            Outcome o = respond(r.headers, "mysql error", {});
            // The mark is set by a matching header and is not taken back by a later one that does
            // not match.
            EXPECT_EQ(o.html, r.html);
            EXPECT_EQ(o.header_rc, QUIVEN_RC_OK);
            EXPECT_EQ(o.matches.size(), 1u) << "response tokens run on HTML and other bodies alike";
        }
        close();
        // A rule set without the expression recognises nothing.
        Pairs none = {};
        // With a ruleset loaded, even a plain "text/html" is not recognised on its own; the
        // expression has to come from the rule set.
        open(&none, layout);
        EXPECT_FALSE(respond({{"Content-Type", "text/html"}}, "x", {}).html) << layout_name(layout);
        close();
    }
}

// Rules for the response parts: response points below the response
// headers and on the body.  Without full analysis the headers still go to
// the rules and the body callback gets every chunk whole; the points come
// out as element 37.
TEST_F(Response, ResponsePartRulesAndTheirPoints)
{
    const Val plain = obj({{"RESPONSE_POINT_TYPE", str("plain")}});
    const Val sha1 = obj({{"RESPONSE_POINT_TYPE", str("sha1")}});
    const std::string body = "token=abc; mysql error";
    // SHA-1 of the body, as the independent check (sha1sum) gives it.
    const std::string body_sha1 = "a7fd3394e40db08ea845ec872e07dc21acfa8078";
    struct Row {
        const char *name;
        Pairs lom;
        bool headers_rules, body_rules;
        std::vector<std::string> points;
    };
    // In the expected points, 53 stands in the paths of header points and 54 in that of the body.
    // The rule key is the upper-case "X-SESSION" while the header is sent as "X-Session", so the
    // match does not depend on the sender's case.
    const std::vector<Row> rows = {
        {"no response rules", {}, false, false, {}},
        {"a header point",
         {{"RESP_HEADERS", obj({{"LOMENTRY_HASH_PARAMETERS", str_map({{"X-SESSION", plain}})}})}},
         true, false, {"[[53,\"X-SESSION\",false]]:PLAIN:s-42"}},
        {"a body point", {{"RESP_BODY", sha1}}, false, true, {"[[54,nil,false]]:SHA1:" + body_sha1}},
        {"both",
         {{"RESP_HEADERS", obj({{"LOMENTRY_HASH_PARAMETERS", str_map({{"X-SESSION", sha1}})}})},
          {"RESP_BODY", plain}},
         true, true, {"[[53,\"X-SESSION\",false]]:SHA1:dd60ce5c9354a3cecd93cb3966d93fcc3373b6f1", "[[54,nil,false]]:PLAIN:" + body}},
    };
    for (Layout layout : kLayouts)
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(layout_name(layout)) + ": " + r.name);
            open(&r.lom, layout);
            Outcome o = respond({{"X-Session", "s-42"}, {"Content-Type", "text/plain"}}, body, {6, 6}, true);
            EXPECT_FALSE(o.full);
            EXPECT_EQ(o.headers_rules, r.headers_rules);
            EXPECT_EQ(o.body_rules, r.body_rules);
            // The body has 22 bytes, so the pieces are 6, 6 and 10. With a body rule they arrive
            // uncut; without one the callback is not called.
            const std::vector<uint64_t> whole = {6, 6, body.size() - 12};
            EXPECT_EQ(o.given, r.body_rules ? whole : std::vector<uint64_t>());
            EXPECT_EQ(o.infoleak, 1u);
            // The same response again through the call without a callback: the points have to be
            // collected even when nobody listens to the body.
            o = respond({{"X-Session", "s-42"}, {"Content-Type", "text/plain"}}, body, {6, 6});
            EXPECT_EQ(o.points, r.points);
            close();
        }
}

}  // namespace
