// The entry tree as a whole: the walker (skips, depth), navigation by
// point, the selector walk over writer-made rulesets, conditions with their
// caches, and the attachment of first-layout ruleset nodes.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "flow_fixture.h"
#include "main/quiven_entry_tree_int.h"
#include "main/quiven_handle.h"
#include "ts_fixture.h"
#include "ts_writer.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "tsdb/ts_selectors.h"

using namespace tsw;

namespace {

// ---- request building ----------------------------------------------------------------

class EntryTree : public FlowTest {
protected:
    quiven_env *env() { return &flow_->env; }

    // An open container subentry keyed by integers.
    quiven_subentry *indexed(quiven_entry *e, uint32_t type)
    {
        // Order matters little to the caller but the result does: the subentry has an
        // integer-keyed store, hangs on the entry, and is open so that at() can add to it.
        quiven_subentry *s = quiven_subentry_alloc(env(), type);
        EXPECT_NE(quiven_subentry_store_get(env(), s, QUIVEN_STORE_ARRAYMAP, 1), nullptr);
        EXPECT_EQ(quiven_entry_subentry_add(flow_, e, s), QUIVEN_RC_OK);
        quiven_subentry_state_set(s, QUIVEN_SUB_OPEN);
        return s;
    }

    // A value entry under an integer key.
    quiven_entry *at(quiven_subentry *s, uint32_t n, const std::string &text = "")
    {
        // Gets the store for key n and puts a new value entry in it. With no text the entry
        // receives no buffer and stays without data, which the deep-tree test uses.
        quiven_store_key k;
        quiven_store_key_set_int(&k, n);
        quiven_entry_store *store = nullptr;
        EXPECT_EQ(quiven_subentry_entry_store_get(s, &k, flow_, &store, QUIVEN_ESG_NO_QUEUE), QUIVEN_RC_OK);
        quiven_entry *e = quiven_entry_alloc(flow_);
        EXPECT_EQ(quiven_entry_store_add(env(), store, QUIVEN_KIND_VALUE, e), QUIVEN_RC_OK);
        if (!text.empty()) {
            // The text is copied because callers pass temporaries that are gone before the entry
            // is read.
            EXPECT_EQ(quiven_entry_buf_add(flow_, e, text.data(), text.size(),
                                           QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST),
                      QUIVEN_RC_OK);
        }
        return e;
    }

    // A part entry taken as scanned to its end.
    quiven_entry *done(quiven_entry *e)
    {
        // Does by hand what processing would have done: takes the entry off the flow's pending
        // list, clears its phases and sets the finished bit without dropping the other state bits.
        quiven_flow_pending_unlink(flow_, e);
        e->phases = 0;
        e->state |= QUIVEN_ES_FINISHED;
        return e;
    }

    // The path part with its segments.
    void path(const std::vector<std::string> &segments)
    {
        // Segment i is stored under key i, so {"a", "b"} gives 0 and 1. The part is marked
        // finished only after its segments are in.
        quiven_entry *p = quiven_http_entry_prepare(req_, QUIVEN_PART_PATH);
        quiven_subentry *s = indexed(p, QUIVEN_PT_PATH);
        for (uint32_t i = 0; i < segments.size(); i++)
            at(s, i, segments[i]);
        done(p);
    }

    // Passing last as false leaves the header part open for more headers, which the waiting test
    // depends on. The ASSERT returns from this helper only; the calling test carries on.
    void header(const std::string &name, const std::string &value, bool last)
    {
        const quiven_str n{name.size(), const_cast<char *>(name.data())};
        const quiven_str v{value.size(), const_cast<char *>(value.data())};
        ASSERT_EQ(quiven_http_add_pending_header(req_, &n, &v, last ? 1 : 0), QUIVEN_RC_OK);
    }

    // A form argument of the query or the body, as the urlenc parser
    // stores it.
    quiven_entry *arg(uint32_t part, const std::string &name, const std::string &text)
    {
        // The first argument of a part creates its urlenc container and later ones are added to
        // the same container, so id and id2 of the query end up side by side.
        quiven_entry *p = quiven_http_entry_prepare(req_, part);
        quiven_subentry *s = quiven_entry_subentry_get(p, QUIVEN_PT_URLENC);
        return value(s != nullptr ? s : container(p, QUIVEN_PT_URLENC), name, text);
    }

    // A missing entry reads as "<null>", which keeps it apart from an entry that is present but
    // has no data.
    static std::string text(const quiven_entry *e) { return e != nullptr ? data_of(e) : "<null>"; }

