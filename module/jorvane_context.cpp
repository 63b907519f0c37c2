// Analysis contexts: one per pair of rule files, holding the analysis
// configuration, the shared copy of the rule stores and the handle nodes
// of the locations that use that pair.
#include "jorvane_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <libconfig.h>

#include "jorvane_log.h"
#include "ngx_http_jorvane_module.h"
#include "quiven.h"
#include "quiven_rules.h"

// Gives each location an analysis handle for its pair of rule files and swaps in new handles when
// a shared copy changes. During configuration jorvane_context_setup finds or creates the context
// of the pair; the first location loads the base handle and later ones clone from it or from a
// parent location. jorvane_context_attach later maps the shared copy and replaces the handles of a
// context together. Loads are steered through the libconfig settings kept in the context, so these
// must be set before quiven_handle_alloc runs. jorvane_contexts_set_pid has to run in a process
// before that process writes a copy.
jorvane_instances_t jorvane_instances;

namespace {

const char kContextPrefix[] = "jorvane_context_";
constexpr size_t kMd5HexLen = 32;

// Never set back to false, so the "protection disabled" warning appears once per process, however
// many locations or configuration reads run into it.
bool protection_disabled_logged;

// The member name of group, created with type when absent (or of another
// type).
config_setting_t *member(config_setting_t *group, const char *name, int type)
{
    // libconfig refuses to add a name that already exists in the group, so a member of another
    // type must be removed before the new one is added.
    config_setting_t *s = config_setting_get_member(group, name);
    if (s != nullptr && config_setting_type(s) != type) {
        config_setting_remove(group, name);
        s = nullptr;
    }
    return s != nullptr ? s : config_setting_add(group, name, type);
}

config_setting_t *group(config_setting_t *parent, const char *name)
{
    return member(parent, name, CONFIG_TYPE_GROUP);
}

// Looks the settings up once and keeps the pointers, so that later loads only change values. One
// missing setting fails the whole call, and create_context then gives up the context.
bool build_settings(jorvane_quiven_conf_t *qc)
{
    config_setting_t *root = config_root_setting(quiven_conf_obj(qc->conf));
    config_setting_t *files = group(root, "files");
    config_setting_t *shm = group(root, "shm");
    if (files == nullptr || shm == nullptr) return false;
    qc->db_fd = member(files, "db_fd", CONFIG_TYPE_INT64);
    qc->lom_fd = member(files, "lom_fd", CONFIG_TYPE_INT64);
    qc->db = member(files, "db", CONFIG_TYPE_STRING);
    qc->lom = member(files, "lom", CONFIG_TYPE_STRING);
    qc->shm_fd = member(shm, "fd", CONFIG_TYPE_INT64);
    qc->shm_write = member(shm, "write", CONFIG_TYPE_BOOL);
    qc->shm_probe = member(shm, "probe", CONFIG_TYPE_BOOL);
    qc->shm_fname = member(shm, "fname", CONFIG_TYPE_STRING);
    qc->shm_fname_rw = member(shm, "fname_rw", CONFIG_TYPE_STRING);
    return qc->db_fd && qc->lom_fd && qc->db && qc->lom && qc->shm_fd && qc->shm_write &&
           qc->shm_probe && qc->shm_fname && qc->shm_fname_rw;
}

// Stores the three descriptors the next load will use; -1 stands for no descriptor.
bool set_fds(jorvane_quiven_conf_t *qc, int db, int lom, int shm)
{
    return config_setting_set_int64(qc->db_fd, db) == CONFIG_TRUE &&
           config_setting_set_int64(qc->lom_fd, lom) == CONFIG_TRUE &&
           config_setting_set_int64(qc->shm_fd, shm) == CONFIG_TRUE;
}

// shm.fname_rw for process pid.
bool set_fname_rw(jorvane_context_t *ctx, ngx_pid_t pid)
{
    if (ctx->shm_path.len == 0) return true;  // no cache path: no shared copy
    char rw[PATH_MAX];
    // The process id keeps two processes from writing the same file: shm_path "/c/x" and pid 42
    // give "/c/x_42". snprintf returns the length it wanted to write, so a result of sizeof rw or
    // more means the name was cut and is refused.
    int n = snprintf(rw, sizeof rw, "%s_%d", reinterpret_cast<const char *>(ctx->shm_path.data),
                     static_cast<int>(pid));
    return n > 0 && static_cast<size_t>(n) < sizeof rw &&
           config_setting_set_string(ctx->qc.shm_fname_rw, rw) == CONFIG_TRUE;
}

}  // namespace

// libconfig keeps its own copy of each string. first_load calls this after the settings may have
// been pointed at backups, so that later loads read the configured files again.
bool jorvane_context_real_paths(jorvane_context_t *ctx)
{
    return config_setting_set_string(ctx->qc.db, reinterpret_cast<const char *>(ctx->db_path.data)) ==
               CONFIG_TRUE &&
           config_setting_set_string(ctx->qc.lom, reinterpret_cast<const char *>(ctx->lom_path.data)) ==
               CONFIG_TRUE;
}

