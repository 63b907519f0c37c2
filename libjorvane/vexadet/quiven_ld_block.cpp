// The block step of the detection binding, called by the entry check
// after its stamp steps: the detections that the entry's rule node lists
// in its detection contexts (VEXADET_DISABLED_CONTEXTS) are blocked.  In a
// file of its own, so that a test of the flow engine that puts a fake in
// its place links without it.

#include "main/quiven_run_hooks.h"
#include "vexadet/quiven_ld.h"

namespace {

// The allowed (blocking) detection contexts of the entry's rule node: n
// words, or null.
const uint32_t *allowed_contexts(const quiven_flow *flow, const quiven_entry *e, uint32_t *n)
{
    return quiven_flow_rules(flow).node_detect_contexts(quiven_flow_selected_rules(flow), quiven_entry_rule_node(e),
                                                        quiven_ld_desc_count(flow->handle), n);
}

}  // namespace

int quiven_ld_entry_attacks_add(quiven_entry *entry, quiven_flow *flow)
{
    if (flow->handle->ld_mode == QUIVEN_LD_MODE_CONFIRM_ONLY)
        return QUIVEN_RC_OK;
    uint32_t words = 0;
    const uint32_t *allowed = allowed_contexts(flow, entry, &words);
    const quiven_detect_desc *desc = quiven_ld_desc_get(flow->handle);
    quiven_ld_entry_ctx *c = quiven_ld_entry_ctx_of(entry);
    if (allowed == nullptr || desc == nullptr || c == nullptr)
        return QUIVEN_RC_OK;
    for (uint32_t k = 0; k < c->count && k < words; k++) {
        const uint32_t d = c->detected[k] & allowed[k];
        uint32_t fresh = d & ~c->blocked[k];
        if (fresh == 0)
            continue;
        c->blocked[k] = d;
        for (; fresh != 0; fresh &= fresh - 1) {
            const auto i = static_cast<uint32_t>(__builtin_ctz(fresh));
            const quiven_detect_ctx_desc *cd = quiven_ld_ctx_desc(desc, k, i);
            if (cd == nullptr || !(cd->flags & 1u))
                continue;
            quiven_gattack_item item{};
            item.id = static_cast<int32_t>(quiven_ld_dpair(k, i));
            const bool exp = ((c->experimental[k] >> i) & 1u) != 0 || quiven_entry_is_experimental(entry);
            if (quiven_gattack_entry_block_attack(flow, entry, &item, cd->attack_type, exp,
                                                  QUIVEN_ATTBLOCK_HYBRID, QUIVEN_GA_DPAIR) != 0)
                return QUIVEN_RC_FAIL;
        }
    }
    return QUIVEN_RC_OK;
}

