// The template module: byte templates as rows (text, value, mask), each
// value cut at every split giving the one-piece mask; the refused records;
// and expression units through the library, over a quiven.db, with the
// body in pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "body_pieces.h"
#include "log_capture.h"
#include "main/quiven_flow_int.h"
#include "main/quiven_handle.h"
#include "metrics/quiven_template.h"
#include "quiven_test_env.h"
#include "ts_fixture.h"
#include "ts_writer.h"

using namespace tsw;

namespace {

// Compiles byte templates and expression units from text records and checks which bits they set in
// a value's mask. The byte tests call quiven_template_match themselves and carry one state and one
// mask from piece to piece, with the last piece marked final. The flow tests write the records to
// a database, load it into a handle and read the mask from the body entry's metrics. Refused
// records are judged by return code, last error and log line together.
auto *const g_lib_start = &quiven_lib_default_mem;

// Freeing needs the memory handle the templates were allocated from, so the deleter carries it.
// That handle must outlive the pointer.
struct TemplatesFree {
    quiven_mem_handle *mem;
    void operator()(quiven_templates *t) const { quiven_template_free(mem, t); }
};
using TemplatesPtr = std::unique_ptr<quiven_templates, TemplatesFree>;

TemplatesPtr byte_templates(const quiven_env *env, const std::vector<const char *> &values, int *rc)
{
    // Ownership is taken before the init, so a refused record is still freed. The caller learns of
    // the refusal through rc and gets the pointer either way.
    TemplatesPtr t(quiven_template_alloc(env), TemplatesFree{env->mem});
    *rc = quiven_template_init(t.get(), values.data(), values.size(), env);
    return t;
}

// The mask of a value cut into the pieces [0, cut) and [cut, end), the
// last one final (cut 0: one piece).
uint32_t mask_of(const quiven_templates *t, const std::string &v, size_t cut)
{
    // Both calls share this state and mask. A match begun in the first piece can therefore end in
    // the second, and a bit set early has to survive the later call.
    quiven_template_state st{};
    uint32_t mask = 0;
    const auto *b = reinterpret_cast<const uint8_t *>(v.data());
    // With cut 0 the leading call is skipped, so the value arrives as one final piece and not as
    // an empty piece followed by the rest.
    if (cut != 0)
        quiven_template_match(t, &st, &mask, b, cut, false);
    // For "xaby" cut at 2, the first call sees "xa" and this one "by"; 'a''b' straddles the cut
    // and the mask must still be 1 << 1.
    quiven_template_match(t, &st, &mask, b + cut, v.size() - cut, true);
    return mask;
}

TEST(Templates, ByteTemplatesFindTheirBitsWhereverTheValueIsCut)
{
    // Declared before the templates so that it is destroyed after them: their deleter uses its
    // memory handle.
    LoggedEnv le;
    struct Case {
        std::vector<const char *> templates;
        std::string value;
        // A template's leading number selects its bit modulo 32, so number 33 sets bit 1.
        uint32_t mask;
    };
    const Case cases[] = {
        {{"1 'a''b'"}, "xaby", 1u << 1},
        {{"1 'a''b'"}, "axb", 0},
        {{"2 [0x30-0x39]"}, "ab7c", 1u << 2},
        {{"2 [0x30-0x39]"}, "abc", 0},
        {{"2 [0x39-0x30]"}, "9", 1u << 2},  // a range downwards is its first item
        {{"2 [0x39-0x30]"}, "5", 0},
        {{"3 ^'<'"}, " \t<a", 1u << 3},     // also without an unanchored template
        {{"3 ^'<'", "1 'a''b'"}, " <ab", (1u << 3) | (1u << 1)},
        {{"3 ^'<'"}, "a<", 0},
        {{"3 ^'<'"}, std::string("\0<", 2), 0},  // 0x00 is not whitespace
        {{"4 $'>'"}, "<a> \t", 1u << 4},
        {{"4 $'>'"}, "<a>b", 0},
        {{"5 ['a','b']'c'"}, "xa", 1u << 5},  // a set's members carry the end mark
        {{"5 ['a','b']'c'"}, "xbc", 1u << 5},
        {{"33 'q'"}, "q", 1u << 1},
        {{"6 0x41'b'[0x30,'z']"}, "xAbz", 1u << 6},
        {{"6 0x41'b'[0x30,'z']"}, "xAbq", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.templates[0]) + " on '" + c.value + "'");
        int rc = -1;
        TemplatesPtr t = byte_templates(&le.env, c.templates, &rc);
        ASSERT_EQ(rc, QUIVEN_RC_OK);
        // A value of four bytes is cut at 0, 1, 2 and 3, so the final piece here holds at least
        // one byte. The max gives an empty value one run too.
        for (size_t cut = 0; cut < std::max<size_t>(c.value.size(), 1); cut++)
            EXPECT_EQ(mask_of(t.get(), c.value, cut), c.mask) << "cut at " << cut;
    }
}

