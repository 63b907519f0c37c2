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

/* Response-header instructions of a flow (quiven_flow_response_headers_get
 * gives them): their count, the index-th one (index below the count), and
 * of one instruction its action (0 remove the headers of that name, 1
 * replace them, 2 append one; the module skips other values), its name, its
 * name in lower case and its value (NULL when the action is 0).  A string is
 * handed out as a pointer to its 64-bit length, its bytes following it and
 * a zero byte after them. */
struct quiven_flow;
/* The response-header instructions that apply to the flow: with the
 * active-set layout the active rule set's collected list, with the first
 * layout those of the selected location rule set; NULL when there are none
 * (no custom ruleset, or no rule set selected yet).  Valid while the flow
 * lives and its rule set stays selected. */
QUIVEN_EXPORT const void *quiven_flow_response_headers_get(struct quiven_flow *flow);
QUIVEN_EXPORT uint32_t quiven_ts_headers_size(const struct quiven_flow *flow, const void *headers);
QUIVEN_EXPORT const void *quiven_ts_header_get(const struct quiven_flow *flow, const void *headers,
                                               uint32_t index);
QUIVEN_EXPORT uint8_t quiven_ts_header_action(const struct quiven_flow *flow, const void *header);
QUIVEN_EXPORT const uint64_t *quiven_ts_header_name(const struct quiven_flow *flow,
                                                    const void *header);
QUIVEN_EXPORT const uint64_t *quiven_ts_header_name_locase(const struct quiven_flow *flow,
                                                           const void *header);
QUIVEN_EXPORT const uint64_t *quiven_ts_header_value(const struct quiven_flow *flow,
                                                     const void *header);

QUIVEN_EXTERN_C_END

#endif /* QUIVEN_RULES_H */
