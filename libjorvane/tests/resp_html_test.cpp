// The HTML response analysis over a real handle: a quiven.db written by the
// rule-database writer with packed scanners made by orvex and base64
// encoded, the token module finding the stamp 40 (union select, sqli) or 41
// (drop table, sqli) in a query, and a first-layout ruleset.  The result
// (element 26) is read back with msgpuck, not with the writer's code, in
// every chunking of the page.

#include <gtest/gtest.h>
#include <msgpuck.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mp_render.h"
#include "road_request.h"
#include "main/quiven_attacks.h"
#include "main/quiven_flow_int.h"
#include "main/quiven_handle.h"
#include "marsh/quiven_marsh_int.h"
#include "ts_fixture.h"
#include "ts_scanners.h"
#include "ts_writer.h"
#include "quiven_marsh.h"
#include "quiven_response.h"
#include "vexadet/quiven_resp.h"
#include "vexadet/quiven_resp_html.h"

namespace {

using namespace tsw;

// Standard base64 with padding: three bytes make a 24-bit number that is cut into four 6-bit
// digits. For example "p" is 0x70, shifted to 0x700000; its top digits are 28 and 0, so the result
// is "cA==".
std::string base64(const std::string &in)
{
    static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The test adds to i instead of subtracting from the size, because size() - 2 would wrap for
    // inputs shorter than two bytes. The loop leaves zero, one or two bytes over.
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out += kAlpha[(v >> s) & 63];
    }
    // One byte left gives two digits and "==", two bytes left give three digits and "=". With
    // nothing left neither branch runs and no padding is added.
    if (i + 1 == in.size()) {
        const uint32_t v = uint8_t(in[i]) << 16;
        out += kAlpha[(v >> 18) & 63];
        out += kAlpha[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += kAlpha[(v >> 18) & 63];
        out += kAlpha[(v >> 12) & 63];
        out += kAlpha[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

using jv_test::mp_render;

// Both stamps carry the SQLI attack number, so a query decides only which stamp is found. That
// lets the tests pick expressions through the stamp and not through the attack type.
const std::string kTokens =
    "HEUR_TOKEN 5 (union)\nHEUR_TOKEN 6 (select)\nHEUR_TOKEN 7 (drop)\nHEUR_TOKEN 8 (table)\n"
    "HEUR_STAMP 40 0 " + std::to_string(QUIVEN_ATTACK_SQLI) + " 1:5:6\n"
    "HEUR_STAMP 41 0 " + std::to_string(QUIVEN_ATTACK_SQLI) + " 1:7:8\n";

// Tag expressions 0 p, 1 b, 2 a, 3 li; attribute expressions 0 href, 1 title
// (whole names: the expressions hold the begin and end marks).
const std::string kTags = base64(packed({"^p$", "^b$", "^a$", "^li$"}));
const std::string kAttrs = base64(packed({"^href$", "^title$"}));

// Builds the tag records: one line with the packed expressions, then one stamp record for each
// line of `stamps`. Every line must end in a newline, the last one too: without it find() gives
// npos, nl + 1 wraps to 0 and the loop starts over. By default p, b and a hang on stamp 40 and li
// on 41, so a "union select" query never reports li.
std::string tags_rules(const std::string &stamps = "0 40\n1 40\n2 40\n3 41\n")
{
    std::string o = "RESP_HTML_TAGS " + kTags + "\n";
    size_t at = 0;
    while (at < stamps.size()) {
        size_t nl = stamps.find('\n', at);
        o += "RESP_HTML_TAG_STAMP " + stamps.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    return o;
}
// Needs kAttrs to be built already, which holds because globals of one source file are initialised
// in the order of their definition. Only href hangs on stamp 40, so title attributes stay out of
// the results of "union select" queries.
const std::string kAttrRules = "RESP_HTML_ATTRS " + kAttrs + "\nRESP_HTML_ATTR_STAMP 0 40\nRESP_HTML_ATTR_STAMP 1 41\n";

// Fixture that owns one handle, its HTML settings and at most one flow at a time. The usual order
// is open(), load(), request(), then page() as often as needed, then drop_flow() before the next
// request(). When the response module is in the handle, load() is left out, because the module
// holds its own settings.
class RespHtml : public ::testing::Test {
protected:
    // A handle over the token records and `rules`; the ruleset's maximum of
    // values per name when given, and the other members of its rule set,
    // in the first layout or merged into the active set.
    bool open(const std::string &rules, std::optional<uint64_t> max_values = {},
              const std::string &tokens = kTokens, bool response = false, Pairs members = {},
              bool active_set = false)
    {
        const std::string db = dir_.write("q.db", with_header(1, 2, 31, tokens + rules));
        // `members` is a copy, so adding the maximum here does not change the caller's list.
        // Without a maximum the member is absent from the rule set, which is not the same input as
        // a maximum of 0.
        if (max_values)
            members.push_back({"HTML_RESP_MAX_NVALUES_PER_KEY", u(*max_values)});
        const Ruleset rs = one_rule_set(lom7_with(members), active_set);
        const std::string lom = dir_.write("lom", rs.file());
        // Only the merged, active layout gets a shared memory file in the configuration; for the
        // first layout the string stays empty.
        const std::string shm =
            active_set ? "shm = { fname = \"" + dir_.path + "/rules.shm\"; write = true; };\n" : "";
        ConfPtr c = conf_of(std::string("modules_mask = [\"urlenc\", \"percent\", \"__db__\", \"token\", \"__ts__\"") +
                            (response ? ", \"response\"" : "") + "];\n" + shm +
                            "files = { db = \"" + db + "\"; lom = \"" + lom + "\"; };");
        handle_ = quiven_handle_alloc(c.get(), 0, le_.env.log);
        EXPECT_NE(handle_, nullptr) << quiven_get_last_error_message();
        if (handle_ == nullptr)
            return false;
        // The baseline for the later leak checks. It has to be read after the handle is complete,
        // or the handle's own memory would look like a leak.
        before_ = quiven_handle_mem_allocated(handle_);
        // Drops what was logged while opening, so that LoadCases can compare the log with exactly
        // one expected line.
        le_.take();
        return true;
    }
    void TearDown() override
    {
        // A flow is still here when the test did not call drop_flow(). The state goes first
        // because it was allocated from the flow's environment and is freed through it.
        if (flow_ != nullptr) {
            quiven_resp_html_flow_free(&flow_->env, state_);
            quiven_flow_free(flow_);
        }
        // Tests that release their handle themselves set handle_ to null, which makes this method
        // end here and keeps the handle from being released twice.
        if (handle_ == nullptr)
            return;
        EXPECT_EQ(quiven_handle_mem_allocated(handle_), before_) << "a flow left memory charged";
        quiven_resp_html_free(handle_->mem, settings_);
        quiven_handle_unref(handle_, le_.env.log);
    }

    // Frees the request's flow and the state started beside it.
    void drop_flow()
    {
        // The state may be null here, when the request had no attack that selects an expression.
        // Both pointers are cleared so that neither TearDown() nor the next page() frees them
        // again; req_ is not cleared and must not be used until the next request().
        quiven_resp_html_flow_free(&flow_->env, state_);
        state_ = nullptr;
        quiven_flow_free(flow_);
        flow_ = nullptr;
    }

    // settings_ receives the result and stays null when loading fails or when no namespace is
    // usable. The caller must free older settings before loading again, since the pointer is
    // overwritten.
    int load() { return quiven_resp_html_init(&settings_, handle_, nullptr, le_.env.log); }

    // A request with the query, run and committed; then, unless the
    // response module is to start it, the HTML analysis.
    void request(const std::string &query, bool start = true)
    {
        flow_ = quiven_flow_alloc(handle_, 0, le_.env.log);
        ASSERT_NE(flow_, nullptr);
        // Only QUIVEN_RC_FAIL counts as an error in the callback; any other code lets the test go
        // on. The ASSERT macros here return from this helper alone, so a test that needs the state
        // checks state_ itself.
        req_ = road_feed(flow_, {query}, [](int rc) { EXPECT_NE(rc, QUIVEN_RC_FAIL); });
        ASSERT_NE(req_, nullptr);
        if (!start)
            return;
        ASSERT_EQ(quiven_resp_html_flow_start(flow_, static_cast<quiven_resp_html_settings *>(settings_), &state_),
                  QUIVEN_RC_OK);
    }

    // Element 26 of the request's stream, as text.
    std::string element26()
    {
        quiven_obj_stream *s = quiven_http_req_to_stream(req_);
        EXPECT_NE(s, nullptr);
        if (s == nullptr)
            return "";
        size_t len = 0;
        const char *p = quiven_obj_stream_data(s, &len);
        const char *end = p + len;
        // Index 26 exists only if the array has at least 27 elements. The loop then steps over
        // elements 0 to 25 and leaves p at the start of element 26.
        EXPECT_GT(mp_decode_array(&p), 26u);
        for (int i = 0; i < 26; i++)
            mp_next(&p);
        std::string out = mp_render(&p);
        EXPECT_LE(p, end);
        quiven_obj_stream_destroy(s);
        return out;
    }

    // The page in pieces of `piece` bytes, then the result as text ("nil"
    // without a state).
    std::string page(const std::string &html, size_t piece = SIZE_MAX)
    {
        // Each call begins with a new state on the same flow, so one request can be analysed again
        // with another chunking without results adding up.
        quiven_resp_html_flow_free(&flow_->env, state_);
        state_ = nullptr;
        EXPECT_EQ(quiven_resp_html_flow_start(flow_, static_cast<quiven_resp_html_settings *>(settings_), &state_),
                  QUIVEN_RC_OK);
        // No state means that nothing was selected for this request; the "nil" comes from this
        // helper and no page is fed.
        if (state_ == nullptr)
            return "nil";
        // Clamps the piece to 1 up to the page size. SIZE_MAX thus becomes the whole page, which
        // also keeps off += piece from wrapping, and an empty page gives 1 so that the step is
        // never zero.
        piece = std::max<size_t>(1, std::min(piece, html.size()));
        // The second condition lets an empty page through once, as a zero-length last piece. With
        // 8 bytes and pieces of 7 the loop feeds 7 bytes, then 1 byte marked as the last.
        for (size_t off = 0; off < html.size() || off == 0; off += piece) {
            const size_t n = std::min(piece, html.size() - off);
            EXPECT_EQ(quiven_resp_html_feed(state_, html.data() + off, n, off + n == html.size()), QUIVEN_RC_OK);
            if (html.empty())
                break;
        }
        quiven_obj_stream *s = quiven_obj_stream_create(flow_);
        EXPECT_EQ(quiven_resp_html_result_write(state_, s), QUIVEN_RC_OK);
        const char *p = s->begin;
        std::string out = mp_render(&p);
        // One rendered value must end exactly at the write position, so a writer that adds bytes
        // after its result is caught here.
        EXPECT_EQ(p, s->pos) << "trailing bytes";
        quiven_obj_stream_destroy(s);
        return out;
    }

    LoggedEnv le_;
    ScratchDir dir_{"resp_html_test"};
    quiven_handle *handle_ = nullptr;
    void *settings_ = nullptr;
    // Null between requests; request() overwrites it, so the older flow has to be dropped first.
    quiven_flow *flow_ = nullptr;
    quiven_http_req *req_ = nullptr;
    quiven_resp_html_flow *state_ = nullptr;
    uint64_t before_ = 0;
};

// ---- loading the rules -------------------------------------------------------------

struct LoadCase {
    const char *name;
    std::string rules;
    int rc;
    // Given without the "metric.resp.html: " prefix, which the comparison adds.
    const char *message;  // logged at the failure, "" none
    bool tags, attrs;     // the namespaces loaded
    // A case may replace the token records, which is how the empty stamp table is made.
    std::string tokens = kTokens;
};

// Every case gets its own handle and settings and releases both at the end of its round, so a
// failed load cannot influence the next one.
TEST_F(RespHtml, LoadCases)
{
    // One byte in the middle is changed and the last three are cut off. The rest is still encoded
    // as valid base64, so the load must get past the decoding and fail at the scanner.
    std::string corrupted = packed({"^p$", "^b$", "^a$"});
    corrupted[corrupted.size() / 2] ^= 0x5a;
    corrupted.resize(corrupted.size() - 3);
    const std::vector<LoadCase> cases = {
        {"tags only", tags_rules(), 0, "", true, false},
        {"tags and attributes", tags_rules() + kAttrRules, 0, "", true, true},
        {"stamps without expressions", "RESP_HTML_TAG_STAMP 0 40\n", -1,
         "RESP_HTML_*_STAMP records without corresponding regexps", false, false},
        {"expressions without stamps", "RESP_HTML_TAGS " + kTags + "\n", 0, "", false, false},
        {"index 3 of 3", "RESP_HTML_TAGS " + base64(packed({"^p$", "^b$", "^a$"})) + "\nRESP_HTML_TAG_STAMP 3 40\n", -1,
         "invalid HTML regexp index[3], max is[2]", false, false},
        {"a third word", tags_rules("0 40 7\n"), -1, "HTML regex_index -> stamp format [0 40 7]", false, false},
        {"a tab", tags_rules("0\t40\n"), 0, "", true, false},
        {"an unknown stamp", tags_rules("0 40\n1 99\n"), -1, "unknown stamp[99]", false, false},
        {"an empty stamp table", tags_rules(), 0, "", false, false, "HEUR_TOKEN 5 (union)\n"},
        {"two tag values", tags_rules() + "RESP_HTML_TAGS " + kTags + "\n", -1,
         "multiple regexps for HTML tags or stamps", false, false},
        {"bad base64", "RESP_HTML_TAGS cA*=\nRESP_HTML_TAG_STAMP 0 40\n", -1, "html regexp format is invalid(base64)",
         false, false},
        {"a corrupted scanner", "RESP_HTML_TAGS " + base64(corrupted) + "\nRESP_HTML_TAG_STAMP 0 40\n", -1,
         "html regexp format is invalid(orvex)", false, false},
    };
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(open(c.rules, {}, c.tokens));
        EXPECT_EQ(load(), c.rc);
        const auto *set = static_cast<const quiven_resp_html_settings *>(settings_);
        if (c.rc != 0) {
            EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_DB_CONTENT);
            EXPECT_EQ(le_.take(), std::vector<std::string>{std::string("metric.resp.html: ") + c.message});
            EXPECT_EQ(set, nullptr);
        } else {
            // Settings exist only if at least one namespace was loaded. Expressions without
            // stamps, or stamps against an empty stamp table, are therefore a success that leaves
            // the pointer null, unlike the unknown stamp 99, which is an error.
            EXPECT_EQ(set != nullptr, c.tags || c.attrs);
            if (set != nullptr) {
                EXPECT_EQ(set->tags.scanner != nullptr, c.tags);
                EXPECT_EQ(set->attrs.scanner != nullptr, c.attrs);
            }
        }
        // Runs for failed loads too, where settings_ is null; the memory must be back at the
        // baseline in both situations.
        quiven_resp_html_free(handle_->mem, settings_);
        settings_ = nullptr;
        EXPECT_EQ(quiven_handle_mem_allocated(handle_), before_) << "the settings left memory charged";
        quiven_handle_unref(handle_, le_.env.log);
        handle_ = nullptr;
    }
}

// ---- the results ----------------------------------------------------------------------

TEST_F(RespHtml, NoAttacksOrNoSelectedExpressionWriteNil)
{
    // Only expression 0 (p) has a stamp, number 40, so a query that triggers stamp 41 alone has an
    // attack but selects nothing.
    ASSERT_TRUE(open(tags_rules("0 40\n")));
    ASSERT_EQ(load(), 0);
    request("q=hello");
    EXPECT_EQ(state_, nullptr);
    EXPECT_EQ(page("<p>x</p>"), "nil");
    drop_flow();
    request("q=1+drop+table");  // stamp 41 touches no expression
    EXPECT_EQ(state_, nullptr);
    EXPECT_EQ(page("<p>x</p>"), "nil");
}

TEST_F(RespHtml, TextPathsAndAttributesInEveryChunking)
{
    ASSERT_TRUE(open(tags_rules() + kAttrRules));
    ASSERT_EQ(load(), 0);
    request("id=1+union+select");
    ASSERT_NE(state_, nullptr);
    const std::string html = "<!doctype html><title>t</title><p>Hello <b>world</b>!</p>"
                             "<div><a href=\"/x\">one</a><a href='/y' title=z>two</a><ul><li>i</li></ul></div>";
    // The result is a map of tags, a map of attributes and the stop flag. Each name has its total
    // and a list of path, text and length. The text is the element's own: p gives "Hello !" with 7
    // bytes, because "world" belongs to b. The li element and the title attribute are missing
    // since they hang on stamp 41.
    const std::string want =
        "[{\"a\":[2,[[\"/html[1]/body[1]/div[1]/a[1]\",\"one\",3],[\"/html[1]/body[1]/div[1]/a[2]\",\"two\",3]]],"
        "\"b\":[1,[[\"/html[1]/body[1]/p[1]/b[1]\",\"world\",5]]],"
        "\"p\":[1,[[\"/html[1]/body[1]/p[1]\",\"Hello !\",7]]]},"
        "{\"href\":[2,[[\"/html[1]/body[1]/div[1]/a[1]/@href\",\"/x\",2],[\"/html[1]/body[1]/div[1]/a[2]/@href\",\"/y\",2]]]},"
        "0]";
    // Pieces of one byte split every tag, attribute and quoted value, and the result must still
    // equal that of the whole page.
    for (size_t piece : {SIZE_MAX, size_t(1), size_t(2), size_t(7), size_t(64)}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(page(html, piece), want);
    }
}

TEST_F(RespHtml, LongValuesKeep128BytesAndTheirLength)
{
    ASSERT_TRUE(open(tags_rules() + kAttrRules));
    ASSERT_EQ(load(), 0);
    request("id=1+union+select");
    const std::string v(300, 'v');
    const std::string out = page("<a href=\"" + v + "\">" + std::string(200, 't') + "</a><a href=\"\">e</a>");
    // The length is that of the full value: 300 bytes are reported as 300 with 128 kept, and the
    // 200 bytes of text likewise. The empty href is still listed, with length 0.
    EXPECT_NE(out.find("[\"/html[1]/body[1]/a[1]/@href\",\"" + std::string(128, 'v') + "\",300]"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[\"/html[1]/body[1]/a[1]\",\"" + std::string(128, 't') + "\",200]"), std::string::npos);
    EXPECT_NE(out.find("[\"/html[1]/body[1]/a[2]/@href\",\"\",0]"), std::string::npos) << out;
}

TEST_F(RespHtml, MaximumOfValuesPerName)
{
    struct Case {
        std::optional<uint64_t> max;
        size_t kept;
    };
    std::string html;
    for (int i = 0; i < 7; i++)
        html += "<p>" + std::to_string(i) + "</p>";
    // A maximum of 0 acts like 5, so it means neither "keep none" nor "no limit". A very large
    // maximum keeps all seven paragraphs and must not lead to trouble through its size alone.
    for (const Case &c : {Case{5, 5}, Case{0, 5}, Case{2, 2}, Case{UINT64_C(1) << 40, 7}}) {
        SCOPED_TRACE(c.max.value_or(99));
        ASSERT_TRUE(open(tags_rules("0 40\n"), c.max));
        ASSERT_EQ(load(), 0);
        request("id=1+union+select");
        const std::string out = page(html);
        // rfind() at position 0 is a test for the beginning. The total stays 7 whatever the
        // maximum, since it also counts the values that are not kept.
        EXPECT_EQ(out.rfind("[{\"p\":[7,[", 0), 0u) << out;
        size_t values = 0;
        // Each kept value has a path with exactly one "/p[", so counting these counts the values.
        // That index kept + 1 is missing then shows that it is the first ones that are kept.
        for (size_t at = out.find("/p["); at != std::string::npos; at = out.find("/p[", at + 1))
            values++;
        EXPECT_EQ(values, c.kept) << out;
        EXPECT_EQ(out.find("/p[" + std::to_string(c.kept + 1) + "]"), std::string::npos);
        drop_flow();
        EXPECT_EQ(quiven_handle_mem_allocated(handle_), before_);
        quiven_resp_html_free(handle_->mem, settings_);
        settings_ = nullptr;
        quiven_handle_unref(handle_, le_.env.log);
        handle_ = nullptr;
    }
}

// A page with two tags and one attribute of the rules, and its result.
const std::string kPage = "<ul><li>one<li title=t>two</ul><p>x<a href=h>y</a></p>";
// The page also holds li elements and a title attribute, but these hang on stamp 41 and do not
// appear for a "union select" query. The text of p is "x" alone, as "y" belongs to the a element.
const std::string kPageResult =
    "[{\"a\":[1,[[\"/html[1]/body[1]/p[1]/a[1]\",\"y\",1]]],\"p\":[1,[[\"/html[1]/body[1]/p[1]\",\"x\",1]]]},"
    "{\"href\":[1,[[\"/html[1]/body[1]/p[1]/a[1]/@href\",\"h\",1]]]},0]";

// Through the response module: its hook starts and feeds the analysis, the
// request stream carries the result as element 26.
TEST_F(RespHtml, ElementTwentySixOfTheRequestStream)
{
    // load() is not called, so settings_ stays null and the settings used are those of the
    // response module, in ctx->html.
    ASSERT_TRUE(open(tags_rules() + kAttrRules, {}, kTokens, true));
    const auto *ctx = quiven_resp_ctx_get(handle_);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->html, nullptr);
    auto analysed = [&](const std::string &html, size_t piece, bool html_response) {
        quiven_resp_flow_ctx *f = quiven_resp_flow_ctx_get(flow_);
        EXPECT_NE(f, nullptr);
        // The flag is set by hand because no response header is processed in this test; without it
        // the pieces are passed in but the element stays nil.
        if (html_response)
            req_->flags |= QUIVEN_REQ_HTML_RESPONSE;
        for (size_t off = 0; off < html.size(); off += piece) {
            const quiven_resp_piece p{html.data() + off, std::min(piece, html.size() - off),
                                      off + piece >= html.size()};
            EXPECT_EQ(quiven_resp_html_process(flow_, f, ctx->html, &p, 1), QUIVEN_RC_OK);
        }
        return element26();
    };
    const std::string html = kPage;
    const std::string want = kPageResult;
    for (size_t piece : {html.size(), size_t(1), size_t(5)}) {
        SCOPED_TRACE(piece);
        request("id=1+union+select");
        EXPECT_EQ(analysed(html, piece, true), want);
        drop_flow();
    }
    // not an HTML response, or no attacks: nil
    request("id=1+union+select");
    EXPECT_EQ(analysed(html, html.size(), false), "nil");
    drop_flow();
    request("q=plain");
    EXPECT_EQ(analysed(html, html.size(), true), "nil");
}

// From a real Content-Type response header to element 26, with the rule
// set in either layout: its content-type expression marks the response as
// HTML, and the body, handed to the response module in pieces, is
// analysed.
TEST_F(RespHtml, ContentTypeHeaderLeadsToElementTwentySix)
{
    // The expression ends in ".*$", so it also covers a value with parameters such as "text/html;
    // charset=utf-8".
    const Pairs ct = {{"HTML_RESP_CT_REGEXP", obj({{"P_REGEXP_SOURCES", arr({str("s")})},
                                                   {"P_REGEXP_DATA", bin(packed({"^text/html.*$"}))}})}};
    struct Row {
        const char *name;
        std::string content_type;
        uint64_t disabled;  // the response parsers switched off first
        bool html;
    };
    const std::vector<Row> rows = {
        {"text/html", "text/html; charset=utf-8", 0, true},
        {"json", "application/json", 0, false},
        {"HTML detection switched off", "text/html", 2, false},
    };
    // The handle is opened once for each layout, and every row and chunking then runs on a flow of
    // its own.
    for (bool active_set : {false, true}) {
        ASSERT_TRUE(open(tags_rules() + kAttrRules, {}, kTokens, true, ct, active_set));
        for (const Row &r : rows)
            for (size_t piece : {kPage.size(), size_t(1), size_t(7)}) {
                SCOPED_TRACE(std::string(active_set ? "active set: " : "first layout: ") + r.name + ", pieces of " +
                             std::to_string(piece));
                request("id=1+union+select", false);
                // This has to come before the header is processed, because the header is what
                // marks the response as HTML. The third row would match the expression and gives
                // nil only through this switch.
                if (r.disabled != 0) {
                    EXPECT_EQ(quiven_http_resp_parser_disable(req_, r.disabled), QUIVEN_RC_OK);
                }
                const quiven_str name{12, const_cast<char *>("Content-Type")};
                const quiven_str value{r.content_type.size(), const_cast<char *>(r.content_type.data())};
                EXPECT_EQ(quiven_http_resp_header_process(req_, &name, &value, 1), QUIVEN_RC_OK);
                for (size_t off = 0; off < kPage.size(); off += piece) {
                    const size_t n = std::min(piece, kPage.size() - off);
                    EXPECT_EQ(quiven_http_resp_body_process(req_, kPage.data() + off, n,
                                                            off + n == kPage.size() ? QUIVEN_RESP_BODY_LAST : 0),
                              QUIVEN_RC_OK);
                }
                EXPECT_EQ(element26(), r.html ? kPageResult : "nil");
                drop_flow();
            }
        // Called by hand to release the first layout's handle before the next open() overwrites
        // it. Clearing handle_ afterwards turns gtest's own call at the end into a no-op.
        TearDown();
        handle_ = nullptr;
    }
}

// ---- bounds -----------------------------------------------------------------------------

TEST_F(RespHtml, DeepNestingIsCutAndFlagged)
{
    ASSERT_TRUE(open(tags_rules("0 40\n")));
    ASSERT_EQ(load(), 0);
    request("id=1+union+select");
    std::string deep;
    // The inner paragraph lies below 20000 open div elements and is lost to the cut, while the one
    // before them is kept; the final 1 is the stop flag.
    for (int i = 0; i < 20000; i++)
        deep += "<div>";
    deep += "<p>deep</p>";
    const std::string out = page("<p>top</p>" + deep);
    EXPECT_EQ(out, "[{\"p\":[1,[[\"/html[1]/body[1]/p[1]\",\"top\",3]]]},{},1]");
    // flat lists and void elements do not count as depth
    std::string flat;
    // Each li is left open, but the next one closes it implicitly, and br and img never hold
    // content. The depth thus stays small over 2000 entries, and the flag is 0.
    for (int i = 0; i < 2000; i++)
        flat += "<li>x<br><img src=a>";
    EXPECT_EQ(page("<ul>" + flat + "</ul><p>end</p>"), "[{\"p\":[1,[[\"/html[1]/body[1]/p[1]\",\"end\",3]]]},{},0]");
}

TEST_F(RespHtml, BodyPastTheCapCoversTheFirstPart)
{
    ASSERT_TRUE(open(tags_rules("0 40\n")));
    ASSERT_EQ(load(), 0);
    request("id=1+union+select");
    // As many spaces as the cap push the second paragraph past it. Feeding the surplus is no
    // error, as page() expects QUIVEN_RC_OK for every piece; only the stop flag tells that the
    // result is partial.
    const std::string filler(QUIVEN_RESP_HTML_CAP, ' ');
    EXPECT_EQ(page("<p>a</p>" + filler + "<p>b</p>", 4096), "[{\"p\":[1,[[\"/html[1]/body[1]/p[1]\",\"a\",1]]]},{},1]");
}

// gumbo cannot take a refused block: past the flow's limit its blocks come
// from the process; the walk then runs out too, the feed says so, the
// result is still written with the stop flag, and nothing stays charged or
// leaks.
TEST_F(RespHtml, FlowLimitDuringTheParseSetsTheStopFlag)
{
    ASSERT_TRUE(open(tags_rules("0 40\n")));
    ASSERT_EQ(load(), 0);
    request("id=1+union+select");
    ASSERT_NE(state_, nullptr);
    std::string html = "<p>first</p>";
    while (html.size() < 100000)
        html += "<div class=c><span>some text</span></div>";
    // Leaves room for about one copy of the page plus 64 KiB, so that taking in the body fits and
    // the limit is met later, in the parse.
    flow_->checker.limit = flow_->checker.allocated + html.size() + 64 * 1024;
    EXPECT_EQ(quiven_resp_html_feed(state_, html.data(), html.size(), true), QUIVEN_RC_FAIL);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_NOMEM);
    EXPECT_EQ(quiven_resp_html_stop_flag(state_), QUIVEN_RESP_HTML_STOPPED);
    // Lifted again because the stream and the result need memory of their own. Only the flag is
    // checked below, since how many values were found before the stop is not fixed.
    flow_->checker.limit = QUIVEN_MEM_NO_LIMIT;
    quiven_obj_stream *s = quiven_obj_stream_create(flow_);
    ASSERT_EQ(quiven_resp_html_result_write(state_, s), QUIVEN_RC_OK);
    const char *p = s->begin;
    const std::string out = mp_render(&p);
    EXPECT_EQ(out.substr(out.size() - 3), ",1]") << out;
    quiven_obj_stream_destroy(s);
}

// A body that never ended is parsed when the result is needed; later pieces
// after the parse are ignored.
TEST_F(RespHtml, UnendedBodyIsParsedOnDemand)
{
    ASSERT_TRUE(open(tags_rules("0 40\n")));
    ASSERT_EQ(load(), 0);
    request("id=1+union+select");
    ASSERT_NE(state_, nullptr);
    // The 11 bytes end just after the second opening tag and are not marked as last, so the parse
    // is left to the finish call. The later "b" is accepted but has no effect: the second
    // paragraph is listed with empty text and length 0.
    ASSERT_EQ(quiven_resp_html_feed(state_, "<p>a</p><p>", 11, false), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_resp_html_finish(state_), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_resp_html_feed(state_, "b</p>", 5, true), QUIVEN_RC_OK);
    quiven_obj_stream *s = quiven_obj_stream_create(flow_);
    ASSERT_EQ(quiven_resp_html_result_write(state_, s), QUIVEN_RC_OK);
    const char *p = s->begin;
    EXPECT_EQ(mp_render(&p), "[{\"p\":[2,[[\"/html[1]/body[1]/p[1]\",\"a\",1],[\"/html[1]/body[1]/p[2]\",\"\",0]]]},{},0]");
    quiven_obj_stream_destroy(s);
}

TEST_F(RespHtml, PreScanSkipsCommentsAndRawText)
{
    bool cut = false;
    std::string s = "<script>";
    for (int i = 0; i < 100; i++)
        s += "'<div>'+";
    s += "</script><!-- <div><div><div> --><div><b></b></div>";
    // With a limit of 2 the div and b at the end just fit, so the whole length comes back.
    // Counting one div from the script or the comment would already cut it.
    EXPECT_EQ(quiven_resp_html_depth_prefix(s.data(), s.size(), 2, &cut), s.size());
    EXPECT_FALSE(cut);
    const std::string d = "<div><span><i>x";
    // The prefix ends before the tag that would be the third level: "<div>" has 5 bytes and
    // "<span>" 6, so 11 bytes remain and "<i>" is left out.
    EXPECT_EQ(quiven_resp_html_depth_prefix(d.data(), d.size(), 2, &cut), 11u);
    EXPECT_TRUE(cut);
    // what the tree builder reads as markup is counted: "/>" keeps a div
    // open, an empty comment ends at once, a quoted ">" does not end a tag,
    // raw text without its end tag is markup
    for (const std::string &h : {std::string("<div/><div/><div/>"), std::string("<!--><div><div><div>-->"),
                                 std::string("<div><br title=\">x</div>\"><div><br title='>x</div>'><div>"),
                                 std::string("<svg><title><div><div><div>")}) {
        SCOPED_TRACE(h);
        quiven_resp_html_depth_prefix(h.data(), h.size(), 2, &cut);
        EXPECT_TRUE(cut);
    }
    // in svg "/>" closes
    const std::string svg = "<svg><path/><path/><path/></svg>";
    // The svg element is level 1 and each path level 2 only until its "/>", so three in a row stay
    // within the limit. The call must also write false, as `cut` is still true from the cases
    // before.
    EXPECT_EQ(quiven_resp_html_depth_prefix(svg.data(), svg.size(), 2, &cut), svg.size());
    EXPECT_FALSE(cut);
}

}  // namespace
