// Rule entries of the custom ruleset: their options, types maps and type
// records, the parser-type lookup, parser arguments, detection-context
// bitmasks, specification policies and experimental detection.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/quiven_arraymap.h"
#include "core/quiven_store.h"
#include "main/parsers/percent_levels.h"
#include "main/quiven_flow_int.h"
#include "parser_driver.h"
#include "ts_fixture.h"
#include "ts_stand_ins.h"
#include "ts_writer.h"
#include "tsdb/ts_detect_desc.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_records.h"
#include "main/quiven_run_hooks.h"
#include "tsdb/ts_policies.h"
#include "vexa.h"

using namespace tsw;

namespace {

// Each test describes a ruleset as a tree of values, writes it to a scratch file, loads that file
// and then reads the resulting records out of the loader's heap by offset, or checks the error
// code and message of a refusal. The fixture replaces the rule set's load callback so that member
// offsets land in the global slot list, and the helpers find a rule entry through that list. The
// list is emptied at the start of the fixture's load call, so an entry has to be looked up before
// the next load. Pointers read this way belong to the heap of their own load object.
auto *const g_lib_start = &quiven_lib_default_mem;

// A format-69 file with one rule set whose POST rule entry has `post` and
// which carries the extra properties given.
Ruleset post_file(Pairs post, Pairs lom_extra = {}, Pairs root_extra = {})
{
    // The template rule set is edited in a local copy. An entry under "POST" is replaced in place,
    // which is why the loop binds by reference; other entries keep what the template gave them.
    Val lom = lom7();
    for (auto &[k, v] : lom.obj)
        if (k == "POST")
            v = obj(std::move(post));
    // These pairs are appended, not merged, and must be added before the root is built, because
    // the root takes a copy of `lom`. Pairs in `root_extra` end up beside "LOM" at the top level
    // instead of inside it.
    for (auto &m : lom_extra)
        lom.obj.push_back(std::move(m));
    Ruleset rs;
    rs.root = obj({{"LOM", lom}});
    for (auto &m : root_extra)
        rs.root.obj.push_back(std::move(m));
    return rs;
}

// The rule set stays a stand-in that queues its members into slots of
// their own, so the rule entries below it are loaded by their own type.
class TsLomentry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no load is tried
        // without the memory this call returns.
        ASSERT_NE(g_lib_start(), nullptr);
        saved_ = ts_objtypes[TS_OBJ_LOM].onload;
        ts_objtypes[TS_OBJ_LOM].onload = queue_all_onload;
        g_slots.clear();
    }
    void TearDown() override { ts_objtypes[TS_OBJ_LOM].onload = saved_; }

    int load(TsLoad &ld, const Ruleset &rs, bool strict = false)
    {
        // Slots hold offsets into one load's heap. Left in place, an older slot with the same key
        // would be found first and its offset would be applied to the wrong heap.
        g_slots.clear();
        return ld.run(dir_.write("rules.lom", rs.file()), strict);
    }

    // The offset the rule set's member under key_id received.
    static int64_t slot_value(const TsLoad &ld, uint8_t key_id)
    {
        for (const Slot &s : g_slots)
            if (s.key_id == key_id) {
                int64_t v = -1;
                quiven_heap_load(ld.heap, s.offset, &v);
                return v;
            }
        return -1;
    }
    // The pointer leads into the heap of `ld`, so it must not be used after that object is gone.
    // Callers check it for null before reading fields.
    static const ts_lomentry *post(const TsLoad &ld)
    {
        return ts_lomentry_at(ld.heap, slot_value(ld, QUIVEN_TS_KEY_POST));
    }
    // The tests expect 0 for a type that may be parsed and -4 for a disabled one. `out`, when
    // given, receives the type's parser arguments or null.
    static int lookup(const TsLoad &ld, const ts_lomentry *e, uint32_t type, const void **out = nullptr)
    {
        return quiven_ts_lomentry_type_lookup(ld.heap, reinterpret_cast<const quiven_ts_node *>(e), type, out);
    }

    ScratchDir dir_{"ts_lomentry_test"};
    ts_onload_fn saved_ = nullptr;
};

// ---- options ---------------------------------------------------------------------

TEST_F(TsLomentry, AnEmptyRuleEntryHasTheDefaults)
{
    TsLoad ld;
    ASSERT_EQ(load(ld, post_file({})), 0) << ld.errors;
    const ts_lomentry *e = post(ld);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->max_length, 4096);
    EXPECT_EQ(e->mode, 0);
    EXPECT_EQ(e->type, 0);
    // An absent rate limit reads as 0, unlike the references checked next, which read as -1 when
    // absent. A test for presence has to use the right one of the two.
    EXPECT_EQ(e->rate_limit, 0);
    for (int64_t ref : {e->disabled_stamps, e->regexps, e->disabled_contexts, e->types, e->sid_conf,
                        e->file_upload})
        EXPECT_EQ(ref, -1);
    // Starts as its own address, hence not null, so the null check for type 0 proves that the
    // lookup wrote the output instead of leaving it alone.
    const void *args = &args;
    for (uint32_t t = 0; t < 68; t++) {
        EXPECT_EQ(lookup(ld, e, t, &args), 0) << t;
        EXPECT_EQ(args, nullptr) << t;
    }
}

