// The token module through the library: a handle over a quiven.db with
// the tokens union and select and the strict stamp 1:union:select of type
// sqli, and a custom ruleset; requests go through the exported calls (the
// run loop, the parsers, the commit).  A query value and a form body cut
// at every piece size give the attack and the same found stamps; the debug
// lines of footsteps and stamps come only where their level is on.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.h"
#include "road_request.h"
#include "main/quiven_attacks.h"
#include "main/quiven_flow_int.h"
#include "main/quiven_handle.h"
#include "ts_fixture.h"
#include "ts_writer.h"
#include "vexadet/quiven_token.h"

namespace {

using namespace tsw;

// "id@start+len" of every found stamp of the request, entry by entry.
int collect(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t)
{
    auto *out = static_cast<std::vector<std::string> *>(user);
    for (uint32_t i = 0; i < e->metrics.stamp_count; i++) {
        const quiven_stamp_match &m = e->metrics.stamps[i];
        out->push_back(std::to_string(m.stamp->id) + "@" + std::to_string(m.offset & QUIVEN_STAMP_MATCH_OFFSET) +
                       "+" + std::to_string(m.len & QUIVEN_STAMP_MATCH_LEN));
    }
    return QUIVEN_RC_OK;
}

class TokenFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string db = dir_.write(
            "q.db", with_header(1, 2, 31, "HEUR_TOKEN 5 (union)\nHEUR_TOKEN 6 (select)\nHEUR_STAMP 40 0 " +
                                              std::to_string(QUIVEN_ATTACK_SQLI) + " 1:5:6\n"));
        Ruleset rs;
        rs.format = 69;
        rs.root = obj({{"LOM", lom7()}});
        const std::string lom = dir_.write("lom", rs.file());
        ConfPtr c = conf_of("modules_mask = [\"urlenc\", \"percent\", \"__db__\", \"token\", \"__ts__\"];\n"
                            "files = { db = \"" + db + "\"; lom = \"" + lom + "\"; };");
        handle_ = quiven_handle_alloc(c.get(), 0, le_.env.log);
        ASSERT_NE(handle_, nullptr) << quiven_get_last_error_message();
        before_ = quiven_handle_mem_allocated(handle_);
    }
    void TearDown() override
    {
        EXPECT_EQ(quiven_handle_mem_allocated(handle_), before_) << "a flow left memory charged";
        quiven_handle_unref(handle_, le_.env.log);
    }

    struct Result {
        uint64_t attacks = 0;
        std::vector<std::string> stamps;
    };

    // A request: the query, or a form body in pieces of `piece` bytes.
    Result request(const std::string &query, const std::string &body, size_t piece)
    {
        Result res;
        quiven_flow *flow = quiven_flow_alloc(handle_, 0, le_.env.log);
        EXPECT_NE(flow, nullptr);
        RoadRequest r;
        r.query = query;
        r.body = body;
        r.piece = piece;
        quiven_http_req *req = road_feed(flow, r, [](int rc) {
            EXPECT_NE(rc, QUIVEN_RC_FAIL) << quiven_get_last_error_message();
        });
        EXPECT_NE(req, nullptr);
        res.attacks = quiven_http_req_aggr_attacks_get(req);
        quiven_entry_visitor v{};
        v.entry_cb = collect;
        v.flags = QUIVEN_VISIT_ENTER;
        EXPECT_EQ(quiven_entry_traverse(quiven_http_req_entry(req), &v, &res.stamps, &flow->env), QUIVEN_RC_OK);
        quiven_flow_free(flow);
        return res;
    }

    LoggedEnv le_;
    ScratchDir dir_{"token_flow_test"};
    quiven_handle *handle_ = nullptr;
    uint64_t before_ = 0;
};

const uint64_t kSqli = UINT64_C(1) << QUIVEN_ATTACK_SQLI;

TEST_F(TokenFlow, QueryValueGivesTheStampAndItsAttack)
{
    Result r = request("id=1+union+select", "", 0);
    EXPECT_NE(r.attacks & kSqli, 0u);
    // On the value; the raw and decoded URI hold it after "/?id=".
    EXPECT_EQ(r.stamps, (std::vector<std::string>{"40@5+14", "40@5+14", "40@0+14"}));
}

TEST_F(TokenFlow, CleanValuesFindNothing)
{
    Result r = request("q=the+selection+of+unions", "", 0);
    EXPECT_EQ(r.attacks & kSqli, 0u);
    EXPECT_TRUE(r.stamps.empty());
}

TEST_F(TokenFlow, FormBodyCutAtEverySizeGivesTheSame)
{
    const std::string body = "a=b&id=1+union+select&c=d";
    const Result whole = request("", body, body.size());
    EXPECT_NE(whole.attacks & kSqli, 0u);
    // On the value, and on the body as a whole after "a=b&id=".
    EXPECT_EQ(whole.stamps, (std::vector<std::string>{"40@7+14", "40@0+14"}));
    for (size_t piece = 1; piece < body.size(); piece++) {
        Result r = request("", body, piece);
        EXPECT_EQ(r.attacks, whole.attacks) << "pieces of " << piece;
        EXPECT_EQ(r.stamps, whole.stamps) << "pieces of " << piece;
    }
}

// The footsteps and found stamps of each group are logged at debug level
// on "metric.token", and only when that level is on there.
TEST_F(TokenFlow, DebugLinesOnlyWhereTheFacilityLogsThem)
{
    auto token_lines = [this] {
        std::vector<std::string> out;
        for (const LoggedLine &l : le_.lines)
            if (l.facility == "metric.token" && l.severity == JLOG_DBG)
                out.push_back(l.text);
        le_.lines.clear();
        return out;
    };
    auto mask = [this](const std::string &m) {
        ASSERT_EQ(jlog_set_mask(le_.env.log, m.data(), static_cast<uint32_t>(m.size())), 0);
    };
    mask("dbg@metric.regexp;info@metric.token");
    le_.lines.clear();  // the handle's load
    request("id=1+union+select", "", 0);
    EXPECT_TRUE(token_lines().empty());

    mask("dbg@metric.token");
    request("id=1+union+select", "", 0);
    const std::vector<std::string> lines = token_lines();
    // The value, the raw and the decoded URI: each one's footsteps, with
    // "union" and "select" as words of their token numbers, and the stamp.
    auto footsteps = [](const std::string &l) {
        return l.find("tokens found: ") != std::string::npos && l.find("[5,0]:") != std::string::npos &&
               l.find("[6,0]") != std::string::npos;
    };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), footsteps), 3) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "group 0: stamps found: 40"), 3)
        << ::testing::PrintToString(lines);
}

}  // namespace
