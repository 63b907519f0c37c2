// Selectors of the custom ruleset: kinds, hash stores, expression stores
// compiled at load, precompiled stores, the id lists of layout 70 and the
// condition forest of 71.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/quiven_arraymap.h"
#include "core/quiven_hashmap.h"
#include "ts_fixture.h"
#include "ts_scanners.h"
#include "ts_writer.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_selectors.h"

using namespace tsw;

namespace {

// The tests build small rule sets in memory, write them to a scratch file, load them and then walk
// the loaded heap to check what the loader made of them. tree() wraps one selector as the root of
// a layout 69 set, while lists() makes the selector and rule lists of layout 70 and up. Links in
// the heap are offsets, with -1 for none, so the fixture's helpers turn an offset into a pointer
// at each step and are meant for use after a load that returned 0. Refused inputs sit in tables of
// error code and message, and each row is loaded into a fresh TsLoad. SetUp calls the library
// start through this pointer before any test body runs.
auto *const g_lib_start = &quiven_lib_default_mem;

Val lom_action()
{
    return obj({{"LOM", lom7()}});
}

// A format-69 selector tree: the root's selector with the members given
// and a default action leading to a rule set.
Ruleset tree(Pairs selector)
{
    // The default goes in last, behind whatever the caller gave. It is there even for an empty
    // selector, so a refusal for having no store and no action shows that this default does not
    // count as one.
    selector.push_back({"LOM", lom7()});
    Ruleset rs;
    rs.root = obj({{"SELECTOR", obj(std::move(selector))}});
    return rs;
}

Pairs typed(const char *kind, Pairs rest)
{
    // The type is put in front, so it precedes the parameter name and the store in the written
    // map. It goes through key() and not str(), as the names of match functions do.
    rest.insert(rest.begin(), {"SELECTOR_TYPE", key(kind)});
    return rest;
}

// Layout 70 and above: selectors and rule sets as lists.
Ruleset lists(uint64_t format, std::vector<Val> selectors, Pairs extra = {})
{
    Ruleset rs;
    rs.format = format;
    std::vector<Val> sel;
    for (Val &s : selectors)
        sel.push_back(obj({{"SELECTOR", s}}));
    // Two rule sets are listed, so rule ids 0 and 1 are the ones a caller's LEAF_LOM_ID can name.
    // Raise the number here before using a higher id in a forest.
    rs.root = obj({{"SELECTORS", arr(sel)}, {"LOMS", arr({lom_action(), lom_action()})}});
    // Extra members become siblings of the two lists at the root, not members of a selector; the
    // forest and the condition map are passed this way.
    for (auto &m : extra)
        rs.root.obj.push_back(m);
    return rs;
}

// Holds the scratch directory and the shortest routes from a loaded root record to the structures
// under test. The static helpers take the TsLoad as an argument, because one test often has
// several loads alive at once.
class TsSelectors : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(g_lib_start(), nullptr); }
    // Returns what run() returns: 0 on success and -1 on refusal, with the reason left in ld.err
    // and ld.errors.
    int load(TsLoad &ld, const Ruleset &rs) { return ld.run(dir_.write("rules.lom", rs.file())); }
    // The root selector of a format-69 tree.
    static const ts_selector *root_selector(const TsLoad &ld)
    {
        // Two hops: the root record names an action, and the action's target is the selector. The
        // root record is used without a check, so the load must have succeeded first. A null
        // action gives a null selector.
        const quiven_ts_action *a = quiven_ts_action_at(ld.heap, ld.root_rec()->root_action);
        return a != nullptr ? ts_selector_at(ld.heap, a->target) : nullptr;
    }
    static const ts_sel_regexp_store *rx_store(const TsLoad &ld)
    {
        // The store offset is read as an expression store whatever the selector's match function
        // is, so call this only for trees built with an expression store. Compiled and precompiled
        // stores share this layout.
        const ts_selector *s = root_selector(ld);
        return s != nullptr ? ts_sel_regexp_store_at(ld.heap, s->store) : nullptr;
    }
    static const ts_sel_regexp_entry *entries(const TsLoad &ld, const ts_sel_regexp_store *s)
    {
        // The span covers entry_count records, so a caller must check entry_count before indexing;
        // the tests assert it first.
        return reinterpret_cast<const ts_sel_regexp_entry *>(
            quiven_heap_span_n(ld.heap, s->entries, 0, s->entry_count, sizeof(ts_sel_regexp_entry)));
    }
    static std::vector<uint32_t> expr_map(const TsLoad &ld, const ts_sel_regexp_store *s)
    {
        // Element i is the index of the action that expression i leads to, 4 bytes each. The copy
        // lets a test compare the whole map at once, and a span that cannot be had gives an empty
        // vector, which fails that comparison instead of crashing.
        const char *p = quiven_heap_span_n(ld.heap, s->expr_map, 0, s->expr_count, 4);
        std::vector<uint32_t> out;
        for (uint32_t i = 0; p != nullptr && i < s->expr_count; i++)
            out.push_back(reinterpret_cast<const uint32_t *>(p)[i]);
        return out;
    }

    ScratchDir dir_{"ts_selectors_test"};
};

