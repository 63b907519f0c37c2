// The rule-file cache directory: the list of watched files, the opening of
// shared copies, the cleaning of stale writable copies, the backups of the
// rule files and the hand-over of the tree to the worker user.
//
// Once the tree belongs to the worker user, that user can plant symbolic
// links in it; root therefore never follows one there: the walk uses
// lstat and fchownat(AT_SYMLINK_NOFOLLOW), writable files are created with
// O_EXCL | O_NOFOLLOW after removing a stale entry, and cleaning removes
// only what lstat shows as a regular file.
#include "jorvane_context.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <libconfig.h>
#include <mbedtls/md5.h>

namespace {

// Keeps a process-wide list of watched files, reports which of them differ from their stored
// status, and maintains the cache directory beside it. The calls have an order: prepare clears the
// marks, add references each path, and commit turns references into the in-use mark on which both
// the scan and the ageing of shared copies depend. Backups are stored under the MD5 of the source
// path, so a later lookup can rebuild the file name from the path alone. The list and its pool are
// static state without a lock.
constexpr size_t kFileStatPoolSize = 4096;
constexpr ngx_uint_t kFileStatsPerPart = 4;
constexpr mode_t kCacheDirMode = 0770;
constexpr mode_t kCacheFileMode = 0660;
constexpr mode_t kBackupDirMode = 0700;
constexpr mode_t kBackupFileMode = 0600;
constexpr mode_t kBackupInfoMode = 0640;
constexpr int kWritableCopyUnderscores = 3;
constexpr size_t kMd5HexLen = 32;
// A shared copy no process has read for this long is removed (seconds).
constexpr time_t kShmCopyMaxIdle = 3 * 24 * 60 * 60;

// Set by prepare and cleared by destroy. The pool is separate from the cycle's own pool, so the
// records and their backup_source values outlive a configuration reload.
ngx_pool_t *file_stat_pool;
ngx_list_t *file_stats;

// A descriptor closed when it goes out of scope.
struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard()
    {
        if (fd >= 0) close(fd);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
};

// A read-only mapping released when it goes out of scope.
struct map_guard {
    // MAP_FAILED means that nothing is mapped, a null address stands for an empty file. mmap()
    // refuses length 0, so map() answers that case itself. Call map() once per object, since a
    // second call would overwrite the first address.
    void *addr = MAP_FAILED;
    size_t len = 0;
    bool map(int fd, size_t n)
    {
        len = n;
        if (n == 0) {
            addr = nullptr;
            return true;
        }
        addr = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
        return addr != MAP_FAILED;
    }
    ~map_guard()
    {
        if (addr != MAP_FAILED && addr != nullptr) munmap(addr, len);
    }
};

const char *errtext() { return strerror(errno); }

template <typename F>
void for_each_stat(F f)
{
    if (file_stats == nullptr) return;
    for (ngx_list_part_t *part = &file_stats->part; part != nullptr; part = part->next) {
        auto *rec = static_cast<jorvane_file_stat_t *>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts; i++) f(rec[i]);
    }
}

// A failed stat leaves an all-zero status. Once the file appears, its inode differs from 0 and the
// scan reports it.
void take_status(jorvane_file_stat_t &rec)
{
    if (stat(reinterpret_cast<const char *>(rec.path.data), &rec.st) != 0)
        ngx_memzero(&rec.st, sizeof(rec.st));
}

