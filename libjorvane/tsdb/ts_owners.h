// Owners of the temporary containers that object-type operations build
// before they write them into the heap: each frees its container on every
// path out of the operation.
#ifndef TS_OWNERS_H
#define TS_OWNERS_H

#include "core/quiven_arraymap.h"
#include "core/quiven_hashmap.h"
#include "core/quiven_store.h"

struct ts_arraymap_owner {
    const quiven_env *env;
    quiven_arraymap map{};
    explicit ts_arraymap_owner(const quiven_env *e) : env(e) {}
    ts_arraymap_owner(const ts_arraymap_owner &) = delete;
    ts_arraymap_owner &operator=(const ts_arraymap_owner &) = delete;
    ~ts_arraymap_owner() { quiven_arraymap_deinit(env->mem, &map); }
};

// The map is usable once init() succeeded.
struct ts_hashmap_owner {
    const quiven_env *env;
    quiven_hashmap map{};
    bool live = false;
    explicit ts_hashmap_owner(const quiven_env *e) : env(e) {}
    ts_hashmap_owner(const ts_hashmap_owner &) = delete;
    ts_hashmap_owner &operator=(const ts_hashmap_owner &) = delete;
    // 0, or -1 (logged by the map).
    int init(uint32_t elements)
    {
        live = quiven_hashmap_init_ext(env, &map, elements, QUIVEN_HASHMAP_CAP_ELEMENTS) == 0;
        return live ? 0 : -1;
    }
    ~ts_hashmap_owner()
    {
        if (live)
            quiven_hashmap_deinit(env->mem, &map);
    }
};

struct ts_store_owner {
    const quiven_env *env;
    quiven_store *store;
    ts_store_owner(const quiven_env *e, quiven_store *s) : env(e), store(s) {}
    ts_store_owner(const ts_store_owner &) = delete;
    ts_store_owner &operator=(const ts_store_owner &) = delete;
    ~ts_store_owner() { quiven_store_free(env->mem, store); }
};

#endif  // TS_OWNERS_H
