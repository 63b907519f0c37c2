/*
 * jorvane_compat_core.h: the nginx-free half of the host-executable check
 * and of the module's small text helpers.
 *
 * The module refuses or warns when it runs inside an nginx executable it
 * was not built for.  An executable is known by the SHA-256 digest of its
 * file, written as 64 lower-case hexadecimal characters, and is looked up
 * in two lists:
 *   - the built-in list, one text in a fixed buffer of
 *     JORVANE_COMPAT_LIST_SIZE bytes (zero filled after the text):
 *     "jorvane:compatible:sha256=" then the digests, single spaces apart;
 *   - the administrator's exception file, one digest per line: leading
 *     spaces and tabs are skipped, the next 64 characters are the digest
 *     and the rest of the line is ignored ("digest  file-name" lines of the
 *     usual digest tools are accepted).
 */
#ifndef JORVANE_COMPAT_CORE_H
#define JORVANE_COMPAT_CORE_H

#include <cstddef>
#include <cstdint>

constexpr std::size_t JORVANE_COMPAT_LIST_SIZE = 1088;
constexpr std::size_t JORVANE_SHA256_HEX_LEN = 64;

/* Compatibility levels of the running executable. */
enum jorvane_compat_level : uint32_t {
    JORVANE_COMPAT_UNSUPPORTED = 0, /* also the level before any check */
    JORVANE_COMPAT_EXCEPTION = 3,   /* listed in the administrator's file */
    JORVANE_COMPAT_SUPPORTED = 4,   /* in the built-in list */
};

/* Results of jorvane_parse_bool. */
enum jorvane_bool : int {
    JORVANE_BOOL_UNDETERMINED = -1,
    JORVANE_BOOL_FALSE = 0,
    JORVANE_BOOL_TRUE = 1,
};

extern "C" const char jorvane_compat_builtin_list[JORVANE_COMPAT_LIST_SIZE];

/*
 * "1", "on", "y", "yes", "true" are true; "0", "off", "n", "no", "false"
 * false (words without regard to case, each the whole text); anything
 * else, NULL included, is undetermined.
 */
jorvane_bool jorvane_parse_bool(const char *text);

/* SHA-256 of len bytes at data as 64 lower-case hex digits and a zero. */
void jorvane_sha256_hex(const void *data, std::size_t len, char out[JORVANE_SHA256_HEX_LEN + 1]);

/* Whether digest (64 characters) is an entry of the built-in list text
 * list (a buffer of JORVANE_COMPAT_LIST_SIZE bytes). */
bool jorvane_compat_builtin_has(const char *list, const char *digest);

/* Whether a line of the exception file text (len bytes) lists digest. */
bool jorvane_compat_exceptions_have(const char *text, std::size_t len, const char *digest);

#endif /* JORVANE_COMPAT_CORE_H */
