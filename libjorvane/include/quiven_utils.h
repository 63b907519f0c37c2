/*
 * quiven_utils.h: exported utilities of the analysis library.
 *
 * The random generator is one process-wide CTR_DRBG (AES-256) seeded from
 * the system's entropy sources; the library seeds it when it is loaded.
 * It is guarded by its own mutex, so both random functions may be called
 * from any thread.
 */
#ifndef QUIVEN_UTILS_H
#define QUIVEN_UTILS_H

#include <stddef.h>

#include "quiven_export.h"

QUIVEN_EXTERN_C_BEGIN

/* 1 when the text holds a ':' (the shape of an IPv6 address), else 0. */
QUIVEN_EXPORT int quiven_utils_ipv6_format_check(const char *text, size_t len);

/* Seeds (or seeds again) the random generator.  0, or the generator's
 * (negative) error code, in which case it stays unseeded. */
QUIVEN_EXPORT int quiven_utils_data_random_bytes_init(void);

/* Fills len bytes.  0, or the generator's first (negative) error code;
 * an unseeded generator gives MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED
 * (-0x0034) and writes nothing. */
QUIVEN_EXPORT int quiven_utils_data_random_bytes(void *buf, size_t len);

QUIVEN_EXTERN_C_END

#endif /* QUIVEN_UTILS_H */