namespace {

// A zero-terminated copy of s in pool.
bool zcopy(ngx_pool_t *pool, const ngx_str_t &s, ngx_str_t *out)
{
    // The extra byte holds the terminator that open() and libconfig need and that an ngx_str_t
    // does not promise. out->len leaves it out.
    out->data = static_cast<u_char *>(ngx_pnalloc(pool, s.len + 1));
    if (out->data == nullptr) return false;
    ngx_memcpy(out->data, s.data, s.len);
    out->data[s.len] = '\0';
    out->len = s.len;
    return true;
}

// <shm dir>/<md5 db>_<md5 lom>_<format>
bool build_shm_path(ngx_pool_t *pool, const ngx_str_t &shm_dir, const ngx_str_t &db,
                    const ngx_str_t &lom, ngx_str_t *out)
{
    size_t flen = 0;
    const char *format = quiven_handle_shm_format_id(&flen);
    // With a 10-byte directory and an 8-byte format id this is 10+1+32+1+32+1+8 = 85 characters,
    // and 86 bytes are allocated for the terminator. A change to the layout written below must
    // change this sum too.
    const size_t len = shm_dir.len + 1 + kMd5HexLen + 1 + kMd5HexLen + 1 + flen;
    u_char *p = static_cast<u_char *>(ngx_pnalloc(pool, len + 1));
    if (p == nullptr) return false;
    out->data = p;
    p = ngx_cpymem(p, shm_dir.data, shm_dir.len);
    *p++ = '/';
    jorvane_md5_hex(db.data, db.len, p);
    p += kMd5HexLen;
    *p++ = '_';
    jorvane_md5_hex(lom.data, lom.len, p);
    p += kMd5HexLen;
    *p++ = '_';
    p = ngx_cpymem(p, format, flen);
    *p = '\0';
    out->len = len;
    return true;
}

const char *setting_text(const config_setting_t *s)
{
    const char *t = config_setting_get_string(s);
    return t != nullptr ? t : "";
}

// Compares the ids as bytes with their lengths. A missing id on either side counts as different,
// which makes jorvane_context_load rebuild rather than reuse a copy it cannot identify.
bool same_version(const quiven_handle *a, const quiven_handle *b)
{
    size_t la = 0, lb = 0;
    const char *va = quiven_handle_shm_version_id(a, &la);
    const char *vb = quiven_handle_shm_version_id(b, &lb);
    return va != nullptr && vb != nullptr && la == lb && memcmp(va, vb, la) == 0;
}

// One handle load with the given shm switches.  slot: the descriptor of
// the shared copy, opened here when it holds -1; NULL: no descriptor.
quiven_handle *handle_load(ngx_log_t *log, jorvane_context_t *ctx, int *slot, uint64_t mem_limit,
                           bool probe, bool write)
{
    jorvane_quiven_conf_t *qc = &ctx->qc;
    const char *fname = config_setting_get_string(qc->shm_fname);
    const char *fname_rw = config_setting_get_string(qc->shm_fname_rw);
    // The names are unset when no cache path is configured, so the load ends here with the
    // bad-arguments error.
    if (fname == nullptr || fname_rw == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return nullptr;
    }
    // The descriptor is left in *slot and belongs to the caller, on failure as well. That lets
    // JORVANE_LOAD_CHECK probe a copy and then map it through the same descriptor.
    if (slot != nullptr && *slot == -1) {
        *slot = write ? jorvane_open_file(log, fname_rw, true) : jorvane_open_file(log, fname, false);
        if (*slot == -1) {
            quiven_set_last_error(QUIVEN_ERR_SHM_IO);
            return nullptr;
        }
    }
    // Without a slot the setting becomes -1, which also clears the number left by an earlier call
    // on this context.
    const int fd = slot != nullptr ? *slot : -1;
    if (config_setting_set_bool(qc->shm_probe, probe) != CONFIG_TRUE ||
        config_setting_set_bool(qc->shm_write, write) != CONFIG_TRUE ||
        config_setting_set_int64(qc->shm_fd, fd) != CONFIG_TRUE) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return nullptr;
    }
    const char *shm = reinterpret_cast<const char *>(ctx->shm_path.data);
    quiven_handle *h = quiven_handle_alloc(qc->conf, mem_limit, jorvane_log_current());
    // Only a write that is not a probe produces a file to publish; a probe with write set has
    // nothing to rename or unlink.
    const bool real_write = write && !probe;
    if (h == nullptr) {
        // Removes the unfinished file, so that a failed build leaves nothing under this process's
        // private name. The published copy has not been touched at this point.
        if (real_write) unlink(fname_rw);
        jorvane_file_stat_update(log, shm, -1);
        return nullptr;
    }
    if (real_write) {
        // Both names lie in the same directory, so rename() replaces the shared copy in one step
        // and a reader opening it sees either the old file or the complete new one. Processes that
        // mapped the old file keep it, and the path now has another inode, which
        // jorvane_context_attach uses to notice a rebuild.
        if (rename(fname_rw, fname) != 0) {
            ngx_log_error(NGX_LOG_DEBUG, log, ngx_errno, "jorvane: rename() [%s to %s] failed",
                          fname_rw, fname);
            quiven_handle_unref(h, jorvane_log_current());
            unlink(fname_rw);
            jorvane_file_stat_update(log, shm, -1);
            // Set after the clean-up calls, so that the caller finds the rename failure and not
            // something left by them.
            quiven_set_last_error(QUIVEN_ERR_SHM_IO);
            return nullptr;
        }
        // After the rename, fd refers to the file now found at the shared path, so the record
        // describes the new copy.
        jorvane_file_stat_update(log, shm, fd);
    } else if (probe) {
        jorvane_file_stat_update(log, shm, -1);
    } else if (fd != -1) {
        jorvane_file_stat_update(log, shm, fd);
    }
    return h;
}

