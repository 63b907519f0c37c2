// Plain bit-set kernels, the kernel table and its choice at library start.

#include "core/quiven_bits.h"

#include <valgrind/valgrind.h>

namespace {

void plain_or(const uint64_t *a, const uint64_t *b, uint64_t *dst, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        dst[i] = a[i] | b[i];
}

// Has no early exit: every word of dst must be written even when the answer is already known to be
// true.
bool plain_and(const uint64_t *a, const uint64_t *b, uint64_t *dst, uint32_t n)
{
    uint64_t any = 0;
    for (uint32_t i = 0; i < n; i++) {
        dst[i] = a[i] & b[i];
        any |= dst[i];
    }
    return any != 0;
}

void plain_not(const uint64_t *src, uint64_t *dst, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        dst[i] = ~src[i];
}

void plain_or_and(const uint64_t *a, const uint64_t *b, const uint64_t *c, uint64_t *dst,
                  uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        dst[i] = a[i] | (b[i] & c[i]);
}

// Stops at the first word that differs, so the cost depends on the contents.
bool plain_equal(const uint64_t *a, const uint64_t *b, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

bool plain_is_zero(const uint64_t *a, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (a[i] != 0)
            return false;
    return true;
}

}  // namespace

// The initializers are positional and must keep the field order of quiven_bits_kernels; op_or and
// op_and have different return types, but op_equal and op_and differ in their parameters too.
const quiven_bits_kernels quiven_bits_plain = {
    plain_or, plain_and, plain_not, plain_or_and, plain_equal, plain_is_zero,
};

// Function addresses are constant initializers, so these pointers already work in constructors
// that run before quiven_bits_init.
quiven_bits_or_fn quiven_bits_or = plain_or;
quiven_bits_and_fn quiven_bits_and = plain_and;
quiven_bits_not_fn quiven_bits_not = plain_not;
quiven_bits_or_and_fn quiven_bits_or_and = plain_or_and;
quiven_bits_equal_fn quiven_bits_equal = plain_equal;
quiven_bits_is_zero_fn quiven_bits_is_zero = plain_is_zero;

const quiven_bits_kernels *quiven_bits_choose(bool cpu_avx2, bool under_valgrind)
{
    return cpu_avx2 && !under_valgrind ? &quiven_bits_avx2 : &quiven_bits_plain;
}

bool quiven_bits_cpu_avx2()
{
    // The feature record may not be filled yet when a library constructor
    // runs; filling it again is harmless.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// The macro yields 0 on a real processor and a positive number under Valgrind.
bool quiven_bits_under_valgrind() { return RUNNING_ON_VALGRIND != 0; }

const quiven_bits_kernels *quiven_bits_init()
{
    const quiven_bits_kernels *k =
        quiven_bits_choose(quiven_bits_cpu_avx2(), quiven_bits_under_valgrind());
    // Six separate plain stores: no other thread may be calling through the table meanwhile. Both
    // sets compute the same results, so the choice affects speed only.
    quiven_bits_or = k->op_or;
    quiven_bits_and = k->op_and;
    quiven_bits_not = k->op_not;
    quiven_bits_or_and = k->op_or_and;
    quiven_bits_equal = k->op_equal;
    quiven_bits_is_zero = k->op_is_zero;
    return k;
}
