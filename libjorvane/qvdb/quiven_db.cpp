// The general rule database: opening quiven.db, copying it into the shared
// heap, and building each handle's table of records from that copy.

#include "qvdb/quiven_db.h"

#include <cstring>

#include "core/quiven_conf.h"
#include "core/quiven_heap.h"
#include "core/quiven_string.h"
#include "core/quiven_vector.h"
#include "main/quiven_handle.h"
#include "misc/quiven_rulefile.h"
#include "quiven.h"
#include "quiven_rules.h"

// Registers the module that moves rule records from a file on disk into per-handle lookup tables,
// in two stages. The write callback copies the raw file, header included, into the shared heap and
// registers a small record naming that copy. The read callback then finds the record, checks that
// it and the copy lie inside the heap, and parses the text into a map from name to a list of
// values, which becomes the handle's module data. Lookups and exported getters read that module
// data, so they find nothing until the read stage has run.
quiven_module quiven_module_db = {
    .index = 0, .name_len = 6, .name = "__db__", .flags = 1,
    .init = nullptr, .free = quiven_db_free, .flow_free = nullptr, .entry_free = nullptr,
    .version_id = quiven_db_version_id, .shm_write = quiven_db_shm_write,
    .shm_read = quiven_db_shm_read, .after_load = nullptr,
};

