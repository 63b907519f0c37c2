// Location rule sets of the custom ruleset: the request parts, limits,
// response conditions, GraphQL limits, tags, the response-point pass and
// what the flow engine reads of a selected set.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/quiven_arraymap.h"
#include "core/quiven_store.h"
#include "main/parsers/percent_levels.h"
#include "main/quiven_flow_int.h"
#include "parser_driver.h"
#include "quiven_rules.h"
#include "ts_fixture.h"
#include "ts_scanners.h"
#include "ts_writer.h"
#include "tsdb/ts_lom.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_settings.h"

using namespace tsw;

namespace {

// SetUp calls the library through this pointer before each test, and a null answer stops that test
// before it loads anything.
auto *const g_lib_start = &quiven_lib_default_mem;

// A format-69 file whose root leads to one rule set: lom7 with the members
// replaced or added as given.
Ruleset lom_file(Pairs members)
{
    Ruleset rs;
    rs.root = obj({{"LOM", lom7_with(std::move(members))}});
    return rs;
}

// Every test compiles small rule files into a heap of its own TsLoad and then reads the records
// there by offset. The static helpers take that TsLoad and resolve offsets against its heap, so an
// offset from one load means nothing in another. They expect a load that succeeded, which is why
// the tests assert on load() first.
class TsLom : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(g_lib_start(), nullptr); }
    // Each call writes to the same name in the scratch directory, so a test that loads several
    // sets compares them through their TsLoad objects, not through the file. The result is 0 on
    // success; the reasons for a refusal are in ld.errors.
    int load(TsLoad &ld, const Ruleset &rs, bool strict = false)
    {
        return ld.run(dir_.write("rules.lom", rs.file()), strict);
    }
    // The rule set the root's action leads to.
    static int64_t lom_off(const TsLoad &ld)
    {
        // The path is root record, then its root_action, then that action's target. Without an
        // action the answer is -1, the offset that the rule set readers take as no set.
        const quiven_ts_action *a = quiven_ts_action_at(ld.heap, ld.root_rec()->root_action);
        return a != nullptr ? a->target : -1;
    }
    static const quiven_ts_lom *lom(const TsLoad &ld) { return quiven_ts_lom_at(ld.heap, lom_off(ld)); }
    // The rule entry under a request part, or -1.
    static int64_t part(const TsLoad &ld, uint32_t n)
    {
        // The request parts are not fields of the set. They are members of a store that the
        // request_parts entry keeps in its types map under QUIVEN_PT_HTTP_PACKET, keyed by part
        // number.
        const ts_lomentry *rp = ts_lomentry_at(ld.heap, lom(ld)->request_parts);
        const ts_lomentry_store *s = ts_lomentry_store_at(
            ld.heap, ts_heap_offset_of(ld.heap, quiven_arraymap_shm_get(ld.heap, rp->types, QUIVEN_PT_HTTP_PACKET)));
        // -2 keeps a missing packet record apart from -1, a part that has no member, so a test
        // expecting -1 does not pass because the whole level above is gone.
        if (s == nullptr)
            return -2;
        // The key is zeroed first, so that only the integer set below decides what the lookup
        // sees.
        quiven_store_key k{};
        quiven_store_key_set_int(&k, n);
        return ts_heap_offset_of(ld.heap, quiven_store_shm_get(ld.heap, s->members, &k));
    }
    // The type record that the entry's types map holds for pt.
    static const ts_lomentry_store *type_of(const TsLoad &ld, int64_t entry, uint32_t pt)
    {
        // An offset that leads to no entry gives null, so a result of part() can be passed on
        // without a check in between.
        const ts_lomentry *e = ts_lomentry_at(ld.heap, entry);
        if (e == nullptr)
            return nullptr;
        return ts_lomentry_store_at(ld.heap, ts_heap_offset_of(ld.heap, quiven_arraymap_shm_get(ld.heap, e->types, pt)));
    }

    ScratchDir dir_{"ts_lom_test"};
};

// The length serves as a label: tests give each entry a different one and read it back to learn
// which key's entry landed in which place.
Val marked(uint64_t len)
{
    return obj({{"MAX_LENGTH", u(len)}});
}

