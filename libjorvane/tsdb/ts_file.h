// The custom ruleset file: finding and opening it from the configuration
// ("files.lom", "files.lom_fd"), and the checks of its header before the
// payload goes to the container loader (ts_loader.h).
//
// The file is untrusted input that carries only a CRC: its header is
// checked in a fixed order, then the payload is validated as one
// MessagePack value before anything of it is decoded.
#ifndef TS_FILE_H
#define TS_FILE_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "main/quiven_main.h"
#include "tsdb/ts_loader.h"

constexpr uint32_t QUIVEN_TS_FILE_TYPE = 2;
constexpr uint32_t QUIVEN_TS_VER_FIRST = 20;
constexpr uint32_t QUIVEN_TS_VER_LAST = 78;

// Opens the configured ruleset: 0 (mapping, descriptor and file status
// set), -1 (last error set, logged) or -2 (none configured; nothing
// logged).  *owned tells whether the descriptor was opened here.
int quiven_ts_open(quiven_handle *handle, const quiven_conf *conf, int *fd, struct stat *st,
                   const char **map, bool *owned, jlog *log);
// The version id of the configured ruleset (quiven_rulefile_version_id).
int quiven_ts_file_version_id(const quiven_conf *conf, uint8_t *out, size_t size, jlog *log);
// Releases what quiven_ts_open gave.
void quiven_ts_close(int fd, const struct stat *st, const char *map, bool owned);

// Reserves and fills the module root record (initial values) and the
// copy of the file status behind it: the root's offset, or -1 (logged;
// errno holds the heap's error).
int64_t quiven_ts_root_alloc(quiven_heap *heap, const struct stat *st, jlog *log);

// Checks the header of the mapped file, stores its format and id into
// params and loads the payload into the heap with the module root record
// at `root`.  0 or -1 (logged, last error set).
int quiven_ts_load_file(quiven_handle *handle, quiven_shm_loader *loader, const char *map,
                        size_t size, int64_t root, quiven_ts_load_params *params, jlog *log);

#endif  // TS_FILE_H
