/*
 * quiven_config.h: the analysis configuration object.
 *
 * A quiven_conf is a libconfig configuration (config_t) and nothing more:
 * the caller creates it with quiven_conf_alloc, fills it setting by setting
 * through libconfig's own functions on quiven_conf_obj(conf), or reads it
 * from a libconfig text file, and hands it to the analysis handle.  The
 * caller and the library must therefore be built against the same libconfig.
 *
 * Settings the library reads (a missing setting, or one of another type,
 * means "absent"):
 *
 *   shm.mapsize            integer   0      initial size of a writable shared
 *                                           map in bytes; 0 or negative: the
 *                                           default size
 *   shm.testing            boolean   false  testing heap instead of an
 *                                           anonymous mapping
 *   shm.fname              string    -      path of the shared map file
 *   shm.fd                 integer   -1     open descriptor of that file; used
 *                                           instead of shm.fname when >= 0
 *   shm.write              boolean   true   this process writes the shared
 *                                           data (else maps it read-only)
 *   shm.probe              boolean   false  only learn the shared data's
 *                                           version
 *   shm.read_errors_fatal  boolean   true   a missing file to read is logged
 *                                           as an error (else as info)
 *   files.lom, files.db    string    -      rule file paths
 *   files.lom_fd,
 *   files.db_fd            integer   -1     open descriptors used instead of
 *                                           the paths when >= 0; they stay
 *                                           the caller's
 *   files.db_disable_tg    integer   -      token groups to drop at load
 *   files.version_id       string    -      version identifier of the shared
 *                                           data
 *   files.version_id_skip  boolean          store no version identifier
 *   modules_mask           array of strings: modules to load ("all",
 *                                           "none", a module name; a leading
 *                                           "!" negates); absent: all
 *   lom.strict             boolean   false  strict custom ruleset loading
 *                                           (group "lom" at the root)
 */
#ifndef QUIVEN_CONFIG_H
#define QUIVEN_CONFIG_H

#include "quiven_export.h"

QUIVEN_EXTERN_C_BEGIN

struct config_t;
struct quiven_env;

typedef struct config_t quiven_conf;

/*
 * A new, empty configuration, or NULL with last error 1 when memory runs
 * out (logged under "conf" when env is given).  env may be NULL.  The
 * caller releases it with quiven_conf_free.
 */
QUIVEN_EXPORT quiven_conf *quiven_conf_alloc(const struct quiven_env *env);

/*
 * Reads the libconfig text file at path into conf.  0, or -1 with last
 * error 1 when the file cannot be read or parsed (last error 4 for a NULL
 * argument); the tree then holds what libconfig left in it.  env may be
 * NULL.
 */
QUIVEN_EXPORT int quiven_conf_read_file(quiven_conf *conf, const char *path,
                                        const struct quiven_env *env);

/* Destroys the tree and frees conf.  NULL does nothing. */
QUIVEN_EXPORT void quiven_conf_free(quiven_conf *conf);

/* The libconfig configuration itself, for lookups and setting changes. */
QUIVEN_EXPORT struct config_t *quiven_conf_obj(quiven_conf *conf);

QUIVEN_EXTERN_C_END

#endif /* QUIVEN_CONFIG_H */