    ScratchDir dir_{"entry_tree_test"};
};

// ---- the walker -------------------------------------------------------------------------

struct Seen {
    // skip is the text of the entry whose subtree the visitor asks to leave out; entries collects
    // the texts in the order of the visits.
    std::vector<std::string> entries;
    std::string skip;
};

// An entry's text may lie in several chunks, so they are joined before the comparison. The entry
// is recorded first and skipped afterwards, which is why a skipped entry itself still appears in
// the list.
int seen_entry(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t)
{
    auto *s = static_cast<Seen *>(user);
    std::string t;
    for (const quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next)
        t.append(c->data, c->len);
    s->entries.push_back(t);
    return t == s->skip ? QUIVEN_RC_SKIP : QUIVEN_RC_OK;
}

// The tree is top with a dict of a = "A" and b = "B", and a JSON object holding x = "X" below a.
// Skipping A must hide X but leave B.
TEST_F(EntryTree, ASkippedEntryHidesItsSubtreeButNotItsSiblings)
{
    quiven_entry *top = quiven_entry_alloc(flow_);
    quiven_subentry *dict = container(top, QUIVEN_PT_DICT);
    quiven_entry *a = value(dict, "a", "A");
    value(dict, "b", "B");
    value(container(a, QUIVEN_PT_JSON_OBJ), "x", "X");
    // Limits the walk to value entries, so the key entries for the names are not reported.
    static const uint32_t kValues[] = {QUIVEN_KIND_VALUE};
    const quiven_entry_visitor v{seen_entry, nullptr, nullptr, nullptr, kValues, 1, QUIVEN_VISIT_ENTER};
    // No entry has the text "-", so the second round is a full walk over the same tree.
    for (const char *skip : {"A", "-"}) {
        Seen s{{}, skip};
        ASSERT_EQ(quiven_entry_traverse(top, &v, &s, env()), QUIVEN_RC_OK);
        // Sets are compared because the order of siblings is not part of what is tested. The empty
        // string is top, which has no data.
        const std::set<std::string> got(s.entries.begin(), s.entries.end());
        const std::set<std::string> want =
            *skip != '-' ? std::set<std::string>{"", "A", "B"} : std::set<std::string>{"", "A", "B", "X"};
        EXPECT_EQ(got, want) << "skip " << skip;
    }
    quiven_entry_free(flow_, top);
}

// Counts on entering only, so an entry is counted once even if the visitor is called for it in
// another phase as well.
int count_entry(quiven_entry *, void *user, quiven_entry_kind_item *, uint32_t phase)
{
    if (phase == QUIVEN_PHASE_ENTER)
        ++*static_cast<uint64_t *>(user);
    return QUIVEN_RC_OK;
}

TEST_F(EntryTree, AHundredThousandLevelsAreWalkedAndFreedWithoutRecursion)
{
    // Each level is a JSON array with one element at key 0, and cur moves down to that element. A
    // walk or release that called itself per level would need 100000 nested calls.
    constexpr uint32_t kLevels = 100000;
    quiven_entry *top = quiven_entry_alloc(flow_);
    quiven_entry *cur = top;
    for (uint32_t i = 0; i < kLevels; i++)
        cur = at(indexed(cur, QUIVEN_PT_JSON_ARRAY), 0);
    uint64_t n = 0;
    // The same tree is walked with and without the system stack flag; the count starts again at 0
    // for each walk.
    for (uint32_t flags : {QUIVEN_VISIT_ENTER, QUIVEN_VISIT_ENTER | QUIVEN_VISIT_SYSTEM_STACK}) {
        n = 0;
        const quiven_entry_visitor v{count_entry, nullptr, nullptr, nullptr, nullptr, 0, flags};
        ASSERT_EQ(quiven_entry_traverse(top, &v, &n, env()), QUIVEN_RC_OK);
        // One more than the number of levels, as top is counted too.
        EXPECT_EQ(n, kLevels + 1u);
    }
    // top is not part of the request, so it has to be released here.
    EXPECT_EQ(quiven_entry_free(flow_, top), QUIVEN_RC_OK);  // the fixture checks the memory
}

// ---- navigation ----------------------------------------------------------------------------

TEST_F(EntryTree, NavigationFindsPartsKeysAndValues)
{
    // The header is given as "Host" but is found as "HOST", and its key entry reads "HOST" as
    // well.
    header("Host", "example.com", true);
    arg(QUIVEN_PART_QUERY, "id", "42");
    struct Case {
        std::vector<const char *> point;
        const char *want;  // data of the entry, "<null>" for none
        // Compared only when an entry was found, so the 0 of the missing cases is never looked at.
        uint32_t kind;
    };
    // The type name "urlenc" may be given or left out on the way to an argument. "post" finds
    // nothing because this request has no body part.
    const std::vector<Case> cases = {
        {{"header", "HOST"}, "example.com", QUIVEN_KIND_VALUE},
        {{"header", "header_name", "HOST"}, "HOST", QUIVEN_KIND_KEY},
        {{"get", "id"}, "42", QUIVEN_KIND_VALUE},
        {{"get", "urlenc", "id"}, "42", QUIVEN_KIND_VALUE},
        {{"body"}, "<null>", 0},
        {{"get", "nope"}, "<null>", 0},
        {{""}, "<null>", 0},
        {{"post"}, "<null>", 0},
    };
    for (const Case &c : cases) {
        std::vector<const char *> p = c.point;
        // A point is a list ended by a null pointer, so the terminator is added to a copy of each
        // case.
        p.push_back(nullptr);
        const quiven_entry *e = quiven_entry_tree_navigate_by_point(req_->root, p.data());
        EXPECT_EQ(text(e), c.want) << c.point[0] << " " << c.point.size();
        if (e != nullptr) {
            EXPECT_EQ(quiven_entry_kind_of(e), c.kind) << c.point[0];
        }
    }
    EXPECT_EQ(quiven_entry_tree_navigate_by_point(req_->root, nullptr), nullptr);

    // Integer-keyed stores take whole decimal numbers only; no text is 0.
    quiven_entry *top = quiven_entry_alloc(flow_);
    // The three lookups below share this array: plain numbers, a type name with its key, and a
    // direct child lookup.
    quiven_subentry *arr = indexed(top, QUIVEN_PT_JSON_ARRAY);
    at(arr, 0, "zero");
    at(arr, 1, "one");
    // "1x" must not be read as 1, and 99999999999 does not fit in 32 bits, so neither may lead to
    // an existing element.
    for (auto [t, want] : {std::pair<const char *, const char *>{"1", "one"}, {"0", "zero"}, {"1x", "<null>"},
                           {"", "<null>"}, {"99999999999", "<null>"}}) {
        const char *p[] = {t, nullptr};
        EXPECT_EQ(text(quiven_entry_tree_navigate_by_point(top, p)), want) << t;
    }
    // A point-type name that carries a key takes the next text as the key.
    const char *keyed[] = {"json_array", "1", nullptr};
    EXPECT_EQ(text(quiven_entry_tree_navigate_by_point(top, keyed)), "one");
    quiven_store_key k;
    quiven_store_key_set_int(&k, 1);
    EXPECT_EQ(text(quiven_entry_child_get(top, QUIVEN_PT_JSON_ARRAY, &k, QUIVEN_KIND_VALUE, 0)), "one");
    // Slot 1 holds a single value, so position 0 finds it and position 1 finds nothing.
    EXPECT_EQ(quiven_entry_child_get(top, QUIVEN_PT_JSON_ARRAY, &k, QUIVEN_KIND_VALUE, 1), nullptr);
    // The key exists, but under an array and not under a dict: the type has to match as well.
    EXPECT_EQ(quiven_entry_child_get(top, QUIVEN_PT_DICT, &k, QUIVEN_KIND_VALUE, 0), nullptr);

    // Data extraction stops at the capacity, inside a chunk too.
    quiven_entry *two = at(arr, 2, "abc");
    ASSERT_EQ(quiven_entry_buf_add(flow_, two, "def", 3, QUIVEN_ENTRY_BUF_COPY), QUIVEN_RC_OK);
    char buf[8] = {};
    // buf is used again without being cleared, so with capacity 0 it still holds "abcdef"; the
    // returned length alone says how much is valid.
    for (auto [cap, want] : {std::pair<size_t, const char *>{2, "ab"}, {4, "abcd"}, {8, "abcdef"}, {0, ""}}) {
        const size_t n = quiven_entry_extract_data(two, buf, cap);
        EXPECT_EQ(std::string(buf, n), want) << cap;
    }
    quiven_entry_free(flow_, top);
}

// ---- selectors ------------------------------------------------------------------------------

Val to_rule()
{
    // Every way leads to the same default rule set; the tests tell the ways apart by the action's
    // number and origin, not by its content.
    return obj({{"LOM", lom7()}});
}

// Puts the selector type in front of the other properties.
Pairs kind(const char *k, Pairs rest)
{
    rest.insert(rest.begin(), {"SELECTOR_TYPE", key(k)});
    return rest;
}

// The position of a value in the list is the number that reached() reports: for {"PRO", "PROP",
// "PROPX"}, "rule 1" means PROP. Options such as the match function go into the same object as the
// values.
Val hash_of(std::vector<std::string> values, Pairs opts = {})
{
    Pairs m;
    for (auto &v : values)
        m.push_back({v, to_rule()});
    opts.push_back({"SELECTOR_HASH_VALUES", str_map(m)});
    return obj(opts);
}

// A format-69 ruleset whose root is one selector with a default way and,
// when asked, an absent way.
Ruleset one_selector(Pairs sel, bool absent = false)
{
    // Without this entry the ruleset has no absent way, and a walk that misses its value has to
    // fall back on the default.
    if (absent)
        sel.push_back({"ABSENT", to_rule()});
    sel.push_back({"LOM", lom7()});
    Ruleset rs;
    rs.root = obj({{"SELECTOR", obj(std::move(sel))}});
    return rs;
}

// What a selector walk reached: "rule <n>", "default", "absent", "wait" or
// the result code.
std::string reached(const quiven_heap *heap, int rc, const quiven_ts_node *start, const quiven_ts_node *got)
{
    // A walk that has to wait must hand back the node it started from, so that it can be taken up
    // again there; anything else gets a text of its own.
    if (rc == QUIVEN_RC_WAIT)
        return got == start ? "wait" : "wait elsewhere";
    if (rc != QUIVEN_RC_OK)
        return "rc " + std::to_string(rc);
    // The node is turned into its heap offset first, because actions are looked up by offset.
    const quiven_ts_action *a = quiven_ts_action_at(heap, ts_heap_offset_of(heap, got));
    if (a == nullptr)
        return "null";
    if (quiven_ts_node_rule(heap, got) == nullptr)
        return "not a rule";
    // The default and absent ways are recognised by their origin, so only the remaining actions
    // are reported by number.
    switch (quiven_ts_action_origin(a)) {
    case TS_ACTION_ORIGIN_DEFAULT:
        return "default";
    case TS_ACTION_ORIGIN_ABSENT:
        return "absent";
    default:
        return "rule " + std::to_string(a->number);
    }
}

// Each test builds a request on the flow and a ruleset in rules_. select() loads and walks, while
// again() walks the loaded ruleset once more after the request has changed.
class Selectors : public EntryTree {
protected:
    // Loads the ruleset and walks from its root for the request built.
    std::string select(const Ruleset &rs, quiven_entry *entry = nullptr)
    {
        rules_ = std::make_unique<TsKeyedLoad>();
        EXPECT_EQ(rules_->ld.run(dir_.write("rules.lom", rs.file())), 0) << rules_->ld.errors;
        // Has to follow each load, since the flow would otherwise still point at the heap of the
        // load that rules_ held before.
        flow_->ts_heap = rules_->ld.heap;
        return again(entry);
    }
    std::string again(quiven_entry *entry = nullptr)
    {
        const quiven_ts_node *start = rules_->root_action();
        const quiven_ts_node *got = nullptr;
        // The walk starts at the ruleset's root action, and at the request root unless a test
        // passes another entry.
        const int rc = quiven_selector_process(entry != nullptr ? entry : req_->root, start, flow_, &got);
        return reached(rules_->ld.heap, rc, start, got);
    }
    void TearDown() override
    {
        // The base fixture tears the flow down with the handle's own heap. rules_ is a member and
        // is destroyed after TearDown, so the flow lets go of its heap first.
        flow_->ts_heap = handle_->heap;
        EntryTree::TearDown();
    }
    std::unique_ptr<TsKeyedLoad> rules_;
};

// The parameter name is read as a segment index. With a/b/c, index 1 is "b" and matches, and index
// 0 is "a", which is present but not in the hash, so the default way is taken.
TEST_F(Selectors, PathSegmentsChooseByIndexAndTheLastIsAbsent)
{
    path({"a", "b", "c"});
    auto sel = [](const char *k, bool absent) {
        return one_selector(kind("PATH", {{"SELECTOR_PARAMETER_NAME", str(k)}, {"SELECTOR_HASH_STORE", hash_of({"b"})}}),
                            absent);
    };
    EXPECT_EQ(select(sel("1", false)), "rule 0");
    // The walk passed one selector and left one element in the flow's leaf path.
    EXPECT_EQ(quiven_vector_len(&flow_->leaf_path), 1u);
    EXPECT_EQ(select(sel("0", false)), "default");  // "a" matches nothing
    EXPECT_EQ(select(sel("2", true)), "absent");    // the last segment
    EXPECT_EQ(select(sel("2", false)), "default");
    // "x" is not a number, so no segment can belong to it, and the absent way is taken.
    EXPECT_EQ(select(sel("x", true)), "absent");
}

// The request is PROPFIND over https. By prefix, PRO and PROP both match and PROPX does not, so
// the longer PROP wins, which is rule 1. Without the prefix option PROP alone matches nothing.
TEST_F(Selectors, RequestTextsMatchWholeOrByLongestPrefix)
{
    ASSERT_EQ(quiven_http_req_method_set(req_, "PROPFIND", 8, 1), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_http_req_scheme_set(req_, "https", 5, 1), QUIVEN_RC_OK);
    const Val prefix = hash_of({"PRO", "PROP", "PROPX"}, {{"SELECTOR_OPTION_MATCH_FUNCTION", key("SELECTOR_OPTION_MF_PREFIX")}});
    // 0xc3 is the MessagePack true. The request's text is upper-cased for the lookup, so the value
    // in the ruleset is written in upper case.
    const Val ci = hash_of({"HTTPS"}, {{"SELECTOR_OPTION_CASE_INSENSITIVE", raw("\xc3")}});
    struct Case {
        const char *name;
        Ruleset rs;
        const char *want;
    };
    // The client uuid case has to stay last: the error check after the loop reads the error it
    // leaves, and its ruleset is used again through back(). The instance case shows that an
    // instance that was not set is looked up as "-1".
    const std::vector<Case> cases = {
        {"prefix", one_selector(kind("METHOD", {{"SELECTOR_HASH_STORE", prefix}})), "rule 1"},
        {"exact", one_selector(kind("METHOD", {{"SELECTOR_HASH_STORE", hash_of({"PROP", "PROPFIND"})}})), "rule 1"},
        {"exact none", one_selector(kind("METHOD", {{"SELECTOR_HASH_STORE", hash_of({"PROP"})}})), "default"},
        {"upper-cased", one_selector(kind("SCHEME", {{"SELECTOR_HASH_STORE", ci}})), "rule 0"},
        {"case kept", one_selector(kind("SCHEME", {{"SELECTOR_HASH_STORE", hash_of({"HTTPS"})}})), "default"},
        {"instance -1", one_selector(kind("INSTANCE", {{"SELECTOR_HASH_STORE", hash_of({"1", "-1"})}})), "rule 1"},
        {"no client uuid", one_selector(kind("CLIENT_UUID", {{"SELECTOR_HASH_STORE", hash_of({"u"})}})), "rc -1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(select(c.rs), c.want) << c.name;
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_LOM_SELECTOR);
    ASSERT_EQ(quiven_http_req_client_uuid_set(req_, "u", 1, 1), QUIVEN_RC_OK);
    // The same ruleset that failed now finds its value, so the failure came from the missing uuid
    // and not from the ruleset.
    EXPECT_EQ(select(cases.back().rs), "rule 0");
}

// The Host header is already there with the wanted value, yet the selector waits while the header
// part is open.
TEST_F(Selectors, AHeaderSelectorWaitsWhileHeadersArrive)
{
    header("Host", "example.com", false);
    const Ruleset rs = one_selector(kind("HEADER", {{"SELECTOR_PARAMETER_NAME", str("HOST")},
                                                   {"SELECTOR_HASH_STORE", hash_of({"example.com"})}}));
    EXPECT_EQ(select(rs), "wait");
    // The first body chunk: the headers are complete.
    quiven_entry *headers = quiven_http_part_entry(req_, QUIVEN_PART_HEADERS);
    // Closes the header part by hand, as done() does, but without setting the finished bit.
    quiven_flow_pending_unlink(flow_, headers);
    headers->phases = 0;
    quiven_entry *body = quiven_http_entry_prepare(req_, QUIVEN_PART_BODY);
    ASSERT_EQ(quiven_entry_buf_add(flow_, body, "x", 1, QUIVEN_ENTRY_BUF_COPY), QUIVEN_RC_OK);
    // again() keeps the ruleset loaded before, so only the request has changed between "wait" and
    // "rule 0".
    EXPECT_EQ(again(), "rule 0");
    // An absent header with more parts present: the absent way.
    const Ruleset other = one_selector(kind("HEADER", {{"SELECTOR_PARAMETER_NAME", str("X-NONE")},
                                                      {"SELECTOR_HASH_STORE", hash_of({"v"})}}),
                                       true);
    EXPECT_EQ(select(other), "absent");
}

// The pattern pi/v[0-9] spans the border of two segments, so it can match only if api, v1 and
// users are joined with slashes. It need not begin at the start of the text. As the second entry
// of the map it is rule 1.
TEST_F(Selectors, TheExpressionSelectorRunsARawImageFromTheHeap)
{
    const Val rx = obj({{"SELECTOR_REGEXP_PAYLOAD", arr({any_map({{str("zz"), to_rule()}, {str("pi/v[0-9]"), to_rule()}})})}});
    const Ruleset rs = one_selector(kind("URL", {{"SELECTOR_REGEXP_STORE", rx}}));
    path({"api", "v1", "users"});
    EXPECT_EQ(select(rs), "rule 1");
}

TEST_F(Selectors, AnUnmatchedUrlTakesTheDefaultWay)
{
    const Val rx = obj({{"SELECTOR_REGEXP_PAYLOAD", arr({any_map({{str("pi/v[0-9]"), to_rule()}})})}});
    path({"x"});
    EXPECT_EQ(select(one_selector(kind("URL", {{"SELECTOR_REGEXP_STORE", rx}}))), "default");
}

// ---- conditions --------------------------------------------------------------------------------

TEST_F(Selectors, AConditionMetBySameSelectorIsNotRunAgain)
{
    // Selector 0 leads GET to condition 0 and POST to condition 1.
    const Val sel = obj({{"SELECTOR_TYPE", key("METHOD")},
                         {"SELECTOR_HASH_STORE",
                          obj({{"SELECTOR_HASH_VALUES", str_map({{"GET", obj({{"CONDITION_ID", u(0)}})},
                                                                 {"POST", obj({{"CONDITION_ID", u(1)}})}})}})}});
    // The root of the forest needs condition 0. Its child needs condition 1 and leads to rule set
    // 0.
    const Val forest = obj({{"CONDITION_ID", arr({u(0)})},
                            {"TRAVERSE_ALL", arr({obj({{"CONDITION_ID", arr({u(1)})}, {"LEAF_LOM_ID", arr({u(0)})}})})}});
    // The last map gives the selector for each condition: both conditions 0 and 1 belong to
    // selector 0, so one run of it settles both.
    Ruleset rs;
    rs.format = 71;
    rs.root = obj({{"SELECTORS", arr({obj({{"SELECTOR", sel}})})},
                   {"LOMS", arr({to_rule()})},
                   {"CONDITIONS_FOREST", forest},
                   {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({u(0), u(0)})}});
    rules_ = std::make_unique<TsKeyedLoad>();
    ASSERT_EQ(rules_->ld.run(dir_.write("rules.lom", rs.file())), 0) << rules_->ld.errors;
    const quiven_heap *heap = rules_->ld.heap;
    const quiven_ts_root *root = rules_->ld.root_rec();
    flow_->ts_heap = rules_->ld.heap;
    // Sets up by hand what the flow needs to evaluate conditions: the mode bit, and the two
    // tables, whose heap offsets are turned into pointers by adding the base.
    flow_->mode |= QUIVEN_FM_ACTIVE_SET;
    flow_->selector_table = reinterpret_cast<const uint32_t *>(heap->base + root->selectors);
    flow_->cond_table = reinterpret_cast<const uint32_t *>(heap->base + root->cond_to_selector);
    // One zeroed word holds 64 bits, enough for the two conditions and the one selector here. The
    // bits have to start at 0, as a set bit means that the condition is met or the selector has
    // run.
    for (quiven_bitmap *bm : {&flow_->met_conditions, &flow_->evaluated_selectors}) {
        bm->words = static_cast<uint64_t *>(quiven_mem_calloc(env(), 1, sizeof(uint64_t)));
        bm->count = 1;
    }
    const ts_cond_node *top = ts_cond_node_at(heap, root->forest);
    ASSERT_NE(top, nullptr);
    // The child is reached through the array map of the root node, at key 0.
    const ts_cond_node *child = ts_cond_node_at(
        heap, ts_heap_offset_of(heap, quiven_arraymap_shm_get(heap, top->children, 0)));
    ASSERT_NE(child, nullptr);

    // Starts at 7 so that the check below sees the function write the 0.
    int err = 7;
    // -1 stands for no conditions, and a node without conditions is met.
    EXPECT_TRUE(quiven_flow_condition_isset(-1, req_->root, flow_, &err));
    EXPECT_EQ(err, 0);
    ASSERT_EQ(quiven_http_req_method_set(req_, "POST", 4, 1), QUIVEN_RC_OK);
    // Asking for condition 0 runs selector 0, which leads POST to condition 1. The answer is no,
    // but the bit of condition 1 is set, giving 0x2, and selector 0 is marked as run, giving 0x1.
    EXPECT_FALSE(quiven_flow_condition_isset(top->conditions, req_->root, flow_, &err));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(flow_->met_conditions.words[0], 0x2u);       // condition 1 met on the way
    EXPECT_EQ(flow_->evaluated_selectors.words[0], 0x1u);
    // Another method now changes nothing: the selector is not run again.
    ASSERT_EQ(quiven_http_req_method_set(req_, "GET", 3, 1), QUIVEN_RC_OK);
    // With GET, a new run would meet condition 0 and not condition 1. Both answers below are the
    // opposite, so they come from the stored bits.
    EXPECT_TRUE(quiven_flow_condition_isset(child->conditions, req_->root, flow_, &err));
    EXPECT_FALSE(quiven_flow_condition_isset(top->conditions, req_->root, flow_, &err));
    EXPECT_EQ(err, 0);
}

// ---- ruleset nodes -----------------------------------------------------------------------------------

int64_t min_length_of(const quiven_heap *heap, const quiven_entry *e)
{
    // Gives -1 for an entry without a node as well as for a node that has no rule entry record.
    const ts_lomentry *n = e->ts_node != nullptr ? ts_lomentry_at(heap, ts_heap_offset_of(heap, e->ts_node))
                                                 : nullptr;
    return n != nullptr ? n->min_length : -1;
}

// Both marks must agree: the excluded bit, and the two-bit field under mask 0x0c, which is
// compared as a whole because its bits together form one value.
bool bad(const quiven_entry *e)
{
    return (e->excluded & QUIVEN_EX_BAD) != 0 && (e->state & 0x0c) == QUIVEN_ES_NO_NODE;
}

// A rule set whose headers rule entry gives HOST, other names and the keys
// the minimum lengths 7, 9 and 5 (a member of a merged set is merged with
// the default too, and keeps the smaller minimum).
Ruleset header_rules()
{
    // Only the HEADERS entry is replaced, so the query and the body keep what the default rule set
    // gives them. The three different lengths show which of the records a header entry was given.
    Val lom = lom7();
    for (auto &[k, v] : lom.obj)
        if (k == "HEADERS")
            v = obj({{"LOMENTRY_HASH_PARAMETERS", str_map({{"HOST", obj({{"MIN_LENGTH", u(7)}})}})},
                     {"VALUE_DEF", obj({{"MIN_LENGTH", u(9)}})},
                     {"NAME_DEF", obj({{"MIN_LENGTH", u(5)}})}});
    Ruleset rs;
    rs.root = obj({{"LOM", lom}});
    return rs;
}

TEST_F(Selectors, ActiveNodesAttachToTheTreeAndFollowChanges)
{
    // This test fills the flow's active set directly from the loaded rule set instead of walking a
    // selector.
    rules_ = std::make_unique<TsKeyedLoad>();
    ASSERT_EQ(rules_->ld.run(dir_.write("rules.lom", header_rules().file())), 0) << rules_->ld.errors;
    quiven_heap *heap = rules_->ld.heap;
    flow_->ts_heap = heap;
    flow_->mode |= QUIVEN_FM_ACTIVE_SET;
    quiven_active_set *set = flow_->active_set;
    ASSERT_NE(set, nullptr);
    // Pairs the flow's environment with the heap of the test's ruleset, so that the policy is read
    // from there and not from the handle's heap.
    const quiven_module_env view{flow_->env, heap};
    // The root is a plain rule, so the target of its action is the offset of the rule set to add.
    const int64_t lom = quiven_ts_action_at(heap, rules_->ld.root_rec()->root_action)->target;
    ASSERT_EQ(quiven_ts_specx_spec_policy_add(&view, handle_, set, lom, 0), 0);

    header("Host", "example.com", false);
    header("Accept", "*/*", true);
    arg(QUIVEN_PART_QUERY, "id", "1");
    // Takes the point by value, so the terminating null goes into a copy.
    auto at_point = [&](std::vector<const char *> p) {
        p.push_back(nullptr);
        return quiven_entry_tree_navigate_by_point(req_->root, p.data());
    };
    auto len = [](const quiven_entry *e) {
        return e->active_node != nullptr ? static_cast<int64_t>(e->active_node->min_length) : -1;
    };
    EXPECT_EQ(quiven_entry_tree_active_update(req_->root, set->request_parts, flow_), QUIVEN_RC_OK);
    // HOST has its own record with 7, ACCEPT falls back to the value default of 9, and the key
    // entry of HOST gets the name default of 5.
    EXPECT_EQ(len(at_point({"header", "HOST"})), 7);
    EXPECT_EQ(len(at_point({"header", "ACCEPT"})), 9);
    EXPECT_EQ(len(at_point({"header", "header_name", "HOST"})), 5);
    EXPECT_EQ(len(at_point({"get", "id"})), -1);  // no member, no default
    // The update clears the change mark, and the next step depends on that.
    EXPECT_FALSE(quiven_active_node_changed(set->request_parts));
    // Nothing changed: a second update passes over every entry.
    quiven_entry *host = at_point({"header", "HOST"});
    // Clearing the pointer by hand makes a visit visible: the second update would fill it in again
    // if it looked at this entry.
    host->active_node = nullptr;
    EXPECT_EQ(quiven_entry_tree_active_update(req_->root, set->request_parts, flow_), QUIVEN_RC_OK);
    EXPECT_EQ(host->active_node, nullptr);
    // An entry marked changed is recomputed.
    quiven_entry_mark_changed(host);
    EXPECT_EQ(quiven_entry_tree_active_update(req_->root, set->request_parts, flow_), QUIVEN_RC_OK);
    EXPECT_EQ(len(host), 7);
}

TEST_F(Selectors, FirstLayoutNodesAttachToTheTreeAndLaterEntries)
{
    const Ruleset rs = header_rules();
    rules_ = std::make_unique<TsKeyedLoad>();
    ASSERT_EQ(rules_->ld.run(dir_.write("rules.lom", rs.file())), 0) << rules_->ld.errors;
    const quiven_heap *heap = rules_->ld.heap;
    flow_->ts_heap = rules_->ld.heap;
    // The rule set is selected directly, without a selector walk; entry_tree_first_set then starts
    // from this node.
    flow_->selected_node = quiven_ts_node_rule(heap, rules_->root_action());
    ASSERT_NE(flow_->selected_node, nullptr);

    header("Host", "example.com", false);
    header("Accept", "*/*", true);
    arg(QUIVEN_PART_QUERY, "id", "1");
    arg(QUIVEN_PART_BODY, "a", "2");
    // The result says that some entry was left without a node. It is no failure, since the entries
    // that have a node are set all the same.
    EXPECT_EQ(entry_tree_first_set(flow_), QUIVEN_TS_NODELESS);

    auto at_point = [&](std::vector<const char *> p) {
        p.push_back(nullptr);
        return quiven_entry_tree_navigate_by_point(req_->root, p.data());
    };
    EXPECT_NE(req_->root->ts_node, nullptr);
    EXPECT_EQ(min_length_of(heap, at_point({"header", "HOST"})), 7);
    EXPECT_EQ(min_length_of(heap, at_point({"header", "ACCEPT"})), 9);
    EXPECT_EQ(min_length_of(heap, at_point({"header", "header_name", "HOST"})), 5);
    EXPECT_TRUE(bad(at_point({"get", "id"})));   // the query's type record has no default
    EXPECT_TRUE(bad(at_point({"post", "a"})));   // the body's node has no urlenc record
    // The whole urlenc container of the body is marked as having no rules, so arguments added to
    // it later are without a node too, as "b" shows below.
    EXPECT_NE(quiven_entry_subentry_get(at_point({"post"}), QUIVEN_PT_URLENC)->word & QUIVEN_SUB_NO_TS_STORE, 0);

    // Entries added after the selection get their nodes one by one.
    header("X-Late", "v", false);
    // The late header has no record of its own and gets the value default of 9, the same as ACCEPT
    // did in the first pass.
    EXPECT_EQ(entry_tree_backset_set(at_point({"header", "X-LATE"}), flow_), QUIVEN_RC_OK);
    EXPECT_EQ(min_length_of(heap, at_point({"header", "X-LATE"})), 9);
    arg(QUIVEN_PART_BODY, "b", "3");
    EXPECT_EQ(entry_tree_backset_set(at_point({"post", "b"}), flow_), QUIVEN_TS_NODELESS);
    EXPECT_TRUE(bad(at_point({"post", "b"})));
    arg(QUIVEN_PART_QUERY, "id2", "4");
    // The query has a type record but no default in it, and the body has no such record; both end
    // with the same result for a new argument.
    EXPECT_EQ(entry_tree_backset_set(at_point({"get", "id2"}), flow_), QUIVEN_TS_NODELESS);
    EXPECT_TRUE(bad(at_point({"get", "id2"})));
    // An entry that has its node already: nothing to do.
    EXPECT_EQ(entry_tree_backset_set(at_point({"header", "HOST"}), flow_), QUIVEN_RC_OK);
}

}  // namespace
