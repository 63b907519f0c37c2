// Sorted array map with insertion order.

#include "core/quiven_arraymap.h"

#include <cstring>

namespace {

// Whether key is present; *pos is its index or where it would go.
bool search(const quiven_arraymap *map, uint32_t key, uint32_t *pos)
{
    const quiven_arraymap_entry *e = map->entries;
    *pos = 0;
    // An empty map returns here with position 0 before e[0] is read, since entries may still be
    // NULL then.
    if (map->count == 0 || key < e[0].key)
        return false;
    if (key == e[0].key)
        return true;
    uint32_t last = map->count - 1;
    // Keys at or beyond the last one are settled here, so inserting in ascending order needs no
    // bisection and appends at count.
    if (key >= e[last].key) {
        *pos = key == e[last].key ? last : map->count;
        return key == e[last].key;
    }
    // Both end keys are ruled out by now, so the key lies strictly between e[lo] and e[hi], and
    // the loop keeps it so. With keys 10, 20, 30, 40 and key 25, lo/hi go 0/3, 1/3, 1/2; the two
    // are neighbours then, and the place to insert is lo + 1 = 2.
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

// Enlarges both arrays to the next capacity. When it fails, the entries, their order and the count
// are as before, so the map stays usable at its old capacity.
int grow(const quiven_env *env, quiven_arraymap *map)
{
    uint32_t cap;
    // Doubling cannot leave 0, hence the separate first step. From 2^31 the product no longer fits
    // 32 bits and the capacity becomes UINT32_MAX instead.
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
    // Stored before the second reallocation is tried: if that one fails, the map must already name
    // the block that now holds its entries.
    map->entries = entries;
    auto *order = static_cast<uint32_t *>(
        quiven_mem_realloc(env, map->order, sizeof(uint32_t) * size_t{cap}));
    if (order == nullptr) {
        // the larger entries array stays; capacity still names the old size
        JLOG(env->log, JLOG_ERR, "core.store.array", "memory reallocation error for entries");
        return -1;
    }
    map->order = order;
    // Raised only once both arrays have cap slots, because put relies on this one number for the
    // two of them.
    map->capacity = cap;
    return 0;
}

}  // namespace

// Sets every field without reading it, so the map may be raw memory; arrays it already had would
// be lost, not freed. After a failure the map is a valid empty one with no arrays.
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
    // Until both arrays exist the capacity stays 0, which makes a later put go through grow.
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
        // A failed init has already released its own arrays, so only the struct is left to free.
        quiven_mem_free(env->mem, map);
        return nullptr;
    }
    return map;
}

// Finds the key's place with search, then either swaps the value or opens a gap there and repairs
// order. A replaced value is just overwritten; releasing it is up to the caller.
int quiven_arraymap_put(const quiven_env *env, quiven_arraymap *map, uint32_t key, void *value)
{
    uint32_t p;
    if (search(map, key, &p)) {
        map->entries[p].value = value;
        return 0;
    }
    // Growth comes before any change to the contents, so a failure leaves them intact. p is an
    // index and stays right even if the array moves.
    if (map->count == map->capacity && grow(env, map) != 0)
        return -1;
    uint32_t n = map->count;
    memmove(&map->entries[p + 1], &map->entries[p], sizeof(quiven_arraymap_entry) * (n - p));
    map->entries[p] = {key, n, value};
    // Each entry behind the gap moved up by one, so its slot in order must follow. Inserting 10,
    // 30, then 20: p is 1 and n is 2, 30 moves to index 2, order[1] goes from 1 to 2, then
    // order[2] becomes 1, giving order 0, 2, 1.
    for (uint32_t i = p + 1; i <= n; i++)
        map->order[map->entries[i].ins]++;
    map->order[n] = p;
    map->count = n + 1;
    return 0;
}

// Returns nullptr for an absent key as well as for a key stored with a null value; the two cannot
// be told apart here.
void *quiven_arraymap_get(const quiven_arraymap *map, uint32_t key)
{
    uint32_t p;
    return search(map, key, &p) ? map->entries[p].value : nullptr;
}

