// The custom ruleset file and its container: header checks, the legend,
// objects, ids and references, and the container's own object types.

#include <gtest/gtest.h>
#include <orvex.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ts_fixture.h"
#include "ts_stand_ins.h"
#include "ts_writer.h"
#include "tsdb/ts_loader.h"
#include "tsdb/ts_objtypes.h"

using namespace tsw;

namespace {

// Links the library's start-up (the key registry and type table) in.
auto *const g_lib_start = &quiven_lib_default_mem;

// The rule-set, rule-entry, types and selector types get the stand-in onload
// of ts_stand_ins.h, so that the container can be exercised under them.
using tsw::g_slots;

class TsLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The library has to be started first, since the loader works from its key registry and
        // type table.
        ASSERT_NE(g_lib_start(), nullptr);
        tsw::stand_ins_install(saved_);
    }
    void TearDown() override
    {
        // Puts the saved onload functions back, so that tests running later in this process see
        // the real table.
        tsw::stand_ins_remove(saved_);
    }

    // Loads bytes as a ruleset file.
    int load(TsLoad &ld, const std::string &bytes, bool strict = false)
    {
        // Each load overwrites the same scratch file, so a test can't go back to the file of an
        // earlier load.
        return ld.run(dir_.write("rules.lom", bytes), strict);
    }

    // The slot noted for the n-th nested object under a key.
    int64_t slot_of(uint8_t key_id, int n = 0) const
    {
        // n goes down only for slots whose key matches, because the comparison stops before n--
        // for the others. With n = 1 the result is therefore the second slot of that key, however
        // many other slots lie between. Without such a slot the result is -1.
        for (const tsw::Slot &s : g_slots)
            if (s.key_id == key_id && n-- == 0)
                return s.offset;
        return -1;
    }

    ScratchDir dir_{"ts_loader_test"};
    // The onload functions replaced by stand_ins_install(), kept for TearDown().
    ts_onload_fn saved_[TS_OBJTYPES]{};
};

// A format-69 file whose root leads to one rule set of seven parts, each
// part given here.
Ruleset lom_file(Pairs parts)
{
    // Starts from a complete rule set, so a test names only the parts it cares about.
    Val lom = lom7();
    for (auto &[k, v] : parts) {
        // A part that lom7() already has is replaced where it stands, and any other key is
        // appended. That is how "NOT_A_KEY" becomes an extra property while the required seven
        // stay complete.
        bool replaced = false;
        for (auto &[lk, lv] : lom.obj)
            if (lk == k) {
                lv = v;
                replaced = true;
            }
        if (!replaced)
            lom.obj.push_back({k, v});
    }
    Ruleset rs;
    rs.format = 69;
    rs.root = obj({{"LOM", lom}});
    return rs;
}

// ---- the three layouts ---------------------------------------------------------------

TEST_F(TsLoader, EachLayoutLoadsAndFillsTheRootRecord)
{
    ts_objtypes[TS_OBJ_LOM].onload = saved_[TS_OBJ_LOM];  // the plain file, no stand-in

    Ruleset v69 = lom_file({});
    v69.header_version = 1234;

    // Format 70 has lists of selectors and rule sets at its root instead of a single rule set.
    // Format 71 adds the condition forest and the id map.
    Ruleset v70;
    v70.format = 70;
    v70.root = obj({{"SELECTORS", arr({})}, {"LOMS", arr({})}});

    Ruleset v71;
    v71.format = 71;
    v71.root = obj({{"SELECTORS", arr({})},
                    {"LOMS", arr({})},
                    {"CONDITIONS_FOREST", obj({})},
                    {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({u(3), u(9)})}});
    {
        TsLoad ld;
        ASSERT_EQ(load(ld, v69.file()), 0) << ld.last;
        const quiven_ts_root *r = ld.root_rec();
        EXPECT_EQ(r->format, 69u);
        const quiven_ts_action *a = quiven_ts_action_at(ld.heap, r->root_action);
        // Only the format-69 root is an action in itself, so it is the one layout here with a
        // root_action. Nothing in the file gives it a condition, hence TS_CONDITION_NONE.
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(quiven_ts_action_kind(a), TS_ACTION_KIND_LOM);
        EXPECT_EQ(quiven_ts_action_origin(a), TS_ACTION_ORIGIN_DEFAULT);
        EXPECT_EQ(a->condition_id, TS_CONDITION_NONE);
        // Absence is written in two ways in the root record: -1 for selectors and root_action, but
        // 0 for cond_to_selector. Code that tests for a missing part has to use the right one.
        EXPECT_EQ(r->selectors, -1);
        EXPECT_EQ(r->cond_to_selector, 0);
        // The loader keeps a copy of the file's stat record in the heap. Its size must be that of
        // the bytes written to the scratch file.
        const struct stat *st = reinterpret_cast<const struct stat *>(
            quiven_heap_span(ld.heap, r->fstat, sizeof(struct stat)));
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->st_size, static_cast<off_t>(v69.file().size()));
    }
    {
        TsLoad ld;
        ASSERT_EQ(load(ld, v70.file()), 0) << ld.last;
        EXPECT_EQ(ld.root_rec()->format, 70u);
        EXPECT_EQ(ld.root_rec()->root_action, -1);
        EXPECT_EQ(ld.root_rec()->cond_to_selector, 0);
    }
    {
        TsLoad ld;
        ASSERT_EQ(load(ld, v71.file()), 0) << ld.last;
        EXPECT_EQ(ld.root_rec()->format, 71u);
        // The map is stored as a plain id list in the order of the file.
        const quiven_ts_id_list *l = quiven_ts_id_list_at(ld.heap, ld.root_rec()->cond_to_selector);
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(l->count, 2u);
        EXPECT_EQ(l->ids[0], 3u);
        EXPECT_EQ(l->ids[1], 9u);
    }
}

