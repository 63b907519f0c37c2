// Growable pointer array.

#include "core/quiven_vector.h"

#include <cstring>

// Keeps a pointer array with a length and a capacity, and can copy it into a shared heap as a
// block that is read back by offset. Writes by push or by index go through one growth routine,
// which at least doubles the capacity, so a run of pushes seldom reallocates. The iterators hold
// just the vector and an index, and read the length afresh at each test. The heap readers share
// one check of the payload's header and extent before they touch a slot, and treat a payload that
// fails it as empty.
int quiven_vector_init(const quiven_env *env, quiven_vector *vec, uint32_t capacity)
{
    if (capacity == 0)
        capacity = 10;
    vec->len = 0;
    vec->items = static_cast<void **>(quiven_mem_calloc(env, capacity, sizeof(void *)));
    if (vec->items == nullptr) {
        vec->capacity = 0;
        JLOG(env->log, JLOG_ERR, "core.store.vector", "memory allocation error for vector data");
        return -1;
    }
    vec->capacity = capacity;
    return 0;
}

// A vector from here is released with quiven_vector_free, which also frees the struct; one
// embedded elsewhere and set up by init takes deinit. If init fails, the struct is freed before
// returning.
quiven_vector *quiven_vector_alloc(const quiven_env *env, uint32_t capacity)
{
    auto *vec = static_cast<quiven_vector *>(quiven_mem_malloc(env, sizeof(quiven_vector)));
    if (vec == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.store.vector", "memory allocation error for vector stucture");
        return nullptr;
    }
    if (quiven_vector_init(env, vec, capacity) != 0) {
        quiven_mem_free(env->mem, vec);
        return nullptr;
    }
    return vec;
}

int quiven_vector_prealloc(const quiven_env *env, quiven_vector *vec, uint32_t n)
{
    // The sum saturates instead of wrapping, as a wrapped need would look small and pass for room
    // already there.
    uint32_t need;
    if (__builtin_add_overflow(vec->len, n, &need))
        need = UINT32_MAX;
    if (vec->capacity >= need)
        return 0;
    uint32_t doubled;
    if (__builtin_mul_overflow(vec->capacity, 2u, &doubled))
        doubled = UINT32_MAX;
    // With len 10 and capacity 10, one more slot needs 11 and doubling wins with 20; 26 more need
    // 36, which beats 20. From capacity 0 doubling gives 0, so the need decides.
    uint32_t cap = need > doubled ? need : doubled;
    auto *items = static_cast<void **>(
        quiven_mem_realloc(env, vec->items, sizeof(void *) * size_t{cap}));
    if (items == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.store.vector", "memory allocation error for vector data");
        return -1;
    }
    // Reallocated memory is not cleared, and quiven_vector_set can move len past slots nobody
    // wrote; those must read as NULL. The old capacity marks where the new slots begin, so this
    // comes before it is updated.
    memset(items + vec->capacity, 0, sizeof(void *) * (size_t{cap} - vec->capacity));
    vec->items = items;
    vec->capacity = cap;
    return 0;
}

int quiven_vector_set(const quiven_env *env, quiven_vector *vec, uint32_t index, void *value)
{
    if (index >= vec->capacity) {
        // index + 1 more slots; the slot count cannot pass UINT32_MAX
        if (index == UINT32_MAX || quiven_vector_prealloc(env, vec, index + 1) != 0 ||
            index >= vec->capacity)
            return -1;
    }
    // index + 1 cannot wrap: index is below capacity here, hence below UINT32_MAX. Setting index
    // 25 in a vector of length 10 makes the length 26.
    if (vec->len < index + 1)
        vec->len = index + 1;
    vec->items[index] = value;
    return 0;
}

int quiven_vector_push(const quiven_env *env, quiven_vector *vec, void *value)
{
    if (vec->len == vec->capacity) {
        // The length is compared again after success because at UINT32_MAX slots the saturated
        // need equals the capacity, and prealloc reports 0 without adding a slot.
        if (quiven_vector_prealloc(env, vec, 1) != 0 || vec->len == vec->capacity)
            return -1;
    }
    vec->items[vec->len++] = value;
    return 0;
}

// NULL means either an index past the length or a stored NULL; compare with the length to tell
// them apart.
void *quiven_vector_get(const quiven_vector *vec, uint32_t index)
{
    return index < vec->len ? vec->items[index] : nullptr;
}

void *quiven_vector_pop(quiven_vector *vec)
{
    return vec->len > 0 ? vec->items[--vec->len] : nullptr;
}

void *quiven_vector_last(const quiven_vector *vec)
{
    return vec->len > 0 ? vec->items[vec->len - 1] : nullptr;
}