// Runs each selector kind with the same hash store, then a selector that needs no store, then the
// combinations that must be refused.
TEST_F(TsSelectors, KindsAndStoreChoice)
{
    struct Case {
        const char *kind;
        int want;
    };
    const Val hash = obj({{"SELECTOR_HASH_VALUES", str_map({{"a", lom_action()}})}});
    for (const Case &c : {Case{"PATH", TS_SEL_PATH}, Case{"CLIENT_UUID", TS_SEL_CLIENT_UUID}, Case{"METHOD", TS_SEL_METHOD},
                          Case{"ACTION_EXT", TS_SEL_ACTION_EXT}, Case{"GET", TS_SEL_GET}}) {
        TsLoad ld;
        ASSERT_EQ(load(ld, tree(typed(c.kind, {{"SELECTOR_PARAMETER_NAME", str("0")}, {"SELECTOR_HASH_STORE", hash}}))), 0)
            << c.kind << ": " << ld.errors;
        const ts_selector *s = root_selector(ld);
        ASSERT_NE(s, nullptr);
        // kind_match packs two values: the kind under the mask and the match function above
        // TS_SEL_MATCH_SHIFT. Comparing the whole field with a kind would fail as soon as the
        // match function is not zero.
        EXPECT_EQ(s->kind_match & TS_SEL_KIND_MASK, c.want) << c.kind;
        uint64_t n = 0;
        // Heap strings are read with their length, so the comparison uses n and does not depend on
        // a terminator.
        const char *pn = quiven_heap_str_at(ld.heap, s->param_name, &n);
        ASSERT_NE(pn, nullptr);
        EXPECT_EQ(std::string(pn, n), "0");
        EXPECT_GE(s->default_action, 0);  // layout 69 keeps a default
        EXPECT_EQ(s->absent, -1);
    }
    // Only an absent action: no store.
    TsLoad absent;
    ASSERT_EQ(load(absent, tree(typed("URL", {{"ABSENT", lom_action()}}))), 0) << absent.errors;
    EXPECT_EQ(root_selector(absent)->store, -1);
    EXPECT_GE(root_selector(absent)->absent, 0);
    // A missing parameter name must read as an empty string, not as a null pointer. Starting n at
    // 9 shows that the 0 was written by the call and was not left over.
    uint64_t n = 9;
    EXPECT_NE(quiven_heap_str_at(absent.heap, root_selector(absent)->param_name, &n), nullptr);
    EXPECT_EQ(n, 0u);

    // One refused input: the error code and a piece of the message, which may break off early, as
    // "unexpected key[GETS/" does.
    struct Bad {
        const char *name;
        Pairs sel;
        int32_t err;
        const char *message;
    };
    // Numbers in brackets in the messages are value types: across the tables here u() is reported
    // as 1, str() as 3 and arr() as 5.
    const std::vector<Bad> bad = {
        {"two stores", typed("URL", {{"SELECTOR_HASH_STORE", hash}, {"SELECTOR_REGEXP_STORE", obj({{"SELECTOR_REGEXP_PAYLOAD", arr({})}})}}),
         QUIVEN_ERR_LOM_STRUCTURE, "selector should contain only one of hash_store, regexp_store or p_regexp_store"},
        {"nothing", typed("URL", {}), QUIVEN_ERR_LOM_STRUCTURE,
         "selector doesn't contain either hash_store, regexp_store, p_regexp_store or action"},
        {"unknown kind", typed("GETS", {{"SELECTOR_HASH_STORE", hash}}), QUIVEN_ERR_LOM_STRUCTURE,
         "unexpected key[GETS/"},
        {"parameter a number", typed("HEADER", {{"SELECTOR_PARAMETER_NAME", u(1)}, {"SELECTOR_HASH_STORE", hash}}),
         QUIVEN_ERR_LOM_STRUCTURE, "invalid type[1] of selector parameter name"},
    };
    for (const Bad &b : bad) {
        TsLoad ld;
        expect_refused(ld, load(ld, tree(b.sel)), b.err, b.message, b.name);
    }
}