// ---- refusals, in the order the checks run ----------------------------------------

struct Refusal {
    // One file that must be refused. message is searched for as a part of the logged errors, so an
    // empty one accepts any text and leaves only the last error to compare.
    const char *name;
    std::string bytes;
    int32_t err;
    std::string message;
    bool strict = false;
};

// Puts a well-formed header of type 2 before raw payload bytes, so that the refusal comes from the
// payload and not from the header.
std::string payload_file(const std::string &payload, uint32_t format = 69)
{
    return with_header(2, format, 7, payload);
}

std::vector<Refusal> refusals()
{
    std::vector<Refusal> t;
    const std::string good = lom_file({}).file();
    // Changes fields of the header alone and leaves the payload as it is in a good file.
    auto header = [&](uint32_t type, uint32_t format) {
        Ruleset rs = lom_file({});
        rs.header_type = type;
        rs.header_format = format;
        return rs.file();
    };
    // 15 bytes is one short of the smallest file the loader looks at. A file with no bytes at all
    // has a message of its own.
    t.push_back({"short file", good.substr(0, 15), 36, "file size[15] < the minimum value[16]"});
    t.push_back({"zero-length file", "", 36, "file has no data"});
    // 0x02000000 is the right type 2 with its four bytes reversed.
    t.push_back({"type in the wrong byte order", header(0x02000000, 69), 39,
                 "incorrect type of general ruleset db"});
    t.push_back({"a quiven.db header", header(1, 69), 39, "incorrect type of general ruleset db"});
    // 19 and 79 lie just outside the accepted range, whose ends 20 and 78 load in
    // WhatLaxLoadingAndTheCheckOrderLetThrough. 55 and 75 lie inside it and are refused with a
    // different message but the same last error.
    t.push_back({"format 19", header(2, 19), 40, "general ruleset db file version incorrect"});
    t.push_back({"format 79", header(2, 79), 40, "general ruleset db file version incorrect"});
    t.push_back({"format 55", header(2, 55), 40, "general ruleset db file version not supported"});
    t.push_back({"format 75", header(2, 75), 40, "general ruleset db file version not supported"});
    {
        Ruleset rs = lom_file({});
        rs.checksum = 0x12345678;
        t.push_back({"CRC", rs.file(), 42, "checksum bad"});
    }
    t.push_back({"empty payload", with_header(2, 69, 7, "", 0), 43, "empty msgpack data"});
    // The document is an array of three: format, legend and root object. Here 0x93 announces three
    // elements, 0x45 is format 69 and 0x80 an empty legend, and then the data end before the root.
    t.push_back({"payload ends inside a value", payload_file("\x93\x45\x80"), 43,
                 "invalid msgpack data at 1"});
    // 0xc1 is the one byte MessagePack never uses. It stands at offset 2, the position the message
    // gives.
    t.push_back({"byte 0xc1", payload_file("\x93\x45\xc1\x80"), 43, "invalid msgpack data at 2"});
    // These rows break the outer shape one step at a time: two elements, four elements, a string
    // where the format belongs, an array for the legend, and a legend whose name is a number.
    t.push_back({"document of 2", payload_file("\x92\x45\x80"), 36, "invalid header"});
    t.push_back({"document of 4", payload_file("\x94\x45\x80\x80\x80"), 36, "invalid header"});
    t.push_back({"format as a string", payload_file("\x93\xa1x\x80\x80"), 36, "invalid header"});
    t.push_back({"legend not a map", payload_file("\x93\x45\x90\x80"), 36, "invalid legend header"});
    t.push_back({"legend name a number", payload_file("\x93\x45\x81\x01\x01\x80"), 36,
                 "invalid legend name type"});
    {
        Ruleset rs = lom_file({});
        rs.legend_extra = {{"SOME_NAME", 65535}};
        t.push_back({"code 65535", rs.file(), 36, "key code[65535] is too high"});
    }
    {
        // A legend with gaps, to tell three refusals apart. Code 1 lies below the highest code 5
        // but no name was given to it, code 9 lies beyond the legend, and a string is no code at
        // all.
        Ruleset rs;
        rs.codes = {{"LOM", 0}, {"GETS", 5}, {"HEADERS", 3}};
        rs.root = raw("\x81\x01\x80");  // {1: {}}: a slot no entry filled
        t.push_back({"sparse legend: unused code", rs.file(), 36,
                     "unregistered key value[1] of object property"});
        rs.root = raw("\x81\x09\x80");
        t.push_back({"code beyond the legend", rs.file(), 36,
                     "invalid key value[9] of object property"});
        rs.root = raw("\x81\xa1x\x80");
        t.push_back({"key not a code", rs.file(), 36, "invalid type[3] of object property"});
    }
    {
        // Codes and names must both be unique. The first row gives a second name to code 0, the
        // next gives the known name LOM a second code.
        Ruleset rs = lom_file({});
        rs.legend_extra = {{"LOMS", 0}};
        t.push_back({"duplicate legend code", rs.file(), 36, "duplicate key[0]"});
        rs.legend_extra = {{"LOM", 40}};
        t.push_back({"duplicate legend name", rs.file(), 36, "duplicate key name[LOM]"});
    }
    // No object has id 77. A reference may come before its target, so a missing target shows only
    // once the whole document has been read, and the message gives the number of ids still open.
    t.push_back({"reference never defined", lom_file({{"GETS", ref(77)}}).file(), 36,
                 "1 unresolved ids found"});
    // Type 15 is that of the GETS part and 13 that of the POST part, as the other messages here
    // show. An id can be shared only between slots of the same object type.
    t.push_back({"reference to another type",
                 lom_file({{"GETS", with_id(5, obj({}))}, {"POST", ref(5)}}).file(), 36,
                 "reference object type mismatch [13] != [15] for id[5]"});
    t.push_back({"reference waiting for another type",
                 lom_file({{"POST", ref(5)}, {"GETS", with_id(5, obj({}))}}).file(), 36,
                 "reference object type mismatch [13] != [15] for id[5]"});
    // Ids are unique over the whole file, not just within one part.
    t.push_back({"duplicated id",
                 lom_file({{"GETS", with_id(5, obj({}))}, {"HEADERS", with_id(5, obj({}))}}).file(),
                 36, "duplicated id[5]"});
    t.push_back({"second ID", lom_file({{"GETS", obj({{"ID", u(1)}, {"ID", u(2)}})}}).file(), 36,
                 "id is already present for object type[15]"});
    // The largest 32-bit value is refused as an id, so an id has to be below 4294967295.
    t.push_back({"id 2^32-1", lom_file({{"GETS", with_id(0xffffffffu, obj({}))}}).file(), 36,
                 "too big identifier value[4294967295]"});
    t.push_back({"id as a string", lom_file({{"GETS", obj({{"ID", str("1")}})}}).file(), 36,
                 "identifier type is not an uint"});
    // A reference replaces the whole object, so REF_SIMPLE has to be both the first and the sole
    // property. This row has something after it, a later one has something before it.
    t.push_back({"reference with a second key",
                 lom_file({{"GETS", obj({{"REF_SIMPLE", u(1)}, {"NAME_DEF", obj({})}})}}).file(), 36,
                 "something else except ref in object type[15]"});
    t.push_back({"reference of a part with a second key",
                 lom_file({{"ACTION_NAME", with_id(1, obj({}))}, {"POST", obj({{"REF_SIMPLE", u(1)}, {"MIN_LENGTH", u(1)}})}})
                     .file(),
                 36, "something else except ref in object type[13]"});
    t.push_back({"reference as second key",
                 lom_file({{"GETS", obj({{"NAME_DEF", obj({})}, {"REF_SIMPLE", u(1)}})}}).file(), 36,
                 "reference should be the first property for object type[15]"});
    {
        Ruleset rs;
        rs.root = obj({{"REF_SIMPLE", u(1)}});
        t.push_back({"reference to a root", rs.file(), 36,
                     "references are not supported for object type[1]"});
    }
    // A part that holds, deep inside, a reference to itself.
    auto self_ref = [](uint64_t id, uint64_t to) {
        // Builds an object with its own id and, three levels down, a reference to the id in to.
        // Equal arguments give an object that contains itself.
        return with_id(id, obj({{"NAME_DEF", obj({{"LOMENTRY_TYPES", obj({{"URLENC", ref(to)}})}})}}));
    };
    t.push_back({"link to a parent", lom_file({{"GETS", self_ref(5, 5)}}).file(), 36,
                 "detected link to a parent object id[5]"});
    // Neither object refers to itself: 1 holds a reference to 2, and 2 holds one back to 1. The
    // loader has to follow references that are still waiting to see the circle.
    t.push_back({"circle of two", lom_file({{"GETS", self_ref(1, 2)}, {"HEADERS", self_ref(2, 1)}}).file(),
                 36, "detected cycle with parent object id[2] for reference id[1]"});
    // The block below overwrites this row through t.back(), so no other row may be added between
    // the two.
    t.push_back({"missing required key", lom_file({}).file(), 0, ""});  // placeholder, replaced below
    {
        Ruleset rs;
        Val lom = lom7();
        // URI is the last part of lom7(), so dropping it leaves six of the seven required
        // properties.
        lom.obj.pop_back();  // no URI
        rs.root = obj({{"LOM", lom}});
        t.back() = {"missing required key", rs.file(), 36,
                    "object type[10 LOM]'s mandatory properties number[6] doesn't match the "
                    "expected value[7]"};
    }
    t.push_back({"object not a map", lom_file({{"GETS", arr({})}}).file(), 36, "object is not a map"});
    // Only the start of the message is compared, without the key's code.
    t.push_back({"key twice", lom_file({{"URI", obj({{"MIN_LENGTH", u(1)}, {"MIN_LENGTH", u(2)}})}}).file(),
                 36, "property key[", false});
    {
        // The strict flag makes the difference in these two rows: the same files load without it
        // in WhatLaxLoadingAndTheCheckOrderLetThrough. GQL_DEPTH is a known key in the wrong kind
        // of object, and the message names the object and its parents from the inside out.
        Ruleset rs = lom_file({{"NOT_A_KEY", u(1)}});
        t.push_back({"unknown key, strict", rs.file(), 36, "unknown property key[", true});
        rs = lom_file({{"URI", obj({{"GQL_DEPTH", u(1)}})}});
        t.push_back({"foreign key, strict, nested", rs.file(), 36, "of object[LOMENTRY<=LOM<=LOMFILE_ROOT]",
                     true});
    }
    {
        // With the header left at 70 this file loads, as the last row of
        // WhatLaxLoadingAndTheCheckOrderLetThrough shows. It is therefore the format in the header
        // that makes the forest and the selector map required. The roots that follow add the
        // forest, then a map with a bad id, then a map of the wrong type.
        Ruleset rs;
        rs.format = 70;
        rs.header_format = 71;
        rs.root = obj({{"LOMS", arr({})}});
        t.push_back({"format 71 without a forest", rs.file(), 36, "condition tree not found"});
        rs.root = obj({{"CONDITIONS_FOREST", obj({})}});
        t.push_back({"format 71 without a selector map", rs.file(), 36, "selector map not found"});
        rs.root = obj({{"CONDITIONS_FOREST", obj({})}, {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({u(1), i(-1)})}});
        t.push_back({"negative id in an id list", rs.file(), 36, ""});
        rs.root = obj({{"CONDITIONS_FOREST", obj({})}, {"CONDITION_ID_TO_SELECTOR_ID_MAP", obj({})}});
        t.push_back({"id list not an array", rs.file(), 36, "not an array[6]"});
    }
    return t;
}