// Runs a table of single-entry files. A row with a check must load and satisfy it; a row without
// one must fail with -1 and the structure error, and its message must appear in the collected
// errors.
TEST_F(TsLomentry, OptionsAreStoredAsTheirRulesSay)
{
    struct Case {
        const char *name;
        Pairs post;
        std::function<void(const ts_lomentry &)> check;  // null: the load fails
        // Rows that load can leave this null because the loop moves on before using it. A failing
        // row must set it: it goes to std::string::find, which needs a real string.
        const char *message = nullptr;
    };
    const std::vector<Case> cases = {
        {"block mode 3 disables by mask", {{"BLOCK_MODE", u(3)}, {"BLOCK_MASK", u(6)}},
         [](const ts_lomentry &e) {
             // Block mode 3 has no patch mode of its own: its mask 6 is stored as the disabled
             // mask, and both the patch mode bits and the patch mask stay zero.
             EXPECT_EQ(e.mode & TS_LE_VPATCH_MASK, 0);
             EXPECT_EQ(e.disabled_mask, 6);
             EXPECT_EQ(e.mode_mask, 0);
         }},
        {"block mode 2 without a mask", {{"BLOCK_MODE", u(2)}},
         [](const ts_lomentry &e) {
             // Block modes 1 and 2 become the patch modes of the same number. With no BLOCK_MASK
             // given, the mask of mode 2 stays 0.
             EXPECT_EQ(e.mode & TS_LE_VPATCH_MASK, 2);
             EXPECT_EQ(e.mode_mask, 0);
         }},
        {"block mode 1", {{"BLOCK_MODE", u(1)}, {"BLOCK_MASK", u(5)}},
         [](const ts_lomentry &e) {
             // The mask 5 given in this row is dropped, since mode 1 does not keep one; a leftover
             // mask would make the entry look restricted.
             EXPECT_EQ(e.mode & TS_LE_VPATCH_MASK, 1);
             EXPECT_EQ(e.mode_mask, 0);
         }},
        {"vpatch mode 2 with both masks", {{"VPATCH_MODE", u(2)}, {"VPATCH_MASK", u(8)}, {"DISABLED_MASK", i(-1)}},
         [](const ts_lomentry &e) {
             EXPECT_EQ(e.mode & TS_LE_VPATCH_MASK, 2);
             EXPECT_EQ(e.mode_mask, 8);
             // Written as a signed -1 and read back as -1, so all bits of the disabled mask are
             // set and the sign survives the load.
             EXPECT_EQ(e.disabled_mask, -1);
         }},
        {"vpatch mode 1 ignores its mask", {{"VPATCH_MODE", u(1)}, {"VPATCH_MASK", u(8)}},
         [](const ts_lomentry &e) {
             EXPECT_EQ(e.mode & TS_LE_VPATCH_MASK, 1);
             EXPECT_EQ(e.mode_mask, 0);
         }},
        {"metrics", {{"MASKMASK", i(-2)}, {"MASKRESULT", u(3)}, {"MIN_LENGTH", u(2)}, {"MAX_LENGTH", i(-1)},
                     {"MIN_HEURDISTANCE", raw(std::string("\xca\x3f\x00\x00\x00", 5))}, {"MAX_HEURDISTANCE", raw(std::string("\xcb\x40\x04\x00\x00\x00\x00\x00\x00", 9))}},
         [](const ts_lomentry &e) {
             EXPECT_EQ(e.maskmask, -2);
             EXPECT_EQ(e.maskresult, 3);
             EXPECT_EQ(e.min_length, 2u);
             // A negative maximum is accepted and kept, whereas the row "min length signed"
             // further down shows that a negative minimum is refused.
             EXPECT_EQ(e.max_length, -1);
             // The two distances come as raw values of five and nine bytes, so both encoded widths
             // are covered. Their lengths are passed explicitly because the bytes contain zeros,
             // at which a plain C string would end.
             EXPECT_DOUBLE_EQ(e.min_heurdistance, 0.5);
             EXPECT_DOUBLE_EQ(e.max_heurdistance, 2.5);
         }},
        {"switches", {{"SEC_APPLY", raw("\xc3")}, {"IS_REAL_IP", raw("\xc3")}, {"CRED_STUFF_TYPE", u(6)},
                      {"DEFAULT_TYPE_DISABLED", raw("\xc2")}},
         [](const ts_lomentry &e) {
             EXPECT_TRUE(e.mode & TS_LE_SEC_APPLY);
             EXPECT_TRUE(e.type & TS_LT_REAL_IP);
             // The low two bits of the given number are what is stored: 6 is binary 110, which
             // leaves 2. The later row with 7 leaves 3, and that is refused.
             EXPECT_EQ((e.mode >> TS_LE_CRED_SHIFT) & 3, 2);
             // The option is present in this row and the flag is still clear, so it is the value
             // that counts and not the mere presence of the key.
             EXPECT_FALSE(e.type & TS_LT_DEFAULT_DISABLED);
         }},
        {"response point SHA1", {{"RESPONSE_POINT_TYPE", str("SHA1")}},
         [](const ts_lomentry &e) { EXPECT_EQ((e.mode & TS_LE_RESP_POINT_MASK) >> TS_LE_RESP_POINT_SHIFT, 2); }},
        {"response point pl", {{"RESPONSE_POINT_TYPE", str("pl")}},
         [](const ts_lomentry &e) { EXPECT_EQ((e.mode & TS_LE_RESP_POINT_MASK) >> TS_LE_RESP_POINT_SHIFT, 1); }},
        {"response point n", {{"RESPONSE_POINT_TYPE", str("n")}},
         [](const ts_lomentry &e) { EXPECT_EQ(e.mode & TS_LE_RESP_POINT_MASK, 0); }},
        {"rate-limit point", {{"RATE_LIMIT_SID_POINT", obj({{"RATE_LIMIT_RATE", u(4)}})}},
         [](const ts_lomentry &e) {
             // A rate-limit point leaves two traces that have to agree: a bit in `type` and a
             // positive reference to the record.
             EXPECT_TRUE(e.type & TS_LT_RATE_LIMIT);
             EXPECT_GT(e.rate_limit, 0);
         }},
        {"block mode with disabled mask", {{"BLOCK_MODE", u(1)}, {"DISABLED_MASK", u(1)}}, nullptr,
         "BLOCK_MODE shouldn't be specified with VPATCH_MODE, VPATCH_MASK or DISABLED_MASK"},
        {"block mode 4", {{"BLOCK_MODE", u(4)}}, nullptr, "Unknown BLOCK_MODE value[4]"},
        {"vpatch mode 3", {{"VPATCH_MODE", u(3)}}, nullptr, "Unknown VPATCH_MODE value[3]"},
        {"empty response point", {{"RESPONSE_POINT_TYPE", str("")}}, nullptr,
         "unexpected empty value of RESPONSE_POINT_MODE"},
        {"unknown response point", {{"RESPONSE_POINT_TYPE", str("plainer")}}, nullptr,
         "invalid value for RESPONSE_POINT_MODE: plainer"},
        {"credential type 3", {{"CRED_STUFF_TYPE", u(7)}}, nullptr, ""},
        {"min length signed", {{"MIN_LENGTH", i(-1)}}, nullptr, "invalid lomentry property types"},
        {"distance an integer", {{"MIN_HEURDISTANCE", u(1)}}, nullptr, "invalid lomentry property types"},
        {"sec apply a number", {{"SEC_APPLY", u(1)}}, nullptr, "invalid lomentry property types"},
        {"response point a number", {{"RESPONSE_POINT_TYPE", u(1)}}, nullptr, "invalid lomentry property types"},
    };
    for (const Case &c : cases) {
        // A new load object for each row keeps heap, error code and messages of one row from
        // reaching the next.
        TsLoad ld;
        const int rc = load(ld, post_file(c.post));
        if (!c.check) {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(ld.err, QUIVEN_ERR_LOM_STRUCTURE) << c.name;
            EXPECT_NE(ld.errors.find(c.message), std::string::npos) << c.name << ": " << ld.errors;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name << ": " << ld.errors;
        const ts_lomentry *e = post(ld);
        ASSERT_NE(e, nullptr) << c.name;
        // The checks are shared-style lambdas that do not know their row, so the trace adds the
        // row's name to any failure inside them.
        SCOPED_TRACE(c.name);
        c.check(*e);
    }
}

// ---- types maps and the lookup ---------------------------------------------------

TEST_F(TsLomentry, TheTypeLookupFollowsTheTypesMapAndTheDefault)
{
    // `disabled` lists exceptions to a default of enabled, and `enabled` lists exceptions to a
    // default of disabled. `all_disabled` says which of the two defaults the row has.
    struct Case {
        const char *name;
        Pairs post;
        std::vector<uint32_t> disabled;  // every other type answers 0
        bool all_disabled;               // every type but those in `enabled`
        std::vector<uint32_t> enabled;
    };
    const Val off = obj({{"TYPE_DISABLED", raw("\xc3")}});
    const Val on = obj({{"TYPE_ENABLED", raw("\xc3")}});
    // The numbers are parser types: GZIP is 15, JSON_DOC 10 and XML 19. In the last row
    // JSON_OBJECT is switched on where the default is already on, so it must not show up as a
    // change.
    const std::vector<Case> cases = {
        {"gzip off", {{"LOMENTRY_TYPES", obj({{"GZIP", off}})}}, {15}, false, {}},
        {"all off by default", {{"DEFAULT_TYPE_DISABLED", raw("\xc3")}}, {}, true, {}},
        {"all off but json", {{"DEFAULT_TYPE_DISABLED", raw("\xc3")}, {"LOMENTRY_TYPES", obj({{"JSON_DOC", on}})}},
         {}, true, {10}},
        {"several", {{"LOMENTRY_TYPES", obj({{"GZIP", off}, {"XML", off}, {"JSON_OBJECT", on}, {"ARRAY", off}})}},
         {15, 19, TS_PT_ARRAY}, false, {}},
    };
    for (const Case &c : cases) {
        TsLoad ld;
        ASSERT_EQ(load(ld, post_file(c.post)), 0) << c.name << ": " << ld.errors;
        const ts_lomentry *e = post(ld);
        ASSERT_NE(e, nullptr) << c.name;
        for (uint32_t t = 0; t < 68; t++) {
            // The expectation starts from the default, then the disabled list turns types off and
            // the enabled list turns them back on last. For "all off but json", type 10 goes from
            // true to false and expects 0, while type 15 stays true and expects -4.
            bool dis = c.all_disabled;
            for (uint32_t d : c.disabled)
                dis = dis || d == t;
            for (uint32_t en : c.enabled)
                dis = dis && en != t;
            EXPECT_EQ(lookup(ld, e, t), dis ? -4 : 0) << c.name << " type " << t;
        }
    }
    TsLoad ld;
    // An empty POLLUTION record is enough to set that type's bit, and one required type sets the
    // entry's required bit.
    ASSERT_EQ(load(ld, post_file({{"LOMENTRY_TYPES", obj({{"POLLUTION", obj({})}, {"HASH", obj({{"TYPE_REQUIRED", raw("\xc3")}})}})}})), 0)
        << ld.errors;
    const ts_lomentry *e = post(ld);
    ASSERT_NE(e, nullptr);
    // Four bits are masked and two expected, so this also proves that the array bit stays clear
    // and that no type is reported as switched away from the default.
    EXPECT_EQ(e->type & (TS_LT_POLLUTION | TS_LT_ARRAY | TS_LT_REQUIRED | TS_LT_SWITCH_DIFFERS),
              TS_LT_POLLUTION | TS_LT_REQUIRED);
}

TEST_F(TsLomentry, AnEntryThatRefersToATypesMapAnswersFromIt)
{
    // URI's rule entry shares the types map of POST's; its own default
    // decides which types differ from it.
    Val lom = lom7();
    // The map in POST's entry is tagged with id 5 and URI's entry names that id instead of holding
    // a map, so both entries come to use one record under different defaults.
    for (auto &[k, v] : lom.obj) {
        if (k == "POST")
            v = obj({{"LOMENTRY_TYPES", with_id(5, obj({{"GZIP", obj({{"TYPE_DISABLED", raw("\xc3")}})}}))}});
        if (k == "URI")
            v = obj({{"DEFAULT_TYPE_DISABLED", raw("\xc3")}, {"LOMENTRY_TYPES", ref(5)}});
    }
    Ruleset rs;
    rs.root = obj({{"LOM", lom}});
    TsLoad ld;
    ASSERT_EQ(load(ld, rs), 0) << ld.errors;
    const ts_lomentry *p = post(ld);
    const ts_lomentry *uri = ts_lomentry_at(ld.heap, slot_value(ld, QUIVEN_TS_KEY_URI));
    ASSERT_TRUE(p && uri);
    // Equal offsets show that the map is shared and not copied.
    EXPECT_EQ(uri->types, p->types);
    EXPECT_EQ(lookup(ld, p, 15), -4);
    // Type 10 is not in the shared map, so each entry falls back on its own default: 0 for POST
    // here and -4 for URI below. Type 15 is in the map and is off for both.
    EXPECT_EQ(lookup(ld, p, 10), 0);
    EXPECT_EQ(lookup(ld, uri, 15), -4);
    EXPECT_EQ(lookup(ld, uri, 10), -4);
}

TEST_F(TsLomentry, TypeRecordsHoldTheirMembersAndDefaults)
{
    TsLoad ld;
    // The nested entries carry the maximum lengths 1 to 6 as tags. Reading one number back is
    // enough to tell which member a reference leads to, so a mix-up of members, name default and
    // value default shows at once.
    ASSERT_EQ(load(ld, post_file({{"LOMENTRY_TYPES",
                                   obj({{"JSON_OBJECT", obj({{"LOMENTRY_HASH_PARAMETERS",
                                                              str_map({{"a", obj({{"MAX_LENGTH", u(1)}})}})}, {"NAME_DEF", obj({{"MAX_LENGTH", u(2)}})},
                                                             {"VALUE_DEF", obj({{"MAX_LENGTH", u(3)}})}})},
                                        {"JSON_ARRAY", obj({{"LOMENTRY_ARRAY_PARAMETERS", num_map({{7, obj({{"MAX_LENGTH", u(4)}})}})},
                                                            {"VALUE_DEF", obj({{"MAX_LENGTH", u(5)}})}})},
                                        {"GZIP", obj({{"LOMENTRY", obj({{"MAX_LENGTH", u(6)}})}})}})}})),
              0)
        << ld.errors;
    const ts_lomentry *e = post(ld);
    ASSERT_NE(e, nullptr);
    // Goes from parser type to type record: the types map gives an address, which is turned back
    // into an offset because the record accessor takes offsets.
    auto store_of = [&](uint32_t pt) {
        return ts_lomentry_store_at(ld.heap, ts_heap_offset_of(ld.heap, quiven_arraymap_shm_get(ld.heap, e->types, pt)));
    };
    auto len_of = [&](int64_t off) {
        const ts_lomentry *m = ts_lomentry_at(ld.heap, off);
        // -100 stands for a missing entry. It differs from the tags 1 to 6, from the default 4096
        // and from the -1 that a file may set.
        return m ? m->max_length : -100;
    };
    auto member = [&](const ts_lomentry_store *s, const quiven_store_key &k) {
        return len_of(ts_heap_offset_of(ld.heap, quiven_store_shm_get(ld.heap, s->members, &k)));
    };
    // The testing heap has no header to keep the writer's hash key: the
    // name map is read with this process's key.
    auto named = [&](const ts_lomentry_store *s, const char *name) {
        // The kind of store is checked first, because the payload is then read directly as a hash
        // map, bypassing the generic store lookup.
        EXPECT_EQ(quiven_store_shm_type(ld.heap, s->members), QUIVEN_STORE_HASHMAP);
        return quiven_hashmap_shm_get(ld.heap, quiven_store_shm_payload(ld.heap, s->members), quiven_hash_key_get(),
                                      name, strlen(name));
    };
    quiven_store_key k{};
    // Type 11 is JSON_OBJECT, with named members and a default for names as well as for values. It
    // was given no parser arguments, so `args` must be -1.
    const ts_lomentry_store *h = store_of(11);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(len_of(ts_heap_offset_of(ld.heap, named(h, "a"))), 1);
    EXPECT_EQ(named(h, "b"), nullptr);
    EXPECT_EQ(len_of(h->names_def), 2);
    EXPECT_EQ(len_of(h->values_def), 3);
    EXPECT_EQ(h->args, -1);

    // Type 12 is JSON_ARRAY, whose members are keyed by number. An array has no names here, so the
    // name default stays unset while the value default is filled.
    const ts_lomentry_store *a = store_of(12);
    ASSERT_NE(a, nullptr);
    quiven_store_key_set_int(&k, 7);
    EXPECT_EQ(member(a, k), 4);
    EXPECT_EQ(len_of(a->values_def), 5);
    EXPECT_EQ(a->names_def, -1);

    const ts_lomentry_store *s = store_of(15);
    ASSERT_NE(s, nullptr);
    // A single LOMENTRY is kept as a stub store, not a map of one, yet the same lookup with the
    // integer key 0 reaches it. Code that reads members can therefore treat the kinds alike.
    EXPECT_EQ(quiven_store_shm_type(ld.heap, s->members), QUIVEN_STORE_STUB);
    quiven_store_key_set_int(&k, 0);
    EXPECT_EQ(member(s, k), 6);
}

TEST_F(TsLomentry, MalformedTypesAreRefused)
{
    struct Case {
        const char *name;
        Val types;
        int32_t err;
        const char *message;
    };
    // The number in brackets is the type of the offending value: 1 for an unsigned number, 3 for a
    // string and 5 for an array. Keys are checked as well as values, with names required in hash
    // parameters and numbers in array parameters.
    const std::vector<Case> cases = {
        {"a response body in a types map", obj({{"RESP_BODY", obj({})}}), QUIVEN_ERR_LOM_STRUCTURE,
         "RESP_BODY is not a parser type of a types map"},
        {"hash parameters not a map", obj({{"COOKIE", obj({{"LOMENTRY_HASH_PARAMETERS", arr({})}})}}),
         QUIVEN_ERR_LOM_STRUCTURE, "invalid type[5] of lomentry_hash_parameters"},
        {"hash key a number", obj({{"COOKIE", obj({{"LOMENTRY_HASH_PARAMETERS", num_map({{1, obj({})}})}})}}),
         QUIVEN_ERR_LOM_STRUCTURE, "invalid type[1] of a lomentry_hash_parameters's key"},
        {"array parameters not a map", obj({{"GRPC", obj({{"LOMENTRY_ARRAY_PARAMETERS", u(1)}})}}),
         QUIVEN_ERR_LOM_STRUCTURE, "invalid type[1] of lomentry_array_parameters"},
        {"array key a string", obj({{"GRPC", obj({{"LOMENTRY_ARRAY_PARAMETERS", str_map({{"x", obj({})}})}})}}),
         QUIVEN_ERR_LOM_STRUCTURE, "of a lomentry_array_parameters's key"},
        {"disabled a number", obj({{"GZIP", obj({{"TYPE_DISABLED", u(1)}})}}), QUIVEN_ERR_LOM_STRUCTURE,
         "invalid type[1] of parser_disabled"},
        {"enabled a string", obj({{"GZIP", obj({{"TYPE_ENABLED", str("y")}})}}), QUIVEN_ERR_LOM_STRUCTURE,
         "invalid type[3] of parser_enabled"},
        {"required a number", obj({{"GZIP", obj({{"TYPE_REQUIRED", u(0)}})}}), QUIVEN_ERR_LOM_STRUCTURE,
         "invalid type[1] of parser_required"},
    };
    for (const Case &c : cases) {
        TsLoad ld;
        // The load runs while the arguments are evaluated, so `ld` already holds the error code
        // and messages when the helper inspects it.
        expect_refused(ld, load(ld, post_file({{"LOMENTRY_TYPES", c.types}})), c.err, c.message, c.name);
    }
}

// ---- parser arguments ------------------------------------------------------------

Pairs levels(const char *prefix, uint64_t decode, uint64_t plus)
{
    // For the prefix "URLENC" the keys are URLENC_PARSE_MAX_LEVEL and URLENC_PLUS_PARSE_MAX_LEVEL.
    // Both are written because urlenc's arguments are refused when one is missing.
    return {{std::string(prefix) + "_PARSE_MAX_LEVEL", u(decode)}, {std::string(prefix) + "_PLUS_PARSE_MAX_LEVEL", u(plus)}};
}

// Works on its own copy of the list, so the caller's pairs stay as they were and the result can be
// nested straight into a value.
Pairs with(Pairs p, Member m)
{
    p.push_back(std::move(m));
    return p;
}

TEST_F(TsLomentry, ParserArgumentsAreBuiltByTheirParsers)
{
    // Arguments are built only for parsers this handle knows. The load object keeps the raw
    // pointer, so the handle has to outlive the loads that use it.
    jv_test::ParserHandle h({"percent", "urlenc"});
    ASSERT_NE(h.get(), nullptr);
    TsLoad ld;
    ld.handle = h.get();
    // GZIP names a type with no parser in this handle, and GETS has no type mapping at all.
    // Outside strict mode both are passed over without failing the file.
    const Val args = obj({{"PERCENT", obj(with(levels("PERCENT", 2, 1), {"MAX_LEVEL", u(3)}))},
                          {"URLENC", obj(levels("URLENC", 4, 0))},
                          {"GZIP", obj({})},
                          {"GETS", obj({})}});
    ASSERT_EQ(load(ld, post_file({{"LOMENTRY_TYPES", obj({{"BASE64", obj({{"TYPES_ARGS", args}})}})}})), 0) << ld.errors;
    const ts_lomentry *e = post(ld);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->type & TS_LT_HAS_ARGS);
    // The arguments hang below the BASE64 record, type 9, although they are meant for percent and
    // urlenc; the argument map inside it is keyed by the parser they belong to.
    const ts_lomentry_store *s = ts_lomentry_store_at(
        ld.heap, ts_heap_offset_of(ld.heap, quiven_arraymap_shm_get(ld.heap, e->types, 9)));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(quiven_arraymap_shm_len(ld.heap, s->args), 2u);  // gzip has no parser here
    // Asks for a span the size of the whole structure, so the cast is made on a range checked
    // against the heap.
    auto level_args = [&](uint32_t pt) {
        return reinterpret_cast<const quiven_parser_level_args *>(
            quiven_heap_span(ld.heap, ts_heap_offset_of(ld.heap, quiven_arraymap_shm_get(ld.heap, s->args, pt)),
                             sizeof(quiven_parser_level_args)));
    };
    // Type 7 is percent and 8 is urlenc. Percent was given MAX_LEVEL 3 and urlenc none, which is
    // why the depths below are 3 and -1.
    const quiven_parser_level_args *pc = level_args(7);
    const quiven_parser_level_args *ue = level_args(8);
    ASSERT_TRUE(pc && ue);
    EXPECT_EQ(pc->common.flags & QUIVEN_PARSER_ARGS_SHARED, QUIVEN_PARSER_ARGS_SHARED);
    EXPECT_EQ(pc->common.max_depth, 3);
    EXPECT_EQ(pc->decode_level, 2u);
    EXPECT_EQ(pc->plus_level, 1u);
    EXPECT_EQ(ue->common.max_depth, -1);
    EXPECT_EQ(ue->decode_level, 4u);

    // The lookup hands out the record of the type asked for, at the entry
    // whose types map has it.
    const void *out = nullptr;
    EXPECT_EQ(lookup(ld, e, 9, &out), 0);
    EXPECT_EQ(out, nullptr);  // base64 arguments: none (the record holds percent's and urlenc's)

    struct Bad {
        const char *name;
        Val args;
        bool strict;
        int32_t err;
        const char *message;
    };
    // The level 0x100000001 would become a harmless 1 if cut to 32 bits, so its row proves that
    // the range is tested before narrowing. The last row repeats the GETS key that loaded above
    // and fails because of strict mode alone. Expected error codes differ between rows, so they
    // are part of the table.
    const std::vector<Bad> bad = {
        {"not a map", obj({{"PERCENT", u(1)}}), false, QUIVEN_ERR_LOM_STRUCTURE, "value should be a map for key[PERCENT]"},
        {"max level a string", obj({{"PERCENT", obj(with(levels("PERCENT", 1, 1), {"MAX_LEVEL", str("3")}))}}), false,
         QUIVEN_ERR_LOM_STRUCTURE, ""},
        {"decode level overflows", obj({{"PERCENT", obj(levels("PERCENT", 0xffffffffu, 1))}}), false, 36,
         "level out of range"},
        {"decode level beyond 32 bits", obj({{"URLENC", obj(levels("URLENC", 0x100000001u, 1))}}), false, 36,
         "level out of range"},
        {"a level missing", obj({{"URLENC", obj({{"URLENC_PARSE_MAX_LEVEL", u(1)}})}}), false, 0,
         "all parameters must be set"},
        {"unmapped key, strict", obj({{"GETS", obj({})}}), true, QUIVEN_ERR_BADARGS, "unknown type mapping for key[GETS]"},
    };
    for (const Bad &b : bad) {
        TsLoad l;
        l.handle = h.get();
        expect_refused(l, load(l, post_file({{"LOMENTRY_TYPES", obj({{"BASE64", obj({{"TYPES_ARGS", b.args}})}})}}), b.strict),
                       b.err, b.message, b.name);
    }
}