void quiven_vector_clear(quiven_vector *vec)
{
    // Only the slots in use are zeroed, and the block keeps its capacity. The pointed-to objects
    // are not freed.
    if (vec->len > 0)
        memset(vec->items, 0, sizeof(void *) * vec->len);
    vec->len = 0;
}

void quiven_vector_deinit(quiven_mem_handle *mem, quiven_vector *vec)
{
    if (vec == nullptr)
        return;
    quiven_mem_free(mem, vec->items);
    vec->items = nullptr;
    vec->capacity = vec->len = 0;
}

void quiven_vector_free(quiven_mem_handle *mem, quiven_vector *vec)
{
    if (vec == nullptr)
        return;
    quiven_mem_free(mem, vec->items);
    quiven_mem_free(mem, vec);
}

uint32_t quiven_vector_len(const quiven_vector *vec) { return vec->len; }

void quiven_vector_iter_init(quiven_vector_iter *it, const quiven_vector *vec)
{
    it->vec = vec;
    it->idx = 0;
}

bool quiven_vector_iter_has_next(const quiven_vector_iter *it) { return it->idx < it->vec->len; }

// No bounds check, so quiven_vector_iter_has_next must have returned true just before.
void *quiven_vector_iter_next(quiven_vector_iter *it) { return it->vec->items[it->idx++]; }

// Has the same precondition as the plain next. The slot address points into the items array, so it
// is no longer valid once the vector grows.
void quiven_vector_iter_next_kv(quiven_vector_iter *it, uint32_t *key, void ***slot)
{
    *key = it->idx;
    *slot = &it->vec->items[it->idx++];
}

// ---- heap form --------------------------------------------------------------

namespace {

// The slot array of a payload that checks out: length <= capacity and every
// slot within the used bytes.  None otherwise; *len gets the length.
const char *vector_slots(const quiven_heap *heap, int64_t payload, uint32_t *len)
{
    uint32_t capacity, length;
    if (!quiven_heap_load(heap, payload, &capacity) || !quiven_heap_load(heap, payload + 4, &length) ||
        length > capacity)
        return nullptr;
    // Asks for the 8-byte header plus all capacity slots, not just the used ones: capacity 10
    // means 88 bytes. On failure *len is not written, so callers test the pointer first or preset
    // the length.
    const char *p = quiven_heap_span_n(heap, payload, 8, capacity, 8);
    if (p == nullptr)
        return nullptr;
    *len = length;
    return p + 8;
}

}  // namespace

int64_t quiven_vector_to_shm(const quiven_vector *vec, quiven_heap *heap,
                             quiven_shm_value_writer writer, void *user, jlog *log)
{
    const uint32_t capacity = vec->capacity;
    // The capacity is widened before multiplying; in 32 bits, 8 x 2^29 would wrap to 0.
    const int64_t off = quiven_heap_reserve(heap, 8 + 8 * uint64_t{capacity}, log);
    if (off < 0) {
        QUIVEN_SHM_WRITE_ERR(log, "core.store.vector", "memory allocation error");
        return -1;
    }
    for (uint32_t i = 0; i < capacity; i++) {
        // Slots at or past len are passed as none without reading the array, so nothing beyond the
        // length reaches the heap.
        void *value = i < vec->len ? vec->items[i] : nullptr;
        if (quiven_shm_write_value(heap, off + 8 + 8 * int64_t{i}, value, writer, user) != 0)
            return -1;
    }
    quiven_heap_store<uint32_t>(heap, off, capacity);
    quiven_heap_store<uint32_t>(heap, off + 4, vec->len);
    return off;
}

const char *quiven_vector_shm_get(const quiven_heap *heap, int64_t payload, uint32_t index)
{
    uint32_t len;
    const char *slots = vector_slots(heap, payload, &len);
    if (slots == nullptr || index >= len)
        return nullptr;
    return quiven_shm_value_at(heap, quiven_shm_word<int64_t>(slots + 8 * size_t{index}));
}

// A payload that fails the check also gives 0, the same as an empty vector.
uint32_t quiven_vector_shm_len(const quiven_heap *heap, int64_t payload)
{
    uint32_t len;
    return vector_slots(heap, payload, &len) != nullptr ? len : 0;
}

void quiven_vector_shm_iter_init(quiven_shm_iter *it, const quiven_heap *heap, int64_t payload)
{
    // The preset 0 matters: with a rejected payload the iterator gets no slots and this length, so
    // it has nothing to visit.
    uint32_t len = 0;
    const char *slots = vector_slots(heap, payload, &len);
    quiven_shm_iter_slots(it, payload, slots, len);
}

void quiven_vector_shm_iter_next(quiven_shm_iter *it) { quiven_shm_iter_slots_next(it); }