// Error lines of the object loader name their step as the function: one
// of the loader's steps, never a helper of its own.
bool known_load_step(const std::string &function)
{
    static const char *const steps[] = {"ts_load_msgpack", "ts_load_legend", "ts_load_object", "ts_load_array",
                                        "ts_load_property", "ts_load_id", "ts_load_ref_simple"};
    for (const char *s : steps)
        if (function == s)
            return true;
    // Reached for names outside the list. rfind with position 0 matches only at the start, so any
    // other name beginning with ts_load fails the check, while messages from functions named
    // differently, such as the file's header checks, pass.
    return function.rfind("ts_load", 0) != 0;
}

TEST_F(TsLoader, RefusalsFailWithTheirLastErrorAndMessage)
{
    for (const Refusal &c : refusals()) {
        SCOPED_TRACE(c.name);
        // A new TsLoad for each row, because errors collects all the messages logged through it.
        TsLoad ld;
        EXPECT_EQ(load(ld, c.bytes, c.strict), -1);
        EXPECT_EQ(ld.err, c.err);
        EXPECT_NE(ld.errors.find(c.message), std::string::npos) << "logged: " << ld.errors;
        for (const LoggedLine &l : ld.le.lines) {
            if (l.severity == JLOG_ERR) {
                EXPECT_TRUE(known_load_step(l.function)) << l.function << ": " << l.text;
            }
        }
    }
}