TEST_F(TsLom, RequestPartsHoldTheRuleEntriesOfTheirKeys)
{
    TsLoad ld;
    // Every length here is used once, so an entry stored under the wrong part shows up as the
    // wrong number and not as a lucky match.
    ASSERT_EQ(load(ld, lom_file({{"URI", marked(10)},
                                 {"POST", marked(14)},
                                 {"REMOTE_ADDR", marked(17)},
                                 {"ACTION_NAME", marked(20)},
                                 {"ACTION_EXT", marked(21)},
                                 {"RESP_HEADERS", obj({{"NAME_DEF", marked(15)}})},
                                 {"GETS", obj({{"VALUE_DEF", marked(12)}})},
                                 {"HEADERS", obj({{"VALUE_DEF", marked(13)}})},
                                 {"PATHS", obj({{"VALUE_DEF", marked(11)}})}})),
              0)
        << ld.errors;
    const quiven_ts_lom *l = lom(ld);
    ASSERT_NE(l, nullptr);
    // -100 is the answer for no entry and equals none of the lengths used above.
    auto len_of = [&](int64_t off) {
        const ts_lomentry *e = ts_lomentry_at(ld.heap, off);
        return e ? e->max_length : -100;
    };
    EXPECT_EQ(len_of(part(ld, TS_PART_URI)), 10);
    EXPECT_EQ(len_of(part(ld, TS_PART_BODY)), 14);
    EXPECT_EQ(len_of(part(ld, TS_PART_REMOTE_ADDR)), 17);
    EXPECT_EQ(part(ld, TS_PART_RESP_BODY), -1);  // no RESP_BODY, no member
    // The two action entries hang directly off the rule set and are no members of the request
    // parts store, so part() cannot find them.
    EXPECT_EQ(len_of(l->action_name), 20);
    EXPECT_EQ(len_of(l->action_ext), 21);
    // The keyed parts: an entry whose types map leads to the key's record.
    struct Keyed {
        uint32_t part, type;
        int32_t len;
        bool values;
    };
    // The last member picks the default to read: the first three keys were given VALUE_DEF, so
    // their length is in values_def, while RESP_HEADERS was given NAME_DEF and has it in
    // names_def.
    for (const Keyed &k : {Keyed{TS_PART_PATH, QUIVEN_PT_PATH, 11, true}, Keyed{TS_PART_QUERY, QUIVEN_PT_URLENC, 12, true},
                           Keyed{TS_PART_HEADERS, QUIVEN_PT_HEADER, 13, true},
                           Keyed{TS_PART_RESP_HEADERS, QUIVEN_PT_RESPONSE_HEADERS, 15, false}}) {
        const ts_lomentry_store *s = type_of(ld, part(ld, k.part), k.type);
        ASSERT_NE(s, nullptr) << k.part;
        EXPECT_EQ(len_of(k.values ? s->values_def : s->names_def), k.len) << k.part;
    }
    // Defaults of the set.
    EXPECT_EQ(l->data_size_limit, -1);
    // response_conds and gql_limits are heap offsets, so -1 there means that no such record was
    // made. data_size_limit above is a plain value, where -1 stands for a limit that was not
    // given.
    EXPECT_EQ(l->time_limit, -1);
    EXPECT_EQ(l->response_conds, -1);
    EXPECT_EQ(l->gql_limits, -1);
    EXPECT_EQ(l->tags, -1);
    EXPECT_EQ(l->rule_conditions, 0);
    // The node readers take the rule set itself, cast to a node, and answer null when the set has
    // no such record.
    EXPECT_EQ(quiven_ts_lom_headers_get(nullptr, ld.heap, reinterpret_cast<const quiven_ts_node *>(l)), nullptr);
    EXPECT_EQ(quiven_ts_node_time_limit(ld.heap, reinterpret_cast<const quiven_ts_node *>(l)), nullptr);
}

// A keyed part's rule entry is made before its key's record is built, and
// still takes the bits that record gives: parser arguments of GETS reach the
// query part's urlenc parser, a type GETS requires is required there.
TEST_F(TsLom, KeyedPartsTakeTheBitsOfTheirKeysRecords)
{
    jv_test::ParserHandle h({"urlenc"});
    ASSERT_NE(h.get(), nullptr);
    TsLoad ld;
    // The handle has to be in place before the load, because the arguments in the file are for a
    // parser of that handle.
    ld.handle = h.get();
    const Val args = obj({{"URLENC", obj({{"URLENC_PARSE_MAX_LEVEL", u(3)}, {"URLENC_PLUS_PARSE_MAX_LEVEL", u(1)}})}});
    // GETS carries only arguments and HEADERS only the required flag, so the checks below can tell
    // the two bits apart. The raw byte c3 is MessagePack true, and c2, used further down, is
    // false.
    ASSERT_EQ(load(ld, lom_file({{"GETS", obj({{"TYPES_ARGS", args}})},
                                 {"HEADERS", obj({{"TYPE_REQUIRED", raw("\xc3")}})}})),
              0)
        << ld.errors;
    const ts_lomentry *query = ts_lomentry_at(ld.heap, part(ld, TS_PART_QUERY));
    const ts_lomentry *headers = ts_lomentry_at(ld.heap, part(ld, TS_PART_HEADERS));
    ASSERT_TRUE(query && headers);
    EXPECT_TRUE(query->type & TS_LT_HAS_ARGS);
    // Each entry must lack the other key's bit: a bit given to the wrong part, or to all parts,
    // fails here.
    EXPECT_FALSE(query->type & TS_LT_REQUIRED);
    EXPECT_TRUE(headers->type & TS_LT_REQUIRED);
    EXPECT_FALSE(headers->type & TS_LT_HAS_ARGS);
    const void *found = nullptr;
    // The lookup answers 0 and hands back the argument record of the type through found.
    EXPECT_EQ(quiven_ts_lomentry_type_lookup(ld.heap, reinterpret_cast<const quiven_ts_node *>(query),
                                             QUIVEN_PT_URLENC, &found),
              0);
    ASSERT_NE(found, nullptr);
    // The 3 is URLENC_PARSE_MAX_LEVEL. The plus level in the same object is 1, so mixing up the
    // two values would be noticed.
    EXPECT_EQ(static_cast<const quiven_parser_level_args *>(found)->decode_level, 3u);
}

