// Grouped attacks (being built).
#include "main/quiven_flow_int.h"

int quiven_gattack_entry_add_attack(quiven_flow *, quiven_entry *, const quiven_gattack_item *,
                                    uint32_t, bool, uint32_t)
{
    return QUIVEN_RC_FAIL;
}

int quiven_gattack_remove_entry(quiven_flow *, quiven_entry *)
{
    return QUIVEN_RC_OK;
}

int quiven_gattack_entry_reevaluate(quiven_flow *, quiven_entry *)
{
    return QUIVEN_RC_OK;
}

void quiven_gattack_flow_free_all(quiven_flow *) {}

QUIVEN_EXPORT uint64_t quiven_http_req_aggr_attacks_get_v1(const quiven_http_req *req)
{
    return quiven_vuln_mask_get(&req->units);
}
