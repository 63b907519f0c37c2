// The private heap: size-class spans and large mappings (layout in the
// header).  Each public function takes the heap's mutex and works through
// the *_locked helpers below.

#include "core/quiven_pheap.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define QUIVEN_PHEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUIVEN_PHEAP_ASAN 1
#endif
#endif

#ifdef QUIVEN_PHEAP_ASAN
#include <sanitizer/asan_interface.h>
#define PH_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define PH_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define PH_POISON(p, n) ((void)(p), (void)(n))
#define PH_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kSpanSize = 256 * 1024;
constexpr uintptr_t kSpanMask = ~static_cast<uintptr_t>(kSpanSize - 1);
constexpr size_t kHeaderSize = 64;
constexpr size_t kMaxSmall = 32768;
constexpr uint32_t kClasses = 40;
constexpr uint32_t kMaxCached = 8;
constexpr uint32_t kMaxCachedLarge = 8;
constexpr uint64_t kMaxCachedLargeBytes = 32 << 20;
constexpr uint32_t kSmallMagic = 0x70685331;
constexpr uint32_t kLargeMagic = 0x70684c31;

// Header at the start of every span and every large mapping.
struct span {
    uint32_t magic;
    uint32_t cls;       // small: size class
    uint32_t block;     // small: block size
    uint32_t live;      // small: blocks handed out
    uint64_t bump;      // small: offset of the first never-used block
    uint64_t mapped;    // large: bytes mapped, header included
    void *free_list;    // small: freed blocks, linked through their first word
    span *prev;
    span *next;
    uint32_t partial;   // small: 1 while on its class's partial list
};
static_assert(sizeof(span) <= kHeaderSize);

// Size classes: 16..128 in steps of 16, then 2^k + j * 2^(k-2), j = 1..4,
// for 2^k from 128 to 16384; the last class is 32768.
constexpr size_t class_size(uint32_t c)
{
    if (c < 8)
        return (c + 1) * 16;
    uint32_t k = 7 + (c - 8) / 4;
    uint32_t j = (c - 8) % 4 + 1;
    return (size_t{1} << k) + j * (size_t{1} << (k - 2));
}
static_assert(class_size(kClasses - 1) == kMaxSmall);

inline uint32_t class_of(size_t n)
{
    if (n <= 128)
        return n == 0 ? 0 : static_cast<uint32_t>((n + 15) / 16 - 1);
    uint32_t k = 63 - static_cast<uint32_t>(__builtin_clzll(n - 1));
    size_t step = size_t{1} << (k - 2);
    uint32_t j = static_cast<uint32_t>((n - (size_t{1} << k) + step - 1) >> (k - 2));
    return 8 + (k - 7) * 4 + j - 1;
}

size_t page_size()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// A mapping of len bytes (a multiple of the page size) aligned to kSpanSize.
void *map_aligned(size_t len)
{
    void *raw = mmap(nullptr, len + kSpanSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        errno = ENOMEM;
        return nullptr;
    }
    uintptr_t r = reinterpret_cast<uintptr_t>(raw);
    uintptr_t a = (r + kSpanSize - 1) & kSpanMask;
    if (a > r)
        munmap(raw, a - r);
    uintptr_t tail = r + len + kSpanSize - (a + len);
    if (tail > 0)
        munmap(reinterpret_cast<void *>(a + len), tail);
    return reinterpret_cast<void *>(a);
}

void unmap(void *p, size_t len)
{
    // Stale poison would outlive the mapping and hit whoever maps the range next.
    PH_UNPOISON(p, len);
    munmap(p, len);
}

// Makes exactly the first n bytes of a block of size bytes addressable.
inline void expose(void *p, size_t size, size_t n)
{
    PH_POISON(p, size);
    PH_UNPOISON(p, n);
}

inline void list_push(span **head, span *s)
{
    s->prev = nullptr;
    s->next = *head;
    if (*head != nullptr)
        (*head)->prev = s;
    *head = s;
}

inline void list_remove(span **head, span *s)
{
    if (s->prev != nullptr)
        s->prev->next = s->next;
    else
        *head = s->next;
    if (s->next != nullptr)
        s->next->prev = s->prev;
    s->prev = s->next = nullptr;
}

}  // namespace

struct quiven_pheap {
    pthread_mutex_t lock;
    span *partial[kClasses];  // small spans with a free block, by class
    span *full;               // small spans without one
    span *cached;             // empty spans, linked through `next`
    span *large;
    span *large_cache;        // freed large mappings, linked through `next`
    quiven_pheap_stats stats;
};

