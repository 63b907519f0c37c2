// The GraphQL parser under the split driver: the tree of a document, the
// limits (given to the parser by wrapping the flow's limit lookup at link
// time), variables and the query-parameter handler.

#include <gtest/gtest.h>

#include <string>

#include "main/parsers/gql.h"
#include "parser_driver.h"

namespace {
// Null means that the flow has no limits. A test that sets it must keep the struct alive until
// TearDown puts null back.
const quiven_ts_gql_limits *g_limits = nullptr;
}

// The link wraps the flow's limit lookup (see CMakeLists.txt): the
// limits of the test at hand.
extern "C" const quiven_ts_gql_limits *__wrap__Z21quiven_gql_limits_getP11quiven_flow(quiven_flow *)
{
    // The linker's wrap option sends calls of a symbol to the same name with __wrap_ in front. The
    // symbol here is already the mangled C++ name, so the function is extern "C" to keep it from
    // being mangled a second time. A changed signature of the wrapped function changes that name
    // as well. The flow is not looked at: all flows get the limits of the current test.
    return g_limits;
}

namespace {

using namespace std::string_literals;

constexpr uint32_t kOff = TS_GQL_NO_LIMIT;

// The flags default to 0, which forbids introspection and debug: switching off the numeric limits
// does not switch off those two checks.
quiven_ts_gql_limits limits(uint32_t depth, uint32_t value_size, uint32_t aliases,
                            uint32_t doc_size, uint8_t flags = 0)
{
    quiven_ts_gql_limits l{};
    l.depth = depth;
    l.value_size = value_size;
    l.aliases = aliases;
    l.doc_size = doc_size;
    // Not a parameter, because no test here counts documents; it is set to no limit since the zero
    // from the initializer would be a real limit.
    l.docs_per_batch = kOff;
    l.mode = TS_GQL_MODE_DEFAULT;
    l.flags = flags;
    return l;
}

class GqlParser : public ::testing::Test {
protected:
    // Some tests point g_limits at a local variable, which is gone by the next test.
    void TearDown() override { g_limits = nullptr; }

    jv_test::FeedResult check(const std::string &doc, size_t stride = 1)
    {
        return jv_test::split_check(handle_.get(), jv_test::FeedSpec{QUIVEN_PT_GQL, nullptr}, doc, 4,
                                    stride);
    }

