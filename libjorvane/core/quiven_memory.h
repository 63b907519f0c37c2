// Memory handles and the environment every allocating function takes.
//
// Every block handed out through a memory handle is charged to each of the
// handle's checkers; a charge that would take any checker past its limit
// fails the allocation as a whole and changes no checker.  Checkers belong
// to their owners (an analysis handle, a flow); a handle only points at them,
// so one checker may be shared by the handles of many flows.
//
// Block layout:
//
//   header address            address given to the caller
//   |                         |
//   v                         v
//   +-------------------------+---------------------------+
//   | u64 charged size (n+8)  | n bytes                   |
//   +-------------------------+---------------------------+
//
// A request of 0 bytes is charged 8 but takes 9 from the back end, so that
// every block is distinct.  A block must be released (and reallocated)
// through the handle it was charged to.
//
// Block cache.  A handle may keep the small blocks it releases (at most 512
// bytes with the header, in classes of 16 bytes, up to 64 KiB in all) and
// hand them out again for its next requests of the same class: a flow's
// entries make and drop many small states of a few sizes.  Such a handle
// takes every small block from the back end at its class size (the header
// keeps the size charged, as always).  Charging is exactly as without the
// cache: a request is charged (and may fail on a limit) before a kept block
// is handed out, and a released block is released from the checkers before
// it is kept.
//
// Spare blocks.  What a caching handle cannot keep (its cache is full, or
// the handle is being freed) waits among the spare blocks of its thread, up
// to QUIVEN_MEM_SPARE_BYTES for each of the two shared back ends (the
// process allocator and the private heap), and the next caching handle of
// that thread and back end takes them when its own cache has none of the
// class: one flow's released entries serve the next flow's.  Larger blocks
// of a caching handle (over 512 bytes, up to 32 KiB with the header) are
// taken from the back end at the size of their class, four classes for each
// power of two, and wait there as well, up to QUIVEN_MEM_LARGE_SPARE_BYTES,
// for any request of their class: a flow's record slabs, buffers and tables
// then stay out of the back end from one flow to the next (given back and
// taken again, they would let the process allocator trim its heap after
// every flow and fault the pages in again in the next one).  Spare blocks
// are charged to nobody; taking one is charged as any block.  They go back
// to the back end when the thread ends; blocks beyond the bound go back at
// once.  A handle over an allocator of the caller's own keeps no spares.
//
// Results: pointers or NULL, 0 or -1; failures set the thread's last error
// (1: out of memory or an impossible size, 2: a memory limit was reached).
#ifndef QUIVEN_MEMORY_H
#define QUIVEN_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "jlog.h"

struct quiven_mem_checker {
    uint64_t allocated;      // bytes charged now, headers included
    uint64_t allocated_max;  // highest `allocated` after a successful allocation
    uint64_t limit;          // largest value `allocated` may take; UINT64_MAX: none
};

#define QUIVEN_MEM_NO_LIMIT UINT64_MAX

// A back end.  Each operation gets the table itself as first argument.
struct quiven_mem_allocator {
    uintptr_t ctx;
    void *(*malloc)(const quiven_mem_allocator *a, size_t size);
    void *(*calloc)(const quiven_mem_allocator *a, size_t count, size_t size);
    void (*free)(const quiven_mem_allocator *a, void *block);
    void *(*realloc)(const quiven_mem_allocator *a, void *block, size_t size);
};

// The library's private heap (see core/quiven_pheap.h).
extern const quiven_mem_allocator quiven_mem_allocator_default;

struct quiven_mem_block_cache;

// Most bytes of spare blocks a thread keeps for one back end.
#define QUIVEN_MEM_SPARE_BYTES (256 * 1024)
// Most bytes of larger spare blocks (over 512 bytes) a thread keeps for one
// back end.
#define QUIVEN_MEM_LARGE_SPARE_BYTES (1024 * 1024)

struct quiven_mem_handle {
    quiven_mem_checker **checkers;  // process allocator, never charged
    uint32_t count;
    uint32_t refs;                  // plain counter: one thread at a time
    const quiven_mem_allocator *allocator;  // NULL: the process allocator
    quiven_mem_block_cache *cache;  // kept small blocks (process allocator); NULL: none
};

// The pair every allocating or logging function receives; owns nothing.
// Functions that log read `log` without testing it: it is never NULL.
struct quiven_env {
    jlog *log;
    quiven_mem_handle *mem;
};

// A handle without checkers or allocator, reference count 1; NULL (last
// error 1) when memory runs out.
quiven_mem_handle *quiven_mem_handle_alloc();
// The same with the private heap as back end, unless the process runs under
// Valgrind (then the process allocator, so that Valgrind sees every block).
quiven_mem_handle *quiven_mem_handle_alloc_with_allocator();
// Makes the handle keep the small blocks it releases for its next requests
// (see Block cache above): on a new handle, before its first block, and of
// one thread at a time only, such as a flow's.  Kept blocks are inaccessible to AddressSanitizer and Valgrind
// until handed out again.  0, or -1 (last error 1) when the cache cannot be
// made: the handle then works as before.
int quiven_mem_handle_cache_blocks(quiven_mem_handle *mem);
// Hands the kept blocks to the thread's spare blocks (the back end takes
// what does not fit) and keeps no more: blocks released afterwards go
// straight back.
void quiven_mem_handle_uncache_blocks(quiven_mem_handle *mem);
// Drops one reference; at 0 hands the kept blocks on as
// quiven_mem_handle_uncache_blocks does and frees the checker array and the
// handle (not the checkers).  Returns the
// count left.
uint32_t quiven_mem_handle_unref(quiven_mem_handle *mem);
// Appends a checker; charging walks the checkers in the order they were
// added.  -1 (last error 1) when the checker array cannot grow.
int quiven_mem_add_checker(const quiven_env *env, quiven_mem_checker *checker);

// Charges size to every checker of mem, writing the new `allocated` of
// checker i to values[i].  Returns 0, or -4 when some checker would pass its
// limit (or overflow): then no checker is changed, "memory limit exceeded" is
// logged, last error 2 and errno ENOMEM are set.
int quiven_mem_check_increment(jlog *log, quiven_mem_handle *mem, uint64_t size,
                               uint64_t *values);

void *quiven_mem_malloc(const quiven_env *env, size_t size);
void *quiven_mem_calloc(const quiven_env *env, size_t count, size_t size);
// NULL block: as quiven_mem_malloc.  On failure the old block stays valid,
// unchanged and charged as before.
void *quiven_mem_realloc(const quiven_env *env, void *block, size_t size);
// NULL is allowed and does nothing.
void quiven_mem_free(quiven_mem_handle *mem, void *block);
// A copy of text including its NUL; NULL for NULL text or no memory.
char *quiven_mem_strdup(const quiven_env *env, const char *text);

// Library start: reads QUIVEN_MEM_SKIP_CHECKS (any value, also empty, turns
// accounting and limits off for the process) and asks whether the process
// runs under Valgrind.  Both answers are fixed afterwards.
void quiven_mem_skip_checks_init();
bool quiven_mem_skip_checks();
bool quiven_mem_on_valgrind();

#endif  // QUIVEN_MEMORY_H
