// Regular expressions of the custom ruleset: the catalogues of the root,
// the expression lists and disabled numbers of rule entries, and the
// credential-stuffing expressions, loaded from files with real packed
// scanners.

#include <gtest/gtest.h>
#include <orvex.h>

#include <string>
#include <vector>

#include "core/quiven_arraymap.h"
#include "ts_fixture.h"
#include "ts_stand_ins.h"
#include "ts_scanners.h"
#include "ts_writer.h"
#include "tsdb/ts_loader.h"
#include "tsdb/ts_objtypes.h"
#include "tsdb/ts_regexps.h"

using namespace tsw;

namespace {

// SetUp calls the library's default-memory function through this pointer before each test and
// stops the test when it returns null.
auto *const g_lib_start = &quiven_lib_default_mem;

// The attack type is passed on unchecked, so a case can give 64 and have the loader refuse it. The
// optional flags and the capture length are left out.
Val info(uint64_t attack)
{
    return obj({{"P_REGEXP_SOURCE", str("src")}, {"ATTACK_TYPE", u(attack)}});
}

// Packs all the patterns into one scanner. A reference belongs to the pattern at the same
// position, and the two counts are not compared here, so a case can pair three patterns with two
// references to reach the loader's own check.
Val regexp(const std::vector<std::string> &patterns, std::vector<Val> refs)
{
    return obj({{"P_REGEXP_DATA", bin(packed(patterns))}, {"LOMENTRY_REGEXP_REFS", arr(std::move(refs))}});
}

// A format-69 file: the catalogue given, and one rule entry (POST) with
// the properties given.
Ruleset entry_file(Val catalogue, Pairs post)
{
    // The loop replaces the value of a POST member that lom7() already has. It does not add one,
    // so without that member the given properties would be dropped and the file would still be
    // written.
    Val lom = lom7();
    for (auto &[k, v] : lom.obj)
        if (k == "POST")
            v = obj(std::move(post));
    Ruleset rs;
    // The catalogue is the first pair of the root and the rule set the second.
    // AReferenceSharesTheListOfItsTarget edits the rule set as pair 1, so another pair put before
    // it would break that test.
    rs.root = obj({{"LOMENTRY_REGEXP_INFOS", std::move(catalogue)}, {"LOM", lom}});
    return rs;
}

class TsRegexps : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(g_lib_start(), nullptr);
        stand_ins_install(saved_);
    }
    void TearDown() override { stand_ins_remove(saved_); }

    // Writes the ruleset into the scratch directory and loads it from there. A result of 0 means
    // loaded and -1 refused, with the reason as text in ld.errors.
    int load(TsLoad &ld, const Ruleset &rs) { return ld.run(dir_.write("rules.lom", rs.file())); }

    // Finds the heap offset that the load stored for a property. It stops at the first slot with
    // the key and gives -1 when there is none, so a test in which two entries carry the same
    // property has to walk g_slots itself.
    int64_t slot_value(const TsLoad &ld, uint8_t key_id) const
    {
        for (const Slot &s : g_slots)
            if (s.key_id == key_id) {
                int64_t v = -1;
                quiven_heap_load(ld.heap, s.offset, &v);
                return v;
            }
        return -1;
    }

    ScratchDir dir_{"ts_regexps_test"};
    ts_onload_fn saved_[TS_OBJTYPES]{};
};