namespace {

constexpr quiven_rulefile_kind g_db_kind = {
    .facility = "db",
    .func = "quiven_db_open",
    .func_version_id = "quiven_db_version_id",
    .err_access = QUIVEN_ERR_DB_ACCESS,
    .err_open = QUIVEN_ERR_DB_READ,
    .err_read = QUIVEN_ERR_DB_READ,
    .err_empty = QUIVEN_ERR_DB_CONTENT,
};

constexpr uint32_t QUIVEN_DB_LIST_CAPACITY = 64;
constexpr char kTokenGroup[] = "HEUR_TOKEN_GROUP";
constexpr uint32_t kTokenGroupMax = 62;

void db_configured(const quiven_conf *conf, const char **path, int *fd)
{
    quiven_conf_files files;
    quiven_conf_files_read(conf, &files);
    *path = files.db;
    *fd = quiven_conf_fd(files.db_fd);
}

// The opened file, closed on every path.
struct db_open_file {
    quiven_rulefile f{-1, false, {}, nullptr};
    // Runs on early returns too, including a failed open, which is why f starts with descriptor -1
    // and a null map.
    ~db_open_file() { quiven_rulefile_close(&f); }
};

bool is_blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether a HEUR_TOKEN_GROUP value names a group that the mask drops: it
// begins with a decimal N of at most 62 whose bit is set.
bool token_group_dropped(const char *v, uint64_t len, int64_t mask)
{
    // With mask 4 only bit 2 is set, so "2,x" is dropped and "3,x" is kept.
    uint64_t n = 0, i = 0;
    for (; i < len && v[i] >= '0' && v[i] <= '9'; i++) {
        n = n * 10 + static_cast<uint64_t>(v[i] - '0');
        // Checked after every digit, so n cannot overflow on a long run of digits and the shift
        // below stays under 64. For example "625" leaves the loop at 625, after 62 had passed.
        if (n > kTokenGroupMax)
            return false;
    }
    // Text without a leading digit leaves n at 0; the test on i keeps it from being taken for
    // group 0.
    return i > 0 && ((static_cast<uint64_t>(mask) >> n) & 1u);
}

// Appends one value to the list of name, creating the list when the name is
// new.  0 or -1 (the memory handle set the last error).
int record_add(const quiven_env *env, quiven_db_ctx *ctx, const char *name, uint64_t nlen,
               const char *value, uint64_t vlen)
{
    // Repeated names share one list, so values stay in the order of their lines in the file.
    auto *list = static_cast<quiven_vector *>(quiven_hashmap_get(&ctx->records, name, nlen));
    if (list == nullptr) {
        list = quiven_vector_alloc(env, QUIVEN_DB_LIST_CAPACITY);
        if (list == nullptr)
            return -1;
        // Once the put succeeds the map owns the list. A later failure in this function therefore
        // leaves the list in place, possibly empty, for quiven_db_free to release with the
        // context.
        if (quiven_hashmap_put(env, &ctx->records, name, nlen, list, QUIVEN_HASHMAP_PUT_COPY) != 0) {
            quiven_vector_free(env->mem, list);
            return -1;
        }
    }
    auto *s = static_cast<quiven_str *>(quiven_mem_malloc(env, sizeof(quiven_str)));
    char *copy = static_cast<char *>(quiven_mem_malloc(env, vlen + 1));
    // The push comes last, so on any failure here neither block is in the list yet and both can be
    // freed without leaving a dangling entry.
    if (s == nullptr || copy == nullptr || quiven_vector_push(env, list, s) != 0) {
        quiven_mem_free(env->mem, s);
        quiven_mem_free(env->mem, copy);
        return -1;
    }
    memcpy(copy, value, vlen);
    // quiven_db_values_get hands out bare char pointers, so the terminator is needed although len
    // is stored as well.
    copy[vlen] = '\0';
    s->len = vlen;
    s->data = copy;
    return 0;
}

// Splits one line's content into name and value and records it.  -1 when
// the line has no name or no value, or memory runs out.
int line_load(const quiven_env *env, quiven_db_ctx *ctx, const char *p, uint64_t len,
              int64_t disable_tg)
{
    uint64_t i = 0;
    while (i < len && is_blank(static_cast<unsigned char>(p[i])))
        i++;
    const uint64_t name = i;
    while (i < len && !is_blank(static_cast<unsigned char>(p[i])))
        i++;
    const uint64_t nlen = i - name;
    while (i < len && is_blank(static_cast<unsigned char>(p[i])))
        i++;
    const uint64_t value = i;
    // The value runs to a carriage return or the end of the content, so inner and trailing spaces
    // belong to it: "NAME  a b \r" gives "a b " with 4 bytes.
    while (i < len && p[i] != '\r')
        i++;
    const uint64_t vlen = i - value;
    // A line of blanks only also ends here, and the -1 makes quiven_db_load_file give up the whole
    // load rather than skip the line.
    if (nlen == 0 || vlen == 0)
        return -1;
    // Only the exact name is filtered. A dropped line counts as success, so parsing goes on with
    // the next one.
    if (nlen == sizeof(kTokenGroup) - 1 && memcmp(p + name, kTokenGroup, nlen) == 0 &&
        token_group_dropped(p + value, vlen, disable_tg))
        return 0;
    return record_add(env, ctx, p + name, nlen, p + value, vlen);
}

}  // namespace

// Nothing is closed here: the descriptor, the mapping and the owned flag pass to the caller. *st
// is written only when the open succeeded.
int quiven_db_open(const quiven_conf *conf, int *fd, struct stat *st, const char **map, bool *owned,
                   jlog *log)
{
    const char *path;
    int given;
    db_configured(conf, &path, &given);
    quiven_rulefile f;
    const int rc = quiven_rulefile_open(&g_db_kind, path, given, &f, log);
    *owned = f.owned;
    *fd = f.fd;
    *map = f.map;
    if (rc == QUIVEN_RULEFILE_OK)
        *st = f.st;
    return rc;
}

int quiven_db_version_id(quiven_handle *, quiven_shm_loader *loader, uint8_t *out, size_t size,
                         jlog *log)
{
    const char *path;
    int given;
    db_configured(loader->conf, &path, &given);
    return quiven_rulefile_version_id(&g_db_kind, path, given, out, size, log);
}

