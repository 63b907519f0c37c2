/*
 * jorvane_compat.h: the host-executable compatibility check and the file
 * mapping it reads through.
 */
#ifndef JORVANE_COMPAT_H
#define JORVANE_COMPAT_H

#include "ngx_nginx.h"

#include "jorvane_compat_core.h"

/* The administrator's list of accepted executables. */
#define JORVANE_COMPAT_EXCEPTIONS_FILE "/etc/jorvane_custom_build.sha256.txt"
/* Environment switch: refuse to start in an executable of level 0. */
#define JORVANE_COMPAT_STRICT_ENV "JORVANE_COMPATIBLE_EXECUTABLE_STRICT_CHECK"

/* A whole file mapped read-only; unmapped when the object goes. */
struct jorvane_mapping {
    void *data = nullptr;
    size_t size = 0;

    jorvane_mapping() = default;
    jorvane_mapping(const jorvane_mapping &) = delete;
    jorvane_mapping &operator=(const jorvane_mapping &) = delete;
    ~jorvane_mapping() { reset(); }
    void reset();
};

/*
 * Maps path read-only into *map (the descriptor is closed again).  NGX_OK,
 * or NGX_ERROR with an empty mapping after logging the failed step at
 * critical level.  An empty file maps to an empty mapping and NGX_OK.
 */
ngx_int_t jorvane_map_file(ngx_log_t *log, const char *path, jorvane_mapping *map);

/*
 * Looks the running executable up in the built-in and the administrator's
 * lists, logs the outcome on the cycle log and sets the process's level.
 * 0 to go on; non-zero to refuse: the executable cannot be read, or it is
 * unsupported and the strict switch is true.
 */
int jorvane_check_executable();

/* The level set by the last check (JORVANE_COMPAT_UNSUPPORTED before). */
jorvane_compat_level jorvane_compat_level_get();

#endif /* JORVANE_COMPAT_H */