// The index map of a list: per scanner, the catalogue numbers.
std::vector<std::vector<uint32_t>> index_map(const quiven_heap *heap, int64_t list_off)
{
    std::vector<std::vector<uint32_t>> out;
    // An offset that does not resolve to a list gives an empty result, which then fails the
    // comparison in the test instead of crashing here.
    const quiven_tsentry_regexp_datas *list = quiven_tsentry_regexp_datas_at(heap, list_off);
    if (list == nullptr)
        return out;
    // The list keeps two parallel arrays of 8-byte heap offsets, one to the compiled records and
    // one to the number arrays. Scanner 1, for example, is read at byte 8 of both.
    for (uint32_t j = 0; j < list->count; j++) {
        int64_t rec = -1, nums = -1;
        quiven_heap_load(heap, list->compiled + 8 * j, &rec);
        quiven_heap_load(heap, list->index_map + 8 * j, &nums);
        const quiven_tsentry_regexp_compiled *c = quiven_tsentry_regexp_compiled_at(heap, rec);
        std::vector<uint32_t> row;
        // The length of a number array comes from the compiled record beside it, and the numbers
        // are 4 bytes wide. A record that does not resolve gives an empty row, so the rows still
        // line up with the scanners.
        for (uint32_t k = 0; c != nullptr && k < c->count; k++) {
            uint32_t v = 0;
            quiven_heap_load(heap, nums + 4 * k, &v);
            row.push_back(v);
        }
        out.push_back(row);
    }
    return out;
}

TEST_F(TsRegexps, ListsMapEachScannersExpressionsToCatalogueNumbers)
{
    // Entry 11 carries the optional members as well, with 0xc3 being MessagePack true. Its attack
    // type 63 loads, while 64 is refused in RefusalsNameWhatIsWrong, which pins the upper bound
    // from both sides.
    Val cat = num_map({{10, info(1)},
                       {11, obj({{"P_REGEXP_SOURCE", str("s")}, {"ATTACK_TYPE", u(63)},
                                 {"EXPERIMENTAL", raw("\xc3")}, {"CAPTURE_LENGTH", u(40)}})},
                       {12, info(2)}});
    TsLoad ld;
    ASSERT_EQ(load(ld, entry_file(cat, {{"LOMENTRY_REGEXPS",
                                         obj({{"LOMENTRY_REGEXPS_LIST",
                                               arr({regexp({"ab+", "c[0-9]"}, {u(10), u(11)}),
                                                    regexp({"xyz"}, {u(12)})})}})},
                                        {"DISABLED_REGEXPS", obj({{"LOMENTRY_REGEXP_REFS", arr({u(12), u(10)})}})}})),
              0)
        << ld.errors;
    const int64_t list = slot_value(ld, QUIVEN_TS_KEY_LOMENTRY_REGEXPS);
    // The first scanner holds two expressions and the second one, so the numbers 10, 11 and 12
    // come back as a row of two and a row of one.
    EXPECT_EQ(index_map(ld.heap, list), (std::vector<std::vector<uint32_t>>{{10, 11}, {12}}));

    // Descriptions come from the catalogue of the root.
    const int64_t cat_off = ld.root_rec()->lomentry_regexps;
    const char *d11 = quiven_arraymap_shm_get(ld.heap, cat_off, 11);
    ASSERT_NE(d11, nullptr);
    // The map returns an address inside the heap but the accessor takes an offset, so the heap's
    // base is subtracted first.
    const quiven_tsentry_regexp_info *i11 =
        quiven_tsentry_regexp_info_at(ld.heap, d11 - ld.heap->base);
    ASSERT_NE(i11, nullptr);
    EXPECT_EQ(i11->number, 11u);
    EXPECT_EQ(i11->attack_type, 63);
    EXPECT_EQ(i11->flags, TS_REGEXP_EXPERIMENTAL);
    EXPECT_EQ(i11->capture_length, 40);
    // The root has no LOM_REGEXP_INFOS, and the offset of that other catalogue stays at -1.
    EXPECT_EQ(ld.root_rec()->lom_regexps, -1);

    // The scanner image runs in place.
    const quiven_tsentry_regexp_datas *l = quiven_tsentry_regexp_datas_at(ld.heap, list);
    int64_t rec = -1;
    // The first compiled offset leads to a record, and the record's scanner member to a counted
    // byte string that holds the image.
    ASSERT_TRUE(quiven_heap_load(ld.heap, l->compiled, &rec));
    const quiven_tsentry_regexp_compiled *c = quiven_tsentry_regexp_compiled_at(ld.heap, rec);
    ASSERT_NE(c, nullptr);
    uint64_t len = 0;
    const char *img = quiven_heap_str_at(ld.heap, c->scanner, &len);
    ASSERT_NE(img, nullptr);
    orvex_scanner *sc = orvex_scanner_mmap(img, len, 0);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(orvex_scanner_regexps_count(sc), 2u);
    // The scanner reads its image from the heap, so it is destroyed while ld still holds that
    // heap.
    orvex_scanner_destroy(sc);

    // The disabled numbers, a map of descriptions.
    const int64_t dis = slot_value(ld, QUIVEN_TS_KEY_DISABLED_REGEXPS);
    EXPECT_EQ(quiven_arraymap_shm_len(ld.heap, dis), 2u);
    // The addresses are compared, not the contents: a disabled number leads to the very
    // description in the catalogue, not to a copy. Number 11 is in the catalogue but not disabled,
    // so its lookup gives null.
    EXPECT_EQ(quiven_arraymap_shm_get(ld.heap, dis, 10), quiven_arraymap_shm_get(ld.heap, cat_off, 10));
    EXPECT_EQ(quiven_arraymap_shm_get(ld.heap, dis, 11), nullptr);
}

