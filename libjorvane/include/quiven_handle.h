/*
 * quiven_handle.h: analysis handles, the loaded form of one analysis
 * configuration.
 *
 * A handle holds the analysis modules that the configuration selects
 * ("modules_mask") with their state, the parsers they registered, the
 * parser switches (subkeys), and the heap that holds the rule databases.
 * It is built once, from a quiven_conf (quiven_config.h), in the process
 * that reads the web server's configuration, and is read-only afterwards.
 * Per-location variants are clones: a clone shares everything with the
 * handle it was made from except its parser switches, the mode of the
 * injection-syntax binding and, for a clone with a limit, the memory
 * accounting of its flows.
 *
 * The rule heap.  The configuration's group "shm" chooses where the heap
 * lives:
 *   - no group "shm": private memory of this process;
 *   - "write" true (the default) with "fname" or "fd": the heap is written
 *     into that file, which other processes then map read-only.  A file
 *     named by "fname" is written under a temporary name beside it and
 *     renamed over "fname" only when the handle is complete, so processes
 *     that still map an earlier copy keep reading it unharmed;
 *   - "write" false: the file is mapped read-only and its header is
 *     validated (format and build of the library that wrote it); a refusal
 *     fails the build with last error 63 (another format or build), 64
 *     (a damaged or unfinished file) or 65 (the file cannot be opened);
 *   - "probe" true: the build stops once the heap and its version
 *     identifier exist, so a caller can compare version identifiers
 *     (quiven_handle_shm_version_id) without loading the rule files.
 *
 * Memory.  Every flow created on a handle is charged to one checker of the
 * handle besides its own: mem_limit bounds the memory of all flows of the
 * handle together (0: no bound).  A plain clone shares its parent's
 * checker; a clone with a limit has its own.
 *
 * Threads: reference counts change atomically; building, cloning, switching
 * subkeys and releasing happen on one thread (the memory handle behind a
 * handle is not locked).  A built handle is otherwise only read.
 *
 * Loggers: a function that takes a jlog needs one (a logger that enables
 * nothing logs nothing); quiven_handle_alloc and the clones refuse NULL
 * with last error 4.
 */
#ifndef QUIVEN_HANDLE_PUBLIC_H
#define QUIVEN_HANDLE_PUBLIC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "jlog.h"
#include "quiven_config.h"
#include "quiven_export.h"
#include "quiven_str.h"

QUIVEN_EXTERN_C_BEGIN

typedef struct quiven_handle quiven_handle;

/* Length of quiven_handle_build_uuid's text, its terminating zero counted. */
#define QUIVEN_BUILD_UUID_SIZE 37

/*
 * Builds a handle from conf (which the caller keeps; it is not needed after
 * the call).  mem_limit: bytes for all flows of the handle together, 0 for
 * no limit.  Every message of the build goes to log (facility "main").
 * NULL on failure; the last error tells why (1 memory, 4 "cannot read from
 * no file", 63 to 65 the heap file, or what a module set).  A failed build
 * leaves nothing behind, and an earlier heap file at "fname" untouched.
 */
QUIVEN_EXPORT quiven_handle *quiven_handle_alloc(const quiven_conf *conf, uint64_t mem_limit,
                                                 jlog *log);

/* Adds a reference.  NULL does nothing. */
QUIVEN_EXPORT void quiven_handle_ref(quiven_handle *handle);

/*
 * Drops a reference: 1 while references remain, 0 when this call released
 * the handle (or handle was NULL).  Releasing a clone releases its
 * reference on the handle it was made from; the modules' state is released
 * with the last reference on the handle that built it.
 */
QUIVEN_EXPORT int quiven_handle_unref(quiven_handle *handle, jlog *log);

/*
 * A clone that shares the handle's memory accounting; its subkey switches
 * start as copies of the handle's.  NULL when memory runs out.
 */
QUIVEN_EXPORT quiven_handle *quiven_handle_clone(quiven_handle *handle, jlog *log);

/*
 * A clone whose flows are counted on their own, against mem_limit (0: no
 * limit).  NULL when memory runs out (last error 1).
 */
QUIVEN_EXPORT quiven_handle *quiven_handle_clone_with_limit(quiven_handle *handle,
                                                            uint64_t mem_limit, jlog *log);

/* Bytes charged now, and at most, by the flows counted on the handle's
 * checker; 0 for NULL. */
QUIVEN_EXPORT uint64_t quiven_handle_mem_allocated(const quiven_handle *handle);
QUIVEN_EXPORT uint64_t quiven_handle_mem_allocated_max(const quiven_handle *handle);

/*
 * The version identifier of the handle's heap (zero-terminated, valid as
 * long as the handle), with its length in *len when len is not NULL; NULL
 * with length 0 when the heap has none.
 */
QUIVEN_EXPORT const char *quiven_handle_shm_version_id(const quiven_handle *handle, size_t *len);

/* This library's heap format identifier ("10.2.7"), its length in *len
 * (NULL allowed). */
QUIVEN_EXPORT const char *quiven_handle_shm_format_id(size_t *len);

/*
 * This library build's identifier: 36 characters of a UUID; *len (NULL
 * allowed) is QUIVEN_BUILD_UUID_SIZE, 37, since heap files store it with
 * its terminating zero.
 */
QUIVEN_EXPORT const char *quiven_handle_build_uuid(size_t *len);

/*
 * Switches a parser (or the injection-syntax binding, "vexadet") off for
 * the flows created on this handle from now on.  name is a parser name;
 * "gzip" is taken as "zlib" with a warning.  0 (also when it was off
 * already); -3 when no subkey has that name (nothing is logged); -2, with
 * a warning, when the parser may not be switched off; -1 with last error 4
 * for a NULL argument.
 */
QUIVEN_EXPORT int quiven_handle_subkey_disable(quiven_handle *handle, const quiven_str *name,
                                               jlog *log);

/* Switches every registered subkey on again.  NULL does nothing. */
QUIVEN_EXPORT void quiven_handle_subkeys_reset(quiven_handle *handle);

/*
 * Sets the mode of the injection-syntax binding: 0 switches it off (its
 * subkey "vexadet"), 1 to 3 switch it on (the binding reads the mode);
 * another value is only stored.  NULL does nothing.
 */
QUIVEN_EXPORT void quiven_handle_ld_mode_set(quiven_handle *handle, uint32_t mode, jlog *log);

/* Whether the injection-syntax binding is loaded on the handle with at
 * least one detector. */
QUIVEN_EXPORT bool quiven_handle_ld_enabled(const quiven_handle *handle);

QUIVEN_EXTERN_C_END

#endif /* QUIVEN_HANDLE_PUBLIC_H */
