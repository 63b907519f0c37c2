// The run loop on a handle with a writer-made custom ruleset of the
// active-set layout: the condition forest's rule set is merged into the
// flow's active set when the first entry is selected, the entry tree gets
// its active nodes, and the entry check applies the body's length bounds.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log_capture.h"
#include "main/quiven_flow_int.h"
#include "ts_fixture.h"
#include "ts_writer.h"

using namespace tsw;

namespace {

auto *const g_lib_start = &quiven_lib_default_mem;

struct HandleFree {
    jlog *log;
    void operator()(quiven_handle *h) const { quiven_handle_unref(h, log); }
};

class RulesetRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(g_lib_start(), nullptr);
        // One rule set that applies to every request: its body allows at
        // most 10 bytes.
        Val lom = lom7();
        for (auto &[k, v] : lom.obj)
            if (k == "POST")
                v = obj({{"MAX_LENGTH", u(10)}});
        Ruleset rs;
        rs.format = 71;
        rs.root = obj({{"LOMS", arr({obj({{"LOM", lom}})})},
                       {"CONDITIONS_FOREST", obj({{"LEAF_LOM_ID", arr({u(0)})}})},
                       {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({})}});
        const std::string path = dir_.write("rules.lom", rs.file());
        ConfPtr c = conf_of("modules_mask = [\"__ts__\", \"urlenc\"];\nshm = { fname = \"" + dir_.path +
                            "/rules.shm\"; write = true; };\nfiles = { lom = \"" + path + "\"; };");
        handle_.reset(quiven_handle_alloc(c.get(), 0, le_.env.log));
        ASSERT_NE(handle_, nullptr) << quiven_get_last_error();
    }

    // A POST with the body given: the run results and the body's state.
    struct Outcome {
        int body_run;
        int last_run;
        bool body_failed;
        bool has_node;
    };
    Outcome post(const std::string &body)
    {
        Outcome o{};
        quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, le_.env.log);
        EXPECT_NE(flow, nullptr);
        EXPECT_TRUE(flow->mode & QUIVEN_FM_ACTIVE_SET);
        quiven_http_req *req = quiven_http_req_alloc(flow);
        quiven_entry *uri = quiven_http_entry_prepare(req, QUIVEN_PART_URI);
        quiven_entry_buf_add(flow, uri, "/f", 2, QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST);
        EXPECT_EQ(quiven_flow_do(flow, uri), QUIVEN_RC_OK);
        quiven_entry *b = quiven_http_entry_prepare(req, QUIVEN_PART_BODY);
        quiven_entry_buf_add(flow, b, body.data(), body.size(),
                             QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST);
        o.body_run = quiven_flow_do(flow, b);
        EXPECT_EQ(quiven_http_req_finalize(req), QUIVEN_RC_OK);
        o.last_run = quiven_flow_do(flow, quiven_http_req_entry(req));
        EXPECT_EQ(quiven_http_req_commit(req, quiven_http_req_entry(req)), QUIVEN_RC_OK);
        o.body_failed = (b->state & QUIVEN_ES_FAILED) != 0;
        o.has_node = b->active_node != nullptr;
        EXPECT_EQ(quiven_http_req_valid_get(req), !o.body_failed);
        quiven_flow_free(flow);
        return o;
    }

    ScratchDir dir_{"flow_ruleset_run_test"};
    LoggedEnv le_;
    std::unique_ptr<quiven_handle, HandleFree> handle_{nullptr, HandleFree{le_.env.log}};
};

TEST_F(RulesetRun, TheBodyIsCheckedAgainstItsMergedRuleEntry)
{
    Outcome small = post("a=1&b=2");
    EXPECT_TRUE(small.has_node);
    EXPECT_EQ(small.body_run, QUIVEN_RC_OK);
    EXPECT_FALSE(small.body_failed);

    Outcome large = post("a=1&b=2&c=3&d=4");
    EXPECT_TRUE(large.has_node);
    EXPECT_EQ(large.body_run, QUIVEN_RC_ATTACK) << "longer than the rule entry's maximum";
    EXPECT_TRUE(large.body_failed);
}

}  // namespace