TEST_F(TsRegexps, AReferenceSharesTheListOfItsTarget)
{
    Ruleset rs = entry_file(num_map({{10, info(1)}}),
                            {{"LOMENTRY_REGEXPS", with_id(3, obj({{"LOMENTRY_REGEXPS_LIST",
                                                                    arr({regexp({"ab"}, {u(10)})})}}))}});
    // Pair 1 of the root is the rule set. Its ACTION_NAME entry gets a reference to id 3, the id
    // that the POST entry's list carries.
    for (auto &[k, v] : rs.root.obj[1].val.obj)
        if (k == "ACTION_NAME")
            v = obj({{"LOMENTRY_REGEXPS", ref(3)}});
    TsLoad ld;
    ASSERT_EQ(load(ld, rs), 0) << ld.errors;
    std::vector<int64_t> lists;
    // Both slots are collected by hand because slot_value would return the first one twice over.
    for (const Slot &s : g_slots)
        if (s.key_id == QUIVEN_TS_KEY_LOMENTRY_REGEXPS) {
            int64_t v = -1;
            quiven_heap_load(ld.heap, s.offset, &v);
            lists.push_back(v);
        }
    ASSERT_EQ(lists.size(), 2u);
    // Equal offsets show that the reference points at the list already built for POST and that no
    // second list was made.
    EXPECT_EQ(lists[0], lists[1]);
    EXPECT_EQ(index_map(ld.heap, lists[1]), (std::vector<std::vector<uint32_t>>{{10}}));
}