// dir + "/" + name, zero-terminated, in a buffer of the caller.
bool join_path(char *out, size_t size, const char *dir, const char *name)
{
    // snprintf returns the length of the full text without the terminator, so a result equal to
    // size was already cut. With size 8, "abc/def" (7) fits and "abc/defg" (8) is refused.
    int n = snprintf(out, size, "%s/%s", dir, name);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Writes all of len bytes, repeating interrupted and short writes.
bool write_all(int fd, const u_char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The backup directory path: cache path + "/backup".
bool backup_dir_path(const ngx_str_t *cache_path, char *out, size_t size)
{
    int n = snprintf(out, size, "%.*s/backup", static_cast<int>(cache_path->len),
                     reinterpret_cast<const char *>(cache_path->data));
    return n > 0 && static_cast<size_t>(n) < size;
}

// Copies the file (mapped as src) into M through M.tmp in the backup
// directory, then records its inode.
bool backup_copy(ngx_log_t *log, int dirfd, const char *path, const char *name, int src_fd,
                 const struct stat &st, jorvane_file_stat_t *rec)
{
    char tmp[kMd5HexLen + 8];
    snprintf(tmp, sizeof tmp, "%s.tmp", name);
    // A temporary file left by an interrupted run would make O_EXCL fail below.
    unlinkat(dirfd, tmp, 0);
    fd_guard out(openat(dirfd, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW,
                        kBackupFileMode));
    if (out.fd < 0) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "cannot create mmap cache file[%s]: %s", tmp, errtext());
        return false;
    }
    map_guard m;
    if (!m.map(src_fd, static_cast<size_t>(st.st_size))) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "cannot mmap file[%s] to copy: %s", path, errtext());
        unlinkat(dirfd, tmp, 0);
        return false;
    }
    if (!write_all(out.fd, static_cast<const u_char *>(m.addr), m.len)) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "cannot write while copying file[%s]: %s", path,
                      errtext());
        unlinkat(dirfd, tmp, 0);
        return false;
    }
    // The rename replaces the old backup in one step, so a reader finds either the previous copy
    // or the complete new one. The inode is recorded only after it, so no unfinished copy is taken
    // for current.
    if (renameat(dirfd, tmp, dirfd, name) != 0) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "cannot rename backup file[%s]: %s", tmp, errtext());
        unlinkat(dirfd, tmp, 0);
        return false;
    }
    if (rec != nullptr) rec->backup_source = st.st_ino;
    return true;
}

// Stores the source path beside the backup, since the MD5 name cannot be turned back into it. An
// existing info file stays, because the name derives from the path and the text would be the same.
// After a failed write the file is removed, or the next run would keep the partial one.
void backup_info(ngx_log_t *log, int dirfd, const char *path, const char *name)
{
    char info[kMd5HexLen + 8];
    snprintf(info, sizeof info, "%s.info", name);
    fd_guard fd(openat(dirfd, info, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kBackupInfoMode));
    if (fd.fd < 0) {
        if (errno != EEXIST)
            ngx_log_error(NGX_LOG_CRIT, log, 0, "cannot create file[%s]: %s", info, errtext());
        return;
    }
    const size_t n = strlen(path);
    if (!write_all(fd.fd, reinterpret_cast<const u_char *>(path), n) ||
        !write_all(fd.fd, reinterpret_cast<const u_char *>("\n"), 1)) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "cannot write file[%s]: %s", info, errtext());
        unlinkat(dirfd, info, 0);
    }
}

// Whether the backup copy bk (open) holds the same bytes as the file.
bool same_content(ngx_log_t *log, const char *path, int fd, int bk, size_t size, bool *equal)
{
    // A false return means the comparison could not be made, and *equal is then untouched. Both
    // files must hold size bytes, which the caller ensures by comparing the two st_size values
    // first.
    map_guard a, b;
    if (!a.map(fd, size)) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "cannot mmap file[%s]: %s", path, errtext());
        return false;
    }
    if (!b.map(bk, size)) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "cannot mmap cache file[%s]: %s", path, errtext());
        return false;
    }
    if (size > 0) {
        madvise(a.addr, size, MADV_WILLNEED);
        madvise(b.addr, size, MADV_SEQUENTIAL);
    }
    *equal = size == 0 || memcmp(a.addr, b.addr, size) == 0;
    return true;
}