TEST_F(TsSelectors, HashStoresMapValuesToActions)
{
    // The values are appended after the options, so the options come first in the written store.
    // opts is a copy, and each call makes an independent tree.
    auto store = [](Val values, Pairs opts = {}) {
        opts.push_back({"SELECTOR_HASH_VALUES", values});
        return tree(typed("HEADER", {{"SELECTOR_HASH_STORE", obj(opts)}}));
    };
    // The option's value is given as a raw encoded byte. A number in its place is refused by type,
    // as the last row of the table below checks.
    const Val ci = raw("\xc3");
    TsLoad ld;
    // An array key stands for several keys with one action. Here "a", "b" and "c" share action 0
    // and the empty string, a valid key of its own, has action 1, which makes 3 + 1 = 4 keys in
    // the map.
    ASSERT_EQ(load(ld, store(any_map({{arr({str("a"), str("b"), str("c")}), lom_action()}, {str(""), lom_action()}}),
                             {{"SELECTOR_OPTION_MATCH_FUNCTION", key("SELECTOR_OPTION_MF_PREFIX")}})),
              0)
        << ld.errors;
    const ts_selector *s = root_selector(ld);
    EXPECT_EQ(s->kind_match >> TS_SEL_MATCH_SHIFT, TS_SEL_MATCH_PREFIX);
    EXPECT_EQ(quiven_hashmap_shm_len(ld.heap, s->store), 4u);
    // Looks a key up directly in the stored map, exactly as spelled: neither the store's match
    // function nor its case option is applied to k. The value found is the action record itself
    // inside the heap, so its distance from the heap base is the offset quiven_ts_action_at()
    // wants. The hash key must be the one the map was built with, or every lookup misses.
    auto action_of = [&](const TsLoad &l, const ts_selector *sel, const char *k) {
        const char *v = quiven_hashmap_shm_get(l.heap, sel->store, quiven_hash_key_get(), k, strlen(k));
        return v != nullptr ? quiven_ts_action_at(l.heap, v - l.heap->base) : nullptr;
    };
    const quiven_ts_action *a = action_of(ld, s, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, action_of(ld, s, "c"));  // one action for the three keys
    // Actions are numbered by map entry, not by key: the three keys of the first entry use up one
    // number, so the next entry has number 1.
    EXPECT_EQ(a->number, 0u);
    ASSERT_NE(action_of(ld, s, ""), nullptr);
    EXPECT_EQ(action_of(ld, s, "")->number, 1u);
    EXPECT_GE(a->target, 0);

    // Case-insensitive keys are stored upper-cased, and two that differ in
    // case only are one key twice.
    TsLoad upper;
    ASSERT_EQ(load(upper, store(str_map({{"abc", lom_action()}}), {{"SELECTOR_OPTION_CASE_INSENSITIVE", ci}})), 0);
    // The lookup does not fold case, so only the upper-cased spelling is found. Code that reads
    // such a store has to upper-case its text before looking it up.
    EXPECT_NE(action_of(upper, root_selector(upper), "ABC"), nullptr);
    EXPECT_EQ(action_of(upper, root_selector(upper), "abc"), nullptr);
    EXPECT_EQ(root_selector(upper)->options & TS_SEL_CASE_INSENSITIVE, TS_SEL_CASE_INSENSITIVE);
    // Without the option the two spellings are different keys and both are kept.
    TsLoad both;
    EXPECT_EQ(load(both, store(str_map({{"abc", lom_action()}, {"ABC", lom_action()}}))), 0) << both.errors;

    struct Bad {
        const char *name;
        Ruleset rs;
        int32_t err;
        const char *message;
    };
    // A duplicate is refused both across entries and inside one array key. The case twins are
    // reported as key[ABC], the folded form, because they only collide after upper-casing.
    const std::vector<Bad> bad = {
        {"case twins", store(str_map({{"abc", lom_action()}, {"ABC", lom_action()}}), {{"SELECTOR_OPTION_CASE_INSENSITIVE", ci}}),
         QUIVEN_ERR_LOM_SELECTOR_VALUES, "multiple instances for key[ABC]"},
        {"same key twice", store(any_map({{arr({str("x"), str("x")}), lom_action()}})), QUIVEN_ERR_LOM_SELECTOR_VALUES,
         "multiple instances for key[x]"},
        {"number key", store(num_map({{1, lom_action()}})), QUIVEN_ERR_LOM_SELECTOR_VALUES, "key validation failed, key type 1"},
        {"values not a map", store(arr({})), QUIVEN_ERR_LOM_SELECTOR_VALUES, "validation failed, object type 5"},
        {"unknown match function", store(str_map({{"a", lom_action()}}), {{"SELECTOR_OPTION_MATCH_FUNCTION", key("GETS")}}),
         QUIVEN_ERR_LOM_STRUCTURE, "for selector match function"},
        {"case option a number", store(str_map({{"a", lom_action()}}), {{"SELECTOR_OPTION_CASE_INSENSITIVE", u(1)}}),
         QUIVEN_ERR_LOM_STRUCTURE, "invalid type[1] of case_insensitive selector option"},
    };
    for (const Bad &b : bad) {
        TsLoad l;
        expect_refused(l, load(l, b.rs), b.err, b.message, b.name);
    }
}