int quiven_db_shm_write(quiven_handle *, quiven_shm_loader *loader, jlog *log)
{
    db_open_file o;
    const char *path;
    int given;
    db_configured(loader->conf, &path, &given);
    const int rc = quiven_rulefile_open(&g_db_kind, path, given, &o.f, log);
    // With no file to load this is still a success, but no record is registered in the heap.
    if (rc == QUIVEN_RULEFILE_NONE)
        return 0;
    if (rc != QUIVEN_RULEFILE_OK)
        return -1;
    quiven_heap *heap = loader->heap;
    const int64_t rec = quiven_heap_reserve(heap, sizeof(quiven_db_shm_t), log);
    if (rec < 0) {
        JLOG(log, JLOG_ERR, "db", "cannot allocate quiven_db_shm_t");
        return -1;
    }
    const auto size = static_cast<size_t>(o.f.st.st_size);
    // The copy keeps the file header, because quiven_db_load_file checks type, format and checksum
    // again on the bytes it reads from the heap.
    const int64_t file = quiven_str_to_shm(heap, o.f.map, size, log);
    if (file < 0) {
        JLOG(log, JLOG_ERR, "db", "cannot allocate %zu bytes", size);
        return -1;
    }
    // Both allocations are kept as offsets and the pointer is formed only after the second one, so
    // nothing here relies on a base read before it.
    auto *r = reinterpret_cast<quiven_db_shm_t *>(heap->base + rec);
    r->file = file;
    r->st = o.f.st;
    // Registration comes last, so the record can be found only once its file offset and stat data
    // are filled in.
    return quiven_handle_shm_module_set(loader, &quiven_module_db, rec) == 0 ? 0 : -1;
}

// Builds a context from a complete file image in memory. Names and values are copied out through
// record_add. The result belongs to the caller, who releases it with quiven_db_free; null means a
// check, a line or an allocation failed.
quiven_db_ctx *quiven_db_load_file(const quiven_env *env, const char *file, uint64_t size,
                                   int64_t disable_tg)
{
    jlog *log = env->log;
    // Must precede the header read, and it keeps the subtraction that yields len from wrapping.
    if (size < QUIVEN_RULEFILE_HEADER_SIZE) {
        JLOG(log, JLOG_ERR, "db", "file size[%zu] < the minimum value[%zu]",
             static_cast<size_t>(size), QUIVEN_RULEFILE_HEADER_SIZE);
        quiven_set_last_error(QUIVEN_ERR_DB_CONTENT);
        return nullptr;
    }
    const quiven_rulefile_header h = quiven_rulefile_header_read(file);
    if (h.type != QUIVEN_DB_FILE_TYPE) {
        JLOG(log, JLOG_ERR, "db", "incorrect quiven.db file type[%u]", h.type);
        quiven_set_last_error(QUIVEN_ERR_DB_FILETYPE);
        return nullptr;
    }
    if (h.format < QUIVEN_DB_VER_LOW || h.format > QUIVEN_DB_VER_HIGH) {
        JLOG(log, JLOG_ERR, "db", "incorrect quiven.db file version[%u]", h.format);
        quiven_set_last_error(QUIVEN_ERR_DB_VERSION);
        return nullptr;
    }
    const char *text = file + QUIVEN_RULEFILE_HEADER_SIZE;
    const uint64_t len = size - QUIVEN_RULEFILE_HEADER_SIZE;
    // The checksum covers only the text after the header, not the header fields themselves.
    if (quiven_rulefile_crc32(text, len) != h.checksum) {
        JLOG(log, JLOG_ERR, "db", "quiven.db invalid checksum");
        quiven_set_last_error(QUIVEN_ERR_DB_CHECKSUM);
        return nullptr;
    }
    auto *ctx = static_cast<quiven_db_ctx *>(quiven_mem_calloc(env, 1, sizeof(quiven_db_ctx)));
    if (ctx == nullptr || quiven_hashmap_init(env, &ctx->records, 0) != 0) {
        JLOG(log, JLOG_ERR, "db", "memory allocation error for db ctx");
        quiven_mem_free(env->mem, ctx);
        return nullptr;
    }
    // The id reported by quiven_db_id_get is the header's version field; the range check above
    // uses the separate format field.
    ctx->id = h.version;
    // Lines are read in place: the end of the text ends the last line as an
    // LF would.
    for (uint64_t at = 0; at < len;) {
        const char *line = text + at;
        const auto *lf = static_cast<const char *>(memchr(line, '\n', len - at));
        // The image need not end in a line feed or a NUL, so every search is bounded by len. For
        // "a 1\nb 2" (7 bytes) the second line starts at 4, finds no line feed and takes the
        // remaining 3 bytes.
        const uint64_t full = lf ? static_cast<uint64_t>(lf - line) : len - at;
        const auto *nul = static_cast<const char *>(memchr(line, '\0', full));
        // A NUL cuts the content short, but the step below still uses the full length, so whatever
        // follows the NUL on that line is ignored.
        const uint64_t content = nul ? static_cast<uint64_t>(nul - line) : full;
        at += full + 1;
        // Only a '#' in the first column marks a comment; after leading blanks it would be parsed
        // as a name.
        if (content == 0 || line[0] == '#')
            continue;
        if (line_load(env, ctx, line, content, disable_tg) != 0) {
            // quiven_db_free uses only the memory handle of this environment, so the heap can be
            // null.
            const quiven_module_env menv{*env, nullptr};
            quiven_db_free(&menv, ctx);
            return nullptr;
        }
    }
    return ctx;
}