namespace {

quiven_pheap g_process_heap = {PTHREAD_MUTEX_INITIALIZER, {}, nullptr, nullptr, nullptr, nullptr, {}};

class heap_lock {
public:
    explicit heap_lock(quiven_pheap *h) : h_(h) { pthread_mutex_lock(&h_->lock); }
    ~heap_lock() { pthread_mutex_unlock(&h_->lock); }
    heap_lock(const heap_lock &) = delete;
    heap_lock &operator=(const heap_lock &) = delete;

private:
    quiven_pheap *h_;
};

inline span *span_of(const void *p)
{
    span *s = reinterpret_cast<span *>(reinterpret_cast<uintptr_t>(p) & kSpanMask);
    if (s->magic != kSmallMagic && s->magic != kLargeMagic)
        abort();  // not a block of this heap: the caller's memory is corrupt
    return s;
}

span *new_small_span(quiven_pheap *h, uint32_t cls)
{
    span *s = h->cached;
    if (s != nullptr) {
        h->cached = s->next;
        h->stats.cached_spans--;
    } else {
        s = static_cast<span *>(map_aligned(kSpanSize));
        if (s == nullptr)
            return nullptr;
        h->stats.mapped += kSpanSize;
        PH_POISON(reinterpret_cast<char *>(s) + kHeaderSize, kSpanSize - kHeaderSize);
    }
    s->magic = kSmallMagic;
    s->cls = cls;
    s->block = static_cast<uint32_t>(class_size(cls));
    s->live = 0;
    s->bump = kHeaderSize;
    s->mapped = kSpanSize;
    s->free_list = nullptr;
    list_push(&h->partial[cls], s);
    s->partial = 1;
    h->stats.small_spans++;
    return s;
}

void *alloc_small_locked(quiven_pheap *h, size_t n)
{
    uint32_t cls = class_of(n);
    span *s = h->partial[cls];
    if (s == nullptr && (s = new_small_span(h, cls)) == nullptr)
        return nullptr;
    void *p;
    if (s->free_list != nullptr) {
        p = s->free_list;
        PH_UNPOISON(p, sizeof(void *));
        s->free_list = *static_cast<void **>(p);
    } else {
        p = reinterpret_cast<char *>(s) + s->bump;
        s->bump += s->block;
    }
    s->live++;
    if (s->free_list == nullptr && s->bump + s->block > kSpanSize) {
        list_remove(&h->partial[cls], s);
        list_push(&h->full, s);
        s->partial = 0;
    }
    expose(p, s->block, n);
    return p;
}

void free_small_locked(quiven_pheap *h, span *s, void *p)
{
    PH_POISON(p, s->block);
    PH_UNPOISON(p, sizeof(void *));
    *static_cast<void **>(p) = s->free_list;
    PH_POISON(p, sizeof(void *));
    s->free_list = p;
    s->live--;
    if (!s->partial) {
        list_remove(&h->full, s);
        list_push(&h->partial[s->cls], s);
        s->partial = 1;
    }
    if (s->live > 0)
        return;
    // The last span of a class stays: a flow that frees everything and
    // starts again would otherwise map and unmap spans on every round.
    if (h->partial[s->cls] == s && s->next == nullptr)
        return;
    list_remove(&h->partial[s->cls], s);
    h->stats.small_spans--;
    s->magic = 0;
    if (h->stats.cached_spans < kMaxCached) {
        s->next = h->cached;
        h->cached = s;
        h->stats.cached_spans++;
    } else {
        unmap(s, kSpanSize);
        h->stats.mapped -= kSpanSize;
    }
}

// Mapping length for a large block of n bytes; 0 when it cannot exist.
size_t large_len(size_t n)
{
    size_t pg = page_size();
    if (n > SIZE_MAX - kHeaderSize - kSpanSize - pg)
        return 0;
    return (n + kHeaderSize + pg - 1) & ~(pg - 1);
}

// The smallest cached mapping that holds len bytes, taken off the cache.
span *take_cached_large(quiven_pheap *h, size_t len)
{
    span **best = nullptr;
    for (span **link = &h->large_cache; *link != nullptr; link = &(*link)->next) {
        if ((*link)->mapped >= len && (best == nullptr || (*link)->mapped < (*best)->mapped))
            best = link;
    }
    if (best == nullptr)
        return nullptr;
    span *s = *best;
    *best = s->next;
    h->stats.cached_large--;
    h->stats.cached_large_bytes -= s->mapped;
    return s;
}

void *alloc_large_locked(quiven_pheap *h, size_t n, bool *fresh)
{
    size_t len = large_len(n);
    if (len == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    span *s = take_cached_large(h, len);
    *fresh = s == nullptr;
    if (s == nullptr) {
        s = static_cast<span *>(map_aligned(len));
        if (s == nullptr)
            return nullptr;
        s->mapped = len;
        h->stats.mapped += len;
    }
    s->magic = kLargeMagic;
    list_push(&h->large, s);
    h->stats.large_blocks++;
    char *p = reinterpret_cast<char *>(s) + kHeaderSize;
    expose(p, s->mapped - kHeaderSize, n);
    return p;
}

// Freed large mappings are kept for reuse within a count and a byte budget:
// a body that grows to a few hundred KiB per flow then costs no mapping,
// page faults or zeroing on the next flow.
void free_large_locked(quiven_pheap *h, span *s)
{
    list_remove(&h->large, s);
    h->stats.large_blocks--;
    s->magic = 0;
    if (h->stats.cached_large < kMaxCachedLarge &&
        h->stats.cached_large_bytes + s->mapped <= kMaxCachedLargeBytes) {
        PH_POISON(reinterpret_cast<char *>(s) + kHeaderSize, s->mapped - kHeaderSize);
        s->next = h->large_cache;
        h->large_cache = s;
        h->stats.cached_large++;
        h->stats.cached_large_bytes += s->mapped;
        return;
    }
    h->stats.mapped -= s->mapped;
    unmap(s, s->mapped);
}

// fresh: the block comes from a new mapping and is zero already.
void *alloc_locked(quiven_pheap *h, size_t n, bool *fresh)
{
    *fresh = false;
    return n > kMaxSmall ? alloc_large_locked(h, n, fresh) : alloc_small_locked(h, n);
}

void free_locked(quiven_pheap *h, void *p)
{
    span *s = span_of(p);
    if (s->magic == kLargeMagic)
        free_large_locked(h, s);
    else
        free_small_locked(h, s, p);
}

size_t usable_locked(const span *s)
{
    return s->magic == kLargeMagic ? s->mapped - kHeaderSize : s->block;
}

// Moves a block into a new one of n bytes; the old block goes on success.
void *move_locked(quiven_pheap *h, span *s, void *p, size_t n)
{
    bool fresh;
    void *q = alloc_locked(h, n, &fresh);
    if (q == nullptr)
        return nullptr;
    size_t old = usable_locked(s);
    PH_UNPOISON(p, old);  // the tail past the caller's size is copied too
    memcpy(q, p, old < n ? old : n);
    free_locked(h, p);
    return q;
}

void *realloc_large_locked(quiven_pheap *h, span *s, void *p, size_t n)
{
    size_t len = large_len(n);
    if (len == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    if (len <= s->mapped) {
        if (len <= s->mapped / 2) {  // give back only what is worth a call
            unmap(reinterpret_cast<char *>(s) + len, s->mapped - len);
            h->stats.mapped -= s->mapped - len;
            s->mapped = len;
        }
        expose(p, len - kHeaderSize, n);
        return p;
    }
    void *r = mremap(s, s->mapped, len, 0);
    if (r != MAP_FAILED) {
        h->stats.mapped += len - s->mapped;
        s->mapped = len;
        expose(p, len - kHeaderSize, n);
        return p;
    }
    return move_locked(h, s, p, n);
}

}  // namespace

quiven_pheap *quiven_pheap_process() { return &g_process_heap; }

quiven_pheap *quiven_pheap_create()
{
    auto *h = static_cast<quiven_pheap *>(calloc(1, sizeof(quiven_pheap)));
    if (h == nullptr)
        return nullptr;
    pthread_mutex_init(&h->lock, nullptr);
    return h;
}

void quiven_pheap_destroy(quiven_pheap *h)
{
    if (h == nullptr || h == &g_process_heap)
        return;
    auto drop_list = [](span *s) {
        while (s != nullptr) {
            span *next = s->next;
            unmap(s, s->mapped);
            s = next;
        }
    };
    for (span *head : h->partial)
        drop_list(head);
    drop_list(h->full);
    drop_list(h->cached);
    drop_list(h->large);
    drop_list(h->large_cache);
    pthread_mutex_destroy(&h->lock);
    free(h);
}

void *quiven_pheap_malloc(quiven_pheap *h, size_t size)
{
    heap_lock guard(h);
    bool fresh;
    return alloc_locked(h, size, &fresh);
}

void *quiven_pheap_calloc(quiven_pheap *h, size_t count, size_t size)
{
    size_t n;
    if (__builtin_mul_overflow(count, size, &n)) {
        errno = ENOMEM;
        return nullptr;
    }
    heap_lock guard(h);
    bool fresh;
    void *p = alloc_locked(h, n, &fresh);
    if (p != nullptr && !fresh && n > 0)
        memset(p, 0, n);
    return p;
}

void quiven_pheap_free(quiven_pheap *h, void *block)
{
    if (block == nullptr)
        return;
    heap_lock guard(h);
    free_locked(h, block);
}

void *quiven_pheap_realloc(quiven_pheap *h, void *block, size_t size)
{
    heap_lock guard(h);
    bool fresh;
    if (block == nullptr)
        return alloc_locked(h, size, &fresh);
    span *s = span_of(block);
    if (s->magic == kLargeMagic) {
        if (size <= kMaxSmall)
            return move_locked(h, s, block, size);
        return realloc_large_locked(h, s, block, size);
    }
    if (size <= kMaxSmall && class_of(size) == s->cls) {
        expose(block, s->block, size);
        return block;
    }
    return move_locked(h, s, block, size);
}

size_t quiven_pheap_usable_size(quiven_pheap *h, const void *block)
{
    heap_lock guard(h);
    return usable_locked(span_of(block));
}

quiven_pheap_stats quiven_pheap_get_stats(quiven_pheap *h)
{
    heap_lock guard(h);
    return h->stats;
}
