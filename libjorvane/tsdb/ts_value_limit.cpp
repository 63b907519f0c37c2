// The value-size limit of the selected rules, read by the request stream
// writer: values longer than it are cut around their matches.  -1 is none.

#include "marsh/quiven_marsh_int.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_lomentry.h"

int64_t quiven_ts_node_value_size_limit(const quiven_heap *heap, const quiven_ts_node *node)
{
    if (heap == nullptr || node == nullptr)
        return -1;
    const quiven_ts_lom *l = quiven_ts_lom_at(heap, ts_heap_offset_of(heap, node));
    return l != nullptr ? l->data_size_limit : -1;
}

int64_t quiven_active_set_value_size_limit(const quiven_active_set *set)
{
    return set != nullptr ? set->data_size_limit : -1;
}
