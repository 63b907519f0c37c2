// Memory handles: charging checkers, the block header, the back ends.

#include "core/quiven_memory.h"

#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <alloca.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/quiven_pheap.h"
#include "quiven.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUIVEN_MEM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUIVEN_MEM_ASAN 1
#endif
#endif

// A kept block is made inaccessible behind its header (which holds the
// cache link), for AddressSanitizer and for Valgrind alike, so that a use
// after release is caught as with the process allocator; handed out again,
// its bytes are as a fresh malloc's (undefined for Valgrind).
#ifdef QUIVEN_MEM_ASAN
#include <sanitizer/asan_interface.h>
#define MEM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define MEM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// The client requests cost a dozen instructions each also outside Valgrind:
// they are made only under it.
#define MEM_POISON(p, n)                                                    \
    do {                                                                    \
        if (g_on_valgrind)                                                  \
            (void)VALGRIND_MAKE_MEM_NOACCESS((p), (n));                     \
    } while (0)
#define MEM_UNPOISON(p, n)                                                  \
    do {                                                                    \
        if (g_on_valgrind)                                                  \
            (void)VALGRIND_MAKE_MEM_UNDEFINED((p), (n));                    \
    } while (0)
#endif

// The kept small blocks of a handle, one list per class.
struct quiven_mem_block_cache {
    static constexpr uint64_t kStep = 16;        // class width, bytes with the header
    static constexpr uint64_t kLargest = 512;    // largest block kept
    static constexpr uint64_t kClasses = kLargest / kStep;
    static constexpr uint64_t kBytes = 64 * 1024;  // most bytes kept at once
    void *heads[kClasses];  // each block's header holds the next one
    uint64_t bytes;
};