// Copies when there is no backup, the sizes differ, the path has no record, or the inode is not
// the recorded one. Example: with both files at 500 bytes and backup_source 0, the contents are
// compared; if equal, the inode is stored and the next run with that inode and size skips the
// comparison. A file replaced under a new inode is copied even at the same size.
void backup_file(ngx_log_t *log, int dirfd, const char *path)
{
    fd_guard fd(open(path, O_RDONLY));
    if (fd.fd < 0) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "cannot open file[%s]: %s", path, errtext());
        return;
    }
    struct stat st;
    if (fstat(fd.fd, &st) != 0) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "cannot fstat file[%s]: %s", path, errtext());
        return;
    }
    jorvane_file_stat_t *rec = jorvane_file_stat_find(path);
    u_char hex[kMd5HexLen + 1];
    jorvane_md5_hex(reinterpret_cast<const u_char *>(path), strlen(path), hex);
    hex[kMd5HexLen] = '\0';
    const char *name = reinterpret_cast<const char *>(hex);

    bool copy = true;
    // The else branch below reads the errno of this openat(), so no call that can change errno may
    // come between.
    fd_guard bk(openat(dirfd, name, O_RDONLY | O_NOFOLLOW));
    if (bk.fd >= 0) {
        struct stat bst;
        if (fstat(bk.fd, &bst) != 0) {
            ngx_log_error(NGX_LOG_CRIT, log, 0, "cannot fstat backup file[%s]: %s", name, errtext());
            return;
        }
        if (bst.st_size == st.st_size && rec != nullptr) {
            if (rec->backup_source == 0) {
                bool equal = false;
                if (!same_content(log, path, fd.fd, bk.fd, static_cast<size_t>(st.st_size), &equal))
                    return;
                if (equal) {
                    rec->backup_source = st.st_ino;
                    copy = false;
                }
            } else if (rec->backup_source == st.st_ino) {
                copy = false;
            }
        }
    } else if (errno != ENOENT) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "cannot open backup file[%s]: %s", name, errtext());
        return;
    }
    if (copy && !backup_copy(log, dirfd, path, name, fd.fd, st, rec)) return;
    backup_info(log, dirfd, path, name);
}

}  // namespace

// Writes exactly 32 lowercase hex digits and no terminator; callers that need a string reserve a
// 33rd byte and set it themselves.
void jorvane_md5_hex(const u_char *bytes, size_t len, u_char out[32])
{
    unsigned char digest[16];
    mbedtls_md5_ret(bytes, len, digest);
    ngx_hex_dump(out, digest, sizeof digest);
}

// ---------------------------------------------------------------------------
// File-stat list

ngx_int_t jorvane_file_stat_prepare(ngx_conf_t *cf)
{
    if (file_stat_pool == nullptr) {
        file_stat_pool = ngx_create_pool(kFileStatPoolSize, cf->cycle->log);
        if (file_stat_pool == nullptr) {
            ngx_log_error(NGX_LOG_CRIT, cf->log, 0,
                          "jorvane: cannot allocate memory for file descriptions pool");
            return NGX_ERROR;
        }
        file_stats = ngx_list_create(file_stat_pool, kFileStatsPerPart, sizeof(jorvane_file_stat_t));
        if (file_stats == nullptr) {
            ngx_log_error(NGX_LOG_CRIT, cf->log, 0,
                          "jorvane: cannot allocate memory for file_stat list");
            return NGX_ERROR;
        }
        return NGX_OK;
    }
    // The pool still points at the log of an earlier cycle, which may be gone after a reload.
    file_stat_pool->log = cf->cycle->log;
    for_each_stat([](jorvane_file_stat_t &rec) {
        rec.flags &= ~(JORVANE_FS_IN_USE | JORVANE_FS_REFERENCED | JORVANE_FS_CHANGED);
        take_status(rec);
    });
    return NGX_OK;
}

// Run after the last add of a configuration. Example: A and B were in use and the new
// configuration adds only A. Prepare clears both, add marks A as referenced, and here A becomes in
// use, while B stays in the list but is passed over by the scan.
void jorvane_file_stat_commit()
{
    for_each_stat([](jorvane_file_stat_t &rec) {
        if (rec.flags & JORVANE_FS_REFERENCED) {
            rec.flags |= JORVANE_FS_IN_USE;
        } else {
            rec.flags &= ~JORVANE_FS_IN_USE;
        }
    });
}

// Pointers handed out by jorvane_file_stat_find() are dead after this. Clearing both statics lets
// a later prepare start a new list.
void jorvane_file_stat_destroy(ngx_cycle_t *cycle)
{
    if (file_stat_pool == nullptr) return;
    file_stat_pool->log = cycle->log;
    ngx_destroy_pool(file_stat_pool);
    file_stat_pool = nullptr;
    file_stats = nullptr;
}

// Compares exact bytes without normalising, so "/a//b" does not find "/a/b". The pointer stays
// valid while records are added, because an nginx list grows by whole blocks and does not move its
// elements.
jorvane_file_stat_t *jorvane_file_stat_find(const char *path)
{
    jorvane_file_stat_t *found = nullptr;
    const size_t n = strlen(path);
    for_each_stat([&](jorvane_file_stat_t &rec) {
        if (found == nullptr && rec.path.len == n && ngx_memcmp(rec.path.data, path, n) == 0)
            found = &rec;
    });
    return found;
}

