// Response-header instructions, rate-limit points, session settings and the
// upload policy of the custom ruleset, and the accessors by which the
// web-server module reads the instructions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/quiven_arraymap.h"
#include "main/quiven_flow_int.h"
#include "quiven_rules.h"
#include "ts_fixture.h"
#include "ts_stand_ins.h"
#include "ts_writer.h"
#include "tsdb/ts_loader.h"
#include "tsdb/ts_objtypes.h"
#include "tsdb/ts_settings.h"

using namespace tsw;

namespace {

// A function pointer that SetUp calls before each test body. A null result there is a fatal
// failure, so gtest skips the body and no ruleset is loaded.
auto *const g_lib_start = &quiven_lib_default_mem;

// A format-69 file with one rule set carrying the extra properties given,
// its POST rule entry those of `post`.
Ruleset settings_file(Pairs lom_extra, Pairs post = {})
{
    // lom7 supplies the seven required keys. Legend codes follow first appearance, so with an
    // empty post LOM gets 0, GETS 1, HEADERS 2, POST 3, and so on to URI 7; the first new name in
    // lom_extra then gets 8.
    Val lom = lom7();
    // The existing POST value is replaced in place, because appending a second POST would write
    // the same key twice into the map. lom7 holds POST once, so post is moved from at most once.
    for (auto &[k, v] : lom.obj)
        if (k == "POST")
            v = obj(std::move(post));
    // Extra members are appended without a search for duplicates, so callers must pass only keys
    // that lom7 does not already hold.
    for (auto &m : lom_extra)
        lom.obj.push_back(std::move(m));
    Ruleset rs;
    rs.root = obj({{"LOM", lom}});
    return rs;
}

Val header(Pairs p)
{
    return obj(std::move(p));
}

class TsSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(g_lib_start(), nullptr);
        // Also empties g_slots, so slots recorded by an earlier test cannot be found by this one.
        stand_ins_install(saved_);
    }
    void TearDown() override { stand_ins_remove(saved_); }

    int load(TsLoad &ld, const Ruleset &rs) { return ld.run(dir_.write("rules.lom", rs.file())); }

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

    ScratchDir dir_{"ts_settings_test"};
    ts_onload_fn saved_[TS_OBJTYPES]{};
};

// Ruleset strings are a 64-bit length followed by that many bytes, so s + 1 steps over the length
// to the text. The length bounds the copy, not a NUL. A null pointer becomes "(null)", which keeps
// an absent value distinct from an empty one and lets both be compared as text.
std::string str_of(const uint64_t *s)
{
    return s == nullptr ? std::string("(null)")
                        : std::string(reinterpret_cast<const char *>(s + 1), *s);
}

TEST_F(TsSettings, HeaderInstructionsAndTheirAccessors)
{
    TsLoad ld;
    ASSERT_EQ(load(ld, settings_file({{"RESPONSE_HEADERS",
                                       obj({{"HEADERS_LIST",
                                             arr({header({{"HEADER_NAME", str("X-Test")}}),
                                                  header({{"HEADER_NAME", str("x-test")}, {"HEADER_VALUE", str("1")}}),
                                                  header({{"HEADER_NAME", bin("Server")}, {"HEADER_VALUE", str("n")},
                                                          {"HEADER_ACTION", key("REPLACE")}}),
                                                  header({{"HEADER_NAME", str("X-Gone")},
                                                          {"HEADER_ACTION", key("REPLACE")}})})}})}})),
              0)
        << ld.errors;
    const int64_t off = slot_value(ld, QUIVEN_TS_KEY_RESPONSE_HEADERS);
    const auto *hs = reinterpret_cast<const quiven_ts_headers *>(
        quiven_heap_span(ld.heap, off, sizeof(quiven_ts_headers)));
    ASSERT_NE(hs, nullptr);

    // The accessors take the heap from the flow, so ts_heap must be set before the first of them
    // is called.
    quiven_flow flow{};
    flow.ts_heap = ld.heap;
    ASSERT_EQ(quiven_ts_headers_size(&flow, hs), 4u);
    struct Want {
        uint8_t action;
        const char *name, *lower, *value;
        bool shared_lower;
    };
    // The rows give the action that results. A header without a value gets 0, whether no action is
    // given (X-Test) or REPLACE is (X-Gone). With a value, a missing action gives 2 and REPLACE
    // gives 1.
    const Want want[] = {{0, "X-Test", "x-test", "(null)", false},
                         {2, "x-test", "x-test", "1", true},
                         {1, "Server", "server", "n", false},
                         {0, "X-Gone", "x-gone", "(null)", false}};
    for (uint32_t i = 0; i < 4; i++) {
        const void *h = quiven_ts_header_get(&flow, hs, i);
        EXPECT_EQ(quiven_ts_header_action(&flow, h), want[i].action) << i;
        EXPECT_EQ(str_of(quiven_ts_header_name(&flow, h)), want[i].name) << i;
        EXPECT_EQ(str_of(quiven_ts_header_name_locase(&flow, h)), want[i].lower) << i;
        EXPECT_EQ(str_of(quiven_ts_header_value(&flow, h)), want[i].value) << i;
        // Compares addresses, not text: a name already in lower case is stored once and serves as
        // both, while "X-Test" needs a second, lower-case string.
        EXPECT_EQ(quiven_ts_header_name(&flow, h) == quiven_ts_header_name_locase(&flow, h),
                  want[i].shared_lower)
            << i;
    }

    // With an active rule set the instructions are its collected pointers.
    const quiven_ts_header *picked[] = {&hs->headers[2]};
    const quiven_ts_header_refs refs{1, picked};
    // The mode decides how the same accessors read their second argument, so it must change before
    // refs is passed in place of hs.
    flow.mode = QUIVEN_FM_ACTIVE_SET;
    // The count now comes from refs, 1 instead of 4, and index 0 reaches "Server", which is entry
    // 2 of the full list.
    ASSERT_EQ(quiven_ts_headers_size(&flow, &refs), 1u);
    EXPECT_EQ(str_of(quiven_ts_header_name(&flow, quiven_ts_header_get(&flow, &refs, 0))), "Server");
}