int quiven_db_shm_read(quiven_handle *handle, quiven_shm_loader *loader, jlog *log)
{
    // A table already attached to the handle is kept, so repeated calls do not rebuild or replace
    // it.
    if (quiven_handle_module_data_get(handle, quiven_module_db.index) != nullptr)
        return 0;
    const void *obj = quiven_handle_shm_module_get(loader, &quiven_module_db);
    if (obj == nullptr)
        return -4;
    // The heap may come from a damaged file: the record and the copy it
    // names must lie inside it.
    const quiven_heap *heap = loader->heap;
    // Turned back into an offset so that quiven_heap_span can check the whole record against the
    // heap before any field is read.
    const int64_t off = static_cast<const char *>(obj) - heap->base;
    uint64_t size = 0;
    const char *file = nullptr;
    const auto *rec = reinterpret_cast<const quiven_db_shm_t *>(
        quiven_heap_span(heap, off, sizeof(quiven_db_shm_t)));
    if (rec != nullptr)
        file = quiven_heap_str_at(heap, rec->file, &size);
    if (file == nullptr) {
        JLOG(log, JLOG_ERR, "db", "quiven.db copy lies outside the heap");
        quiven_set_last_error(QUIVEN_ERR_SHM_CORRUPTED);
        return -1;
    }
    quiven_conf_files files;
    quiven_conf_files_read(loader->conf, &files);
    const quiven_env env{log, handle->mem};
    // The mask is applied while this handle's table is built; the copy in the heap keeps the
    // dropped lines.
    quiven_db_ctx *ctx = quiven_db_load_file(&env, file, size, files.db_disable_tg);
    if (ctx == nullptr)
        return -1;
    // Points into the shared heap rather than at a copy, so the heap has to outlive the context.
    // quiven_db_fstat_get returns an address inside this record.
    ctx->shm = rec;
    // On failure the handle has not taken the context, so it is freed here.
    if (quiven_handle_module_data_set(handle, log, &quiven_module_db, ctx) != 0) {
        const quiven_module_env menv{env, handle->heap};
        quiven_db_free(&menv, ctx);
        return -1;
    }
    return 0;
}