// Descriptors opened by one context load, closed at its end.
struct load_fds {
    // -1 marks a descriptor that was never opened, so the destructor can run after an early return
    // at any stage and closes just what was opened.
    int db = -1, lom = -1, shm = -1;
    ~load_fds()
    {
        for (int fd : {db, lom, shm})
            if (fd >= 0) close(fd);
    }
};

void drop(quiven_handle *h)
{
    if (h != nullptr) quiven_handle_unref(h, jorvane_log_current());
}

jorvane_handle_node_t *add_node(ngx_pool_t *pool, jorvane_context_t *ctx, jorvane_handle_node_t *source,
                                quiven_handle *h, ngx_http_jorvane_loc_conf_t *conf, uint64_t limit)
{
    // The memory is zero filled, so next and pending start out as NULL.
    auto *node = static_cast<jorvane_handle_node_t *>(ngx_pcalloc(pool, sizeof(jorvane_handle_node_t)));
    if (node == nullptr) return nullptr;
    node->source = source;
    node->context = ctx;
    node->handle = h;
    // The unset marker of nginx is not a valid pointer; it is turned into NULL, which
    // jorvane_parsers_disable accepts as an empty list.
    node->parsers = conf->parsers_disabled == NGX_CONF_UNSET_PTR ? nullptr : conf->parsers_disabled;
    node->mem_limit = limit;
    node->flags = JORVANE_NODE_ACTIVE | (conf->parsers_disable_apply ? JORVANE_NODE_APPLY_PARSERS : 0);
    // Nodes are appended, never inserted. A source node exists before its clones are made, so it
    // stands earlier in the list, and jorvane_context_attach relies on this to find the source's
    // pending handle already filled.
    if (ctx->last != nullptr) {
        ctx->last->next = node;
    } else {
        ctx->first = node;
    }
    ctx->last = node;
    ctx->nodes++;
    return node;
}

jorvane_context_t *find_context(ngx_array_t *contexts, const ngx_str_t &name)
{
    auto **c = static_cast<jorvane_context_t **>(contexts->elts);
    for (ngx_uint_t i = 0; i < contexts->nelts; i++) {
        if (c[i]->name.len == name.len && ngx_memcmp(c[i]->name.data, name.data, name.len) == 0)
            return c[i];
    }
    return nullptr;
}

// The context's first load in the configuration, with the backups on the
// first cycle.  level: the failure level of the location.
quiven_handle *first_load(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf, jorvane_context_t *ctx,
                          uint64_t limit, ngx_uint_t level)
{
    quiven_handle *h = jorvane_context_load(cf->cycle, ctx, limit, JORVANE_LOAD_CHECK);
    if (h != nullptr) return h;
    // Fetched now because the backup lookup and the second load can replace the last error, while
    // both messages below must tell the first cause.
    const char *why = quiven_get_last_error_message();
    // Backups are tried only on the first cycle, with a cache path, and when both files have one.
    // The tests run in order, so the database setting may already point at its backup when the
    // ruleset's lookup fails.
    if (!jorvane_process.first_cycle || mcf->cache_full.len == 0 ||
        !jorvane_backup_find(cf->log, &mcf->cache_full, &ctx->db_path, ctx->qc.db) ||
        !jorvane_backup_find(cf->log, &mcf->cache_full, &ctx->lom_path, ctx->qc.lom)) {
        ngx_log_error(level, cf->log, 0, "jorvane: cannot load rulesets: %s (db: %V, custom ruleset: %V)",
                      why, &ctx->db_path, &ctx->lom_path);
        // Undoes a lookup that succeeded for one file only.
        jorvane_context_real_paths(ctx);
        return nullptr;
    }
    ngx_log_error(NGX_LOG_WARN, cf->log, 0,
                  "jorvane: cannot load rulesets: %s (db: %V, custom ruleset: %V), trying backups", why,
                  &ctx->db_path, &ctx->lom_path);
    // The shared copy keeps the name made from the configured paths, although its content now
    // comes from the backups.
    h = jorvane_context_load(cf->cycle, ctx, limit, JORVANE_LOAD_CHECK);
    if (h != nullptr) {
        ngx_log_error(NGX_LOG_WARN, cf->log, 0, "jorvane: backup rulesets loaded");
        jorvane_file_stat_t *rec = jorvane_file_stat_find(reinterpret_cast<const char *>(ctx->shm_path.data));
        if (rec == nullptr) {
            ngx_log_error(level, cf->log, 0, "jorvane: cannot find file stat for SHM file");
        } else {
            // Remembers which file was made from the backups. When jorvane_context_attach later
            // sees another inode at this path, it reports recovery and clears
            // JORVANE_CONTEXT_BACKUP.
            ctx->shm_inode = rec->st.st_ino;
        }
        ctx->flags |= JORVANE_CONTEXT_BACKUP;
    } else {
        ngx_log_error(level, cf->log, 0, "jorvane: failed to load backup rulesets: %s",
                      quiven_get_last_error_message());
    }
    // Runs whether or not the backup load worked, since later loads must read the configured
    // files. When it fails, a loaded handle is given up as well.
    if (!jorvane_context_real_paths(ctx)) {
        ngx_log_error(NGX_LOG_CRIT, cf->log, 0, "jorvane: cannot allocate memory for jorvane conf structure");
        drop(h);
        return nullptr;
    }
    return h;
}

