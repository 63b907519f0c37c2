/*
 * jorvane_context.h: analysis contexts (one per pair of rule files), the
 * handle nodes that give every enabled location its analysis handle, the
 * rule-file cache directory (shared copies, backups) and the process-wide
 * list of watched files.
 *
 * The master builds or validates one shared copy of the rule stores per
 * context under <cache path>/shm, named
 *   <md5 of the rule database path>_<md5 of the custom ruleset path>_<format>,
 * and clones one handle per location from it; it drops its handles once
 * the configuration is read.  Every worker maps the copies read-only and
 * clones its own handles (jorvane_context_attach).
 */
#ifndef JORVANE_CONTEXT_H
#define JORVANE_CONTEXT_H

#include "ngx_nginx.h"

#include <sys/stat.h>

#include "quiven_config.h"
#include "quiven_handle.h"

struct config_setting_t;

/* The analysis configuration of a context and the settings the module
 * changes in it. */
struct jorvane_quiven_conf_t {
    quiven_conf *conf;
    config_setting_t *db_fd;
    config_setting_t *lom_fd;
    config_setting_t *db;
    config_setting_t *lom;
    config_setting_t *shm_fd;
    config_setting_t *shm_write;
    config_setting_t *shm_probe;
    config_setting_t *shm_fname;
    config_setting_t *shm_fname_rw;
};

struct jorvane_context_t;

/* Flags of jorvane_handle_node_t. */
#define JORVANE_NODE_ACTIVE 0x1u
#define JORVANE_NODE_APPLY_PARSERS 0x2u

struct jorvane_handle_node_t {
    jorvane_handle_node_t *source;   /* cloned from; NULL for the base node */
    jorvane_handle_node_t *next;     /* list of the context, in creation order */
    jorvane_context_t *context;
    quiven_handle *handle;           /* in use; NULL when loading failed */
    quiven_handle *pending;          /* while attaching */
    ngx_array_t *parsers;            /* ngx_str_t, or NULL */
    uint64_t mem_limit;              /* 0: none */
    ngx_uint_t flags;                /* JORVANE_NODE_* */
};

/* Flags of jorvane_context_t. */
#define JORVANE_CONTEXT_FAILED 0x1u
#define JORVANE_CONTEXT_BACKUP 0x2u

struct jorvane_context_t {
    ngx_str_t name;                  /* "jorvane_context_" db path, lom path */
    jorvane_quiven_conf_t qc;
    ngx_str_t db_path;               /* zero-terminated copies */
    ngx_str_t lom_path;
    ngx_str_t shm_path;              /* the shared copy */
    jorvane_handle_node_t *first;    /* the base node */
    jorvane_handle_node_t *last;
    ngx_uint_t nodes;
    ngx_uint_t flags;                /* JORVANE_CONTEXT_* */
    ino_t shm_inode;                 /* of the shared copy when loaded from backup */
    ngx_uint_t backoff_step;
    time_t next_rebuild;
};

/* How jorvane_context_load gets its handle. */
enum jorvane_load_how : int {
    JORVANE_LOAD_ATTACH = 1,         /* map the shared copy read-only */
    JORVANE_LOAD_REBUILD = 2,        /* build the shared copy from the rule files */
    JORVANE_LOAD_CHECK = 3,          /* reuse the copy when it matches, else rebuild */
};

/* The process's instance summary (recomputed in each worker). */
struct jorvane_instances_t {
    ngx_uint_t success;
    ngx_uint_t fallback;
    ngx_uint_t failed;
    ngx_uint_t total;
    uint32_t db_id;
    uint32_t lom_id;
    uint32_t lom_ver;
    struct timespec db_apply_time;
    struct timespec lom_apply_time;
};

extern jorvane_instances_t jorvane_instances;

struct ngx_http_jorvane_loc_conf_s;

/* The last step of a location merge, for a location whose mode is not
 * "off": its context (created on first use) and its own handle node. */
char *jorvane_context_setup(ngx_conf_t *cf, ngx_http_jorvane_loc_conf_s *conf);

