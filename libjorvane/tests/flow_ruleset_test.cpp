// The flow under a custom ruleset of the active-set layout: which time
// limit counts.  The ruleset's answers come from the fakes below, which
// replace the rule databases' hooks for this program.

#include <gtest/gtest.h>

#include "flow_fixture.h"
#include "main/quiven_flow_int.h"

namespace {
const quiven_ts_time_limit *g_limit = nullptr;
bool g_quiet = false;
}  // namespace

bool quiven_ts_layout_get(const quiven_handle *, quiven_ts_layout *out)
{
    static const uint32_t kTwoRules[] = {2, 0, 0};
    *out = quiven_ts_layout{};
    out->format_version = QUIVEN_TS_ACTIVE_SET_VERSION;
    out->rule_table = kTwoRules;
    return true;
}

const quiven_ts_time_limit *quiven_active_set_time_limit(const quiven_active_set *)
{
    return g_limit;
}

bool quiven_active_set_quiet_overlimit(const quiven_active_set *)
{
    return g_quiet;
}

namespace {

class RulesetFlowTest : public FlowTest {
protected:
    void TearDown() override
    {
        g_limit = nullptr;
        g_quiet = false;
        FlowTest::TearDown();
    }
    // Runs one timer check with the flow's own limit at zero (so that only
    // a ruleset record can keep the flow within its limit).
    int check()
    {
        const timespec zero{0, 0};
        EXPECT_EQ(quiven_flow_limit_time(flow_, &zero), QUIVEN_RC_OK);
        quiven_flow_timer t;
        quiven_flow_timer_start(flow_, &t);
        return quiven_flow_timer_check(flow_, &t);
    }
    bool overlimit_unit() const
    {
        uint32_t pos;
        return quiven_vuln_find(&req_->units, QUIVEN_ATTACK_OVERLIMIT_RES, &pos, true);
    }
};

TEST_F(RulesetFlowTest, ActiveSetLayout)
{
    EXPECT_TRUE(quiven_flow_use_active_set(flow_));
    EXPECT_TRUE(quiven_flow_ts_isset(flow_));
    EXPECT_EQ(flow_->applied_rules.count, 1u);
    EXPECT_EQ(flow_->ts_version, int32_t{QUIVEN_TS_ACTIVE_SET_VERSION});
}

TEST_F(RulesetFlowTest, RecordSwitchesTheLimitOff)
{
    const quiven_ts_time_limit off{QUIVEN_TS_TIME_LIMIT_NONE, 0, 1};
    const quiven_ts_time_limit zero{QUIVEN_TS_TIME_LIMIT_RECORD, 0, 0};
    const quiven_ts_time_limit large{QUIVEN_TS_TIME_LIMIT_RECORD, 3600, 0};
    for (const quiven_ts_time_limit *rec : {&off, &zero, &large}) {
        g_limit = rec;
        EXPECT_EQ(check(), QUIVEN_RC_OK) << rec->mode << " " << rec->sec;
        EXPECT_FALSE(quiven_flow_time_overlimit(flow_));
    }
}

TEST_F(RulesetFlowTest, RecordLimitPassed)
{
    const quiven_ts_time_limit monitor{QUIVEN_TS_TIME_LIMIT_MONITOR, 0, 1};
    g_limit = &monitor;
    EXPECT_EQ(check(), QUIVEN_RC_ATTACK);
    EXPECT_TRUE(quiven_flow_time_overlimit(flow_));
    EXPECT_TRUE(overlimit_unit());
    EXPECT_EQ(quiven_http_req_attack_monitoring_mask_get(req_),
              UINT64_C(1) << QUIVEN_ATTACK_OVERLIMIT_RES);
}

TEST_F(RulesetFlowTest, RecordWithoutMonitoring)
{
    const quiven_ts_time_limit record{QUIVEN_TS_TIME_LIMIT_RECORD, 0, 1};
    g_limit = &record;
    EXPECT_EQ(check(), QUIVEN_RC_ATTACK);
    EXPECT_TRUE(overlimit_unit());
    EXPECT_EQ(quiven_http_req_attack_monitoring_mask_get(req_), 0u);
}

TEST_F(RulesetFlowTest, QuietOverlimitRecordsNothing)
{
    g_quiet = true;
    EXPECT_EQ(check(), QUIVEN_RC_ATTACK);
    EXPECT_TRUE(quiven_flow_time_overlimit(flow_));
    EXPECT_FALSE(overlimit_unit());
}

TEST_F(RulesetFlowTest, ResponsePhaseRecordsNothing)
{
    flow_->mode |= 1u << QUIVEN_FM_RESPONSE_SHIFT;
    EXPECT_EQ(check(), QUIVEN_RC_ATTACK);
    EXPECT_FALSE(overlimit_unit());
}

}  // namespace