namespace {

constexpr uint64_t kHeader = 8;

using cache_t = quiven_mem_block_cache;

// The class of a block of `total` bytes (header included, at most kLargest),
// and the size its blocks are taken at.
inline uint64_t class_of(uint64_t total) { return (total - 1) / cache_t::kStep; }
inline uint64_t class_size(uint64_t c) { return (c + 1) * cache_t::kStep; }

inline bool cacheable(const quiven_mem_handle *mem, uint64_t total)
{
    return mem->cache != nullptr && total <= cache_t::kLargest;
}

// Fixed by quiven_mem_skip_checks_init at library start.
bool g_skip_checks = false;
bool g_on_valgrind = false;

// Under AddressSanitizer flow memory stays with the process allocator, the
// one the sanitizer watches: its overflow, use-after-free and leak checks
// then cover flow memory too (as Valgrind's do, see quiven_mem_on_valgrind).
#ifdef QUIVEN_MEM_ASAN
void *heap_malloc(const quiven_mem_allocator *, size_t size) { return malloc(size); }
void *heap_calloc(const quiven_mem_allocator *, size_t count, size_t size)
{
    return calloc(count, size);
}
void heap_free(const quiven_mem_allocator *, void *block) { free(block); }
void *heap_realloc(const quiven_mem_allocator *, void *block, size_t size)
{
    return realloc(block, size);
}
#else
void *heap_malloc(const quiven_mem_allocator *, size_t size)
{
    return quiven_pheap_malloc(quiven_pheap_process(), size);
}
void *heap_calloc(const quiven_mem_allocator *, size_t count, size_t size)
{
    return quiven_pheap_calloc(quiven_pheap_process(), count, size);
}
void heap_free(const quiven_mem_allocator *, void *block)
{
    quiven_pheap_free(quiven_pheap_process(), block);
}
void *heap_realloc(const quiven_mem_allocator *, void *block, size_t size)
{
    return quiven_pheap_realloc(quiven_pheap_process(), block, size);
}
#endif

void release(quiven_mem_handle *mem, uint64_t size)
{
    for (uint32_t i = 0; i < mem->count; i++) {
        quiven_mem_checker *c = mem->checkers[i];
        c->allocated = c->allocated < size ? 0 : c->allocated - size;
    }
}

void update_peaks(quiven_mem_handle *mem, const uint64_t *values)
{
    for (uint32_t i = 0; i < mem->count; i++) {
        quiven_mem_checker *c = mem->checkers[i];
        if (values[i] > c->allocated_max)
            c->allocated_max = values[i];
    }
}

// Back-end calls: the handle's allocator, or the process allocator.
inline void *backend_malloc(const quiven_mem_handle *mem, size_t n)
{
    return mem->allocator != nullptr ? mem->allocator->malloc(mem->allocator, n) : malloc(n);
}

inline void *backend_calloc(const quiven_mem_handle *mem, size_t n)
{
    return mem->allocator != nullptr ? mem->allocator->calloc(mem->allocator, 1, n)
                                     : calloc(1, n);
}

inline void *backend_realloc(const quiven_mem_handle *mem, void *p, size_t n)
{
    return mem->allocator != nullptr ? mem->allocator->realloc(mem->allocator, p, n)
                                     : realloc(p, n);
}

inline void backend_free(const quiven_mem_handle *mem, void *p)
{
    if (mem->allocator != nullptr)
        mem->allocator->free(mem->allocator, p);
    else
        free(p);
}

inline void *finish_block(void *base, uint64_t total)
{
    memcpy(base, &total, sizeof(total));
    return static_cast<char *>(base) + kHeader;
}

// Charges `charge` bytes, then makes the back-end call; a failed call gives
// the charge back.  On success the peaks move and the header gets `total`.
template <typename Backend>
void *charged(const quiven_env *env, uint64_t charge, uint64_t total, Backend backend)
{
    quiven_mem_handle *mem = env->mem;
    auto *values = static_cast<uint64_t *>(alloca(sizeof(uint64_t) * (mem->count + 1)));
    if (!g_skip_checks && quiven_mem_check_increment(env->log, mem, charge, values) != 0)
        return nullptr;
    void *base = backend();
    if (base == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        if (!g_skip_checks)
            release(mem, charge);
        return nullptr;
    }
    if (!g_skip_checks)
        update_peaks(mem, values);
    return finish_block(base, total);
}

// Kept blocks of `size` bytes (header included) lie in a list through their
// headers; `bytes` counts what a set of lists holds.  The first block of
// the list, its user bytes made usable again; NULL when none.
void *kept_pop(void **head, uint64_t *bytes, uint64_t size)
{
    void *base = *head;
    if (base == nullptr)
        return nullptr;
    memcpy(head, base, sizeof(void *));
    *bytes -= size;
    MEM_UNPOISON(static_cast<char *>(base) + kHeader, size - kHeader);
    return base;
}

// Puts a released block first in its list, its user bytes made inaccessible.
void kept_push(void **head, uint64_t *bytes, void *base, uint64_t size)
{
    memcpy(base, head, sizeof(void *));
    *head = base;
    *bytes += size;
    MEM_POISON(static_cast<char *>(base) + kHeader, size - kHeader);
}

// A kept block of class c, its user bytes made usable again; NULL when none.
void *cache_take(cache_t *cache, uint64_t c)
{
    return kept_pop(&cache->heads[c], &cache->bytes, class_size(c));
}

// Keeps a released block of class c when the cache stays within `limit`
// bytes; false: not kept.
bool cache_keep(cache_t *cache, void *base, uint64_t c, uint64_t limit)
{
    if (cache->bytes + class_size(c) > limit)
        return false;
    kept_push(&cache->heads[c], &cache->bytes, base, class_size(c));
    return true;
}

// The thread's spare blocks (see "Spare blocks" in the header): one cache
// for each of the two shared back ends.  Plain data, so that reaching them
// costs no initialisation test; `t_spare_owner` gives them back at thread
// exit and is set up by the first block kept there.
enum spare_kind { kSpareProcess, kSpareHeap, kSpareKinds };

thread_local cache_t t_spare[kSpareKinds];

// Larger blocks of a caching handle (over cache_t::kLargest, up to
// large_spare::kLargest bytes with the header) are taken from the back end at
// the size of their class, four classes for each power of two: a flow's
// record slabs, buffers and tables come in many sizes, and a released one
// serves any later request of its class.  Released, they wait among the
// thread's spare blocks, one list per class.
struct large_spare {
    static constexpr uint64_t kSmallest = cache_t::kLargest;  // the classes start above it
    static constexpr uint64_t kLargest = 32 * 1024;
    static constexpr uint32_t kSteps = 4;  // classes for each power of two
    static constexpr uint32_t kFirstLog = 9;  // log2(kSmallest)
    static constexpr uint32_t kClasses = (15 - kFirstLog) * kSteps;  // up to 2^15
    void *heads[kClasses];  // each block's header holds the next one
    uint64_t bytes;
};
static_assert(large_spare::kSmallest == uint64_t{1} << large_spare::kFirstLog);
static_assert(large_spare::kLargest == uint64_t{1} << 15);

inline bool large_class_range(uint64_t total)
{
    return total > large_spare::kSmallest && total <= large_spare::kLargest;
}

// The class of a block of `total` bytes within large_class_range, and the
// size its blocks are taken at.
inline uint32_t large_class_of(uint64_t total)
{
    const uint32_t log = 63 - static_cast<uint32_t>(__builtin_clzll(total - 1));
    const uint32_t step = static_cast<uint32_t>((total - 1) >> (log - 2)) & (large_spare::kSteps - 1);
    return (log - large_spare::kFirstLog) * large_spare::kSteps + step;
}

inline uint64_t large_class_size(uint32_t c)
{
    const uint32_t log = c / large_spare::kSteps + large_spare::kFirstLog;
    return (uint64_t{1} << log) + (c % large_spare::kSteps + 1) * (uint64_t{1} << (log - 2));
}

// Whether a caching handle takes a block of `total` bytes at its large class size.
inline bool large_classed(const quiven_mem_handle *mem, uint64_t total)
{
    return mem->cache != nullptr && large_class_range(total);
}

thread_local large_spare t_large[kSpareKinds];

struct spare_owner {
    ~spare_owner()
    {
        for (uint64_t c = 0; c < cache_t::kClasses; c++) {
            while (void *base = cache_take(&t_spare[kSpareProcess], c))
                free(base);
            while (void *base = cache_take(&t_spare[kSpareHeap], c))
                quiven_mem_allocator_default.free(&quiven_mem_allocator_default, base);
        }
        for (int k = 0; k < kSpareKinds; k++)
            for (uint32_t i = 0; i < large_spare::kClasses; i++)
                while (void *base = kept_pop(&t_large[k].heads[i], &t_large[k].bytes, large_class_size(i))) {
                    if (k == kSpareProcess)
                        free(base);
                    else
                        quiven_mem_allocator_default.free(&quiven_mem_allocator_default, base);
                }
    }
};

thread_local spare_owner t_spare_owner;

// The kind of spare the handle's back end keeps on a thread; kSpareKinds
// for a back end of the caller's own, which keeps none.
spare_kind spare_kind_of(const quiven_mem_handle *mem)
{
    if (mem->allocator == nullptr)
        return kSpareProcess;
    if (mem->allocator == &quiven_mem_allocator_default)
        return kSpareHeap;
    return kSpareKinds;
}

// The spare cache of the handle's back end on this thread; NULL for a
// back end of the caller's own.
cache_t *spare_of(const quiven_mem_handle *mem)
{
    const spare_kind k = spare_kind_of(mem);
    return k == kSpareKinds ? nullptr : &t_spare[k];
}

// Keeps a block among the spare ones when there is room.
bool spare_keep(cache_t *spare, void *base, uint64_t c)
{
    if (spare->bytes == 0)
        (void)&t_spare_owner;  // the thread gives them back when it ends
    return cache_keep(spare, base, c, QUIVEN_MEM_SPARE_BYTES);
}

// The large spare blocks of the handle's back end on this thread; NULL for
// a back end of the caller's own.
large_spare *large_of(const quiven_mem_handle *mem)
{
    const spare_kind k = spare_kind_of(mem);
    return k == kSpareKinds ? nullptr : &t_large[k];
}

// A spare block of the class of `total` bytes (within large_class_range)
// for a caching handle, its user bytes made usable again; NULL when none.
void *large_take(const quiven_mem_handle *mem, uint64_t total)
{
    large_spare *l = large_of(mem);
    if (l == nullptr || l->bytes == 0)
        return nullptr;
    const uint32_t c = large_class_of(total);
    return kept_pop(&l->heads[c], &l->bytes, large_class_size(c));
}

// Keeps a released block of `total` bytes (within large_class_range, taken
// at its class size) of a caching handle among the large spare ones when
// there is room; false: not kept.
bool large_keep(const quiven_mem_handle *mem, void *base, uint64_t total)
{
    large_spare *l = large_of(mem);
    const uint32_t c = large_class_of(total);
    const uint64_t bytes = large_class_size(c);
    if (l == nullptr || l->bytes + bytes > QUIVEN_MEM_LARGE_SPARE_BYTES)
        return false;
    if (l->bytes == 0)
        (void)&t_spare_owner;
    kept_push(&l->heads[c], &l->bytes, base, bytes);
    return true;
}

// A kept block of class c for a caching handle: its own, else a spare one.
void *kept_take(quiven_mem_handle *mem, uint64_t c)
{
    if (void *base = cache_take(mem->cache, c))
        return base;
    cache_t *spare = spare_of(mem);
    return spare != nullptr ? cache_take(spare, c) : nullptr;
}

// Keeps a released block of class c of a caching handle: in its own cache,
// else among the spare ones; false: not kept.
bool kept_put(quiven_mem_handle *mem, void *base, uint64_t c)
{
    if (cache_keep(mem->cache, base, c, cache_t::kBytes))
        return true;
    cache_t *spare = spare_of(mem);
    return spare != nullptr && spare_keep(spare, base, c);
}

// A charge past a limit: logged, the errors set.  Out of line, so that the
// callers' common path needs no room for the log call.
__attribute__((noinline, cold)) void refuse_charge(jlog *log)
{
    if (log != nullptr)
        JLOG(log, JLOG_ERR, "core.mem", "memory limit exceeded");
    quiven_set_last_error(QUIVEN_ERR_MEMLIMIT);
    errno = ENOMEM;
}

// Whether `size` can be charged to every checker of mem; when not, logs
// and sets the errors as quiven_mem_check_increment does.
inline __attribute__((always_inline)) bool charge_fits(jlog *log, const quiven_mem_handle *mem,
                                                     uint64_t size)
{
    for (uint32_t i = 0; i < mem->count; i++) {
        const quiven_mem_checker *c = mem->checkers[i];
        uint64_t next;
        if (__builtin_add_overflow(c->allocated, size, &next) || next > c->limit) {
            refuse_charge(log);
            return false;
        }
    }
    return true;
}

// Charges `size` known to fit, peaks included.
inline __attribute__((always_inline)) void charge_apply(quiven_mem_handle *mem, uint64_t size)
{
    for (uint32_t i = 0; i < mem->count; i++) {
        quiven_mem_checker *c = mem->checkers[i];
        c->allocated += size;
        if (c->allocated > c->allocated_max)
            c->allocated_max = c->allocated;
    }
}

// A block that is not small (see allocate): a larger one of a caching
// handle from the spare ones of its class when there is one, else from the
// back end.  Out of line, so that the small blocks' path stays short.
__attribute__((noinline)) void *allocate_other(const quiven_env *env, uint64_t size,
                                               uint64_t total, bool zero)
{
    quiven_mem_handle *mem = env->mem;
    size_t ask = total + (size == 0);
    if (large_classed(mem, total)) {
        // A larger block of a caching handle: a spare one of its class, if
        // any, else a new one at the class size.
        if (!g_skip_checks && !charge_fits(env->log, mem, total))
            return nullptr;
        if (void *base = large_take(mem, total)) {
            if (zero)
                memset(static_cast<char *>(base) + kHeader, 0, size);
            if (!g_skip_checks)
                charge_apply(mem, total);
            return finish_block(base, total);
        }
        ask = large_class_size(large_class_of(total));
    }
    return charged(env, total, total, [env, ask, zero] {
        return zero ? backend_calloc(env->mem, ask) : backend_malloc(env->mem, ask);
    });
}

void *allocate(const quiven_env *env, uint64_t size, bool zero)
{
    if (size > UINT64_MAX - kHeader) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return nullptr;
    }
    uint64_t total = size + kHeader;
    quiven_mem_handle *mem = env->mem;
    if (cacheable(mem, total)) {
        // A small block: the charge is tested first, made once the block is
        // in hand (one thread at a time uses a caching handle, so nothing
        // can come between), as charged() does it.
        if (!g_skip_checks && !charge_fits(env->log, mem, total))
            return nullptr;
        const uint64_t c = class_of(total);
        void *base = kept_take(mem, c);
        if (base != nullptr) {
            if (zero)
                memset(static_cast<char *>(base) + kHeader, 0, size);
        } else {
            base = zero ? backend_calloc(mem, class_size(c)) : backend_malloc(mem, class_size(c));
            if (base == nullptr) {
                quiven_set_last_error(QUIVEN_ERR_NOMEM);
                return nullptr;
            }
        }
        if (!g_skip_checks)
            charge_apply(mem, total);
        return finish_block(base, total);
    }
    return allocate_other(env, size, total, zero);
}

}  // namespace

