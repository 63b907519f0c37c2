// The host-executable compatibility check: the running nginx executable's
// digest against the built-in list and the administrator's exception file.
#include "jorvane_compat.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Hashes the running executable through a read-only mapping and looks the digest up, first in the
// built-in list and then in the exception file. The first match sets the process-wide level and
// lets the start go on. Without a match the level is unsupported, and the strict switch decides
// the result. The kernel link read here leads to the image being run, even if the file on disk has
// been replaced since.
constexpr const char *kSelfExe = "/proc/self/exe";
jorvane_compat_level compat_level = JORVANE_COMPAT_UNSUPPORTED;

// A descriptor closed when it goes out of scope.
struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0) close(fd);
    }
};

// Logs a failed step of jorvane_map_file; errno survives for the caller.
ngx_int_t map_failure(ngx_log_t *log, const char *fmt, const char *path)
{
    // Logging may change errno, and jorvane_check_executable() reads it after the return, so it is
    // saved and put back.
    ngx_err_t err = ngx_errno;
    ngx_log_error(NGX_LOG_CRIT, log, err, fmt, path);
    ngx_set_errno(err);
    return NGX_ERROR;
}

}  // namespace

void jorvane_mapping::reset()
{
    if (data != nullptr) munmap(data, size);
    data = nullptr;
    size = 0;
}

ngx_int_t jorvane_map_file(ngx_log_t *log, const char *path, jorvane_mapping *map)
{
    // Released before the first step that can fail, so an error return leaves the mapping empty
    // and a reused object does not leak its old one.
    map->reset();
    fd_guard f{open(path, O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return map_failure(log, "jorvane: open() [%s]", path);
    struct stat st;
    if (fstat(f.fd, &st) != 0) return map_failure(log, "jorvane: fstat [%s]", path);
    if (st.st_size == 0) return NGX_OK;
    void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, f.fd, 0);
    if (p == MAP_FAILED) return map_failure(log, "jorvane: mmap [%s]", path);
    map->data = p;
    map->size = static_cast<size_t>(st.st_size);
    return NGX_OK;
}

int jorvane_check_executable()
{
    ngx_log_t *log = ngx_cycle->log;
    // Only a clear true switches strictness on; an unset variable or an unknown word counts as
    // off.
    const bool strict = jorvane_parse_bool(std::getenv(JORVANE_COMPAT_STRICT_ENV)) == JORVANE_BOOL_TRUE;

    char digest[JORVANE_SHA256_HEX_LEN + 1];
    {
        jorvane_mapping exe;
        if (jorvane_map_file(log, kSelfExe, &exe) != NGX_OK) {
            int err = errno;
            ngx_log_error(NGX_LOG_EMERG, log, 0,
                          "could not open Nginx executable for reading: %d - %s", err,
                          std::strerror(err));
            // An unreadable executable is refused whatever the strict switch says, and the level
            // is not changed.
            return 1;
        }
        jorvane_sha256_hex(exe.data, exe.size, digest);
    }

    if (jorvane_compat_builtin_has(jorvane_compat_builtin_list, digest)) {
        compat_level = JORVANE_COMPAT_SUPPORTED;
        ngx_log_error(NGX_LOG_NOTICE, log, 0,
                      "this Nginx binary is officially supported by Jorvane, sha256=%s", digest);
        return 0;
    }

    // The file is optional. Testing for it first keeps jorvane_map_file() from logging a critical
    // error when it is absent; if it exists but cannot be mapped, the digest counts as not listed.
    if (access(JORVANE_COMPAT_EXCEPTIONS_FILE, F_OK) == 0) {
        jorvane_mapping list;
        if (jorvane_map_file(log, JORVANE_COMPAT_EXCEPTIONS_FILE, &list) == NGX_OK &&
            jorvane_compat_exceptions_have(static_cast<const char *>(list.data), list.size, digest)) {
            compat_level = JORVANE_COMPAT_EXCEPTION;
            ngx_log_error(NGX_LOG_WARN, log, 0,
                          "this Nginx binary is not officially supported by Jorvane but present "
                          "in your local exception list, sha256=%s",
                          digest);
            return 0;
        }
    }

    compat_level = JORVANE_COMPAT_UNSUPPORTED;
    ngx_log_error(NGX_LOG_EMERG, log, 0,
                  "this Nginx binary is not officially supported by Jorvane, sha256=%s", digest);
    ngx_log_error(NGX_LOG_EMERG, log, 0,
                  "if you've just updated your Nginx, please install Jorvane Unikit over existing "
                  "installation to pick another module");
    ngx_log_error(NGX_LOG_EMERG, log, 0,
                  "if you are using custom Nginx build, try rerunning Jorvane Unikit installer "
                  "with '--custom-ngx-build' flag.");
    return strict ? 1 : 0;
}

jorvane_compat_level jorvane_compat_level_get() { return compat_level; }
