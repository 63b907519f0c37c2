// Entry regular expressions through the library: a writer-made ruleset of
// the active-set layout whose body rule entry carries expression scanners
// (real packed scanners, loaded and mapped in place from the rule heap),
// and optionally a second rule set that blocks item ids.  The body is cut
// at every piece size: the matches, their spans and the stream array are
// those of the one-piece run.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "body_pieces.h"
#include "log_capture.h"
#include "main/quiven_attacks.h"
#include "main/quiven_flow_int.h"
#include "marsh/quiven_marsh_int.h"
#include "metrics/quiven_entry_regexp.h"
#include "road_request.h"
#include "ts_fixture.h"
#include "ts_scanners.h"
#include "ts_writer.h"
#include "tsdb/quiven_ts_rules_merge.h"

using namespace tsw;

namespace {

// Called by SetUp before each test; handles are allocated only after it has returned non-null.
auto *const g_lib_start = &quiven_lib_default_mem;

// One item of the LOMENTRY_REGEXP_INFOS map: the attack type its matches count for, and the
// largest number of bytes a match's span may cover.
Val info(uint64_t attack, uint64_t capture)
{
    return obj({{"P_REGEXP_SOURCE", str("src")}, {"ATTACK_TYPE", u(attack)}, {"CAPTURE_LENGTH", u(capture)}});
}

// Packs the patterns into one scanner. The refs are item ids and must be keys of the map that
// load() writes, which has 10, 11 and 12.
Val regexp(const std::vector<std::string> &patterns, std::vector<Val> refs)
{
    return obj({{"P_REGEXP_DATA", bin(packed(patterns, true))}, {"LOMENTRY_REGEXP_REFS", arr(std::move(refs))}});
}

// A rule set whose body entry has the properties given.
Val body_lom(Pairs post)
{
    // Starts from the default rule set and swaps the value under POST in place. The move inside
    // the loop relies on POST occurring once, since a second one would receive an emptied list.
    Val lom = lom7();
    for (auto &[k, v] : lom.obj)
        if (k == "POST")
            v = obj(std::move(post));
    return lom;
}

// "id:type:start:len:flags" of every match of an entry, in item-id order.
std::vector<std::string> matches_of(const quiven_entry *e)
{
    std::vector<std::string> out;
    const auto *st = static_cast<const quiven_entry_regexp *>(
        quiven_module_entry_ctx_get(&e->module_data, quiven_module_regexp.index));
    // An entry that no expression ran over may have no module context; it counts as having no
    // matches.
    if (st == nullptr)
        return out;
    // The vector stores its items untyped, so the cast has to name the element type that the
    // module puts there.
    const auto *s = static_cast<const quiven_entry_regexp_source *>(st->sources.items);
    for (uint64_t i = 0; i < st->sources.length; i++)
        out.push_back(std::to_string(s[i].id) + ":" + std::to_string(s[i].info->attack_type) + ":" +
                      std::to_string(s[i].start) + ":" + std::to_string(s[i].len) + ":" +
                      std::to_string(s[i].flags));
    return out;
}

// Writes only the entry's own match array into a fresh stream. The bytes are copied into a string
// before the stream is destroyed, as begin and pos point into it.
std::string stream_bytes(quiven_flow *flow, const quiven_entry *e)
{
    quiven_obj_stream *s = quiven_obj_stream_create(flow);
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(quiven_entry_regexp_stream(e, s), 0);
    std::string out(s->begin, s->pos);
    quiven_obj_stream_destroy(s);
    return out;
}

class EntryRegexp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(g_lib_start(), nullptr); }

    // A handle over the rule sets given (each applies to every request).
    void load(std::vector<Val> loms, const std::string &modules = "")
    {
        // Each rule set becomes item i of LOMS, and its index i becomes a leaf at the root of the
        // conditions forest. The root names no condition, which is why every leaf applies.
        std::vector<Val> items, leaves;
        for (uint64_t i = 0; i < loms.size(); i++) {
            items.push_back(obj({{"LOM", loms[i]}}));
            leaves.push_back(u(i));
        }
        Ruleset rs;
        rs.format = 71;
        // The three items differ in what the tests look at: 10 and 12 share the sqli type with
        // limits of 16 and 4 bytes, while 11 is xss with a limit of 100, more than the 64-byte
        // test value has.
        rs.root = obj({{"LOMENTRY_REGEXP_INFOS",
                        num_map({{10, info(QUIVEN_ATTACK_SQLI, 16)}, {11, info(QUIVEN_ATTACK_XSS, 100)},
                                 {12, info(QUIVEN_ATTACK_SQLI, 4)}})},
                       {"LOMS", arr(items)},
                       {"CONDITIONS_FOREST", obj({{"LEAF_LOM_ID", arr(leaves)}})},
                       {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({})}});
        const std::string path = dir_.write("rules.lom", rs.file());
        // The modules text is pasted in straight after "regexp", so it must be empty or begin with
        // a comma. The shared memory file lives in the scratch directory next to the ruleset.
        ConfPtr c = conf_of("modules_mask = [\"__ts__\", \"regexp\"" + modules + "];\nshm = { fname = \"" + dir_.path +
                            "/rules.shm\"; write = true; };\nfiles = { lom = \"" + path + "\"; };");
        handle_.reset(quiven_handle_alloc(c.get(), 0, le_.env.log));
        ASSERT_NE(handle_, nullptr) << quiven_get_last_error();
    }

    // Everything here is a copy, so an Outcome stays valid after post() has freed the flow.
    struct Outcome {
        std::vector<std::string> matches;
        std::string stream;
        std::string request;  // the whole request stream
        uint64_t attacks = 0;
        // Stays false when the flow has no sqli group, so a true value also shows that the group
        // exists.
        bool group_blocked = false;
    };

    // A POST with the body in pieces of `piece` bytes.
    Outcome post(const std::string &body, size_t piece, const std::string &query = "")
    {
        // Runs one request from start to end: the URI, the query if there is one, the body in
        // pieces, then finalize, a last run over the request entry, and commit. Results are read
        // after the commit and before the flow is freed.
        Outcome o;
        quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, le_.env.log);
        EXPECT_NE(flow, nullptr);
        quiven_http_req *req = quiven_http_req_alloc(flow);
        quiven_entry *uri = quiven_http_entry_prepare(req, QUIVEN_PART_URI);
        const std::string target = query.empty() ? "/f" : "/f?" + query;
        // The URI arrives in a single buffer marked as the last, so only the body is subject to
        // splitting.
        quiven_entry_buf_add(flow, uri, target.data(), target.size(), QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST);
        EXPECT_NE(quiven_flow_do(flow, uri), QUIVEN_RC_FAIL);
        // Without a query the part is never prepared, so the request has no query entry at all.
        if (!query.empty()) {
            quiven_entry *q = quiven_http_entry_prepare(req, QUIVEN_PART_QUERY);
            quiven_entry_buf_add(flow, q, query.data(), query.size(), QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST);
            EXPECT_NE(quiven_flow_do(flow, q), QUIVEN_RC_FAIL);
        }
        quiven_entry *b = body_in_pieces(flow, req, body, piece);
        // Finalizing comes before the request entry is processed, and the commit after it; the
        // matches, streams and attacks below are those of a completed request.
        EXPECT_EQ(quiven_http_req_finalize(req), QUIVEN_RC_OK);
        EXPECT_NE(quiven_flow_do(flow, quiven_http_req_entry(req)), QUIVEN_RC_FAIL);
        EXPECT_EQ(quiven_http_req_commit(req, quiven_http_req_entry(req)), QUIVEN_RC_OK);
        o.matches = matches_of(b);
        o.stream = stream_bytes(flow, b);
        // The start and CPU times written as 0: two runs differ in nothing else.
        flow->cpu_total = {};
        req->start = 0;
        if (quiven_obj_stream *rs = quiven_http_req_to_stream(req); rs != nullptr) {
            size_t n = 0;
            const char *d = quiven_obj_stream_data(rs, &n);
            o.request.assign(d, n);
            quiven_obj_stream_destroy(rs);
        }
        o.attacks = quiven_http_req_aggr_attacks_get(req);
        auto **groups = static_cast<quiven_gattack **>(flow->groups.items);
        // The group type carries other bits besides the attack, so it is masked before the
        // comparison.
        for (uint64_t i = 0; i < flow->groups.length; i++)
            if ((groups[i]->type & QUIVEN_GA_TYPE) == QUIVEN_ATTACK_SQLI)
                o.group_blocked = quiven_gattack_is_blocked(groups[i]);
        // Entries, groups and request go with the flow; nothing read from them may be kept as a
        // pointer past this call.
        quiven_flow_free(flow);
        return o;
    }

    ScratchDir dir_{"entry_regexp_test"};
    LoggedEnv le_;
    HandlePtr handle_{nullptr, HandleFree{le_.env.log}};
};