uint32_t quiven_arraymap_len(const quiven_arraymap *map) { return map->count; }

// Keeps both arrays for reuse. Insertion numbers start at 0 again because put takes them from
// count.
void quiven_arraymap_clear(quiven_arraymap *map) { map->count = 0; }

// Frees the arrays but neither the values nor the struct, and leaves an empty map that can be
// filled or deinitialized again.
void quiven_arraymap_deinit(quiven_mem_handle *mem, quiven_arraymap *map)
{
    if (map == nullptr)
        return;
    // Most maps of a flow's entries never got their arrays.
    if (map->entries != nullptr)
        quiven_mem_free(mem, map->entries);
    // Tested on its own: a first growth that fails halfway leaves entries allocated and order
    // still NULL.
    if (map->order != nullptr)
        quiven_mem_free(mem, map->order);
    map->entries = nullptr;
    map->order = nullptr;
    map->count = map->capacity = 0;
}

// For maps made by quiven_arraymap_alloc; one embedded in another struct needs
// quiven_arraymap_deinit, as the struct itself is freed here.
void quiven_arraymap_free(quiven_mem_handle *mem, quiven_arraymap *map)
{
    if (map == nullptr)
        return;
    quiven_arraymap_deinit(mem, map);
    quiven_mem_free(mem, map);
}

// The iterator refers to the live map and copies nothing. A key inserted during this walk goes to
// the end of order and is visited too.
void quiven_arraymap_iter_init(quiven_arraymap_iter *it, const quiven_arraymap *map)
{
    it->map = map;
    it->idx = 0;
    it->sorted = 0;
}

// Here idx runs over entries directly, so inserting a key during the walk can shift entries and
// make one appear twice.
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
// Does no bounds check: quiven_arraymap_iter_has_next must have returned true for the current
// position.
inline quiven_arraymap_entry *iter_entry(quiven_arraymap_iter *it)
{
    uint32_t i = it->sorted ? it->idx : it->map->order[it->idx];
    it->idx++;
    return &it->map->entries[i];
}
}  // namespace

void *quiven_arraymap_iter_next(quiven_arraymap_iter *it) { return iter_entry(it)->value; }

// The slot lets the caller replace a value in place. It points into the entries array, so it holds
// only until a put inserts a key or the arrays are freed.
void quiven_arraymap_iter_next_kv(quiven_arraymap_iter *it, uint32_t *key, void ***slot)
{
    quiven_arraymap_entry *e = iter_entry(it);
    *key = e->key;
    *slot = &e->value;
}

// ---- heap form --------------------------------------------------------------

namespace {

// The value offsets of a payload that checks out (the keys follow them),
// or none; *count gets the count.
const char *shm_values(const quiven_heap *heap, int64_t payload, uint32_t *count)
{
    uint32_t n;
    if (!quiven_heap_load(heap, payload, &n))
        return nullptr;
    // The count is itself read from the heap, so the whole extent it implies is checked before
    // values or keys are used. For 3 entries that is 8 + 36 = 44 bytes.
    const char *p = quiven_heap_span_n(heap, payload, 8, n, 12);
    if (p == nullptr)
        return nullptr;
    *count = n;
    return p + 8;
}

}  // namespace

int64_t quiven_arraymap_to_shm(const quiven_arraymap *map, quiven_heap *heap,
                               quiven_shm_value_writer writer, void *user, jlog *log)
{
    const uint32_t n = map->count;
    const int64_t off = quiven_heap_reserve(heap, 8 + 12 * uint64_t{n}, log);
    if (off < 0) {
        QUIVEN_SHM_WRITE_ERR(log, "core.store.array", "memory allocation error");
        return -1;
    }
    quiven_heap_store<uint32_t>(heap, off, n);
    // The keys follow the n value offsets: with 3 entries they start at off + 32.
    const int64_t keys = off + 8 + 8 * int64_t{n};
    for (uint32_t i = 0; i < n; i++) {
        quiven_heap_store<uint32_t>(heap, keys + 4 * int64_t{i}, map->entries[i].key);
        if (quiven_shm_write_value(heap, off + 8 + 8 * int64_t{i}, map->entries[i].value, writer,
                                   user) != 0)
            return -1;
    }
    return off;
}