// The htmljs parser's per-layer levels are bounded as percent's and
// urlenc's are: a level its decoder cannot hold refuses the file at load
// instead of failing the parser's start on every request.
TEST_F(TsLomentry, HtmljsLayerLevelsOutOfRangeAreRefused)
{
    jv_test::ParserHandle h({"htmljs"});
    ASSERT_NE(h.get(), nullptr);
    struct Row {
        const char *name;
        const char *key;
        uint64_t level;
        bool loads;
    };
    // The highest level accepted is 2^32-2. One more still fits 32 bits but is refused, and 2^32
    // would turn into 0 if it were narrowed before the test. The plus level has the same upper
    // limit.
    const Row rows[] = {
        {"decode level 2^32-2", "PERCENT_PARSE_MAX_LEVEL", 0xfffffffeu, true},
        {"decode level 2^32-1", "PERCENT_PARSE_MAX_LEVEL", 0xffffffffu, false},
        {"decode level 2^32", "PERCENT_PARSE_MAX_LEVEL", 0x100000000u, false},
        {"plus level 2^32-1", "PERCENT_PLUS_PARSE_MAX_LEVEL", 0xffffffffu, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TsLoad l;
        l.handle = h.get();
        // The layer sets just one level, and the first row loads that way, so a layer does not
        // need both as urlenc's arguments do.
        const Val args = obj({{"HTMLJS", obj({{"HTMLJS_LAYERS", arr({obj({{r.key, u(r.level)}})})}})}});
        const int rc = load(l, post_file({{"LOMENTRY_TYPES", obj({{"BASE64", obj({{"TYPES_ARGS", args}})}})}}));
        if (r.loads) {
            EXPECT_EQ(rc, 0) << l.errors;
        } else {
            expect_refused(l, rc, QUIVEN_ERR_LOM_STRUCTURE, std::string(r.key) + " level out of range", r.name);
        }
    }
}

TEST_F(TsLomentry, TheLookupGivesTheArgumentsOfTheTypeAsked)
{
    jv_test::ParserHandle h({"percent", "urlenc"});
    ASSERT_NE(h.get(), nullptr);
    TsLoad ld;
    ld.handle = h.get();
    const Val args = obj({{"PERCENT", obj(levels("PERCENT", 2, 1))}});
    // The percent arguments sit in the PERCENT record itself, so a lookup of type 7 finds them. In
    // the earlier test they sat in the BASE64 record, and a lookup of 9 gave none.
    ASSERT_EQ(load(ld, post_file({{"LOMENTRY_TYPES", obj({{"PERCENT", obj({{"TYPES_ARGS", args}})}})}})), 0) << ld.errors;
    const ts_lomentry *e = post(ld);
    ASSERT_NE(e, nullptr);
    const void *out = nullptr;
    EXPECT_EQ(lookup(ld, e, 7, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(static_cast<const quiven_parser_level_args *>(out)->decode_level, 2u);
    // `out` still holds percent's arguments from the call before, so the null afterwards shows
    // that the lookup clears it for a type without arguments.
    EXPECT_EQ(lookup(ld, e, 8, &out), 0);
    EXPECT_EQ(out, nullptr);
}

// ---- detection contexts ------------------------------------------------------------

// The binding's context built from the detectors of the detection library,
// in its registration order.
class DetectDesc {
public:
    // The position of a detector in the list becomes its index, which later selects its word in
    // the bitmask. Checks are EXPECT and not ASSERT because GoogleTest's fatal assertions return
    // from the function and cannot be used in a constructor.
    explicit DetectDesc(const std::vector<std::string> &detectors)
    {
        EXPECT_EQ(detect_init(), 0);
        EXPECT_EQ(quiven_hashmap_init(&env_.env, &desc_.detectors, 4), 0);
        for (uint32_t d = 0; d < detectors.size(); d++) {
            detect_ctx *ctx = detect_create(detectors[d].c_str());
            EXPECT_NE(ctx, nullptr) << detectors[d];
            auto *entry = new quiven_detect_desc_entry{};
            // The maps store plain pointers, so ownership is kept in these vectors and the
            // destructor frees from there.
            entries_.push_back(entry);
            const uint32_t n = detect_ctx_count(ctx);
            EXPECT_EQ(quiven_hashmap_init(&env_.env, &entry->contexts, n), 0);
            std::vector<std::string> names;
            for (uint32_t i = 0; i < n; i++) {
                const detect_ctx_type *t = detect_ctx_get(ctx, i);
                // `i` is the context's index within its detector and `d` the detector's index.
                // Together they decide the bit and the word that a context name turns into.
                auto *cd = new quiven_detect_ctx_desc{t, 0, i, d, 0};
                ctxs_.push_back(cd);
                quiven_hashmap_put(&env_.env, &entry->contexts, t->name, t->name_len, cd, QUIVEN_HASHMAP_PUT_COPY);
                // Names are copied with their length into strings of this object, so tests can
                // still ask for them after the detector context is destroyed below.
                names.emplace_back(t->name, t->name_len);
            }
            names_.push_back(names);
            detect_destroy(ctx);
            quiven_hashmap_put(&env_.env, &desc_.detectors, detectors[d].data(), detectors[d].size(), entry,
                               QUIVEN_HASHMAP_PUT_COPY);
        }
    }
    ~DetectDesc()
    {
        // The inner map has to be released before the entry that contains it is deleted. `env_` is
        // a member, so its memory functions are still usable throughout this body.
        for (quiven_detect_desc_entry *e : entries_) {
            quiven_hashmap_deinit(env_.env.mem, &e->contexts);
            delete e;
        }
        for (quiven_detect_ctx_desc *c : ctxs_)
            delete c;
        quiven_hashmap_deinit(env_.env.mem, &desc_.detectors);
    }
    // Hands out the address of a member, so this object must outlive the loads it is given to.
    void *get() { return &desc_; }
    const std::string &context(uint32_t detector, uint32_t index) const { return names_[detector][index]; }
    uint32_t contexts(uint32_t detector) const { return static_cast<uint32_t>(names_[detector].size()); }

private:
    TestEnv env_;
    quiven_detect_desc desc_{};
    std::vector<quiven_detect_desc_entry *> entries_;
    std::vector<quiven_detect_ctx_desc *> ctxs_;
    std::vector<std::vector<std::string>> names_;
};

TEST_F(TsLomentry, DetectionContextsBecomeOneWordPerDetector)
{
    DetectDesc dd({"sqli", "pt", "bash"});
    // The file below names context 2 of the first detector and context 0 of the third, so these
    // counts guard the index accesses into the name lists.
    ASSERT_GE(dd.contexts(0), 3u);
    ASSERT_GE(dd.contexts(2), 1u);
    TsLoad ld;
    ld.vexadet = dd.get();
    // Detector indexes are sqli 0, pt 1 and bash 2. One context name and one detector name are
    // unknown on purpose: they must be skipped without failing the load or setting a bit.
    const Val ctxs = obj({{"sqli", arr({key(dd.context(0, 0)), key(dd.context(0, 2)), key("no_such_context")})},
                          {"bash", arr({key(dd.context(2, 0))})},
                          {"no_such_detector", arr({key(dd.context(1, 0))})}});
    ASSERT_EQ(load(ld, post_file({{"VEXADET_DISABLED_CONTEXTS", ctxs}})), 0) << ld.errors;
    const ts_lomentry *e = post(ld);
    ASSERT_NE(e, nullptr);
    // Three detectors with one 32-bit word each make 12 bytes.
    const auto *w = reinterpret_cast<const uint32_t *>(quiven_heap_span(ld.heap, e->disabled_contexts, 12));
    ASSERT_NE(w, nullptr);
    // Contexts 0 and 2 give 1 + 4 = 5. Word 1 stays zero because the unknown detector's list,
    // though it names a real context of pt, is not credited to pt.
    EXPECT_EQ(w[0], 0x5u);
    EXPECT_EQ(w[1], 0u);
    EXPECT_EQ(w[2], 0x1u);
    EXPECT_EQ(quiven_ts_ld_ctx_experimental_isset(ld.heap, &e->disabled_contexts, 0, 2), 1);
    EXPECT_EQ(quiven_ts_ld_ctx_experimental_isset(ld.heap, &e->disabled_contexts, 0, 1), 0);
    EXPECT_EQ(quiven_ts_ld_ctx_experimental_isset(ld.heap, &e->disabled_contexts, 2, 32), 1);  // bit mod 32
    // A reference of -1 means that the entry disables no contexts, and the test function must
    // answer 0 for it instead of reading the heap.
    const int64_t none = -1;
    EXPECT_EQ(quiven_ts_ld_ctx_experimental_isset(ld.heap, &none, 0, 0), 0);

    // A detector the binding lacks leaves every word zero; without the
    // binding nothing is built.
    TsLoad other;
    other.vexadet = dd.get();
    ASSERT_EQ(load(other, post_file({{"VEXADET_DISABLED_CONTEXTS", obj({{"xss", arr({key("a")})}})}})), 0);
    const ts_lomentry *o = post(other);
    const auto *z = reinterpret_cast<const uint32_t *>(quiven_heap_span(other.heap, o->disabled_contexts, 12));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z[0] | z[1] | z[2], 0u);
    TsLoad unbound;
    ASSERT_EQ(load(unbound, post_file({{"VEXADET_DISABLED_CONTEXTS", ctxs}})), 0);
    EXPECT_EQ(post(unbound)->disabled_contexts, -1);

    TsLoad bad;
    bad.vexadet = dd.get();
    // Unknown names are tolerated, but a detector's value that is not a list is a structural error
    // and refuses the file.
    EXPECT_EQ(load(bad, post_file({{"VEXADET_DISABLED_CONTEXTS", obj({{"sqli", u(1)}})}})), -1);
    EXPECT_EQ(bad.err, QUIVEN_ERR_LOM_STRUCTURE);
    EXPECT_NE(bad.errors.find("invalid type[1] of parser[sqli] value"), std::string::npos) << bad.errors;
}

// ---- policies and experimental detection ------------------------------------------------

Val policy(Pairs overrides, const std::vector<std::string> &drop = {})
{
    // A complete, valid policy whose modes are spelled in several ways: a single letter, a short
    // form, full words, mixed case, and once as binary instead of a string. Tests change one field
    // at a time from here.
    Pairs p = {{"SPEC_ID", u(11)},           {"TIMEOUT", u(50)},          {"MAX_REQ_SIZE", i(-1)},
               {"TIMEOUT_MODE", str("Block")}, {"MAX_REQ_SIZE_MODE", str("mon")}, {"ENDPOINT_MODE", str("i")},
               {"PARAM_MODE", str("block")}, {"VALUE_MODE", bin("MONITOR")}, {"MISS_PARAM_MODE", str("ignore")},
               {"MISS_AUTH_MODE", str("b")}, {"REQ_MODE", str("m")}};
    // Replaces values of keys already in the list; an override for another key has no effect.
    // Dropping happens afterwards, so a dropped key is gone even if it was overridden.
    for (auto &o : overrides)
        for (auto &m : p)
            if (m.key == o.key)
                m.val = o.val;
    Pairs out;
    for (auto &m : p) {
        bool dropped = false;
        for (auto &d : drop)
            dropped = dropped || d == m.key;
        if (!dropped)
            out.push_back(m);
    }
    return obj(out);
}

TEST_F(TsLomentry, SpecificationPoliciesLoadTheirModes)
{
    TsLoad ld;
    // Policies belong to the rule set and not to the rule entry, so they are passed as extra pairs
    // of the rule set and found through its slot.
    ASSERT_EQ(load(ld, post_file({}, {{"API_SPEC_POLICIES", arr({policy({}), policy({{"SPEC_ID", u(12)}})})}})), 0)
        << ld.errors;
    uint32_t n = 0;
    const quiven_specx_policy *p = quiven_ts_specx_policies_at(ld.heap, slot_value(ld, QUIVEN_TS_KEY_API_SPEC_POLICIES), &n);
    ASSERT_EQ(n, 2u);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0].spec_id, 11u);
    EXPECT_EQ(p[0].timeout, 50u);
    // The -1 in the file is widened to the largest unsigned value, so comparing a request's size
    // with it cannot exceed the limit.
    EXPECT_EQ(p[0].max_req_size, UINT64_MAX);
    // Ignore is 0, monitor 1 and block 2, listed in the order of `got`. For example "Block" gives
    // 2, "mon" 1 and "i" 0.
    const int32_t want[] = {2, 1, 0, 2, 1, 0, 2, 1};
    const int32_t got[] = {p[0].timeout_mode, p[0].max_req_size_mode, p[0].endpoint_mode, p[0].param_mode,
                           p[0].value_mode,   p[0].miss_param_mode,   p[0].miss_auth_mode, p[0].req_mode};
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(got[k], want[k]) << k;
    EXPECT_EQ(p[1].spec_id, 12u);

    struct Bad {
        const char *name;
        Val policies;
        const char *message;
    };
    // "blocker" begins with a valid word and is still refused, so abbreviations may be shorter
    // than the word but not longer. Missing fields are errors as well, not defaults.
    const std::vector<Bad> bad = {
        {"empty list", arr({}), "empty array of specification policies"},
        {"not a list", u(3), "not an array[1]"},
        {"mode empty", arr({policy({{"TIMEOUT_MODE", str("")}})}), "unexpected empty value of TIMEOUT_MODE"},
        {"mode unknown", arr({policy({{"PARAM_MODE", str("blocker")}})}), "invalid value[blocker] of PARAM_MODE"},
        {"mode a number", arr({policy({{"REQ_MODE", u(2)}})}), "invalid type[1] of REQ_MODE"},
        {"id a string", arr({policy({{"SPEC_ID", str("1")}})}), "invalid type[3] of QUIVEN_TS_KEY_SPEC_ID"},
        {"request mode missing", arr({policy({}, {"REQ_MODE"})}), "REQ_MODE of a specification policy is missing"},
        {"timeout missing", arr({policy({}, {"TIMEOUT"})}), "QUIVEN_TS_KEY_TIMEOUT of a specification policy is missing"},
    };
    for (const Bad &b : bad) {
        TsLoad l;
        expect_refused(l, load(l, post_file({}, {{"API_SPEC_POLICIES", b.policies}})), QUIVEN_ERR_LOM_STRUCTURE, b.message,
                       b.name);
    }
}

