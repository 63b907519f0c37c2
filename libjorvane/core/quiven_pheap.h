// The library's private heap: the back end of flow memory handles.
//
// Flows allocate and free many small blocks; keeping them apart from the
// host process's heap (nginx's) keeps the host's heap unfragmented and the
// small-block path short.  The heap never replaces or interposes the process
// allocator: it takes its memory with mmap and hands it out by size class.
//
// Layout.  Memory comes in spans of 256 KiB aligned to 256 KiB.  A span
// starts with a 64-byte header; the header of any block is found by masking
// the block's address, so blocks carry no header of their own.
//   - small span: blocks of one size class (16 to 32 KiB: steps of 16 up to
//     128, then four steps per power of two), cut from a bump offset and
//     recycled through the span's free list;
//   - large block (over 32 KiB): a mapping of its own whose first 64 bytes
//     are the header, the block starting right after it.
// A span whose last block is freed stays when it is its class's only span;
// otherwise it goes to a cache of at most 8 empty spans and is given back to
// the system beyond that.  Freed large mappings are kept for reuse, at most
// 8 of them and 32 MiB, and unmapped beyond that; a large block shrinks in
// place, unmapping its tail once it needs half its mapping or less.  Every
// block is 16-byte aligned.
//
// One mutex guards a heap, so heaps may be used from several threads.
// Under AddressSanitizer free and not yet used bytes are poisoned, and only
// the requested bytes of a block are addressable.
#ifndef QUIVEN_PHEAP_H
#define QUIVEN_PHEAP_H

#include <cstddef>
#include <cstdint>

struct quiven_pheap;

struct quiven_pheap_stats {
    uint64_t small_spans;  // spans holding blocks of a size class
    uint64_t cached_spans;  // empty spans kept for reuse
    uint64_t large_blocks;
    uint64_t cached_large;  // freed large mappings kept for reuse
    uint64_t cached_large_bytes;
    uint64_t mapped;        // bytes mapped, all kinds
};

// The heap of the process, created on first use and never released.
quiven_pheap *quiven_pheap_process();

// Separate heaps (tests, tools).  Destroying a heap unmaps all its memory,
// blocks still handed out included.
quiven_pheap *quiven_pheap_create();
void quiven_pheap_destroy(quiven_pheap *heap);

// The usual contracts: NULL and errno ENOMEM when memory runs out; free and
// realloc of NULL as in the C library; a failed realloc keeps the block.
void *quiven_pheap_malloc(quiven_pheap *heap, size_t size);
void *quiven_pheap_calloc(quiven_pheap *heap, size_t count, size_t size);
void quiven_pheap_free(quiven_pheap *heap, void *block);
void *quiven_pheap_realloc(quiven_pheap *heap, void *block, size_t size);

// The bytes a block can hold (its size class, or its mapping).
size_t quiven_pheap_usable_size(quiven_pheap *heap, const void *block);
quiven_pheap_stats quiven_pheap_get_stats(quiven_pheap *heap);

#endif  // QUIVEN_PHEAP_H