TEST(Templates, TheEndAnchorCountsOnlyOnceTheFinalPieceIsSeen)
{
    LoggedEnv le;
    int rc = -1;
    TemplatesPtr t = byte_templates(&le.env, {"4 $'>'"}, &rc);
    ASSERT_EQ(rc, QUIVEN_RC_OK);
    quiven_template_state st{};
    uint32_t mask = 0;
    // The '>' in a is followed only by blanks and could still be the end of the value. The x that
    // opens b rules it out, and the '>' after it becomes the new candidate.
    const std::string a = "<a>    ", b = "x>";
    quiven_template_match(t.get(), &st, &mask, reinterpret_cast<const uint8_t *>(a.data()), a.size(), false);
    EXPECT_EQ(mask, 0u);
    quiven_template_match(t.get(), &st, &mask, reinterpret_cast<const uint8_t *>(b.data()), b.size(), false);
    EXPECT_EQ(mask, 0u);
    // An empty final piece brings no bytes but settles the pending candidate, so the bit appears
    // only now.
    quiven_template_match(t.get(), &st, &mask, nullptr, 0, true);
    EXPECT_EQ(mask, 1u << 4);
}

TEST(Templates, RefusedRecordsNameWhatIsWrong)
{
    struct Case {
        bool regexp;
        std::vector<const char *> values;
        // The text without the "metric.tmpl: " prefix, which is added when the log lines are
        // searched.
        std::string message;
        // An expression that does not compile has its own code, QUIVEN_ERR_REGEXP_INIT; the other
        // rows, bad base64 included, report an invalid template.
        uint32_t last_error;
    };
    // Builds one "new" record and 24 "lazy" ones that join it, 25 in all. The limit is 24, so the
    // record named in the message is the last, "25 lazy 0 a24".
    std::vector<std::string> many = {"1 new 0 a0"};
    for (int i = 1; i < 25; i++)
        many.push_back(std::to_string(i + 1) + " lazy 0 a" + std::to_string(i));
    // Holds pointers into the strings of many, which must therefore stay unchanged and alive while
    // the cases run.
    std::vector<const char *> many_c;
    for (const std::string &s : many)
        many_c.push_back(s.c_str());
    const Case cases[] = {
        {false, {"x"}, "invalid template x", QUIVEN_ERR_TEMPLATE_INVALID},
        {false, {"1 'a"}, "parsing template 1 'a error", QUIVEN_ERR_TEMPLATE_INVALID},
        {false, {"1 ['a'"}, "parsing template 1 ['a' error", QUIVEN_ERR_TEMPLATE_INVALID},
        {false, {"1 []"}, "parsing template 1 [] error", QUIVEN_ERR_TEMPLATE_INVALID},
        {false, {"1 ^$"}, "parsing template 1 ^$ error", QUIVEN_ERR_TEMPLATE_INVALID},
        {false, {"1 'a''b''c''d''e'"}, "count of template 1 'a''b''c''d''e' symbols exceeds 4",
         QUIVEN_ERR_TEMPLATE_INVALID},
        {true, {"7 glue 0 a"}, "list of regexps must start from new 7 glue 0 a", QUIVEN_ERR_TEMPLATE_INVALID},
        {true, {"7 bogus 0 a"}, "invalid template. unknown re mode 7 bogus 0 a", QUIVEN_ERR_TEMPLATE_INVALID},
        {true, {"7 new 0"}, "invalid template format 7 new 0", QUIVEN_ERR_TEMPLATE_INVALID},
        {true, {"7 new 0 (a"}, "regexp init error", QUIVEN_ERR_REGEXP_INIT},
        {true, {"7 new,base64 0 !!!"}, "regexp format is invalid(base64)", QUIVEN_ERR_TEMPLATE_INVALID},
        {true, many_c, "exceed  glue limit 24 25 lazy 0 a24", QUIVEN_ERR_TEMPLATE_INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh environment for each case, so the lines taken below cannot come from an earlier
        // refusal.
        LoggedEnv le;
        TemplatesPtr t(quiven_template_alloc(&le.env), TemplatesFree{le.env.mem});
        const int rc = c.regexp ? quiven_template_regexp_init(&le.env, t.get(), c.values.data(), c.values.size())
                                : quiven_template_init(t.get(), c.values.data(), c.values.size(), &le.env);
        EXPECT_EQ(rc, QUIVEN_RC_FAIL);
        EXPECT_EQ(quiven_get_last_error(), c.last_error);
        // The message may stand anywhere among the lines, so other log output does not disturb the
        // check.
        const std::vector<std::string> lines = le.take();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "metric.tmpl: " + c.message), lines.end());
    }
}