TEST_F(TsRegexps, RefusalsNameWhatIsWrong)
{
    struct Case {
        const char *name;
        Val cat;
        Pairs post;
        std::string message;
    };
    // Number 6 is missing between two known numbers, so the "disabled unknown" case shows that a
    // lookup does not settle for a neighbour.
    const Val cat = num_map({{5, info(1)}, {7, info(1)}});
    // Positions in the messages count from zero, so the second key 5 is reported as the 1th. The
    // type in brackets is 1 for an integer, 3 for a string and 5 for an array. The raw catalogue
    // is a MessagePack map of one pair, with the string x as key and nil as value.
    const std::vector<Case> cases = {
        {"empty catalogue", num_map({}),
         {{"LOMENTRY_REGEXPS", obj({{"LOMENTRY_REGEXPS_LIST", arr({regexp({"a"}, {u(5)})})}})}},
         "cannot find lomentry_regexp[5]"},
        {"key twice", num_map({{5, info(1)}, {5, info(2)}}), {}, "invalid 1th key value[5]"},
        {"key not a number", raw("\x81\xa1x\xc0"), {}, "invalid 0th key type[3]"},
        {"catalogue not a map", arr({}), {}, "invalid type[5] of lomentry_regexp_infos"},
        {"attack type 64", num_map({{5, info(64)}}), {}, "invalid value[64] of attack_type"},
        {"attack type a string", num_map({{5, obj({{"P_REGEXP_SOURCE", str("s")}, {"ATTACK_TYPE", str("1")}})}}), {},
         "invalid type[3] of attack_type"},
        {"refs fewer than expressions", cat,
         {{"LOMENTRY_REGEXPS", obj({{"LOMENTRY_REGEXPS_LIST", arr({regexp({"a", "b", "c"}, {u(5), u(7)})})}})}},
         "lomentry_regexp_refs size[2] != orvex size[3]"},
        {"ref not a number", cat,
         {{"LOMENTRY_REGEXPS", obj({{"LOMENTRY_REGEXPS_LIST", arr({regexp({"a"}, {str("5")})})}})}},
         "invalid type[3] of lomentry_regexp_refs[0]"},
        {"empty list", cat, {{"LOMENTRY_REGEXPS", obj({{"LOMENTRY_REGEXPS_LIST", arr({})}})}},
         "empty lomentry_regexps_list"},
        {"list not an array", cat, {{"LOMENTRY_REGEXPS", obj({{"LOMENTRY_REGEXPS_LIST", u(1)}})}},
         "invalid type[1] of lomentry_regexps_list"},
        {"disabled twice", cat, {{"DISABLED_REGEXPS", obj({{"LOMENTRY_REGEXP_REFS", arr({u(7), u(7)})}})}},
         "duplicated lomentry_regexp_id[7]"},
        {"disabled empty", cat, {{"DISABLED_REGEXPS", obj({{"LOMENTRY_REGEXP_REFS", arr({})}})}},
         "empty lomentry_regexp_refs"},
        {"disabled unknown", cat, {{"DISABLED_REGEXPS", obj({{"LOMENTRY_REGEXP_REFS", arr({u(6)})}})}},
         "cannot find lomentry_regexp[6]"},
    };
    for (const Case &c : cases) {
        // A new loader for each case keeps the error text of one case from satisfying the next.
        TsLoad ld;
        expect_refused(ld, load(ld, entry_file(c.cat, c.post)), QUIVEN_ERR_LOM_STRUCTURE, c.message, c.name);
    }
}

TEST_F(TsRegexps, APackedScannerThatDoesNotUnpackFailsTheLoad)
{
    TsLoad ld;
    // The reference names a known number, so unpacking is the step that fails.
    Val bad = obj({{"P_REGEXP_DATA", bin("not a scanner")}, {"LOMENTRY_REGEXP_REFS", arr({u(5)})}});
    EXPECT_EQ(load(ld, entry_file(num_map({{5, info(1)}}),
                                  {{"LOMENTRY_REGEXPS", obj({{"LOMENTRY_REGEXPS_LIST", arr({bad})}})}})),
              -1);
    // The code here is the memory error, not the structure error of the other refusals, so the
    // message is what tells this failure from a real shortage.
    EXPECT_EQ(ld.err, QUIVEN_ERR_NOMEM);
    EXPECT_NE(ld.errors.find("could not unpack serialized regexp"), std::string::npos) << ld.errors;
}

// The rule set's credential-stuffing list is built by the rule-set type;
// here a stand-in rule set builds it with the helper it uses.
int64_t g_cred_list = -1;
int cred_lom_onload(ts_object *obj, quiven_ts_loader *loader)
{
    // Cleared first, so that an offset from an earlier load cannot pass for a result of this one.
    g_cred_list = -1;
    // A rule set without the property loads normally and leaves the offset at -1.
    if (ts_object_property_get(QUIVEN_TS_KEY_CRED_STUFF_CONFIG, obj, loader) == nullptr)
        return 0;
    return ts_regexps_array_onload(obj, loader, QUIVEN_TS_KEY_CRED_STUFF_CONFIG,
                                   TS_OBJ_CRED_STUFF_REGEX, &g_cred_list);
}

