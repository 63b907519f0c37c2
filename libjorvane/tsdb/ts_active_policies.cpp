// The specification policies of an active set; in a file of its own, so that a test of the flow engine
// that puts a fake in its place links without it.

#include <cstring>

#include "quiven.h"
#include "tsdb/quiven_ts_rules_merge.h"

const quiven_specx_policy *quiven_active_set_specx_policies(const quiven_active_set *set, uint32_t *count)
{
    *count = set->policies_count;
    return set->policies_count != 0 ? set->policies : nullptr;
}