TEST(Templates, AnAnchoredTemplateOfSeveralSymbolsIsWarnedAbout)
{
    LoggedEnv le;
    int rc = -1;
    TemplatesPtr t = byte_templates(&le.env, {"3 ^'<''a'"}, &rc);
    // The record is accepted despite the warning: loading succeeds and only the log tells that the
    // template can never match.
    EXPECT_EQ(rc, QUIVEN_RC_OK);
    const std::vector<std::string> lines = le.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "metric.tmpl: anchored template 3 ^'<''a' has more than one symbol and is never found"),
              lines.end());
}

// Loads one byte template and three expression units into a handle for each test. Each call of
// mask then sends a body through a flow of its own, so neither bits nor match state pass from one
// body to the next.
class TemplateFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(g_lib_start(), nullptr);
        // In the expression records, the field after the mode turns case folding on or off: record
        // 7 has 1 and finds UNION, record 8 has 0 and does not find SELECT. The base64 mode
        // decodes the expression before it is compiled.
        const std::string db = dir_.write(
            "q.db", with_header(1, 2, 31,
                                "HEUR_TEMPLATE 1 'a''b'\n"
                                "HEUR_TEMPLATE_REGEXP 7 new 1 union\n"
                                "HEUR_TEMPLATE_REGEXP 8 lazy 0 select\n"
                                "HEUR_TEMPLATE_REGEXP 9 new,base64 0 Zm9vYmFy\n"));  // foobar
        // The path of the written database goes into the configuration text, so the file must
        // exist before the handle is allocated.
        ConfPtr c = conf_of("modules_mask = [\"__db__\", \"template\"];\nfiles = { db = \"" + db + "\"; };");
        handle_.reset(quiven_handle_alloc(c.get(), 0, le_.env.log));
        ASSERT_NE(handle_, nullptr) << quiven_get_last_error_message();
    }

    uint32_t mask(const std::string &body, size_t piece)
    {
        quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, le_.env.log);
        EXPECT_NE(flow, nullptr);
        quiven_http_req *req = quiven_http_req_alloc(flow);
        quiven_entry *b = body_in_pieces(flow, req, body, piece);
        // Copied out while the flow is alive; the entry is not touched after quiven_flow_free.
        const uint32_t m = b->metrics.template_mask;
        EXPECT_EQ(b->metrics.template_state, nullptr) << "freed at finalization";
        quiven_flow_free(flow);
        return m;
    }

    // The order of these members matters. The deleter of handle_ is built from the log in le_, so
    // le_ has to come first, and destruction in reverse order releases the handle while log and
    // directory still exist.
    ScratchDir dir_{"template_test"};
    LoggedEnv le_;
    HandlePtr handle_{nullptr, HandleFree{le_.env.log}};
};

TEST_F(TemplateFlow, ExpressionUnitsAndByteTemplatesMarkTheBodyInEveryPieceSize)
{
    struct Case {
        std::string body;
        // Both kinds of template share one mask: "x select ab" sets bit 8 through the expression
        // and bit 1 through 'a''b', 258 in all.
        uint32_t mask;
    };
    const Case cases[] = {
        {"x UNION y", 1u << 7},           // case-insensitive
        {"x SELECT y", 0},                // case-sensitive
        {"x select ab", (1u << 8) | (1u << 1)},
        {"a foobar", 1u << 9},            // a base64 expression
    };
    // Sizes run from single bytes to the whole body. At size 1 an expression has to be resumed
    // after each byte, while the last size gives the uncut result.
    for (const Case &c : cases)
        for (size_t piece = 1; piece <= c.body.size(); piece++)
            EXPECT_EQ(mask(c.body, piece), c.mask) << c.body << " in pieces of " << piece;
}

}  // namespace
