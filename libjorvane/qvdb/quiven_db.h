// The general rule database quiven.db and its analysis module "__db__".
//
// File: the 16-byte rule file header (misc/quiven_rulefile.h) with type 1
// and a format from 2 to 10, then a text of records, one a line:
//   - lines end at LF, or at the first NUL before it; a text whose last
//     byte is not LF reads as if one followed;
//   - a line whose very first byte is '#' is a comment; an empty line is
//     skipped;
//   - any other line is "<blanks><name><blanks><value>": the name a run of
//     non-blank bytes, at least one blank after it, the value from the
//     next non-blank byte to the first CR or the end of the line (inner
//     and trailing spaces and tabs kept); blanks are space, tab, LF, VT, FF
//     and CR.  A line without both a name and a value fails the load.
//   - a name may occur on many lines; its values keep the order of lines.
//
// Lifecycle on a handle: absent (nothing configured: no record in the heap,
// shm_read gives -4), written (the heap holds a copy of the whole file and
// its status), loaded (the table below is the module's context on the
// handle, read-only from then on).
#ifndef QUIVEN_DB_H
#define QUIVEN_DB_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "core/quiven_hashmap.h"
#include "core/quiven_vector.h"
#include "main/quiven_main.h"
#include "main/quiven_mem_owned.h"

constexpr uint32_t QUIVEN_DB_FILE_TYPE = 1;
constexpr uint32_t QUIVEN_DB_VER_LOW = 2;
constexpr uint32_t QUIVEN_DB_VER_HIGH = 10;

// The heap record, registered for "__db__".
struct quiven_db_shm_t {
    int64_t file;    // heap string: the whole file, header included
    struct stat st;  // the file's status when the heap was written
};

// The module's context on a handle: name -> quiven_vector of quiven_str
// (each owning a NUL-terminated copy of one value), in line order.
struct quiven_db_ctx {
    uint32_t id;  // the header's Version
    quiven_hashmap records;
    const quiven_db_shm_t *shm;
};

// Opens the configured file ("files.db" or "files.db_fd"): 0, -1 (logged,
// last error set) or -2 (none configured).
int quiven_db_open(const quiven_conf *conf, int *fd, struct stat *st, const char **map, bool *owned,
                   jlog *log);

// Module operations.
int quiven_db_version_id(quiven_handle *handle, quiven_shm_loader *loader, uint8_t *out,
                         size_t size, jlog *log);
int quiven_db_shm_write(quiven_handle *handle, quiven_shm_loader *loader, jlog *log);
int quiven_db_shm_read(quiven_handle *handle, quiven_shm_loader *loader, jlog *log);
void quiven_db_free(const quiven_module_env *env, void *ctx);

// The context of a handle for a module whose init reads the database's
// records: "__db__" is required first (quiven_handle_module_require; with a
// null loader the handle is started and its modules read already, so the
// context is just taken).  QUIVEN_RC_OK with *out the context, or null when
// the handle has none (not configured, or absent from the heap);
// QUIVEN_RC_FAIL when reading it failed (logged and last error set by the
// read itself).
int quiven_db_get(quiven_handle *handle, quiven_shm_loader *loader, jlog *log,
                  const quiven_db_ctx **out);

// The values of a record name (quiven_vector of quiven_str, in line
// order), or null when the database has no such record.
const quiven_vector *quiven_db_records(const quiven_db_ctx *db, const char *name);

// The values of a record name as an array of texts, in line order (views
// of the database's copies; the array is charged to env->mem).
struct quiven_db_values {
    quiven_mem_owned<const char *> items;
    size_t count = 0;
};
// QUIVEN_RC_OK (count 0 and no array when the record is missing);
// QUIVEN_RC_FAIL out of memory (not logged: the caller says what failed).
int quiven_db_values_get(const quiven_env *env, const quiven_db_ctx *db, const char *name,
                         quiven_db_values *out);

// Builds the table from a whole stored file (header included): the
// context, or null (logged, last error set).  disable_tg: bit N drops the
// HEUR_TOKEN_GROUP records of id N (N 0 to 62).
quiven_db_ctx *quiven_db_load_file(const quiven_env *env, const char *file, uint64_t size,
                                   int64_t disable_tg);

#endif  // QUIVEN_DB_H