jorvane_context_t *create_context(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf,
                                  ngx_http_jorvane_loc_conf_t *conf, const ngx_str_t &name,
                                  const ngx_str_t &db, const ngx_str_t &lom, const ngx_str_t &shm)
{
    auto *ctx = static_cast<jorvane_context_t *>(ngx_pcalloc(cf->pool, sizeof(jorvane_context_t)));
    if (ctx == nullptr) return nullptr;
    ctx->qc.conf = quiven_conf_alloc(nullptr);
    if (ctx->qc.conf == nullptr || !build_settings(&ctx->qc) || !set_fds(&ctx->qc, -1, -1, -1)) {
        ngx_log_error(NGX_LOG_CRIT, cf->log, 0, "jorvane: cannot allocate memory for quiven context");
        quiven_conf_free(ctx->qc.conf);
        return nullptr;
    }
    // Up to a successful push this function must free the configuration object itself; afterwards
    // the array holds the context, and freeing here would release it twice.
    auto **slot = static_cast<jorvane_context_t **>(ngx_array_push(mcf->contexts));
    if (slot == nullptr) {
        ngx_log_error(NGX_LOG_CRIT, cf->log, 0, "jorvane: cannot allocate memory for jorvane conf structure");
        quiven_conf_free(ctx->qc.conf);
        return nullptr;
    }
    *slot = ctx;  // from here the main configuration's cleanup frees it
    ctx->name = name;
    ctx->db_path = db;
    ctx->lom_path = lom;
    ctx->shm_path = shm;
    // without a cache path the shm.* names stay unset and every load fails
    // with "bad function arguments": the location then follows its fallback
    bool ok = jorvane_context_real_paths(ctx) &&
              (shm.len == 0 ||
               config_setting_set_string(ctx->qc.shm_fname, reinterpret_cast<const char *>(shm.data)) ==
                   CONFIG_TRUE) &&
              set_fname_rw(ctx, ngx_pid);
    if (ok && conf->token_group_disable != 0) {
        // The parent of the db setting is the "files" group, so the new setting lands beside the
        // rule-file paths. A value of 0 leaves it out.
        config_setting_t *tg = member(config_setting_parent(ctx->qc.db), "db_disable_tg", CONFIG_TYPE_INT64);
        ok = tg != nullptr &&
             config_setting_set_int64(tg, static_cast<long long>(conf->token_group_disable)) == CONFIG_TRUE;
    }
    // The context stays in the array without a node. A later location with the same pair finds it,
    // sees that first is NULL and fails too.
    if (!ok) {
        ngx_log_error(NGX_LOG_CRIT, cf->log, 0, "jorvane: cannot allocate memory for jorvane conf structure");
        return nullptr;
    }
    return ctx;
}

// The node of a location in an existing context: a clone of its parent's
// handle or of the base handle.
jorvane_handle_node_t *clone_node(ngx_conf_t *cf, jorvane_context_t *ctx,
                                  ngx_http_jorvane_loc_conf_t *conf, ngx_uint_t level)
{
    jorvane_handle_node_t *source = nullptr;
    uint64_t limit = 0;
    // Looks for the nearest enclosing location that uses the same context, so that the clone
    // starts from that location's handle. A location with its own memory limit skips this and
    // clones the base handle with that limit.
    if (!conf->memory_limit_set) {
        for (ngx_http_jorvane_loc_conf_t *p = conf->parent; p != nullptr; p = p->parent) {
            if (p->node != nullptr && p->node->context == ctx) {
                source = p->node;
                break;
            }
        }
    }
    if (source == nullptr) {
        source = ctx->first;
        limit = conf->general_ruleset_memory_limit;
    }
    quiven_handle *h = nullptr;
    // The source has no handle when the first load failed. The node is still added, with a NULL
    // handle, so that a later attach can supply one.
    if (source->handle != nullptr) {
        h = limit != 0 ? quiven_handle_clone_with_limit(source->handle, limit, jorvane_log_current())
                       : quiven_handle_clone(source->handle, jorvane_log_current());
    }
    if (h == nullptr) ngx_log_error(level, cf->log, 0, "jorvane: cannot clone handle");
    jorvane_handle_node_t *node = add_node(cf->pool, ctx, source, h, conf, limit);
    if (node == nullptr) {
        ngx_log_error(level, cf->log, 0, "jorvane: cannot add context for cloned handle");
        drop(h);
    }
    return node;
}

}  // namespace