// Places the payload behind the options in an expression store under a URL selector. The payload
// is an array of maps from an expression, or an array of expressions, to an action.
Ruleset rx_tree(Val payload, Pairs opts = {})
{
    opts.push_back({"SELECTOR_REGEXP_PAYLOAD", payload});
    return tree(typed("URL", {{"SELECTOR_REGEXP_STORE", obj(opts)}}));
}

TEST_F(TsSelectors, ExpressionStoresGroupAndGlueTheirExpressions)
{
    // Four map entries give actions 0 to 3. "a+b" is expression 0, the array of "x" and "y" is
    // expression 1 as a whole, and "zz" is expression 2. The empty array still takes action 3 but
    // yields no expression, so there are 4 actions and 3 expressions.
    const Val payload = arr({any_map({{str("a+b"), lom_action()}, {arr({str("x"), str("y")}), lom_action()}}),
                             any_map({{str("zz"), lom_action()}, {arr({}), lom_action()}})});
    TsLoad ld;
    ASSERT_EQ(load(ld, rx_tree(payload, {{"SELECTOR_OPTION_MERGE_COUNT", u(2)}})), 0) << ld.errors;
    const ts_sel_regexp_store *s = rx_store(ld);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(root_selector(ld)->kind_match >> TS_SEL_MATCH_SHIFT, TS_SEL_MATCH_REGEXP);
    EXPECT_EQ(s->action_count, 4u);  // the empty array has an action, no expression
    EXPECT_EQ(expr_map(ld, s), (std::vector<uint32_t>{0, 1, 2}));
    ASSERT_EQ(s->entry_count, 2u);  // the grouped expression closes the first entry
    const ts_sel_regexp_entry *e = entries(ld, s);
    ASSERT_NE(e, nullptr);
    // first is the store-wide number of an entry's first expression. With two expressions in entry
    // 0, entry 1 begins at 2.
    EXPECT_EQ(e[0].first, 0u);
    EXPECT_EQ(e[1].first, 2u);
    // The first entry's scanner holds both of its expressions, in order.
    EXPECT_EQ(scanner_accepts(ld.heap, e[0].scanner, "--aab--"), (std::vector<int>{0}));
    EXPECT_EQ(scanner_accepts(ld.heap, e[0].scanner, "y"), (std::vector<int>{1}));
    EXPECT_EQ(scanner_accepts(ld.heap, e[0].scanner, "zz"), (std::vector<int>{}));
    // A scanner numbers its own expressions from 0, so the store-wide number is first plus the
    // accepted one: 2 + 0 = 2 for "zz", which expr_map then turns into action 2.
    EXPECT_EQ(scanner_accepts(ld.heap, e[1].scanner, "xzzx"), (std::vector<int>{0}));

    TsLoad one;
    ASSERT_EQ(load(one, rx_tree(payload, {{"SELECTOR_OPTION_MERGE_COUNT", u(1)}})), 0) << one.errors;
    // With a merge count of 1 each expression gets its own entry. The group of "x" and "y" still
    // counts as one, hence 3 entries and not 4.
    EXPECT_EQ(rx_store(one)->entry_count, 3u);

    // Three expressions merged into one entry: its scanner matches each.
    TsLoad three;
    // The expressions mix lower and upper case, and the texts below use the opposite case for the
    // first two, so the option is seen to work in both directions.
    ASSERT_EQ(load(three, rx_tree(arr({any_map({{str("abc"), lom_action()}, {str("DEF"), lom_action()}, {str("ghi"), lom_action()}})}),
                                  {{"SELECTOR_OPTION_MERGE_COUNT", u(3)}, {"SELECTOR_OPTION_CASE_INSENSITIVE", raw("\xc3")}})),
              0)
        << three.errors;
    ASSERT_EQ(rx_store(three)->entry_count, 1u);
    const ts_sel_regexp_entry *t = entries(three, rx_store(three));
    EXPECT_EQ(scanner_accepts(three.heap, t->scanner, "xxABCxx"), (std::vector<int>{0}));
    EXPECT_EQ(scanner_accepts(three.heap, t->scanner, "def"), (std::vector<int>{1}));
    EXPECT_EQ(scanner_accepts(three.heap, t->scanner, "..ghi"), (std::vector<int>{2}));

    struct Bad {
        const char *name;
        Ruleset rs;
        int32_t err;
        const char *message;
    };
    // The first row puts a good expression ahead of the broken one, so the load fails with one
    // pattern already accepted. Three rows fail on the same value type, and only the number in
    // front of the message tells a bad payload element, a bad array member and a bad key apart.
    const std::vector<Bad> bad = {
        {"a pattern that does not compile", rx_tree(arr({any_map({{str("ok"), lom_action()}, {str("a(b"), lom_action()}})})),
         QUIVEN_ERR_REGEXP_INIT, "regexp init error: pattern[a(b]"},
        {"element not a map", rx_tree(arr({u(1)})), QUIVEN_ERR_LOM_SELECTOR_VALUES, "922: validation failed, object type 1"},
        {"array member a number", rx_tree(arr({any_map({{arr({str("a"), u(1)}), lom_action()}})})),
         QUIVEN_ERR_LOM_SELECTOR_VALUES, "952: validation failed, object type 1"},
        {"key a number", rx_tree(arr({any_map({{u(1), lom_action()}})})), QUIVEN_ERR_LOM_SELECTOR_VALUES,
         "992: validation failed, object type 1"},
        {"payload not an array", rx_tree(u(1)), QUIVEN_ERR_LOM_SELECTOR_VALUES, "validation failed, object type 1"},
        {"merge count a string", rx_tree(arr({}), {{"SELECTOR_OPTION_MERGE_COUNT", str("2")}}), QUIVEN_ERR_LOM_STRUCTURE,
         "invalid type[3] of merge_count selector option"},
    };
    for (const Bad &b : bad) {
        TsLoad l;
        expect_refused(l, load(l, b.rs), b.err, b.message, b.name);
    }
}

