// The flow under a writer-made custom ruleset of the active-set layout:
// which time limit counts.  The rule set that applies to every request
// carries the time-limit record (TIME_OVERLIMIT) or the quiet-overlimit
// flag (TIME_OVERLIMIT_RESET); it reaches the flow's active set when the
// first entry is selected.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "log_capture.h"
#include "main/quiven_flow_int.h"
#include "ts_fixture.h"
#include "ts_writer.h"

using namespace tsw;

// The link wraps clock_gettime (see CMakeLists.txt): the flow's CPU and
// monotonic clocks stand still, so only the CPU time a test gives the flow
// counts, however long a busy machine takes to run the flow's own work.
extern "C" int __real_clock_gettime(clockid_t id, timespec *ts);
extern "C" int __wrap_clock_gettime(clockid_t id, timespec *ts)
{
    if (id != CLOCK_THREAD_CPUTIME_ID && id != CLOCK_MONOTONIC_RAW)
        return __real_clock_gettime(id, ts);
    *ts = timespec{1, 0};
    return 0;
}

namespace {

auto *const g_lib_start = &quiven_lib_default_mem;

// A time-limit record of `ms` milliseconds.
Val time_limit(uint64_t ms, bool reset, bool attack)
{
    return obj({{"TIME_OVERLIMIT_OTIME", u(ms)},
                {"TIME_OVERLIMIT_RESET_FLAG", raw(reset ? "\xc3" : "\xc2")},
                {"TIME_OVERLIMIT_ATTACK_FLAG", raw(attack ? "\xc3" : "\xc2")}});
}

class RulesetFlowTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(g_lib_start(), nullptr); }
    void TearDown() override { close(); }

    // A handle over one rule set with the members given, and a flow whose
    // first entry (the URI) has been selected (or only prepared, in uri_):
    // the active-set layout (format 71) or the first layout (format 69, the
    // rule set as root).
    void open(const Pairs &lom_members, uint64_t format = 71, bool run_uri = true)
    {
        close();
        Ruleset rs;
        rs.format = format;
        if (format == 69)
            rs.root = obj({{"LOM", lom7_with(lom_members)}});
        else
            rs.root = obj({{"LOMS", arr({obj({{"LOM", lom7_with(lom_members)}})})},
                           {"CONDITIONS_FOREST", obj({{"LEAF_LOM_ID", arr({u(0)})}})},
                           {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({})}});
        const std::string path = dir_.write("rules.lom", rs.file());
        ConfPtr c = conf_of("modules_mask = [\"__ts__\"];\nshm = { fname = \"" + dir_.path +
                            "/rules.shm\"; write = true; };\nfiles = { lom = \"" + path + "\"; };");
        handle_ = quiven_handle_alloc(c.get(), 0, le_.env.log);
        ASSERT_NE(handle_, nullptr) << quiven_get_last_error_message();
        before_ = quiven_handle_mem_allocated(handle_);
        flow_ = quiven_flow_alloc(handle_, 0, le_.env.log);
        ASSERT_NE(flow_, nullptr);
        req_ = quiven_http_req_alloc(flow_);
        ASSERT_NE(req_, nullptr);
        quiven_entry *uri = quiven_http_entry_prepare(req_, QUIVEN_PART_URI);
        ASSERT_EQ(quiven_entry_buf_add(flow_, uri, "/", 1, QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST),
                  QUIVEN_RC_OK);
        uri_ = uri;
        if (run_uri) {
            ASSERT_EQ(quiven_flow_do(flow_, uri), QUIVEN_RC_OK);
        }
    }
    void close()
    {
        if (flow_ != nullptr)
            quiven_flow_free(flow_);
        flow_ = nullptr;
        if (handle_ != nullptr) {
            EXPECT_EQ(quiven_handle_mem_allocated(handle_), before_) << "the flow left memory charged";
            quiven_handle_unref(handle_, le_.env.log);
        }
        handle_ = nullptr;
    }

    // One timer check after `spent_ms` of the flow's CPU time, with the
    // flow's own limit at zero (so that only a ruleset record can keep the
    // flow within its limit).
    int check(int64_t spent_ms)
    {
        const timespec zero{0, 0};
        EXPECT_EQ(quiven_flow_limit_time(flow_, &zero), QUIVEN_RC_OK);
        flow_->cpu_total = timespec{static_cast<time_t>(spent_ms / 1000), (spent_ms % 1000) * 1000000};
        quiven_flow_timer t;
        quiven_flow_timer_start(flow_, &t);
        return quiven_flow_timer_check(flow_, &t);
    }
    bool overlimit_unit() const
    {
        uint32_t pos;
        return quiven_vuln_find(&req_->units, QUIVEN_ATTACK_OVERLIMIT_RES, &pos, true);
    }

    ScratchDir dir_{"flow_ruleset_test"};
    LoggedEnv le_;
    quiven_handle *handle_ = nullptr;
    uint64_t before_ = 0;
    quiven_flow *flow_ = nullptr;
    quiven_http_req *req_ = nullptr;
    quiven_entry *uri_ = nullptr;
};

