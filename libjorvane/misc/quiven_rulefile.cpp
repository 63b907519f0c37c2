// Opening, mapping and digesting rule files.

#include "misc/quiven_rulefile.h"

#include <fcntl.h>
#include <mbedtls/md5.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "quiven.h"

namespace {

// Opens a rule file from a descriptor or a path, maps it whole and computes digests over its
// bytes. Opening fills a quiven_rulefile whose mapping, size and ownership flag the close step
// then relies on; the version id runs open, MD5 and close in one call. The header reader and the
// CRC work on plain memory and need no open file. Messages carry the names held by the caller's
// kind, which also supplies the error codes of a failed open.
#define RF_ERR(kind, log, ...)                                                               \
    jlog_log((log), __FILE__, (kind)->func, JLOG_FILE_LEN_(__FILE__),                        \
             static_cast<uint32_t>(strlen((kind)->func)), static_cast<uint32_t>(__LINE__),   \
             JLOG_ERR, (kind)->facility, static_cast<uint32_t>(strlen((kind)->facility)), 0, \
             __VA_ARGS__)

uint32_t be32(const unsigned char *p)
{
    // Widening each byte first keeps the shifts unsigned; a promoted int would overflow for a
    // first byte of 0x80 or more. Bytes 00 00 01 02 give 258.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

int quiven_rulefile_open(const quiven_rulefile_kind *kind, const char *path, int fd,
                         quiven_rulefile *out, jlog *log)
{
    // Set before any return, so closing the record does nothing after a result other than
    // QUIVEN_RULEFILE_OK.
    out->map = nullptr;
    out->fd = -1;
    out->owned = false;
    if (fd < 0) {
        if (path == nullptr)
            return QUIVEN_RULEFILE_NONE;
        out->owned = true;
        fd = open(path, O_RDONLY);
        if (fd < 0) {
            // Saved at once, because the calls below may change errno before the message is built.
            const int e = errno;
            quiven_set_last_error(e == EACCES ? kind->err_access : kind->err_open);
            RF_ERR(kind, log, "cannot open[%s]: %s", path, strerror(e));
            return QUIVEN_RULEFILE_FAILED;
        }
    }
    out->fd = fd;
    const char *failure = nullptr;
    int err = 0;
    int32_t code = kind->err_read;
    if (fstat(fd, &out->st) != 0) {
        err = errno;
        failure = "fstat";
    } else if (out->st.st_size <= 0) {
        // An empty file is caught here because mmap refuses a length of 0; err stays 0, so the
        // message carries no system error text.
        failure = "file has no data";
        code = kind->err_empty;
    } else {
        void *m = mmap(nullptr, static_cast<size_t>(out->st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) {
            err = errno;
            failure = "mmap";
        } else if ((err = posix_madvise(m, static_cast<size_t>(out->st.st_size),
                                        POSIX_MADV_SEQUENTIAL)) != 0) {
            // posix_madvise returns its error number instead of setting errno. The mapping is
            // dropped here because out->map does not hold it yet.
            munmap(m, static_cast<size_t>(out->st.st_size));
            failure = "madvise";
        } else {
            out->map = static_cast<const char *>(m);
            return QUIVEN_RULEFILE_OK;
        }
    }
    if (err != 0)
        RF_ERR(kind, log, "%s error: %s", failure, strerror(err));
    else
        RF_ERR(kind, log, "%s", failure);
    quiven_set_last_error(code);
    if (out->owned)
        close(fd);
    out->fd = -1;
    return QUIVEN_RULEFILE_FAILED;
}

void quiven_rulefile_close(quiven_rulefile *file)
{
    // The length comes from st, so st must stay as the open left it. Clearing map and fd makes a
    // second close harmless.
    if (file->map != nullptr)
        munmap(const_cast<char *>(file->map), static_cast<size_t>(file->st.st_size));
    file->map = nullptr;
    if (file->fd >= 0 && file->owned)
        close(file->fd);
    file->fd = -1;
}

quiven_rulefile_header quiven_rulefile_header_read(const void *data)
{
    const auto *p = static_cast<const unsigned char *>(data);
    return quiven_rulefile_header{be32(p), be32(p + 4), be32(p + 8), be32(p + 12)};
}

uint32_t quiven_rulefile_crc32(const void *data, uint64_t len)
{
    return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef *>(data), len));
}

int quiven_rulefile_version_id(const quiven_rulefile_kind *kind, const char *path, int fd,
                               uint8_t *out, size_t size, jlog *log)
{
    if (size != QUIVEN_RULEFILE_VERSION_ID_SIZE) {
        jlog_log(log, __FILE__, kind->func_version_id, JLOG_FILE_LEN_(__FILE__),
                 static_cast<uint32_t>(strlen(kind->func_version_id)),
                 static_cast<uint32_t>(__LINE__), JLOG_ERR, kind->facility,
                 static_cast<uint32_t>(strlen(kind->facility)), 0,
                 "unexpected version_id_size[%zu]", size);
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return -1;
    }
    quiven_rulefile f;
    const int rc = quiven_rulefile_open(kind, path, fd, &f, log);
    if (rc == QUIVEN_RULEFILE_NONE) {
        memset(out, 0, QUIVEN_RULEFILE_VERSION_ID_SIZE);
        return 0;
    }
    if (rc != QUIVEN_RULEFILE_OK)
        return -1;
    const int md = mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(f.map),
                                   static_cast<size_t>(f.st.st_size), out);
    // The digest reads the mapping, so the file is closed only after it, and before md is checked
    // so that both outcomes release it.
    quiven_rulefile_close(&f);
    if (md != 0) {
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return -1;
    }
    return 0;
}