// Frees from the inside out: each value's bytes, its quiven_str, the list, then the map and the
// context. It also serves a partly filled context after a failed load. ctx->shm is left alone
// because it lies in the heap.
void quiven_db_free(const quiven_module_env *env, void *p)
{
    auto *ctx = static_cast<quiven_db_ctx *>(p);
    if (ctx == nullptr)
        return;
    quiven_mem_handle *mem = env->env.mem;
    quiven_hashmap_iter it;
    quiven_hashmap_iter_init(&it, &ctx->records);
    while (quiven_hashmap_iter_has_next(&it)) {
        auto *list = static_cast<quiven_vector *>(quiven_hashmap_iter_next(&it));
        quiven_vector_iter vi;
        quiven_vector_iter_init(&vi, list);
        while (quiven_vector_iter_has_next(&vi)) {
            auto *s = static_cast<quiven_str *>(quiven_vector_iter_next(&vi));
            quiven_mem_free(mem, s->data);
            quiven_mem_free(mem, s);
        }
        quiven_vector_free(mem, list);
    }
    quiven_hashmap_deinit(mem, &ctx->records);
    quiven_mem_free(mem, ctx);
}

int quiven_db_get(quiven_handle *handle, quiven_shm_loader *loader, jlog *log,
                  const quiven_db_ctx **out)
{
    *out = nullptr;
    // Without a loader nothing is loaded on demand, and the call just reports what the handle
    // already has.
    const int r = loader != nullptr ? quiven_handle_module_require(handle, log, &quiven_module_db, loader)
                                    : QUIVEN_RC_OK;
    // Absence is not an error: callers get an OK result with *out null and must test the pointer.
    if (r == QUIVEN_RC_ABSENT)
        return QUIVEN_RC_OK;
    if (r != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    *out = static_cast<const quiven_db_ctx *>(quiven_handle_module_data_get(handle, quiven_module_db.index));
    return QUIVEN_RC_OK;
}

const quiven_vector *quiven_db_records(const quiven_db_ctx *db, const char *name)
{
    return static_cast<const quiven_vector *>(quiven_hashmap_get(&db->records, name, std::strlen(name)));
}

// Only the pointer array belongs to out; the strings stay owned by db, which must outlive their
// use. An unknown name gives count 0, null items and an OK result.
int quiven_db_values_get(const quiven_env *env, const quiven_db_ctx *db, const char *name,
                         quiven_db_values *out)
{
    const quiven_vector *list = quiven_db_records(db, name);
    out->count = list != nullptr ? list->len : 0;
    out->items = quiven_mem_owned<const char *>(env->mem, nullptr);
    if (out->count == 0)
        return QUIVEN_RC_OK;
    out->items.reset(static_cast<const char **>(quiven_mem_malloc(env, out->count * sizeof(char *))));
    if (!out->items)
        return QUIVEN_RC_FAIL;
    for (size_t i = 0; i < out->count; i++)
        out->items.get()[i] = static_cast<const quiven_str *>(list->items[i])->data;
    return QUIVEN_RC_OK;
}

// ---- exports ------------------------------------------------------------------

namespace {

const quiven_db_ctx *db_ctx_get(const quiven_handle *handle)
{
    if (handle == nullptr)
        return nullptr;
    return static_cast<const quiven_db_ctx *>(
        quiven_handle_module_data_get(handle, quiven_module_db.index));
}

}  // namespace

QUIVEN_EXPORT uint32_t quiven_db_id_get(const quiven_handle *handle)
{
    const quiven_db_ctx *c = db_ctx_get(handle);
    // 0 stands for both a null handle and a handle with no database loaded.
    return c != nullptr ? c->id : 0;
}

QUIVEN_EXPORT const struct stat *quiven_db_fstat_get(const quiven_handle *handle)
{
    const quiven_db_ctx *c = db_ctx_get(handle);
    return c != nullptr && c->shm != nullptr ? &c->shm->st : nullptr;
}

QUIVEN_EXPORT uint32_t quiven_db_ver_low_get(void)
{
    return QUIVEN_DB_VER_LOW;
}

QUIVEN_EXPORT uint32_t quiven_db_ver_high_get(void)
{
    return QUIVEN_DB_VER_HIGH;
}