// The number of sources is separate from the patterns so that a row can make the two disagree; a
// valid element needs one source for each pattern. All patterns go into one packed scanner.
Val p_regexp(const std::vector<std::string> &patterns, uint32_t sources)
{
    std::vector<Val> src;
    for (uint32_t i = 0; i < sources; i++)
        src.push_back(str("s"));
    return obj({{"P_REGEXP_SOURCES", arr(src)}, {"P_REGEXP_DATA", bin(packed(patterns))}});
}

// Each action is a pair of a count and an action, and the counts are taken in order over the
// expressions of all the scanners. Their sum has to equal the total number of expressions.
Ruleset p_tree(std::vector<Val> regexps, std::vector<Val> actions)
{
    return tree(typed("URL", {{"SELECTOR_P_REGEXP_STORE", obj({{"SELECTOR_P_REGEXPS", arr(std::move(regexps))},
                                                               {"SELECTOR_P_REGEXPS_ACTIONS", arr(std::move(actions))}})}}));
}

TEST_F(TsSelectors, PrecompiledStoresCountTheirExpressions)
{
    TsLoad ld;
    // Two scanners hold 2 + 1 = 3 expressions and the pairs count 2 and 1. The first pair covers
    // expressions 0 and 1 and the second covers 2, which gives the map 0, 0, 1.
    ASSERT_EQ(load(ld, p_tree({p_regexp({"aa", "bb"}, 2), p_regexp({"cc"}, 1)},
                              {arr({u(2), lom_action()}), arr({u(1), lom_action()})})),
              0)
        << ld.errors;
    const ts_sel_regexp_store *s = rx_store(ld);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(expr_map(ld, s), (std::vector<uint32_t>{0, 0, 1}));
    EXPECT_EQ(s->action_count, 2u);
    ASSERT_EQ(s->entry_count, 2u);
    const ts_sel_regexp_entry *e = entries(ld, s);
    EXPECT_EQ(e[0].first, 0u);
    // The second scanner starts after the two expressions of the first.
    EXPECT_EQ(e[1].first, 2u);
    // Maps the stored image and asks the scanner itself for its count, independently of the
    // store's own numbers. The count is taken before the scanner is destroyed, and an image that
    // does not map gives 0, which matches neither expected value.
    auto count_of = [&](int64_t img) {
        uint64_t len = 0;
        const char *b = quiven_heap_str_at(ld.heap, img, &len);
        orvex_scanner *sc = b != nullptr ? orvex_scanner_mmap(b, len, 0) : nullptr;
        const size_t n = sc != nullptr ? orvex_scanner_regexps_count(sc) : 0;
        if (sc != nullptr)
            orvex_scanner_destroy(sc);
        return n;
    };
    EXPECT_EQ(count_of(e[0].scanner), 2u);
    EXPECT_EQ(count_of(e[1].scanner), 1u);

    struct Bad {
        const char *name;
        Ruleset rs;
        int32_t err;
        const char *message;
    };
    // Each row spoils one thing and keeps the other counts in agreement. In "sources differ", for
    // example, 3 patterns are matched by an action count of 3, so only the 2 sources can be the
    // cause. The damaged scanner is the one row reported as QUIVEN_ERR_NOMEM, because it fails
    // while being unpacked.
    const std::vector<Bad> bad = {
        {"counts exceed the scanners", p_tree({p_regexp({"aa"}, 1)}, {arr({u(2), lom_action()})}),
         QUIVEN_ERR_LOM_SELECTOR_VALUES, "action indices[2] != regexp indices[1]"},
        {"sources differ", p_tree({p_regexp({"a", "b", "c"}, 2)}, {arr({u(3), lom_action()})}), QUIVEN_ERR_LOM_STRUCTURE,
         "regexps indices[3] != source indices[2]"},
        {"no sources", p_tree({p_regexp({"a"}, 0)}, {arr({u(1), lom_action()})}), QUIVEN_ERR_LOM_STRUCTURE,
         "empty selector_p_regexp_source array"},
        {"zero indices", p_tree({p_regexp({"a"}, 1)}, {arr({u(0), lom_action()})}), QUIVEN_ERR_LOM_SELECTOR_VALUES,
         "zero indices"},
        {"pair not an array", p_tree({p_regexp({"a"}, 1)}, {u(1)}), QUIVEN_ERR_LOM_SELECTOR_VALUES,
         "indices-to-actions is not an array([uint, *])"},
        {"no scanners", p_tree({}, {arr({u(1), lom_action()})}), QUIVEN_ERR_LOM_SELECTOR_VALUES,
         "selector_p_regexps has zero size"},
        {"no actions", p_tree({p_regexp({"a"}, 1)}, {}), QUIVEN_ERR_LOM_SELECTOR_VALUES,
         "selector_p_regexps_actions has zero size"},
        {"damaged scanner", tree(typed("URL", {{"SELECTOR_P_REGEXP_STORE",
                                                obj({{"SELECTOR_P_REGEXPS", arr({obj({{"P_REGEXP_SOURCES", arr({str("s")})},
                                                                                      {"P_REGEXP_DATA", bin("\x93\x01\x02")}})})},
                                                     {"SELECTOR_P_REGEXPS_ACTIONS", arr({arr({u(1), lom_action()})})}})}})),
         QUIVEN_ERR_NOMEM, "could not unpack serialized regexp"},
    };
    for (const Bad &b : bad) {
        TsLoad l;
        expect_refused(l, load(l, b.rs), b.err, b.message, b.name);
    }
}