// 64 bytes, an X after 37 of them (and another one later).
std::string value_with_x()
{
    // Index 36 is the 37th byte, so the first X falls inside the fifth block of eight bytes (32 to
    // 39), and the second one at index 50 in the seventh.
    std::string v(64, 'a');
    v[36] = 'X';
    v[50] = 'X';
    return v;
}

// The first X completes in the block that ends at offset 40, and that offset is the end of the
// span. With a limit of 16 the span is 40 - 16 = 24, length 16; with a limit of 100 it is cut at
// the start of the value, giving 0 and length 40. The Z expression finds nothing, so item 12 is
// missing from the result.
TEST_F(EntryRegexp, SpansEndAtTheEightByteStepWhereTheMatchCompletesInEverySplit)
{
    load({body_lom({{"LOMENTRY_REGEXPS", obj({{"LOMENTRY_REGEXPS_LIST",
                                               arr({regexp({"X"}, {u(10)}), regexp({"X"}, {u(11)}),
                                                    regexp({"Z"}, {u(12)})})}})}})});
    const std::string v = value_with_x();
    const std::vector<std::string> want = {"10:" + std::to_string(QUIVEN_ATTACK_SQLI) + ":24:16:0",
                                           "11:" + std::to_string(QUIVEN_ATTACK_XSS) + ":0:40:0"};
    // fixarray 2 of fixarrays 5: id, type, start, length, flags.
    const std::string stream = std::string("\x92\x95\x0a") + char(QUIVEN_ATTACK_SQLI) + "\x18\x10" +
                               std::string(1, '\0') + "\x95\x0b" + char(QUIVEN_ATTACK_XSS) +
                               std::string(1, '\0') + "\x28" + std::string(1, '\0');
    // Blocks are counted from the start of the value and not of a piece; otherwise a piece size
    // such as 3 would move the end away from 40.
    for (size_t piece = 1; piece <= v.size(); piece++) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        Outcome o = post(v, piece);
        EXPECT_EQ(o.matches, want) << "the second X adds no record";
        // In the expected bytes 0x18 and 0x10 are 24 and 16, and 0x28 is 40. The zeros are added
        // as one-character strings because a literal appended as a C string would end at its first
        // zero byte.
        EXPECT_EQ(o.stream, stream);
        EXPECT_NE(o.request.find(stream), std::string::npos) << "the entry record carries the array";
        // The sqli group keeps only its own item.
        EXPECT_NE(o.request.find(std::string("\x91\x95\x0a") + char(QUIVEN_ATTACK_SQLI) + "\x18\x10" +
                                 std::string(1, '\0')),
                  std::string::npos);
        // The attack type is the bit number in the mask, so each type is tested by shifting a one.
        EXPECT_NE(o.attacks & (UINT64_C(1) << QUIVEN_ATTACK_SQLI), 0u);
        EXPECT_NE(o.attacks & (UINT64_C(1) << QUIVEN_ATTACK_XSS), 0u);
    }
}