TEST_F(TsRegexps, CredentialStuffingTakesOneExpressionEach)
{
    ts_objtypes[TS_OBJ_LOM].onload = cred_lom_onload;
    const Val lomcat = num_map({{3, obj({{"P_REGEXP_SOURCE", str("s")}, {"CRED_STUFF_TYPE", u(1)},
                                         {"CASE_SENSITIVE", raw("\xc3")}})}});
    auto file = [&](Val regex) {
        Val lom = lom7();
        lom.obj.push_back({"CRED_STUFF_CONFIG", arr({std::move(regex)})});
        Ruleset rs;
        rs.root = obj({{"LOM_REGEXP_INFOS", lomcat}, {"LOM", lom}});
        return rs;
    };
    // Such an expression names one catalogue number in REGEXP_ID, where the rule entries use an
    // array of references.
    auto cred = [](const std::vector<std::string> &p, uint64_t id, uint64_t type) {
        return obj({{"P_REGEXP_DATA", bin(packed(p))}, {"REGEXP_ID", u(id)}, {"CRED_STUFF_TYPE", u(type)}});
    };
    {
        TsLoad ld;
        // The expression has type 2 and its catalogue entry type 1, so the checks below can tell
        // which of the two each kind was taken from.
        ASSERT_EQ(load(ld, file(cred({"pass(word)?"}, 3, 2))), 0) << ld.errors;
        const quiven_tsentry_regexp_datas *l = quiven_tsentry_regexp_datas_at(ld.heap, g_cred_list);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->count, 1u);
        // With one expression to a scanner no index map is built. The description is reached
        // through the compiled record instead.
        EXPECT_EQ(l->index_map, 0);
        int64_t rec = -1;
        ASSERT_TRUE(quiven_heap_load(ld.heap, l->compiled, &rec));
        const quiven_tsentry_regexp_compiled *c = quiven_tsentry_regexp_compiled_at(ld.heap, rec);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->count, 1u);
        EXPECT_EQ(c->kind, 2);
        const quiven_tsentry_regexp_info *d = quiven_tsentry_regexp_info_at(ld.heap, c->descriptions[0]);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->number, 3u);
        EXPECT_EQ(d->kind, 1 | TS_REGEXP_CASE_SENSITIVE);
    }
    struct Case {
        Val regex;
        const char *message;
    };
    // A null message means that the error code alone is checked, as for type 3. The second case
    // names number 4, which the catalogue does not have.
    const std::vector<Case> cases = {
        {cred({"a", "b"}, 3, 1), "too much or too few (2) regex inside instead of 1"},
        {cred({"a"}, 4, 1), "cannot find lom_regexp[4]"},
        {cred({"a"}, 3, 3), nullptr},
    };
    for (const Case &c : cases) {
        TsLoad ld;
        EXPECT_EQ(load(ld, file(c.regex)), -1);
        EXPECT_EQ(ld.err, QUIVEN_ERR_LOM_STRUCTURE);
        if (c.message != nullptr) {
            EXPECT_NE(ld.errors.find(c.message), std::string::npos) << ld.errors;
        }
    }
}

// Every allocation of a load with expressions fails in turn: each attempt
// loads or fails with the memory limit, and nothing stays charged.
TEST_F(TsRegexps, EveryAllocationFailureIsCleanedUp)
{
    // The file is written once, outside any memory limit. It has both an expression list and a
    // disabled list, so the failures reach the building of each.
    const std::string path = dir_.write(
        "rules.lom",
        entry_file(num_map({{10, info(1)}, {11, info(2)}}),
                   {{"LOMENTRY_REGEXPS", obj({{"LOMENTRY_REGEXPS_LIST", arr({regexp({"ab", "cd"}, {u(10), u(11)})})}})},
                    {"DISABLED_REGEXPS", obj({{"LOMENTRY_REGEXP_REFS", arr({u(11)})}})}})
            .file());
    expect_clean_under_every_limit(path, 8);
}

}  // namespace