TEST_F(TsLoader, WhatLaxLoadingAndTheCheckOrderLetThrough)
{
    struct Pass {
        const char *name;
        std::string bytes;
    };
    const std::string good = lom_file({}).file();
    // The other side of the refusals: small changes to these files would make them fail. Bytes
    // after the document are ignored, even 0xc1, which is refused inside it. An ID on the root is
    // accepted although a reference to a root is not. Unknown and foreign keys are skipped unless
    // the load is strict.
    std::vector<Pass> t = {
        {"formats 20 and 78", [] { Ruleset r = lom_file({}); r.header_format = 20; return r.file(); }()},
        {"format 78", [] { Ruleset r = lom_file({}); r.header_format = 78; return r.file(); }()},
        {"bytes after the document", with_header(2, 69, 7, lom_file({}).payload() + "\xc1\xc1")},
        {"unknown key, lax", lom_file({{"NOT_A_KEY", u(1)}}).file()},
        {"foreign key, lax", lom_file({{"URI", obj({{"GQL_DEPTH", u(1)}})}}).file()},
        {"ID on a type without references", [] {
             Ruleset r;
             r.root = obj({{"ID", u(3)}, {"LOM", lom7()}});
             return r.file();
         }()},
        {"reference before its target", lom_file({{"GETS", ref(5)}, {"HEADERS", with_id(5, obj({}))}}).file()},
        {"reference after its target", lom_file({{"GETS", with_id(5, obj({}))}, {"HEADERS", ref(5)}}).file()},
        {"format 70 header, no forest", [] {
             Ruleset r;
             r.format = 70;
             r.root = obj({{"LOMS", arr({})}});
             return r.file();
         }()},
    };
    for (const Pass &c : t) {
        SCOPED_TRACE(c.name);
        TsLoad ld;
        EXPECT_EQ(load(ld, c.bytes), 0) << ld.last;
    }
}

// ---- references share records --------------------------------------------------------

TEST_F(TsLoader, AReferenceSharesTheStampsRecordOfItsTarget)
{
    // The list mixes single stamps with low-high pairs and is out of order, so the shared record
    // also shows that ranges come out sorted by their low end.
    const Val stamps = with_id(9, obj({{"STAMPS_LIST", arr({u(5), arr({u(1), u(3)}), arr({u(7), u(9)})})}}));
    for (bool ref_first : {false, true}) {
        SCOPED_TRACE(ref_first ? "reference first" : "target first");
        // slot_of() counts from the start of g_slots, so slots left from the first round would be
        // returned in the second.
        g_slots.clear();
        Val a = obj({{"DISABLED_STAMPS", stamps}});
        Val b = obj({{"DISABLED_STAMPS", ref(9)}});
        TsLoad ld;
        ASSERT_EQ(load(ld, lom_file({{"POST", ref_first ? b : a}, {"URI", ref_first ? a : b}}).file()), 0)
            << ld.last;
        int64_t s0, s1;
        // The two slots hold heap offsets. They are read after the load, when a reference that
        // came before its target has been filled in too. Equal offsets mean one shared record and
        // not two equal copies.
        ASSERT_TRUE(quiven_heap_load(ld.heap, slot_of(QUIVEN_TS_KEY_DISABLED_STAMPS, 0), &s0));
        ASSERT_TRUE(quiven_heap_load(ld.heap, slot_of(QUIVEN_TS_KEY_DISABLED_STAMPS, 1), &s1));
        EXPECT_EQ(s0, s1);
        const quiven_ts_stamps *s = quiven_ts_stamps_at(ld.heap, s0);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->count, 3u);
        const int32_t want[3][2] = {{1, 3}, {5, 5}, {7, 9}};
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(s->ranges[k].low, want[k][0]);
            EXPECT_EQ(s->ranges[k].high, want[k][1]);
        }
    }
}

