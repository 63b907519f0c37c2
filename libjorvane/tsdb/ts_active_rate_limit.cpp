// The rate-limit point of a merged entry; in a file of its own, so that a test of the flow engine
// that puts a fake in its place links without it.

#include <cstring>

#include "quiven.h"
#include "tsdb/quiven_ts_rules_merge.h"

const quiven_rate_limit_options *quiven_active_node_rate_limit(const quiven_active_node *node)
{
    return (node->flags & QUIVEN_AN_RATE_LIMIT) ? &node->rate_limit : nullptr;
}
