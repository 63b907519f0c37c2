// Sorted array map with insertion order.

#include "core/quiven_arraymap.h"

#include <cstring>

namespace {

// Whether key is present; *pos is its index or where it would go.
bool search(const quiven_arraymap *map, uint32_t key, uint32_t *pos)
{
    const quiven_arraymap_entry *e = map->entries;
    *pos = 0;
    if (map->count == 0 || key < e[0].key)
        return false;
    if (key == e[0].key)
        return true;
    uint32_t last = map->count - 1;
    if (key >= e[last].key) {
        *pos = key == e[last].key ? last : map->count;
        return key == e[last].key;
    }
    uint32_t lo = 0, hi = last;
    while (hi - lo > 1) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (key < e[mid].key) {
            hi = mid;
        } else if (key == e[mid].key) {
            *pos = mid;
            return true;
        } else {
            lo = mid;
        }
    }
    *pos = lo + 1;
    return false;
}

int grow(const quiven_env *env, quiven_arraymap *map)
{
    uint32_t cap;
    if (map->capacity == 0)
        cap = 1;
    else if (__builtin_mul_overflow(map->capacity, 2u, &cap))
        cap = UINT32_MAX;
    if (cap == map->capacity)
        return -1;  // UINT32_MAX entries: nothing more fits
    auto *entries = static_cast<quiven_arraymap_entry *>(
        quiven_mem_realloc(env, map->entries, sizeof(quiven_arraymap_entry) * size_t{cap}));
    if (entries == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.store.array", "memory reallocation error for array data");
        return -1;
    }
    map->entries = entries;
    auto *order = static_cast<uint32_t *>(
        quiven_mem_realloc(env, map->order, sizeof(uint32_t) * size_t{cap}));
    if (order == nullptr) {
        // the larger entries array stays; capacity still names the old size
        JLOG(env->log, JLOG_ERR, "core.store.array", "memory reallocation error for entries");
        return -1;
    }
    map->order = order;
    map->capacity = cap;
    return 0;
}

}  // namespace

int quiven_arraymap_init(const quiven_env *env, quiven_arraymap *map, uint32_t capacity)
{
    map->count = 0;
    map->capacity = 0;
    map->entries = nullptr;
    map->order = nullptr;
    if (capacity == 0)
        return 0;
    map->entries = static_cast<quiven_arraymap_entry *>(
        quiven_mem_malloc(env, sizeof(quiven_arraymap_entry) * size_t{capacity}));
    if (map->entries == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.store.array", "memory allocation error for array data");
        return -1;
    }
    map->order = static_cast<uint32_t *>(quiven_mem_malloc(env, sizeof(uint32_t) * size_t{capacity}));
    if (map->order == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.store.array", "memory allocation error for entries");
        quiven_mem_free(env->mem, map->entries);
        map->entries = nullptr;
        return -1;
    }
    map->capacity = capacity;
    return 0;
}

quiven_arraymap *quiven_arraymap_alloc(const quiven_env *env, uint32_t capacity)
{
    auto *map = static_cast<quiven_arraymap *>(quiven_mem_malloc(env, sizeof(quiven_arraymap)));
    if (map == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.store.array", "memory allocation error for map");
        return nullptr;
    }
    if (quiven_arraymap_init(env, map, capacity) != 0) {
        quiven_mem_free(env->mem, map);
        return nullptr;
    }
    return map;
}

int quiven_arraymap_put(const quiven_env *env, quiven_arraymap *map, uint32_t key, void *value)
{
    uint32_t p;
    if (search(map, key, &p)) {
        map->entries[p].value = value;
        return 0;
    }
    if (map->count == map->capacity && grow(env, map) != 0)
        return -1;
    uint32_t n = map->count;
    memmove(&map->entries[p + 1], &map->entries[p], sizeof(quiven_arraymap_entry) * (n - p));
    map->entries[p] = {key, n, value};
    for (uint32_t i = p + 1; i <= n; i++)
        map->order[map->entries[i].ins]++;
    map->order[n] = p;
    map->count = n + 1;
    return 0;
}

void *quiven_arraymap_get(const quiven_arraymap *map, uint32_t key)
{
    uint32_t p;
    return search(map, key, &p) ? map->entries[p].value : nullptr;
}

uint32_t quiven_arraymap_len(const quiven_arraymap *map) { return map->count; }

void quiven_arraymap_clear(quiven_arraymap *map) { map->count = 0; }

void quiven_arraymap_deinit(quiven_mem_handle *mem, quiven_arraymap *map)
{
    if (map == nullptr)
        return;
    quiven_mem_free(mem, map->entries);
    quiven_mem_free(mem, map->order);
    map->entries = nullptr;
    map->order = nullptr;
    map->count = map->capacity = 0;
}

void quiven_arraymap_free(quiven_mem_handle *mem, quiven_arraymap *map)
{
    if (map == nullptr)
        return;
    quiven_arraymap_deinit(mem, map);
    quiven_mem_free(mem, map);
}

void quiven_arraymap_iter_init(quiven_arraymap_iter *it, const quiven_arraymap *map)
{
    it->map = map;
    it->idx = 0;
    it->sorted = 0;
}

void quiven_arraymap_iter_init_sorted(quiven_arraymap_iter *it, const quiven_arraymap *map)
{
    it->map = map;
    it->idx = 0;
    it->sorted = 1;
}

bool quiven_arraymap_iter_has_next(const quiven_arraymap_iter *it)
{
    return it->idx < it->map->count;
}

namespace {
inline quiven_arraymap_entry *iter_entry(quiven_arraymap_iter *it)
{
    uint32_t i = it->sorted ? it->idx : it->map->order[it->idx];
    it->idx++;
    return &it->map->entries[i];
}
}  // namespace

void *quiven_arraymap_iter_next(quiven_arraymap_iter *it) { return iter_entry(it)->value; }

void quiven_arraymap_iter_next_kv(quiven_arraymap_iter *it, uint32_t *key, void ***slot)
{
    quiven_arraymap_entry *e = iter_entry(it);
    *key = e->key;
    *slot = &e->value;
}