TEST_F(TsLom, LimitsOfTheSet)
{
    struct Case {
        const char *name;
        Pairs members;
        int64_t data_limit;
        int32_t action;  // of the time limit; -1 none
        int64_t sec, nsec;
    };
    // The two flags decide the stored mode: attack gives 1 whatever reset says, reset alone gives
    // 0, and neither gives 2.
    auto tl = [](uint64_t ms, bool reset, bool attack) {
        return Member{"TIME_OVERLIMIT", obj({{"TIME_OVERLIMIT_OTIME", u(ms)},
                                             {"TIME_OVERLIMIT_RESET_FLAG", raw(reset ? "\xc3" : "\xc2")},
                                             {"TIME_OVERLIMIT_ATTACK_FLAG", raw(attack ? "\xc3" : "\xc2")}})};
    };
    // The size limit is capped from above only: 8589934592 is 2^33 and becomes 4294967295, while
    // -5 is kept as it is and a missing limit reads as -1. Milliseconds are split into seconds and
    // nanoseconds: 1500 gives 1 and 500000000, 999 gives 0 and 999000000, 2000 gives 2 and 0.
    const std::vector<Case> cases = {
        {"clamped", {{"DATA_SIZE_LIMIT", u(8589934592ull)}, tl(1500, false, false)}, 4294967295ll, 2, 1, 500000000},
        {"negative", {{"DATA_SIZE_LIMIT", i(-5)}, tl(999, true, false)}, -5, 0, 0, 999000000},
        {"attack wins", {tl(2000, true, true)}, -1, 1, 2, 0},
    };
    for (const Case &c : cases) {
        TsLoad ld;
        ASSERT_EQ(load(ld, lom_file(c.members)), 0) << c.name << ": " << ld.errors;
        const quiven_ts_lom *l = lom(ld);
        EXPECT_EQ(l->data_size_limit, c.data_limit) << c.name;
        const quiven_ts_time_limit *t = quiven_ts_node_time_limit(ld.heap, reinterpret_cast<const quiven_ts_node *>(l));
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->mode, c.action) << c.name;
        EXPECT_EQ(t->sec, c.sec) << c.name;
        EXPECT_EQ(t->nsec, c.nsec) << c.name;
    }
    struct Bad {
        const char *name;
        Pairs members;
        const char *message;
    };
    // The number in brackets is the type of the offending value: 1 for an unsigned integer, 2 for
    // a signed one, 3 for a string. A time of -1 is therefore refused for its type, although a
    // negative DATA_SIZE_LIMIT loads.
    const std::vector<Bad> bad = {
        {"limit a string", {{"DATA_SIZE_LIMIT", str("1")}}, "invalid type[3] of data_limit"},
        {"reset a number", {{"TIME_OVERLIMIT_RESET", u(1)}}, "invalid type[1] of time_overlimit_reset"},
        {"otime signed", {{"TIME_OVERLIMIT", obj({{"TIME_OVERLIMIT_OTIME", i(-1)}, {"TIME_OVERLIMIT_RESET_FLAG", raw("\xc2")},
                                                  {"TIME_OVERLIMIT_ATTACK_FLAG", raw("\xc2")}})}},
         "invalid type[2] of time_overlimit_otime"},
        {"nvalues signed", {{"HTML_RESP_MAX_NVALUES_PER_KEY", i(-1)}}, "invalid type[2] of html_resp_max_nvalues_per_key"},
    };
    // Each case gets a new TsLoad, so the messages of one refusal cannot satisfy the check of the
    // next.
    for (const Bad &b : bad) {
        TsLoad ld;
        expect_refused(ld, load(ld, lom_file(b.members)), QUIVEN_ERR_LOM_STRUCTURE, b.message, b.name);
    }
}

