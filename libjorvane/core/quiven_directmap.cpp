// Fixed-size directly indexed map with insertion order.

#include "core/quiven_directmap.h"

#include <cstring>

// Keeps pointers in an array indexed by key, next to a list of the present keys that gives the
// walks their insertion order. The two arrays move together: a slot is non-null exactly when its
// key is listed, once, and put, del and clear each update both sides. The second half writes the
// same two arrays into a shared heap as offsets and reads them back. Its readers first pass the
// payload through shm_view_of and treat a payload that is refused as empty, except the merge into
// a live map, which reports it as corrupted.
int quiven_directmap_init(const quiven_env *env, quiven_directmap *map, uint32_t capacity)
{
    // Zeroed before the first allocation, so that a failed init leaves a map where get finds
    // nothing and put refuses every key.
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
    // Set last: a non-zero capacity is what lets get and put touch the arrays.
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
    // Only a key that was absent is appended, so a replaced value keeps its key's place in the
    // order. As no key is listed twice, count cannot pass capacity, the size of keys.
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
    // The scan has no bound of its own: the non-null slot checked above guarantees that the key is
    // listed. The cost grows with count.
    while (map->keys[i] != key)
        i++;
    // Closes the gap and keeps the order. Deleting 3 from {7, 3, 9} finds i = 1 and moves 3 - 1 -
    // 1 = 1 key, which leaves {7, 9}.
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
    // Walks the key list rather than the slots, so the cost follows count, not capacity. The
    // values themselves are left to their owner.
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
    // With capacity 0 a later get returns null and a put returns -1, without touching the freed
    // arrays.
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
    // Reads without a bound check, so quiven_directmap_iter_has_next must have returned true.
    // Deleting a key during the walk shifts the later keys down under idx.
    return it->map->slots[it->map->keys[it->idx++]];
}

// Hands out the slot itself, so the caller can swap the value in place. Storing null there would
// leave a listed key that reads as absent.
void quiven_directmap_iter_next_kv(quiven_directmap_iter *it, uint32_t *key, void ***slot)
{
    uint32_t k = it->map->keys[it->idx++];
    *key = k;
    *slot = &it->map->slots[k];
}

// ---- heap form --------------------------------------------------------------

namespace {

struct shm_view {
    const char *slots;  // capacity value offsets
    const char *keys;   // count keys
    uint32_t count;
    uint32_t capacity;
};

// A payload that checks out: count <= capacity, both arrays within the
// used bytes.
bool shm_view_of(const quiven_heap *heap, int64_t payload, shm_view *v)
{
    uint32_t count, capacity;
    if (!quiven_heap_load(heap, payload, &count) || !quiven_heap_load(heap, payload + 4, &capacity) ||
        count > capacity)
        return false;
    // Key list and header form the fixed part, the slots the counted one. With capacity 4 and
    // count 2 that is 8 + 8 + 32 = 48 bytes: slots at offset 8, keys at offset 40.
    const char *p = quiven_heap_span_n(heap, payload, 8 + 4 * uint64_t{count}, capacity, 8);
    if (p == nullptr)
        return false;
    *v = {p + 8, p + 8 + 8 * size_t{capacity}, count, capacity};
    return true;
}

inline uint32_t key_at(const char *keys, uint64_t i)
{
    return quiven_shm_word<uint32_t>(keys + 4 * i);
}

inline int64_t slot_at(const char *slots, uint32_t key)
{
    return quiven_shm_word<int64_t>(slots + 8 * size_t{key});
}

// From it->idx on, the first stored key inside the capacity: its slot, or
// the walk ends.
void shm_settle(quiven_shm_iter *it)
{
    for (; it->idx < it->count; it->idx++) {
        const uint32_t k = key_at(it->keys, it->idx);
        // Checked before the slot address is formed, as a stored key is data from the heap and
        // could point past the table.
        if (k < it->limit) {
            it->slot = it->table + 8 * size_t{k};
            return;
        }
    }
    quiven_shm_iter_end(it);
}

}  // namespace

