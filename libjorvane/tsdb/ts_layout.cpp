// The custom ruleset of a handle as a new flow sees it: its format and the
// records the selection starts from.  In a file of its own, so that a test
// of the flow engine that puts a fake in its place links without it.

#include "main/quiven_handle.h"
#include "main/quiven_main.h"
#include "tsdb/quiven_rule_types.h"
#include "tsdb/ts_records.h"
#include "tsdb/ts_selectors.h"

namespace {

// The address of the record at off when its first word lies in the heap,
// else null.  The flow reads each table's count from its first word; the
// readers of the records check the rest themselves.
template <typename T>
const T *first_word_at(const quiven_heap *heap, int64_t off)
{
    return reinterpret_cast<const T *>(quiven_heap_span(heap, off, sizeof(uint32_t)));
}

}  // namespace

bool quiven_ts_layout_get(const quiven_handle *handle, quiven_ts_layout *out)
{
    if (handle == nullptr || handle->heap == nullptr)
        return false;
    const quiven_heap *heap = handle->heap;
    const auto *p = static_cast<const char *>(quiven_handle_module_data_get(handle, quiven_module_ts.index));
    const quiven_ts_root *root = p != nullptr ? quiven_ts_root_at(heap, p - heap->base) : nullptr;
    if (root == nullptr)
        return false;
    *out = quiven_ts_layout{};
    out->format_version = root->format;
    if (root->format < QUIVEN_TS_ACTIVE_SET_VERSION) {
        out->root_node = reinterpret_cast<const quiven_ts_node *>(quiven_ts_action_at(heap, root->root_action));
        return true;
    }
    out->rule_table = first_word_at<uint32_t>(heap, root->rules);
    out->selector_table = first_word_at<uint32_t>(heap, root->selectors);
    out->cond_root = ts_cond_node_at(heap, root->forest);
    // The condition table comes with the forest (it reads 0 without one).
    if (out->cond_root != nullptr)
        out->cond_table = first_word_at<uint32_t>(heap, root->cond_to_selector);
    return true;
}
