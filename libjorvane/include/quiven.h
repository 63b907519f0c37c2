/*
 * quiven.h: the exported interface of the analysis library libjorvane.
 *
 * Results: functions return 0 on success and -1 on failure, or a pointer
 * and NULL.  Further negative results:
 *   -2  attacks were recorded, a limit was passed or a request is blocked
 *       (analysis goes on)
 *   -3  the flow's time slice is used up
 *   -4  absent, switched off, or data that is not in a parser's format
 *   -5  a value may still come (rule selection waits)
 *   -6  a size limit was reached or a walk skips a subtree
 * On failure a function also sets the calling thread's last error, a
 * number of the table below, read with quiven_get_last_error() and
 * quiven_get_last_error_message() right after the failing call.
 */
#ifndef QUIVEN_H
#define QUIVEN_H

#include <stddef.h>
#include <stdint.h>

#include "quiven_export.h"

QUIVEN_EXTERN_C_BEGIN

/* ---- results ------------------------------------------------------------ */

/* The results of the library's functions (see above); functions name the
 * ones they can give. */
enum quiven_result {
    QUIVEN_RC_OK = 0,
    /* Failure: the last error tells why. */
    QUIVEN_RC_FAIL = -1,
    /* Attacks were recorded, a limit was passed or the request is blocked;
     * analysis goes on. */
    QUIVEN_RC_ATTACK = -2,
    /* The flow's time slice is used up: run it again later. */
    QUIVEN_RC_SLICE = -3,
    /* Absent, switched off, or data that is not in a parser's format. */
    QUIVEN_RC_ABSENT = -4,
    /* A value may still come (rule selection waits). */
    QUIVEN_RC_WAIT = -5,
    /* A size limit was reached; in walks: the subtree is skipped. */
    QUIVEN_RC_LIMIT = -6,
};
#define QUIVEN_RC_SKIP QUIVEN_RC_LIMIT

/* ---- last errors ------------------------------------------------------ */

/* Numbers of the last-error table (quiven_get_error_message gives the
 * texts).  5, 8, 9, 10, 11, 41, 55, 59 and 60 are reserved. */
enum quiven_error {
    QUIVEN_OK = 0,
    QUIVEN_ERR_NOMEM = 1,
    QUIVEN_ERR_MEMLIMIT = 2,
    QUIVEN_ERR_INTERNAL = 3,
    QUIVEN_ERR_BADARGS = 4,
    QUIVEN_ERR_DB_OPEN = 6,
    QUIVEN_ERR_DB_READ = 7,
    QUIVEN_ERR_DB_FILETYPE = 12,
    QUIVEN_ERR_DB_LINELEN = 13,
    QUIVEN_ERR_DB_CHECKSUM = 14,
    QUIVEN_ERR_DB_TYPE = 15,
    QUIVEN_ERR_DB_VERSION = 16,
    QUIVEN_ERR_DB_CONTENT = 17,
    QUIVEN_ERR_TEMPLATE_LEN = 18,
    QUIVEN_ERR_TEMPLATE_INVALID = 19,
    QUIVEN_ERR_TEMPLATES_LIMIT = 20,
    QUIVEN_ERR_TOKENS_LIMIT = 21,
    QUIVEN_ERR_TOKEN_INVALID = 22,
    QUIVEN_ERR_TOKEN_SIZE = 23,
    QUIVEN_ERR_TOKEN_LEN = 24,
    QUIVEN_ERR_STAMP_SIZE = 25,
    QUIVEN_ERR_STAMP_INVALID = 26,
    QUIVEN_ERR_STAMPS_LIMIT = 27,
    QUIVEN_ERR_STAMP_LEN = 28,
    QUIVEN_ERR_LOM_ACTION = 29,
    QUIVEN_ERR_LOM_SELECTOR = 30,
    QUIVEN_ERR_LOM_SELECTOR_VALUES = 31,
    QUIVEN_ERR_LOM_SET = 32,
    QUIVEN_ERR_LOM_ENTRY = 33,
    QUIVEN_ERR_LOM_MAP = 34,
    QUIVEN_ERR_LOM_OPEN = 35,
    QUIVEN_ERR_LOM_STRUCTURE = 36,
    QUIVEN_ERR_LOM_NOT_REGULAR = 37,
    QUIVEN_ERR_LOM_READ = 38,
    QUIVEN_ERR_LOM_TYPE = 39,
    QUIVEN_ERR_LOM_VERSION = 40,
    QUIVEN_ERR_LOM_CHECKSUM = 42,
    QUIVEN_ERR_LOM_UNPACK = 43,
    QUIVEN_ERR_JSTORE_SOCKET = 44,
    QUIVEN_ERR_JSTORE_NOMEM = 45,
    QUIVEN_ERR_JSTORE_CONNECT = 46,
    QUIVEN_ERR_JSTORE_REPLY = 47,
    QUIVEN_ERR_JSTORE_INSERT = 48,
    QUIVEN_ERR_JSTORE_RESOLVE = 49,
    QUIVEN_ERR_JSTORE_READ = 50,
    QUIVEN_ERR_PARSER_INPUT = 51,
    QUIVEN_ERR_PARSER_INIT = 52,
    QUIVEN_ERR_DB_ACCESS = 53,
    QUIVEN_ERR_LOM_ACCESS = 54,
    QUIVEN_ERR_REGEXP_INIT = 56,
    QUIVEN_ERR_MODULE_PARAM = 57,
    QUIVEN_ERR_DISTANCE_INVALID = 58,
    QUIVEN_ERR_VEXA_MAPPING = 61,
    QUIVEN_ERR_VEXA_TYPES = 62,
    QUIVEN_ERR_SHM_FORMAT = 63,
    QUIVEN_ERR_SHM_CORRUPTED = 64,
    QUIVEN_ERR_SHM_IO = 65,
};

/* Largest detail text quiven_set_last_detailed_error stores, in bytes. */
#define QUIVEN_ERROR_DETAIL_MAX 4095

/* Stores code as the thread's last error and drops the detail text. */
QUIVEN_EXPORT void quiven_set_last_error(int32_t code);
/* Maps a system error number: ENOMEM gives 1, EINVAL 4, anything else 3. */
QUIVEN_EXPORT void quiven_set_last_error_by_errno(int err);
/* Stores code with a detail text of at most 4,095 bytes; a longer text
 * changes nothing, an empty one stores the code without a detail. */
QUIVEN_EXPORT void quiven_set_last_detailed_error(int32_t code, const char *text);
QUIVEN_EXPORT int32_t quiven_get_last_error(void);
/* The table text of code; NULL for a number outside 0..65 or reserved. */
QUIVEN_EXPORT const char *quiven_get_error_message(int32_t code);
/* The thread's detail text if one is set, else the table text of its code. */
QUIVEN_EXPORT const char *quiven_get_last_error_message(void);

/* ---- attack types ----------------------------------------------------- */

#define QUIVEN_ATTACK_TYPES 56

/* The lower-case name of an attack type 0..55 ("warn", "xss", "sqli" ...),
 * or NULL for any larger number. */
QUIVEN_EXPORT const char *quiven_vuln_get_attack_type_name(uint32_t type);

QUIVEN_EXTERN_C_END

#endif /* QUIVEN_H */
