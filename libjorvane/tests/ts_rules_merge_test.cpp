// The active rule set of a flow: rule sets of writer-made rulesets merged
// by priority, field by field; stamps unions and membership; the type
// lookup on merged entries; and merges under every memory limit.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "main/quiven_handle.h"
#include "main/quiven_main.h"
#include "parser_driver.h"
#include "quiven_test_env.h"
#include "ts_fixture.h"
#include "ts_scanners.h"
#include "ts_writer.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_selectors.h"

using namespace tsw;

namespace {

// The fixture's SetUp calls the library through this pointer and stops the test when the result is
// null.
auto *const g_lib_start = &quiven_lib_default_mem;

// Wraps each rule set in an element of LOMS and gives the forest's top node the ids 0 to n-1, so
// three rule sets get 0, 1 and 2. The ids are positions in LOMS and have to follow its order.
Ruleset rules_file(const std::vector<Val> &loms)
{
    Ruleset rs;
    rs.format = 71;
    std::vector<Val> list;
    for (const Val &l : loms)
        list.push_back(obj({{"LOM", l}}));
    // Every rule set applies: the forest's top node names them all.
    std::vector<Val> ids;
    for (size_t i = 0; i < loms.size(); i++)
        ids.push_back(u(i));
    // No node names a condition, so the map from conditions to selectors is empty.
    rs.root = obj({{"LOMS", arr(list)}, {"CONDITIONS_FOREST", obj({{"LEAF_LOM_ID", arr(ids)}})},
                   {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({})}});
    return rs;
}

Val post(Pairs entry)
{
    return obj(std::move(entry));
}

// Builds a policy in which the specification, the timeout and the request mode vary. The size
// limit is fixed at 100 and the other modes are set to ignore, so a difference after a merge comes
// from the three arguments.
Val policy(uint64_t id, uint64_t timeout, const char *req_mode)
{
    Pairs p = {{"SPEC_ID", u(id)}, {"TIMEOUT", u(timeout)}, {"MAX_REQ_SIZE", u(100)}, {"REQ_MODE", str(req_mode)}};
    for (const char *mode : {"TIMEOUT_MODE", "MAX_REQ_SIZE_MODE", "ENDPOINT_MODE", "PARAM_MODE", "VALUE_MODE",
                             "MISS_PARAM_MODE", "MISS_AUTH_MODE"})
        p.push_back({mode, str("ignore")});
    return obj(p);
}

// An element is either one number, for a single stamp, or an array of two, for a range with both
// ends included.
Val stamps(std::vector<Val> list)
{
    return obj({{"STAMPS_LIST", arr(std::move(list))}});
}

Val rate(uint64_t r, uint64_t burst)
{
    return obj({{"RATE_LIMIT_RATE", u(r)}, {"RATE_LIMIT_BURST", u(burst)}});
}

// The pattern goes into the packed scanner, while the source text is a fixed placeholder that does
// not depend on it.
Val ct_regexp(const char *pattern)
{
    return obj({{"P_REGEXP_SOURCES", arr({str("s")})}, {"P_REGEXP_DATA", bin(packed({pattern}))}});
}

// The tags of a set: name -> raw MessagePack value.
std::map<std::string, std::string> tags_of(const quiven_active_set *set)
{
    std::map<std::string, std::string> out;
    // The callback captures nothing, so the map reaches it through the user pointer. Names and
    // values are copied by their length, because a raw MessagePack value may hold zero bytes.
    // Returning 0 lets the walk go on to the next tag.
    quiven_active_set_rules.tags_foreach(
        {nullptr, set, nullptr, false, true},
        [](const quiven_str *k, const quiven_str *v, uint32_t, void *user) {
            (*static_cast<std::map<std::string, std::string> *>(user))[std::string(k->data, k->len)] =
                std::string(v->data, v->len);
            return 0;
        },
        &out);
    return out;
}

// One rule to merge: the rule set's members and its priority.
struct Rule {
    Pairs members;
    // An unsigned byte, so priorities up to 255 can be given. Rules that leave it out share
    // priority 0 and merge as equals.
    uint8_t prio = 0;
};

// The rule sets of a loaded file, merged into a set of a flow's memory of
// its own (so that its checker sees only the set).
struct Merge {
    TsLoad ld;
    // The set is allocated from this environment and the ruleset from ld, so a limit or a byte
    // count taken here leaves the loaded file out.
    TestEnv flow;
    quiven_module_env view{};
    // Owned by this struct. A test that frees the set itself has to null the pointer, or the
    // destructor would free it again.
    quiven_active_set *set = nullptr;
    std::vector<int64_t> loms;