    jv_test::ParserHandle handle_{{"gql"}};
};

const char *const kKitchenSinkTree = R"(  gql
    [#0]
      value "" open
        gql_query
          [""]
            value "" open
              dict
                ["b"]
                  value "" open
                    gql_alias
                      [#0]
                        value "a" done
                    gql_arg
                      [#0]
                        value "" open
                          dict
                            ["x"]
                              value "" open
                                array
                                  [#0]
                                    value "1" done
                                  [#1]
                                    value "" open
                                      dict
                                        ["y"]
                                          value "sA\xf0\x9f\x98\x80\xed\xa0\xbd\xed\xb8\x80" done
                                          key "y" done
                              key "x" done
                    gql_dir
                      ["d"]
                        value "" open
                          gql_arg
                            [#0]
                              value "" open
                                dict
                                  ["k"]
                                    value "true" done
                                    key "k" done
                        key "d" done
                    dict
                      ["c"]
                        key "c" done
                  key "b" done
              gql_spread
                ["F"]
                  key "F" done
              gql_inline
                [#0]
                  value "" open
                    gql_type
                      ["T"]
                        value "" open
                          dict
                            ["e"]
                              key "e" done
                        key "T" done
            key "" done
)";

// Below the parsed entry's own line.
std::string below(const std::string &tree)
{
    // A tree of a single line comes back unchanged, so the comparison fails with the text in view.
    size_t nl = tree.find('\n');
    return nl == std::string::npos ? tree : tree.substr(nl + 1);
}

TEST_F(GqlParser, TreeOfADocument)
{
    jv_test::FeedResult r = check(
        R"({ a: b(x: [1 {y: "s\u0041\u{1F600}\uD83D\uDE00"}]) @d(k: true) { c } ...F ... on T { e } })");
    EXPECT_EQ(r.rc, QUIVEN_RC_OK);
    EXPECT_EQ(below(r.tree), kKitchenSinkTree);
}

TEST_F(GqlParser, RepeatedTopLevelNamesGetAValueEntryEach)
{
    // Both fields share one slot with a single key entry, and each adds an open value. The comment
    // after the closing brace adds nothing.
    jv_test::FeedResult r = check("{ name name } # leaf fields");
    EXPECT_EQ(r.rc, QUIVEN_RC_OK);
    EXPECT_EQ(below(r.tree), R"(  gql
    [#0]
      value "" open
        gql_query
          [""]
            value "" open
              dict
                ["name"]
                  value "" open
                  value "" open
                  key "name" done
            key "" done
)");
}

// Variable types as text, defaults on the variable entry, references
// filled from the operation's default, references in a fragment from
// every operation that declares the variable, in order.
TEST_F(GqlParser, VariablesFromDefaults)
{
    // The variable $none is not declared, so the argument n must end up with a key and no value. F
    // comes before the two operations that declare $v, so its reference can be filled only after
    // they have been read.
    jv_test::FeedResult r = check(
        "query Q($id: [[ID]!]! = 5) { u(id: $id, n: $none) }\n"
        "fragment F on T { a(v: $v) } query A($v: Int = 3) { ...F } query B($v: Int = {k: [4]}) { ...F }",
        3);
    EXPECT_EQ(r.rc, QUIVEN_RC_OK);
    const std::string &t = r.tree;
    // The default sits on the variable entry itself, and the type, written out as "[[ID]!]!", is a
    // key below it.
    EXPECT_NE(t.find(R"(                ["id"]
                  value "5" done
                    gql_type
                      ["[[ID]!]!"]
                        key "[[ID]!]!" done
                  key "id" done)"),
              std::string::npos)
        << t;
    // The argument id has received 5 from the declaration, while n has its key alone.
    EXPECT_NE(t.find(R"(                            ["id"]
                              value "5" done
                              key "id" done
                            ["n"]
                              key "n" done)"),
              std::string::npos)
        << t;
    // One reference, two values: 3 from query A and then the object from query B, in the order of
    // the operations.
    EXPECT_NE(t.find(R"(                                  ["v"]
                                    value "3" done
                                    value "" open
                                      dict
                                        ["k"]
                                          value "" open
                                            array
                                              [#0]
                                                value "4" done
                                          key "k" done
                                    key "v" done)"),
              std::string::npos)
        << t;
}

// Pieces copied into the entry's own buffer, which later pieces may move
// as it grows: the tree is the one of the whole document.
TEST_F(GqlParser, PiecesInAGrowingBuffer)
{
    const std::string doc = R"(query Q($v: [Int!] = [12345]) { alias: field(s: "a long string value", )"
                            R"(n: 1.5e3) @dir { sub # a comment
 ...on T { x } } })";
    // The reference tree comes from the ordinary driver, so this test compares two ways of feeding
    // and needs no tree written out.
    const std::string whole = check(doc).tree;
    for (size_t step : {1, 3, 7}) {
        quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, handle_.log());
        ASSERT_NE(flow, nullptr);
        quiven_entry *e = quiven_entry_alloc(flow);
        ASSERT_NE(jv_test::parser_attach(flow, e, QUIVEN_PT_GQL, nullptr), nullptr);
        for (size_t off = 0; off < doc.size(); off += step) {
            size_t n = std::min(step, doc.size() - off);
            // COPY makes the entry take the bytes into its own buffer. LAST goes on the piece that
            // reaches the end of the document, which may be shorter than step.
            uint32_t flags = QUIVEN_ENTRY_BUF_COPY | (off + n == doc.size() ? QUIVEN_ENTRY_BUF_LAST : 0);
            ASSERT_EQ(quiven_entry_buf_add(flow, e, doc.data() + off, n, flags), QUIVEN_RC_OK);
            // The entry is marked again after each piece, so that the run which follows picks it
            // up and parses what has just arrived.
            quiven_flow_mark_pending_entry(flow, e);
            EXPECT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
        }
        EXPECT_EQ(jv_test::dump(e), whole) << "pieces of " << step;
        // The entry goes back first, as freeing it needs the flow it was allocated from.
        quiven_entry_free(flow, e);
        quiven_flow_free(flow);
    }
}

struct NotGql {
    const char *what;
    std::string doc;
};

// Unicode ends at 10FFFF, so 110000 is the first code point past it. Its six digits are no more
// than the lexer accepts for 10FFFF, so it is the value that is refused here and not the length.
const NotGql kNotGql[] = {
    {"empty", ""},
    {"only ignored bytes", " ,\t# a comment\n"},
    {"unclosed", "{ a { b }"},
    {"a type-system definition", "type T { a: Int }"},
    {"a code point above the last", R"({ a(x: "\u{110000}") })"},
    {"a lone dot", "{ a(x: .5) }"},
};

TEST_F(GqlParser, NotGraphQL)
{
    for (const NotGql &c : kNotGql) {
        SCOPED_TRACE(c.what);
        jv_test::FeedResult r = check(c.doc);
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);  // the run closes a parser that answers ABSENT
        // Text that is not GraphQL is no failure of the run: the parser is closed and the entry
        // remains.
        EXPECT_NE(r.tree.find("  gql closed\n"), std::string::npos) << r.tree;
    }
}

TEST_F(GqlParser, DeepListsExhaustTheGrammarStack)
{
    // The same nesting that gives "memory exhausted" in the grammar test; here it has to end as a
    // closed parser, like other text that is not GraphQL.
    std::string doc = "{ a(x: " + std::string(10001, '[') + std::string(10001, ']') + ") }";
    jv_test::FeedResult r =
        jv_test::feed(handle_.get(), jv_test::FeedSpec{QUIVEN_PT_GQL, nullptr}, doc, {doc.size()}, true);
    EXPECT_NE(r.tree.find("  gql closed\n"), std::string::npos);
}

// A flow whose memory runs out anywhere in the parse: the parse fails or
// gives the document up, and the flow gives back every byte.
TEST_F(GqlParser, MemoryRunsOut)
{
    const std::string doc =
        R"(query Q($v: [Int!] = [1, 2]) { a: f(s: "x\u0041", o: {k: [$v]}) @d { ...F } } )"
        R"(fragment F on T { g(v: $v) })";
    // 253 limits, from 1024 to 65536 bytes in steps of 256, so that the shortage strikes at many
    // different points of the parse.
    for (uint64_t limit = 1024; limit <= 64 * 1024; limit += 256) {
        // Taken anew in each round, before the flow exists, so that the check at the end covers
        // the flow, its entry and whatever the parser took.
        uint64_t before = quiven_handle_mem_allocated(handle_.get());
        quiven_flow *flow = quiven_flow_alloc(handle_.get(), limit, handle_.log());
        // With the smallest limits even the flow may not fit, and then there is nothing to free.
        if (flow == nullptr)
            continue;
        quiven_entry *e = quiven_entry_alloc(flow);
        // Either step may run out of memory too. The round then skips the parse but still goes
        // through the cleanup and the byte count.
        if (e != nullptr && jv_test::parser_attach(flow, e, QUIVEN_PT_GQL, nullptr) != nullptr) {
            int rc = jv_test::feed_pieces(flow, e, doc, jv_test::fuzz_pieces(doc.size(), 7, 5), true);
            // A document given up for lack of memory may end in OK or FAIL; other codes, an attack
            // among them, would be wrong here.
            EXPECT_TRUE(rc == QUIVEN_RC_OK || rc == QUIVEN_RC_FAIL) << "limit " << limit << " rc " << rc;
        }
        if (e != nullptr)
            quiven_entry_free(flow, e);
        quiven_flow_free(flow);
        EXPECT_EQ(quiven_handle_mem_allocated(handle_.get()), before) << "limit " << limit;
    }
}

// ---- limits ---------------------------------------------------------------------------

struct LimitCase {
    const char *what;
    quiven_ts_gql_limits limits;
    std::string doc;
    uint32_t attack;  // 0: none
};

const LimitCase kLimitCases[] = {
    {"depth 2 passes two levels", limits(2, kOff, kOff, kOff), "{ a { b } }", 0},
    {"depth 2 stops the third", limits(2, kOff, kOff, kOff), "{ a { b { c } } }",
     QUIVEN_ATTACK_GQL_DEPTH},
    {"depth 0 stops the first selection set", limits(0, kOff, kOff, kOff), "{ a }",
     QUIVEN_ATTACK_GQL_DEPTH},
    {"one alias of one allowed", limits(kOff, kOff, 1, kOff), "{ x: a b }", 0},
    {"a second alias anywhere", limits(kOff, kOff, 1, kOff), "{ x: a { y: b } }",
     QUIVEN_ATTACK_GQL_ALIASES},
    {"__schema at depth 1", limits(kOff, kOff, kOff, kOff), "{ __schema { types { name } } }",
     QUIVEN_ATTACK_GQL_INTROSPECTION},
    {"an aliased __type at depth 1", limits(kOff, kOff, kOff, kOff), "{ t: __type(name: A) { name } }",
     QUIVEN_ATTACK_GQL_INTROSPECTION},
    {"__type at depth 2", limits(kOff, kOff, kOff, kOff), "{ a { __type } }", 0},
    {"introspection allowed", limits(kOff, kOff, kOff, kOff, TS_GQL_INTROSPECTION),
     "{ __schema { types { name } } }", 0},
    {"value size after unescaping", limits(kOff, 3, kOff, kOff), R"({ a(x: "\u0041BC") })", 0},
    {"a value one byte too long", limits(kOff, 3, kOff, kOff), R"({ a(x: "ABCD") })",
     QUIVEN_ATTACK_GQL_VALUE_SIZE},
    {"value size 0 lets the empty string pass", limits(kOff, 0, kOff, kOff), R"({ a(x: "") })", 0},
    {"value size 0 stops a literal", limits(kOff, 0, kOff, kOff), "{ a(x: 1) }",
     QUIVEN_ATTACK_GQL_VALUE_SIZE},
    {"a document of the size allowed", limits(kOff, kOff, kOff, 7), "{ abc }", 0},
    {"a document one byte longer", limits(kOff, kOff, kOff, 6), "{ abc }", QUIVEN_ATTACK_GQL_DOC_SIZE},
};

std::string doc_attacks(const std::string &tree)
{
    // Attacks are read from the first line, the one of the document's entry, so a mark on an entry
    // further down does not count.
    std::string first = tree.substr(0, tree.find('\n'));
    size_t at = first.find(" attacks=");
    // The 9 is the length of " attacks=" with its leading space; what is left is the list of
    // numbers.
    return at == std::string::npos ? "" : first.substr(at + 9);
}

// Limits stop the document at the first offending construct: the tree
// then depends on where the pieces were cut (what came before stays, the
// rest of the piece is dropped), the attack does not.
TEST_F(GqlParser, Limits)
{
    for (const LimitCase &c : kLimitCases) {
        SCOPED_TRACE(c.what);
        g_limits = &c.limits;
        // An exact comparison: the document must carry this one attack number and no second one,
        // or an empty list when the case allows it.
        std::string want = c.attack != 0 ? std::to_string(c.attack) : "";
        for (const std::vector<size_t> &cut : jv_test::split_chunkings(c.doc.size(), 4, 7)) {
            // Uses feed for each cut and not split_check, since the trees of a stopped document
            // may differ from cut to cut.
            jv_test::FeedResult r = jv_test::feed(
                handle_.get(), jv_test::FeedSpec{QUIVEN_PT_GQL, nullptr}, c.doc, cut, true);
            EXPECT_EQ(doc_attacks(r.tree), want) << r.tree;
            EXPECT_EQ(r.rc, c.attack != 0 ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK);
            // A document stopped by a limit is still GraphQL, so its parser must not be closed as
            // it is for foreign text.
            EXPECT_EQ(r.tree.find("gql closed"), std::string::npos) << r.tree;
        }
    }
}

TEST_F(GqlParser, EntriesBeforeTheLimitStay)
{
    quiven_ts_gql_limits l = limits(2, kOff, kOff, kOff);
    g_limits = &l;
    // The document is 17 bytes and goes in as one piece. That fixes how much of the tree exists
    // when the third selection set, the one holding c, is refused.
    jv_test::FeedResult r = jv_test::feed(handle_.get(), jv_test::FeedSpec{QUIVEN_PT_GQL, nullptr},
                                          "{ a { b { c } } }", {17}, true);
    EXPECT_NE(r.tree.find("[\"a\"]"), std::string::npos) << r.tree;
    EXPECT_NE(r.tree.find("[\"b\"]"), std::string::npos) << r.tree;
    EXPECT_EQ(r.tree.find("[\"c\"]"), std::string::npos) << r.tree;
}
}  // namespace

// ---- request variables ------------------------------------------------------------------

class GqlRequest : public ::testing::Test {
protected:
    void TearDown() override { g_limits = nullptr; }
    // The GraphQL text arrives inside a JSON body or a form here, so the parsers for both are
    // needed next to gql.
    jv_test::ParserHandle handle_{{"json", "gql", "urlenc"}};
};

// A JSON request: the "query" member is parsed as GraphQL and its
// references take the "variables" member's values, objects and lists
// included; the default stays on the variable entry alone.
TEST_F(GqlRequest, VariablesFromJson)
{
    const std::string body =
        R"({"query": "query Q($id: ID = 5, $o: In) { u(id: $id, o: $o) }",)"
        R"( "variables": {"id": "7", "o": {"a": [1, {"b": null}]}}})";
    jv_test::FeedResult r =
        jv_test::split_check(handle_.get(), {QUIVEN_PT_JSON_DOC, nullptr}, body, 2, 5);
    EXPECT_EQ(r.rc, QUIVEN_RC_OK);
    // The search text starts at the dict line and keeps its indentation, which ties the match to
    // the arguments of u. There id must be 7, from the request, and not the default 5; o is copied
    // in with its list, its object and its null.
    EXPECT_NE(r.tree.find(R"(                                      dict
                                        ["id"]
                                          value "7" done
                                          key "id" done
                                        ["o"]
                                          value "" open
                                            dict
                                              ["a"]
                                                value "" open
                                                  array
                                                    [#0]
                                                      value "1" done
                                                    [#1]
                                                      value "" open
                                                        dict
                                                          ["b"]
                                                            value "null" done
                                                            key "b" done
                                                key "a" done
                                          key "o" done)"),
              std::string::npos)
        << r.tree;
    // The declaration of id is untouched by the request and still shows 5.
    EXPECT_NE(r.tree.find(R"(                            ["id"]
                              value "5" done)"),
              std::string::npos)
        << r.tree;
}

// The depth of nested arrays below an entry, climbed without recursion.
size_t array_depth(const quiven_entry *e)
{
    size_t depth = 0;
    for (;;) {
        const quiven_subentry *a = quiven_entry_subentry_get(e, QUIVEN_PT_ARRAY);
        if (a == nullptr || a->children == nullptr)
            return depth;
        quiven_store_key k;
        // Follows element 0 alone, which is enough for lists that hold one list each.
        quiven_store_key_set_int(&k, 0);
        auto *s = static_cast<const quiven_entry_store *>(a->children->get(a->children, &k));
        // The assignment inside the condition is the step down: e becomes the first value of
        // element 0. If the slot is missing, the test of s ends the condition before it is used.
        if (s == nullptr || (e = quiven_entry_store_first(s, QUIVEN_KIND_VALUE)) == nullptr)
            return depth;
        // A level counts once its element 0 has a value, so the innermost, empty list is left out:
        // [[[]]] gives 2.
        depth++;
    }
}

// The entry under `key` of a keyed or single-slot container on e (null
// key: the slot), its first value.
const quiven_entry *child(const quiven_entry *e, uint32_t type, const char *key)
{
    // A null e gives null back, so calls can be nested and the result checked once at the end.
    const quiven_subentry *sub = e != nullptr ? quiven_entry_subentry_get(e, type) : nullptr;
    if (sub == nullptr || sub->children == nullptr)
        return nullptr;
    quiven_store_key k;
    // An empty string is a real key and not the same as null: the unnamed operation is found with
    // "", whereas the single slot of a container is integer key 0.
    if (key != nullptr)
        quiven_store_key_set_str(&k, key, std::strlen(key));
    else
        quiven_store_key_set_int(&k, 0);
    auto *s = static_cast<const quiven_entry_store *>(sub->children->get(sub->children, &k));
    return s != nullptr ? quiven_entry_store_first(s, QUIVEN_KIND_VALUE) : nullptr;
}

// A variable nested far deeper than the grammar could ever read is
// copied in with a stack in the flow's memory, not the native one.
TEST_F(GqlRequest, DeeplyNestedVariable)
{
    // Twice the nesting that already exhausts the grammar's stack. The GraphQL text has just the
    // reference $v, so the grammar never meets these brackets; they come in through the JSON
    // parser.
    constexpr size_t kDepth = 20000;
    const std::string body = R"({"query": "query($v: T) { a(x: $v) }", "variables": {"v": )" +
                             std::string(kDepth, '[') + std::string(kDepth, ']') + "}}";
    quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, handle_.log());
    ASSERT_NE(flow, nullptr);
    ASSERT_NE(quiven_http_req_alloc(flow), nullptr);
    quiven_entry *e = quiven_entry_alloc(flow);
    ASSERT_NE(jv_test::parser_attach(flow, e, QUIVEN_PT_JSON_DOC, nullptr), nullptr);
    EXPECT_EQ(jv_test::feed_pieces(flow, e, body, {body.size()}, true), QUIVEN_RC_OK);
    // Walks down from the JSON document to the argument x: the member query, the GraphQL document
    // in it, the unnamed operation, the field a and its argument list. A missing link turns the
    // rest into null, which the assertion on x reports.
    const quiven_entry *root = child(e, QUIVEN_PT_JSON_DOC, nullptr);
    const quiven_entry *query = child(root, QUIVEN_PT_JSON_OBJ, "query");
    const quiven_entry *doc = child(query, QUIVEN_PT_GQL, nullptr);
    const quiven_entry *op = child(doc, QUIVEN_PT_GQL_QUERY, "");
    const quiven_entry *field = child(op, QUIVEN_PT_DICT, "a");
    const quiven_entry *x = child(child(field, QUIVEN_PT_GQL_ARG, nullptr), QUIVEN_PT_DICT, "x");
    ASSERT_NE(x, nullptr);
    // 19999 and not 20000, because array_depth does not count the innermost empty list.
    EXPECT_EQ(array_depth(x), kDepth - 1);
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
}

// A form: "query" values become documents once the handler has run, and
// take "variables" (parsed as JSON) for their references; with limits, a
// "debug" of exactly 1 and an overlong "variables" value are attacks.
TEST_F(GqlRequest, FormParameters)
{
    struct Case {
        const char *what;
        const char *form;
        quiven_ts_gql_limits limits;
        // Tells a case without limits from one whose limits are zero: the empty struct of the
        // first case is not handed to the flow.
        bool with_limits;
        int rc;
        const char *expect;  // a line of the tree
    };
    // The value {"v":"w"} is nine bytes against a limit of 3, so it is marked as an attack, while
    // the query {a} has no value to measure. The dump escapes quotes, hence the backslashes in the
    // expected line.
    const Case cases[] = {
        {"variables fill the references", R"(query={a(x:$v)}&variables={"v":"w"})", {}, false,
         QUIVEN_RC_OK, R"(value "w" done)"},
        {"debug 1 is an attack", "query={a}&debug=1", limits(kOff, kOff, kOff, kOff), true,
         QUIVEN_RC_ATTACK, R"(value "1" done attacks=45)"},
        {"debug allowed", "query={a}&debug=1", limits(kOff, kOff, kOff, kOff, TS_GQL_DEBUG), true,
         QUIVEN_RC_OK, R"(value "1" done)"},
        {"debug true is not", "query={a}&debug=true", limits(kOff, kOff, kOff, kOff), true,
         QUIVEN_RC_OK, R"(value "true" done)"},
        {"an overlong variables value", R"(query={a}&variables={"v":"w"})", limits(kOff, 3, kOff, kOff),
         true, QUIVEN_RC_ATTACK, R"(value "{\"v\":\"w\"}" done attacks=40)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases array outlives the loop, so the pointer stays good; setting null here also
        // clears what an earlier case left.
        g_limits = c.with_limits ? &c.limits : nullptr;
        quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, handle_.log());
        ASSERT_NE(flow, nullptr);
        ASSERT_NE(quiven_http_req_alloc(flow), nullptr);
        quiven_entry *e = quiven_entry_alloc(flow);
        quiven_subentry *form = jv_test::parser_attach(flow, e, QUIVEN_PT_URLENC, nullptr);
        ASSERT_NE(form, nullptr);
        // The form's bytes stay in place until the flow of this round has been freed.
        std::string input = c.form;
        EXPECT_EQ(jv_test::feed_pieces(flow, e, input, {input.size()}, true), QUIVEN_RC_OK);
        // The flow engine gives "variables" its JSON parser; here the test does.
        if (const quiven_entry *v = child(e, QUIVEN_PT_URLENC, "variables")) {
            // The lookup helper hands out const entries; this one is changed on purpose, to hang a
            // parser on it.
            auto *var = const_cast<quiven_entry *>(v);
            // Puts the scan position back to its start, so that the JSON parser attached next
            // reads the value from its first byte.
            var->scan_pos = quiven_buf_ptr{nullptr, 0, 0};
            ASSERT_NE(jv_test::parser_attach(flow, var, QUIVEN_PT_JSON_DOC, nullptr), nullptr);
            quiven_flow_mark_pending_entry(flow, var);
            // The variables have to be parsed before the handler runs, since the references in the
            // query take their values from the finished JSON tree.
            EXPECT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
        }
        EXPECT_EQ(quiven_gql_query_params_handler(flow, form), c.rc);
        // Calling the handler again must give the same answer, an attack included.
        EXPECT_EQ(quiven_gql_query_params_handler(flow, form), c.rc) << "a second call";
        // The documents made by the handler are parsed in this run. It answers OK even where the
        // handler reported an attack.
        EXPECT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
        std::string tree = jv_test::dump(e);
        EXPECT_NE(tree.find(c.expect), std::string::npos) << tree;
        // Holds for the attack cases as well: an attack in another parameter does not keep the
        // query from being parsed.
        EXPECT_NE(tree.find("gql_query"), std::string::npos) << tree;
        quiven_entry_free(flow, e);
        quiven_flow_free(flow);
    }
}
