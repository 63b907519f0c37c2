// Access-list handles: the database and feed files, their opening and
// closing, the address and session lookups, and the texts of codes.
//
// A handle survives files that are missing or broken: whatever failed to
// open stays closed and every lookup tries to open it again from the
// stored directories, so a database or feed created after start is picked
// up by the first lookup after it appeared.

#include <sqlite3.h>
#include <maxminddb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jacl/jacl_int.h"

using namespace jacl_impl;

namespace {

constexpr const char kVersion[] = "6";
constexpr const char kDbName[] = "jorvane_acl.db";
constexpr const char kFeedName[] = "ipfeeds.mmdb";
// Pages are read through a memory map: the copy of the address rules
// (jacl_index.cpp) reads both tables whole after every commit, and a lookup
// the copy cannot serve seeks the range index once per list, pool and
// network probe, all over the file; the map serves those pages from the OS
// page cache, shared by every worker,
// instead of copying them into each connection's own cache (which is
// dropped whenever the writer commits).  The writer never shrinks the
// file, so the map never loses pages under a reader.
constexpr const char kDbPragmas[] = "PRAGMA mmap_size = 268435456";

char *copy_dir(const char *dir, size_t len)
{
    auto *s = static_cast<char *>(malloc(len + 1));
    if (s != nullptr) {
        memcpy(s, dir, len);
        s[len] = '\0';
    }
    return s;
}

// "<dir><sep><name>" into buf when it fits with its NUL.
uint64_t full_name(char *buf, size_t size, const char *dir, size_t len, const char *sep,
                   const char *name)
{
    if (buf == nullptr || dir == nullptr)
        return own_err(JACL_E_ARG);
    size_t extra = strlen(sep) + strlen(name);
    if (len >= size || size - len <= extra)
        return own_err(JACL_E_PATHLEN);
    snprintf(buf, size, "%.*s%s%s", (int)len, dir, sep, name);
    return 0;
}

// Step 2 of the lookups: whatever is closed is opened again.  Errors are
// not reported here; the lookup sees a closed database or feed.
void reopen_closed(jacl_handle *h)
{
    if (h->db == nullptr && h->db_dir != nullptr)
        jacl_open_acldb(h, h->db_dir, strlen(h->db_dir));
    if (h->feed == nullptr && h->feed_dir != nullptr)
        jacl_open_mmdb(h, h->feed_dir, strlen(h->feed_dir));
}

void set_default(jacl_list_result *r) { memcpy(r, &jorvane_acl_default_list_result, sizeof(*r)); }

}  // namespace

extern "C" {

const jacl_list_result jorvane_acl_default_list_result = {
    JACL_LIST_NONE, JACL_MATCH_NONE, {0, nullptr, nullptr, nullptr}, -1, 0, {0},
};

QUIVEN_EXPORT const char *jacl_version(size_t *len)
{
    if (len != nullptr)
        *len = sizeof(kVersion) - 1;
    return kVersion;
}

QUIVEN_EXPORT uint64_t jacl_utils_create_db_full_name_sql(char *buf, const char *dir,
                                                          size_t len, size_t size)
{
    return full_name(buf, size, dir, len, "/6/", kDbName);
}

QUIVEN_EXPORT uint64_t jacl_utils_create_db_full_name_mmdb(char *buf, const char *dir,
                                                           size_t len, size_t size)
{
    return full_name(buf, size, dir, len, "/", kFeedName);
}

QUIVEN_EXPORT uint64_t jacl_open(jacl_handle **out, const char *db_dir, size_t db_dir_len,
                                 const char *feed_dir, size_t feed_dir_len,
                                 int64_t reload_interval)
{
    if (out == nullptr)
        return own_err(JACL_E_ARG);
    *out = nullptr;
    if (db_dir == nullptr || db_dir_len == 0 || feed_dir == nullptr || feed_dir_len == 0)
        return own_err(JACL_E_ARG);
    auto *h = static_cast<jacl_handle *>(calloc(1, sizeof(jacl_handle)));
    if (h == nullptr)
        return errno_err(ENOMEM);
    *out = h;
    h->db_dir = copy_dir(db_dir, db_dir_len);
    h->feed_dir = copy_dir(feed_dir, feed_dir_len);
    if (h->db_dir == nullptr || h->feed_dir == nullptr)
        return errno_err(ENOMEM);
    h->reload_interval = reload_interval;
    if (uint64_t err = jacl_open_acldb(h, db_dir, db_dir_len))
        return err;
    return jacl_open_mmdb(h, feed_dir, feed_dir_len);
}

QUIVEN_EXPORT void jacl_close(jacl_handle *h)
{
    if (h == nullptr)
        return;
    jacl_close_acldb(h);
    jacl_close_mmdb(h);
    free(h->db_dir);
    free(h->feed_dir);
    free(h);
}

QUIVEN_EXPORT uint64_t jacl_open_acldb(jacl_handle *h, const char *dir, size_t len)
{
    if (h == nullptr || dir == nullptr)
        return own_err(JACL_E_ARG);
    jacl_close_acldb(h);
    char path[kNameSize];
    if (uint64_t err = jacl_utils_create_db_full_name_sql(path, dir, len, sizeof(path)))
        return err;
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, kDbPragmas, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = prepare_statements(db, h->stmts);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return JACL_ERR(JACL_DOMAIN_SQLITE, rc);
    }
    h->db = db;
    // The address index is built now rather than by the first request; when
    // it cannot be, the lookups use the statements.
    index_refresh(h);
    return 0;
}