// Fails before prepare has created the list. For a known path only the reference mark is set, and
// the kind from the first call stays. A new path is copied, since the list outlives the caller's
// string.
ngx_int_t jorvane_file_stat_add(const ngx_str_t *path, ngx_uint_t kind)
{
    if (file_stats == nullptr) return NGX_ERROR;
    // path is zero-terminated by the caller
    jorvane_file_stat_t *rec = jorvane_file_stat_find(reinterpret_cast<const char *>(path->data));
    if (rec != nullptr) {
        rec->flags |= JORVANE_FS_REFERENCED;
        return NGX_OK;
    }
    rec = static_cast<jorvane_file_stat_t *>(ngx_list_push(file_stats));
    if (rec == nullptr) return NGX_ERROR;
    ngx_memzero(rec, sizeof(*rec));
    rec->path.data = static_cast<u_char *>(ngx_pnalloc(file_stat_pool, path->len + 1));
    if (rec->path.data == nullptr) return NGX_ERROR;
    ngx_memcpy(rec->path.data, path->data, path->len);
    rec->path.data[path->len] = '\0';
    rec->path.len = path->len;
    rec->kind = kind;
    rec->flags = JORVANE_FS_REFERENCED;
    take_status(*rec);
    return NGX_OK;
}

// Brings the stored status in line with the file behind fd, so the scan does not report it as
// changed. With fd -1 the status is zeroed instead, which makes the next scan see an existing file
// as different. Unknown paths are ignored.
void jorvane_file_stat_update(ngx_log_t *log, const char *path, int fd)
{
    jorvane_file_stat_t *rec = jorvane_file_stat_find(path);
    if (rec == nullptr) return;
    if (fd == -1) {
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: force next check for file stat [%s]",
                       path);
        ngx_memzero(&rec->st, sizeof(rec->st));
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, ngx_errno, "jorvane: fstat() [%s]", path);
        return;
    }
    rec->st = st;
}

// Compares inode and size only; the modification time plays no part. Replacement by rename shows
// in the inode, an append in the size: 500 to 620 bytes under one inode counts as a change. The
// new status is stored, so an existing file is counted once per change.
ngx_uint_t jorvane_file_stat_scan(ngx_log_t *log)
{
    ngx_uint_t changed = 0;
    for_each_stat([&](jorvane_file_stat_t &rec) {
        if (!(rec.flags & JORVANE_FS_IN_USE) || (rec.flags & JORVANE_FS_FAILED)) return;
        struct stat st;
        if (stat(reinterpret_cast<const char *>(rec.path.data), &st) != 0) {
            // a missing rule file is left alone; a missing copy is rebuilt
            if (rec.kind != JORVANE_FILE_SHM) return;
            // The zero status is not compared with the stored one, so a copy that stays missing is
            // counted again in each scan.
            ngx_memzero(&st, sizeof st);
        } else if (st.st_ino == rec.st.st_ino && st.st_size == rec.st.st_size) {
            return;
        }
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: file[%V] changed", &rec.path);
        rec.flags |= JORVANE_FS_CHANGED;
        rec.st = st;
        changed++;
    });
    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: %ui files changed", changed);
    return changed;
}

void jorvane_file_stat_clear_changed()
{
    for_each_stat([](jorvane_file_stat_t &rec) { rec.flags &= ~JORVANE_FS_CHANGED; });
}

// ---------------------------------------------------------------------------
// Files of the cache directory