const quiven_mem_allocator quiven_mem_allocator_default = {
    0, heap_malloc, heap_calloc, heap_free, heap_realloc,
};

quiven_mem_handle *quiven_mem_handle_alloc()
{
    auto *mem = static_cast<quiven_mem_handle *>(calloc(1, sizeof(quiven_mem_handle)));
    if (mem == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return nullptr;
    }
    mem->refs = 1;
    return mem;
}

quiven_mem_handle *quiven_mem_handle_alloc_with_allocator()
{
    quiven_mem_handle *mem = quiven_mem_handle_alloc();
    if (mem != nullptr && !g_on_valgrind)
        mem->allocator = &quiven_mem_allocator_default;
    return mem;
}

int quiven_mem_handle_cache_blocks(quiven_mem_handle *mem)
{
    if (mem->cache != nullptr)
        return 0;
    mem->cache = static_cast<cache_t *>(calloc(1, sizeof(cache_t)));
    if (mem->cache == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return -1;
    }
    return 0;
}

void quiven_mem_handle_uncache_blocks(quiven_mem_handle *mem)
{
    cache_t *cache = mem->cache;
    if (cache == nullptr)
        return;
    cache_t *spare = spare_of(mem);
    if (spare != nullptr && cache->bytes != 0)
        (void)&t_spare_owner;
    for (uint64_t c = 0; c < cache_t::kClasses; c++) {
        // Kept blocks move as they are (inaccessible behind their headers)
        // while the spare ones have room; the rest go back.
        while (void *base = cache->heads[c]) {
            memcpy(&cache->heads[c], base, sizeof(void *));
            if (spare != nullptr && spare->bytes + class_size(c) <= QUIVEN_MEM_SPARE_BYTES) {
                memcpy(base, &spare->heads[c], sizeof(void *));
                spare->heads[c] = base;
                spare->bytes += class_size(c);
            } else {
                MEM_UNPOISON(static_cast<char *>(base) + kHeader, class_size(c) - kHeader);
                backend_free(mem, base);
            }
        }
    }
    free(cache);
    mem->cache = nullptr;
}

