// The HTML/JavaScript unescaping parser under the split driver: every value
// gives the same child (or the same withdrawal) in one piece, in every
// two-way split, in one-byte pieces and in random pieces, with a run after
// each piece and with one run at the end.  Then the withdrawals that need
// a neighbour on the entry, and the arguments.

#include <gtest/gtest.h>

#include <msgpuck.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "main/parsers/htmljs.h"
#include "parser_driver.h"
#include "tsdb/ts_loader.h"

namespace {

using namespace std::string_literals;

// Each value names one departure from the default arguments. L1 and L2 are the parser's two
// layers, at index 0 and 1 of the layers array, and kNoPlus changes both.
enum Layers { kDefault, kL2NoHtml, kL2NoPercent, kNoPlus, kL1Decode2, kL1NoJs };

// Builds a feed spec whose callback edits the parser's arguments. The lambda captures layers by
// value, because it runs after this function has returned.
jv_test::FeedSpec htmljs(Layers layers)
{
    return {QUIVEN_PT_HTMLJS, [layers](void *args) {
                auto *a = static_cast<quiven_htmljs_args *>(args);
                switch (layers) {
                // Clears a single bit, so JavaScript unescaping stays on in the same layer.
                case kL2NoHtml: a->layers[1].switches &= ~QUIVEN_HTMLJS_HTML; break;
                case kL2NoPercent: a->layers[1].decode_level = 0; break;
                // Both levels have to go to zero: a plus sign that layer 1 left alone would still
                // become a space in layer 2.
                case kNoPlus: a->layers[0].plus_level = a->layers[1].plus_level = 0; break;
                // Two rounds in layer 1 and one in layer 2 make three in all: %252541 becomes
                // %2541, then %41, then A.
                case kL1Decode2: a->layers[0].decode_level = 2; break;
                case kL1NoJs: a->layers[0].switches &= ~QUIVEN_HTMLJS_JS; break;
                default: break;
                }
            }};
}

// Not a child: the parser withdrew (its subentry is closed).
const std::string kWithdrawn = "(withdrawn)";

// The expected child can contain a NUL, as the octal case does, so it is a std::string. Withdrawal
// is marked by a text that no case expects as real output.
struct Case {
    const char *what;
    std::string input;
    Layers layers;
    std::string child;  // the decoded child, or kWithdrawn
};

const std::string kFFFD = "\xef\xbf\xbd";

// Some expected values are split literals, such as "\xc2\xa9" "2", because a hex escape would
// otherwise swallow the digit after it. The surrogate pair D83D DE00 gives 0x10000 + (0x3D << 10)
// + 0x200 = 0x1F600, while a lone high surrogate is written as the three bytes ED A0 BD. In the
// octal case \400 would exceed 255, so it is read as \40, a space, followed by the character 0;
// \1234 is \123, the letter S, followed by 4.
const Case kCases[] = {
    // HTML references
    {"named references", "&lt;script&gt;", kDefault, "<script>"},
    {"decimal", "&#60;", kDefault, "<"},
    {"hexadecimal, either case of digits", "&#x3C;&#x3c;", kDefault, "<<"},
    {"an upper-case X is no hex mark", "&#X3C;&lt;", kDefault, "&#X3C;<"},
    {"a second layer decodes what the first made", "&amp;lt;", kDefault, "<"},
    {"without HTML in layer 2", "&amp;lt;", kL2NoHtml, "&lt;"},
    {"three levels need three layers", "&amp;amp;lt;", kDefault, "&lt;"},
    {"legacy names without ';'", "&amp x&ampx&copy2", kDefault, "& x&x\xc2\xa9" "2"},
    {"unknown names stay", "&foo;&lt;", kDefault, "&foo;<"},
    {"only unknown names: nothing decoded", "&foo; &", kDefault, kWithdrawn},
    {"ampersands before a reference", "&&&&lt;&", kDefault, "&&&<&"},
    {"the longest name, 32 bytes", "&CounterClockwiseContourIntegral;x", kDefault, "\xe2\x88\xb3x"},
    {"a name of two code points", "&NotNestedGreaterGreater;", kDefault, "\xe2\xaa\xa2\xcc\xb8"},
    {"zero and values past the last code point", "&#0;&#1114112;&#x110000;&#99999999999;",
     kDefault, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"the last code point", "&#1114111;&#x10FFFF;", kDefault, "\xf4\x8f\xbf\xbf\xf4\x8f\xbf\xbf"},
    {"leading zeros, no ';', a number at the end", "&#0000065x&#66", kDefault, "AxB"},
    {"'&#;' takes the ';'", "&#;&lt;", kDefault, "&#<"},
    {"an empty hex reference", "&#x;&lt;&#", kDefault, "&#x<&#"},
    // JavaScript escapes
    {"\\x, octal, \\u and \\u{}", "\\x41\\101\\u0041\\u{41}", kDefault, "AAAA"},
    {"a \\x byte above 127 is a code point", "\\xe9", kDefault, "\xc3\xa9"},
    {"\\u{} past the last code point", "\\u{110000}\\u{}\\u{41", kDefault,
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"a surrogate pair", "\\uD83D\\uDE00", kDefault, "\xf0\x9f\x98\x80"},
    {"a lone high surrogate", "\\uD83D x", kDefault, "\xed\xa0\xbd x"},
    {"a high surrogate before another escape", "\\uD83D\\n", kDefault, "\xed\xa0\xbd\n"},
    {"two highs then a low", "\\uD83D\\uD83D\\uDE00", kDefault, "\xed\xa0\xbd\xf0\x9f\x98\x80"},
    {"hex digits after a high surrogate are text", "\\uD83DDE00", kDefault, "\xed\xa0\xbd" "DE00"},
    {"a unit broken after a high surrogate keeps its digits", "\\uD83D\\u12x", kDefault,
     "\xed\xa0\xbd\\u12x"},
    {"a high surrogate at the end", "\\uD83D\\u1", kDefault, "\xed\xa0\xbd\\u1"},
    {"simple escapes", "\\b\\f\\n\\r\\t\\v\\q\\\\", kDefault, "\b\f\n\r\t\vq\\"},
    {"octal stops below 256 and after three digits", "\\400\\1234\\0", kDefault, " 0S4\0"s},
    {"broken \\x and \\u", "\\x4g\\ug\\n", kDefault, "\\x4g\\ug\n"},
    {"a backslash at the end stays", "\\q\\", kDefault, "q\\"},
    {"only a backslash: nothing decoded", "a\\", kDefault, kWithdrawn},
    {"JavaScript off in layer 1, on in layer 2", "\\n&lt;\\n", kL1NoJs, "\\n<\\n"},
    // percent runs
    {"percent escapes", "%3Cb%3E", kDefault, "<b>"},
    {"one level in each layer", "%253C", kDefault, "<"},
    {"no percent decoding in layer 2", "%253C", kL2NoPercent, "%3C"},
    {"two levels in layer 1", "%252541", kL1Decode2, "A"},
    {"plus becomes a space", "a+b", kDefault, "a b"},
    {"no plus level: nothing decoded", "a+b", kNoPlus, kWithdrawn},
    // Layer 1 writes "%4" as it stands and decodes %41; layer 2 reads %4A.
    {"broken escapes stay, and join in layer 2", "%zz%4%41%", kDefault, "%zzJ%"},
    {"mixed", "%26lt;\\x26amp;", kDefault, "<&"},
    // nothing to decode
    {"plain text", "plain text, nothing else", kDefault, kWithdrawn},
    {"an empty value", "", kDefault, kWithdrawn},
};

class HtmljsTest : public ::testing::TestWithParam<Case> {};

// Compares the whole printed tree, so an extra child, an unfinished value or a subentry left open
// fails the case as surely as wrong text does.
TEST_P(HtmljsTest, SameChildInEveryChunking)
{
    // Static, so the handle is built at the first case and shared by the rest. The layer settings
    // travel in the feed spec, which is why one handle serves them all.
    static jv_test::ParserHandle handle({"htmljs"});
    const Case &c = GetParam();
    jv_test::FeedResult r = jv_test::split_check(handle.get(), htmljs(c.layers), c.input);
    std::string want = "value " + jv_test::quoted(c.input) + " done\n";
    // A withdrawal leaves a closed subentry without children; otherwise there is exactly one
    // child, at index 0, and it is complete.
    if (c.child == kWithdrawn) {
        want += "  htmljs closed\n";
    } else {
        want += "  htmljs\n    [#0]\n      value " + jv_test::quoted(c.child) + " done\n";
    }
    // The case's description is added to the failure text because the generated test names carry
    // just an index.
    EXPECT_EQ(r.tree, want) << c.what;
    EXPECT_EQ(r.rc, QUIVEN_RC_OK) << c.what;
}

// ValuesIn copies the table during static initialization. Objects in one source file are
// initialized in order of definition, so kCases has to stay above this line.
INSTANTIATE_TEST_SUITE_P(Cases, HtmljsTest, ::testing::ValuesIn(kCases));

// ---- withdrawals that depend on the entry -----------------------------------------

class HtmljsEntry : public ::testing::Test {
protected:
    // A fresh flow and entry for each test, logging to the handle's own log.
    void SetUp() override
    {
        flow_ = quiven_flow_alloc(handle_.get(), 0, handle_.log());
        entry_ = quiven_entry_alloc(flow_);
    }
    // The entry goes before the flow it was allocated from. The handle is a member, so it is
    // destroyed after this runs and outlives both.
    void TearDown() override
    {
        quiven_entry_free(flow_, entry_);
        quiven_flow_free(flow_);
    }
    // Gives the text as the last piece, marks the entry pending and runs the flow, so the parser
    // has met the end of its input when this returns. Without the mark, run_pending would not have
    // this entry to work on.
    int feed(quiven_entry *e, const std::string &text)
    {
        EXPECT_EQ(quiven_entry_buf_add(flow_, e, text.data(), text.size(), QUIVEN_ENTRY_BUF_LAST),
                  QUIVEN_RC_OK);
        quiven_flow_mark_pending_entry(flow_, e);
        return jv_test::run_pending(flow_);
    }

