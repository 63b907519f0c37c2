// AVX2 bit-set kernels.  Each step loads four words of every source without
// alignment requirements and stores four words; the 0 to 3 words left over
// are handled one by one.  Only these functions are compiled for AVX2 (a
// per-function target), so the rest of the library runs on any x86-64.

#include <immintrin.h>

#include "core/quiven_bits.h"

// Compilers refuse to inline AVX2 intrinsics into a function not built for that target, so the
// small load and store helpers carry the attribute as well.
#define QUIVEN_AVX2 __attribute__((target("avx2")))

namespace {

QUIVEN_AVX2 inline __m256i load4(const uint64_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

QUIVEN_AVX2 inline void store4(uint64_t *p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

QUIVEN_AVX2 void avx2_or(const uint64_t *a, const uint64_t *b, uint64_t *dst, uint32_t n)
{
    uint32_t i = 0;
    // Since i does not pass n, n - i cannot wrap, whereas i + 4 could for n near UINT32_MAX. With
    // n = 10 the vector loop covers words 0 to 7 and the loop below words 8 and 9.
    for (; n - i >= 4; i += 4)
        store4(dst + i, _mm256_or_si256(load4(a + i), load4(b + i)));
    for (; i < n; i++)
        dst[i] = a[i] | b[i];
}

QUIVEN_AVX2 bool avx2_and(const uint64_t *a, const uint64_t *b, uint64_t *dst, uint32_t n)
{
    __m256i acc = _mm256_setzero_si256();
    uint32_t i = 0;
    for (; n - i >= 4; i += 4) {
        __m256i r = _mm256_and_si256(load4(a + i), load4(b + i));
        store4(dst + i, r);
        // Gathers every result bit, so one test after the loop tells whether any vector was
        // non-zero.
        acc = _mm256_or_si256(acc, r);
    }
    uint64_t any = 0;
    for (; i < n; i++) {
        dst[i] = a[i] & b[i];
        any |= dst[i];
    }
    // testz(acc, acc) gives 1 exactly when acc is all zero, hence the negation; any covers the
    // leftover words.
    return any != 0 || !_mm256_testz_si256(acc, acc);
}

QUIVEN_AVX2 void avx2_not(const uint64_t *src, uint64_t *dst, uint32_t n)
{
    // AVX2 has no NOT instruction; XOR with all ones inverts every bit.
    const __m256i ones = _mm256_set1_epi64x(-1);
    uint32_t i = 0;
    for (; n - i >= 4; i += 4)
        store4(dst + i, _mm256_xor_si256(load4(src + i), ones));
    for (; i < n; i++)
        dst[i] = ~src[i];
}

QUIVEN_AVX2 void avx2_or_and(const uint64_t *a, const uint64_t *b, const uint64_t *c,
                             uint64_t *dst, uint32_t n)
{
    uint32_t i = 0;
    // All three sources are loaded before the store, so dst may be the same array as any of them.
    for (; n - i >= 4; i += 4)
        store4(dst + i,
               _mm256_or_si256(load4(a + i), _mm256_and_si256(load4(b + i), load4(c + i))));
    for (; i < n; i++)
        dst[i] = a[i] | (b[i] & c[i]);
}

QUIVEN_AVX2 bool avx2_equal(const uint64_t *a, const uint64_t *b, uint32_t n)
{
    uint32_t i = 0;
    for (; n - i >= 4; i += 4) {
        // XOR leaves zero bits where the words agree, so a non-zero vector means at least one of
        // the four pairs differs.
        __m256i x = _mm256_xor_si256(load4(a + i), load4(b + i));
        if (!_mm256_testz_si256(x, x))
            return false;
    }
    for (; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

QUIVEN_AVX2 bool avx2_is_zero(const uint64_t *a, uint32_t n)
{
    uint32_t i = 0;
    for (; n - i >= 4; i += 4) {
        __m256i v = load4(a + i);
        if (!_mm256_testz_si256(v, v))
            return false;
    }
    for (; i < n; i++)
        if (a[i] != 0)
            return false;
    return true;
}

}  // namespace

// Positional like quiven_bits_plain, so the order must follow the struct's fields.
const quiven_bits_kernels quiven_bits_avx2 = {
    avx2_or, avx2_and, avx2_not, avx2_or_and, avx2_equal, avx2_is_zero,
};
