// Typed readers of the analysis configuration (quiven_config.h).
//
// Every reader follows one rule: a setting that is missing, or whose
// libconfig type is not the one asked for, yields the reader's default.  A
// group ("shm", "files") that is missing or is not a group means that none
// of its settings is given.  Strings point into the configuration tree and
// stay valid until the setting is changed or the configuration is freed.
#ifndef QUIVEN_CONF_H
#define QUIVEN_CONF_H

#include <libconfig.h>

#include <cstdint>

#include "quiven_config.h"

// Settings of group "shm", with their absent-defaults.
struct quiven_conf_shm {
    bool given;              // the group exists
    int64_t mapsize;         // 0 when absent; a negative value reads as 0
    bool testing;            // false
    const char *fname;       // null when absent
    int64_t fd;              // -1 when absent; see quiven_conf_fd
    bool write;              // true
    bool probe;              // false
    bool read_errors_fatal;  // true
};

// Settings of group "files", with their absent-defaults.
struct quiven_conf_files {
    bool given;                // the group exists
    const char *lom;           // null when absent
    int64_t lom_fd;            // -1
    const char *db;            // null
    int64_t db_fd;             // -1
    bool db_disable_tg_given;  // the setting has no default of its own
    int64_t db_disable_tg;     // 0 when absent
    const char *version_id;    // null
    bool version_id_skip_given;
    bool version_id_skip;      // false when absent; the handle picks its own
                               // default from its mode
};

// The group called name at the root, or null when it is missing or is not a
// group.  conf may be null.
const config_setting_t *quiven_conf_group(const quiven_conf *conf, const char *name);

// Typed lookups of a child of group (null allowed: everything is absent).
int64_t quiven_conf_int64(const config_setting_t *group, const char *name, int64_t dflt);
bool quiven_conf_bool(const config_setting_t *group, const char *name, bool dflt);
const char *quiven_conf_string(const config_setting_t *group, const char *name);

// Boolean by dotted path from the root ("lom.strict"), dflt when absent.
bool quiven_conf_path_bool(const quiven_conf *conf, const char *path, bool dflt);

void quiven_conf_shm_read(const quiven_conf *conf, quiven_conf_shm *out);
void quiven_conf_files_read(const quiven_conf *conf, quiven_conf_files *out);

// "lom.strict": strict loading of the custom ruleset; only the group "lom"
// at the root counts.
bool quiven_conf_lom_strict(const quiven_conf *conf);

// The descriptor that a *fd setting names: the value when it lies in
// 0..INT32_MAX, else -1 (absent, negative, or no descriptor at all).  A
// descriptor >= 0 is used in place of the matching path.
int quiven_conf_fd(int64_t value);

// "modules_mask": null when the setting is absent.  Otherwise *count is its
// number of elements when it is an array or a list, and 0 for any other kind
// of setting (which so selects no module).
const config_setting_t *quiven_conf_modules_mask(const quiven_conf *conf, uint32_t *count);
// Element i of the mask: its text, or null when the element is not a string.
const char *quiven_conf_modules_mask_elem(const config_setting_t *mask, uint32_t i);

#endif  // QUIVEN_CONF_H
