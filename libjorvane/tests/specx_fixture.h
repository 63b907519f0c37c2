// The validation answer reader's fixture: a flow whose log lines are
// captured and whose ruleset policies come from the fakes below (they
// replace the library's lookups, so a program includes this once).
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
}  // namespace

const quiven_specx_policy *quiven_active_set_specx_policies(const quiven_active_set *,
                                                            uint32_t *count)
{
    *count = static_cast<uint32_t>(g_policies.size());
    return g_policies.empty() ? nullptr : g_policies.data();
}

int64_t quiven_ts_node_specx_policies_ref(const quiven_heap *, const quiven_ts_node *)
{
    return g_policies_ref;
}

namespace {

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