uint32_t quiven_mem_handle_unref(quiven_mem_handle *mem)
{
    if (mem == nullptr)
        return 0;
    uint32_t left = --mem->refs;
    if (left == 0) {
        quiven_mem_handle_uncache_blocks(mem);
        free(mem->checkers);
        free(mem);
    }
    return left;
}

int quiven_mem_add_checker(const quiven_env *env, quiven_mem_checker *checker)
{
    quiven_mem_handle *mem = env->mem;
    auto *grown = static_cast<quiven_mem_checker **>(
        realloc(mem->checkers, sizeof(quiven_mem_checker *) * (size_t{mem->count} + 1)));
    if (grown == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.mem", "cannot allocate memory for mem checkers");
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return -1;
    }
    grown[mem->count++] = checker;
    mem->checkers = grown;
    return 0;
}

int quiven_mem_check_increment(jlog *log, quiven_mem_handle *mem, uint64_t size,
                               uint64_t *values)
{
    for (uint32_t i = 0; i < mem->count; i++) {
        quiven_mem_checker *c = mem->checkers[i];
        uint64_t next;
        if (__builtin_add_overflow(c->allocated, size, &next) || next > c->limit) {
            for (uint32_t j = 0; j < i; j++)
                mem->checkers[j]->allocated -= size;
            if (log != nullptr)
                JLOG(log, JLOG_ERR, "core.mem", "memory limit exceeded");
            quiven_set_last_error(QUIVEN_ERR_MEMLIMIT);
            errno = ENOMEM;
            return -4;
        }
        c->allocated = next;
        values[i] = next;
    }
    return 0;
}

