/*
 * quiven_rules.h: what the analysis library tells about the rule files
 * loaded on a handle: the custom ruleset and the general rule database
 * (quiven.db).  The web-server module reports these facts and compares
 * the file status and id with the files on disk to see whether a file
 * changed.
 *
 * Both files are loaded once into the handle's shared heap; the getters
 * read the copy there.  Every getter that takes a handle gives 0 (or NULL)
 * when the file is not loaded on the handle, or for a NULL handle.
 */
#ifndef QUIVEN_RULES_H
#define QUIVEN_RULES_H

#include <stdint.h>
#include <sys/stat.h>

#include "quiven_export.h"
#include "quiven_handle.h"

QUIVEN_EXTERN_C_BEGIN

/* Custom ruleset: the file's id (its header's Version). */
QUIVEN_EXPORT uint32_t quiven_ts_id_get(const quiven_handle *handle);
/* Custom ruleset: the format of its document. */
QUIVEN_EXPORT uint32_t quiven_ts_ver_get(const quiven_handle *handle);
/* Custom ruleset: the file's status when the heap was written. */
QUIVEN_EXPORT const struct stat *quiven_ts_fstat_get(const quiven_handle *handle);
/* The lowest and highest ruleset formats this build loads (20 and 78;
 * 55 and 75 in between do not load). */
QUIVEN_EXPORT uint32_t quiven_ts_ver_first_get(void);
QUIVEN_EXPORT uint32_t quiven_ts_ver_last_get(void);

/* General rule database: the database id (its header's Version). */
QUIVEN_EXPORT uint32_t quiven_db_id_get(const quiven_handle *handle);
/* General rule database: the file's status when the heap was written. */
QUIVEN_EXPORT const struct stat *quiven_db_fstat_get(const quiven_handle *handle);
/* The lowest and highest database formats that load (2 and 10). */
QUIVEN_EXPORT uint32_t quiven_db_ver_low_get(void);
QUIVEN_EXPORT uint32_t quiven_db_ver_high_get(void);

QUIVEN_EXTERN_C_END

#endif /* QUIVEN_RULES_H */