    // Writes and loads the rules, then allocates the empty set. It returns false when the load
    // fails, when the ruleset has no rule list or when the set cannot be allocated. Nothing is
    // merged yet.
    bool load(ScratchDir &dir, const std::vector<Rule> &rules)
    {
        std::vector<Val> loms_v;
        for (const Rule &r : rules)
            loms_v.push_back(lom7_with(r.members));
        if (ld.run(dir.write("rules.lom", rules_file(loms_v).file())) != 0)
            return false;
        const ts_action_list *list = ts_action_list_at(ld.heap, ld.root_rec()->rules);
        if (list == nullptr)
            return false;
        // The target of an action is the heap offset of its rule set. merge_all pairs loms[i] with
        // rules[i], so this list has to follow the order of the rules in the file.
        for (uint32_t i = 0; i < list->count; i++)
            loms.push_back(quiven_ts_action_at(ld.heap, list->actions[i])->target);
        // The heap exists once the load has succeeded, so the view cannot be filled any earlier.
        view = quiven_module_env{flow.env, ld.heap};
        set = quiven_active_set_alloc(&flow.env);
        return set != nullptr;
    }
    // Merges every rule in order: the OR of the results.
    int merge_all(const std::vector<Rule> &rules)
    {
        // A failed rule does not stop the loop. The later rules are still merged, and the result
        // is nonzero if one of them failed.
        int rc = 0;
        for (size_t i = 0; i < rules.size(); i++)
            rc |= quiven_ts_specx_spec_policy_add(&view, nullptr, set, loms[i], rules[i].prio);
        return rc;
    }
    // The body runs before the members are destroyed, so flow is still alive when the set goes
    // back to it. It also runs with a null set, after a failed load or after a test has freed the
    // set itself.
    ~Merge() { quiven_active_set_free(&flow.env, set); }

    // The merged entry of a request part.
    const quiven_active_node *part(uint32_t p) const
    {
        // Request parts hang under the root node as members of its HTTP packet type, keyed by part
        // number. The result is null while no merged rule has created that store.
        const quiven_active_store *st = quiven_active_node_type_get(set->request_parts, QUIVEN_PT_HTTP_PACKET);
        if (st == nullptr)
            return nullptr;
        quiven_store_key k{};
        quiven_store_key_set_int(&k, p);
        return quiven_active_store_member(st, &k);
    }
    // The checks dereference this directly, so they belong to cases in which a rule has a POST
    // entry.
    const quiven_active_node *body() const { return part(TS_PART_BODY); }

    std::map<std::string, std::string> tags() const { return tags_of(set); }
};

class TsRulesMerge : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(g_lib_start(), nullptr); }
    ScratchDir dir_{"ts_rules_merge_test"};
};

// MessagePack writes an integer from 0 to 127 as one byte of the same value, so v has to stay
// below 128.
std::string mp_uint(uint8_t v)
{
    return std::string(1, static_cast<char>(v));
}

// A MessagePack float 64.
Val f64(double v)
{
    uint64_t bits = 0;
    // Copying the bytes gives the bit pattern without reading a double through a pointer of
    // another type.
    std::memcpy(&bits, &v, sizeof bits);
    std::string out = "\xcb";
    // MessagePack wants the most significant byte first, and shifting gives that order on any
    // host. The value 0.5 has the bits 3fe0000000000000, so the output is cb, 3f, e0 and six zero
    // bytes.
    for (int shift = 56; shift >= 0; shift -= 8)
        out += static_cast<char>((bits >> shift) & 0xff);
    return raw(out);
}

