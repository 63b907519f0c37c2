// The specification policies of a selected rule set; in a file of its own, so
// that a test of the flow engine that puts a fake in its place links without
// it.

#include "core/quiven_hashmap.h"
#include "main/quiven_flow_int.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_lomentry.h"

int64_t quiven_ts_node_specx_policies_ref(const quiven_heap *heap, const quiven_ts_node *node)
{
    const quiven_ts_lom *l = quiven_ts_lom_at(heap, ts_heap_offset_of(heap, node));
    return l != nullptr ? l->spec_policies : -1;
}
