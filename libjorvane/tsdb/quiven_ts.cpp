// The analysis module "__ts__": it brings the custom ruleset into a handle.
// While the handle writes its shared heap the module opens the ruleset,
// reserves the module root record and a copy of the file's status, loads
// the file behind them and registers the root under the module's name;
// every process that attaches the heap later keeps a pointer to that root
// as the module's context on its handle.  It also gives the handle the
// version id of the file (its MD5 digest) and answers the exported getters
// of quiven_rules.h.
//
// Heap layout written, at the heap's next 8-aligned position:
//   1. the module root record (tsdb/ts_records.h) with its initial values;
//   2. the file status record (struct stat) that root->fstat points to;
//   3. everything the load writes.
// A failed load leaves 1 and 2 unregistered in the heap.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/quiven_conf.h"
#include "main/quiven_handle.h"
#include "main/quiven_main.h"
#include "misc/quiven_rulefile.h"
#include "quiven.h"
#include "quiven_rules.h"
#include "tsdb/ts_file.h"
#include "tsdb/ts_records.h"

int quiven_ts_shm_write(quiven_handle *handle, quiven_shm_loader *loader, jlog *log);
int quiven_ts_shm_read(quiven_handle *handle, quiven_shm_loader *loader, jlog *log);
int quiven_ts_version_id(quiven_handle *handle, quiven_shm_loader *loader, uint8_t *out,
                         size_t size, jlog *log);

quiven_module quiven_module_ts = {
    .index = 0, .name_len = 6, .name = "__ts__", .flags = 1,
    .init = nullptr, .free = nullptr, .flow_free = nullptr, .entry_free = nullptr,
    .version_id = quiven_ts_version_id, .shm_write = quiven_ts_shm_write,
    .shm_read = quiven_ts_shm_read, .after_load = nullptr,
};

namespace {

// The opened file, closed on every path.
struct ts_open_file {
    int fd = -1;
    struct stat st {};
    const char *map = nullptr;
    bool owned = false;
    ~ts_open_file()
    {
        if (map != nullptr || (owned && fd >= 0))
            quiven_ts_close(fd, &st, map, owned);
    }
};

}  // namespace

int64_t quiven_ts_root_alloc(quiven_heap *heap, const struct stat *st, jlog *log)
{
    const int64_t root = quiven_heap_reserve(heap, sizeof(quiven_ts_root), log);
    if (root < 0) {
        JLOG(log, JLOG_ERR, "ts", "Cannot allocate the module root storage");
        return -1;
    }
    const int64_t fst = quiven_heap_reserve(heap, sizeof(struct stat), log);
    if (fst < 0) {
        JLOG(log, JLOG_ERR, "ts", "Cannot allocate the module fstat storage");
        return -1;
    }
    quiven_ts_root r{};
    r.root_action = r.lomentry_regexps = r.lom_regexps = QUIVEN_HEAP_NONE;
    r.exp_stamps = r.exp_contexts = r.selectors = r.rules = r.forest = QUIVEN_HEAP_NONE;
    r.fstat = fst;
    memcpy(heap->base + root, &r, sizeof(r));
    memcpy(heap->base + fst, st, sizeof(*st));
    return root;
}

namespace {

// The module's root on the handle, or null when no ruleset is loaded.
const quiven_ts_root *ts_root_get(const quiven_handle *handle)
{
    if (handle == nullptr)
        return nullptr;
    return static_cast<const quiven_ts_root *>(
        quiven_handle_module_data_get(handle, quiven_module_ts.index));
}

}  // namespace

int quiven_ts_shm_write(quiven_handle *handle, quiven_shm_loader *loader, jlog *log)
{
    ts_open_file f;
    const int rc = quiven_ts_open(handle, loader->conf, &f.fd, &f.st, &f.map, &f.owned, log);
    if (rc == QUIVEN_RULEFILE_NONE)
        return 0;
    if (rc != 0)
        return -1;
    quiven_heap *heap = loader->heap;
    const int64_t root = quiven_ts_root_alloc(heap, &f.st, log);
    if (root < 0)
        return -1;
    quiven_ts_load_params params{};
    params.flags = quiven_conf_lom_strict(loader->conf) ? TS_LOAD_STRICT : 0;
    params.menv = quiven_module_env{{log, loader->mem}, heap};
    params.handle = handle;
    params.vexadet_ctx = quiven_handle_module_data_get(handle, quiven_module_vexadet.index);
    if (quiven_ts_load_file(handle, loader, f.map, static_cast<size_t>(f.st.st_size), root, &params,
                            log) != 0)
        return -1;
    quiven_heap_store(heap, root + int64_t{offsetof(quiven_ts_root, file_id)}, params.file_id);
    return quiven_handle_shm_module_set(loader, &quiven_module_ts, root) == 0 ? 0 : -1;
}

int quiven_ts_shm_read(quiven_handle *handle, quiven_shm_loader *loader, jlog *log)
{
    const void *obj = quiven_handle_shm_module_get(loader, &quiven_module_ts);
    if (obj == nullptr)
        return -4;
    // The heap may come from a damaged file: the root and the status record
    // it names must lie inside it.
    const quiven_heap *heap = loader->heap;
    const int64_t off = static_cast<const char *>(obj) - heap->base;
    const quiven_ts_root *root = quiven_ts_root_at(heap, off);
    if (root == nullptr || quiven_heap_span(heap, root->fstat, sizeof(struct stat)) == nullptr) {
        JLOG(log, JLOG_ERR, "ts", "module root record lies outside the heap");
        quiven_set_last_error(QUIVEN_ERR_SHM_CORRUPTED);
        return -1;
    }
    return quiven_handle_module_data_set(handle, log, &quiven_module_ts,
                                         const_cast<quiven_ts_root *>(root));
}

int quiven_ts_version_id(quiven_handle *, quiven_shm_loader *loader, uint8_t *out, size_t size,
                         jlog *log)
{
    return quiven_ts_file_version_id(loader->conf, out, size, log);
}

// ---- exports ------------------------------------------------------------------

QUIVEN_EXPORT uint32_t quiven_ts_id_get(const quiven_handle *handle)
{
    const quiven_ts_root *r = ts_root_get(handle);
    return r != nullptr ? r->file_id : 0;
}

QUIVEN_EXPORT uint32_t quiven_ts_ver_get(const quiven_handle *handle)
{
    const quiven_ts_root *r = ts_root_get(handle);
    return r != nullptr ? r->format : 0;
}

QUIVEN_EXPORT const struct stat *quiven_ts_fstat_get(const quiven_handle *handle)
{
    const quiven_ts_root *r = ts_root_get(handle);
    if (r == nullptr)
        return nullptr;
    return reinterpret_cast<const struct stat *>(
        quiven_heap_span(handle->heap, r->fstat, sizeof(struct stat)));
}

QUIVEN_EXPORT uint32_t quiven_ts_ver_first_get(void)
{
    return QUIVEN_TS_VER_FIRST;
}

QUIVEN_EXPORT uint32_t quiven_ts_ver_last_get(void)
{
    return QUIVEN_TS_VER_LAST;
}