// ---------------------------------------------------------------------------

ngx_int_t jorvane_parsers_disable(ngx_log_t *log, quiven_handle *handle, const ngx_array_t *list)
{
    if (handle == nullptr) return NGX_ERROR;
    if (list == nullptr) return NGX_OK;
    const auto *name = static_cast<const ngx_str_t *>(list->elts);
    for (ngx_uint_t i = 0; i < list->nelts; i++) {
        // Points at the configured name without copying it; the name is taken by its length.
        quiven_str s{name[i].len, reinterpret_cast<char *>(name[i].data)};
        int rc = quiven_handle_subkey_disable(handle, &s, jorvane_log_current());
        // This result rejects the configuration and names the unknown parser; the loop goes on
        // after other results.
        if (rc == -3) {
            ngx_log_error(NGX_LOG_CRIT, log, 0, "not found name %V for jorvane_parser_disable", &name[i]);
            return NGX_ERROR;
        }
    }
    return NGX_OK;
}

quiven_handle *jorvane_context_load(ngx_cycle_t *cycle, jorvane_context_t *ctx, uint64_t mem_limit, int how)
{
    jorvane_quiven_conf_t *qc = &ctx->qc;
    ngx_log_t *log = cycle->log;
    // Clears descriptor numbers of an earlier load before the paths are checked.
    if (!set_fds(qc, -1, -1, -1) || config_setting_get_string(qc->db) == nullptr ||
        config_setting_get_string(qc->lom) == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return nullptr;
    }
    // Starts from no error, so that the check after the load can tell whether the failing step
    // recorded a reason.
    quiven_set_last_error(0);
    load_fds fds;
    quiven_handle *h = nullptr;
    const char *mode = "RW";
    // Both modes read the rule files themselves; JORVANE_LOAD_ATTACH opens neither and depends on
    // a shared copy being there already.
    if (how == JORVANE_LOAD_REBUILD || how == JORVANE_LOAD_CHECK) {
        fds.db = open(setting_text(qc->db), O_RDONLY);
        if (fds.db < 0) {
            quiven_set_last_error(QUIVEN_ERR_DB_OPEN);
            return nullptr;
        }
        fds.lom = open(setting_text(qc->lom), O_RDONLY);
        if (fds.lom < 0) {
            quiven_set_last_error(QUIVEN_ERR_LOM_OPEN);
            return nullptr;
        }
        if (!set_fds(qc, fds.db, fds.lom, -1)) {
            quiven_set_last_error(QUIVEN_ERR_BADARGS);
            return nullptr;
        }
        bool rebuild = true;
        if (how == JORVANE_LOAD_CHECK) {
            // A copy that cannot be opened is no error here: rebuild stays true and a new one is
            // made.
            fds.shm = open(setting_text(qc->shm_fname), O_RDONLY);
            if (fds.shm >= 0) {
                // The first probe runs on the existing copy, the second with write set and no
                // descriptor. The copy is reused only when both succeed and report the same
                // version; a failed probe or a differing id leads to a rebuild.
                quiven_handle *old = handle_load(log, ctx, &fds.shm, mem_limit, true, false);
                quiven_handle *now = old != nullptr ? handle_load(log, ctx, nullptr, mem_limit, true, true) : nullptr;
                rebuild = old == nullptr || now == nullptr || !same_version(old, now);
                // Both probe handles are dropped whatever the outcome, as they serve the
                // comparison only.
                drop(old);
                drop(now);
                if (!rebuild) {
                    // fds.shm is still open from the probe, so the file that was compared is the
                    // one mapped, even if another process has renamed a new copy into place
                    // meanwhile.
                    h = handle_load(log, ctx, &fds.shm, mem_limit, false, false);
                    mode = "RO";
                }
            }
        }
        if (rebuild) {
            // A slot of its own is needed because fds.shm may hold the old copy; only -1 makes
            // handle_load create the private file.
            int slot = -1;
            h = handle_load(log, ctx, &slot, mem_limit, false, true);
            if (slot >= 0) close(slot);
        }
    } else {
        // fds.shm is still -1 here, so handle_load opens the published copy read-only.
        h = handle_load(log, ctx, &fds.shm, mem_limit, false, false);
        mode = "RO";
    }
    // The descriptors are closed when fds goes out of scope, and the settings must not keep
    // numbers the process may soon use for other files.
    set_fds(qc, -1, -1, -1);
    if (h == nullptr) {
        // Guarantees the caller a reason to print when the failing step left none.
        if (quiven_get_last_error() == 0) quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return nullptr;
    }
    ngx_log_error(NGX_LOG_DEBUG, log, 0, "jorvane: SHM load (%s) db:[%V id:%uD] custom ruleset:[%V id:%uD]",
                  mode, &ctx->db_path, quiven_db_id_get(h), &ctx->lom_path, quiven_ts_id_get(h));
    return h;
}