const char *quiven_arraymap_shm_get(const quiven_heap *heap, int64_t payload, uint32_t key)
{
    uint32_t n;
    const char *values = shm_values(heap, payload, &n);
    // An empty map has to leave here, since n - 1 below would wrap around.
    if (values == nullptr || n == 0)
        return nullptr;
    const char *keys = values + 8 * size_t{n};
    auto k = [&](uint32_t i) { return quiven_shm_word<uint32_t>(keys + 4 * size_t{i}); };
    uint32_t found;
    const uint32_t last = n - 1;
    if (key < k(0) || key > k(last))
        return nullptr;
    if (key == k(0)) {
        found = 0;
    } else if (key == k(last)) {
        found = last;
    } else {
        uint32_t lo = 0, hi = last;
        for (;;) {
            if (hi - lo <= 1)
                return nullptr;
            // lo and hi are at least 2 apart, so mid lies strictly between them: each round
            // narrows the range, and reads stay within the n keys whatever order they are in.
            const uint32_t mid = lo + (hi - lo) / 2;
            const uint32_t km = k(mid);
            if (key < km) {
                hi = mid;
            } else if (key == km) {
                found = mid;
                break;
            } else {
                lo = mid;
            }
        }
    }
    return quiven_shm_value_at(heap, quiven_shm_word<int64_t>(values + 8 * size_t{found}));
}

// A payload that fails the check counts as empty.
uint32_t quiven_arraymap_shm_len(const quiven_heap *heap, int64_t payload)
{
    uint32_t n;
    return shm_values(heap, payload, &n) != nullptr ? n : 0;
}

void quiven_arraymap_shm_iter_init(quiven_shm_iter *it, const quiven_heap *heap, int64_t payload)
{
    // shm_values leaves the count alone when it fails, so this 0 turns a bad payload into a walk
    // over no entries.
    uint32_t n = 0;
    const char *values = shm_values(heap, payload, &n);
    quiven_shm_iter_slots(it, payload, values, n);
    it->keys = values != nullptr ? values + 8 * size_t{n} : nullptr;
}

// Keys and value offsets share the same index, so idx must still be below the stored count.
uint32_t quiven_arraymap_shm_iter_key(const quiven_shm_iter *it)
{
    return quiven_shm_word<uint32_t>(it->keys + 4 * it->idx);
}

void quiven_arraymap_shm_iter_next(quiven_shm_iter *it) { quiven_shm_iter_slots_next(it); }

int quiven_arraymap_from_shm(quiven_arraymap *target, int64_t payload, quiven_shm_converter conv,
                             void *user, const quiven_env *env, const quiven_heap *heap)
{
    uint32_t n;
    const char *values = shm_values(heap, payload, &n);
    if (values == nullptr)
        return quiven_shm_corrupted();
    for (uint32_t i = 0; i < n; i++) {
        // Checked inside the loop, so an empty payload succeeds even without a converter.
        if (conv == nullptr)
            return -1;
        const uint32_t key = quiven_shm_word<uint32_t>(values + 8 * size_t{n} + 4 * size_t{i});
        const char *stored;
        const int64_t value = quiven_shm_word<int64_t>(values + 8 * size_t{i});
        if (!quiven_shm_stored_value(heap, value, &stored))
            return quiven_shm_corrupted();
        // The converter is given the value target already holds for this key, or nullptr, and what
        // it returns takes that place.
        void *v = conv(quiven_arraymap_get(target, key), heap, stored, user);
        if (v == nullptr || quiven_arraymap_put(env, target, key, v) != 0)
            return -1;
    }
    return 0;
}