// Checks that layout 70 stores selectors and rule sets as two lists of actions, and that the
// layout in the header has to agree with the content.
TEST_F(TsSelectors, ListsNeedLayoutSeventy)
{
    // The value leads to a condition id instead of a rule set. Id 4 loads here although this
    // layout 70 root has no condition map.
    const Val sel = obj({{"SELECTOR_TYPE", key("METHOD")}, {"SELECTOR_HASH_STORE",
                                                             obj({{"SELECTOR_HASH_VALUES", str_map({{"GET", obj({{"CONDITION_ID", u(4)}})}})}})}});
    TsLoad ld;
    ASSERT_EQ(load(ld, lists(70, {sel, sel})), 0) << ld.errors;
    const ts_action_list *sl = ts_action_list_at(ld.heap, ld.root_rec()->selectors);
    const ts_action_list *rl = ts_action_list_at(ld.heap, ld.root_rec()->rules);
    ASSERT_TRUE(sl && rl);
    ASSERT_EQ(sl->count, 2u);
    ASSERT_EQ(rl->count, 2u);
    for (uint32_t i = 0; i < 2; i++) {
        const quiven_ts_action *a = quiven_ts_action_at(ld.heap, sl->actions[i]);
        ASSERT_NE(a, nullptr);
        // An action's number is its position in its list, so the same selector given twice still
        // makes two actions with different numbers.
        EXPECT_EQ(a->number, i);
        EXPECT_EQ(quiven_ts_action_kind(a), TS_ACTION_KIND_SELECTOR);
        const ts_selector *s = ts_selector_at(ld.heap, a->target);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->default_action, -1);  // no default from layout 70 on
        const quiven_ts_action *r = quiven_ts_action_at(ld.heap, rl->actions[i]);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(quiven_ts_action_kind(r), TS_ACTION_KIND_LOM);
        EXPECT_GE(r->target, 0);
    }
    EXPECT_EQ(ld.root_rec()->forest, -1);

    Ruleset early = lists(70, {sel});
    // Only the header is changed; the content stays a correct layout 70 set, so the disagreement
    // is the sole reason for the refusal.
    early.header_format = 69;
    TsLoad old;
    EXPECT_EQ(load(old, early), -1);
    EXPECT_EQ(old.err, QUIVEN_ERR_LOM_STRUCTURE);
    EXPECT_NE(old.errors.find("LOM content doesn't match LOM version"), std::string::npos) << old.errors;
}