TEST_F(TsSettings, HeaderInstructionsThatWouldDamageAResponseAreRefused)
{
    struct Case {
        const char *name;
        Val headers;
        const char *message;
    };
    // Wraps a single header in a HEADERS_LIST, so the one bad property is the only reason for a
    // refusal.
    auto one = [](Pairs p) { return obj({{"HEADERS_LIST", arr({header(std::move(p))})}}); };
    // The number in "invalid type[1]" is msgpuck's type code, 1 being an unsigned integer. Strings
    // with a NUL are built with an explicit length; otherwise "X\0A" would end after "X", which is
    // a valid name. CR and LF matter because they end a header line: "a\r\nSet-Cookie: s=1" would
    // add a second header to the response.
    const std::vector<Case> cases = {
        {"empty list", obj({{"HEADERS_LIST", arr({})}}), "empty headers_list array"},
        {"list not an array", obj({{"HEADERS_LIST", u(1)}}), "invalid type[1] of headers_list"},
        {"append without value", one({{"HEADER_NAME", str("X-A")}, {"HEADER_ACTION", key("APPEND")}}),
         "header[X-A] has the append action but its value is empty"},
        {"unknown action", one({{"HEADER_NAME", str("X-A")}, {"HEADER_ACTION", key("GETS")}}),
         "unknown action[GETS] for header[X-A]"},
        {"name a number", one({{"HEADER_NAME", u(3)}}), "invalid type[1] of header_name"},
        {"value a number", one({{"HEADER_NAME", str("X-A")}, {"HEADER_VALUE", u(3)}}), "invalid type[1] of header_value"},
        {"empty name", one({{"HEADER_NAME", str("")}}), "header name[] is not a token"},
        {"space in name", one({{"HEADER_NAME", str("X A")}}), "header name[X A] is not a token"},
        {"colon in name", one({{"HEADER_NAME", str("X:A")}}), "is not a token"},
        {"CR LF in name", one({{"HEADER_NAME", str("X\r\nSet-Cookie")}}), "is not a token"},
        {"NUL in name", one({{"HEADER_NAME", str(std::string("X\0A", 3))}}), "is not a token"},
        {"CR LF in value", one({{"HEADER_NAME", str("X-A")}, {"HEADER_VALUE", str("a\r\nSet-Cookie: s=1")}}),
         "header[X-A] value holds CR, LF or NUL"},
        {"LF in value", one({{"HEADER_NAME", str("X-A")}, {"HEADER_VALUE", str("a\nb")}}), "value holds CR, LF or NUL"},
        {"NUL in value", one({{"HEADER_NAME", str("X-A")}, {"HEADER_VALUE", bin(std::string("a\0b", 3))}}),
         "value holds CR, LF or NUL"},
    };
    for (const Case &c : cases) {
        // A fresh load for each case keeps the error text of one from satisfying the check of
        // another.
        TsLoad ld;
        expect_refused(ld, load(ld, settings_file({{"RESPONSE_HEADERS", c.headers}})), QUIVEN_ERR_LOM_STRUCTURE, c.message, c.name);
    }
}