void *quiven_mem_malloc(const quiven_env *env, size_t size)
{
    return allocate(env, size, false);
}

void *quiven_mem_calloc(const quiven_env *env, size_t count, size_t size)
{
    size_t n;
    if (__builtin_mul_overflow(count, size, &n)) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return nullptr;
    }
    return allocate(env, n, true);
}

void *quiven_mem_realloc(const quiven_env *env, void *block, size_t size)
{
    if (block == nullptr)
        return allocate(env, size, false);
    if (size > UINT64_MAX - kHeader) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return nullptr;
    }
    quiven_mem_handle *mem = env->mem;
    char *base = static_cast<char *>(block) - kHeader;
    uint64_t total = size + kHeader;
    uint64_t old;
    memcpy(&old, base, sizeof(old));
    // A block that may be kept is taken at its class size; one that stays
    // in its class stays where it is.
    size_t ask = total + (size == 0);
    bool in_place = false;
    if (cacheable(mem, total)) {
        ask = class_size(class_of(total));
        in_place = cacheable(mem, old) && class_of(old) == class_of(total);
    } else if (large_classed(mem, total)) {
        ask = large_class_size(large_class_of(total));
        in_place = large_classed(mem, old) && large_class_of(old) == large_class_of(total);
    }
    if (total >= old)
        return charged(env, total - old, total, [mem, base, ask, in_place]() -> void * {
            return in_place ? base : backend_realloc(mem, base, ask);
        });
    uint64_t shrink = old - total;
    if (!g_skip_checks)
        release(mem, shrink);
    void *p = in_place ? base : backend_realloc(mem, base, ask);
    if (p == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        if (!g_skip_checks) {
            uint64_t *values =
                static_cast<uint64_t *>(alloca(sizeof(uint64_t) * (mem->count + 1)));
            quiven_mem_check_increment(env->log, mem, shrink, values);
        }
        return nullptr;
    }
    return finish_block(p, total);
}

void quiven_mem_free(quiven_mem_handle *mem, void *block)
{
    if (block == nullptr)
        return;
    char *base = static_cast<char *>(block) - kHeader;
    uint64_t size;
    memcpy(&size, base, sizeof(size));
    if (!g_skip_checks)
        release(mem, size);
    if (cacheable(mem, size)) {
        if (kept_put(mem, base, class_of(size)))
            return;
    } else if (large_classed(mem, size) && large_keep(mem, base, size)) {
        return;
    }
    backend_free(mem, base);
}

char *quiven_mem_strdup(const quiven_env *env, const char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text) + 1;
    auto *copy = static_cast<char *>(quiven_mem_malloc(env, n));
    if (copy != nullptr)
        memcpy(copy, text, n);
    return copy;
}

void quiven_mem_skip_checks_init()
{
    g_skip_checks = getenv("QUIVEN_MEM_SKIP_CHECKS") != nullptr;
    g_on_valgrind = RUNNING_ON_VALGRIND != 0;
}

bool quiven_mem_skip_checks() { return g_skip_checks; }
bool quiven_mem_on_valgrind() { return g_on_valgrind; }