// Gives n consecutive ids beginning at from: conditions(3, 0) is 0, 1, 2.
Val conditions(uint32_t n, uint32_t from)
{
    std::vector<Val> ids;
    for (uint32_t i = 0; i < n; i++)
        ids.push_back(u(from + i));
    return arr(ids);
}

TEST_F(TsSelectors, TheForestRecordsTheConditionsAboveEachNode)
{
    const Val sel = obj({{"SELECTOR_TYPE", key("METHOD")}, {"SELECTOR_HASH_STORE",
                                                             obj({{"SELECTOR_HASH_VALUES", str_map({{"GET", obj({{"CONDITION_ID", u(0)}})}})}})}});
    // A node with a rule id and no conditions of its own, used twice below as two separate
    // children.
    const Val leaf = obj({{"LEAF_LOM_ID", arr({u(1)})}});
    // Three levels, sized so that the running count passes 255: 200 conditions at the top, 100 in
    // the first child, and leaves below it. The second child has 3 conditions and no children.
    const Val forest = obj({{"CONDITION_ID", conditions(200, 0)},
                            {"LEAF_LOM_ID", arr({u(0)})},
                            {"TRAVERSE_SATISFIED", arr({obj({{"CONDITION_ID", conditions(100, 0)}, {"TRAVERSE_ALL", arr({leaf, leaf})}}),
                                                        obj({{"CONDITION_ID", conditions(3, 0)}})})}});
    TsLoad ld;
    ASSERT_EQ(load(ld, lists(71, {sel}, {{"CONDITIONS_FOREST", forest}, {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({u(0)})}})), 0)
        << ld.errors;
    const ts_cond_node *top = ts_cond_node_at(ld.heap, ld.root_rec()->forest);
    ASSERT_NE(top, nullptr);
    // state counts the conditions of the nodes above, not the node's own, so the top has 0 in
    // spite of its 200.
    EXPECT_EQ(top->state, 0);
    EXPECT_EQ(top->traverse, TS_TRAVERSE_SATISFIED);
    EXPECT_EQ(quiven_ts_id_list_at(ld.heap, top->conditions)->count, 200u);
    ASSERT_EQ(quiven_arraymap_shm_len(ld.heap, top->children), 2u);
    // The child array yields a pointer into the heap, while ts_cond_node_at() takes an offset,
    // hence the conversion back.
    auto child = [&](const ts_cond_node *n, uint32_t i) {
        return ts_cond_node_at(ld.heap, ts_heap_offset_of(ld.heap, quiven_arraymap_shm_get(ld.heap, n->children, i)));
    };
    const ts_cond_node *mid = child(top, 0);
    ASSERT_NE(mid, nullptr);
    EXPECT_EQ(mid->state, 200);
    EXPECT_EQ(mid->traverse, TS_TRAVERSE_ALL);
    // Still 200: the 100 conditions of the sibling before it are not on the path to this node, and
    // its own 3 are not counted either.
    EXPECT_EQ(child(top, 1)->state, 200);
    EXPECT_EQ(child(top, 1)->children, -1);  // neither traverse key
    const ts_cond_node *deep = child(mid, 1);
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->state, 255);  // 200 + 100, capped
    // A node without conditions has -1 here and not an empty list, so test for that before reading
    // a count.
    EXPECT_EQ(deep->conditions, -1);
    EXPECT_EQ(quiven_ts_id_list_at(ld.heap, deep->rules)->ids[0], 1u);

    // Layout 70 has no forest; an empty traverse list is refused.
    TsLoad seventy;
    // The forest key is accepted in layout 70 but nothing is built from it, so the same forest
    // that loads above leaves -1 here.
    ASSERT_EQ(load(seventy, lists(70, {sel}, {{"CONDITIONS_FOREST", forest}})), 0) << seventy.errors;
    EXPECT_EQ(seventy.root_rec()->forest, -1);
    TsLoad empty;
    EXPECT_EQ(load(empty, lists(71, {sel}, {{"CONDITIONS_FOREST", obj({{"TRAVERSE_SATISFIED", arr({})}})},
                                           {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({u(0)})}})),
              -1);
    EXPECT_EQ(empty.err, QUIVEN_ERR_LOM_STRUCTURE);
    EXPECT_NE(empty.errors.find("conditions_forest traverse array is empty"), std::string::npos) << empty.errors;
}