TEST_F(TsLomentry, ExperimentalTypesAreKeptSorted)
{
    // Builds pairs for the root of the file, beside the rule set, since experimental detection
    // applies to the whole ruleset. The stamps list is included so that both parts are loaded
    // together.
    auto exp = [](std::vector<Val> types) {
        return Pairs{{"EXPERIMENTAL_DETECT", obj({{"EXPERIMENTAL_TYPES", arr(std::move(types))},
                                                  {"EXPERIMENTAL_STAMPS", obj({{"STAMPS_LIST", arr({u(5)})}})}})}};
    };
    auto types_of = [](const TsLoad &ld) {
        std::vector<int32_t> out;
        const quiven_ts_root *r = ld.root_rec();
        // The span covers `exp_types_count` items of four bytes. It is null when there is no such
        // range, and the loop then yields an empty list.
        const char *p = quiven_heap_span_n(ld.heap, r->exp_types, 0, r->exp_types_count, 4);
        for (uint32_t i = 0; p != nullptr && i < r->exp_types_count; i++)
            out.push_back(reinterpret_cast<const int32_t *>(p)[i]);
        return out;
    };
    TsLoad ld;
    // The file names types 15, 10 and 9 in that order, and the record must hold 9, 10, 15.
    ASSERT_EQ(load(ld, post_file({}, {}, exp({key("GZIP"), key("JSON_DOC"), key("BASE64")}))), 0) << ld.errors;
    EXPECT_EQ(types_of(ld), (std::vector<int32_t>{9, 10, 15}));
    const void *root = ld.root_rec();
    // Probes the middle, first and last items, then a gap (11), a value below the first (0) and
    // one above the last (16), the places where a search in a sorted list tends to go wrong.
    EXPECT_TRUE(quiven_ts_experimental_type_isset(ld.heap, root, 10));
    EXPECT_TRUE(quiven_ts_experimental_type_isset(ld.heap, root, 9));
    EXPECT_TRUE(quiven_ts_experimental_type_isset(ld.heap, root, 15));
    EXPECT_FALSE(quiven_ts_experimental_type_isset(ld.heap, root, 11));
    EXPECT_FALSE(quiven_ts_experimental_type_isset(ld.heap, root, 0));
    EXPECT_FALSE(quiven_ts_experimental_type_isset(ld.heap, root, 16));
    EXPECT_GE(ld.root_rec()->exp_stamps, 0);

    TsLoad lax;
    // GETS has no type mapping and is left out, so the count has to shrink to 2 rather than leave
    // a hole in the list.
    ASSERT_EQ(load(lax, post_file({}, {}, exp({key("GZIP"), key("GETS"), key("BASE64")}))), 0) << lax.errors;
    EXPECT_EQ(types_of(lax), (std::vector<int32_t>{9, 15}));

    TsLoad none;
    ASSERT_EQ(load(none, post_file({})), 0);
    // With no list at all, type 0 must not be reported as experimental, as it could be if an unset
    // list were read as zeros.
    EXPECT_FALSE(quiven_ts_experimental_type_isset(none.heap, none.root_rec(), 0));

    struct Bad {
        const char *name;
        Pairs root;
        bool strict;
        int32_t err;
        const char *message;
    };
    // The duplicates are not neighbours in the file, so comparing each item with the one before it
    // in file order would miss them. The GETS row is refused because of strict mode; the lax load
    // above accepted the same key.
    const std::vector<Bad> bad = {
        {"duplicate", exp({key("JSON_DOC"), key("GZIP"), key("JSON_DOC")}), false, QUIVEN_ERR_BADARGS,
         "duplicate key[JSON_DOC]"},
        {"unmapped, strict", exp({key("GETS")}), true, QUIVEN_ERR_BADARGS, "unknown type mapping for key[GETS]"},
        {"empty", exp({}), false, QUIVEN_ERR_LOM_STRUCTURE, "zero-sized array of experimental types value"},
        {"not an array", {{"EXPERIMENTAL_DETECT", obj({{"EXPERIMENTAL_TYPES", u(1)}})}}, false,
         QUIVEN_ERR_LOM_STRUCTURE, "invalid type[1] of experimental types value"},
    };
    for (const Bad &b : bad) {
        TsLoad l;
        expect_refused(l, load(l, post_file({}, {}, b.root), b.strict), b.err, b.message, b.name);
    }
}

