// Fixed-size directly indexed map with insertion order.

#include "core/quiven_directmap.h"

#include <cstring>

int quiven_directmap_init(const quiven_env *env, quiven_directmap *map, uint32_t capacity)
{
    map->count = 0;
    map->capacity = 0;
    map->keys = nullptr;
    map->slots = static_cast<void **>(quiven_mem_calloc(env, capacity, sizeof(void *)));
    if (map->slots == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.store.direct", "memory allocation error for table data");
        return -1;
    }
    map->keys = static_cast<uint32_t *>(quiven_mem_malloc(env, sizeof(uint32_t) * size_t{capacity}));
    if (map->keys == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.store.direct", "memory allocation error for entries");
        quiven_mem_free(env->mem, map->slots);
        map->slots = nullptr;
        return -1;
    }
    map->capacity = capacity;
    return 0;
}

quiven_directmap *quiven_directmap_alloc(const quiven_env *env, uint32_t capacity)
{
    auto *map = static_cast<quiven_directmap *>(quiven_mem_malloc(env, sizeof(quiven_directmap)));
    if (map == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.store.direct", "memory allocation error for map");
        return nullptr;
    }
    if (quiven_directmap_init(env, map, capacity) != 0) {
        quiven_mem_free(env->mem, map);
        return nullptr;
    }
    return map;
}

int quiven_directmap_put(quiven_directmap *map, uint32_t key, void *value)
{
    // A NULL value would list the key while its slot still reads absent; a
    // second put would then list it twice and overrun `keys`.
    if (key >= map->capacity || value == nullptr)
        return -1;
    if (map->slots[key] == nullptr)
        map->keys[map->count++] = key;
    map->slots[key] = value;
    return 0;
}

int quiven_directmap_replace(quiven_directmap *map, uint32_t key, void *value)
{
    if (key >= map->capacity || map->slots[key] == nullptr || value == nullptr)
        return -1;
    map->slots[key] = value;
    return 0;
}

int quiven_directmap_del(quiven_directmap *map, uint32_t key)
{
    if (key >= map->capacity || map->slots[key] == nullptr)
        return -1;
    uint32_t i = 0;
    while (map->keys[i] != key)
        i++;
    memmove(&map->keys[i], &map->keys[i + 1], sizeof(uint32_t) * (map->count - i - 1));
    map->slots[key] = nullptr;
    map->count--;
    return 0;
}

void *quiven_directmap_get(const quiven_directmap *map, uint32_t key)
{
    return key < map->capacity ? map->slots[key] : nullptr;
}

uint32_t quiven_directmap_len(const quiven_directmap *map) { return map->count; }

void quiven_directmap_clear(quiven_directmap *map)
{
    for (uint32_t i = 0; i < map->count; i++)
        map->slots[map->keys[i]] = nullptr;
    map->count = 0;
}

void quiven_directmap_deinit(quiven_mem_handle *mem, quiven_directmap *map)
{
    if (map == nullptr)
        return;
    quiven_mem_free(mem, map->slots);
    quiven_mem_free(mem, map->keys);
    map->slots = nullptr;
    map->keys = nullptr;
    map->count = map->capacity = 0;
}

void quiven_directmap_free(quiven_mem_handle *mem, quiven_directmap *map)
{
    if (map == nullptr)
        return;
    quiven_directmap_deinit(mem, map);
    quiven_mem_free(mem, map);
}

void quiven_directmap_iter_init(quiven_directmap_iter *it, const quiven_directmap *map)
{
    it->map = map;
    it->idx = 0;
}

bool quiven_directmap_iter_has_next(const quiven_directmap_iter *it)
{
    return it->idx < it->map->count;
}

void *quiven_directmap_iter_next(quiven_directmap_iter *it)
{
    return it->map->slots[it->map->keys[it->idx++]];
}

void quiven_directmap_iter_next_kv(quiven_directmap_iter *it, uint32_t *key, void ***slot)
{
    uint32_t k = it->map->keys[it->idx++];
    *key = k;
    *slot = &it->map->slots[k];
}