TEST_F(EntryRegexp, AnEntryWithoutExpressionsWritesAnEmptyArray)
{
    // The body entry gets a rule node here, but one without an expression list.
    load({body_lom({{"MAX_LENGTH", u(1000)}})});
    Outcome o = post(value_with_x(), 64);
    EXPECT_TRUE(o.matches.empty());
    // 0x90 is an empty MessagePack array: the field is written even when there is nothing in it.
    EXPECT_EQ(o.stream, "\x90");
    EXPECT_EQ(o.attacks, 0u);
}

TEST_F(EntryRegexp, ASecondRuleSetBlocksItemsByIdAndTheRequestPasses)
{
    const Pairs list = {{"LOMENTRY_REGEXPS", obj({{"LOMENTRY_REGEXPS_LIST", arr({regexp({"X"}, {u(10)})})}})}};
    // The first rule set matches item 10 and the second one only names that id as disabled, so the
    // effect depends on both being merged for the same body entry.
    load({body_lom(list), body_lom({{"DISABLED_REGEXPS", obj({{"LOMENTRY_REGEXP_REFS", arr({u(10)})}})}})});
    // 64 is the whole value in one piece, while 7 leaves a final piece of a single byte.
    for (size_t piece : {1, 7, 64}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        Outcome o = post(value_with_x(), piece);
        // The span is the 24:16 of an unblocked match. Blocking does not remove the record; it
        // only sets its flag to 1.
        EXPECT_EQ(o.matches, std::vector<std::string>{"10:" + std::to_string(QUIVEN_ATTACK_SQLI) + ":24:16:1"});
        EXPECT_EQ(o.stream.substr(0, 2), "\x91\x95");
        EXPECT_EQ(o.stream.back(), '\x01') << "bit 0: blocked";
        EXPECT_TRUE(o.group_blocked);
        // The blocked match is still in the stream and in its group, but it no longer sets the
        // attack bit.
        EXPECT_EQ(o.attacks & (UINT64_C(1) << QUIVEN_ATTACK_SQLI), 0u) << "the request passes";
    }
}

