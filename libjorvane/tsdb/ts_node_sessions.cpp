// The session settings of a rule node in either layout: a first-layout rule
// entry keeps the offset of an array map (position -> SID_CONF record), an
// active node the merged map of the same offsets.  Each record names a
// session rule, the part of its identifier the entry provides and the last
// part's index.  In a file of its own, so that a test of the flow engine
// that puts a fake node view in place links without the other readers.

#include "core/quiven_arraymap.h"
#include "main/quiven_run_hooks.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_settings.h"

namespace {

int part_visit(const quiven_ts_sid_conf *rec, quiven_session_part_cb cb, void *user)
{
    if (rec == nullptr)
        return QUIVEN_RC_FAIL;  // a reference outside the heap
    return cb(quiven_session_part{rec->rule_id, rec->point_index, rec->point_index_max}, user);
}

}  // namespace

int quiven_ts_node_sessions(const quiven_heap *heap, const quiven_ts_node *node,
                            quiven_session_part_cb cb, void *user)
{
    const ts_lomentry *e = ts_lomentry_at(heap, ts_heap_offset_of(heap, node));
    if (e == nullptr || e->sid_conf < 0)
        return QUIVEN_RC_OK;
    quiven_shm_iter it;
    for (quiven_arraymap_shm_iter_init(&it, heap, e->sid_conf); it.slot != nullptr;
         quiven_arraymap_shm_iter_next(&it)) {
        const auto *rec = reinterpret_cast<const quiven_ts_sid_conf *>(quiven_heap_span(
            heap, quiven_shm_word<int64_t>(it.slot), sizeof(quiven_ts_sid_conf)));
        if (int r = part_visit(rec, cb, user); r != 0)
            return r;
    }
    return QUIVEN_RC_OK;
}

int quiven_active_node_sessions(const quiven_heap *heap, const quiven_active_node *node,
                                quiven_session_part_cb cb, void *user)
{
    if (node == nullptr || quiven_arraymap_len(&node->sessions) == 0)
        return QUIVEN_RC_OK;
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init_sorted(&it, &node->sessions);
    while (quiven_arraymap_iter_has_next(&it)) {
        const void *value = quiven_arraymap_iter_next(&it);
        if (int r = part_visit(quiven_active_node_sid_conf(heap, value), cb, user); r != 0)
            return r;
    }
    return QUIVEN_RC_OK;
}
