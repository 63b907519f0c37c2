// A stand-in for the operations of the rule types that other parts of the
// loader build (rule sets, rule entries, their types, selectors): an onload
// that queues every nested object by its key into a fresh 8-byte slot (an
// action record for ACTION values) and notes where, so that tests and the
// fuzz target reach every path of the container beneath those types.
#ifndef JV_TESTS_TS_STAND_INS_H
#define JV_TESTS_TS_STAND_INS_H

#include <cstdint>
#include <vector>

#include "core/quiven_heap.h"
#include "tsdb/ts_loader.h"
#include "tsdb/ts_objtypes.h"
#include "tsdb/ts_records.h"

namespace tsw {

struct Slot {
    uint8_t key_id;
    int64_t offset;
};
inline std::vector<Slot> g_slots;

inline int queue_all_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    for (uint32_t i = 0; i < obj->nprops; i++) {
        const ts_property *p = &obj->props[i];
        const uint8_t type = ts_key_objtype(p->key_id);
        if (type == TS_OBJ_NONE)
            continue;
        int64_t slot;
        if (type == TS_OBJ_ACTION) {
            slot = action_alloc(g->env.log, g->heap, 0, TS_ACTION_ORIGIN_ABSENT);
        } else {
            slot = quiven_heap_reserve(g->heap, 8, g->env.log);
            if (slot >= 0)
                quiven_heap_store(g->heap, slot, int64_t{-1});
        }
        if (slot < 0)
            return -1;
        g_slots.push_back(Slot{p->key_id, slot});
        if (ts_add_object_by_key(slot, p, nullptr, loader) != 0)
            return -1;
    }
    return 0;
}

inline constexpr uint8_t kStandInTypes[] = {TS_OBJ_LOM, TS_OBJ_LOMENTRY, TS_OBJ_LOMENTRY_HASH,
                                            TS_OBJ_LOMENTRY_TYPES, TS_OBJ_SELECTOR};

// Installs the stand-in, keeping the table's onloads in saved (indexed by
// type id).
inline void stand_ins_install(ts_onload_fn *saved)
{
    for (uint8_t t : kStandInTypes) {
        saved[t] = ts_objtypes[t].onload;
        ts_objtypes[t].onload = queue_all_onload;
    }
    g_slots.clear();
}
inline void stand_ins_remove(const ts_onload_fn *saved)
{
    for (uint8_t t : kStandInTypes)
        ts_objtypes[t].onload = saved[t];
}

}  // namespace tsw

#endif  // JV_TESTS_TS_STAND_INS_H
