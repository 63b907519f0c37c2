// The flow's record pool (main/quiven_entry_pool_int.h): slabs, free lists
// and the tag word that tells pooled records from memory-handle blocks.

#include "main/quiven_entry_pool_int.h"

#include <cstdlib>
#include <cstring>

#include "main/quiven_flow_int.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUIVEN_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUIVEN_POOL_ASAN 1
#endif
#endif
#ifdef QUIVEN_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

// A slab: this header, then `slots` slots of its class.
struct quiven_pool_slab {
    quiven_pool_slab *next;  // every slab of the pool
    quiven_pool_slab *prev;
    quiven_pool_slab *open_next;  // slabs of the class with a free slot
    quiven_pool_slab *open_prev;
    quiven_entry_pool *pool;
    uint64_t free;  // the first free slot, or 0
    uint64_t bytes;
    uint32_t slots;
    uint32_t used;
    quiven_pool_class cls;
};

namespace {

constexpr uint64_t kInUse = UINT64_C(1) << 63;
constexpr uint64_t kFree = UINT64_C(1) << 62;
constexpr uint64_t kFirstSlots = 4;
constexpr uint64_t kMaxSlabBytes = 16 * 1024;
constexpr uint64_t kHeaderBytes = (sizeof(quiven_pool_slab) + 7) & ~uint64_t{7};

constexpr uint64_t round8(uint64_t n)
{
    return (n + 7) & ~uint64_t{7};
}

constexpr uint64_t kRecordBytes[QUIVEN_POOL_CLASSES] = {
    round8(sizeof(quiven_entry)),
    round8(sizeof(quiven_entry_store)),
    round8(QUIVEN_ENTRY_STORE_GROWTH * sizeof(quiven_entry_kind_item)),
    round8(sizeof(quiven_list)),
    round8(sizeof(quiven_list_node)),
    round8(sizeof(quiven_subentry)),
    round8(sizeof(quiven_parser_slot)),
};

// Records handed out zeroed, as quiven_mem_calloc gives them; the others
// are filled by their users (a kinds array is not zeroed, as a vec's).
constexpr bool kZeroed[QUIVEN_POOL_CLASSES] = {true, true, false, false, false, true, true};

inline uint64_t stride(quiven_pool_class cls)
{
    return 8 + kRecordBytes[cls];
}

inline uint64_t word_at(const char *slot)
{
    uint64_t w;
    std::memcpy(&w, slot, sizeof(w));
    return w;
}

inline void word_put(char *slot, uint64_t w)
{
    std::memcpy(slot, &w, sizeof(w));
}

inline quiven_pool_slab *slab_of(uint64_t tag)
{
    return reinterpret_cast<quiven_pool_slab *>(static_cast<uintptr_t>(~tag));
}

inline void poison(void *p, uint64_t n)
{
#ifdef QUIVEN_POOL_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

inline void unpoison(void *p, uint64_t n)
{
#ifdef QUIVEN_POOL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

void open_insert(quiven_entry_pool *pool, quiven_pool_slab *slab)
{
    quiven_pool_slab *&head = pool->open[slab->cls];
    slab->open_prev = nullptr;
    slab->open_next = head;
    if (head != nullptr)
        head->open_prev = slab;
    head = slab;
}

void open_remove(quiven_entry_pool *pool, quiven_pool_slab *slab)
{
    if (slab->open_prev != nullptr)
        slab->open_prev->open_next = slab->open_next;
    else
        pool->open[slab->cls] = slab->open_next;
    if (slab->open_next != nullptr)
        slab->open_next->open_prev = slab->open_prev;
    slab->open_next = slab->open_prev = nullptr;
}

// Whether a block of `bytes` can be charged to every checker of mem now.
bool fits(const quiven_mem_handle *mem, uint64_t bytes)
{
    if (quiven_mem_skip_checks())
        return true;
    uint64_t charge = bytes + 8;  // the memory handle's header
    for (uint32_t i = 0; i < mem->count; i++) {
        const quiven_mem_checker *c = mem->checkers[i];
        if (c->allocated > c->limit || c->limit - c->allocated < charge)
            return false;
    }
    return true;
}

// A new open slab of the class: as many slots as the class has records
// out (within kFirstSlots and kMaxSlabBytes), halved while it would pass
// a memory limit.  A single slot that does not fit is asked for anyway,
// so that the refusal is the memory handle's (logged, last error set).
// Kept out of line: taking a record from an open slab then needs no frame.
__attribute__((noinline)) quiven_pool_slab *slab_add(const quiven_env *env, quiven_entry_pool *pool, quiven_pool_class cls)
{
    const uint64_t step = stride(cls);
    uint64_t slots = pool->out[cls] < kFirstSlots ? kFirstSlots : pool->out[cls];
    uint64_t max = (kMaxSlabBytes - kHeaderBytes) / step;
    if (slots > max)
        slots = max < 1 ? 1 : max;
    while (slots > 1 && !fits(env->mem, quiven_entry_pool_slab_bytes(cls, slots)))
        slots /= 2;
    uint64_t bytes = quiven_entry_pool_slab_bytes(cls, slots);
    auto *slab = static_cast<quiven_pool_slab *>(quiven_mem_malloc(env, bytes));
    if (slab == nullptr)
        return nullptr;
    *slab = quiven_pool_slab{};
    slab->pool = pool;
    slab->bytes = bytes;
    slab->slots = static_cast<uint32_t>(slots);
    slab->cls = cls;
    // Threaded in address order: records are handed out the way they lie.
    char *base = reinterpret_cast<char *>(slab) + kHeaderBytes;
    uint64_t next = 0;
    for (uint64_t i = slots; i-- > 0;) {
        char *slot = base + i * step;
        word_put(slot, next | kFree);
        poison(slot + 8, kRecordBytes[cls]);
        next = reinterpret_cast<uintptr_t>(slot);
    }
    slab->free = next;
    slab->next = pool->slabs;
    if (pool->slabs != nullptr)
        pool->slabs->prev = slab;
    pool->slabs = slab;
    open_insert(pool, slab);
    return slab;
}

void slab_free(quiven_mem_handle *mem, quiven_pool_slab *slab)
{
    unpoison(slab, slab->bytes);
    quiven_mem_free(mem, slab);
}

}  // namespace

uint64_t quiven_entry_pool_slab_bytes(quiven_pool_class cls, uint64_t slots)
{
    return kHeaderBytes + slots * stride(cls);
}

void *quiven_entry_pool_alloc(const quiven_env *env, quiven_entry_pool *pool, quiven_pool_class cls)
{
    quiven_pool_slab *slab = pool->open[cls];
    if (slab == nullptr && (slab = slab_add(env, pool, cls)) == nullptr)
        return nullptr;
    char *slot = reinterpret_cast<char *>(static_cast<uintptr_t>(slab->free));
    slab->free = word_at(slot) & ~kFree;
    if (++slab->used == slab->slots)
        open_remove(pool, slab);
    pool->out[cls]++;
    word_put(slot, ~static_cast<uint64_t>(reinterpret_cast<uintptr_t>(slab)));
    unpoison(slot + 8, kRecordBytes[cls]);
    if (kZeroed[cls])
        std::memset(slot + 8, 0, kRecordBytes[cls]);
    return slot + 8;
}

quiven_entry_pool *quiven_entry_pool_of(const void *record)
{
    if (record == nullptr)
        return nullptr;
    uint64_t word = word_at(static_cast<const char *>(record) - 8);
    return (word & kInUse) ? slab_of(word)->pool : nullptr;
}

void quiven_entry_pool_free(quiven_mem_handle *mem, void *record)
{
    if (record == nullptr)
        return;
    char *slot = static_cast<char *>(record) - 8;
    uint64_t word = word_at(slot);
    if (!(word & kInUse)) {
        // A released slot again is a double free, which the memory handle
        // cannot see: stop as the process allocator would.
        if (word & kFree)
            std::abort();
        quiven_mem_free(mem, record);
        return;
    }
    quiven_pool_slab *slab = slab_of(word);
    quiven_entry_pool *pool = slab->pool;
    pool->out[slab->cls]--;
    if (--slab->used == 0) {
        // The slab's last record: the slab goes back to the flow.
        if (slab->used + 1 < slab->slots)
            open_remove(pool, slab);
        if (slab->prev != nullptr)
            slab->prev->next = slab->next;
        else
            pool->slabs = slab->next;
        if (slab->next != nullptr)
            slab->next->prev = slab->prev;
        slab_free(mem, slab);
        return;
    }
    if (slab->used + 1 == slab->slots)
        open_insert(pool, slab);
    word_put(slot, slab->free | kFree);
    poison(record, kRecordBytes[slab->cls]);
    slab->free = reinterpret_cast<uintptr_t>(slot);
}

void quiven_entry_pool_release(quiven_mem_handle *mem, quiven_entry_pool *pool)
{
    quiven_pool_slab *slab = pool->slabs;
    while (slab != nullptr) {
        quiven_pool_slab *next = slab->next;
        slab_free(mem, slab);
        slab = next;
    }
    *pool = quiven_entry_pool{};
}