TEST_F(TsLom, ResponseConditions)
{
    quiven_ts_response_conds def;
    quiven_ts_response_conds_default(&def);
    EXPECT_EQ(def.enable_parsers, 0);
    // The AND of both words is all ones only if each word is, so one comparison shows that every
    // parser type is allowed by default.
    EXPECT_EQ(def.parser_types[0] & def.parser_types[1], UINT64_MAX);
    EXPECT_EQ(def.nesting_limit, 65535u);
    EXPECT_EQ(def.size_limit, 4294967295u);
    EXPECT_EQ(def.chance, 1.0);

    TsLoad ld;
    // Both DEEP and DEPTH are given, and the 5 of DEPTH is the one expected below. The chance is a
    // MessagePack double written out as nine bytes, a marker and eight bytes of value. Its length
    // is passed explicitly because a std::string made from the bare literal would end at the first
    // zero byte.
    ASSERT_EQ(load(ld, lom_file({{"RESPONSE_CONDS",
                                  obj({{"RESPONSE_CONDS_LIMIT_DEEP", u(3)}, {"RESPONSE_CONDS_LIMIT_DEPTH", u(5)},
                                       {"RESPONSE_CONDS_LIMIT_PARSERS", arr({key("JSON_DOC"), key("GETS")})},
                                       {"RESPONSE_CONDS_ENABLE_PARSERS", raw("\xc3")},
                                       {"RESPONSE_CONDS_LIMIT_SIZE", u(1000)},
                                       {"RESPONSE_CONDS_LIMIT_CHANCE", raw(std::string("\xcb\x3f\xd0\x00\x00\x00\x00\x00\x00", 9))}})}})),
              0)
        << ld.errors;
    quiven_ts_response_conds rc{};
    ASSERT_EQ(quiven_ts_response_conds_get(ld.heap, lom_off(ld), &rc), 0);
    EXPECT_EQ(rc.nesting_limit, 5u);
    // Only JSON_DOC leaves a bit, number 10. GETS names no parser type, and a load that is not
    // strict passes over it; the strict case below refuses the same key.
    EXPECT_EQ(rc.parser_types[0], uint64_t{1} << 10);
    EXPECT_EQ(rc.parser_types[1], 0u);
    EXPECT_EQ(rc.enable_parsers, 1);
    EXPECT_EQ(rc.size_limit, 1000u);
    EXPECT_DOUBLE_EQ(rc.chance, 0.25);

    TsLoad plain;
    ASSERT_EQ(load(plain, lom_file({})), 0);
    // A set without conditions is no failure: the getter answers 0 and fills in the defaults. rc
    // still holds the values of the first set, so the byte comparison also shows that the whole
    // record is rewritten, not just some fields.
    ASSERT_EQ(quiven_ts_response_conds_get(plain.heap, lom_off(plain), &rc), 0);
    EXPECT_EQ(memcmp(&rc, &def, sizeof(rc)), 0);
    // Without a set or without a heap the getter answers -1, unlike a set that merely has no
    // conditions.
    EXPECT_EQ(quiven_ts_response_conds_get(plain.heap, -1, &rc), -1);
    EXPECT_EQ(quiven_ts_response_conds_get(nullptr, lom_off(plain), &rc), -1);

    struct Bad {
        Pairs conds;
        bool strict;
        int32_t err;
        const char *message;
    };
    // GETS in the parser list is an error only with strict on, and then with QUIVEN_ERR_BADARGS,
    // not the structure error of the other cases. The chance must be a floating point value: the
    // integer 1 is refused.
    const std::vector<Bad> bad = {
        {{{"RESPONSE_CONDS_LIMIT_PARSERS", u(1)}}, false, QUIVEN_ERR_LOM_STRUCTURE,
         "invalid type[1] of RESPONSE_CONDS_LIMIT_PARSERS value"},
        {{{"RESPONSE_CONDS_LIMIT_PARSERS", arr({key("GETS")})}}, true, QUIVEN_ERR_BADARGS,
         "unknown type mapping for key[GETS]"},
        {{{"RESPONSE_CONDS_LIMIT_SIZE", str("1")}}, false, QUIVEN_ERR_LOM_STRUCTURE, "invalid type[3] of RESPONSE_CONDS_LIMIT_SIZE"},
        {{{"RESPONSE_CONDS_LIMIT_CHANCE", u(1)}}, false, QUIVEN_ERR_LOM_STRUCTURE, "invalid type[1] of RESPONSE_CONDS_LIMIT_CHANCE"},
    };
    for (const Bad &b : bad) {
        TsLoad l;
        expect_refused(l, load(l, lom_file({{"RESPONSE_CONDS", obj(b.conds)}}), b.strict), b.err, b.message, b.message);
    }
}

