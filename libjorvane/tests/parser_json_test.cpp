// The JSON parser under the split driver (same tree and result in one
// piece, every two-way split, one-byte and random pieces, a run after each
// piece and one run at the end), GraphQL routing of "query" strings, the
// two GraphQL limits it checks, and bounded memory on hostile nesting.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "main/parsers/gql_limits.h"
#include "main/parsers/json.h"
#include "parser_driver.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "tsdb/ts_lom.h"

namespace {

// Starts the JSON parser with no argument callback, so it runs on its default arguments; the
// GraphQL tests copy this and add a flow callback.
const jv_test::FeedSpec kJson{QUIVEN_PT_JSON_DOC, nullptr};

struct Case {
    const char *what;
    std::string input;
    const char *tree;  // below the parsed entry's own line; null: not JSON (closed)
};

// Members appear in the trees in name order, not input order: s, n, t, f, z is printed as f, n, s,
// t, z. A container's own entry has an empty value, with its content below it, and numbers keep
// their spelling, as in -1.50e+3. The inputs expected to close include valid JSON too: a bare
// string, number or literal is refused because the document has to be an object or an array.
const Case kCases[] = {
    {"a member met twice: one store, one key, two values", R"({"a":"x","a":"y"})", R"(  json_doc
    [#0]
      value "" done
        json_obj
          ["a"]
            value "x" done
            value "y" done
            key "a" done
)"},
    {"nested arrays keyed by index", "[1,[2]]", R"(  json_doc
    [#0]
      value "" done
        json_array
          [#0]
            value "1" done
          [#1]
            value "" done
              json_array
                [#0]
                  value "2" done
)"},
    {"empty object", "{}", R"(  json_doc
    [#0]
      value "" done
        json_obj
)"},
    {"empty array with blanks around", " [ ] \n", R"(  json_doc
    [#0]
      value "" done
        json_array
)"},
    {"an empty string has an entry without data", R"({"e":""})", R"(  json_doc
    [#0]
      value "" done
        json_obj
          ["e"]
            value "" open
            key "e" done
)"},
    {"escapes unescaped, numbers as written, literals", R"({"s":"a\"\u0041\n","n":-1.50e+3,"t":true,"f":false,"z":null})",
     R"(  json_doc
    [#0]
      value "" done
        json_obj
          ["f"]
            value "false" done
            key "f" done
          ["n"]
            value "-1.50e+3" done
            key "n" done
          ["s"]
            value "a\"A\n" done
            key "s" done
          ["t"]
            value "true" done
            key "t" done
          ["z"]
            value "null" done
            key "z" done
)"},
    {"an escaped member name", R"({"k\u0065y":[{}]})", R"(  json_doc
    [#0]
      value "" done
        json_obj
          ["key"]
            value "" done
              json_array
                [#0]
                  value "" done
                    json_obj
            key "key" done
)"},
    {"comments of both kinds", "{/* c */\"a\":1 // to the end\n}", R"(  json_doc
    [#0]
      value "" done
        json_obj
          ["a"]
            value "1" done
            key "a" done
)"},
    {"bytes that are not UTF-8 pass", "[\"\xff\xfe\"]", R"(  json_doc
    [#0]
      value "" done
        json_array
          [#0]
            value "\xff\xfe" done
)"},
    {"a bare string", R"("s")", nullptr},
    {"a bare number", "12", nullptr},
    {"a bare literal", "true", nullptr},
    {"an empty body", "", nullptr},
    {"a word after the document", R"({"a":1} x)", nullptr},
    {"a second document", R"({"a":1}{"b":2})", nullptr},
    {"an object never closed", R"({"a":1)", nullptr},
    {"a string cut off", R"(["abc)", nullptr},
    {"a syntax error", R"({"a" 1})", nullptr},
    {"a comma too many", "[1,]", nullptr},
};

TEST(Json, TreesUnderEveryChunking)
{
    jv_test::ParserHandle h({"json"});
    ASSERT_NE(h.get(), nullptr);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        jv_test::FeedResult r = jv_test::split_check(h.get(), kJson, c.input);
        // A document that is not JSON still ends in QUIVEN_RC_OK; the closed subentry in the tree
        // is the sign of it.
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);
        std::string head = "value " + jv_test::quoted(c.input) + " done\n";
        EXPECT_EQ(r.tree, head + (c.tree != nullptr ? c.tree : "  json_doc closed\n"));
    }
}

// ---- reading the tree ------------------------------------------------------------

// Every entry below e, depth first, with the known type of each.
void collect(const quiven_entry *e, std::vector<const quiven_entry *> &out)
{
    // The starting entry goes into the list as well, ahead of its descendants, so the result has
    // at least one element.
    out.push_back(e);
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init(&it, &e->subentries);
    while (quiven_arraymap_iter_has_next(&it)) {
        // A subentry can be without children, for instance when its parser made none, and is then
        // passed over.
        auto *sub = static_cast<const quiven_subentry *>(quiven_arraymap_iter_next(&it));
        if (sub == nullptr || sub->children == nullptr)
            continue;
        quiven_store_iter si;
        sub->children->iter_init(&si, sub->children);
        while (si.has_next(&si)) {
            auto *s = static_cast<const quiven_entry_store *>(si.next(&si));
            // Follows values and leaves out the keys kept in the same store, so a member's name is
            // not mistaken for data. A store without values gives null here.
            const quiven_entry_kind_item *k = quiven_entry_store_kind(s, QUIVEN_KIND_VALUE);
            if (k == nullptr)
                continue;
            quiven_list_iter li;
            quiven_list_iter_init(&li, k->entries);
            // Recursion goes one level per nested entry and uses the native stack, so this helper
            // suits the small documents here but not the deep nesting test below.
            while (quiven_list_iter_has_next(&li))
                collect(static_cast<const quiven_entry *>(quiven_list_iter_next(&li)), out);
        }
    }
}

// The data of the values below e whose known type is `gql`, in tree order.
std::vector<std::string> gql_values(const quiven_entry *e)
{
    std::vector<const quiven_entry *> all;
    collect(e, all);
    std::vector<std::string> out;
    // Depth-first order puts the queries of a batch in the order of their array index, which the
    // expected lists rely on.
    for (const quiven_entry *x : all)
        if (quiven_entry_type_field(x->type, QUIVEN_ET_KNOWN_SHIFT) == QUIVEN_PT_GQL)
            out.push_back(jv_test::entry_data(x));
    return out;
}

// A flow with the JSON parser on a fresh entry; the flow goes with it.
struct JsonFlow {
    // Has to stay above flow: members are initialized in order of declaration, and the flow is
    // allocated with this log.
    jlog *log = jlog_create();
    quiven_flow *flow;
    quiven_entry *entry;
    quiven_subentry *sub;
    explicit JsonFlow(quiven_handle *handle)
        : flow(quiven_flow_alloc(handle, 0, log)), entry(quiven_entry_alloc(flow))
    {
        // The flow needs a request because the limits test reads and writes the monitoring mask
        // through flow->req.
        EXPECT_NE(quiven_http_req_alloc(flow), nullptr);
        sub = jv_test::parser_attach(flow, entry, QUIVEN_PT_JSON_DOC, nullptr);
        EXPECT_NE(sub, nullptr);
    }
    ~JsonFlow()
    {
        // The entry is released while its flow still exists, and the log last, since the flow was
        // created with it.
        quiven_entry_free(flow, entry);
        quiven_flow_free(flow);
        jlog_unref(log);
    }
    // Adds one piece and runs the flow at once. An empty piece with last set is valid and just
    // ends the document, which the query test uses.
    int add(const std::string &bytes, bool last)
    {
        // The copy flag matters because callers pass temporary strings that are gone after the
        // call, while the entry goes on to take further pieces.
        EXPECT_EQ(quiven_entry_buf_add(flow, entry, bytes.data(), bytes.size(),
                                       (last ? QUIVEN_ENTRY_BUF_LAST : 0) | QUIVEN_ENTRY_BUF_COPY),
                  QUIVEN_RC_OK);
        quiven_flow_mark_pending_entry(flow, entry);
        return jv_test::run_pending(flow);
    }
};

// The "query" strings of request objects wait for the end of the document
// and then carry the known type `gql`; other "query" members are values.
TEST(Json, QueryStringsOfRequestObjectsAreDeferredToGraphql)
{
    jv_test::ParserHandle h({"json"});
    struct Shape {
        const char *what;
        std::string input;
        std::vector<std::string> gql;
    };
    // Position decides, not the name alone: a query counts in the top object, in an object
    // directly inside the top array, or in the object under a top-level payload. It must also be a
    // string that is not empty.
    const Shape shapes[] = {
        {"a request object", R"({"query":"{a}","x":"query"})", {"{a}"}},
        {"a batch", R"([{"query":"q1"},{"query":"q2"}])", {"q1", "q2"}},
        {"under payload", R"({"type":"start","payload":{"query":"q"}})", {"q"}},
        {"depth 2 without batch or payload", R"({"x":{"query":"q"}})", {}},
        {"depth 3 in a batch", R"([[{"query":"q"}]])", {}},
        {"payload inside a batch is no request", R"([{"payload":{"query":"q"}}])", {}},
        {"a number named query", R"({"query":1})", {}},
        {"an empty query", R"({"query":""})", {}},
    };
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.what);
        // The number of bytes held back for the second call. With 0 the whole document arrives
        // first and an empty last piece follows, which shows that a closing brace alone does not
        // end the wait.
        for (size_t cut : {size_t{0}, size_t{1}, size_t{5}}) {
            JsonFlow f(h.get());
            size_t n = s.input.size() - std::min(cut, s.input.size());
            EXPECT_EQ(f.add(s.input.substr(0, n), false), QUIVEN_RC_OK);
            // Nothing may be typed yet, since later bytes could still make the document invalid,
            // as the failing example after the loop does.
            EXPECT_TRUE(gql_values(f.entry).empty()) << "typed before the document ended";
            EXPECT_EQ(f.add(s.input.substr(n), true), QUIVEN_RC_OK);
            EXPECT_EQ(gql_values(f.entry), s.gql);
        }
    }
    // A document that fails never hands its queries on.
    JsonFlow f(h.get());
    // The first object is complete and its query well formed, but the second opening brace spoils
    // the document, so the query stays untyped.
    EXPECT_EQ(f.add(R"({"query":"q"} {)", true), QUIVEN_RC_OK);
    EXPECT_TRUE(gql_values(f.entry).empty());
}

// ---- GraphQL limits ------------------------------------------------------------------

// A first-layout location rule set in a testing heap, holding one
// GQL_LIMITS record, selected on the flows of a test.
class GqlLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_ = jlog_create();
        heap_ = quiven_heap_create(QUIVEN_HEAP_F_TESTING, log_);
        ASSERT_NE(heap_, nullptr);
        // Reservations return offsets from the heap base. They are turned into pointers for the
        // test's own use, while the rule set keeps the record's offset.
        int64_t lom = quiven_heap_reserve(heap_, sizeof(quiven_ts_lom), log_);
        int64_t rec = quiven_heap_reserve(heap_, sizeof(quiven_ts_gql_limits), log_);
        ASSERT_GE(lom, 0);
        ASSERT_GE(rec, 0);
        lom_ = reinterpret_cast<quiven_ts_lom *>(heap_->base + lom);
        limits_ = reinterpret_cast<quiven_ts_gql_limits *>(heap_->base + rec);
        // Starts with no limit set and the mode on block, so a test lowers just the limit it is
        // about.
        lom_->gql_limits = rec;
        *limits_ = quiven_ts_gql_limits{TS_GQL_NO_LIMIT, TS_GQL_NO_LIMIT, TS_GQL_NO_LIMIT,
                                        TS_GQL_NO_LIMIT, TS_GQL_NO_LIMIT, TS_GQL_MODE_BLOCK, 0, {}};
    }
    void TearDown() override
    {
        // The flows are locals of the test bodies and are gone by now, so the heap they pointed
        // into can be released; the log is needed for that and goes last.
        quiven_heap_unref(heap_, log_);
        jlog_unref(log_);
    }
    // A feed whose flows select the rule set.
    jv_test::FeedSpec spec()
    {
        // Works on a copy so the shared constant stays as it is. The callback puts the rule set on
        // the flows that the driver creates for its different ways of splitting.
        jv_test::FeedSpec s = kJson;
        s.flow_edit = [this](quiven_flow *flow) { select(flow); };
        return s;
    }
    void select(quiven_flow *flow)
    {
        // Both fields are needed: the node says which rule set applies, and the heap is the base
        // that its offsets refer to.
        flow->ts_heap = heap_;
        flow->selected_node = reinterpret_cast<const quiven_ts_node *>(lom_);
    }

    jlog *log_ = nullptr;
    quiven_heap *heap_ = nullptr;
    quiven_ts_lom *lom_ = nullptr;
    quiven_ts_gql_limits *limits_ = nullptr;
};

TEST_F(GqlLimits, TakenFromTheSelectedRuleSetAndMarkedInMonitoring)
{
    jv_test::ParserHandle h({"json"});
    JsonFlow f(h.get());
    EXPECT_EQ(quiven_gql_limits_get(f.flow), nullptr) << "no custom ruleset";
    select(f.flow);
    struct Mode {
        uint32_t mode;
        bool given;
        uint64_t mask;
    };
    // Seven adjacent bits, 39 to 45. The attack numbers 40 and 43 expected in the trees below fall
    // in this range.
    const uint64_t gql_bits = UINT64_C(0x7f) << 39;
    for (Mode m : {Mode{TS_GQL_MODE_OFF, false, 0}, Mode{TS_GQL_MODE_DEFAULT, true, 0},
                   Mode{TS_GQL_MODE_BLOCK, true, 0}, Mode{TS_GQL_MODE_MONITORING, true, gql_bits}}) {
        SCOPED_TRACE(m.mode);
        limits_->mode = m.mode;
        // The flow is reused, so the mask is reset for every mode. Starting from 1 rather than 0
        // shows that the call adds its bits and keeps those already there.
        f.flow->req->monitoring_mask = 1;
        EXPECT_EQ(quiven_gql_limits_get(f.flow) != nullptr, m.given);
        EXPECT_EQ(f.flow->req->monitoring_mask, 1 | m.mask);
    }
    lom_->gql_limits = QUIVEN_HEAP_NONE;
    EXPECT_EQ(quiven_gql_limits_get(f.flow), nullptr) << "a rule set without GQL_LIMITS";
    // A flow on an active set takes the set's record, not the node's.
    lom_->gql_limits = reinterpret_cast<char *>(limits_) - heap_->base;
    limits_->mode = TS_GQL_MODE_BLOCK;
    quiven_active_set *set = quiven_active_set_alloc(&f.flow->env);
    ASSERT_NE(set, nullptr);
    // After the swap the flow uses the new set, and the local variable holds whatever the flow had
    // before, possibly null.
    std::swap(set, f.flow->active_set);
    f.flow->mode |= QUIVEN_FM_ACTIVE_SET;
    // An active set without a record gives no limits; the lookup does not fall back to the node,
    // which has one at this point.
    EXPECT_EQ(quiven_gql_limits_get(f.flow), nullptr) << "an active set without GQL_LIMITS";
    f.flow->active_set->gql_limits = lom_->gql_limits;
    EXPECT_EQ(quiven_gql_limits_get(f.flow), limits_);
    // The second swap returns the flow's earlier set to it and brings the test's own set back here
    // to be freed.
    std::swap(set, f.flow->active_set);
    if (set != nullptr)
        quiven_active_set_free(&f.flow->env, set);
}

TEST_F(GqlLimits, DocumentsPerBatch)
{
    jv_test::ParserHandle h({"json"});
    // With a limit of one, the second document in a batch is the first to be marked.
    limits_->docs_per_batch = 1;
    struct Batch {
        const char *what;
        std::string input;
        // Starts below the parsed entry's line, or with that line itself when the attack is marked
        // on the parsed entry.
        const char *tree;
    };
    // The second request's query is over the limit: the array's entry gets
    // the attack and that query stays a plain value; the first one goes on
    // to GraphQL.
    const Batch batches[] = {
        {"two requests", R"([{"query":"a"},{"query":"b"}])", R"(  json_doc
    [#0]
      value "" done attacks=43
        json_array
          [#0]
            value "" done
              json_obj
                ["query"]
                  value "a" done
                  key "query" done
          [#1]
            value "" done
              json_obj
                ["query"]
                  value "b" done
                  key "query" done
)"},
        {"query and extensions count once", R"({"query":"a","extensions":{}})", R"(  json_doc
    [#0]
      value "" done
        json_obj
          ["extensions"]
            value "" done
              json_obj
            key "extensions" done
          ["query"]
            value "a" done
            key "query" done
)"},
        {"a closed container at depth 2 clears the mark", R"({"query":"a","v":{},"extensions":{}})",
         R"(value "{\"query\":\"a\",\"v\":{},\"extensions\":{}}" done attacks=43
  json_doc
    [#0]
      value "" done
        json_obj
          ["extensions"]
            value "" done
              json_obj
            key "extensions" done
          ["query"]
            value "a" done
            key "query" done
          ["v"]
            value "" done
              json_obj
            key "v" done
)"},
    };
    for (const Batch &b : batches) {
        SCOPED_TRACE(b.what);
        jv_test::FeedResult r = jv_test::split_check(h.get(), spec(), b.input);
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);
        std::string head = "value " + jv_test::quoted(b.input) + " done\n";
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the tree begins with "value ". Such a tree already includes the entry's own line,
        // because the standard one has no room for attacks=43.
        if (std::string(b.tree).rfind("value ", 0) == 0)
            EXPECT_EQ(r.tree, b.tree);
        else
            EXPECT_EQ(r.tree, head + b.tree);
    }
    // The printed trees show both queries as plain values and do not reveal known types, so a
    // separate flow checks that a goes on to GraphQL and b does not.
    JsonFlow f(h.get());
    select(f.flow);
    EXPECT_EQ(f.add(R"([{"query":"a"},{"query":"b"}])", true), QUIVEN_RC_OK);
    EXPECT_EQ(gql_values(f.entry), std::vector<std::string>{"a"});
}

TEST_F(GqlLimits, ValueSizeInsideVariables)
{
    jv_test::ParserHandle h({"json"});
    // The limit is inclusive: abc has three bytes and passes, abcd has four and is marked. The
    // number 12345 is longer still but is not a string, and the six-byte strings under query and x
    // lie outside variables.
    limits_->value_size = 3;
    const std::string input =
        R"({"query":"abcdef","variables":{"a":"abc","b":"abcd","c":12345},"x":"abcdef"})";
    jv_test::FeedResult r = jv_test::split_check(h.get(), spec(), input);
    EXPECT_EQ(r.rc, QUIVEN_RC_OK);
    EXPECT_EQ(r.tree, "value " + jv_test::quoted(input) + " done\n" + R"(  json_doc
    [#0]
      value "" done
        json_obj
          ["query"]
            value "abcdef" done
            key "query" done
          ["variables"]
            value "" done
              json_obj
                ["a"]
                  value "abc" done
                  key "a" done
                ["b"]
                  value "abcd" done attacks=40
                  key "b" done
                ["c"]
                  value "12345" done
                  key "c" done
            key "variables" done
          ["x"]
            value "abcdef" done
            key "x" done
)");
    // Without limits nothing is measured; a batch's variables are.
    limits_->mode = TS_GQL_MODE_OFF;
    // The same input that was marked above must come out without any attack once the mode is off,
    // although the size limit is still set.
    EXPECT_EQ(jv_test::feed(h.get(), spec(), input, {input.size()}, true).tree.find("attacks"),
              std::string::npos);
    limits_->mode = TS_GQL_MODE_DEFAULT;
    // Here variables sits one level deeper, inside an object of the top array, and the default
    // mode is enough for the four-byte string to be marked.
    const std::string batch = R"([{"variables":{"a":"abcd"}}])";
    EXPECT_NE(jv_test::split_check(h.get(), spec(), batch).tree.find("attacks=40"),
              std::string::npos);
}

// ---- memory --------------------------------------------------------------------------

// Deep nesting costs the flow's memory, never the native stack: a million
// nested arrays fail within the flow's limit, and every byte comes back
// when the flow goes (no tree dump here: the dump itself recurses).
TEST(Json, MillionNestedArraysStayWithinTheFlowsMemory)
{
    jv_test::ParserHandle h({"json"});
    const size_t n = 1000000;
    const std::string deep = std::string(n, '[') + std::string(n, ']');
    // Taken after the handle exists but before any flow does, so the comparison at the end counts
    // only what the flows left behind.
    uint64_t before = quiven_handle_mem_allocated(h.get());
    for (uint64_t limit : {uint64_t{1} << 20, uint64_t{32} << 20}) {
        SCOPED_TRACE(limit);
        // Declared inside the loop, so its destructor returns the memory of one limit before the
        // next limit is tried.
        JsonFlow f(h.get());
        f.flow->checker.limit = limit;
        int rc = QUIVEN_RC_OK;
        // Stops at the first failure. The 2,000,000 bytes make at most 31 pieces, 30 of 65,536
        // bytes and a last one of 33,920.
        for (size_t off = 0; off < deep.size() && rc == QUIVEN_RC_OK; off += 65536) {
            size_t k = std::min<size_t>(65536, deep.size() - off);
            bool last = off + k == deep.size();
            // The pieces are added without the copy flag, which is fine because deep outlives the
            // flow and keeps the test's own copies out of the measured memory.
            quiven_entry_buf_add(f.flow, f.entry, deep.data() + off, k, last ? QUIVEN_ENTRY_BUF_LAST : 0);
            quiven_flow_mark_pending_entry(f.flow, f.entry);
            rc = jv_test::run_pending(f.flow);
        }
        // Running out of memory is a real failure with its own result code, unlike malformed JSON,
        // which closes the parser and returns QUIVEN_RC_OK.
        EXPECT_EQ(rc, QUIVEN_RC_FAIL);
        EXPECT_LE(f.flow->checker.allocated, limit);
    }
    EXPECT_EQ(quiven_handle_mem_allocated(h.get()), before);
}

// A long string streamed in small pieces grows yajl's own buffer: the
// flow's limit stops it.
TEST(Json, StreamedStringBoundedByTheFlowsLimit)
{
    jv_test::ParserHandle h({"json"});
    const std::string big = "[\"" + std::string(1u << 20, 'a') + "\"]";
    jv_test::FeedSpec s = kJson;
    // 3 << 19 is 1.5 MiB, more than the 1 MiB string itself, so the failure comes from what
    // parsing it in pieces needs on top of the plain bytes.
    s.flow_edit = [](quiven_flow *flow) { flow->checker.limit = 3u << 19; };
    jv_test::FeedResult r = jv_test::feed(h.get(), s, big, jv_test::even_pieces(big.size(), 4096), true);
    EXPECT_EQ(r.rc, QUIVEN_RC_FAIL);
    // The same document in the same pieces passes with 16 MiB, which shows that the limit and not
    // the input caused the failure above.
    s.flow_edit = [](quiven_flow *flow) { flow->checker.limit = 16u << 20; };
    r = jv_test::feed(h.get(), s, big, jv_test::even_pieces(big.size(), 4096), true);
    EXPECT_EQ(r.rc, QUIVEN_RC_OK);
}

// A syntax error is logged at debug with yajl's reason.
TEST(Json, SyntaxErrorLoggedAtDebug)
{
    // The logger keeps a pointer to this vector, so it is declared first and lives until after the
    // log is released.
    std::vector<LoggedLine> lines;
    jlog *log = capturing_logger(record_line, &lines);
    ASSERT_NE(log, nullptr);
    jv_test::ParserHandle h({"json"});
    quiven_flow *flow = quiven_flow_alloc(h.get(), 0, log);
    quiven_entry *e = quiven_entry_alloc(flow);
    ASSERT_NE(jv_test::parser_attach(flow, e, QUIVEN_PT_JSON_DOC, nullptr), nullptr);
    // The comma between the two numbers is missing. The whole text goes in as one five-byte piece,
    // and the result is still QUIVEN_RC_OK because bad syntax only makes the parser withdraw.
    EXPECT_EQ(jv_test::feed_pieces(flow, e, "[1 2]", {5}, true), QUIVEN_RC_OK);
    // One matching line is enough, and other log lines are allowed. Only the fixed prefix of the
    // text is compared, because the words after it come from yajl.
    bool found = false;
    for (const LoggedLine &l : lines)
        found |= l.facility == "parser.json" && l.severity == JLOG_DBG &&
                 l.text.rfind("json: parser error: ", 0) == 0;
    EXPECT_TRUE(found);
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
    jlog_unref(log);
}

}  // namespace
