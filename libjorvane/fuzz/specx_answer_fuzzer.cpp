// libFuzzer target: the validation service's answer from hostile bytes.
//
// Input: byte 0 chooses options (bits 0-1: the mode of every policy, bit
// 2: a memory limit of byte 1 x 64 bytes above what the flow holds, bit 3:
// the answer is fed twice), the rest is the answer.  Three policies (schema
// ids 1, 2 and 3, size limit 1 KiB, time limit 100) apply through the
// active set.  Whatever the answer, the reader gives 0, -1 or -2, the
// request's records stay consistent, and freeing the flow gives back every
// byte charged to the handle.
//
// Seeds: run with JV_FUZZ_SEEDS=<dir> once to write a few answers into
// <dir> (the binary exits after writing them).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/quiven_conf.h"
#include "fuzz_seeds.h"
#include "main/quiven_flow_int.h"

namespace {

quiven_handle *g_handle = nullptr;
jlog *g_log = nullptr;
quiven_specx_policy g_policies[3];

void write_seeds()
{
    using namespace std::string_literals;
    const std::string seeds[] = {
        "\2"s R"({"summary":[{"schema_id":1,"status_code":403}],"errors":[{"schema_id":1,)"
        R"("code":"UNKNOWN_PARAMETER_FOUND","message":"m","related_fields":["a"],)"
        R"("related_fields_details":[{"name":"a","expected_type":"string","pattern":"x",)"
        R"("current_value":"\u0041"}]}]})",
        "\1"s R"({"summary":[{"schema_id":2,"status_code":403},{"schema_id":3,"status_code":200}],)"
        R"("errors":[{"schema_id":2,"code":"required_header_missed","message":"m"},)"
        R"({"schema_id":2,"code":"bogus","message":"m"}]})",
        "\x0e\x10"s R"({"summary":[{"schema_id":1,"status_code":403}],"errors":[{"schema_id":1,)"
        R"("code":"required_body_missed","message":"\u00e9\u00e9\u00e9\u00e9"}]})",
        "\2"s R"(/* c */ {"summary":[[[[[[[{"schema_id":1}]]]]]]]})",
    };
    jv_fuzz_seeds({std::begin(seeds), std::end(seeds)});
}

// The active set's table, but the validation policies are the three above.
quiven_rule_reader policy_rules()
{
    quiven_rule_reader r = quiven_active_set_rules;
    r.specx_policies = [](const quiven_selected_rules &, const quiven_specx_policy **out, uint32_t *count) {
        *out = g_policies;
        *count = 3;
        return static_cast<int>(QUIVEN_RC_OK);
    };
    return r;
}
const quiven_rule_reader g_policy_rules = policy_rules();

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    write_seeds();  // only when JV_FUZZ_SEEDS names a directory (then exits)
    g_log = jlog_create();
    quiven_conf *conf = quiven_conf_alloc(nullptr);
    config_read_string(quiven_conf_obj(conf), "modules_mask = [\"none\"];");
    g_handle = quiven_handle_alloc(conf, 0, g_log);
    quiven_conf_free(conf);
    if (g_handle == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int32_t mode = data[0] & 3;
    for (uint32_t i = 0; i < 3; i++)
        g_policies[i] = quiven_specx_policy{i + 1, 100,  1,    mode, mode, mode,
                                            mode,  mode, mode, mode, mode};
    const uint64_t before = quiven_handle_mem_allocated(g_handle);
    quiven_flow *flow = quiven_flow_alloc(g_handle, 0, g_log);
    quiven_http_req *req = flow != nullptr ? quiven_http_req_alloc(flow) : nullptr;
    if (req == nullptr)
        std::abort();
    flow->mode |= QUIVEN_FM_ACTIVE_SET;
    flow->rule_reader = &g_policy_rules;
    if (data[0] & 4)
        flow->checker.limit = flow->checker.allocated + uint64_t{data[1]} * 64;
    const char *text = reinterpret_cast<const char *>(data + 2);
    const size_t len = size - 2;
    for (int round = 0; round < ((data[0] & 8) ? 2 : 1); round++) {
        int r = quiven_specx_check_feedback(flow, text, len, data[1], len);
        if (r != QUIVEN_RC_OK && r != QUIVEN_RC_ATTACK && r != QUIVEN_RC_FAIL)
            std::abort();
        const quiven_specx_violations &v = req->violations;
        uint32_t blocking = 0;
        uint32_t monitoring = 0;
        for (uint32_t i = 0; i < v.count; i++) {
            const quiven_specx_violation &rec = v.records[i];
            if (rec.attack_type < 32 || rec.attack_type > 38 || rec.code == nullptr ||
                rec.message == nullptr || rec.error_type != 0)
                std::abort();
            blocking += rec.mode == 2;
            monitoring += rec.mode == 1;
        }
        if (v.count > v.capacity || blocking != v.blocking || monitoring != v.monitoring)
            std::abort();
    }
    quiven_flow_free(flow);
    if (quiven_handle_mem_allocated(g_handle) != before)
        std::abort();
    return 0;
}
