// The flow's record pool: the small fixed-size records of the entry tree
// (entries, entry stores, their kinds arrays, the kinds' entry lists and
// list nodes, parser subentries and their slots) come from slabs of the flow's memory handle instead of one
// memory-handle block each.  A body of a few hundred leaves makes thousands
// of these records; from slabs each costs a pointer pop, and a release a
// pointer push.
//
// Accounting.  Every slab is an ordinary block of the flow's memory handle:
// charged when taken, limited like any other block.  A released record
// returns to its slab; a slab whose last record goes is given back to the
// memory handle at once, so the flow's charge falls back as it did with one
// block per record once a whole slab is free, and whatever the flow still
// holds goes with it (quiven_entry_pool_release).  A new slab holds as many
// records as the class has out (at least 4, at most 16 KiB), so slabs grow
// with use; near a memory limit a smaller slab is taken (down to one
// record) when that one would not fit, so a flow is refused only when one
// more record cannot be charged.  A refusal is the memory handle's own:
// logged, last error set, NULL returned.
//
// Slot layout (8-byte words):
//
//   +-----------------------+----------------------------+
//   | tag word              | record (class size bytes)  |
//   +-----------------------+----------------------------+
//                           ^ address handed out
//
//   tag word in use: ~(slab address)           (bit 63 set)
//   tag word free:   next free slot of the slab | 2^62, or 2^62 at the end
//
// A memory-handle block carries its charged size in the same word
// (core/quiven_memory.h), which is far below 2^62: quiven_entry_pool_free
// therefore tells a pooled record from a block of the memory handle by the
// word alone and frees either way, so a record type may be allocated from
// the pool or from the handle and released through one call.
//
// Under AddressSanitizer a free slot's record bytes are poisoned: a use of
// a released record is still reported.
#ifndef QUIVEN_ENTRY_POOL_INT_H
#define QUIVEN_ENTRY_POOL_INT_H

#include <cstdint>

#include "core/quiven_memory.h"

enum quiven_pool_class : uint8_t {
    QUIVEN_POOL_ENTRY,      // quiven_entry
    QUIVEN_POOL_STORE,      // quiven_entry_store
    QUIVEN_POOL_KINDS,      // an entry store's first kinds array
    QUIVEN_POOL_LIST,       // quiven_list of a store kind
    QUIVEN_POOL_LIST_NODE,  // quiven_list_node of a store kind's list
    QUIVEN_POOL_SUBENTRY,   // quiven_subentry of a parser
    QUIVEN_POOL_SLOT,       // quiven_parser_slot
    QUIVEN_POOL_CLASSES
};

struct quiven_pool_slab;

// Zero is the empty pool (a flow record is zeroed when made).
struct quiven_entry_pool {
    quiven_pool_slab *open[QUIVEN_POOL_CLASSES];  // slabs with a free slot
    uint64_t out[QUIVEN_POOL_CLASSES];            // records handed out
    quiven_pool_slab *slabs;                      // every slab
};

// A record of the class (entries and stores zeroed, the others not), or
// NULL (the memory handle's failure: logged, last error set).
void *quiven_entry_pool_alloc(const quiven_env *env, quiven_entry_pool *pool,
                              quiven_pool_class cls);
// The pool a record came from, or NULL for a block of a memory handle.
quiven_entry_pool *quiven_entry_pool_of(const void *record);
// Returns a pooled record to its pool, or frees a block of the memory
// handle; NULL does nothing.
void quiven_entry_pool_free(quiven_mem_handle *mem, void *record);
// The bytes of a slab of `slots` records of the class (as charged, less
// the memory handle's block header).
uint64_t quiven_entry_pool_slab_bytes(quiven_pool_class cls, uint64_t slots);
// Gives every slab back to the memory handle; the pool is empty after it.
// Records still out are gone with their slabs.
void quiven_entry_pool_release(quiven_mem_handle *mem, quiven_entry_pool *pool);

#endif  // QUIVEN_ENTRY_POOL_INT_H
