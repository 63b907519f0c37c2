// Arrays of equal-sized elements, and sorted pointer sets.

#include "core/quiven_vec.h"

#include <cerrno>
#include <cstring>

#include "quiven.h"

namespace {

// The array resized to cap elements; NULL (logged) when that cannot be had.
void *resize(const quiven_env *env, void *items, uint64_t cap, size_t elem)
{
    size_t bytes;
    void *grown = nullptr;
    // The product is checked before any allocation: a wrapped byte count would yield a block too
    // small for the cap elements the callers then record as capacity.
    if (__builtin_mul_overflow(cap, elem, &bytes))
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
    else
        grown = quiven_mem_realloc(env, items, bytes);
    if (grown == nullptr)
        JLOG(env->log, JLOG_ERR, "core.vec", "memory allocation error for vec data");
    return grown;
}

}  // namespace

// The fields are set to the empty state first, so after a failed allocation the array is still a
// valid empty one that can be enlarged or deinitialised. Length stays 0 whatever the capacity.
int quiven_vec_init(const quiven_env *env, quiven_vec *vec, uint64_t capacity, size_t elem)
{
    vec->length = 0;
    vec->capacity = 0;
    vec->items = nullptr;
    if (capacity == 0)
        return 0;
    void *items = resize(env, nullptr, capacity, elem);
    if (items == nullptr)
        return -1;
    vec->items = items;
    vec->capacity = capacity;
    return 0;
}

// Capacity 4 with 16-byte elements asks for 8 x 16 = 128 bytes. Both fields change only once the
// new block is in hand, and length is left to the caller.
int quiven_vec_enlarge_capacity(const quiven_env *env, quiven_vec *vec, size_t elem)
{
    uint64_t cap = 1;
    if (vec->capacity > 0 && __builtin_mul_overflow(vec->capacity, 2, &cap))
        cap = UINT64_MAX;  // more than any allocation can give: fails below
    void *items = resize(env, vec->items, cap, elem);
    if (items == nullptr)
        return -1;
    vec->items = items;
    vec->capacity = cap;
    return 0;
}

// Returns at once when there is no spare room, so a second call does nothing. Element pointers
// taken before a successful call must be fetched again, since the block may move.
int quiven_vec_commit_(const quiven_env *env, quiven_vec *vec, size_t elem)
{
    if (vec->length >= vec->capacity)
        return 0;
    if (vec->length == 0) {
        // no storage at all rather than an empty block: items is NULL exactly
        // while the capacity is 0
        quiven_mem_free(env->mem, vec->items);
        vec->items = nullptr;
        vec->capacity = 0;
        return 0;
    }
    // This product needs no overflow check: length is below capacity here, and capacity x elem was
    // already allocated, provided elem is the size used for growth.
    void *items = quiven_mem_realloc(env, vec->items, vec->length * elem);
    if (items == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.vec", "memory reallocation error for vec data");
        return -1;
    }
    vec->items = items;
    vec->capacity = vec->length;
    return 0;
}

void quiven_vec_deinit(quiven_mem_handle *mem, quiven_vec *vec)
{
    if (vec == nullptr)
        return;
    if (vec->items != nullptr)  // most never got one
        quiven_mem_free(mem, vec->items);
    vec->items = nullptr;
    vec->capacity = vec->length = 0;
}

int quiven_ptrset_init(quiven_mem_handle *, quiven_ptrset *set)
{
    set->entries = nullptr;
    set->count = 0;
    set->capacity = 0;
    return 0;
}

// Both ends first, so adding in ascending address order costs two
// comparisons; then bisection between them.
bool quiven_ptrset_find(const quiven_ptrset *set, const void *ptr, uint64_t *index)
{
    const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    auto at = [set](uint64_t i) { return reinterpret_cast<uintptr_t>(set->entries[i].ptr); };
    if (set->count == 0) {
        *index = 0;
        return false;
    }
    if (p <= at(0)) {
        *index = 0;
        return p == at(0);
    }
    // From here p lies strictly above the first entry. Subtracting 1 cannot wrap, as the empty set
    // returned earlier.
    uint64_t last = set->count - 1;
    if (p >= at(last)) {
        *index = p == at(last) ? last : set->count;
        return p == at(last);
    }
    // The loop keeps at(lo) < p < at(hi). Two entries at least exist, since a single one is
    // settled by the end checks. For 10, 20, 30, 40 and p = 25: mid 1 moves lo to 1, mid 2 moves
    // hi to 2, and the insertion index is 2.
    uint64_t lo = 0, hi = last;
    while (hi - lo > 1) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (at(mid) == p) {
            *index = mid;
            return true;
        }
        if (at(mid) < p)
            lo = mid;
        else
            hi = mid;
    }
    *index = lo + 1;
    return false;
}

int quiven_ptrset_add(const quiven_env *env, quiven_ptrset *set, void *ptr)
{
    uint64_t i;
    if (quiven_ptrset_find(set, ptr, &i)) {
        set->entries[i].present = 1;
        return 0;
    }
    // a switched-off entry at the insertion point lies between the new
    // pointer's neighbours, so reusing it keeps the order
    if (i < set->count && !set->entries[i].present) {
        // With 10, 20 (off), 30, adding 15 finds index 1 and turns 20 into 15 without moving
        // anything. Adding 25 finds index 2, which is present, so it takes the insertion path and
        // 20 stays switched off.
        set->entries[i].ptr = ptr;
        set->entries[i].present = 1;
        return 0;
    }
    if (set->count == set->capacity) {
        uint64_t cap = set->capacity == 0 ? 8 : set->capacity * 2;
        size_t bytes;
        // Doubling a capacity of 2^63 or more wraps to a smaller number, which the first test
        // catches; the second covers the byte count.
        if (cap < set->capacity || __builtin_mul_overflow(cap, sizeof(quiven_ptrset_entry), &bytes)) {
            quiven_set_last_error(QUIVEN_ERR_NOMEM);
            return ENOMEM;
        }
        auto *entries = static_cast<quiven_ptrset_entry *>(quiven_mem_realloc(env, set->entries, bytes));
        if (entries == nullptr)
            return errno != 0 ? errno : ENOMEM;
        set->entries = entries;
        set->capacity = cap;
    }
    // Opens the gap at i from the last entry down, with overlapping ranges, hence memmove. With
    // count 3 and i 1, two entries move; at i == count nothing does.
    memmove(&set->entries[i + 1], &set->entries[i], sizeof(quiven_ptrset_entry) * (set->count - i));
    set->entries[i].ptr = ptr;
    set->entries[i].present = 1;
    set->count++;
    return 0;
}

// The count does not drop, so it includes switched-off entries: code walking the set has to test
// `present`.
int quiven_ptrset_remove(quiven_mem_handle *, quiven_ptrset *set, const void *ptr)
{
    uint64_t i;
    if (!quiven_ptrset_find(set, ptr, &i) || !set->entries[i].present)
        return ENOENT;
    set->entries[i].present = 0;
    return 0;
}

// Keeps the block and capacity for later adds; only deinit releases them.
int quiven_ptrset_clear(quiven_mem_handle *, quiven_ptrset *set)
{
    set->count = 0;
    return 0;
}

void quiven_ptrset_deinit(quiven_mem_handle *mem, quiven_ptrset *set)
{
    quiven_mem_free(mem, set->entries);
    set->entries = nullptr;
    set->count = set->capacity = 0;
}