TEST_F(TsLomentry, EveryAllocationFailureIsCleanedUp)
{
    jv_test::ParserHandle h({"percent"});
    ASSERT_NE(h.get(), nullptr);
    const Val args = obj({{"PERCENT", obj(with(levels("PERCENT", 2, 1), {"MAX_LEVEL", u(3)}))}});
    // The file is written once and its path handed over, because the helper makes its own loads.
    // The content covers named, numbered and single members, parser arguments, policies and the
    // experimental list, so that a failure can strike while any of these records is half built.
    const std::string path = dir_.write(
        "rules.lom",
        post_file({{"BLOCK_MODE", u(2)},
                   {"LOMENTRY_TYPES", obj({{"COOKIE", obj({{"LOMENTRY_HASH_PARAMETERS", str_map({{"a", obj({})}, {"b", obj({})}})},
                                                           {"TYPES_ARGS", args}})},
                                           {"GRPC", obj({{"LOMENTRY_ARRAY_PARAMETERS", num_map({{1, obj({})}})}})},
                                           {"GZIP", obj({{"LOMENTRY", obj({})}})}})}},
                  {{"API_SPEC_POLICIES", arr({policy({})})}},
                  {{"EXPERIMENTAL_DETECT", obj({{"EXPERIMENTAL_TYPES", arr({key("GZIP"), key("XML")})}})}})
            .file());
    // The callback gives the parser handle to the load objects the helper creates; without it the
    // percent arguments would not be built and their cleanup would go untested.
    expect_clean_under_every_limit(path, 8, [&](TsLoad &ld) { ld.handle = h.get(); });
}