quiven_handle *jorvane_context_load(ngx_cycle_t *cycle, jorvane_context_t *ctx, uint64_t mem_limit,
                                    int how);
ngx_int_t jorvane_context_attach(ngx_cycle_t *cycle, jorvane_context_t *ctx);
/* Points the context's rule-file settings at the configured paths (away
 * from backups). */
bool jorvane_context_real_paths(jorvane_context_t *ctx);
ngx_int_t jorvane_parsers_disable(ngx_log_t *log, quiven_handle *handle, const ngx_array_t *list);
void jorvane_instances_summary(ngx_cycle_t *cycle);
/* Sets every context's per-process writable copy name for this process. */
ngx_int_t jorvane_contexts_set_pid(ngx_cycle_t *cycle);
/* Drops every node's handle (the master after the configuration). */
void jorvane_contexts_release(ngx_array_t *contexts, jlog *log);
/* Releases the handles and configuration objects of every context. */
void jorvane_contexts_free(ngx_array_t *contexts, jlog *log);

/* ---- cache directory and file-stat list ---------------------------- */

/* Kinds of watched files. */
#define JORVANE_FILE_DB 1
#define JORVANE_FILE_LOM 2
#define JORVANE_FILE_SHM 4

/* Flags of jorvane_file_stat_t. */
#define JORVANE_FS_IN_USE 0x1u
#define JORVANE_FS_REFERENCED 0x2u
#define JORVANE_FS_CHANGED 0x4u
#define JORVANE_FS_FAILED 0x8u

struct jorvane_file_stat_t {
    ngx_str_t path;                  /* zero-terminated */
    struct stat st;                  /* all zero: not examined, or a new check forced */
    ngx_uint_t kind;
    ino_t backup_source;
    ngx_uint_t flags;
};

/* preconfiguration: creates the list (first cycle) or refreshes it. */
ngx_int_t jorvane_file_stat_prepare(ngx_conf_t *cf);
/* postconfiguration: in use = referenced. */
void jorvane_file_stat_commit();
/* exit_master */
void jorvane_file_stat_destroy(ngx_cycle_t *cycle);
ngx_int_t jorvane_file_stat_add(const ngx_str_t *path, ngx_uint_t kind);
jorvane_file_stat_t *jorvane_file_stat_find(const char *path);
void jorvane_file_stat_update(ngx_log_t *log, const char *path, int fd);
/* One check of the watched files in use: inode or size moved (or a shared
 * copy gone) marks a record changed.  The number changed. */
ngx_uint_t jorvane_file_stat_scan(ngx_log_t *log);
void jorvane_file_stat_clear_changed();

/* Opens path read-only, or with create read-write, making missing parent
 * directories; a writable file is created anew (O_EXCL, never through a
 * symbolic link).  -1 on failure (logged at debug level). */
int jorvane_open_file(ngx_log_t *log, const char *path, bool create);
/* Removes stale per-process writable copies of the shared-copy directory. */
void jorvane_clean_shm_dir(ngx_log_t *log, const ngx_str_t *shm_dir);
/* Removes the regular files of the shared-copy directory that no watched
 * file in use names and that nobody read for three days. */
void jorvane_age_shm_dir(ngx_log_t *log, const ngx_str_t *shm_dir);
/* Copies the rule files of a context that loaded normally into backup/. */
void jorvane_backup_context(ngx_log_t *log, const ngx_str_t *cache_path, jorvane_context_t *ctx);
/* Points setting at the backup copy of path when it exists. */
bool jorvane_backup_find(ngx_log_t *log, const ngx_str_t *cache_path, const ngx_str_t *path,
                         config_setting_t *setting);
/* Hands the tree below dir to uid (dir itself keeps its owner). */
void jorvane_cache_fix(ngx_log_t *log, const char *dir, uid_t uid);
/* 32 lower-case hexadecimal digits of the MD5 of bytes into out. */
void jorvane_md5_hex(const u_char *bytes, size_t len, u_char out[32]);

#endif /* JORVANE_CONTEXT_H */
