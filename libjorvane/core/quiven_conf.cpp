// The analysis configuration object: a libconfig configuration allocated
// with the process allocator, and the typed readers the handle and the rule
// database loaders use on it.

#include "core/quiven_conf.h"

#include <climits>
#include <cstdlib>

#include "core/quiven_memory.h"
#include "jlog.h"
#include "quiven.h"

extern "C" {

// Creates, fills and frees a libconfig configuration and reads single settings from it, with a
// default for what is absent. A configuration is allocated, filled from a file, queried and freed,
// in that order; the first two steps set the last error when they fail. The typed readers build on
// each other: the group lookup yields null for a missing group, the setting lookups turn a null
// group into their defaults, and so the two struct readers can pass the group on unchecked.
QUIVEN_EXPORT quiven_conf *quiven_conf_alloc(const quiven_env *env)
{
    auto *conf = static_cast<config_t *>(malloc(sizeof(config_t)));
    if (conf == nullptr) {
        if (env != nullptr && env->log != nullptr)
            JLOG(env->log, JLOG_ERR, "conf", "memory allocation error for conf stucture");
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return nullptr;
    }
    config_init(conf);
    return conf;
}

// Fills an object made by quiven_conf_alloc. On -1 the object still belongs to the caller, who has
// to free it.
QUIVEN_EXPORT int quiven_conf_read_file(quiven_conf *conf, const char *path,
                                        const quiven_env *env)
{
    if (conf == nullptr || path == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return -1;
    }
    if (config_read_file(conf, path) != CONFIG_TRUE) {
        if (env != nullptr && env->log != nullptr)
            JLOG(env->log, JLOG_ERR, "conf", "memory allocation error config");
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return -1;
    }
    return 0;
}

QUIVEN_EXPORT void quiven_conf_free(quiven_conf *conf)
{
    if (conf == nullptr)
        return;
    // The tree goes first, because config_destroy reads the struct that holds its root. Strings
    // handed out by the readers point into that tree and are dangling afterwards.
    config_destroy(conf);
    free(conf);
}

QUIVEN_EXPORT config_t *quiven_conf_obj(quiven_conf *conf) { return conf; }

}  // extern "C"

const config_setting_t *quiven_conf_group(const quiven_conf *conf, const char *name)
{
    if (conf == nullptr || conf->root == nullptr)
        return nullptr;
    const config_setting_t *s = config_setting_get_member(conf->root, name);
    return s != nullptr && config_setting_is_group(s) ? s : nullptr;
}

int64_t quiven_conf_int64(const config_setting_t *group, const char *name, int64_t dflt)
{
    long long v;
    // v has no value until the lookup returns CONFIG_TRUE, so the default is returned before v is
    // ever read.
    if (group == nullptr || config_setting_lookup_int64(group, name, &v) != CONFIG_TRUE)
        return dflt;
    return v;
}

bool quiven_conf_bool(const config_setting_t *group, const char *name, bool dflt)
{
    int v;
    if (group == nullptr || config_setting_lookup_bool(group, name, &v) != CONFIG_TRUE)
        return dflt;
    return v != 0;
}

const char *quiven_conf_string(const config_setting_t *group, const char *name)
{
    const char *v;
    if (group == nullptr || config_setting_lookup_string(group, name, &v) != CONFIG_TRUE)
        return nullptr;
    return v;
}

bool quiven_conf_path_bool(const quiven_conf *conf, const char *path, bool dflt)
{
    int v;
    // The library resolves the dotted path itself: "lom.strict" is the member strict of the root's
    // member lom.
    if (conf == nullptr || config_lookup_bool(conf, path, &v) != CONFIG_TRUE)
        return dflt;
    return v != 0;
}

void quiven_conf_shm_read(const quiven_conf *conf, quiven_conf_shm *out)
{
    const config_setting_t *g = quiven_conf_group(conf, "shm");
    // Tells an existing but empty group from a missing one; the fields below come out the same in
    // both cases.
    out->given = g != nullptr;
    out->mapsize = quiven_conf_int64(g, "mapsize", 0);
    if (out->mapsize < 0)
        out->mapsize = 0;
    out->testing = quiven_conf_bool(g, "testing", false);
    out->fname = quiven_conf_string(g, "fname");
    out->fd = quiven_conf_int64(g, "fd", -1);
    out->write = quiven_conf_bool(g, "write", true);
    out->probe = quiven_conf_bool(g, "probe", false);
    out->read_errors_fatal = quiven_conf_bool(g, "read_errors_fatal", true);
}

void quiven_conf_files_read(const quiven_conf *conf, quiven_conf_files *out)
{
    const config_setting_t *g = quiven_conf_group(conf, "files");
    out->given = g != nullptr;
    out->lom = quiven_conf_string(g, "lom");
    out->lom_fd = quiven_conf_int64(g, "lom_fd", -1);
    out->db = quiven_conf_string(g, "db");
    out->db_fd = quiven_conf_int64(g, "db_fd", -1);
    long long tg;
    // Looked up directly rather than through quiven_conf_int64, since a default could not be told
    // from the same number written in the file. The g test comes first because a null group must
    // not reach libconfig.
    out->db_disable_tg_given =
        g != nullptr && config_setting_lookup_int64(g, "db_disable_tg", &tg) == CONFIG_TRUE;
    out->db_disable_tg = out->db_disable_tg_given ? tg : 0;
    out->version_id = quiven_conf_string(g, "version_id");
    int skip;
    // Same pattern: an explicit false and an absent setting both leave version_id_skip false, and
    // only the given flag separates them.
    out->version_id_skip_given =
        g != nullptr && config_setting_lookup_bool(g, "version_id_skip", &skip) == CONFIG_TRUE;
    out->version_id_skip = out->version_id_skip_given && skip != 0;
}

bool quiven_conf_lom_strict(const quiven_conf *conf)
{
    return quiven_conf_path_bool(conf, "lom.strict", false);
}

int quiven_conf_fd(int64_t value)
{
    // The range test comes before the cast: 4294967297 cut to 32 bits would name descriptor 1, but
    // yields -1 here.
    return value >= 0 && value <= INT_MAX ? static_cast<int>(value) : -1;
}

const config_setting_t *quiven_conf_modules_mask(const quiven_conf *conf, uint32_t *count)
{
    *count = 0;
    if (conf == nullptr || conf->root == nullptr)
        return nullptr;
    const config_setting_t *s = config_setting_get_member(conf->root, "modules_mask");
    // A scalar such as a string leaves *count at 0 while s is still returned, so callers can tell
    // it from an absent setting.
    if (s != nullptr && (config_setting_is_array(s) || config_setting_is_list(s)))
        *count = static_cast<uint32_t>(config_setting_length(s));
    return s;
}

const char *quiven_conf_modules_mask_elem(const config_setting_t *mask, uint32_t i)
{
    // libconfig takes an int index, so a larger i would turn negative in the cast below.
    if (mask == nullptr || i > INT_MAX)
        return nullptr;
    return config_setting_get_string_elem(mask, static_cast<int>(i));
}