// What the response analysis reads of a selected set, and that a record
// whose offsets lead outside the heap answers "none".
TEST_F(TsLom, ResponseReadersOfTheSelectedSet)
{
    TsLoad ld;
    // One file fills all that the response readers look at: conditions, a header with a response
    // point, a body entry without one, a content type pattern and a list of stamps.
    ASSERT_EQ(load(ld, lom_file({{"RESPONSE_CONDS", obj({{"RESPONSE_CONDS_ENABLE_PARSERS", raw("\xc3")},
                                                          {"RESPONSE_CONDS_LIMIT_PARSERS", arr({key("XML")})},
                                                          {"RESPONSE_CONDS_LIMIT_DEPTH", u(UINT32_MAX)}})},
                                 {"RESP_HEADERS", obj({{"LOMENTRY_HASH_PARAMETERS",
                                                        str_map({{"X-ID", obj({{"RESPONSE_POINT_TYPE", str("plain")}})}})}})},
                                 {"RESP_BODY", obj({{"MAX_LENGTH", u(9)}})},
                                 {"HTML_RESP_CT_REGEXP", obj({{"P_REGEXP_SOURCES", arr({str("s")})},
                                                              {"P_REGEXP_DATA", bin(packed({"^text/html$"}))}})},
                                 {"DISABLED_RESPONSE_STAMPS", obj({{"STAMPS_LIST", arr({u(7), u(9)})}})}})),
              0)
        << ld.errors;
    const int64_t set = lom_off(ld);
    quiven_rspfull_settings rs{};
    quiven_ts_node_rspfull(ld.heap, reinterpret_cast<const quiven_ts_node *>(lom(ld)), &rs);
    EXPECT_EQ(rs.resp_analysis, 1);
    // The listed parsers replace the default of all types, so XML is the only bit left in this
    // word.
    EXPECT_EQ(rs.parser_types[0], uint64_t{1} << QUIVEN_PT_XML);
    EXPECT_EQ(rs.parser_depth, INT32_MAX) << "a nesting limit past INT32_MAX is capped";
    quiven_rspfull_settings def{};
    quiven_ts_rspfull_default(&def);
    EXPECT_EQ(def.resp_analysis, 0);
    EXPECT_EQ(def.parser_types[0] & def.parser_types[1], UINT64_MAX);
    EXPECT_EQ(def.parser_depth, 65535);

    // The headers have a point below them; the body's entry has none.
    EXPECT_TRUE(quiven_ts_lom_part_has_rules(ld.heap, set, TS_PART_RESP_HEADERS));
    EXPECT_FALSE(quiven_ts_lom_part_has_rules(ld.heap, set, TS_PART_RESP_BODY));
    EXPECT_FALSE(quiven_ts_lom_part_has_rules(ld.heap, set, TS_PART_URI));
    const char *img = quiven_ts_lom_html_ct_regexp(ld.heap, set);
    ASSERT_NE(img, nullptr);
    // The reader gives a pointer into the heap itself, at the offset kept in the set, so it is
    // valid only as long as the heap's memory stays where it is.
    EXPECT_EQ(img, ld.heap->base + lom(ld)->html_resp_ct_regexp);
    // The set holds a single pattern, so a match reports index 0 and nothing else.
    EXPECT_EQ(scanner_accepts(ld.heap, lom(ld)->html_resp_ct_regexp, "text/html"), std::vector<int>{0});
    const quiven_ts_stamps *st = quiven_ts_lom_disabled_response_stamps(ld.heap, set);
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(quiven_ts_stamps_contains(st, 9));
    // 8 lies between the two listed stamps, so a test by range instead of by member would fail
    // here.
    EXPECT_FALSE(quiven_ts_stamps_contains(st, 8));

    // A set without them, offset -1, and a record whose every offset lies
    // past the heap's used bytes.
    TsLoad plain;
    ASSERT_EQ(load(plain, lom_file({})), 0);
    quiven_ts_lom stray{};
    // The stray record is put in the heap itself, so its own offset is valid and only the offsets
    // inside it lead nowhere. That makes the readers check the second step, not just the first.
    const int64_t at = quiven_heap_reserve(plain.heap, sizeof stray, plain.le.env.log);
    ASSERT_GE(at, 0);
    // This is read after the reserve, so that the offset lies past the used bytes with the stray
    // record counted in.
    const int64_t past = static_cast<int64_t>(plain.heap->used) + 64;
    for (int64_t *f : {&stray.request_parts, &stray.html_resp_ct_regexp, &stray.disabled_response_stamps,
                       &stray.response_conds})
        *f = past;
    // The base is also read after the reserve, since the copy has to go to where the heap's memory
    // is now.
    std::memcpy(plain.heap->base + at, &stray, sizeof stray);
    // Three ways to have nothing must give the same answer: a set without the members, no set at
    // all, and a set whose offsets lead outside. The trace names the offset that failed.
    for (int64_t off : {lom_off(plain), int64_t{-1}, at}) {
        SCOPED_TRACE(off);
        for (uint32_t part : {TS_PART_RESP_HEADERS, TS_PART_RESP_BODY})
            EXPECT_FALSE(quiven_ts_lom_part_has_rules(plain.heap, off, part));
        EXPECT_EQ(quiven_ts_lom_html_ct_regexp(plain.heap, off), nullptr);
        EXPECT_EQ(quiven_ts_lom_disabled_response_stamps(plain.heap, off), nullptr);
    }
    EXPECT_EQ(quiven_ts_lom_html_ct_regexp(nullptr, set), nullptr);
    // rs still holds what the first set gave it, so finding the defaults here means that they were
    // written, not that rs was left alone.
    quiven_ts_node_rspfull(plain.heap, reinterpret_cast<const quiven_ts_node *>(plain.heap->base + at), &rs);
    // conditions past the heap: the defaults
    EXPECT_EQ(rs.resp_analysis, def.resp_analysis);
    EXPECT_EQ(rs.parser_types[0] & rs.parser_types[1], UINT64_MAX);
    EXPECT_EQ(rs.parser_depth, def.parser_depth);
}

