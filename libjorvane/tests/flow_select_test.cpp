// Rule selection through the run loop, on handles with writer-made custom
// rulesets, with requests fed in the web-server module's order (request
// line, URI, path and query, headers, body) through the exported calls.
//
// Active-set layout: the rule sets of every satisfied node of the
// condition forest, at any depth, reach the flow's active set (their tags,
// the applied-rule and evaluated-selector statistics).
//
// First layout: a selector on a value that a part's scan makes (the
// action name and extension of the path's last segment, a query argument,
// a body argument) waits for that scan, so that it can match; the way it
// takes does not depend on where the body is cut.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "body_pieces.h"
#include "log_capture.h"
#include "main/quiven_flow_int.h"
#include "quiven_flow_tag.h"
#include "quiven_marsh.h"
#include "road_request.h"
#include "ts_fixture.h"
#include "ts_writer.h"

using namespace tsw;

namespace {

auto *const g_lib_start = &quiven_lib_default_mem;

// The tag's value, or "-" when it is absent.
std::string tag_of(quiven_flow *flow, const std::string &name)
{
    const quiven_str key{name.size(), const_cast<char *>(name.data())};
    quiven_str v{};
    if (quiven_flow_tag_get(flow, &key, &v, nullptr) != QUIVEN_RC_OK)
        return "-";
    return std::string(v.data, v.len);
}

// A short string as MessagePack holds it (fixstr).
std::string fixstr(const std::string &s)
{
    return static_cast<char>(0xa0 + s.size()) + s;
}

// A MessagePack array of small unsigned numbers, as the statistics tags
// hold them.
std::string small_uints(std::vector<uint8_t> v)
{
    std::string s(1, static_cast<char>(0x90 + v.size()));
    for (uint8_t x : v)
        s += static_cast<char>(x);
    return s;
}

class FlowSelect : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(g_lib_start(), nullptr); }

    void open(const Ruleset &rs)
    {
        handle_.reset();
        const std::string path = dir_.write("rules.lom", rs.file());
        ConfPtr c = conf_of("modules_mask = [\"__ts__\", \"urlenc\", \"path\", \"action\"];\n"
                            "shm = { fname = \"" + dir_.path + "/rules.shm\"; write = true; };\n"
                            "files = { lom = \"" + path + "\"; };");
        handle_.reset(quiven_handle_alloc(c.get(), 0, le_.env.log));
        ASSERT_NE(handle_, nullptr) << quiven_get_last_error_message();
        before_ = quiven_handle_mem_allocated(handle_.get());
    }

    // One request through the run loop and the commit; `read` looks at the
    // flow afterwards.
    template <typename Read>
    auto run(const RoadRequest &r, Read read)
    {
        quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, le_.env.log);
        EXPECT_NE(flow, nullptr);
        quiven_http_req *req = road_feed(flow, r, [](int rc) {
            EXPECT_NE(rc, QUIVEN_RC_FAIL) << quiven_get_last_error_message();
        });
        EXPECT_NE(req, nullptr);
        auto got = read(flow);
        quiven_flow_free(flow);
        EXPECT_EQ(quiven_handle_mem_allocated(handle_.get()), before_) << "a flow left memory charged";
        return got;
    }

    ScratchDir dir_{"flow_select_test"};
    LoggedEnv le_;
    HandlePtr handle_{nullptr, HandleFree{le_.env.log}};
    uint64_t before_ = 0;
};

// ---- active-set layout: nested rule sets --------------------------------------------------

// Rule set n carries the tag "rs<n>".
Val tagged_rule_set(uint64_t n)
{
    return obj({{"LOM", lom7_with({{"TAGS", obj({{"rs" + std::to_string(n), str("on")}})}})}});
}

// Leaves and branches of a condition forest.
Val leaf(uint64_t rule, Pairs rest = {})
{
    rest.insert(rest.begin(), {"LEAF_LOM_ID", arr({u(rule)})});
    return obj(std::move(rest));
}
Pairs when(uint64_t condition, Pairs rest)
{
    rest.insert(rest.begin(), {"CONDITION_ID", arr({u(condition)})});
    return rest;
}
Member all(std::vector<Val> children)
{
    return {"TRAVERSE_ALL", arr(std::move(children))};
}
Member first_of(std::vector<Val> children)
{
    return {"TRAVERSE_SATISFIED", arr(std::move(children))};
}