// ---- the container's own types ----------------------------------------------------------

TEST_F(TsLoader, StampRangesAreSortedAndMustNotOverlap)
{
    // One stamp list and either the ranges it must give or, with a nonzero err, the refusal.
    struct Case {
        const char *name;
        Val list;
        int32_t err;  // 0: loads
        std::string message;
        std::vector<std::pair<int32_t, int32_t>> ranges;
    };
    // Ends are inclusive and a single stamp n becomes the range n to n. Ranges that merely touch,
    // 1 to 2 and 3 to 4, stay two ranges, while 1 to 3 and a single 3 overlap. Values are cut to
    // 32 bits and sorted as signed numbers, so 0xffffffff becomes -1 and comes first. In the three
    // overlap rows the message names the range listed second in the file. A bad entry gives last
    // error 33, a list that is no array gives 36.
    const std::vector<Case> t = {
        {"single stamps and ranges", arr({u(5), arr({u(1), u(3)}), arr({u(7), u(9)})}), 0, "",
         {{1, 3}, {5, 5}, {7, 9}}},
        {"touching ranges", arr({arr({u(3), u(4)}), arr({u(1), u(2)})}), 0, "", {{1, 2}, {3, 4}}},
        {"stamps taken modulo 2^32", arr({u(0xffffffffu), u(0x100000002ull)}), 0, "", {{-1, -1}, {2, 2}}},
        {"overlap with a stamp", arr({arr({u(1), u(3)}), u(3)}), 33, "overlapped stamps for range 3 - 3", {}},
        {"same low", arr({u(4), arr({u(4), u(8)})}), 33, "overlapped stamps for range 4 - 8", {}},
        {"reaches the next", arr({u(9), arr({u(4), u(9)})}), 33, "overlapped stamps for range 4 - 9", {}},
        {"high below low", arr({arr({u(3), u(1)})}), 33, "training entry (stamp range) validation failed", {}},
        {"three numbers", arr({arr({u(1), u(2), u(3)})}), 33, "training entry (stamp range) validation failed", {}},
        {"a string", arr({str("x")}), 33, "general ruleset entry (stamp range) validation failed", {}},
        {"not an array", u(4), 36, "not an array[1]", {}},
    };
    for (const Case &c : t) {
        SCOPED_TRACE(c.name);
        g_slots.clear();
        TsLoad ld;
        const int rc = load(ld, lom_file({{"POST", obj({{"DISABLED_STAMPS", obj({{"STAMPS_LIST", c.list}})}})}}).file());
        // A refused load has no record to look at, so these rows end here.
        if (c.err != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(ld.err, c.err);
            EXPECT_NE(ld.errors.find(c.message), std::string::npos) << ld.errors;
            continue;
        }
        ASSERT_EQ(rc, 0) << ld.last;
        int64_t off;
        ASSERT_TRUE(quiven_heap_load(ld.heap, slot_of(QUIVEN_TS_KEY_DISABLED_STAMPS), &off));
        const quiven_ts_stamps *s = quiven_ts_stamps_at(ld.heap, off);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->count, c.ranges.size());
        for (size_t k = 0; k < c.ranges.size(); k++) {
            EXPECT_EQ(s->ranges[k].low, c.ranges[k].first);
            EXPECT_EQ(s->ranges[k].high, c.ranges[k].second);
        }
    }
}