// Builds a full set of limits in which each number differs, with introspection on and debug off.
// An override takes the place of the member with its key, or is appended if there is none:
// GQL_DEPTH replaces the 10, GQL_MODE is added.
Val gql(Pairs overrides)
{
    Pairs p = {{"GQL_DEPTH", u(10)},        {"GQL_VALUE_SIZE", u(20)},       {"GQL_ALIASES", u(30)},
               {"GQL_DOC_SIZE", u(40)},     {"GQL_DOCS_PER_BATCH", u(50)},   {"GQL_INTROSPECTION", raw("\xc3")},
               {"GQL_DEBUG", raw("\xc2")}};
    for (auto &o : overrides) {
        bool replaced = false;
        for (auto &m : p)
            if (m.key == o.key) {
                // The value is replaced in place, so the map never carries the same key twice and
                // the result does not hang on which of two members the loader prefers.
                m.val = o.val;
                replaced = true;
            }
        if (!replaced)
            p.push_back(o);
    }
    return obj(p);
}

TEST_F(TsLom, GraphqlLimits)
{
    struct Case {
        const char *name;
        Val limits;
        uint32_t mode;
        uint32_t depth;
        uint8_t flags;
    };
    const Val nil = raw("\xc0");
    // A mode may be shortened and may come in upper or lower case: MON gives 2, b gives 3, o gives
    // 0. GQL_ENABLED counts only when there is no mode: alone, true gives 1, a nil mode with false
    // gives 0, and b with false is still 3. With neither the mode is 0. A nil depth becomes
    // TS_GQL_NO_LIMIT, and a nil introspection leaves its flag clear.
    const std::vector<Case> cases = {
        {"prefix of monitoring", gql({{"GQL_MODE", str("MON")}}), 2, 10, TS_GQL_INTROSPECTION},
        {"enabled without a mode", gql({{"GQL_ENABLED", raw("\xc3")}}), 1, 10, TS_GQL_INTROSPECTION},
        {"disabled", gql({{"GQL_ENABLED", raw("\xc2")}, {"GQL_MODE", nil}}), 0, 10, TS_GQL_INTROSPECTION},
        {"nil depth is no limit", gql({{"GQL_DEPTH", nil}, {"GQL_INTROSPECTION", nil}, {"GQL_DEBUG", raw("\xc3")}}), 0,
         TS_GQL_NO_LIMIT, TS_GQL_DEBUG},
        {"block", gql({{"GQL_MODE", str("b")}, {"GQL_ENABLED", raw("\xc2")}}), 3, 10, TS_GQL_INTROSPECTION},
        {"off first", gql({{"GQL_MODE", str("o")}}), 0, 10, TS_GQL_INTROSPECTION},
    };
    for (const Case &c : cases) {
        TsLoad ld;
        ASSERT_EQ(load(ld, lom_file({{"GQL_LIMITS", c.limits}})), 0) << c.name << ": " << ld.errors;
        const auto *g = reinterpret_cast<const quiven_ts_gql_limits *>(
            quiven_heap_span(ld.heap, lom(ld)->gql_limits, sizeof(quiven_ts_gql_limits)));
        ASSERT_NE(g, nullptr) << c.name;
        EXPECT_EQ(g->mode, c.mode) << c.name;
        EXPECT_EQ(g->depth, c.depth) << c.name;
        EXPECT_EQ(g->value_size, 20u) << c.name;
        EXPECT_EQ(g->docs_per_batch, 50u) << c.name;
        EXPECT_EQ(g->flags, c.flags) << c.name;
    }
    struct Bad {
        Val limits;
        const char *message;
    };
    // An empty mode has its own message, because it would otherwise be a prefix of every mode. A
    // longer text has to fit as a whole, so "monitor it" is refused although it starts like a
    // mode.
    const std::vector<Bad> bad = {
        {gql({{"GQL_MODE", str("")}}), "unexpected empty value of GQL_MODE"},
        {gql({{"GQL_MODE", str("monitor it")}}), "invalid value[monitor it] of GQL_MODE"},
        {gql({{"GQL_MODE", u(1)}}), "invalid type[1] of QUIVEN_TS_KEY_GQL_MODE"},
        {gql({{"GQL_DEPTH", i(-1)}}), "invalid type[2] of QUIVEN_TS_KEY_GQL_DEPTH"},
        {gql({{"GQL_DEBUG", u(1)}}), "invalid type[1] of QUIVEN_TS_KEY_GQL_DEBUG"},
        {gql({{"GQL_ENABLED", u(1)}}), "invalid type[1] of QUIVEN_TS_KEY_GQL_ENABLED"},
    };
    for (const Bad &b : bad) {
        TsLoad l;
        expect_refused(l, load(l, lom_file({{"GQL_LIMITS", b.limits}})), QUIVEN_ERR_LOM_STRUCTURE, b.message, b.message);
    }
}