int jorvane_open_file(ngx_log_t *log, const char *path, bool create)
{
    if (!create) {
        int fd = open(path, O_RDONLY);
        if (fd < 0) ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, ngx_errno, "jorvane: open() [%s] failed", path);
        return fd;
    }
    // every missing directory of the parent, from the top
    char dir[PATH_MAX];
    const size_t n = strlen(path);
    if (n >= sizeof dir) return -1;
    ngx_memcpy(dir, path, n + 1);
    // Starts behind the first character so that the root slash is not cut. For "/a/b/c" it creates
    // "/a" and then "/a/b"; the last part has no slash after it and is left to open().
    for (char *p = dir + 1; *p != '\0'; p++) {
        if (*p != '/') continue;
        *p = '\0';
        if (mkdir(dir, kCacheDirMode) != 0 && errno != EEXIST) {
            ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, ngx_errno, "jorvane: mkdir() [%s] failed", dir);
            *p = '/';
            break;
        }
        *p = '/';
    }
    // Removing the old name gives the new copy its own inode. Processes that have the previous
    // file open or mapped keep its data, which truncating in place would destroy.
    if (unlink(path) != 0 && errno != ENOENT)
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, ngx_errno, "jorvane: unlink() [%s] failed", path);
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kCacheFileMode);
    if (fd < 0) {
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, ngx_errno, "jorvane: open() [%s] failed", path);
    } else {
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: open() [%s]", path);
    }
    return fd;
}

namespace {

// Walks the shared-copy directory: an entry that keep_name (name, path)
// or, once lstat shows a regular file, keep_file (path, status) keeps
// stays; any other regular file is removed.  missing_quiet: a directory
// that does not exist is logged at debug level only.
template <typename KeepName, typename KeepFile>
void prune_shm_dir(ngx_log_t *log, const ngx_str_t *shm_dir, bool missing_quiet, KeepName keep_name,
                   KeepFile keep_file)
{
    if (shm_dir == nullptr || shm_dir->len == 0) {
        ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: jorvane_get_shm_dir() failed");
        return;
    }
    const char *dirname = reinterpret_cast<const char *>(shm_dir->data);
    DIR *d = opendir(dirname);
    if (d == nullptr) {
        const ngx_uint_t level = missing_quiet && errno == ENOENT ? NGX_LOG_DEBUG : NGX_LOG_ERR;
        ngx_log_error(level, log, ngx_errno, "jorvane: opendir() [%s] failed", dirname);
        return;
    }
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
            continue;
        char path[PATH_MAX];
        // A path that does not fit is skipped, because a cut name could point to a different file.
        // Kept names cost no lstat call.
        if (!join_path(path, sizeof path, dirname, e->d_name) || keep_name(e->d_name, path)) continue;
        struct stat st;
        if (lstat(path, &st) != 0) {
            ngx_log_error(NGX_LOG_ERR, log, ngx_errno, "jorvane: stat() [%s] failed", path);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: skip unlink, non regular file [%s]", path);
            continue;
        }
        if (keep_file(path, st)) continue;
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: unlink [%s]", path);
        if (unlink(path) != 0)
            ngx_log_error(NGX_LOG_ERR, log, ngx_errno, "jorvane: unlink() [%s] failed", path);
    }
    closedir(d);
}

}  // namespace

// Removes regular files with exactly three underscores in the name: "a_b_c_1" goes, "a_b_1" has
// two and stays. Age and use are not looked at, so run it only while no process is filling a
// writable copy.
void jorvane_clean_shm_dir(ngx_log_t *log, const ngx_str_t *shm_dir)
{
    // writable copies are the only names with three "_"
    auto keep_name = [log](const char *name, const char *path) {
        int underscores = 0;
        for (const char *p = name; *p; p++) underscores += *p == '_';
        if (underscores == kWritableCopyUnderscores) return false;
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: skip unlink, not a temp file [%s]", path);
        return true;
    };
    prune_shm_dir(log, shm_dir, true, keep_name, [](const char *, const struct stat &) { return false; });
}

// Needs the marks set by jorvane_file_stat_commit(); between prepare and commit they are cleared
// and age alone would decide. A record is found only if its path is spelled as the directory, a
// slash and the name.
void jorvane_age_shm_dir(ngx_log_t *log, const ngx_str_t *shm_dir)
{
    auto keep_name = [log](const char *, const char *path) {
        const jorvane_file_stat_t *rec = jorvane_file_stat_find(path);
        if (rec == nullptr || !(rec->flags & JORVANE_FS_IN_USE)) return false;
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: skip unlink, file in use [%s]", path);
        return true;
    };
    const time_t now = time(nullptr);
    auto keep_file = [log, now](const char *path, const struct stat &st) {
        // The limit is 259200 seconds: a copy last read 259199 seconds ago stays, one at 259200
        // goes.
        if (now - st.st_atime >= kShmCopyMaxIdle) return false;
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: too early for unlink [%s]", path);
        return true;
    };
    prune_shm_dir(log, shm_dir, false, keep_name, keep_file);
}