TEST_F(TsLoader, ActionShapes)
{
    // One set of properties for an action, with the kind and condition expected when it loads.
    struct Case {
        const char *name;
        Pairs action;
        bool loads;
        uint8_t kind;
        uint32_t condition;
    };
    // An action is a rule set, a selector, a selector with a condition, or a condition alone. The
    // last is stored with the rule-set kind, so kind by itself doesn't prove that a rule set is
    // there. Conditions go up to 2147483647, and 2^31 is refused.
    const std::vector<Case> t = {
        {"a rule set", {{"LOM", lom7()}}, true, TS_ACTION_KIND_LOM, TS_CONDITION_NONE},
        {"a selector", {{"SELECTOR", obj({{"SELECTOR_TYPE", u(1)}})}}, true, TS_ACTION_KIND_SELECTOR,
         TS_CONDITION_NONE},
        {"a selector and a condition", {{"SELECTOR", obj({{"SELECTOR_TYPE", u(1)}})}, {"CONDITION_ID", u(4)}},
         true, TS_ACTION_KIND_SELECTOR, 4},
        {"a condition alone", {{"CONDITION_ID", u(2147483647)}}, true, TS_ACTION_KIND_LOM, 2147483647},
        {"condition 2^31", {{"CONDITION_ID", u(2147483648u)}}, false, 0, 0},
        {"condition as a string", {{"CONDITION_ID", str("1")}}, false, 0, 0},
        {"rule set and selector", {{"LOM", lom7()}, {"SELECTOR", obj({{"SELECTOR_TYPE", u(1)}})}}, false, 0, 0},
        {"rule set and condition", {{"LOM", lom7()}, {"CONDITION_ID", u(1)}}, false, 0, 0},
        {"nothing", {}, false, 0, 0},
    };
    for (const Case &c : t) {
        SCOPED_TRACE(c.name);
        g_slots.clear();
        Ruleset rs;
        // The action is nested under a selector's ABSENT key, which is why its origin is ABSENT
        // and not DEFAULT as at the root.
        rs.root = obj({{"SELECTOR", obj({{"SELECTOR_TYPE", u(1)}, {"ABSENT", obj(c.action)}})}});
        TsLoad ld;
        const int rc = load(ld, rs.file());
        if (!c.loads) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(ld.err, 36);
            continue;
        }
        ASSERT_EQ(rc, 0) << ld.last;
        // The action record lies in the slot itself, so the slot's offset is used directly. For
        // DISABLED_STAMPS the slot holds the offset of a separate record and has to be read first.
        const quiven_ts_action *a = quiven_ts_action_at(ld.heap, slot_of(QUIVEN_TS_KEY_ABSENT));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(quiven_ts_action_kind(a), c.kind);
        EXPECT_EQ(quiven_ts_action_origin(a), TS_ACTION_ORIGIN_ABSENT);
        EXPECT_EQ(a->condition_id, c.condition);
    }
    // The message names the action.
    Ruleset rs;
    rs.root = obj({{"SELECTOR", obj({{"SELECTOR_TYPE", u(1)}, {"ABSENT", obj({})}})}});
    TsLoad ld;
    EXPECT_EQ(load(ld, rs.file()), -1);
    // The whole log is compared: first the reason given by the action's onload, then one line from
    // the loader. No object further out may add a line of its own.
    EXPECT_EQ(ld.errors, "action should contain selector or lom or condition id\n"
                         "onload failed for ACTION\n");
    // The root of the old layout is an action too.
    rs.root = obj({{"LOM", lom7()}, {"SELECTOR", obj({{"SELECTOR_TYPE", u(1)}})}});
    // Needs its own TsLoad, since ld already holds the errors of the load before. The same rule is
    // applied to the root, and the message starts with the root's name.
    TsLoad ld2;
    EXPECT_EQ(load(ld2, rs.file()), -1);
    EXPECT_EQ(ld2.errors, "lomfile_root should contain selector or lom or condition id\n"
                          "onload failed for LOMFILE_ROOT\n");
}

// An empty array still gets a record, with count 0. That differs from a file without the map,
// where cond_to_selector itself is 0.
TEST_F(TsLoader, AnEmptyIdListHasCountZero)
{
    Ruleset rs;
    rs.format = 71;
    rs.root = obj({{"CONDITIONS_FOREST", obj({})}, {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({})}});
    TsLoad ld;
    ASSERT_EQ(load(ld, rs.file()), 0) << ld.last;
    const quiven_ts_id_list *l = quiven_ts_id_list_at(ld.heap, ld.root_rec()->cond_to_selector);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->count, 0u);
}

// Every private structure of a load goes back to the memory handle, on
// success and on failure alike (TestEnv checks the balance).
TEST_F(TsLoader, NothingPrivateOutlivesALoad)
{
    // The three files leave the loader in different states: a reference that was waiting and got
    // resolved, one still waiting at the end, and an object refused as its own parent while it is
    // being read.
    for (const std::string &bytes :
         {lom_file({{"GETS", ref(5)}, {"HEADERS", with_id(5, obj({}))}}).file(),
          lom_file({{"GETS", ref(77)}}).file(),
          lom_file({{"GETS", with_id(1, obj({{"NAME_DEF", obj({{"LOMENTRY_TYPES", obj({{"URLENC", ref(1)}})}})}}))}}).file()}) {
        TsLoad ld;
        load(ld, bytes);
        // Checked while ld and its heap still exist, so the balance is zero only if the loader
        // gave back its working memory by itself.
        EXPECT_EQ(ld.le.checker.allocated, 0u);
    }
}

}  // namespace

