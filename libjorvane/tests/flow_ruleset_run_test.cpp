// The run loop on handles with writer-made custom rulesets, in both
// layouts: a first-layout ruleset (one location rule set for every
// request) and an active-set ruleset (the same rule set as the one leaf of
// the condition forest, merged into the flow's active set when the first
// entry is selected).  Requests go through the exported calls; the entry
// check's steps (sessions, credentials and the other node flags, upload
// limit, metrics, key regexps, stamps, disabled types, virtual patch) and
// the required-type test each have rows, and every row runs in both
// layouts.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "main/quiven_attacks.h"
#include "main/quiven_flow_int.h"
#include "main/quiven_run_hooks.h"
#include "quiven_flow_tag.h"
#include "quiven_rules.h"
#include "quiven_sessions.h"
#include "road_request.h"
#include "ts_fixture.h"
#include "ts_scanners.h"
#include "ts_writer.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "tsdb/ts_lom.h"

using namespace tsw;

namespace {

auto *const g_lib_start = &quiven_lib_default_mem;

struct HandleFree {
    jlog *log;
    void operator()(quiven_handle *h) const { quiven_handle_unref(h, log); }
};

// The ruleset file of one location rule set `lom` in a layout, with the
// root members given (expression catalogues).
std::string ruleset_file(uint64_t format, const Val &lom, const Pairs &root_extra = {})
{
    Ruleset rs;
    rs.format = format;
    Pairs root = root_extra;
    if (format < QUIVEN_TS_ACTIVE_SET_VERSION) {
        root.push_back({"LOM", lom});
    } else {
        root.push_back({"LOMS", arr({obj({{"LOM", lom}})})});
        root.push_back({"CONDITIONS_FOREST", obj({{"LEAF_LOM_ID", arr({u(0)})}})});
        root.push_back({"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({})});
    }
    rs.root = obj(root);
    return rs.file();
}

// The general rule database: the tokens union and select and the strict
// stamp 40 (union select) of type sqli.
std::string db_file()
{
    return with_header(1, 2, 31, "HEUR_TOKEN 5 (union)\nHEUR_TOKEN 6 (select)\nHEUR_STAMP 40 0 " +
                                     std::to_string(QUIVEN_ATTACK_SQLI) + " 1:5:6\n");
}

std::string data_of(const quiven_entry *e)
{
    std::string s;
    for (const quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next)
        s.append(c->data, c->len);
    return s;
}

std::string types_of(uint64_t mask)
{
    std::string s;
    for (uint32_t t = 0; t < 64; t++)
        if (mask & (UINT64_C(1) << t))
            s += (s.empty() ? "" : ",") + std::to_string(t);
    return s;
}

// The first entry of the tree (in walk order) of a kind with the data given.
struct Probe {
    uint32_t kind;
    std::string data;
    quiven_entry *found = nullptr;
};

int probe_cb(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t)
{
    auto *p = static_cast<Probe *>(user);
    if (p->found == nullptr && quiven_entry_kind_of(e) == p->kind && data_of(e) == p->data)
        p->found = e;
    return QUIVEN_RC_OK;
}

// What a request left: facts about the probed entry, then about the
// request, space-separated in a fixed order, so that a row names exactly
// what it expects.
//   failed          the entry's failure marks
//   attacks:T,...   attack types on the entry not exempted
//   cred:M          the entry's key-rule mode
//   sensitive       the entry is sensitive
//   stamp-blocked   a stamp match of the entry is blocked
//   monitor:T,...   the request's monitoring mask
//   session:R       the flow's session identifier is complete for rule R
//   flagged:D       the first rate-limit point holds D
//   addr:N          the request took N client address bytes
//   has_credentials the flow tag is set
std::string facts_of(quiven_flow *flow, quiven_http_req *req, const quiven_entry *e)
{
    std::vector<std::string> f;
    if (e == nullptr)
        return "no such entry";
    if (e->state & QUIVEN_ES_FAILED)
        f.push_back("failed");
    if (uint64_t a = quiven_gattack_entry_unblocked_mask(e, false); a != 0)
        f.push_back("attacks:" + types_of(a));
    if (uint32_t m = (e->marks & QUIVEN_EM_KEY_RULE) >> QUIVEN_EM_KEY_RULE_SHIFT; m != 0)
        f.push_back("cred:" + std::to_string(m));
    if (quiven_entry_sensitive(e))
        f.push_back("sensitive");
    for (uint32_t i = 0; i < e->metrics.stamp_count; i++)
        if (e->metrics.stamps[i].offset & QUIVEN_STAMP_MATCH_BLOCKED) {
            f.push_back("stamp-blocked");
            break;
        }
    if (uint64_t m = quiven_http_req_attack_monitoring_mask_get(req); m != 0)
        f.push_back("monitor:" + types_of(m));
    quiven_session_id sid{};
    if (quiven_flow_get_session(flow, &sid) == QUIVEN_RC_OK)
        f.push_back("session:" + std::to_string(sid.rule_id));
    if (const quiven_entry *r = quiven_rate_limit_sids_first(flow); r != nullptr)
        f.push_back("flagged:" + data_of(r));
    if (req->rem_addr_bytes.len != 0)
        f.push_back("addr:" + std::to_string(req->rem_addr_bytes.len));
    const quiven_str tag{15, const_cast<char *>("has_credentials")};
    if (quiven_flow_tag_exists(flow, &tag))
        f.push_back("has_credentials");
    std::string s;
    for (const std::string &x : f)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

class RulesetRun : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override { ASSERT_NE(g_lib_start(), nullptr); }

    // A handle over the rule set `lom` in the layout of the test.
    void open(const Val &lom, const Pairs &root_extra = {})
    {
        handle_.reset();
        const std::string path = dir_.write("rules.lom", ruleset_file(GetParam(), lom, root_extra));
        const std::string db = dir_.write("q.db", db_file());
        ConfPtr c = conf_of("modules_mask = [\"__db__\", \"token\", \"__ts__\", \"urlenc\", \"percent\"];\n"
                            "shm = { fname = \"" + dir_.path + "/rules.shm\"; write = true; };\n"
                            "files = { db = \"" + db + "\"; lom = \"" + path + "\"; };");
        handle_.reset(quiven_handle_alloc(c.get(), 0, le_.env.log));
        ASSERT_NE(handle_, nullptr) << quiven_get_last_error_message();
        before_ = quiven_handle_mem_allocated(handle_.get());
    }

    // One request through the run loop and the commit: the facts of the
    // probed entry and the request.
    std::string run(const RoadRequest &r, const Probe &probe)
    {
        quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, le_.env.log);
        EXPECT_NE(flow, nullptr);
        if (flow == nullptr)
            return "no flow";
        EXPECT_EQ((flow->mode & QUIVEN_FM_ACTIVE_SET) != 0, GetParam() >= QUIVEN_TS_ACTIVE_SET_VERSION);
        quiven_http_req *req = road_feed(flow, r, [](int rc) {
            EXPECT_NE(rc, QUIVEN_RC_FAIL) << quiven_get_last_error_message();
        });
        EXPECT_NE(req, nullptr);
        Probe p = probe;
        quiven_entry_visitor v{};
        v.entry_cb = probe_cb;
        v.flags = QUIVEN_VISIT_ENTER;
        EXPECT_EQ(quiven_entry_traverse(quiven_http_req_entry(req), &v, &p, &flow->env), QUIVEN_RC_OK);
        std::string facts = facts_of(flow, req, p.found);
        quiven_flow_free(flow);
        EXPECT_EQ(quiven_handle_mem_allocated(handle_.get()), before_) << "a flow left memory charged";
        return facts;
    }

    ScratchDir dir_{"flow_ruleset_run_test"};
    LoggedEnv le_;
    std::unique_ptr<quiven_handle, HandleFree> handle_{nullptr, HandleFree{le_.env.log}};
    uint64_t before_ = 0;
};

// The query's rule entry: its named parameters and its default value.
Val gets(Pairs params, Pairs value_def = {}, Pairs name_def = {})
{
    Pairs g;
    if (!params.empty())
        g.push_back({"LOMENTRY_HASH_PARAMETERS", str_map(std::move(params))});
    if (!value_def.empty())
        g.push_back({"VALUE_DEF", obj(std::move(value_def))});
    if (!name_def.empty())
        g.push_back({"NAME_DEF", obj(std::move(name_def))});
    return obj(std::move(g));
}

Val sid_conf(uint64_t rule, uint64_t part, uint64_t last)
{
    return obj({{"SID_RULE_ID", u(rule)}, {"SID_POINT_INDEX", u(part)}, {"SID_POINT_INDEX_MAX", u(last)}});
}

Val upload(uint64_t limit, const char *mode)
{
    return obj({{"FILE_UPLOAD_SIZE_LIMIT", u(limit)}, {"FILE_UPLOAD_SIZE_LIMIT_MODE", str(mode)}});
}

// The key regexps of a rule set: credential-stuffing expressions, each
// anchored to the whole key name, with their catalogue.
struct KeyRegexp {
    std::string pattern;
    uint64_t mode;
};
Pairs key_regexp_catalogue(const std::vector<KeyRegexp> &rx)
{
    std::vector<NumMember> cat;
    for (uint64_t i = 0; i < rx.size(); i++)
        cat.push_back({i + 1, obj({{"P_REGEXP_SOURCE", str(rx[i].pattern)}, {"CRED_STUFF_TYPE", u(rx[i].mode)}})});
    return {{"LOM_REGEXP_INFOS", num_map(cat)}};
}
Val key_regexps(const std::vector<KeyRegexp> &rx)
{
    std::vector<Val> items;
    for (uint64_t i = 0; i < rx.size(); i++)
        items.push_back(obj({{"P_REGEXP_DATA", bin(packed({rx[i].pattern}))},
                             {"REGEXP_ID", u(i + 1)},
                             {"CRED_STUFF_TYPE", u(rx[i].mode)}}));
    return arr(items);
}

const uint32_t kValue = QUIVEN_KIND_VALUE;
const uint32_t kKey = QUIVEN_KIND_KEY;
const std::string kSqli = std::to_string(QUIVEN_ATTACK_SQLI);
const std::string kVpatch = std::to_string(QUIVEN_ATTACK_VPATCH);
const std::string kUpload = std::to_string(QUIVEN_ATTACK_FILE_UPLOAD);

struct CheckRow {
    const char *name;
    Pairs lom;                       // members of the rule set (lom7 otherwise)
    std::vector<KeyRegexp> key_rx;   // the rule set's key regexps
    RoadRequest request;
    Probe probe;
    std::string facts;  // facts_of the probed entry and the request
};

TEST_P(RulesetRun, EntryCheckSteps)
{
    const std::string stamp = "1+union+select";
    const CheckRow rows[] = {
        {"no rule for the entry", {}, {}, {"a=x"}, {kValue, "x"}, ""},
        // sessions: two parts of rule 41 from two query values
        {"sessions: both parts", {{"GETS", gets({{"sid", obj({{"SID_CONF", arr({sid_conf(41, 0, 1)})}})},
                                                 {"uid", obj({{"SID_CONF", arr({sid_conf(41, 1, 1)})}})}})}},
         {}, {"sid=abc&uid=7"}, {kValue, "abc"}, "session:41"},
        {"sessions: one part of two", {{"GETS", gets({{"sid", obj({{"SID_CONF", arr({sid_conf(41, 0, 1)})}})}})}},
         {}, {"sid=abc&uid=7"}, {kValue, "abc"}, ""},
        {"sessions: one value in two rules",
         {{"GETS", gets({{"sid", obj({{"SID_CONF", arr({sid_conf(41, 0, 1), sid_conf(7, 0, 0)})}})}})}},
         {}, {"sid=abc"}, {kValue, "abc"}, "session:7"},
        // node flags
        {"credentials", {{"GETS", gets({{"password", obj({{"CRED_STUFF_TYPE", u(2)}})}})}}, {},
         {"password=secret"}, {kValue, "secret"}, "cred:2 sensitive has_credentials"},
        {"sensitive point", {{"GETS", gets({{"card", obj({{"SEC_APPLY", raw("\xc3")}})}})}}, {},
         {"card=4111"}, {kValue, "4111"}, "sensitive"},
        {"client address", {{"HEADERS", obj({{"LOMENTRY_HASH_PARAMETERS",
                                              str_map({{"X-REAL-IP", obj({{"IS_REAL_IP", raw("\xc3")}})}})}})}},
         {}, {"", {{"X-Real-IP", "10.1.2.3"}}}, {kValue, "10.1.2.3"}, "addr:4"},
        {"client address over 45 bytes",
         {{"HEADERS", obj({{"LOMENTRY_HASH_PARAMETERS",
                            str_map({{"X-REAL-IP", obj({{"IS_REAL_IP", raw("\xc3")}})}})}})}},
         {}, {"", {{"X-Real-IP", "1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8"}}},
         {kValue, "1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8"}, ""},
        {"rate-limit point flagged",
         {{"GETS", gets({{"user", obj({{"RATE_LIMIT_SID_POINT", obj({{"RATE_LIMIT_RATE", u(5)}})}})}})}}, {},
         {"user=bob&x=1"}, {kValue, "bob"}, "flagged:bob"},
        // upload limit of the body's rule entry
        {"upload over the limit", {{"POST", obj({{"FILE_UPLOAD_POLICY", upload(3, "block")}})}}, {},
         {"", {}, "a=1234"}, {kValue, "a=1234"}, "failed attacks:" + kUpload},
        {"upload over the limit, monitoring", {{"POST", obj({{"FILE_UPLOAD_POLICY", upload(3, "monitoring")}})}},
         {}, {"", {}, "a=1234"}, {kValue, "a=1234"}, "failed attacks:" + kUpload + " monitor:" + kUpload},
        {"upload within the limit", {{"POST", obj({{"FILE_UPLOAD_POLICY", upload(64, "block")}})}}, {},
         {"", {}, "a=1234"}, {kValue, "a=1234"}, ""},
        {"upload off", {{"POST", obj({{"FILE_UPLOAD_POLICY", upload(3, "off")}})}}, {},
         {"", {}, "a=1234"}, {kValue, "a=1234"}, ""},
        // metrics
        {"metrics: final mask must equal the expected",
         {{"GETS", gets({}, {{"MASKMASK", u(3)}, {"MASKRESULT", u(1)}})}}, {}, {"a=x"}, {kValue, "x"}, "failed"},
        {"metrics: mask outside the metric mask passes",
         {{"GETS", gets({}, {{"MASKMASK", u(0)}, {"MASKRESULT", u(0)}})}}, {}, {"a=x"}, {kValue, "x"}, ""},
        {"metrics: longer than the maximum", {{"GETS", gets({}, {{"MAX_LENGTH", u(2)}})}}, {}, {"a=xyz"},
         {kValue, "xyz"}, "failed"},
        {"metrics: at the maximum length", {{"GETS", gets({}, {{"MAX_LENGTH", u(3)}})}}, {}, {"a=xyz"},
         {kValue, "xyz"}, ""},
        {"metrics: shorter than the minimum", {{"GETS", gets({}, {{"MIN_LENGTH", u(4)}})}}, {}, {"a=xyz"},
         {kValue, "xyz"}, "failed"},
        {"metrics: distance below the minimum",
         {{"GETS", gets({}, {{"MIN_HEURDISTANCE", raw(std::string("\xcb\x3f\xe0\0\0\0\0\0\0", 9))}})}}, {},
         {"a=x"}, {kValue, "x"}, "failed"},
        {"metrics: distance at the maximum passes",
         {{"GETS", gets({}, {{"MAX_HEURDISTANCE", raw(std::string("\xcb\0\0\0\0\0\0\0\0", 9))}})}}, {},
         {"a=x"}, {kValue, "x"}, ""},
        // key regexps (the rule set's credential-stuffing expressions)
        {"key regexp gives its mode to the values", {}, {{"^pass(word)?$", 2}}, {"password=secret&user=bob"},
         {kValue, "secret"}, "cred:2 sensitive has_credentials"},
        {"key regexp leaves other keys' values", {}, {{"^pass(word)?$", 2}}, {"password=secret&user=bob"},
         {kValue, "bob"}, "has_credentials"},
        {"key regexps: every match applies", {}, {{"^us[a-z]*$", 1}, {"^user$", 0}}, {"user=bob"}, {kValue, "bob"},
         "sensitive has_credentials"},
        {"key regexps: mode 2 stays", {}, {{"^us[a-z]*$", 2}, {"^user$", 0}}, {"user=bob"},
         {kValue, "bob"}, "cred:2 sensitive has_credentials"},
        {"key regexps: no match", {}, {{"^pass(word)?$", 2}}, {"user=bob"}, {kValue, "bob"}, ""},
        {"key with a rule: its length failure is reset", {{"GETS", gets({}, {}, {{"MAX_LENGTH", u(1)}})}},
         {{"^pass(word)?$", 1}}, {"password=secret"}, {kKey, "password"}, "has_credentials"},
        {"key with a rule, no key regexps", {{"GETS", gets({}, {}, {{"MAX_LENGTH", u(1)}})}}, {},
         {"password=secret"}, {kKey, "password"}, ""},
        // stamps: the token module's stamp 40 on the value
        {"stamp attack without exemption", {}, {}, {"id=" + stamp}, {kValue, "1 union select"}, "failed attacks:" + kSqli},
        {"stamps exempt the attack",
         {{"GETS", gets({}, {{"DISABLED_STAMPS", obj({{"STAMPS_LIST", arr({u(2), arr({u(39), u(41)})})}})}})}},
         {}, {"id=" + stamp}, {kValue, "1 union select"}, "stamp-blocked"},
        {"stamps outside the list", {{"GETS", gets({}, {{"DISABLED_STAMPS", obj({{"STAMPS_LIST", arr({u(2)})}})}})}},
         {}, {"id=" + stamp}, {kValue, "1 union select"}, "failed attacks:" + kSqli},
        // disabled attack types
        {"disabled types", {{"GETS", gets({}, {{"DISABLED_MASK", u(UINT64_C(1) << QUIVEN_ATTACK_SQLI)}})}}, {},
         {"id=" + stamp}, {kValue, "1 union select"}, ""},
        {"disabled types of another type",
         {{"GETS", gets({}, {{"DISABLED_MASK", u(UINT64_C(1) << QUIVEN_ATTACK_XSS)}})}}, {}, {"id=" + stamp},
         {kValue, "1 union select"}, "failed attacks:" + kSqli},
        // required parser types (the test after the entry left the pending list)
        {"required type parsed",
         {{"POST", obj({{"LOMENTRY_TYPES", obj({{"URLENC", obj({{"TYPE_REQUIRED", raw("\xc3")}})}})}})}}, {},
         {"", {}, "a=1"}, {kValue, "a=1"}, ""},
        {"required type missing",
         {{"POST", obj({{"LOMENTRY_TYPES", obj({{"JSON_DOC", obj({{"TYPE_REQUIRED", raw("\xc3")}})}})}})}}, {},
         {"", {}, "a=1"}, {kValue, "a=1"}, "failed"},
        // virtual patch
        {"virtual patch always", {{"GETS", gets({}, {{"VPATCH_MODE", u(1)}})}}, {}, {"a=x"}, {kValue, "x"},
         "failed attacks:" + kVpatch},
        {"virtual patch by mask, no attack",
         {{"GETS", gets({}, {{"VPATCH_MODE", u(2)}, {"VPATCH_MASK", u(UINT64_C(1) << QUIVEN_ATTACK_SQLI)}})}}, {},
         {"a=x"}, {kValue, "x"}, ""},
        {"virtual patch by mask, with the attack",
         {{"GETS", gets({}, {{"VPATCH_MODE", u(2)}, {"VPATCH_MASK", u(UINT64_C(1) << QUIVEN_ATTACK_SQLI)}})}}, {},
         {"id=" + stamp}, {kValue, "1 union select"}, "failed attacks:" + kSqli + "," + kVpatch},
    };
    for (const CheckRow &row : rows) {
        SCOPED_TRACE(row.name);
        Val lom = lom7_with(row.lom);
        Pairs root;
        if (!row.key_rx.empty()) {
            lom.obj.push_back({"CRED_STUFF_CONFIG", key_regexps(row.key_rx)});
            root = key_regexp_catalogue(row.key_rx);
        }
        open(lom, root);
        if (!handle_)
            continue;
        EXPECT_EQ(run(row.request, row.probe), row.facts);
    }
}

// A form body cut at every piece size: the key regexp still finds the
// whole key and gives its mode to the value, and nothing else.
TEST_P(RulesetRun, KeyRegexpsOverABodyCutAnywhere)
{
    const std::vector<KeyRegexp> rx{{"^pass(word)?$", 2}};
    Val lom = lom7();
    lom.obj.push_back({"CRED_STUFF_CONFIG", key_regexps(rx)});
    open(lom, key_regexp_catalogue(rx));
    const std::string body = "passport=1&password=secret&pass=2";
    for (size_t piece = 1; piece <= body.size(); piece++) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(run({"", {}, body, piece}, {kValue, "secret"}), "cred:2 sensitive has_credentials");
        EXPECT_EQ(run({"", {}, body, piece}, {kValue, "1"}), "has_credentials");
        EXPECT_EQ(run({"", {}, body, piece}, {kValue, "2"}), "cred:2 sensitive has_credentials");
    }
}

// The body's rule entry bounds its length; the active set's merged entry
// and the first layout's rule entry give the same verdict.
TEST_P(RulesetRun, TheBodyIsCheckedAgainstItsRuleEntry)
{
    open(lom7_with({{"POST", obj({{"MAX_LENGTH", u(10)}})}}));
    EXPECT_EQ(run({"", {}, "a=1&b=2"}, {kValue, "a=1&b=2"}), "");
    EXPECT_EQ(run({"", {}, "a=1&b=2&c=3&d=4"}, {kValue, "a=1&b=2&c=3&d=4"}), "failed");
}

// The web-server module reads the response-header instructions of the
// flow's rule set through the exported calls once the request has run.
TEST_P(RulesetRun, ResponseHeaderInstructionsThroughTheExportedCalls)
{
    const Val list = arr({obj({{"HEADER_NAME", str("X-Rule")}, {"HEADER_VALUE", str("on")}}),
                          obj({{"HEADER_NAME", str("Server")}})});
    open(lom7_with({{"RESPONSE_HEADERS", obj({{"HEADERS_LIST", list}})}}));
    ASSERT_NE(handle_, nullptr);
    quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, le_.env.log);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(quiven_flow_response_headers_get(flow), nullptr) << "no rule set selected yet";
    EXPECT_NE(road_feed(flow, {"a=1"}, [](int rc) { EXPECT_NE(rc, QUIVEN_RC_FAIL); }), nullptr);
    const void *hs = quiven_flow_response_headers_get(flow);
    ASSERT_NE(hs, nullptr);
    auto text = [](const uint64_t *s) {
        return s == nullptr ? std::string("(null)") : std::string(reinterpret_cast<const char *>(s + 1), *s);
    };
    std::string got;
    for (uint32_t i = 0; i < quiven_ts_headers_size(flow, hs); i++) {
        const void *h = quiven_ts_header_get(flow, hs, i);
        got += std::to_string(quiven_ts_header_action(flow, h)) + " " + text(quiven_ts_header_name(flow, h)) + " " +
               text(quiven_ts_header_name_locase(flow, h)) + " " + text(quiven_ts_header_value(flow, h)) + "\n";
    }
    EXPECT_EQ(got, "2 X-Rule x-rule on\n0 Server server (null)\n");
    quiven_flow_free(flow);
}