// What the entry check reads of a writer-made rule entry.
TEST_F(TsLomentry, TheEntryCheckViewReadsTheRuleEntry)
{
    TsLoad ld;
    // Nearly all values differ from one another and from the defaults, so a field copied from the
    // wrong place would show in the view.
    ASSERT_EQ(load(ld, post_file({{"VPATCH_MODE", u(2)}, {"VPATCH_MASK", u(8)}, {"DISABLED_MASK", u(6)},
                                  {"MASKMASK", u(15)}, {"MASKRESULT", u(3)}, {"MIN_LENGTH", u(2)},
                                  {"MAX_LENGTH", u(64)}, {"SEC_APPLY", raw("\xc3")}, {"IS_REAL_IP", raw("\xc3")}})),
              0)
        << ld.errors;
    const ts_lomentry *e = post(ld);
    ASSERT_NE(e, nullptr);
    quiven_rule_view v{};
    // The view function needs the heap as well as the node, because a node is just a pointer into
    // that heap.
    const quiven_selected_rules rules{ld.heap, nullptr, nullptr, false, false};
    const quiven_rule_node node{reinterpret_cast<const quiven_ts_node *>(e), nullptr};
    ASSERT_TRUE(quiven_first_layout_rules.node_view(rules, node, &v));
    // Patch mode 2 with the mask 8 is seen by the check as patching by mask, and the mask itself
    // arrives separately in `patch_mask`.
    EXPECT_EQ(v.flags0 & QUIVEN_RN_VPATCH, QUIVEN_RN_VPATCH_BY_MASK);
    // SEC_APPLY reaches the view as the sensitive flag, and IS_REAL_IP as the client address flag
    // in the second flag word.
    EXPECT_TRUE(v.flags0 & QUIVEN_RN_SENSITIVE);
    EXPECT_TRUE(v.flags1 & QUIVEN_RN_CLIENT_ADDR);
    EXPECT_EQ(v.patch_mask, 8u);
    EXPECT_EQ(v.disabled_mask, 6u);
    // MASKMASK 15 and MASKRESULT 3 become the mask and the expected value, and `has_metrics` tells
    // the check that there is something to compare.
    EXPECT_TRUE(v.has_metrics);
    EXPECT_EQ(v.metric_mask, 15u);
    EXPECT_EQ(v.expected_metrics, 3u);
    EXPECT_EQ(v.min_len, 2u);
    EXPECT_EQ(v.max_len, 64u);
    EXPECT_FALSE(v.has_upload);
    EXPECT_EQ(v.stamps, nullptr);
    // A node without an entry makes the call return false, so callers must test the result before
    // using the view.
    EXPECT_FALSE(quiven_first_layout_rules.node_view(rules, quiven_rule_node{}, &v));
}

}  // namespace
