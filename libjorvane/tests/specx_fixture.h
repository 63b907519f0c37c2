// The validation answer reader's fixture: a flow whose log lines are
// captured and whose ruleset policies come from the test's tables below
// (g_policies through the active set, or the policy record at
// g_policies_ref of the flow's heap through the first layout).
#ifndef SPECX_FIXTURE_H
#define SPECX_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow_fixture.h"
#include "log_capture.h"
#include "main/quiven_flow_int.h"

namespace {
std::vector<quiven_specx_policy> g_policies;
int64_t g_policies_ref = -1;

quiven_rule_reader active_policy_rules()
{
    quiven_rule_reader r = quiven_active_set_rules;
    r.specx_policies = [](const quiven_selected_rules &, const quiven_specx_policy **out, uint32_t *count) {
        *count = static_cast<uint32_t>(g_policies.size());
        *out = g_policies.empty() ? nullptr : g_policies.data();
        return static_cast<int>(QUIVEN_RC_OK);
    };
    return r;
}

// Only a selected rule set has policies; a negative reference: none.
quiven_rule_reader first_policy_rules()
{
    quiven_rule_reader r = quiven_first_layout_rules;
    r.specx_policies = [](const quiven_selected_rules &rules, const quiven_specx_policy **out, uint32_t *count) {
        *out = nullptr;
        *count = 0;
        if (!rules.selected || rules.node == nullptr || rules.heap == nullptr || g_policies_ref < 0)
            return static_cast<int>(QUIVEN_RC_OK);
        return quiven_ts_specx_policies_at(rules.heap, g_policies_ref, out, count);
    };
    return r;
}

const quiven_rule_reader g_active_policy_rules = active_policy_rules();
const quiven_rule_reader g_first_policy_rules = first_policy_rules();

constexpr uint64_t kNever = UINT64_MAX / 2;

// A policy whose modes are all `mode` and whose limits are never reached.
quiven_specx_policy policy(uint64_t id, int32_t mode = 1)
{
    return quiven_specx_policy{id,   kNever, kNever, mode, mode, mode,
                               mode, mode,   mode,   mode, mode};
}

uint64_t bit(uint32_t t)
{
    return UINT64_C(1) << t;
}

class SpecxTest : public FlowTest {
protected:
    void SetUp() override
    {
        FlowTest::SetUp();
        cap_ = capturing_logger(record_line, &lines_);
        saved_log_ = flow_->env.log;
        flow_->env.log = cap_;
        flow_->mode |= QUIVEN_FM_ACTIVE_SET;
        flow_->rule_reader = &g_active_policy_rules;
    }
    void TearDown() override
    {
        flow_->env.log = saved_log_;
        jlog_unref(cap_);
        g_policies.clear();
        g_policies_ref = -1;
        FlowTest::TearDown();
    }
    int feed(const std::string &answer, uint64_t time = 0, uint64_t size = 0)
    {
        return quiven_specx_check_feedback(flow_, answer.data(), answer.size(), time, size);
    }
    // The request without records, attacks or captured lines.
    void reset_request()
    {
        quiven_specx_violations_clear(flow_->env.mem, &req_->violations);
        quiven_vuln_free(flow_->env.mem, &req_->units);
        quiven_vuln_init(flow_->env.mem, &req_->units);
        lines_.clear();
    }
    bool logged(const std::string &text, std::string *line = nullptr) const
    {
        for (const LoggedLine &l : lines_)
            if (l.facility == "main.specx" && l.text.find(text) != std::string::npos) {
                if (line != nullptr)
                    *line = l.text;
                return true;
            }
        return false;
    }
    // "code:mode:type" of each of the request's records.
    std::vector<std::string> records() const
    {
        std::vector<std::string> out;
        const quiven_specx_violations &v = req_->violations;
        for (uint32_t i = 0; i < v.count; i++)
            out.push_back(std::string(v.records[i].code) + ":" +
                          std::to_string(v.records[i].mode) + ":" +
                          std::to_string(v.records[i].attack_type));
        return out;
    }

    std::vector<LoggedLine> lines_;
    jlog *cap_ = nullptr;
    jlog *saved_log_ = nullptr;
};

}  // namespace

#endif /* SPECX_FIXTURE_H */