// The scanners of a finished entry serve the flow's next entries of the
// same list: every attack and request stream byte is as with scanners set
// up for each entry, over query values and form fields (in pieces) that
// match, miss and match only at their end, with the body's, the names' and
// the values' lists in the flow (the last two of two scanners each).
TEST_F(EntryRegexp, ScannersTakenOverFromFinishedEntriesAnswerAsFreshOnes)
{
    // X matches anywhere in a value, while XZ$ can be decided only when the value ends. A scanner
    // taken over with leftover state from an earlier value would show up in either of them.
    const Val field_list = obj({{"LOMENTRY_REGEXPS_LIST", arr({regexp({"X"}, {u(10)}), regexp({"XZ$"}, {u(12)})})}});
    const Val name_list = obj({{"LOMENTRY_REGEXPS_LIST", arr({regexp({"Z"}, {u(11)}), regexp({"^f[0-4]"}, {u(12)})})}});
    const Val body_list = obj({{"LOMENTRY_REGEXPS_LIST", arr({regexp({"X"}, {u(11)})})}});
    // The parameters q0 to q8 are the names that the request loop below puts in the query, so each
    // query value meets the field list.
    Pairs params;
    for (int field = 0; field < 9; field++)
        params.push_back({"q" + std::to_string(field), obj({{"LOMENTRY_REGEXPS", field_list}})});
    Val lom = lom7();
    for (auto &[k, v] : lom.obj)
        if (k == "GETS")
            v = obj({{"LOMENTRY_HASH_PARAMETERS", str_map(std::move(params))}});
        else if (k == "POST")
            v = obj({{"LOMENTRY_REGEXPS", body_list},
                     {"LOMENTRY_TYPES",
                      obj({{"URLENC", obj({{"NAME_DEF", obj({{"LOMENTRY_REGEXPS", name_list}})},
                                            {"VALUE_DEF", obj({{"LOMENTRY_REGEXPS", field_list}})}})}})}});
    // The urlenc and percent modules are needed here because the form fields become entries only
    // once the body is parsed.
    load({lom}, ", \"urlenc\", \"percent\"");
    // Reduces a run to one comparable string: the attack mask, a colon, and the request stream
    // with its times taken out.
    auto run = [&](const RoadRequest &r) {
        quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, le_.env.log);
        EXPECT_NE(flow, nullptr);
        quiven_http_req *req = road_feed(flow, r, [](int rc) { EXPECT_NE(rc, QUIVEN_RC_FAIL); });
        EXPECT_NE(req, nullptr);
        flow->cpu_total = {};
        req->start = 0;
        std::string out = std::to_string(quiven_http_req_aggr_attacks_get(req)) + ":";
        if (quiven_obj_stream *rs = quiven_http_req_to_stream(req); rs != nullptr) {
            size_t n = 0;
            const char *d = quiven_obj_stream_data(rs, &n);
            out += without_times(std::string(d, n));
            quiven_obj_stream_destroy(rs);
        }
        quiven_flow_free(flow);
        return out;
    };
    // The fixed seed gives the same 60 requests in every run, so a failure can be repeated.
    std::mt19937 rng(20261218);
    const std::string alphabet = "aaaaXZb";
    size_t matched = 0;
    for (int request = 0; request < 60; request++) {
        RoadRequest r;
        for (int field = 0; field < 9; field++) {
            std::string v;
            // Lengths run from 0 to 19, so empty values occur too. The length is drawn once,
            // before the loop body draws the characters.
            for (size_t n = rng() % 20; n > 0; n--)
                v += alphabet[rng() % alphabet.size()];
            r.query += "q" + std::to_string(field) + "=" + v + "&";
            // About one name in three gets a trailing Z, for example f3Z, which the name list's Z
            // expression then matches.
            r.body += "f" + std::to_string(field) + (rng() % 3 == 0 ? "Z" : "") + "=" + v + "&";
        }
        SCOPED_TRACE(r.body);
        for (size_t piece : {size_t{1}, size_t{5}, size_t{64}}) {
            r.piece = piece;
            // The switch belongs to the library and not to the flow, so it is set before each run.
            // The reference run without reuse comes first, and reuse is left on at the end.
            quiven_entry_regexp_reuse_set(false);
            const std::string fresh = run(r);
            quiven_entry_regexp_reuse_set(true);
            const std::string reused = run(r);
            // Comparing inside EXPECT_TRUE keeps the two binary streams out of the failure output.
            EXPECT_TRUE(reused == fresh) << "the attacks or request streams differ";
            matched += fresh.find(std::string("\x95\x0c")) != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_GT(matched, 10u) << "values matching at their end";
}

}  // namespace