TEST_F(RulesetFlowTest, ActiveSetLayout)
{
    open({});
    EXPECT_TRUE(quiven_flow_use_active_set(flow_));
    EXPECT_TRUE(quiven_flow_ts_isset(flow_));
    EXPECT_EQ(flow_->applied_rules.count, 1u);
    EXPECT_EQ(flow_->ts_version, 71);
}

TEST_F(RulesetFlowTest, RecordSwitchesTheLimitOff)
{
    struct Row {
        const char *name;
        Val limit;
    };
    const Row rows[] = {
        {"no limit", time_limit(1, false, false)},
        {"a zero limit", time_limit(0, false, true)},
        {"a limit not reached", time_limit(3600000, false, true)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        open({{"TIME_OVERLIMIT", row.limit}});
        EXPECT_EQ(check(2), QUIVEN_RC_OK);
        EXPECT_FALSE(quiven_flow_time_overlimit(flow_));
        EXPECT_FALSE(overlimit_unit());
    }
}

TEST_F(RulesetFlowTest, RecordLimitPassed)
{
    open({{"TIME_OVERLIMIT", time_limit(1, true, false)}});
    EXPECT_EQ(check(0), QUIVEN_RC_OK) << "within the limit";
    EXPECT_EQ(check(2), QUIVEN_RC_ATTACK);
    EXPECT_TRUE(quiven_flow_time_overlimit(flow_));
    EXPECT_TRUE(overlimit_unit());
    EXPECT_EQ(quiven_http_req_attack_monitoring_mask_get(req_), UINT64_C(1) << QUIVEN_ATTACK_OVERLIMIT_RES);
}

// The run that selects the rule set checks its limit after the entry that
// made the selection, in either layout (the flow has no limit of its own),
// and a loop's kept answer on whether there is a limit follows the
// selection: asked before it and after, it answers as the rules do.
TEST_F(RulesetFlowTest, RunLoopTakesTheLimitOfTheRuleSetItSelects)
{
    for (uint64_t format : {71u, 69u}) {
        SCOPED_TRACE(format);
        open({{"TIME_OVERLIMIT", time_limit(3600000, false, true)}}, format, false);
        quiven_flow_limit_memo memo{};
        EXPECT_FALSE(quiven_flow_timer_limited(flow_));
        EXPECT_FALSE(quiven_flow_timer_limited_memo(flow_, &memo));
        EXPECT_EQ(quiven_flow_do(flow_, uri_), QUIVEN_RC_OK);
        EXPECT_TRUE(quiven_flow_timer_limited(flow_));
        EXPECT_TRUE(quiven_flow_timer_limited_memo(flow_, &memo));

        open({{"TIME_OVERLIMIT", time_limit(1, false, true)}}, format, false);
        flow_->cpu_total = timespec{0, 2000000};
        EXPECT_EQ(quiven_flow_do(flow_, uri_), QUIVEN_RC_ATTACK);
        EXPECT_TRUE(quiven_flow_time_overlimit(flow_));
        EXPECT_TRUE(overlimit_unit());
    }
}

TEST_F(RulesetFlowTest, RecordWithoutMonitoring)
{
    open({{"TIME_OVERLIMIT", time_limit(1, false, true)}});
    EXPECT_EQ(check(2), QUIVEN_RC_ATTACK);
    EXPECT_TRUE(overlimit_unit());
    EXPECT_EQ(quiven_http_req_attack_monitoring_mask_get(req_), 0u);
}

TEST_F(RulesetFlowTest, QuietOverlimitRecordsNothingInEitherLayout)
{
    struct Row {
        uint64_t format;
        const char *reset;
        bool recorded;
    };
    const Row rows[] = {
        {71, "\xc3", false},
        {69, "\xc3", false},
        {69, "\xc2", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "format " << row.format << " reset " << (row.recorded ? "off" : "on"));
        open({{"TIME_OVERLIMIT_RESET", raw(row.reset)}}, row.format);
        EXPECT_EQ(check(1), QUIVEN_RC_ATTACK);
        EXPECT_TRUE(quiven_flow_time_overlimit(flow_));
        EXPECT_EQ(overlimit_unit(), row.recorded);
    }
}

TEST_F(RulesetFlowTest, ResponsePhaseRecordsNothing)
{
    open({});
    flow_->mode |= 1u << QUIVEN_FM_RESPONSE_SHIFT;
    EXPECT_EQ(check(1), QUIVEN_RC_ATTACK);
    EXPECT_FALSE(overlimit_unit());
}

}  // namespace