// The two files are handled independently: a failure with the first is logged and the second is
// still tried. The caller gets no result.
void jorvane_backup_context(ngx_log_t *log, const ngx_str_t *cache_path, jorvane_context_t *ctx)
{
    char dir[PATH_MAX];
    if (cache_path->len == 0 || !backup_dir_path(cache_path, dir, sizeof dir)) return;
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dirfd < 0 && errno == ENOENT) {
        if (mkdir(dir, kBackupDirMode) != 0 && errno != EEXIST) {
            ngx_log_error(NGX_LOG_WARN, log, 0, "cannot create backup path[%s]: %s", dir, errtext());
            return;
        }
        dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    }
    if (dirfd < 0) {
        ngx_log_error(NGX_LOG_WARN, log, 0, "cannot open jorvane_cache_path[%s]: %s", dir, errtext());
        return;
    }
    fd_guard guard(dirfd);
    backup_file(log, dirfd, reinterpret_cast<const char *>(ctx->db_path.data));
    backup_file(log, dirfd, reinterpret_cast<const char *>(ctx->lom_path.data));
}

// Points the setting at the backup of path if one exists; on false the setting keeps its value.
// The hash covers path->len bytes without a terminator, matching the strlen() in backup_file(), so
// the same spelling leads to the same name.
bool jorvane_backup_find(ngx_log_t *log, const ngx_str_t *cache_path, const ngx_str_t *path,
                         config_setting_t *setting)
{
    char dir[PATH_MAX], file[PATH_MAX];
    if (cache_path->len == 0 || !backup_dir_path(cache_path, dir, sizeof dir)) return false;
    u_char hex[kMd5HexLen + 1];
    jorvane_md5_hex(path->data, path->len, hex);
    hex[kMd5HexLen] = '\0';
    if (!join_path(file, sizeof file, dir, reinterpret_cast<const char *>(hex))) return false;
    struct stat st;
    if (stat(file, &st) != 0) {
        if (errno != ENOENT)
            ngx_log_error(NGX_LOG_WARN, log, 0, "cannot stat backup file[%s]: %s", file, errtext());
        return false;
    }
    return config_setting_set_string(setting, file) == CONFIG_TRUE;
}

namespace {

// Fixes the entries of the open directory fd (closed here); path names it
// in messages.
void cache_fix_dir(ngx_log_t *log, int fd, const char *path, uid_t uid)
{
    // On success the stream owns fd, which stays usable for the calls below until closedir()
    // closes it. On failure ownership has not passed, so fd is closed by hand.
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        ngx_log_error(NGX_LOG_ERR, log, ngx_errno, "jorvane: opendir() [%s] failed", path);
        close(fd);
        return;
    }
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
            continue;
        char sub[PATH_MAX];
        if (!join_path(sub, sizeof sub, path, e->d_name)) continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ngx_log_error(NGX_LOG_ERR, log, ngx_errno, "jorvane: stat() [%s] failed", sub);
            continue;
        }
        if (st.st_uid != uid &&
            fchownat(fd, e->d_name, uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
            ngx_log_error(NGX_LOG_ERR, log, ngx_errno, "jorvane: chown() [%s] failed", sub);
        if (!S_ISDIR(st.st_mode)) continue;
        // a directory replaced by a link meanwhile is not entered
        int subfd = openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (subfd < 0) {
            ngx_log_error(NGX_LOG_ERR, log, ngx_errno, "jorvane: opendir() [%s] failed", sub);
            continue;
        }
        // The call takes over subfd. Each level keeps its directory open until those below are
        // done, so nesting costs one descriptor and one PATH_MAX stack buffer per level.
        cache_fix_dir(log, subfd, sub, uid);
    }
    closedir(d);
}

}  // namespace

// Changes the owner of what lies below dir, not of dir itself. The descriptor passes to
// cache_fix_dir(), which closes it on both ways out, so a guard here would close it twice.
void jorvane_cache_fix(ngx_log_t *log, const char *dir, uid_t uid)
{
    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: cache fix [%s]", dir);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        ngx_log_error(NGX_LOG_ERR, log, ngx_errno, "jorvane: opendir() [%s] failed", dir);
        return;
    }
    cache_fix_dir(log, fd, dir, uid);
}