char *jorvane_context_setup(ngx_conf_t *cf, ngx_http_jorvane_loc_conf_t *conf)
{
    auto *mcf = static_cast<ngx_http_jorvane_main_conf_t *>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_jorvane_module));
    char *const error = static_cast<char *>(NGX_CONF_ERROR);

    ngx_str_t db, lom, name;
    // The zero-terminated copies come from the configuration pool; the context keeps pointing at
    // them, and both files join the watched list before anything is loaded.
    if (!zcopy(cf->pool, conf->quivendb_path, &db) || !zcopy(cf->pool, conf->custom_ruleset_path, &lom) ||
        jorvane_file_stat_add(&db, JORVANE_FILE_DB) != NGX_OK ||
        jorvane_file_stat_add(&lom, JORVANE_FILE_LOM) != NGX_OK) {
        ngx_log_error(NGX_LOG_CRIT, cf->log, 0, "jorvane: cannot allocate memory for jorvane file stat");
        return error;
    }
    ngx_str_t shm = ngx_null_string;
    // Without a cache directory shm stays empty, and the load then fails with the bad-arguments
    // error.
    if (mcf->shm_dir.len != 0 && (!build_shm_path(cf->pool, mcf->shm_dir, db, lom, &shm) ||
                                  jorvane_file_stat_add(&shm, JORVANE_FILE_SHM) != NGX_OK)) {
        ngx_log_error(NGX_LOG_CRIT, cf->log, 0, "jorvane: cannot allocate memory for SHM file");
        return error;
    }
    // The name has no terminator, as find_context compares it by length and bytes.
    name.len = sizeof(kContextPrefix) - 1 + db.len + lom.len;
    name.data = static_cast<u_char *>(ngx_pnalloc(cf->pool, name.len));
    if (name.data == nullptr) {
        ngx_log_error(NGX_LOG_CRIT, cf->log, 0, "jorvane: cannot allocate memory for jorvane context name");
        return error;
    }
    u_char *p = ngx_cpymem(name.data, kContextPrefix, sizeof(kContextPrefix) - 1);
    p = ngx_cpymem(p, db.data, db.len);
    ngx_memcpy(p, lom.data, lom.len);

    // the master logger is current while rules load
    jlog *kept = jorvane_log_current();
    // An own reference holds the previous logger while the master logger takes its place.
    if (kept != nullptr) jlog_ref(kept);
    jlog_ref(mcf->master_log);
    jorvane_log_set_current(mcf->master_log);
    // From here on there is no early return: each outcome goes through the end of the function,
    // where the log level and the logger are put back.
    const ngx_uint_t saved_level = cf->log->log_level;
    if (jorvane_process.first_cycle && (mcf->flags & JORVANE_MCF_MASTER_MASK_GIVEN))
        cf->log->log_level = NGX_LOG_DEBUG_ALL | NGX_LOG_DEBUG;
    // A location with fallback can run without rules, so a failed load is only a warning for it.
    const ngx_uint_t level = conf->fallback ? NGX_LOG_WARN : NGX_LOG_CRIT;

    char *rc = NGX_CONF_OK;
    jorvane_handle_node_t *node = nullptr;
    jorvane_context_t *ctx = find_context(mcf->contexts, name);
    if (ctx == nullptr) {
        ctx = create_context(cf, mcf, conf, name, db, lom, shm);
        if (ctx != nullptr) {
            const uint64_t limit = conf->general_ruleset_memory_limit;
            quiven_handle *h = first_load(cf, mcf, ctx, limit, level);
            // A NULL source marks the base node. It is added even when the load failed, because
            // jorvane_context_attach walks the nodes to bring the context back.
            node = add_node(cf->pool, ctx, nullptr, h, conf, limit);
            if (node == nullptr) {
                ngx_log_error(NGX_LOG_CRIT, cf->log, 0, "jorvane: cannot allocate memory for quiven handles context");
                drop(h);
            } else if (h == nullptr) {
                // Makes jorvane_context_attach log further failures at debug level only, until one
                // attach succeeds and clears the flag.
                ctx->flags |= JORVANE_CONTEXT_FAILED;
            }
        }
    } else if (ctx->first == nullptr) {
        ngx_log_error(level, cf->log, 0, "jorvane: cannot get base handle context");
    } else {
        node = clone_node(cf, ctx, conf, level);
        // A clone that applies its own parser list is reset first, before jorvane_parsers_disable
        // runs on it below. A base handle is freshly loaded and skips this.
        if (node != nullptr && node->handle != nullptr && node->source != nullptr &&
            (node->flags & JORVANE_NODE_APPLY_PARSERS))
            quiven_handle_subkeys_reset(node->handle);
    }
    if (node == nullptr) {
        rc = error;
    } else {
        conf->node = node;
        if (node->handle != nullptr) {
            if ((node->flags & JORVANE_NODE_APPLY_PARSERS) &&
                jorvane_parsers_disable(cf->log, node->handle, node->parsers) != NGX_OK)
                rc = error;
        } else if (conf->fallback) {
            // The configuration is accepted with the node inactive; a successful attach gives it a
            // handle and sets the flag again. Without fallback the missing handle rejects the
            // configuration.
            node->flags &= ~JORVANE_NODE_ACTIVE;
            if (!protection_disabled_logged) {
                protection_disabled_logged = true;
                ngx_log_error(NGX_LOG_WARN, cf->log, 0, "jorvane: protection disabled");
            }
        } else {
            rc = error;
        }
    }

    cf->log->log_level = saved_level;
    // When there was no logger before, the master logger stays current.
    if (kept != nullptr) jorvane_log_set_current(kept);
    return rc;
}

