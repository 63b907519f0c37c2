// The request-level upload record of a flow's active rule set; in a file of
// its own, so that a test of the flow engine that puts a fake in its place
// links without it.

#include "main/quiven_run_hooks.h"
#include "tsdb/ts_settings.h"

bool quiven_active_set_upload(const quiven_heap *heap, const quiven_active_set *set,
                              quiven_upload_limit *out)
{
    const quiven_ts_file_upload *u = set != nullptr ? quiven_active_set_upload_policy(heap, set) : nullptr;
    if (u == nullptr)
        return false;
    *out = {u->size_limit, u->mode};
    return true;
}
