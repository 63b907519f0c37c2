// The rate-limit point of a rule entry; in a file of its own, so that a test
// of the flow engine that puts a fake in its place links without it.

#include "core/quiven_hashmap.h"
#include "main/quiven_flow_int.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_lomentry.h"

int64_t quiven_ts_node_rate_limit_ref(const quiven_heap *heap, const quiven_ts_node *node)
{
    const ts_lomentry *e = ts_lomentry_at(heap, ts_heap_offset_of(heap, node));
    return e != nullptr && (e->type & TS_LT_RATE_LIMIT) ? e->rate_limit : -1;
}