// Puts several structures into one rule set, so that a single file exercises the cleanup of
// compiled and precompiled expression stores, an absent action, both lists and a forest.
TEST_F(TsSelectors, EveryAllocationFailureIsCleanedUp)
{
    // One plain expression and one group are merged into a single entry, so both ways of building
    // an expression are covered along with the merging.
    const Val sel = obj({{"SELECTOR_TYPE", key("URL")},
                         {"ABSENT", obj({{"CONDITION_ID", u(1)}})},
                         {"SELECTOR_REGEXP_STORE",
                          obj({{"SELECTOR_OPTION_MERGE_COUNT", u(2)},
                               {"SELECTOR_REGEXP_PAYLOAD", arr({any_map({{str("ab"), obj({{"CONDITION_ID", u(0)}})},
                                                                          {arr({str("c"), str("d")}), obj({{"CONDITION_ID", u(0)}})}})})}})}});
    // Two patterns, two sources and an action count of 2 agree, as they must for the set to be
    // valid when memory suffices.
    const Val psel = obj({{"SELECTOR_TYPE", key("PATH")},
                          {"SELECTOR_P_REGEXP_STORE", obj({{"SELECTOR_P_REGEXPS", arr({p_regexp({"x", "y"}, 2)})},
                                                           {"SELECTOR_P_REGEXPS_ACTIONS", arr({arr({u(2), obj({{"CONDITION_ID", u(1)}})})})}})}});
    // The ids used stay within the lists: conditions 0 and 1 map to the two selectors, and rule id
    // 1 is the second rule set of lists(). An invalid id could end a load early, before the later
    // allocations are reached.
    const std::string path = dir_.write(
        "rules.lom", lists(71, {sel, psel},
                           {{"CONDITIONS_FOREST", obj({{"CONDITION_ID", arr({u(0)})}, {"TRAVERSE_ALL", arr({obj({{"LEAF_LOM_ID", arr({u(1)})}})})}})},
                            {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({u(0), u(1)})}})
                         .file());
    expect_clean_under_every_limit(path, 24);
}

}  // namespace