TEST_F(FlowSelect, EverySatisfiedNodeOfTheForestAppliesItsRuleSet)
{
    // Selector 0 on the method: GET meets condition 0, POST condition 1.
    const Val method = obj({{"SELECTOR", obj({{"SELECTOR_TYPE", key("METHOD")},
                                              {"SELECTOR_HASH_STORE",
                                               obj({{"SELECTOR_HASH_VALUES",
                                                     str_map({{"GET", obj({{"CONDITION_ID", u(0)}})},
                                                              {"POST", obj({{"CONDITION_ID", u(1)}})}})}})}})}});
    struct Row {
        const char *name;
        Val forest;
        std::string rule_sets;       // the tags rs<n> present
        std::vector<uint8_t> loms;  // "stats.loms"
        bool asks_method;           // a condition on the way runs the selector
    };
    const Row rows[] = {
        {"root only", leaf(0), "rs0", {0}, false},
        {"depth 1: a met child", leaf(0, {all({obj(when(0, {{"LEAF_LOM_ID", arr({u(1)})}}))})}), "rs0 rs1", {0, 1},
         true},
        {"depth 1: an unmet child", leaf(0, {all({obj(when(1, {{"LEAF_LOM_ID", arr({u(1)})}}))})}), "rs0", {0},
         true},
        {"depth 1: children without conditions", leaf(0, {all({leaf(1), leaf(2)})}), "rs0 rs1 rs2", {0, 1, 2},
         false},
        {"depth 2", leaf(0, {all({obj(when(0, {{"LEAF_LOM_ID", arr({u(1)})}, all({leaf(2)})}))})}),
         "rs0 rs1 rs2", {0, 1, 2}, true},
        {"depth 2 under an unmet branch",
         leaf(0, {all({obj(when(1, {{"LEAF_LOM_ID", arr({u(1)})}, all({leaf(2)})})), leaf(3)})}), "rs0 rs3", {0, 3},
         true},
        {"depth 3", leaf(0, {all({obj({all({obj(when(0, {all({leaf(3)})}))})})})}), "rs0 rs3", {0, 3}, true},
        {"the first satisfied child only",
         leaf(0, {first_of({obj(when(1, {{"LEAF_LOM_ID", arr({u(1)})}})), leaf(2), leaf(3)})}), "rs0 rs2", {0, 2},
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Ruleset rs;
        rs.format = 71;
        rs.root = obj({{"SELECTORS", arr({method})},
                       {"LOMS", arr({tagged_rule_set(0), tagged_rule_set(1), tagged_rule_set(2),
                                     tagged_rule_set(3)})},
                       {"CONDITIONS_FOREST", row.forest},
                       {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({u(0), u(0)})}});
        open(rs);
        if (!handle_)
            continue;
        struct Got {
            std::string rule_sets, loms, selectors;
        };
        const Got got = run(RoadRequest{"a=1", {}, {}, 0, "/", "GET"}, [](quiven_flow *flow) {
            Got g;
            for (int n = 0; n < 4; n++)
                if (tag_of(flow, "rs" + std::to_string(n)) != "-")
                    g.rule_sets += (g.rule_sets.empty() ? "rs" : " rs") + std::to_string(n);
            EXPECT_EQ(quiven_flow_gen_stat_tags(flow), QUIVEN_RC_OK);
            g.loms = tag_of(flow, "stats.loms");
            g.selectors = tag_of(flow, "stats.selectors");
            return g;
        });
        EXPECT_EQ(got.rule_sets, row.rule_sets);
        EXPECT_EQ(got.loms, small_uints(row.loms));
        EXPECT_EQ(got.selectors, small_uints(row.asks_method ? std::vector<uint8_t>{0} : std::vector<uint8_t>{}));
    }
}

// ---- first layout: selectors on values a scan makes -------------------------------------

// A rule set that names the way the selector took in its tag "way".
Val way(const char *name)
{
    return obj({{"LOM", lom7_with({{"TAGS", obj({{"way", str(name)}})}})}});
}

// A format-69 ruleset whose root is one selector of `kind` (with the
// parameter name given, if any) over the values given, with a default and
// an absent way.
Ruleset first_layout_selector(const char *kind, const char *param, std::vector<std::string> values)
{
    Pairs hash;
    for (const std::string &v : values)
        hash.push_back({v, way("match")});
    Pairs sel{{"SELECTOR_TYPE", key(kind)}};
    if (param != nullptr)
        sel.push_back({"SELECTOR_PARAMETER_NAME", str(param)});
    sel.push_back({"SELECTOR_HASH_STORE", obj({{"SELECTOR_HASH_VALUES", str_map(hash)}})});
    sel.push_back({"ABSENT", way("absent")});
    sel.push_back({"LOM", lom7_with({{"TAGS", obj({{"way", str("default")}})}})});
    Ruleset rs;
    rs.format = 69;
    rs.root = obj({{"SELECTOR", obj(sel)}});
    return rs;
}

TEST_F(FlowSelect, SelectorsOnScannedValuesWaitForTheScan)
{
    struct Row {
        const char *name;
        Ruleset rs;
        RoadRequest request;
        const char *way;  // the tag's value, quoted as stored
    };
    const std::vector<Row> rows = {
        {"action name", first_layout_selector("ACTION_NAME", nullptr, {"view"}),
         {"", {}, {}, 0, "/shop/view.php", "GET"}, "match"},
        {"action name, another", first_layout_selector("ACTION_NAME", nullptr, {"list"}),
         {"", {}, {}, 0, "/shop/view.php", "GET"}, "default"},
        {"action extension", first_layout_selector("ACTION_EXT", nullptr, {"php"}),
         {"", {}, {}, 0, "/shop/view.php", "GET"}, "match"},
        {"action extension, with a query", first_layout_selector("ACTION_EXT", nullptr, {"php"}),
         {"id=5", {}, {}, 0, "/shop/view.php", "GET"}, "match"},
        {"query argument", first_layout_selector("GET", "id", {"5"}), {"id=5", {}, {}, 0, "/shop/view.php", "GET"},
         "match"},
        {"query argument among others", first_layout_selector("GET", "id", {"5"}),
         {"a=1&id=5&b=2", {}, {}, 0, "/x", "GET"}, "match"},
        {"query argument, another value", first_layout_selector("GET", "id", {"5"}),
         {"id=6", {}, {}, 0, "/x", "GET"}, "default"},
        {"query argument absent", first_layout_selector("GET", "id", {"5"}), {"a=1", {}, {}, 0, "/x", "GET"},
         "absent"},
        {"body argument", first_layout_selector("POST", "p", {"7"}), {"", {}, "p=7", 0, "/x", "POST"}, "match"},
        {"body argument among others", first_layout_selector("POST", "p", {"7"}),
         {"q=1", {}, "a=1&p=7&b=22", 0, "/x", "POST"}, "match"},
        {"body argument, another value", first_layout_selector("POST", "p", {"7"}),
         {"", {}, "p=8", 0, "/x", "POST"}, "default"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        open(row.rs);
        if (!handle_)
            continue;
        // A body in every piece size: the same way.
        const size_t last_piece = row.request.body.size();
        for (size_t piece = last_piece == 0 ? 0 : 1; piece <= last_piece; piece++) {
            SCOPED_TRACE(piece);
            RoadRequest r = row.request;
            r.piece = piece;
            EXPECT_EQ(run(r, [](quiven_flow *flow) { return tag_of(flow, "way"); }), fixstr(row.way));
        }
    }
}

// Whether the value entry holding `data` failed its check.
struct FailedProbe {
    std::string data;
    int found = 0, failed = 0;
};
int failed_probe_cb(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t)
{
    auto *p = static_cast<FailedProbe *>(user);
    std::string d;
    for (const quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next)
        d.append(c->data, c->len);
    if (quiven_entry_kind_of(e) == QUIVEN_KIND_VALUE && d == p->data) {
        p->found++;
        p->failed += (e->state & QUIVEN_ES_FAILED) != 0;
    }
    return QUIVEN_RC_OK;
}

// The rule set chosen by the action name bounds the query's values: the
// values scanned before the choice are checked against it all the same.
TEST_F(FlowSelect, EntriesSeenBeforeTheChoiceAreCheckedUnderTheChosenRuleSet)
{
    Ruleset rs;
    rs.format = 69;
    rs.root = obj({{"SELECTOR",
                    obj({{"SELECTOR_TYPE", key("ACTION_NAME")},
                         {"SELECTOR_HASH_STORE",
                          obj({{"SELECTOR_HASH_VALUES",
                                str_map({{"view", obj({{"LOM", lom7_with({{"GETS", obj({{"VALUE_DEF",
                                                                                    obj({{"MAX_LENGTH", u(1)}})}})}})}})}})}})},
                         {"LOM", lom7()}})}});
    open(rs);
    ASSERT_NE(handle_, nullptr);
    for (const char *path : {"/shop/view.php", "/shop/list.php"}) {
        SCOPED_TRACE(path);
        const FailedProbe got = run(RoadRequest{"id=55", {}, {}, 0, path, "GET"}, [](quiven_flow *flow) {
            FailedProbe p{"55"};
            quiven_entry_visitor v{};
            v.entry_cb = failed_probe_cb;
            v.flags = QUIVEN_VISIT_ENTER;
            EXPECT_EQ(quiven_entry_traverse(quiven_http_req_entry(flow->req), &v, &p, &flow->env), QUIVEN_RC_OK);
            return p;
        });
        EXPECT_GE(got.found, 1);
        EXPECT_EQ(got.failed != 0, std::string(path) == "/shop/view.php");
    }
}

// ---- the action entries -----------------------------------------------------------------

// What a request leaves: the worst run result, the attack mask, every
// entry's bytes with its failed mark and whether a rule node is bound to
// it, the tag "way" and the request stream's bytes.
struct ActionOutcome {
    int rc = QUIVEN_RC_OK;
    uint64_t attacks = 0;
    std::vector<std::string> entries;
    std::string way;
    std::string stream;
};

int action_outcome_cb(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t)
{
    std::string d;
    for (const quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next)
        d.append(c->data, c->len);
    d += (e->state & QUIVEN_ES_FAILED) ? " failed" : "";
    d += e->ts_node != nullptr || e->active_node != nullptr ? " bound" : "";
    static_cast<ActionOutcome *>(user)->entries.push_back(d);
    return QUIVEN_RC_OK;
}

// The flow looks for the path's action name and extension only once an
// extension has been made: over paths with and without dots, in rulesets
// that bound both (first layout, active set, a selector on the
// extension), the answers are those of a look-up at every step.
TEST_F(FlowSelect, ActionEntriesAnswerAsWhenLookedForAtEveryStep)
{
    const Val bounded = lom7_with({{"ACTION_NAME", obj({{"MAX_LENGTH", u(3)}})},
                                   {"ACTION_EXT", obj({{"MAX_LENGTH", u(2)}})},
                                   {"TAGS", obj({{"way", str("bounded")}})}});
    const Val method = obj({{"SELECTOR", obj({{"SELECTOR_TYPE", key("METHOD")},
                                              {"SELECTOR_HASH_STORE",
                                               obj({{"SELECTOR_HASH_VALUES",
                                                     str_map({{"GET", obj({{"CONDITION_ID", u(0)}})}})}})}})}});
    std::vector<std::pair<const char *, Ruleset>> rulesets(3);
    rulesets[0].first = "first layout";
    rulesets[0].second.root = obj({{"LOM", bounded}});
    rulesets[1].first = "active set";
    rulesets[1].second.format = 71;
    rulesets[1].second.root = obj({{"SELECTORS", arr({method})},
                                   {"LOMS", arr({obj({{"LOM", bounded}})})},
                                   {"CONDITIONS_FOREST", leaf(0)},
                                   {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({u(0)})}});
    rulesets[2].first = "selector on the extension";
    rulesets[2].second = first_layout_selector("ACTION_EXT", nullptr, {"php", "gz"});
    const char *const paths[] = {"/",          "/a",         "/abcdef",    "/shop/view.php", "/shop/view.php/",
                                 "/x.tar.gz",  "/a.b/c",     "/a.php/cd",  "/.htaccess",     "/a/b.",
                                 "/a/.",       "/v1.json",   "/ab.phpx",   "/a/b/c/d/e.gz"};
    for (auto &[name, rs] : rulesets) {
        SCOPED_TRACE(name);
        open(rs);
        if (!handle_)
            continue;
        for (const char *path : paths)
            for (const RoadRequest &r : {RoadRequest{"", {}, {}, 0, path, "GET"},
                                         RoadRequest{"id=5&q=long+value", {}, "p=1&r=22", 3, path, "GET"}}) {
                SCOPED_TRACE(std::string(path) + "?" + r.query);
                ActionOutcome got[2];
                for (bool always : {false, true}) {
                    ActionOutcome &o = got[always];
                    quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, le_.env.log);
                    ASSERT_NE(flow, nullptr);
                    if (always)
                        flow->mode |= QUIVEN_FM_ACTION_EXT;
                    quiven_http_req *req = road_feed(flow, r, [&](int rc) {
                        EXPECT_NE(rc, QUIVEN_RC_FAIL) << quiven_get_last_error_message();
                        if (rc != QUIVEN_RC_OK)
                            o.rc = rc;
                    });
                    ASSERT_NE(req, nullptr);
                    o.attacks = quiven_http_req_aggr_attacks_get(req);
                    o.way = tag_of(flow, "way");
                    quiven_entry_visitor v{};
                    v.entry_cb = action_outcome_cb;
                    v.flags = QUIVEN_VISIT_ENTER;
                    EXPECT_EQ(quiven_entry_traverse(quiven_http_req_entry(req), &v, &o, &flow->env), QUIVEN_RC_OK);
                    flow->cpu_total = {};
                    req->start = 0;
                    EXPECT_TRUE(request_stream(req, &o.stream));
                    quiven_flow_free(flow);
                }
                EXPECT_EQ(got[0].rc, got[1].rc);
                EXPECT_EQ(got[0].attacks, got[1].attacks);
                EXPECT_EQ(got[0].entries, got[1].entries);
                EXPECT_EQ(got[0].way, got[1].way);
                EXPECT_TRUE(without_times(got[0].stream) == without_times(got[1].stream)) << "the request streams differ";
            }
    }
}

}  // namespace