namespace {

// ---- finding and opening the file --------------------------------------------------------

bool fd_open(int fd)
{
    // F_GETFD changes nothing and fails on a descriptor that has been closed.
    return fcntl(fd, F_GETFD) != -1;
}

TEST(TsOpen, TheConfigurationNamesAPathOrADescriptor)
{
    ASSERT_NE(g_lib_start(), nullptr);
    ScratchDir dir("ts_open_test");
    const std::string good = dir.write("good.lom", lom_file({}).file());
    const std::string empty = dir.write("empty.lom", "");
    const int good_fd = open(good.c_str(), O_RDONLY);
    const int empty_fd = open(empty.c_str(), O_RDONLY);
    ASSERT_GE(good_fd, 0);
    ASSERT_GE(empty_fd, 0);
    // rc is -2 when the configuration names no file, which sets no last error, -1 when a named
    // file can't be used, and 0 when it was opened.
    struct Case {
        const char *name;
        std::string conf;
        int rc;
        int32_t err;
        std::string message;
    };
    // lom_fd = -1 counts as not given. A usable descriptor is taken before the path, shown by a
    // path that doesn't exist beside it. The L suffix writes the descriptor as a 64-bit libconfig
    // integer, while DescriptorZeroIsADescriptor uses a plain one, so both kinds have to be read.
    const std::vector<Case> t = {
        {"no group files", "x = 1;", -2, 0, ""},
        {"neither lom nor lom_fd", "files = { lom_fd = -1; };", -2, 0, ""},
        {"a path", "files = { lom = \"" + good + "\"; };", 0, 0, ""},
        {"a missing path", "files = { lom = \"" + dir.path + "/none\"; };", -1, 35,
         "cannot open[" + dir.path + "/none]: No such file or directory"},
        {"a descriptor wins over the path",
         "files = { lom = \"" + dir.path + "/none\"; lom_fd = " + std::to_string(good_fd) + "L; };",
         0, 0, ""},
        {"an empty file by descriptor", "files = { lom_fd = " + std::to_string(empty_fd) + "L; };",
         -1, 36, "file has no data"},
        {"an empty file by path", "files = { lom = \"" + empty + "\"; };", -1, 36,
         "file has no data"},
    };
    for (const Case &c : t) {
        SCOPED_TRACE(c.name);
        LoggedEnv le;
        ConfPtr conf = conf_of(c.conf);
        // Preset to values a successful open has to replace. After a failure map must be null.
        int fd = -7;
        struct stat st;
        const char *map = nullptr;
        bool owned = true;
        quiven_set_last_error(0);
        EXPECT_EQ(quiven_ts_open(nullptr, conf.get(), &fd, &st, &map, &owned, le.env.log), c.rc);
        EXPECT_EQ(quiven_get_last_error(), c.err);
        const std::vector<std::string> lines = le.take();
        if (!c.message.empty()) {
            ASSERT_FALSE(lines.empty());
            // Messages of the open step carry the prefix "ts: ", and the one wanted has to be the
            // last line logged.
            EXPECT_EQ(lines.back(), "ts: " + c.message);
        }
        if (c.rc == 0) {
            EXPECT_EQ(st.st_size, static_cast<off_t>(lom_file({}).file().size()));
            // The file starts with its type, 2, as a big-endian 32-bit number.
            EXPECT_EQ(memcmp(map, "\0\0\0\2", 4), 0);
            quiven_ts_close(fd, &st, map, owned);
        } else {
            EXPECT_EQ(map, nullptr);
        }
    }
    // Descriptors from the configuration are the caller's: still open.
    EXPECT_TRUE(fd_open(good_fd));
    // This descriptor belonged to a refused file, so a failed open must leave the caller's
    // descriptor alone as well.
    EXPECT_TRUE(fd_open(empty_fd));
    close(good_fd);
    close(empty_fd);
}

// Zero is a valid descriptor and must not be taken for a missing setting. The test puts the
// ruleset file in the place of standard input for the length of one open.
TEST(TsOpen, DescriptorZeroIsADescriptor)
{
    ASSERT_NE(g_lib_start(), nullptr);
    ScratchDir dir("ts_open_test");
    const int file = open(dir.write("r.lom", lom_file({}).file()).c_str(), O_RDONLY);
    // Keeps standard input so that it can be put back. Once dup2 has replaced it, the test uses
    // EXPECT and not ASSERT, so that a failure still reaches the lines that restore it.
    const int saved = dup(0);
    ASSERT_GE(file, 0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(file, 0), 0);
    LoggedEnv le;
    ConfPtr conf = conf_of("files = { lom_fd = 0; };");
    int fd;
    struct stat st;
    const char *map;
    bool owned;
    const int rc = quiven_ts_open(nullptr, conf.get(), &fd, &st, &map, &owned, le.env.log);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fd, 0);
    // owned is false for a descriptor taken from the configuration. quiven_ts_close must then
    // leave it open, which is checked before standard input is restored.
    EXPECT_FALSE(owned);
    if (rc == 0)
        quiven_ts_close(fd, &st, map, owned);
    EXPECT_TRUE(fd_open(0));
    dup2(saved, 0);
    close(saved);
    close(file);
}

}  // namespace

