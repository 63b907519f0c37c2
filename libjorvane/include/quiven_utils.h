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
#include <stdint.h>

#include "quiven_export.h"
#include "quiven_str.h"

QUIVEN_EXTERN_C_BEGIN

struct quiven_env;

/* The parts of a URI.  A part that does not occur is unset (data NULL,
 * len 0); a part that occurs but is empty is an empty text that is not
 * owned; every other part owns its bytes.  flags bit 0: the host was given
 * in square brackets (an IPv6 literal). */
typedef struct quiven_uri {
    uint8_t flags;
    quiven_xstr scheme;   /* text before the first ':' */
    quiven_xstr user;     /* percent-decoded */
    quiven_xstr password; /* percent-decoded */
    quiven_xstr host;     /* percent-decoded, as is when bracketed */
    quiven_xstr port;     /* percent-decoded, as is after a bracketed host */
    quiven_xstr path;     /* percent-decoded and normalised */
    quiven_xstr query;    /* text after '?', as is */
    quiven_xstr fragment; /* text after '#', as is */
} quiven_uri;

/* Splits len bytes of text into a new quiven_uri in env memory, or NULL
 * when memory runs out.  A path that normalisation finds invalid ("/../x")
 * becomes "/" and is logged.  Free it with quiven_utils_uri_destroy. */
QUIVEN_EXPORT quiven_uri *quiven_utils_uri_create(const struct quiven_env *env, const char *text,
                                                  size_t len);
/* Frees the parts and the record; NULL is allowed. */
QUIVEN_EXPORT void quiven_utils_uri_destroy(const struct quiven_env *env, quiven_uri *uri);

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