    jv_test::ParserHandle handle_{{"htmljs"}};
    quiven_flow *flow_ = nullptr;
    quiven_entry *entry_ = nullptr;
};

// The JSON subentry is placed by hand and left open; only htmljs is loaded, so it acts purely as a
// neighbour. The text &lt; would decode on its own, as the table above shows, which leaves the
// neighbour as the cause of the withdrawal.
TEST_F(HtmljsEntry, WithdrawsBesideAStructuralParser)
{
    quiven_subentry *json = quiven_parser_subentry_alloc(flow_, QUIVEN_PT_JSON_DOC, QUIVEN_SUB_OPEN);
    ASSERT_NE(json, nullptr);
    ASSERT_EQ(quiven_entry_subentry_add(flow_, entry_, json), QUIVEN_RC_OK);
    quiven_subentry *h = jv_test::parser_attach(flow_, entry_, QUIVEN_PT_HTMLJS, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(feed(entry_, "&lt;"), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_subentry_state(h), QUIVEN_SUB_CLOSED);
}

// The input loses one level per layer: &amp;amp;amp; becomes &amp;amp; and then &amp;. The child
// thus still holds a reference that could be decoded, so the second parser cannot be withdrawing
// for lack of work.
TEST_F(HtmljsEntry, OwnOutputIsNotUnescapedAgain)
{
    quiven_subentry *h = jv_test::parser_attach(flow_, entry_, QUIVEN_PT_HTMLJS, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(feed(entry_, "&amp;amp;amp;"), QUIVEN_RC_OK);
    // An open subentry means a child was made; the lookups below depend on that, hence the
    // assertion.
    ASSERT_EQ(quiven_subentry_state(h), QUIVEN_SUB_OPEN);
    quiven_store_key k;
    quiven_store_key_set_int(&k, 0);
    auto *store = static_cast<quiven_entry_store *>(h->children->get(h->children, &k));
    ASSERT_NE(store, nullptr);
    quiven_entry *child = quiven_entry_store_first(store, QUIVEN_KIND_VALUE);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(jv_test::entry_data(child), "&amp;");
    EXPECT_NE(child->type & QUIVEN_ET_SPARE_PART, 0u);
    // The child is complete already; a parser on it withdraws at once.
    quiven_subentry *again = jv_test::parser_attach(flow_, child, QUIVEN_PT_HTMLJS, nullptr);
    ASSERT_NE(again, nullptr);
    // No more data will arrive for the child, so the parser is called directly with the end of the
    // child's data instead of through the pending queue.
    quiven_buf_ptr end = jv_test::data_end(child);
    EXPECT_EQ(quiven_htmljs_parse(again, flow_, &end), QUIVEN_RC_ABSENT);
}

// ---- arguments -------------------------------------------------------------------

TEST(HtmljsArgs, DefaultsCloneAndRefusedChanges)
{
    jv_test::ParserHandle handle({"htmljs"});
    quiven_flow *flow = quiven_flow_alloc(handle.get(), 0, handle.log());
    const quiven_env *env = &flow->env;
    auto *a = static_cast<quiven_htmljs_args *>(quiven_htmljs_arg_alloc(env));
    ASSERT_NE(a, nullptr);
    // The expected defaults are the same in both layers: one plus level, one decode level, and
    // both the HTML and JavaScript switches on.
    for (const quiven_htmljs_layer_args &l : a->layers) {
        EXPECT_EQ(l.plus_level, 1u);
        EXPECT_EQ(l.decode_level, 1u);
        EXPECT_EQ(l.switches, QUIVEN_HTMLJS_HTML | QUIVEN_HTMLJS_JS);
    }
    EXPECT_EQ(a->common.flags, 0u);
    EXPECT_EQ(a->common.max_depth, 0);

    // A "ruleset" record: other levels, shared.
    quiven_htmljs_args ruleset = *a;
    // The ruleset record is a local copy with the shared flag set and levels that differ from the
    // defaults, so a value copied from it can be told from one left as it was.
    ruleset.common.flags = QUIVEN_PARSER_ARGS_SHARED;
    ruleset.common.max_depth = 4;
    ruleset.layers[1].decode_level = 3;
    auto *clone = static_cast<quiven_htmljs_args *>(quiven_htmljs_arg_clone(env, &ruleset, 37));
    ASSERT_NE(clone, nullptr);
    // The clone takes over the levels but not the shared flag. It belongs to its caller, and the
    // destroy call below has to be able to release it.
    EXPECT_EQ(clone->common.flags, 0u);
    EXPECT_EQ(clone->layers[1].decode_level, 3u);
    quiven_htmljs_arg_destroy(env, clone);

    // The context and the instance are separate objects, and the instance is created with the
    // context, so the instance is destroyed first further down.
    void *ctx = quiven_htmljs_ctx_alloc(env);
    void *inst = quiven_htmljs_create(env, a, ctx);
    ASSERT_NE(inst, nullptr);
    // The record is passed by the address of its pointer, which would let the callee swap it. The
    // check on args below pins that the values are copied into the existing record.
    void *args = a;
    // New levels are taken, and the owned record gets them.
    EXPECT_EQ(quiven_htmljs_arg_apply(env, inst, ctx, &args, &ruleset), QUIVEN_RC_OK);
    EXPECT_EQ(args, a);
    EXPECT_EQ(a->layers[1].decode_level, 3u);
    EXPECT_EQ(a->common.max_depth, 4);
    // A switch change is refused, and from then on nothing is applied.
    quiven_htmljs_args off = ruleset;
    // Levels stay equal to those just applied, so the cleared switches are the one difference that
    // can cause the refusal.
    off.layers[0].switches = 0;
    EXPECT_EQ(quiven_htmljs_arg_apply(env, inst, ctx, &args, &off), QUIVEN_RC_ABSENT);
    // The same change again returns QUIVEN_RC_OK, so a caller learns of the refusal from the first
    // call alone.
    EXPECT_EQ(quiven_htmljs_arg_apply(env, inst, ctx, &args, &off), QUIVEN_RC_OK);
    // After these two calls the owned record does carry the cleared switches, so neither return
    // value may be read as a sign that the record was left untouched.
    EXPECT_EQ(a->layers[0].switches, 0u);
    quiven_htmljs_destroy(env, inst);
    quiven_htmljs_ctx_free(env, ctx);
    // A shared record is never freed by a flow.
    quiven_htmljs_arg_destroy(env, &ruleset);
    quiven_htmljs_arg_destroy(env, a);
    quiven_htmljs_arg_destroy(env, nullptr);
    quiven_flow_free(flow);
}

// The ruleset's HTMLJS_LAYERS: an array of up to two maps keyed by legend
// codes.  The loader here knows four codes (and one name the parser does
// not use), over a testing heap.
TEST(HtmljsArgs, LayersFromTheRuleset)
{
    LoggedEnv env;
    quiven_ts_load_params params{};
    params.menv.env = env.env;
    params.menv.heap = quiven_heap_create(QUIVEN_HEAP_F_TESTING, env.env.log);
    // The position of a name is its legend code, and the enum further down repeats that order.
    // Adding or moving a name means changing the enum and the array size with it.
    const char *names[] = {"PERCENT_PARSE_MAX_LEVEL", "PERCENT_PLUS_PARSE_MAX_LEVEL",
                           "HTML_PARSE_ENABLE", "JS_PARSE_ENABLE", "OTHER"};
    ts_legend_key keys[5];
    for (uint16_t k = 0; k < 5; k++)
        keys[k] = ts_legend_key{std::strlen(names[k]), const_cast<char *>(names[k]), k, 0};
    quiven_ts_loader loader{};
    loader.params = &params;
    loader.keys = keys;
    loader.keys_count = 5;
    enum { kDecode, kPlus, kHtml, kJs, kOther };

    // One ruleset value and its outcome. The items are already encoded, so a row can hold an
    // element of the wrong type; array set to false replaces the whole value with a number.
    struct row {
        const char *what;
        std::vector<std::string> items;  // encoded elements of the array; "-": no key at all
        bool array;
        const char *message;  // null: accepted
    };
    // Encodes a map header and then each key followed by its ready-made value. One pair of code 0
    // and the number 3 comes out as the bytes 81 00 03. The mp_encode calls return the position
    // after what they wrote, so subtracting b gives the length.
    auto map = [](std::vector<std::pair<int, std::string>> pairs) {
        char b[64];
        std::string m(b, mp_encode_map(b, uint32_t(pairs.size())) - b);
        for (auto &[k, v] : pairs)
            m += std::string(b, mp_encode_uint(b, uint64_t(k)) - b) + v;
        return m;
    };
    char b[64];
    // The buffer b is reused: each string copies its bytes out before the next encoding overwrites
    // them.
    const std::string u3(b, mp_encode_uint(b, 3) - b), u0(b, mp_encode_uint(b, 0) - b);
    const std::string f(b, mp_encode_bool(b, false) - b), str(b, mp_encode_str(b, "x", 1) - b);
    const row rows[] = {
        {"two layers, an unknown key skipped",
         {map({{kDecode, u3}, {kHtml, f}, {kOther, str}}), map({{kPlus, u0}, {kJs, f}})}, true,
         nullptr},
        {"an empty array keeps the defaults", {}, true, nullptr},
        {"no key", {"-"}, true, "HTMLJS_LAYERS not set"},
        {"not an array", {}, false, "HTMLJS_LAYERS must be an array"},
        {"an element that is not a map", {u3}, true, "HTMLJS_LAYERS array element must be map"},
        {"a level that is not a number", {map({{kDecode, f}})}, true,
         "PERCENT_PARSE_MAX_LEVEL must be unsigned integer"},
        {"a switch that is not a boolean", {map({{kJs, u3}})}, true, "JS_PARSE_ENABLE must be boolean"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string value;
        if (r.array) {
            // An array in msgpack is a header with the element count followed directly by the
            // elements, so appending the items completes it.
            value.assign(b, mp_encode_array(b, uint32_t(r.items.size())) - b);
            for (const std::string &i : r.items)
                value += i;
        } else {
            value = u3;
        }
        quiven_hashmap *keymap = quiven_hashmap_alloc(&env.env, 4);
        ASSERT_NE(keymap, nullptr);
        // The "-" row leaves the map empty to test an absent key. Otherwise the value goes in
        // under a key of 13 bytes, the length of HTMLJS_LAYERS; value is declared outside the
        // map's lifetime and stays valid until the map is freed.
        if (r.items.empty() || r.items[0] != "-")
            quiven_hashmap_put(&env.env, keymap, "HTMLJS_LAYERS", 13, value.data(), 0);
        // The result is an offset into the shared heap, or -1 when the value is refused.
        int64_t off = quiven_htmljs_arg_shm_alloc(&loader, keymap);
        auto lines = env.take();
        if (r.message == nullptr) {
            // The offset is added to the heap base just below, so a negative one has to stop the
            // test here.
            ASSERT_GE(off, 0);
            quiven_htmljs_args a;
            std::memcpy(&a, params.menv.heap->base + off, sizeof(a));
            EXPECT_EQ(a.common.flags, 0u);
            // Two rows are accepted, and this tells them apart: the filled one expects its own
            // settings, the empty one the defaults. Turning HTML off in layer 1 leaves just the
            // JavaScript bit there, and layer 2 is the other way round.
            const bool two = !r.items.empty();
            EXPECT_EQ(a.layers[0].decode_level, two ? 3u : 1u);
            EXPECT_EQ(a.layers[0].switches, two ? QUIVEN_HTMLJS_JS : QUIVEN_HTMLJS_HTML | QUIVEN_HTMLJS_JS);
            EXPECT_EQ(a.layers[1].plus_level, two ? 0u : 1u);
            EXPECT_EQ(a.layers[1].switches, two ? QUIVEN_HTMLJS_HTML : QUIVEN_HTMLJS_HTML | QUIVEN_HTMLJS_JS);
            if (two) {
                // An unknown key is reported but does not cost the layer its other settings, which
                // were checked above.
                EXPECT_NE(std::find(lines.begin(), lines.end(),
                                    "parser.htmljs: unknown key \"OTHER\" for layer arg"),
                          lines.end());
            }
        } else {
            // A refusal logs two lines, the specific reason and a general one, and both are
            // required.
            EXPECT_EQ(off, -1);
            EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("parser.htmljs: ") + r.message),
                      lines.end());
            EXPECT_NE(std::find(lines.begin(), lines.end(), "parser.htmljs: cannot set layers arg"),
                      lines.end());
        }
        quiven_hashmap_free(env.env.mem, keymap);
    }
    quiven_heap_unref(params.menv.heap, env.env.log);
}

}  // namespace