ngx_int_t jorvane_context_attach(ngx_cycle_t *cycle, jorvane_context_t *ctx)
{
    ngx_log_t *log = cycle->log;
    const ngx_uint_t level = (ctx->flags & JORVANE_CONTEXT_FAILED) ? NGX_LOG_DEBUG : NGX_LOG_ERR;
    jlog *jl = jorvane_log_current();
    bool ok = true;
    // First phase: new handles are collected in pending while the ones in use stay untouched, so a
    // failure at any node leaves the whole context on its old rules.
    for (jorvane_handle_node_t *n = ctx->first; n != nullptr && ok; n = n->next) {
        quiven_handle *h = nullptr;
        if (n->source != nullptr) {
            // Clones from the source's new handle, not the one in use, so that all nodes move to
            // the same rules.
            quiven_handle *src = n->source->pending;
            if (src != nullptr) {
                // A node with its own parser list or limit needs a separate handle, as those
                // change the handle itself. Other nodes share the source's handle and take a
                // reference, which balances the later drop.
                if ((n->flags & JORVANE_NODE_APPLY_PARSERS) || n->mem_limit != 0) {
                    h = n->mem_limit != 0 ? quiven_handle_clone_with_limit(src, n->mem_limit, jl)
                                          : quiven_handle_clone(src, jl);
                } else {
                    quiven_handle_ref(src);
                    h = src;
                }
            }
        } else {
            h = jorvane_context_load(cycle, ctx, n->mem_limit, JORVANE_LOAD_ATTACH);
        }
        if (h == nullptr) {
            ngx_log_error(level, log, 0, "jorvane: cannot load quiven.db instance");
            ok = false;
            break;
        }
        // The reset comes before the node's own list is applied below; a base node was just loaded
        // and is not reset.
        if ((n->flags & JORVANE_NODE_APPLY_PARSERS) && n->source != nullptr) {
            quiven_handle_subkeys_reset(h);
        }
        if ((n->flags & JORVANE_NODE_APPLY_PARSERS) && jorvane_parsers_disable(log, h, n->parsers) != NGX_OK) {
            ngx_log_error(level, log, 0, "jorvane: cannot disable parsers");
            drop(h);
            ok = false;
            break;
        }
        n->pending = h;
    }
    bool rebuilt = false;
    // Only a context that runs on backups needs the inode test. The same inode means the copy made
    // from the backups is still in place, so the flag stays.
    if (ok && ctx->first != nullptr && (ctx->flags & JORVANE_CONTEXT_BACKUP)) {
        struct stat st;
        if (stat(reinterpret_cast<const char *>(ctx->shm_path.data), &st) != 0) {
            ngx_log_error(level, log, 0, "jorvane: broken quiven.db config");
            ok = false;
        } else {
            rebuilt = st.st_ino != ctx->shm_inode;
        }
    }
    if (!ok) {
        // Nodes the loop did not reach have no pending handle, which drop() ignores.
        for (jorvane_handle_node_t *n = ctx->first; n != nullptr; n = n->next) {
            drop(n->pending);
            n->pending = nullptr;
        }
        return NGX_ERROR;
    }
    // Second phase: nothing can fail any more. Each old handle loses this node's reference and the
    // new one moves over together with its reference.
    for (jorvane_handle_node_t *n = ctx->first; n != nullptr; n = n->next) {
        drop(n->handle);
        n->handle = n->pending;
        n->pending = nullptr;
        n->flags |= JORVANE_NODE_ACTIVE;
    }
    if (ctx->flags & JORVANE_CONTEXT_FAILED) {
        ngx_log_error(NGX_LOG_NOTICE, log, 0, "jorvane: quiven.db instance recovered from error");
        ctx->flags &= ~JORVANE_CONTEXT_FAILED;
    }
    if (rebuilt) {
        ngx_log_error(NGX_LOG_NOTICE, log, 0, "jorvane: quiven.db instance recovered from backup");
        ctx->flags &= ~JORVANE_CONTEXT_BACKUP;
    }
    jorvane_instances_summary(cycle);
    return NGX_OK;
}

