// Rule files: the general rule database and the custom ruleset share their
// 16-byte header, the way they are found (a path or a descriptor from the
// configuration), opened and mapped, and their version id (the MD5 digest
// of the whole file).  Each caller names its own facility, function name
// and last errors, so that its messages read as its own.
//
// Header, at offset 0, four unsigned 32-bit big-endian words:
//
//   off  size  field     meaning
//     0     4  type      kind of file (1 general rule database, 2 custom ruleset)
//     4     4  format    format version of the content
//     8     4  version   the file's own id
//    12     4  checksum  CRC-32 (zlib) of every byte after the header
#ifndef QUIVEN_RULEFILE_H
#define QUIVEN_RULEFILE_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "jlog.h"

constexpr size_t QUIVEN_RULEFILE_HEADER_SIZE = 16;
constexpr size_t QUIVEN_RULEFILE_VERSION_ID_SIZE = 16;

// Results of quiven_rulefile_open.
constexpr int QUIVEN_RULEFILE_OK = 0;
constexpr int QUIVEN_RULEFILE_FAILED = -1;
constexpr int QUIVEN_RULEFILE_NONE = -2;  // nothing configured: not an error

struct quiven_rulefile_header {
    uint32_t type;
    uint32_t format;
    uint32_t version;
    uint32_t checksum;
};

// How one kind of rule file reports: facility and function name of its
// messages, and the last errors of its failures.
struct quiven_rulefile_kind {
    const char *facility;
    const char *func;             // of the opening's messages
    const char *func_version_id;  // of the version id's own message
    int32_t err_access;  // open refused with EACCES
    int32_t err_open;    // open failed otherwise
    int32_t err_read;    // fstat, mmap or madvise failed
    int32_t err_empty;   // the file has no bytes
};

// An opened file.  `fd` belongs to the caller of quiven_rulefile_open
// unless `owned`.
struct quiven_rulefile {
    int fd;
    bool owned;
    struct stat st;
    const char *map;  // the whole file, read-only and private; null when none
};

// The descriptor `fd` when it is 0 or more, else the file at `path`; with
// neither, QUIVEN_RULEFILE_NONE (nothing logged).  On QUIVEN_RULEFILE_OK
// the file is mapped and advised for sequential reading; on
// QUIVEN_RULEFILE_FAILED the kind's last error is set, the message logged
// at err, and nothing is left open but a descriptor given by the caller.
// `out->owned` is set as soon as it is known.
int quiven_rulefile_open(const quiven_rulefile_kind *kind, const char *path, int fd,
                         quiven_rulefile *out, jlog *log);
// Unmaps the file and closes the descriptor when it is owned.
void quiven_rulefile_close(quiven_rulefile *file);

// The header of data (at least QUIVEN_RULEFILE_HEADER_SIZE bytes).
quiven_rulefile_header quiven_rulefile_header_read(const void *data);
// CRC-32 of any number of bytes.
uint32_t quiven_rulefile_crc32(const void *data, uint64_t len);

// The version id of the file at fd or path (as quiven_rulefile_open finds
// it) into out: its MD5 digest, or 16 zero bytes when neither is given.
// A size other than 16 fails with "unexpected version_id_size[%zu]" and
// last error 4, writing nothing.  0 or -1 (logged, last error set).
int quiven_rulefile_version_id(const quiven_rulefile_kind *kind, const char *path, int fd,
                               uint8_t *out, size_t size, jlog *log);

#endif  // QUIVEN_RULEFILE_H
