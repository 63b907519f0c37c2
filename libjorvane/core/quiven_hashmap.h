// Keyed hashing of the hash maps: HalfSipHash-2-4 (64-bit key, 32-bit
// result) under a process key drawn once from the random generator.
//
// The key k is an unsigned 64-bit number; the hash takes its low 32 bits as
// k0 and its high 32 bits as k1.  Maps written into a shared heap are read
// by other processes with the key the writer recorded in the heap header,
// so every function takes the key explicitly.
#ifndef QUIVEN_HASHMAP_H
#define QUIVEN_HASHMAP_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_memory.h"

// The state of a hash over data that arrives in pieces.
struct quiven_halfsiphash_state {
    uint64_t len;        // bytes so far
    uint32_t v[4];
    uint32_t npending;   // 0 to 3
    uint8_t pending[4];  // bytes of an incomplete message word
};

// Draws the process key (8 bytes from quiven_utils_data_random_bytes).  0,
// or -1 when the generator fails: the key keeps its value, and the failure
// is logged when env has a logger (env->log may be null here).
int quiven_hash_key_gen(const quiven_env *env);
uint64_t quiven_hash_key_get();

uint32_t quiven_halfsiphash(const void *data, size_t len, uint64_t key);

// init, any number of updates, final: the one-shot hash of the
// concatenation of all updates.
void quiven_halfsiphash_init(quiven_halfsiphash_state *st, uint64_t key);
void quiven_halfsiphash_update(quiven_halfsiphash_state *st, const void *data, size_t len);
uint32_t quiven_halfsiphash_final(quiven_halfsiphash_state *st);

#endif  // QUIVEN_HASHMAP_H