TEST_F(TsLom, TagsHoldTheirRawValues)
{
    TsLoad ld;
    ASSERT_EQ(load(ld, lom_file({{"TAGS", obj({{"team", str("edge")}, {"weight", u(3)}, {"list", arr({u(1), u(2)})}})}})), 0)
        << ld.errors;
    std::map<std::string, std::string> tags;
    const auto *node = reinterpret_cast<const quiven_ts_node *>(lom(ld));
    // The first layout's reader, with the rule set selected.
    const quiven_selected_rules selected{ld.heap, nullptr, node, true, true};
    // Keys and values come with a length and are copied by it into the map, since an encoded value
    // may hold any byte.
    EXPECT_EQ(quiven_first_layout_rules.tags_foreach(
                  selected,
                  [](const quiven_str *k, const quiven_str *v, uint32_t, void *user) {
                      (*static_cast<std::map<std::string, std::string> *>(user))[std::string(k->data, k->len)] =
                          std::string(v->data, v->len);
                      // Zero lets the walk go on to the next tag.
                      return 0;
                  },
                  &tags),
              QUIVEN_RC_OK);
    EXPECT_EQ(tags.size(), 3u);
    // The values stay in their encoded form, so the string keeps its MessagePack length byte. The
    // literal is split in two because the hex escape would otherwise go on into the "ed" of
    // "edge".
    EXPECT_EQ(tags["team"], std::string("\xa4" "edge"));
    EXPECT_EQ(tags["weight"], std::string("\x03"));
    EXPECT_EQ(tags["list"], std::string("\x92\x01\x02"));
    // A callback's answer stops the walk.
    int calls = 0;
    // The set has three tags, yet the callback runs once: its 7 ends the walk and is also what
    // tags_foreach returns in place of QUIVEN_RC_OK.
    EXPECT_EQ(quiven_first_layout_rules.tags_foreach(
                  selected, [](const quiven_str *, const quiven_str *, uint32_t, void *user) {
                      ++*static_cast<int *>(user);
                      return 7;
                  },
                  &calls),
              7);
    EXPECT_EQ(calls, 1);
}

TEST_F(TsLom, UploadRecordIsOnlyASelectedRuleSets)
{
    TsLoad ld;
    ASSERT_EQ(load(ld, lom_file({{"FILE_UPLOAD_POLICY", obj({{"FILE_UPLOAD_SIZE_LIMIT", u(10)},
                                                             {"FILE_UPLOAD_SIZE_LIMIT_MODE", str("block")}})}})),
              0)
        << ld.errors;
    const auto *node = reinterpret_cast<const quiven_ts_node *>(lom(ld));
    quiven_upload_limit lim{};
    // With the fourth member true the node is read as a rule set, and the limit of 10 comes out of
    // its upload record.
    ASSERT_TRUE(quiven_first_layout_rules.upload({ld.heap, nullptr, node, true, true}, &lim));
    EXPECT_EQ(lim.size_limit, 10u);
    // Before a rule set is selected the walk's node is a selector or an
    // action, whose bytes are no rule set: no upload record is read there.
    EXPECT_FALSE(quiven_first_layout_rules.upload({ld.heap, nullptr, node, false, true}, &lim));
}

