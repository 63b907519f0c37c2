// Bit sets stored as arrays of 64-bit words, and the six word-array kernels
// that rule selection and attack bookkeeping call on them.
//
// The kernels are reached through process-wide function pointers.  They
// start as the plain word-by-word loops and quiven_bits_init (run once at
// library start, before any other use) may switch them to the AVX2 kernels.
// n counts words; a destination may be the same array as a source.
#ifndef QUIVEN_BITS_H
#define QUIVEN_BITS_H

#include <cstdint>

using quiven_bits_or_fn = void (*)(const uint64_t *a, const uint64_t *b, uint64_t *dst,
                                   uint32_t n);
// dst = a AND b; true when any word of dst is non-zero (false for n = 0).
using quiven_bits_and_fn = bool (*)(const uint64_t *a, const uint64_t *b, uint64_t *dst,
                                    uint32_t n);
using quiven_bits_not_fn = void (*)(const uint64_t *src, uint64_t *dst, uint32_t n);
// dst = a OR (b AND c).
using quiven_bits_or_and_fn = void (*)(const uint64_t *a, const uint64_t *b,
                                       const uint64_t *c, uint64_t *dst, uint32_t n);
// True when all n words are equal (true for n = 0).
using quiven_bits_equal_fn = bool (*)(const uint64_t *a, const uint64_t *b, uint32_t n);
// True when all n words are zero (true for n = 0).
using quiven_bits_is_zero_fn = bool (*)(const uint64_t *a, uint32_t n);

// One complete set of kernels.
struct quiven_bits_kernels {
    quiven_bits_or_fn op_or;
    quiven_bits_and_fn op_and;
    quiven_bits_not_fn op_not;
    quiven_bits_or_and_fn op_or_and;
    quiven_bits_equal_fn op_equal;
    quiven_bits_is_zero_fn op_is_zero;
};

extern const quiven_bits_kernels quiven_bits_plain;
// Only callable on a processor with AVX2.
extern const quiven_bits_kernels quiven_bits_avx2;

// The kernel table.
extern quiven_bits_or_fn quiven_bits_or;
extern quiven_bits_and_fn quiven_bits_and;
extern quiven_bits_not_fn quiven_bits_not;
extern quiven_bits_or_and_fn quiven_bits_or_and;
extern quiven_bits_equal_fn quiven_bits_equal;
extern quiven_bits_is_zero_fn quiven_bits_is_zero;

// The AVX2 kernels when the processor has AVX2 and the process does not run
// under Valgrind, else the plain ones.
const quiven_bits_kernels *quiven_bits_choose(bool cpu_avx2, bool under_valgrind);
bool quiven_bits_cpu_avx2();
bool quiven_bits_under_valgrind();

// Fills the kernel table from the processor's AVX2 flag and Valgrind's
// RUNNING_ON_VALGRIND; returns the set chosen.
const quiven_bits_kernels *quiven_bits_init();

#endif  // QUIVEN_BITS_H