TEST_F(TsRulesMerge, FieldsMergeByTheirRules)
{
    struct Case {
        const char *name;
        std::vector<Rule> rules;
        // Runs after the load and the merge have succeeded, so it can read the set without testing
        // for it.
        std::function<void(const Merge &)> check;
    };
    // A rule written as empty braces is still a whole rule set, just with no members added. Unless
    // a case gives priorities its rules tie at 0, and the outcome then depends on the field's own
    // rule and on the order of the list. The disabled-mask case joins 2 from DISABLED_MASK with 8
    // from a BLOCK_MASK of mode 3, which makes 10.
    const std::vector<Case> cases = {
        {"data size limit: the smallest of those given",
         {{{{"DATA_SIZE_LIMIT", u(1000)}}}, {{}}},
         [](const Merge &m) { EXPECT_EQ(m.set->data_size_limit, 1000); }},
        {"data size limit: none given",
         {{{}}, {{}}},
         [](const Merge &m) { EXPECT_EQ(m.set->data_size_limit, -1); }},
        {"data size limit: two given",
         {{{{"DATA_SIZE_LIMIT", u(1000)}}}, {{{"DATA_SIZE_LIMIT", u(500)}}}},
         [](const Merge &m) { EXPECT_EQ(m.set->data_size_limit, 500); }},
        {"a tag is not replaced by a lower priority, and is by an equal one",
         {{{{"TAGS", obj({{"a", u(1)}, {"b", u(7)}})}}, 3}, {{{"TAGS", obj({{"a", u(2)}})}}, 2}, {{{"TAGS", obj({{"b", u(3)}})}}, 3}},
         [](const Merge &m) {
             // Tag a was set to 1 at priority 3, and the 2 that comes at priority 2 is ignored.
             // Tag b was 7 at priority 3 and becomes 3, because the later rule has the same
             // priority.
             const auto t = m.tags();
             EXPECT_EQ(t.at("a"), mp_uint(1));
             EXPECT_EQ(t.at("b"), mp_uint(3));
         }},
        {"policies of one specification join, another is appended",
         {{{{"API_SPEC_POLICIES", arr({policy(11, 10, "monitor")})}}},
          {{{"API_SPEC_POLICIES", arr({policy(11, 5, "block"), policy(12, 7, "ignore")})}}}},
         [](const Merge &m) {
             // Both rules have a policy for specification 11, which stays one element and ends
             // with timeout 5 and the blocking mode of the second rule. Specification 12 is new
             // and goes behind it.
             uint32_t n = 0;
             const quiven_specx_policy *p = quiven_active_set_specx_policies(m.set, &n);
             ASSERT_EQ(n, 2u);
             EXPECT_EQ(p[0].spec_id, 11u);
             EXPECT_EQ(p[0].timeout, 5u);
             EXPECT_EQ(p[0].req_mode, 2);
             EXPECT_EQ(p[1].spec_id, 12u);
             EXPECT_EQ(p[1].timeout, 7u);
         }},
        {"virtual-patch masks of mode 2 join",
         {{{{"POST", post({{"VPATCH_MODE", u(2)}, {"VPATCH_MASK", u(1)}})}}},
          {{{"POST", post({{"VPATCH_MODE", u(2)}, {"VPATCH_MASK", u(4)}})}}}},
         [](const Merge &m) {
             // The mode member holds other bits as well, so the virtual-patch bits are masked out
             // before the comparison. The masks 1 and 4 join to 5.
             EXPECT_EQ(m.body()->mode & QUIVEN_AN_VPATCH_MASK, 2);
             EXPECT_EQ(m.body()->mode_mask, 5);
         }},
        {"virtual-patch mode 1 holds against a later mode 2",
         {{{{"POST", post({{"VPATCH_MODE", u(2)}, {"VPATCH_MASK", u(1)}})}}},
          {{{"POST", post({{"VPATCH_MODE", u(2)}, {"VPATCH_MASK", u(4)}})}}},
          {{{"POST", post({{"VPATCH_MODE", u(1)}})}}},
          {{{"POST", post({{"VPATCH_MODE", u(2)}, {"VPATCH_MASK", u(8)}})}}}},
         [](const Merge &m) {
             // The first two rules join their masks to 5. The third sets mode 1 and leaves the
             // mask alone, and the fourth is then ignored: had its mask been joined, the result
             // would be 13.
             EXPECT_EQ(m.body()->mode & QUIVEN_AN_VPATCH_MASK, 1);
             EXPECT_EQ(m.body()->mode_mask, 5);
         }},
        {"disabled masks join",
         {{{{"POST", post({{"DISABLED_MASK", u(2)}})}}}, {{{"POST", post({{"BLOCK_MODE", u(3)}, {"BLOCK_MASK", u(8)}})}}}},
         [](const Merge &m) { EXPECT_EQ(quiven_active_node_disabled_mask(m.body()), 10u); }},
        {"the only rule's length bounds apply as they are",
         {{{{"POST", post({{"MIN_LENGTH", u(10)}, {"MAX_LENGTH", u(100)}})}}}},
         [](const Merge &m) {
             // A new node starts with the widest bounds, 0 and UINT32_MAX. The first rule has to
             // replace them, because widening from them would leave every rule without effect.
             EXPECT_EQ(m.body()->min_length, 10u);
             EXPECT_EQ(m.body()->max_length, 100u);
         }},
        {"length bounds: the widest of the rules",
         {{{{"POST", post({{"MIN_LENGTH", u(10)}, {"MAX_LENGTH", u(100)}})}}},
          {{{"POST", post({{"MIN_LENGTH", u(20)}, {"MAX_LENGTH", u(50)}})}}}},
         [](const Merge &m) {
             // The lower minimum and the higher maximum are kept, so the second rule's narrower 20
             // to 50 changes nothing.
             EXPECT_EQ(m.body()->min_length, 10u);
             EXPECT_EQ(m.body()->max_length, 100u);
         }},
        {"the only rule's distance bounds apply as they are",
         {{{{"POST", post({{"MIN_HEURDISTANCE", f64(0.5)}, {"MAX_HEURDISTANCE", f64(2.0)}})}}}},
         [](const Merge &m) {
             // Distances start at zero and infinity and are replaced by the first rule in the same
             // way. Both values are exact in binary, so comparing for equality is sound.
             EXPECT_EQ(m.body()->min_heurdistance, 0.5);
             EXPECT_EQ(m.body()->max_heurdistance, 2.0);
         }},
        {"distance bounds: the widest of the rules",
         {{{{"POST", post({{"MIN_HEURDISTANCE", f64(1.0)}, {"MAX_HEURDISTANCE", f64(1.5)}})}}},
          {{{"POST", post({{"MIN_HEURDISTANCE", f64(0.5)}, {"MAX_HEURDISTANCE", f64(2.0)}})}}}},
         [](const Merge &m) {
             // Here the second rule is the wider one at both ends, the reverse of the length case,
             // so the later rule has to move both bounds.
             EXPECT_EQ(m.body()->min_heurdistance, 0.5);
             EXPECT_EQ(m.body()->max_heurdistance, 2.0);
         }},
        {"disabled stamps of two rules become one range",
         {{{{"POST", post({{"DISABLED_STAMPS", stamps({arr({u(1), u(3)})})}})}}},
          {{{"POST", post({{"DISABLED_STAMPS", stamps({arr({u(4), u(6)}), u(9)})}})}}}},
         [](const Merge &m) {
             // The range 1 to 3 touches 4 to 6, and they become 1 to 6. Stamp 9 stays apart
             // because 7 and 8 belong to neither rule, which is why 8 is the value tested as
             // absent.
             const quiven_ts_stamps *s = m.body()->disabled_stamps;
             ASSERT_NE(s, nullptr);
             ASSERT_EQ(s->count, 2u);
             EXPECT_EQ(s->ranges[0].low, 1);
             EXPECT_EQ(s->ranges[0].high, 6);
             EXPECT_EQ(s->ranges[1].low, 9);
             EXPECT_EQ(quiven_ts_stamps_contains(s, 5), 1);
             EXPECT_EQ(quiven_ts_stamps_contains(s, 8), 0);
         }},
        {"the lowest rate wins",
         {{{{"POST", post({{"RATE_LIMIT_SID_POINT", rate(10, 1)}})}}}, {{{"POST", post({{"RATE_LIMIT_SID_POINT", rate(5, 2)}})}}}},
         [](const Merge &m) {
             // The options are taken as a whole from the rule with the lower rate. The burst is
             // therefore 2, although the other rule has the smaller burst of 1.
             const quiven_rate_limit_options *o = quiven_active_node_rate_limit(m.body());
             ASSERT_NE(o, nullptr);
             EXPECT_EQ(o->rate, 5);
             EXPECT_EQ(o->burst, 2);
         }},
        {"the suffix travels with the options as a counted byte string",
         {{{{"POST", post({{"RATE_LIMIT_SID_POINT",
                            obj({{"RATE_LIMIT_RATE", u(3)}, {"RATE_LIMIT_SUFFIX", str(std::string("k\0y", 3))}})}})}}}},
         [](const Merge &m) {
             // The suffix has a zero byte in the middle. It is built and compared with its length
             // of 3, since a C string comparison would stop after the k.
             const quiven_rate_limit_options *o = quiven_active_node_rate_limit(m.body());
             ASSERT_NE(o, nullptr);
             ASSERT_NE(o->suffix, nullptr);
             EXPECT_EQ(std::string(o->suffix, o->suffix_len), std::string("k\0y", 3));
         }},
        {"at equal rates the first stays",
         {{{{"POST", post({{"RATE_LIMIT_SID_POINT", rate(5, 3)}})}}}, {{{"POST", post({{"RATE_LIMIT_SID_POINT", rate(5, 4)}})}}}},
         [](const Merge &m) { EXPECT_EQ(quiven_active_node_rate_limit(m.body())->burst, 3); }},
        {"no rate-limit point without a rule that has one",
         {{{{"POST", post({{"MIN_LENGTH", u(1)}})}}}},
         [](const Merge &m) { EXPECT_EQ(quiven_active_node_rate_limit(m.body()), nullptr); }},
        {"HTML content-type expressions stay when a later rule has none",
         {{{{"HTML_RESP_CT_REGEXP", ct_regexp("json")}}, 1}, {{}, 2}},
         [](const Merge &m) { EXPECT_EQ(quiven_vector_len(&m.set->html_ct_regexps), 1u); }},
        {"HTML content-type expressions: equal priorities join, a higher one replaces",
         {{{{"HTML_RESP_CT_REGEXP", ct_regexp("a")}}, 1},
          {{{"HTML_RESP_CT_REGEXP", ct_regexp("b")}}, 1},
          {{{"HTML_RESP_CT_REGEXP", ct_regexp("c")}}, 0}},
         [](const Merge &m) { EXPECT_EQ(quiven_vector_len(&m.set->html_ct_regexps), 2u); }},
        {"type flags of a priority above 127 apply",
         {{{{"POST", post({{"LOMENTRY_TYPES", obj({{"GZIP", obj({{"TYPE_DISABLED", raw("\xc3")}})}})}})}}, 200}},
         [](const Merge &m) {
             // Read as a signed byte, priority 200 would be -56 and would lose to a starting
             // priority of 0. The second lookup shows that the flag stays with the type it was
             // given for.
             EXPECT_EQ(quiven_ts_node_type_lookup(m.ld.heap, m.body(), QUIVEN_PT_GZIP, nullptr), TS_TYPE_DISABLED);
             EXPECT_EQ(quiven_ts_node_type_lookup(m.ld.heap, m.body(), QUIVEN_PT_URLENC, nullptr), 0);
         }},
        {"every type is off by default when a rule says so",
         {{{{"POST", post({{"DEFAULT_TYPE_DISABLED", raw("\xc3")}})}}}},
         [](const Merge &m) {
             // The rule lists no types, so the three lookups all fall back to the entry's default.
             for (uint32_t t : {QUIVEN_PT_URLENC, QUIVEN_PT_JSON_DOC, QUIVEN_PT_GZIP})
                 EXPECT_EQ(quiven_ts_node_type_lookup(m.ld.heap, m.body(), t, nullptr), TS_TYPE_DISABLED) << t;
         }},
        {"the time limit of the higher priority",
         {{{{"TIME_OVERLIMIT", obj({{"TIME_OVERLIMIT_OTIME", u(2000)}, {"TIME_OVERLIMIT_RESET_FLAG", raw("\xc2")},
                                     {"TIME_OVERLIMIT_ATTACK_FLAG", raw("\xc3")}})}},
           4},
          {{{"TIME_OVERLIMIT", obj({{"TIME_OVERLIMIT_OTIME", u(500)}, {"TIME_OVERLIMIT_RESET_FLAG", raw("\xc2")},
                                     {"TIME_OVERLIMIT_ATTACK_FLAG", raw("\xc3")}})}},
           1}},
         [](const Merge &m) {
             // The rule of priority 4 comes first and the later one of priority 1 does not replace
             // it, although its limit is shorter. The 2000 in the file is read back as 2 in sec.
             const quiven_ts_time_limit *t = quiven_active_set_rules.time_limit({nullptr, m.set, nullptr, false, true});
             ASSERT_NE(t, nullptr);
             EXPECT_EQ(t->sec, 2);
         }},
        {"query members are merged by name",
         {{{{"GETS", obj({{"LOMENTRY_HASH_PARAMETERS", str_map({{"id", obj({{"MIN_LENGTH", u(3)}})}})}})}}},
          {{{"GETS", obj({{"LOMENTRY_HASH_PARAMETERS", str_map({{"id", obj({{"MAX_LENGTH", u(9)}})}, {"q", obj({})}})}})}}}},
         [](const Merge &m) {
             // The path runs from the query part through its URL-encoded type to the members by
             // name. Both rules have id and the second adds q, so the store holds two members and
             // not three.
             const quiven_active_node *query = m.part(TS_PART_QUERY);
             ASSERT_NE(query, nullptr);
             const quiven_active_store *st = quiven_active_node_type_get(query, QUIVEN_PT_URLENC);
             ASSERT_NE(st, nullptr);
             EXPECT_EQ(st->members->count(st->members), 2u);
             quiven_store_key k{};
             quiven_store_key_set_str(&k, "id", 2);
             const quiven_active_node *id = quiven_active_store_member(st, &k);
             ASSERT_NE(id, nullptr);
             EXPECT_EQ(id->min_length, 0u);  // the second rule's default
             // The first rule gives no maximum for id, and its default of 4096 is wider than the 9
             // of the second.
             EXPECT_EQ(id->max_length, 4096u);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own loader, flow memory and set, so no merged state passes from one
        // to the next.
        Merge m;
        ASSERT_TRUE(m.load(dir_, c.rules)) << m.ld.errors;
        ASSERT_EQ(m.merge_all(c.rules), 0) << m.flow.checker.allocated;
        // An ASSERT that fails inside the check leaves the lambda alone, so the loop goes on with
        // the next case. One that fails in the loop itself ends the whole test.
        c.check(m);
    }
}

// A merged entry hands a type's parser arguments to the parsers as the
// rule entry it came from does.
TEST_F(TsRulesMerge, ParserArgumentsOfATypeSurviveTheMerge)
{
    jv_test::ParserHandle h({"percent", "urlenc"});
    ASSERT_NE(h.get(), nullptr);
    const Val args = obj({{"PERCENT", obj({{"PERCENT_PARSE_MAX_LEVEL", u(2)}, {"PERCENT_PLUS_PARSE_MAX_LEVEL", u(1)}})}});
    // The second rule merges into the same entry and names no types, so the arguments of the first
    // must not be dropped or reset by it.
    const std::vector<Rule> rules = {
        {{{"POST", post({{"LOMENTRY_TYPES", obj({{"PERCENT", obj({{"TYPES_ARGS", args}})}})}})}}},
        {{{"POST", post({{"MIN_LENGTH", u(1)}})}}},
    };
    Merge m;
    // The handle has to be in place before the load that converts the type's arguments.
    m.ld.handle = h.get();
    ASSERT_TRUE(m.load(dir_, rules)) << m.ld.errors;
    ASSERT_EQ(m.merge_all(rules), 0);
    const void *out = nullptr;
    // The return value holds the type's flags, and there are none here. The arguments come back
    // separately through out.
    EXPECT_EQ(quiven_ts_node_type_lookup(m.ld.heap, m.body(), QUIVEN_PT_PERCENT, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(static_cast<const quiven_parser_args *>(out)->flags & QUIVEN_PARSER_ARGS_SHARED, QUIVEN_PARSER_ARGS_SHARED);
    // The pointer still holds the percent arguments from the call before, so the null below shows
    // that the lookup clears it for a type without arguments.
    EXPECT_EQ(quiven_ts_node_type_lookup(m.ld.heap, m.body(), QUIVEN_PT_URLENC, &out), 0);
    EXPECT_EQ(out, nullptr);
}

TEST_F(TsRulesMerge, AnEmptySetHasTheDefaults)
{
    TestEnv flow;
    quiven_active_set *set = quiven_active_set_alloc(&flow.env);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->data_size_limit, -1);
    EXPECT_EQ(quiven_active_set_rules.time_limit({nullptr, set, nullptr, false, true}), nullptr);
    EXPECT_EQ(quiven_active_set_headers(set), nullptr);
    EXPECT_EQ(quiven_active_set_gql_limits(nullptr, set), nullptr);
    // Starts at 1, so the zero below can only come from the call.
    uint32_t n = 1;
    EXPECT_EQ(quiven_active_set_specx_policies(set, &n), nullptr);
    EXPECT_EQ(n, 0u);
    // Compared as a whole, so a new node has this flag and no other.
    EXPECT_EQ(set->request_parts->flags, QUIVEN_AN_CHANGED);
    EXPECT_EQ(set->request_parts->max_length, UINT32_MAX);  // no bound until a rule gives one
    EXPECT_EQ(set->request_parts->min_heurdistance, 0.0);
    EXPECT_EQ(set->request_parts->max_heurdistance, std::numeric_limits<double>::infinity());
    // An empty node is looked up without a heap, so a set can be asked about types before a rule
    // has been merged.
    EXPECT_EQ(quiven_ts_node_type_lookup(nullptr, set->request_parts, QUIVEN_PT_URLENC, nullptr), 0);
    quiven_active_set_free(&flow.env, set);
}

struct R {
    int32_t low, high;
};

// Allocates the header and the ranges as one block, which the caller frees with quiven_mem_free.
// The ranges are stored as given: they have to be in ascending order and apart from each other, as
// the union and the binary search expect.
quiven_ts_stamps *record(const TestEnv &t, const std::vector<R> &ranges)
{
    auto *s = static_cast<quiven_ts_stamps *>(
        quiven_mem_malloc(&t.env, sizeof(quiven_ts_stamps) + ranges.size() * sizeof(quiven_ts_stamp_range)));
    s->count = static_cast<uint32_t>(ranges.size());
    for (size_t i = 0; i < ranges.size(); i++)
        s->ranges[i] = {ranges[i].low, ranges[i].high};
    return s;
}

TEST(TsStamps, UnionJoinsOverlappingAndTouchingRanges)
{
    struct Case {
        std::vector<R> a, b, want;
    };
    // Two empty records still give a record, with count 0. In the fifth case 10 to 12 and 11 to 20
    // overlap and join, while 5 to 5 stays alone. The last case joins across -1 and 0 up to
    // INT32_MAX, where testing for a touching range by adding one to the upper end would overflow.
    const std::vector<Case> cases = {
        {{{1, 3}}, {{4, 6}}, {{1, 6}}},
        {{{1, 3}}, {}, {{1, 3}}},
        {{}, {{1, 3}}, {{1, 3}}},
        {{}, {}, {}},
        {{{1, 2}, {10, 12}}, {{5, 5}, {11, 20}}, {{1, 2}, {5, 5}, {10, 20}}},
        {{{1, 9}}, {{2, 3}, {5, 6}}, {{1, 9}}},
        {{{INT32_MIN, -1}}, {{0, INT32_MAX}}, {{INT32_MIN, INT32_MAX}}},
    };
    TestEnv t;
    for (const Case &c : cases) {
        quiven_ts_stamps *a = record(t, c.a), *b = record(t, c.b);
        // The union is a new record and both inputs stay as they were, so all three are freed
        // below.
        quiven_ts_stamps *m = quiven_ts_stamps_get_merged(&t.env, a, b);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->count, c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(m->ranges[i].low, c.want[i].low) << i;
            EXPECT_EQ(m->ranges[i].high, c.want[i].high) << i;
        }
        for (quiven_ts_stamps *p : {a, b, m})
            quiven_mem_free(t.env.mem, p);
    }
}

TEST(TsStamps, MembershipIsABinarySearch)
{
    TestEnv t;
    // The stamps tested are the four ends of the ranges, one in the gap from 4 to 6, and one on
    // either side of the whole list.
    quiven_ts_stamps *s = record(t, {{1, 3}, {7, 9}});
    for (auto [stamp, want] : std::vector<std::pair<int32_t, int>>{{3, 1}, {7, 1}, {1, 1}, {9, 1}, {5, 0}, {10, 0}, {0, 0}})
        EXPECT_EQ(quiven_ts_stamps_contains(s, stamp), want) << stamp;
    quiven_mem_free(t.env.mem, s);
    // A record without ranges and a null record both count as holding no stamp.
    quiven_ts_stamps *empty = record(t, {});
    EXPECT_EQ(quiven_ts_stamps_contains(empty, 0), 0);
    EXPECT_EQ(quiven_ts_stamps_contains(nullptr, 0), 0);
    quiven_mem_free(t.env.mem, empty);
}

// Under every memory limit a merge either succeeds with every tag and
// policy in place, or fails with the last error set; the set always gives
// back what it took.
TEST_F(TsRulesMerge, AMergeNeverLosesATagOrPolicyInSilence)
{
    // Tags, policies, stamps, rate options and a nested query member all need memory of their own,
    // so the limits fall into different steps of the merge. The priorities are equal and the names
    // differ, so a complete merge has four tags and four policies.
    const std::vector<Rule> rules = {
        {{{"TAGS", obj({{"a", u(1)}, {"b", u(2)}, {"c", u(3)}})},
          {"API_SPEC_POLICIES", arr({policy(1, 1, "block"), policy(2, 1, "block"), policy(3, 1, "block")})},
          {"GETS", obj({{"LOMENTRY_HASH_PARAMETERS", str_map({{"id", obj({{"MIN_LENGTH", u(3)}})}})},
                        {"VALUE_DEF", obj({{"MAX_LENGTH", u(8)}})}})},
          {"POST", post({{"DISABLED_STAMPS", stamps({u(4)})}, {"RATE_LIMIT_SID_POINT", rate(3, 1)}})}},
         1},
        {{{"TAGS", obj({{"d", u(4)}})}, {"API_SPEC_POLICIES", arr({policy(4, 1, "block")})}}, 1},
    };
    bool merged = false;
    int failed = 0;
    // The limit grows by 48 bytes a round until a merge succeeds for the first time. The upper
    // bound ends the loop if none does, and the test then fails on merged.
    for (uint64_t extra = 0; extra < 200000 && !merged; extra += 48) {
        Merge m;
        // The load comes before the limit is set, so a failure below belongs to the merge.
        ASSERT_TRUE(m.load(dir_, rules)) << m.ld.errors;
        const uint64_t before = m.flow.checker.allocated;
        m.flow.limit(extra);
        // Cleared so that an error left over from an earlier round cannot pass for one set by this
        // merge.
        quiven_set_last_error(0);
        const int rc = m.merge_all(rules);
        // Lifted before the results are read, so that the checks do not run under the limit.
        m.flow.unlimit();
        if (rc == 0) {
            merged = true;
            EXPECT_EQ(m.tags().size(), 4u);
            uint32_t n = 0;
            quiven_active_set_specx_policies(m.set, &n);
            EXPECT_EQ(n, 4u);
        } else {
            EXPECT_NE(quiven_get_last_error(), 0) << extra;
            failed++;
        }
        // Freed here and not left to the destructor, because the byte count has to be read
        // afterwards. It must then be 0 after a failed merge as well as after a complete one.
        quiven_active_set_free(&m.flow.env, m.set);
        m.set = nullptr;
        EXPECT_EQ(m.flow.checker.allocated, 0u) << extra << " (before the merge: " << before << ")";
    }
    EXPECT_TRUE(merged);
    // More than ten failing rounds show that the limits stopped the merge at many points and not
    // just at its first allocation.
    EXPECT_GT(failed, 10);
}

// ---- on a flow ---------------------------------------------------------------------------

struct HandleFree {
    // Releasing a handle takes the log, so the deleter carries it. The log has to outlive the
    // handle, which is why the test declares le before h.
    jlog *log;
    void operator()(quiven_handle *h) const { quiven_handle_unref(h, log); }
};

// A handle whose ruleset holds two overlapping rule sets: the forest's top
// node (condition 0, priority 0) names the first, its child (priority 1)
// the second.  The flow merges them as its selection does, node by node
// with the node's state as priority; freeing the flow gives back the whole
// merged tree.
TEST_F(TsRulesMerge, AFlowGetsTheMergeOfItsOverlappingRuleSets)
{
    // One selector on the request method, in which the value GET meets condition 0.
    const Val sel = obj({{"SELECTOR", obj({{"SELECTOR_TYPE", key("METHOD")},
                                           {"SELECTOR_HASH_STORE",
                                            obj({{"SELECTOR_HASH_VALUES", str_map({{"GET", obj({{"CONDITION_ID", u(0)}})}})}})}})}});
    // The two rule sets overlap in the tag team, the size limit and the body entry. The tag env
    // and the query members id and q are each in one of them, so the merge has to both combine and
    // add.
    const Val first = lom7_with(
        {{"TAGS", obj({{"team", str("a")}, {"env", str("x")}})},
         {"DATA_SIZE_LIMIT", u(1000)},
         {"POST", post({{"MIN_LENGTH", u(5)}, {"MAX_LENGTH", u(50)}, {"VPATCH_MODE", u(2)}, {"VPATCH_MASK", u(1)}})},
         {"GETS", obj({{"LOMENTRY_HASH_PARAMETERS", str_map({{"id", obj({{"MAX_LENGTH", u(10)}})}})}})}});
    const Val second = lom7_with(
        {{"TAGS", obj({{"team", str("b")}})},
         {"DATA_SIZE_LIMIT", u(2000)},
         {"POST", post({{"MIN_LENGTH", u(1)}, {"MAX_LENGTH", u(20)}, {"VPATCH_MODE", u(2)}, {"VPATCH_MASK", u(4)}})},
         {"GETS", obj({{"LOMENTRY_HASH_PARAMETERS", str_map({{"q", obj({{"MIN_LENGTH", u(2)}})}})}})}});
    Ruleset rs;
    rs.format = 71;
    // The numbers in LEAF_LOM_ID are positions in LOMS. The child has no condition of its own.
    rs.root = obj({{"SELECTORS", arr({sel})},
                   {"LOMS", arr({obj({{"LOM", first}}), obj({{"LOM", second}})})},
                   {"CONDITIONS_FOREST", obj({{"CONDITION_ID", arr({u(0)})},
                                              {"LEAF_LOM_ID", arr({u(0)})},
                                              {"TRAVERSE_ALL", arr({obj({{"LEAF_LOM_ID", arr({u(1)})}})})}})},
                   {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({u(0)})}});
    const std::string path = dir_.write("rules.lom", rs.file());
    LoggedEnv le;
    ConfPtr c = conf_of("modules_mask = [\"__ts__\"];\nshm = { fname = \"" + dir_.path + "/rules.shm\"; write = true; };\n"
                        "files = { lom = \"" + path + "\"; };");
    std::unique_ptr<quiven_handle, HandleFree> h(quiven_handle_alloc(c.get(), 0, le.env.log), HandleFree{le.env.log});
    ASSERT_NE(h, nullptr) << quiven_get_last_error();
    quiven_ts_layout lay{};
    ASSERT_TRUE(quiven_ts_layout_get(h.get(), &lay));
    EXPECT_EQ(lay.format_version, 71u);
    ASSERT_NE(lay.cond_root, nullptr);
    ASSERT_NE(lay.rule_table, nullptr);
    // The first word of the table is 2, as many as there are rule sets in the file.
    EXPECT_EQ(lay.rule_table[0], 2u);

    // Taken before the flow exists, so the comparison at the end covers all that the flow and its
    // merged set take from the handle.
    const uint64_t before = quiven_handle_mem_allocated(h.get());
    quiven_flow *flow = quiven_flow_alloc(h.get(), 0, le.env.log);
    ASSERT_NE(flow, nullptr);
    EXPECT_TRUE(flow->mode & QUIVEN_FM_ACTIVE_SET);
    const quiven_heap *heap = flow->ts_heap;
    const quiven_module_env view{flow->env, flow->ts_heap};
    // The module's data is an address inside the shared heap. Subtracting the base gives the
    // offset of the root record, which leads to the list of rules.
    const ts_action_list *rules = ts_action_list_at(heap, quiven_ts_root_at(heap, reinterpret_cast<const char *>(
                                                                                      quiven_handle_module_data_get(h.get(), quiven_module_ts.index)) -
                                                                                      heap->base)
                                                                  ->rules);
    ASSERT_NE(rules, nullptr);
    // The forest walk: every node's rules at the node's state.
    std::vector<const ts_cond_node *> stack{static_cast<const ts_cond_node *>(lay.cond_root)};
    std::vector<uint8_t> prios;
    // A node is popped and merged before its children are pushed, so a parent comes before what
    // lies under it. No condition is evaluated here: the walk visits the nodes as if the whole
    // forest had matched.
    while (!stack.empty()) {
        const ts_cond_node *n = stack.back();
        stack.pop_back();
        // A node without rules gives a null list, and its children are still visited.
        const quiven_ts_id_list *ids = quiven_ts_id_list_at(heap, n->rules);
        for (uint32_t i = 0; ids != nullptr && i < ids->count; i++) {
            // An id from the forest is an index into the root's list of actions, whose target is
            // the rule set to merge.
            const int64_t lom = quiven_ts_action_at(heap, rules->actions[ids->ids[i]])->target;
            ASSERT_EQ(quiven_ts_specx_spec_policy_add(&view, h.get(), flow->active_set, lom, n->state), 0);
            prios.push_back(n->state);
        }
        quiven_shm_iter it;
        // The iterator gives the address of a child, which is turned into a heap offset before the
        // node is looked up.
        for (quiven_arraymap_shm_iter_init(&it, heap, n->children); it.slot != nullptr; quiven_arraymap_shm_iter_next(&it))
            stack.push_back(ts_cond_node_at(heap, ts_heap_offset_of(heap, quiven_shm_iter_value(heap, &it))));
    }
    // The top node has state 0 and its child state 1, so the second rule set is merged last and
    // with the higher priority.
    EXPECT_EQ(prios, (std::vector<uint8_t>{0, 1}));

    const quiven_active_set *set = flow->active_set;
    // The smaller of 1000 and 2000 holds, although the larger comes with the higher priority.
    EXPECT_EQ(set->data_size_limit, 1000);
    // The byte 0xa1 starts a MessagePack string of one character. The tag team is replaced by the
    // higher priority and env stays. The literal for b is split because b is a hex digit and would
    // be read as part of the escape.
    EXPECT_EQ(tags_of(set), (std::map<std::string, std::string>{{"env", "\xa1x"}, {"team", "\xa1" "b"}}));
    const quiven_active_store *parts = quiven_active_node_type_get(set->request_parts, QUIVEN_PT_HTTP_PACKET);
    ASSERT_NE(parts, nullptr);
    quiven_store_key k{};
    quiven_store_key_set_int(&k, TS_PART_BODY);
    const quiven_active_node *body = quiven_active_store_member(parts, &k);
    ASSERT_NE(body, nullptr);
    // The minima 5 and 1 give 1, the maxima 50 and 20 give 50, and the masks 1 and 4 give 5.
    // Priority plays no part in these three.
    EXPECT_EQ(body->min_length, 1u);
    EXPECT_EQ(body->max_length, 50u);
    EXPECT_EQ(body->mode_mask, 5);
    EXPECT_TRUE(quiven_active_node_changed(body));
    quiven_store_key_set_int(&k, TS_PART_QUERY);
    const quiven_active_store *query = quiven_active_node_type_get(quiven_active_store_member(parts, &k), QUIVEN_PT_URLENC);
    ASSERT_NE(query, nullptr);
    // One member is id from the first rule set, the other q from the second.
    EXPECT_EQ(query->members->count(query->members), 2u);

    // Shows that the merge did take memory from the handle, without which the equality after the
    // flow is freed would prove nothing.
    EXPECT_GT(quiven_handle_mem_allocated(h.get()), before);
    quiven_flow_free(flow);
    EXPECT_EQ(quiven_handle_mem_allocated(h.get()), before);
}

}  // namespace