namespace {

// ---- helpers for the object types -------------------------------------------------------

// A loader context over a testing heap, as an onload sees it.
struct HelperLoader {
    // The order of the members matters: le comes first because creating the heap needs its log,
    // and it is destroyed last, after the destructor has released the heap through the same log.
    LoggedEnv le;
    quiven_heap *heap = quiven_heap_create(QUIVEN_HEAP_F_TESTING, le.env.log);
    quiven_ts_load_params params{};
    quiven_ts_loader loader{};
    HelperLoader()
    {
        // The module environment joins the test's memory and log with the heap, so what a helper
        // allocates in shared memory lands where the test can read it.
        params.menv = quiven_module_env{le.env, heap};
        loader.params = &params;
    }
    ~HelperLoader() { quiven_heap_unref(heap, le.env.log); }
};

// Follows a scanner through its forms: compiled and packed by the library, stored as a value of
// the file, unpacked by the loader, then written to the heap as an image that is mapped without
// unpacking.
TEST(TsHelpers, AScannerValueIsUnpackedAndSavedAsAnImageUsableInPlace)
{
    ASSERT_NE(g_lib_start(), nullptr);
    HelperLoader h;
    orvex_lexer *lx = orvex_lexer_create();
    ASSERT_EQ(orvex_lexer_assign(lx, "ab+c", -1), 0);
    orvex_fsm *fsm = orvex_lexer_parse(lx);
    ASSERT_NE(fsm, nullptr);
    orvex_scanner *sc = orvex_fsm_compile(fsm);
    ASSERT_NE(sc, nullptr);
    size_t plen = 0;
    void *packed = orvex_scanner_pack(sc, &plen);
    ASSERT_NE(packed, nullptr);
    std::string value;
    // Copies the packed bytes into the value, so the buffer from the library can be freed at once.
    put_str(value, std::string(static_cast<char *>(packed), plen), true);
    free(packed);
    orvex_scanner_destroy(sc);
    orvex_fsm_destroy(fsm);
    orvex_lexer_destroy(lx);

    orvex_scanner *un = ts_load_p_regexp_data(value.data(), &h.loader);
    ASSERT_NE(un, nullptr);
    const int64_t img = ts_p_regexp_alloc(&h.loader, un);
    // The unpacked scanner is destroyed before the image is read, so the image may not depend on
    // it.
    orvex_scanner_destroy(un);
    uint64_t len = 0;
    const char *bytes = quiven_heap_str_at(h.heap, img, &len);
    ASSERT_NE(bytes, nullptr);
    // The image is used where it lies, so it has to start at an 8-byte boundary in the heap.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 8, 0u);
    orvex_scanner *mapped = orvex_scanner_mmap(bytes, len, 0);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(orvex_scanner_regexps_count(mapped), 1u);
    orvex_scanner_destroy(mapped);

    // Neither a string nor binary; and bytes that are no packed scanner.
    std::string num;
    put_uint(num, 7);
    // Two different failures: a number is refused by its type with last error 36, while a string
    // of the wrong content passes the type check and fails when unpacked, with last error 1.
    EXPECT_EQ(ts_load_p_regexp_data(num.data(), &h.loader), nullptr);
    EXPECT_EQ(quiven_get_last_error(), 36);
    EXPECT_EQ(h.le.take().back(), "ts: invalid type[1] of p_regexp_data");
    std::string junk;
    put_str(junk, "not a scanner", true);
    EXPECT_EQ(ts_load_p_regexp_data(junk.data(), &h.loader), nullptr);
    EXPECT_EQ(quiven_get_last_error(), 1);
}

// A tag is kept as the raw bytes of its value, not as decoded parts. The helper has to find where
// the array ends by itself, since it is given only the start.
TEST(TsHelpers, ATagValueIsCopiedWithItsWholeEncoding)
{
    ASSERT_NE(g_lib_start(), nullptr);
    HelperLoader h;
    std::string value;
    put_array(value, 2);
    put_str(value, "tag");
    put_uint(value, 300);
    value += "\xc0";  // the next value, not copied
    // Eight bytes for the offset that the helper stores. The bytes of the tag go into a record of
    // their own.
    const int64_t slot = quiven_heap_reserve(h.heap, 8, h.le.env.log);
    ASSERT_EQ(ts_storeshm_tag_item(slot, value.data(), h.heap, &h.loader), 0);
    int64_t off;
    ASSERT_TRUE(quiven_heap_load(h.heap, slot, &off));
    uint64_t len = 0;
    const char *bytes = quiven_heap_str_at(h.heap, off, &len);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(bytes, len), value.substr(0, value.size() - 1));

    // The length 4 is passed apart from the text, and the result is read back by its length as
    // well.
    ts_pattern_info *p = pattern_info_alloc(h.le.e(), "a.*b", 4, QUIVEN_XSTR_COPY, 9);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->text.data, p->text.len), "a.*b");
    EXPECT_EQ(p->value, 9u);
    EXPECT_EQ(p->flags & 1, 0);
    pattern_info_free(h.le.mem(), p);
}

}  // namespace

namespace {

// Every allocation of a load fails in turn: each attempt either loads or
// fails with the memory limit's last error, and nothing stays charged.
TEST_F(TsLoader, EveryAllocationFailureIsCleanedUp)
{
    // Brings many kinds of allocation into one load: a reference waiting for its target, an id,
    // nested objects, a stamp list and tags with values of two types.
    const std::string file =
        lom_file({{"GETS", ref(5)},
                  {"HEADERS", with_id(5, obj({{"NAME_DEF", obj({{"MIN_LENGTH", u(1)}})}}))},
                  {"POST", obj({{"DISABLED_STAMPS", obj({{"STAMPS_LIST", arr({u(4), arr({u(1), u(2)})})}})}})},
                  {"TAGS", obj({{"ANY_NAME", u(1)}, {"OTHER", str("x")}})}})
            .file();
    const std::string path = dir_.write("rules.lom", file);
    bool loaded = false;
    // Steps of 8 bytes move the point of failure slowly through the load. The loop ends at the
    // first success, and the bound of 200000 keeps it finite if none comes.
    for (uint64_t extra = 0; extra < 200000 && !loaded; extra += 8) {
        TsLoad ld;
        // Set after the TsLoad has been built, so its heap and log are not subject to the limit.
        ld.le.limit(extra);
        const int rc = ld.run(path);
        if (rc == 0) {
            loaded = true;
        } else {
            // Running out of memory has to be reported as such, and not as a damaged file, at
            // whatever step it happens.
            ASSERT_EQ(ld.err, QUIVEN_ERR_MEMLIMIT) << "limit " << extra << ": " << ld.errors;
        }
        EXPECT_EQ(ld.le.checker.allocated, 0u) << "limit " << extra;
        ld.le.unlimit();
    }
    // Shows that the loop ended with a load that worked and did not just run into its bound.
    EXPECT_TRUE(loaded);
}

}  // namespace
