// Small services shared across the analysis library: CRC-32, hex encoding,
// partial matches of a pattern at the end of a chunk, the multipart
// boundary of a content type, quoted-string unescaping and key=value
// splitting in place, URI splitting with path normalisation, the value
// writer for heap offsets, and the chunked fill of the random generator.  The exported ones are declared in
// include/quiven_utils.h.  Failures are logged with severity err under the
// facility "util.misc".
#ifndef QUIVEN_UTILS_INTERNAL_H
#define QUIVEN_UTILS_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_memory.h"
#include "jlog.h"
#include "quiven_str.h"

struct quiven_heap;
// The exported half (angle brackets: "quiven_utils.h" would name this file).
#include <quiven_utils.h>

// Hexadecimal digits, either case.
inline bool quiven_utils_is_hex(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The value of a hexadecimal digit (c must be one).
inline unsigned quiven_utils_hex_value(uint8_t c)
{
    return c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
}

// The byte of two hexadecimal digits, high one first.
inline uint8_t quiven_utils_hex_byte(uint8_t hi, uint8_t lo)
{
    return uint8_t(quiven_utils_hex_value(hi) * 16 + quiven_utils_hex_value(lo));
}

// The standard CRC-32 (zlib's crc32 from its own initial value).
uint32_t quiven_utils_crc32(const void *data, uint32_t len);

// Two lower-case hex digits per byte, high nibble first, no NUL; returns
// dst + 2 * len.
char *quiven_utils_hex_encode(char *dst, const void *src, size_t len);

// The start of the longest tail of data that equals a head of pattern (the
// whole pattern included), or null.
const char *quiven_utils_partial_match(const char *data, size_t len, const char *pattern,
                                       size_t pattern_len);

// The multipart boundary parameter of a content-type value: after the first
// "boundary" (any letter case) and the '=' that follows it, either the text
// between double quotes or the text up to the first ',' or ';' (spaces
// kept).  True with the value (possibly empty, pointing into text), false
// when there is no such parameter or the quote is not closed.
bool quiven_utils_boundary_find(const char *text, size_t len, const char **value,
                                size_t *value_len);

// quiven_utils_boundary_find with the value as a view into text.
bool quiven_utils_boundary_get(const char *text, size_t len, quiven_str *out);

// Unescapes a NUL-terminated double-quoted string in place: the output
// starts at text (the opening quote is overwritten) and is NUL-terminated,
// *len gets its length.  Returns the byte after the closing quote, or null
// (logged) when the text does not start with a quote or has no closing one.
// Escapes: \a \b \e \f \n \r \t \v, \\ \' \" \?, and \x with exactly two hex
// digits; a backslash before anything else is kept and the next byte read
// as an ordinary one.
char *quiven_unescape_quoted_string_in_place(char *text, size_t *len, jlog *log);

// One pair found by quiven_utils_kv_split, index counting from 0.  The key
// is NUL-terminated in place; the value is NUL-terminated unless it ended
// at a line feed or at the end of the text.
using quiven_kv_pair_fn = void (*)(void *user, uint32_t index, char *key, size_t key_len,
                                   char *value, size_t value_len);

// Splits a NUL-terminated line of key=value pairs in place.  Pairs are
// separated by spaces or tabs (overwritten with NULs) and the line ends at a
// NUL or a line feed; a value that starts with a double quote is unescaped
// as above.  *count gets the number of pairs reported.  0, or 22 with errno
// EINVAL (logged) for a missing or empty key, a bad quoted value, or more
// than max_pairs pairs.
int quiven_utils_kv_split(char *text, uint32_t max_pairs, quiven_kv_pair_fn on_pair, void *user,
                          uint32_t *count, jlog *log);

// quiven_utils_kv_split into arrays of views with room for max_pairs
// pairs each: keys[i] and values[i] for i < *count.
int quiven_split_string_into_kv_pairs_in_place(char *text, uint32_t max_pairs, quiven_str *keys,
                                               quiven_str *values, uint32_t *count, jlog *log);

// The value writer (core/quiven_heap.h, quiven_shm_value_writer) for
// containers whose values already are heap offsets: stores the value as a
// signed 64-bit offset at base + slot, -1 for a value of 0 (none).  0, or
// -1 when the slot does not lie within the reserved bytes.
int quiven_utils_shm_offset_write(int64_t slot, void *value, quiven_heap *heap, void *user);

// A part of a URI inside its text; data null: the part does not occur
// (an empty part that occurs has data set and len 0).
struct quiven_uri_range {
    const char *data;
    size_t len;
};

enum : uint8_t {
    QUIVEN_URI_HOST_BRACKETED = 0x01,  // host in [ ]: host and port are taken as is
};

// Where the parts of a URI lie.  Decoding is left to the owner: user and
// password are percent-decoded (quiven_utils_uri_unescape), host and port
// too unless bracketed, the path with quiven_utils_uri_path_build, query
// and fragment are taken as they are.
struct quiven_uri_ranges {
    uint8_t flags;
    quiven_uri_range scheme;
    quiven_uri_range user;
    quiven_uri_range password;
    quiven_uri_range host;
    quiven_uri_range port;
    quiven_uri_range path;
    quiven_uri_range query;
    quiven_uri_range fragment;
};

void quiven_utils_uri_split(const char *text, size_t len, quiven_uri_ranges *out);

// One level of percent-decoding for the authority parts: %XY (either case)
// becomes the byte, a broken escape is copied as it stands, '+' is kept.
// dst has room for len bytes; returns the output length (at most len).
size_t quiven_utils_uri_unescape(const char *src, size_t len, char *dst);

// Normalises a decoded path in place: runs of '/' become one, "./" goes,
// "../" takes the segment before it along; a last "." or ".." stays.
// The new length, or -1 when a "../" has no segment before it.
int64_t quiven_utils_uri_path_normalize(char *path, size_t len);

// The path part of a URI: percent-decoded (one level, '+' kept) and
// normalised into a new buffer from env memory, *out_len its length.  An
// invalid path logs "invalid uri error" and becomes "/".  Null when memory
// runs out.
char *quiven_utils_uri_path_build(const quiven_env *env, const char *path, size_t len,
                                  size_t *out_len);

// A source of random bytes that serves at most 1024 bytes a request.
using quiven_random_fn = int (*)(void *ctx, unsigned char *out, size_t len);

// Fills buf from fn in requests of at most 1024 bytes; 0, or the first
// non-zero result of fn.
int quiven_utils_random_fill(quiven_random_fn fn, void *ctx, void *buf, size_t len);

#endif  // QUIVEN_UTILS_INTERNAL_H