TEST_F(TsLom, EntriesAboveAResponsePointAreMarked)
{
    TsLoad ld;
    const Val point = obj({{"RESPONSE_POINT_TYPE", str("sha1")}});
    // Two headers are named, but only x-token is a response point, which lets the walk below tell
    // a point from a plain member.
    ASSERT_EQ(load(ld, lom_file({{"HEADERS", obj({{"LOMENTRY_HASH_PARAMETERS", str_map({{"x-token", point}, {"x-other", obj({})}})}})}})),
              0)
        << ld.errors;
    // A missing entry answers 0xff, with every bit set, so the checks that a bit is clear fail for
    // it instead of passing by accident.
    auto mode_of = [&](int64_t off) {
        const ts_lomentry *e = ts_lomentry_at(ld.heap, off);
        return e ? e->mode : 0xff;
    };
    const int64_t headers = part(ld, TS_PART_HEADERS);
    const ts_lomentry_store *s = type_of(ld, headers, QUIVEN_PT_HEADER);
    ASSERT_NE(s, nullptr);
    // The mark goes from the point up through each entry on its path: the headers part and the
    // request parts entry above it. The body part is a sibling, off that path, and stays unmarked.
    EXPECT_TRUE(mode_of(lom(ld)->request_parts) & TS_LE_RESP_BELOW);
    EXPECT_TRUE(mode_of(headers) & TS_LE_RESP_BELOW);
    EXPECT_FALSE(mode_of(part(ld, TS_PART_BODY)) & TS_LE_RESP_BELOW);
    quiven_shm_iter it;
    const int64_t payload = quiven_store_shm_payload(ld.heap, s->members);
    int points = 0, members = 0;
    // Each slot of the member map holds the heap offset of a rule entry, which mode_of then
    // resolves.
    for (quiven_hashmap_shm_iter_init(&it, ld.heap, payload); it.slot != nullptr; quiven_hashmap_shm_iter_next(&it, ld.heap)) {
        const uint8_t m = mode_of(quiven_shm_word<int64_t>(it.slot));
        EXPECT_FALSE(m & TS_LE_RESP_BELOW);  // the point itself is not marked
        points += (m & TS_LE_RESP_POINT_MASK) != 0;
        members++;
    }
    EXPECT_EQ(members, 2);
    EXPECT_EQ(points, 1);

    TsLoad none;
    ASSERT_EQ(load(none, lom_file({})), 0);
    // With no point in the set, even the topmost entry has no mark.
    EXPECT_FALSE(ts_lomentry_at(none.heap, lom(none)->request_parts)->mode & TS_LE_RESP_BELOW);
}

TEST_F(TsLom, HeaderInstructionsOfTheSelectedSet)
{
    TsLoad ld;
    ASSERT_EQ(load(ld, lom_file({{"RESPONSE_HEADERS",
                                  obj({{"HEADERS_LIST", arr({obj({{"HEADER_NAME", str("X-A")}, {"HEADER_VALUE", str("1")}})})}})}})),
              0)
        << ld.errors;
    const void *hs = quiven_ts_lom_headers_get(nullptr, ld.heap, reinterpret_cast<const quiven_ts_node *>(lom(ld)));
    ASSERT_NE(hs, nullptr);
    quiven_flow flow{};
    // The header readers find the heap through the flow, and it is the one field they need here.
    flow.ts_heap = ld.heap;
    ASSERT_EQ(quiven_ts_headers_size(&flow, hs), 1u);
    const uint64_t *name = quiven_ts_header_name(&flow, quiven_ts_header_get(&flow, hs, 0));
    ASSERT_NE(name, nullptr);
    // A name is stored as a 64-bit length with the characters right behind it, so the text starts
    // one word after the pointer and its end is given by the length.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(name + 1), *name), "X-A");
    // A pointer outside the heap is no rule set.
    const quiven_ts_lom stray{};
    EXPECT_EQ(quiven_ts_lom_headers_get(nullptr, ld.heap, reinterpret_cast<const quiven_ts_node *>(&stray)), nullptr);
}

TEST_F(TsLom, EveryAllocationFailureIsCleanedUp)
{
    // The file is written here and not through load(), because the helper takes a path and does
    // the loads itself. The members are chosen to make the load build many kinds of record: tags,
    // a time limit, conditions, GraphQL limits, a response point and keyed headers. A new kind of
    // record should get a member here, or its allocations go untested.
    const std::string path = dir_.write(
        "rules.lom",
        lom_file({{"TAGS", obj({{"a", u(1)}})},
                  {"TIME_OVERLIMIT", obj({{"TIME_OVERLIMIT_OTIME", u(5)}, {"TIME_OVERLIMIT_RESET_FLAG", raw("\xc2")},
                                          {"TIME_OVERLIMIT_ATTACK_FLAG", raw("\xc3")}})},
                  {"RESPONSE_CONDS", obj({{"RESPONSE_CONDS_LIMIT_PARSERS", arr({key("XML")})}})},
                  {"GQL_LIMITS", gql({})},
                  {"RESP_BODY", obj({{"RESPONSE_POINT_TYPE", str("plain")}})},
                  {"HEADERS", obj({{"LOMENTRY_HASH_PARAMETERS", str_map({{"h", obj({})}})}})}})
            .file());
    expect_clean_under_every_limit(path, 8);
}

}  // namespace
