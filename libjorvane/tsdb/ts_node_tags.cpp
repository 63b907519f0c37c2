// The tags of a selected rule set, as the flow engine walks them; in a file of
// its own, so that a test of the flow engine that puts a fake in its place
// links without it.

#include "core/quiven_hashmap.h"
#include "main/quiven_flow_int.h"
#include "quiven.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_lomentry.h"

int quiven_ts_node_tags_foreach(const quiven_heap *heap, const quiven_ts_node *node, quiven_flow_tag_cb cb,
                                void *user)
{
    const quiven_ts_lom *l = quiven_ts_lom_at(heap, ts_heap_offset_of(heap, node));
    if (l == nullptr || l->tags < 0)
        return QUIVEN_RC_OK;
    quiven_shm_iter it;
    for (quiven_hashmap_shm_iter_init(&it, heap, l->tags); it.slot != nullptr;
         quiven_hashmap_shm_iter_next(&it, heap)) {
        uint64_t klen = 0, vlen = 0;
        const char *k = quiven_heap_str_at(heap, quiven_hashmap_shm_iter_key(&it), &klen);
        const char *v = quiven_heap_str_at(heap, quiven_shm_word<int64_t>(it.slot), &vlen);
        if (k == nullptr || v == nullptr)
            continue;
        const quiven_str key{klen, const_cast<char *>(k)};
        const quiven_str value{vlen, const_cast<char *>(v)};
        if (const int r = cb(&key, &value, 0, user))
            return r;
    }
    return QUIVEN_RC_OK;
}