QUIVEN_EXPORT uint64_t jacl_close_acldb(jacl_handle *h)
{
    if (h == nullptr)
        return own_err(JACL_E_ARG);
    index_free(h);
    for (sqlite3_stmt *&st : h->stmts) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    if (h->db != nullptr) {
        sqlite3_close(h->db);
        h->db = nullptr;
    }
    return 0;
}

QUIVEN_EXPORT uint64_t jacl_get_ip_list_id_with_client_uuid_and_source(
    jacl_handle *h, const jacl_addr *addr, const char *client_uuid, int64_t pool_id,
    jacl_list_result *out, int keep_source)
{
    if (out == nullptr || out->source.flags != 0)
        return own_err(JACL_E_ARG);
    set_default(out);
    if (h == nullptr || addr == nullptr)
        return own_err(JACL_E_ARG);

    reopen_closed(h);

    // The first failure is the result: a later step that succeeds does
    // not hide that the address rules could not be read.
    uint64_t result = 0;
    const int group = client_uuid != nullptr ? JACL_STMT_UUID : 0;
    if (h->db == nullptr)
        result = JACL_ERR(JACL_DOMAIN_SQLITE, SQLITE_CANTOPEN);
    else if (addr->family != 2 && addr->family != 10)
        result = errno_err(EAFNOSUPPORT);
    else if (!index_query(h, addr, client_uuid, pool_id, out, &result))
        result = query_address(h->stmts[group + (addr->family == 2 ? JACL_STMT_V4 : JACL_STMT_V6)],
                               addr, client_uuid, pool_id, out);

    jacl_list_result src;
    set_default(&src);
    if (h->feed != nullptr) {
        uint64_t err = jacl_get_ip_source(h->feed, addr, &src.source);
        if (result == 0)
            result = err;
        sqlite3_stmt *st = h->stmts[group + JACL_STMT_SOURCE];
        if (src.source.flags != 0 && st != nullptr) {
            err = jacl_get_source_list_id(st, &src.source, client_uuid, pool_id, &src);
            if (result == 0)
                result = err;
        }
        out->source = src.source;
        if (!keep_source)
            jacl_source_free_data(&out->source);
    }

    if (out->list == JACL_LIST_NONE && src.list == JACL_LIST_NONE) {
        out->match_kind = JACL_MATCH_NONE;
    } else if (src.list < out->list) {
        out->list = src.list;
        out->match_kind = src.match_kind;
        out->event_type = src.event_type;
        out->tag_len = src.tag_len;
        memcpy(out->tag, src.tag, sizeof(out->tag));
    } else {
        out->match_kind = JACL_MATCH_ADDRESS;
    }
    return result;
}

QUIVEN_EXPORT uint64_t jacl_get_list_id_for_session(jacl_handle *h, const char *session_id,
                                                    size_t len, const char *client_uuid,
                                                    int64_t pool_id, jacl_session_result *out)
{
    if (out == nullptr)
        return own_err(JACL_E_ARG);
    out->list = JACL_LIST_NONE;
    if (h == nullptr || session_id == nullptr)
        return own_err(JACL_E_ARG);
    reopen_closed(h);
    const int group = client_uuid != nullptr ? JACL_STMT_UUID : 0;
    return jacl_get_session_list_id(h->stmts[group + JACL_STMT_SESSION], session_id, len,
                                    client_uuid, pool_id, out);
}

QUIVEN_EXPORT const char *jacl_strerror(uint64_t err)
{
    const int32_t code = JACL_ERR_CODE(err);
    switch (JACL_ERR_DOMAIN(err)) {
    case JACL_DOMAIN_OWN:
        switch (code) {
        case JACL_E_ARG: return "argument is wrong";
        case JACL_E_PATHLEN: return "path to acl database is too long";
        case JACL_E_MMDB_FMT: return "unexpected mmdb record format";
        case JACL_E_CLOCK: return "could not clock_gettime()";
        default: return "unknown error code";
        }
    case JACL_DOMAIN_ERRNO: return strerror(code);
    case JACL_DOMAIN_SQLITE: return sqlite3_errstr(code);
    case JACL_DOMAIN_MMDB: return MMDB_strerror(code);
    default: return "unknown error code";
    }
}

}  // extern "C"
