// What the run loop reads of the custom ruleset: the nodes of the
// condition forest (active-set layout) with their rules, the location rule
// set of a rule, and the action records of a selected rule set (first
// layout).  In a file of its own, so that a test of the flow engine
// that puts a fake in its place links without it.

#include "core/quiven_arraymap.h"
#include "main/quiven_run_hooks.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_records.h"
#include "tsdb/ts_selectors.h"
#include "tsdb/ts_settings.h"

namespace {

int64_t offset_of(const quiven_heap *heap, const void *p)
{
    return p != nullptr ? static_cast<const char *>(p) - heap->base : -1;
}

}  // namespace

bool quiven_ts_cond_node_get(const quiven_flow *flow, const void *node, quiven_cond_node_view *out)
{
    const quiven_heap *heap = flow->ts_heap;
    *out = quiven_cond_node_view{};
    const ts_cond_node *n = heap != nullptr ? ts_cond_node_at(heap, offset_of(heap, node)) : nullptr;
    if (n == nullptr)
        return false;
    out->conditions = n->conditions;
    if (const quiven_ts_id_list *rules = n->rules >= 0 ? quiven_ts_id_list_at(heap, n->rules) : nullptr) {
        out->rules = rules->ids;
        out->rule_count = rules->count;
    }
    out->child_count = n->children >= 0 ? quiven_arraymap_shm_len(heap, n->children) : 0;
    out->first_only = n->traverse == TS_TRAVERSE_SATISFIED;
    out->precedence = n->state;
    return true;
}

const void *quiven_ts_cond_node_child(const quiven_flow *flow, const void *node, uint32_t i)
{
    const quiven_heap *heap = flow->ts_heap;
    const ts_cond_node *n = ts_cond_node_at(heap, offset_of(heap, node));
    if (n == nullptr || n->children < 0)
        return nullptr;
    // The lookup gives the child node itself, not its offset slot.
    return ts_cond_node_at(heap, offset_of(heap, quiven_arraymap_shm_get(heap, n->children, i)));
}

int64_t quiven_ts_rule_lom(const quiven_flow *flow, uint32_t index)
{
    const quiven_heap *heap = flow->ts_heap;
    const auto *list = reinterpret_cast<const ts_action_list *>(flow->rule_table);
    const int64_t off = offset_of(heap, list);
    if (list == nullptr ||
        quiven_heap_span_n(heap, off, sizeof(ts_action_list), list->count, sizeof(int64_t)) == nullptr ||
        index >= list->count)
        return -1;
    const quiven_ts_action *a = quiven_ts_action_at(heap, list->actions[index]);
    return a != nullptr ? a->target : -1;
}

const quiven_ts_node *quiven_ts_node_action_node(const quiven_heap *heap, const quiven_ts_node *node,
                                                 uint32_t which)
{
    const quiven_ts_lom *lom = quiven_ts_lom_at(heap, offset_of(heap, node));
    if (lom == nullptr)
        return nullptr;
    const int64_t off = which == 0 ? lom->action_name : lom->action_ext;
    return off >= 0 ? reinterpret_cast<const quiven_ts_node *>(quiven_heap_span(heap, off, 1)) : nullptr;
}
