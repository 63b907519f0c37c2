// Opening the custom ruleset file and checking its header.

#include "tsdb/ts_file.h"

#include <cerrno>
#include <cstring>

#include "core/quiven_conf.h"
#include "misc/jorvane_msgpuck.h"
#include "misc/quiven_rulefile.h"
#include "quiven.h"

namespace {

// Opens the custom ruleset file from the configured path or descriptor and checks it before its
// msgpack payload is loaded. quiven_ts_open fills the descriptor, stat record, mapping and
// ownership flag, which the caller keeps and passes back to quiven_ts_close. Between the two,
// quiven_ts_load_file tests size, type, format, checksum and msgpack structure in that order, and
// only then calls ts_load_msgpack. The record below gives the shared rulefile code the names and
// error codes to report for this kind of file.
constexpr quiven_rulefile_kind g_ts_kind = {
    .facility = "ts",
    .func = "quiven_ts_open",
    .func_version_id = "quiven_ts_version_id",
    .err_access = QUIVEN_ERR_LOM_ACCESS,
    .err_open = QUIVEN_ERR_LOM_OPEN,
    .err_read = QUIVEN_ERR_LOM_READ,
    .err_empty = QUIVEN_ERR_LOM_STRUCTURE,
};

void fail(int32_t code)
{
    quiven_set_last_error(code);
}

// The configured path (null for none) and descriptor (-1 for none).
void ts_configured(const quiven_conf *conf, const char **path, int *fd)
{
    const config_setting_t *files = quiven_conf_group(conf, "files");
    *fd = quiven_conf_fd(quiven_conf_int64(files, "lom_fd", -1));
    *path = quiven_conf_string(files, "lom");
}

}  // namespace

int quiven_ts_file_version_id(const quiven_conf *conf, uint8_t *out, size_t size, jlog *log)
{
    const char *path;
    int given;
    ts_configured(conf, &path, &given);
    return quiven_rulefile_version_id(&g_ts_kind, path, given, out, size, log);
}

int quiven_ts_open(quiven_handle *, const quiven_conf *conf, int *fd, struct stat *st,
                   const char **map, bool *owned, jlog *log)
{
    *map = nullptr;
    *fd = -1;
    const char *path;
    int given;
    ts_configured(conf, &path, &given);
    quiven_rulefile f;
    const int rc = quiven_rulefile_open(&g_ts_kind, path, given, &f, log);
    *owned = f.owned;
    // On failure *fd stays -1, *map stays null and *st is not written; only *owned has been taken
    // from the attempt.
    if (rc != QUIVEN_RULEFILE_OK)
        return rc;
    *fd = f.fd;
    *st = f.st;
    *map = f.map;
    return 0;
}

void quiven_ts_close(int fd, const struct stat *st, const char *map, bool owned)
{
    // The record is rebuilt from the values quiven_ts_open handed out, so they must come back
    // unchanged, above all owned, which goes with the descriptor.
    quiven_rulefile f;
    f.fd = fd;
    f.owned = owned;
    f.st = *st;
    f.map = map;
    quiven_rulefile_close(&f);
}

int quiven_ts_load_file(quiven_handle *, quiven_shm_loader *, const char *map, size_t size,
                        int64_t root, quiven_ts_load_params *params, jlog *log)
{
    // This must come before the header is read from map. A file of exactly the header size passes
    // here and is refused later as empty.
    if (size < QUIVEN_RULEFILE_HEADER_SIZE) {
        JLOG(log, JLOG_ERR, "ts", "file size[%zu] < the minimum value[%zu]", size,
             QUIVEN_RULEFILE_HEADER_SIZE);
        fail(QUIVEN_ERR_LOM_STRUCTURE);
        return -1;
    }
    const quiven_rulefile_header h = quiven_rulefile_header_read(map);
    if (h.type != QUIVEN_TS_FILE_TYPE) {
        JLOG(log, JLOG_ERR, "ts", "incorrect type of general ruleset db");
        fail(QUIVEN_ERR_LOM_TYPE);
        return -1;
    }
    JLOG(log, JLOG_TRACE, "ts", "file version of general ruleset %d", static_cast<int>(h.format));
    if (h.format < QUIVEN_TS_VER_FIRST || h.format > QUIVEN_TS_VER_LAST) {
        JLOG(log, JLOG_ERR, "ts", "general ruleset db file version incorrect");
        fail(QUIVEN_ERR_LOM_VERSION);
        return -1;
    }
    // These two formats are refused even when the range test above lets them through.
    if (h.format == 55 || h.format == 75) {
        JLOG(log, JLOG_ERR, "ts", "general ruleset db file version not supported");
        fail(QUIVEN_ERR_LOM_VERSION);
        return -1;
    }
    params->file_id = h.version;
    const char *payload = map + QUIVEN_RULEFILE_HEADER_SIZE;
    const size_t plen = size - QUIVEN_RULEFILE_HEADER_SIZE;
    // The checksum covers only the bytes after the header, so both the pointer and the length skip
    // it.
    if (quiven_rulefile_crc32(payload, plen) != h.checksum) {
        JLOG(log, JLOG_ERR, "ts", "checksum bad");
        fail(QUIVEN_ERR_LOM_CHECKSUM);
        return -1;
    }
    if (plen == 0) {
        JLOG(log, JLOG_ERR, "ts", "empty msgpack data");
        fail(QUIVEN_ERR_LOM_UNPACK);
        return -1;
    }
    jorvane_mp_hints hints{nullptr, 0, 0};
    const char *cur = payload;
    const int mp = jorvane_mp_check(&params->menv.env, &cur, payload + plen, &hints);
    // Running out of memory is kept apart from malformed data, so it is not reported as an unpack
    // error.
    if (mp == ENOMEM) {
        JLOG(log, JLOG_ERR, "ts", "not enough memory while checking the msgpack data");
        return -1;
    }
    if (mp != 0) {
        // The check advances cur, so its distance from payload gives the offset for the message.
        JLOG(log, JLOG_ERR, "ts", "invalid msgpack data at %td", cur - payload);
        fail(QUIVEN_ERR_LOM_UNPACK);
        return -1;
    }
    params->format = h.format;
    // cur has to go back to the start, since the check moved it and the loader reads the same
    // bytes again. The hints gathered by the check are passed along.
    cur = payload;
    const int rc = ts_load_msgpack(&cur, root, params, &hints);
    // The hints are released whether or not the load succeeded, which is why rc is kept first.
    jorvane_mp_hints_free(params->menv.env.mem, &hints);
    return rc;
}
