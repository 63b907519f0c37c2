/*
 * quiven_str.h: counted strings of the analysis library's interface.
 *
 * A quiven_str is a view: `len` bytes at `data`, not owned and not
 * terminated.  The helpers below allocate nothing except quiven_str_alloc.
 * "Space" means the byte 0x20 only; the case-insensitive helpers fold A-Z
 * to a-z and nothing else.
 */
#ifndef QUIVEN_STR_H
#define QUIVEN_STR_H

#include <stddef.h>
#include <stdint.h>

#include "quiven_export.h"

QUIVEN_EXTERN_C_BEGIN

typedef struct quiven_str {
    uint64_t len;
    char *data;
} quiven_str;

/* A string that may own its bytes: with QUIVEN_XSTR_OWNED in flags the
 * bytes belong to it and are freed with it.  data is NULL for a string
 * without storage. */
typedef struct quiven_xstr {
    uint8_t flags;
    uint64_t len;
    char *data;
} quiven_xstr;

#define QUIVEN_XSTR_OWNED 0x01

struct quiven_env;

/* target = source without leading spaces; all spaces give an empty target
 * at the source's end.  An empty source leaves the target untouched. */
QUIVEN_EXPORT void quiven_str_ltrim(const quiven_str *source, quiven_str *target);
/* target = source without trailing spaces; returns the new length.  An
 * empty source leaves the target untouched and gives 0. */
QUIVEN_EXPORT uint64_t quiven_str_rtrim(const quiven_str *source, quiven_str *target);
/* Both ends; an empty source leaves the target untouched. */
QUIVEN_EXPORT void quiven_str_trim(const quiven_str *source, quiven_str *target);
/* Moves the source bytes to target->data (the two may overlap); the target
 * gets the source's length, which is returned. */
QUIVEN_EXPORT uint64_t quiven_str_move(const quiven_str *source, quiven_str *target);
/* Index of the first byte c, or -1. */
QUIVEN_EXPORT int64_t quiven_str_find(const quiven_str *s, char c);
/* At the first byte c: head = the bytes before it, tail = those after it
 * (either may be NULL).  1 when c was found, else 0 and nothing is set. */
QUIVEN_EXPORT int quiven_str_split(const quiven_str *s, char c, quiven_str *head,
                                   quiven_str *tail);
/* out = the bytes strictly between the first `open` byte that is followed
 * by a `close` byte and the first such `close`.  1 when found, else 0. */
QUIVEN_EXPORT int quiven_str_extract(const quiven_str *s, char open, char close,
                                     quiven_str *out);
/* In place, through toupper/tolower of the process locale. */
QUIVEN_EXPORT void quiven_str_to_upper(quiven_str *s);
QUIVEN_EXPORT void quiven_str_to_lower(quiven_str *s);
QUIVEN_EXPORT int quiven_str_equals(const quiven_str *a, const quiven_str *b);
QUIVEN_EXPORT int quiven_str_start_with(const quiven_str *s, const quiven_str *prefix);
QUIVEN_EXPORT int quiven_str_case_equals(const quiven_str *a, const quiven_str *b);
/* An empty prefix matches. */
QUIVEN_EXPORT int quiven_str_case_start_with(const quiven_str *s, const quiven_str *prefix);
/* First place of needle in haystack; out (may be NULL) = {needle length,
 * address in the haystack}.  An empty needle matches at the start. */
QUIVEN_EXPORT int quiven_str_case_substr(const quiven_str *haystack, const quiven_str *needle,
                                         quiven_str *out);
/* Every byte as "\x%02x", then a newline, to standard output. */
QUIVEN_EXPORT void quiven_str_print(const quiven_str *s);
/* A quiven_str in env memory pointing at the bytes (not copied); NULL when
 * memory runs out.  Release it with the env's memory handle. */
QUIVEN_EXPORT quiven_str *quiven_str_alloc(const struct quiven_env *env, const char *bytes,
                                           uint64_t len);
/* The target's bytes live in a buffer of capacity bytes: appends as much of
 * the source as fits behind them and returns the length the whole result
 * needs (the target's former length plus the source's). */
QUIVEN_EXPORT uint64_t quiven_str_cat(quiven_str *target, const quiven_str *source,
                                      uint64_t capacity);

QUIVEN_EXTERN_C_END

#endif /* QUIVEN_STR_H */