TEST_F(TsSettings, RateLimitPointAndSessionSettings)
{
    TsLoad ld;
    ASSERT_EQ(load(ld, settings_file({}, {{"RATE_LIMIT_SID_POINT", obj({{"RATE_LIMIT_RATE", u(10)}})},
                                          {"SID_CONF", arr({obj({{"SID_RULE_ID", u(7)}, {"SID_POINT_INDEX", u(1)},
                                                                 {"SID_POINT_INDEX_MAX", u(0x100000003)}}),
                                                            obj({{"SID_RULE_ID", u(8)}, {"SID_POINT_INDEX", u(2)},
                                                                 {"SID_POINT_INDEX_MAX", u(4)}})})}})),
              0)
        << ld.errors;
    const auto *rl = reinterpret_cast<const quiven_ts_rate_limit *>(quiven_heap_span(
        ld.heap, slot_value(ld, QUIVEN_TS_KEY_RATE_LIMIT_SID_POINT), sizeof(quiven_ts_rate_limit)));
    ASSERT_NE(rl, nullptr);
    EXPECT_EQ(rl->rate, 10);
    EXPECT_EQ(rl->burst, 0);
    EXPECT_EQ(rl->delay, 0);
    EXPECT_EQ(rl->rsp_status, 0);
    // Omitted numbers read as 0, but the suffix is a heap offset, so its absence is marked by -1.
    EXPECT_EQ(rl->suffix, -1);

    const int64_t sids = slot_value(ld, QUIVEN_TS_KEY_SID_CONF);
    ASSERT_EQ(quiven_arraymap_shm_len(ld.heap, sids), 2u);
    // Elements keep the order of the file: index 0 is the session setting with rule id 7, index 1
    // the one with id 8.
    const auto *s0 = reinterpret_cast<const quiven_ts_sid_conf *>(quiven_arraymap_shm_get(ld.heap, sids, 0));
    const auto *s1 = reinterpret_cast<const quiven_ts_sid_conf *>(quiven_arraymap_shm_get(ld.heap, sids, 1));
    ASSERT_TRUE(s0 && s1);
    EXPECT_EQ(s0->rule_id, 7u);
    // 0x100000003 is 2^32 + 3, so the low word 3 remains; the load accepts the value instead of
    // refusing it.
    EXPECT_EQ(s0->point_index_max, 3u);  // truncated to 32 bits
    EXPECT_EQ(s1->point_index, 2u);

    TsLoad full;
    ASSERT_EQ(load(full, settings_file({}, {{"RATE_LIMIT_SID_POINT",
                                             obj({{"RATE_LIMIT_RATE", u(5)}, {"RATE_LIMIT_BURST", i(-2)},
                                                  {"RATE_LIMIT_DELAY", u(3)}, {"RATE_LIMIT_RSP_STATUS", u(429)},
                                                  {"RATE_LIMIT_SUFFIX", str("_rl")}})}})),
              0)
        << full.errors;
    const auto *r2 = reinterpret_cast<const quiven_ts_rate_limit *>(quiven_heap_span(
        full.heap, slot_value(full, QUIVEN_TS_KEY_RATE_LIMIT_SID_POINT), sizeof(quiven_ts_rate_limit)));
    ASSERT_NE(r2, nullptr);
    // The burst is signed and keeps a negative number, unlike the session rule id, for which -1 is
    // refused below.
    EXPECT_EQ(r2->burst, -2);
    EXPECT_EQ(r2->rsp_status, 429);
    uint64_t n = 0;
    // The suffix is read by offset, with its length returned through n.
    const char *sfx = quiven_heap_str_at(full.heap, r2->suffix, &n);
    ASSERT_NE(sfx, nullptr);
    EXPECT_EQ(std::string(sfx, n), "_rl");

    struct Bad {
        const char *name;
        Pairs post;
    };
    const std::vector<Bad> bad = {
        {"rate a string", {{"RATE_LIMIT_SID_POINT", obj({{"RATE_LIMIT_RATE", str("1")}})}}},
        {"suffix a number", {{"RATE_LIMIT_SID_POINT", obj({{"RATE_LIMIT_SUFFIX", u(1)}})}}},
        {"sessions not an array", {{"SID_CONF", u(1)}}},
        {"session id negative", {{"SID_CONF", arr({obj({{"SID_RULE_ID", i(-1)}, {"SID_POINT_INDEX", u(1)},
                                                        {"SID_POINT_INDEX_MAX", u(1)}})})}}},
    };
    for (const Bad &b : bad) {
        TsLoad l;
        EXPECT_EQ(load(l, settings_file({}, b.post)), -1) << b.name;
        EXPECT_EQ(l.err, QUIVEN_ERR_LOM_STRUCTURE) << b.name;
    }
}

