// The time limit and quiet-overlimit flag of an active set; in a file of its own, so that a test of the flow engine
// that puts a fake in its place links without it.

#include <cstring>

#include "quiven.h"
#include "tsdb/quiven_ts_rules_merge.h"

const quiven_ts_time_limit *quiven_active_set_time_limit(const quiven_active_set *set)
{
    return set->time_limit_present ? &set->time_limit : nullptr;
}

bool quiven_active_set_quiet_overlimit(const quiven_active_set *set)
{
    return set->time_overlimit_reset != 0;
}