// The engine's questions to the selected rules, asked of the table of the
// flow's layout: both layouts answer alike from the same rule set, and say
// nothing (or the defaults) before a rule set is selected.
TEST_P(RulesetRun, TheRuleReaderOfEachLayoutAnswersAlike)
{
    open(lom7_with({{"DATA_SIZE_LIMIT", u(1000)},
                    {"TIME_OVERLIMIT", obj({{"TIME_OVERLIMIT_OTIME", u(2500)},
                                            {"TIME_OVERLIMIT_RESET_FLAG", raw("\xc2")},
                                            {"TIME_OVERLIMIT_ATTACK_FLAG", raw("\xc3")}})},
                    {"TIME_OVERLIMIT_RESET", raw("\xc3")},
                    {"RESPONSE_HEADERS", obj({{"HEADERS_LIST", arr({obj({{"HEADER_NAME", str("X-A")}})})}})},
                    {"TAGS", obj({{"team", str("edge")}})},
                    {"FILE_UPLOAD_POLICY", obj({{"FILE_UPLOAD_SIZE_LIMIT", u(10)},
                                                {"FILE_UPLOAD_SIZE_LIMIT_MODE", str("block")}})},
                    {"RESPONSE_CONDS", obj({{"RESPONSE_CONDS_ENABLE_PARSERS", raw("\xc3")},
                                            {"RESPONSE_CONDS_LIMIT_DEPTH", u(5)}})},
                    {"RESP_HEADERS", obj({{"LOMENTRY_HASH_PARAMETERS",
                                           str_map({{"X-ID", obj({{"RESPONSE_POINT_TYPE", str("plain")}})}})}})},
                    {"HTML_RESP_MAX_NVALUES_PER_KEY", u(4)},
                    {"DISABLED_RESPONSE_STAMPS", obj({{"STAMPS_LIST", arr({u(7), u(9)})}})}}));
    ASSERT_NE(handle_, nullptr);
    struct Question {
        const char *name;
        std::string (*ask)(const quiven_rule_reader &rules, const quiven_selected_rules &sel, quiven_flow *flow);
    };
    const Question questions[] = {
        {"time limit",
         [](const quiven_rule_reader &rules, const quiven_selected_rules &sel, quiven_flow *) {
             const quiven_ts_time_limit *t = rules.time_limit(sel);
             return t != nullptr ? std::to_string(t->sec) + "s " + std::to_string(t->nsec) + "ns" : "none";
         }},
        {"quiet overlimit",
         [](const quiven_rule_reader &rules, const quiven_selected_rules &sel, quiven_flow *) {
             return std::string(rules.quiet_overlimit(sel) ? "quiet" : "reported");
         }},
        {"response headers",
         [](const quiven_rule_reader &rules, const quiven_selected_rules &sel, quiven_flow *f) {
             const void *hs = rules.response_headers(sel, &f->env);
             return hs != nullptr ? std::to_string(quiven_ts_headers_size(f, hs)) : "none";
         }},
        {"value-size limit",
         [](const quiven_rule_reader &rules, const quiven_selected_rules &sel, quiven_flow *) {
             return std::to_string(rules.value_size_limit(sel));
         }},
        {"tags",
         [](const quiven_rule_reader &rules, const quiven_selected_rules &sel, quiven_flow *) {
             std::string got;
             rules.tags_foreach(
                 sel,
                 [](const quiven_str *k, const quiven_str *v, uint32_t, void *user) {
                     *static_cast<std::string *>(user) += std::string(k->data, k->len) + "=" +
                                                          std::string(v->data, v->len) + ";";
                     return 0;
                 },
                 &got);
             return got;
         }},
        {"upload",
         [](const quiven_rule_reader &rules, const quiven_selected_rules &sel, quiven_flow *) {
             quiven_upload_limit lim{};
             return rules.upload(sel, &lim) ? std::to_string(lim.size_limit) + " mode " + std::to_string(lim.mode)
                                            : std::string("none");
         }},
        {"response conditions",
         [](const quiven_rule_reader &rules, const quiven_selected_rules &sel, quiven_flow *) {
             quiven_ts_response_conds rc{};
             rules.response_conds(sel, &rc);
             return "parsers " + std::to_string(rc.enable_parsers) + " depth " + std::to_string(rc.nesting_limit);
         }},
        {"full-response settings",
         [](const quiven_rule_reader &rules, const quiven_selected_rules &sel, quiven_flow *) {
             quiven_rspfull_settings scratch{};
             const quiven_rspfull_settings *rs = rules.rspfull_settings(sel, &scratch);
             return rs != nullptr ? "analysis " + std::to_string(rs->resp_analysis) + " depth " +
                                        std::to_string(rs->parser_depth)
                                  : std::string("none");
         }},
        {"response parts with rules",
         [](const quiven_rule_reader &rules, const quiven_selected_rules &sel, quiven_flow *) {
             return std::string(rules.response_part_has_rules(sel, QUIVEN_PART_RSP_HEADERS) ? "headers" : "-") +
                    (rules.response_part_has_rules(sel, QUIVEN_PART_RSP_BODY) ? " body" : " -");
         }},
        {"HTML values per name",
         [](const quiven_rule_reader &rules, const quiven_selected_rules &sel, quiven_flow *) {
             return std::to_string(rules.html_max_values(sel));
         }},
        {"disabled response stamps",
         [](const quiven_rule_reader &rules, const quiven_selected_rules &sel, quiven_flow *) {
             const quiven_ts_stamps *st = rules.response_disabled_stamps(sel);
             if (st == nullptr)
                 return std::string("none");
             std::string got;
             for (int32_t id : {7, 8, 9})
                 got += quiven_ts_stamps_contains(st, id) ? std::to_string(id) : "-";
             return got;
         }},
    };
    // What every question answers before a request and once the rule set
    // is selected; both layouts are held to the same line.
    const std::vector<std::string> before{"none", "reported", "none", "-1", "", "none", "parsers 0 depth 65535",
                                          "analysis 0 depth 65535", "- -", "0", "none"};
    const std::vector<std::string> after{"2s 500000000ns", "quiet", "1", "1000", "team=\xa4" "edge;", "10 mode 3",
                                         "parsers 1 depth 5", "analysis 1 depth 5", "headers -", "4", "7-9"};
    ASSERT_EQ(before.size(), std::size(questions));
    ASSERT_EQ(after.size(), std::size(questions));
    quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, le_.env.log);
    ASSERT_NE(flow, nullptr);
    auto ask_all = [&](const std::vector<std::string> &want, const char *when) {
        const quiven_rule_reader &rules = quiven_flow_rules(flow);
        const quiven_selected_rules sel = quiven_flow_selected_rules(flow);
        for (size_t q = 0; q < std::size(questions); q++)
            EXPECT_EQ(questions[q].ask(rules, sel, flow), want[q]) << questions[q].name << ", " << when;
    };
    ask_all(before, "before a request");
    quiven_http_req *req = road_feed(flow, {"a=1"}, [](int rc) { EXPECT_NE(rc, QUIVEN_RC_FAIL); });
    ASSERT_NE(req, nullptr);
    ask_all(after, "with the rule set selected");
    quiven_flow_free(flow);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RulesetRun, ::testing::Values(uint64_t{69}, uint64_t{71}),
                         [](const ::testing::TestParamInfo<uint64_t> &i) {
                             return i.param < QUIVEN_TS_ACTIVE_SET_VERSION ? std::string("FirstLayout")
                                                                           : std::string("ActiveSet");
                         });

}  // namespace