TEST_F(TsSettings, UploadModesMatchAPrefixWithoutRegardToCase)
{
    struct Case {
        Val mode;
        int want;  // -1: the load fails
        const char *message;
    };
    // The given text must be a prefix of a mode's name, so "blocked", longer than "block", matches
    // nothing. An empty string would be a prefix of every name and has its own error.
    const std::vector<Case> cases = {
        {str("Block"), 3, nullptr},
        {str("mon"), 2, nullptr},
        {str("OFF"), 0, nullptr},
        {str("d"), 1, nullptr},
        {str("o"), 0, nullptr},
        {str(""), -1, "unexpected empty value of FILE_UPLOAD_SIZE_LIMIT_MODE"},
        {str("blocked"), -1, "invalid value[blocked] of FILE_UPLOAD_SIZE_LIMIT_MODE"},
        {u(3), -1, "invalid type[1] of FILE_UPLOAD_SIZE_LIMIT_MODE"},
    };
    for (const Case &c : cases) {
        TsLoad ld;
        const int rc = load(ld, settings_file({{"FILE_UPLOAD_POLICY",
                                                obj({{"FILE_UPLOAD_SIZE_LIMIT", u(1 << 20)},
                                                     {"FILE_UPLOAD_SIZE_LIMIT_MODE", c.mode}})}}));
        // Only failing rows carry a message; the continue keeps their -1 from reaching the
        // unsigned comparison of the mode below.
        if (c.want < 0) {
            EXPECT_EQ(rc, -1) << c.mode.s;
            EXPECT_EQ(ld.err, QUIVEN_ERR_LOM_STRUCTURE) << c.mode.s;
            EXPECT_NE(ld.errors.find(c.message), std::string::npos) << ld.errors;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.mode.s << ": " << ld.errors;
        const auto *fu = reinterpret_cast<const quiven_ts_file_upload *>(quiven_heap_span(
            ld.heap, slot_value(ld, QUIVEN_TS_KEY_FILE_UPLOAD_POLICY), sizeof(quiven_ts_file_upload)));
        ASSERT_NE(fu, nullptr);
        EXPECT_EQ(fu->mode, static_cast<uint32_t>(c.want)) << c.mode.s;
        EXPECT_EQ(fu->size_limit, 1u << 20);
    }
    // The mode is valid here, so the negative limit alone causes the failure; msgpuck gives a
    // negative integer type code 2, hence "type[2]".
    TsLoad ld;
    EXPECT_EQ(load(ld, settings_file({{"FILE_UPLOAD_POLICY", obj({{"FILE_UPLOAD_SIZE_LIMIT", i(-1)},
                                                                  {"FILE_UPLOAD_SIZE_LIMIT_MODE", str("block")}})}})),
              -1);
    EXPECT_NE(ld.errors.find("invalid type[2] of FILE_UPLOAD_SIZE_LIMIT"), std::string::npos) << ld.errors;
}

TEST_F(TsSettings, EveryAllocationFailureIsCleanedUp)
{
    // One file holds all four kinds of setting, so the limits reach the allocations of each. The
    // name "X-A" has capitals and so also needs its separate lower-case string.
    const std::string path = dir_.write(
        "rules.lom",
        settings_file({{"RESPONSE_HEADERS", obj({{"HEADERS_LIST", arr({header({{"HEADER_NAME", str("X-A")},
                                                                                {"HEADER_VALUE", str("v")}})})}})},
                       {"FILE_UPLOAD_POLICY", obj({{"FILE_UPLOAD_SIZE_LIMIT", u(9)},
                                                   {"FILE_UPLOAD_SIZE_LIMIT_MODE", str("block")}})}},
                      {{"RATE_LIMIT_SID_POINT", obj({{"RATE_LIMIT_SUFFIX", str("s")}})},
                       {"SID_CONF", arr({obj({{"SID_RULE_ID", u(1)}, {"SID_POINT_INDEX", u(1)},
                                              {"SID_POINT_INDEX_MAX", u(1)}})})}})
            .file());
    expect_clean_under_every_limit(path, 8);
}

}  // namespace