int64_t quiven_directmap_to_shm(const quiven_directmap *map, quiven_heap *heap,
                                quiven_shm_value_writer writer, void *user, jlog *log)
{
    const uint32_t capacity = map->capacity, count = map->count;
    const int64_t off =
        quiven_heap_reserve(heap, 8 + 8 * uint64_t{capacity} + 4 * uint64_t{count}, log);
    if (off < 0) {
        QUIVEN_SHM_WRITE_ERR(log, "core.store.direct", "memory allocation error");
        return -1;
    }
    // The key list is copied in one piece behind the slots, so the stored order is the insertion
    // order.
    if (count > 0)
        memcpy(heap->base + off + 8 + 8 * int64_t{capacity}, map->keys, 4 * size_t{count});
    quiven_heap_store<uint32_t>(heap, off, count);
    quiven_heap_store<uint32_t>(heap, off + 4, capacity);
    // Goes over the whole capacity, because absent keys need their slot written too. When a value
    // fails, the space reserved so far is not given back here.
    for (uint32_t i = 0; i < capacity; i++)
        if (quiven_shm_write_value(heap, off + 8 + 8 * int64_t{i}, map->slots[i], writer, user) != 0)
            return -1;
    return off;
}

const char *quiven_directmap_shm_get(const quiven_heap *heap, int64_t payload, uint32_t key)
{
    shm_view v;
    if (!shm_view_of(heap, payload, &v) || key >= v.capacity)
        return nullptr;
    return quiven_shm_value_at(heap, slot_at(v.slots, key));
}

uint32_t quiven_directmap_shm_len(const quiven_heap *heap, int64_t payload)
{
    shm_view v;
    return shm_view_of(heap, payload, &v) ? v.count : 0;
}

void quiven_directmap_shm_iter_init(quiven_shm_iter *it, const quiven_heap *heap, int64_t payload)
{
    // Zeroed, since a refused payload leaves v untouched; count is then 0 and shm_settle ends the
    // walk at once.
    shm_view v{};
    const bool ok = shm_view_of(heap, payload, &v);
    it->payload = payload;
    it->idx = 0;
    it->count = ok ? v.count : 0;
    it->keys = v.keys;
    it->table = v.slots;
    it->limit = v.capacity;
    shm_settle(it);
}

// Valid while the walk has a current slot; after the end, or for a refused payload, there is no
// key to read.
uint32_t quiven_directmap_shm_iter_key(const quiven_shm_iter *it) { return key_at(it->keys, it->idx); }

void quiven_directmap_shm_iter_next(quiven_shm_iter *it)
{
    // A null slot marks the end, so further calls change nothing.
    if (it->slot == nullptr)
        return;
    it->idx++;
    shm_settle(it);
}

int quiven_directmap_from_shm(quiven_directmap *target, int64_t payload,
                              quiven_shm_converter conv, void *user, const quiven_env *,
                              const quiven_heap *heap)
{
    shm_view v;
    if (!shm_view_of(heap, payload, &v))
        return quiven_shm_corrupted();
    for (uint32_t i = 0; i < v.count; i++) {
        // Tested inside the loop, so an empty payload merges with result 0 even without a
        // converter.
        if (conv == nullptr)
            return -1;
        const uint32_t key = key_at(v.keys, i);
        if (key >= v.capacity)
            return quiven_shm_corrupted();
        // The payload is sound here but the target is too small, hence a plain -1 instead of the
        // corruption result. Keys merged before this one stay in the target.
        if (key >= target->capacity)
            return -1;
        const char *stored;
        if (!quiven_shm_stored_value(heap, slot_at(v.slots, key), &stored))
            return quiven_shm_corrupted();
        // The converter sees the target's present value, or null for a new key, and can update it
        // or return another. A null result stops the merge.
        void *value = conv(quiven_directmap_get(target, key), heap, stored, user);
        if (value == nullptr || quiven_directmap_put(target, key, value) != 0)
            return -1;
    }
    return 0;
}