namespace {

bool later(const struct timespec &a, const struct timespec &b)
{
    // Nanoseconds count only when the seconds are equal: 5 s 200 ns is later than 5 s 100 ns, and
    // equal times are not later.
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

void jorvane_instances_summary(ngx_cycle_t *cycle)
{
    // Starts from zero each time, so calling it after every attach does not add up old counts.
    jorvane_instances = jorvane_instances_t{};
    ngx_http_jorvane_main_conf_t *mcf = ngx_http_jorvane_cycle_main_conf(cycle);
    if (mcf == nullptr || mcf->contexts == nullptr) return;
    mcf->instances = &jorvane_instances;
    auto **c = static_cast<jorvane_context_t **>(mcf->contexts->elts);
    jorvane_instances_t &s = jorvane_instances;
    for (ngx_uint_t i = 0; i < mcf->contexts->nelts; i++) {
        jorvane_context_t *ctx = c[i];
        if (ctx->first == nullptr) {
            ngx_log_error(NGX_LOG_ERR, cycle->log, 0, "jorvane: NULL first context");
            break;
        }
        // The base handle speaks for the whole context, whose nodes are all counted alike.
        // Contexts with 3 normal, 2 backup and 1 failed nodes give success 3, fallback 2, failed 1
        // and total 6.
        quiven_handle *h = ctx->first->handle;
        if (h == nullptr) {
            s.failed += ctx->nodes;
            continue;
        }
        if (ctx->flags & JORVANE_CONTEXT_BACKUP) {
            s.fallback += ctx->nodes;
        } else {
            s.success += ctx->nodes;
        }
        // Across contexts the highest ids and latest file times are kept; a context without a
        // handle was skipped above and adds nothing to them.
        s.db_id = ngx_max(s.db_id, quiven_db_id_get(h));
        s.lom_id = ngx_max(s.lom_id, quiven_ts_id_get(h));
        s.lom_ver = ngx_max(s.lom_ver, quiven_ts_ver_get(h));
        if (const struct stat *st = quiven_db_fstat_get(h); st != nullptr && later(st->st_mtim, s.db_apply_time))
            s.db_apply_time = st->st_mtim;
        if (const struct stat *st = quiven_ts_fstat_get(h); st != nullptr && later(st->st_mtim, s.lom_apply_time))
            s.lom_apply_time = st->st_mtim;
    }
    s.total = s.success + s.fallback + s.failed;
}

ngx_int_t jorvane_contexts_set_pid(ngx_cycle_t *cycle)
{
    ngx_http_jorvane_main_conf_t *mcf = ngx_http_jorvane_cycle_main_conf(cycle);
    // A cycle without the module's configuration or contexts has nothing to rename and counts as
    // success.
    if (mcf == nullptr || mcf->contexts == nullptr) return NGX_OK;
    auto **c = static_cast<jorvane_context_t **>(mcf->contexts->elts);
    for (ngx_uint_t i = 0; i < mcf->contexts->nelts; i++) {
        // The name set while the configuration was read carries the process id of that time, so a
        // process started later needs its own before it builds a copy.
        if (!set_fname_rw(c[i], ngx_pid)) {
            ngx_log_error(NGX_LOG_ERR, cycle->log, 0, "jorvane: cannot change quiven.db config");
            return NGX_ERROR;
        }
    }
    return NGX_OK;
}

void jorvane_contexts_release(ngx_array_t *contexts, jlog *log)
{
    if (contexts == nullptr) return;
    auto **c = static_cast<jorvane_context_t **>(contexts->elts);
    for (ngx_uint_t i = 0; i < contexts->nelts; i++) {
        for (jorvane_handle_node_t *n = c[i]->first; n != nullptr; n = n->next) {
            // pending is covered as well, in case an attach left one. Both pointers become NULL,
            // so a second release finds nothing to drop; the nodes stay in the list.
            for (quiven_handle **h : {&n->handle, &n->pending}) {
                if (*h != nullptr) quiven_handle_unref(*h, log);
                *h = nullptr;
            }
        }
    }
}

void jorvane_contexts_free(ngx_array_t *contexts, jlog *log)
{
    if (contexts == nullptr) return;
    // Handles go before the configuration objects they were made from.
    jorvane_contexts_release(contexts, log);
    auto **c = static_cast<jorvane_context_t **>(contexts->elts);
    for (ngx_uint_t i = 0; i < contexts->nelts; i++) {
        quiven_conf_free(c[i]->qc.conf);
        c[i]->qc.conf = nullptr;
    }
    // Empties the array so that another call does nothing. The contexts and nodes themselves are
    // pool memory and go with their pool.
    contexts->nelts = 0;
}
