// The IP feed: a MaxMind DB file mapped into memory, opened again when a
// newer copy has been put in place, and the source texts of an address.
//
// Reload timing: the check base is the modification time of the file
// when it was opened.  Until check base + interval (by the coarse
// real-time clock) nothing is looked at; after it, every call stats the
// file until its modification time is newer than the loaded one, and then
// opens it again, which moves both times to the new file's.

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "jacl/jacl_int.h"

using namespace jacl_impl;

namespace {

uint64_t stat_mtime(const char *path, int64_t *mtime)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return errno_err(errno);
    *mtime = (int64_t)st.st_mtim.tv_sec;
    return 0;
}

// The source keys of a feed record, in lookup order, with their slots.
struct SourceKey {
    const char *name;
    uint8_t flag;
    char *jacl_source_data::*text;
};
const SourceKey kSourceKeys[] = {
    {"country", JACL_SRC_HAS_COUNTRY, &jacl_source_data::country},
    {"datacenter", JACL_SRC_HAS_DATACENTER, &jacl_source_data::datacenter},
    {"proxy_type", JACL_SRC_HAS_PROXY_TYPE, &jacl_source_data::proxy_type},
};

}  // namespace

extern "C" {

QUIVEN_EXPORT uint64_t jacl_open_mmdb(jacl_handle *h, const char *dir, size_t len)
{
    if (h == nullptr || dir == nullptr)
        return own_err(JACL_E_ARG);
    jacl_close_mmdb(h);
    char path[kNameSize];
    if (uint64_t err = jacl_utils_create_db_full_name_mmdb(path, dir, len, sizeof(path)))
        return err;
    int64_t mtime;
    if (uint64_t err = stat_mtime(path, &mtime))
        return err;
    auto *feed = static_cast<MMDB_s *>(calloc(1, sizeof(MMDB_s)));
    if (feed == nullptr)
        return errno_err(ENOMEM);
    int status = MMDB_open(path, MMDB_MODE_MMAP, feed);
    if (status != MMDB_SUCCESS) {
        free(feed);
        return JACL_ERR(JACL_DOMAIN_MMDB, status);
    }
    h->feed = feed;
    h->check_base = mtime;
    h->feed_mtime = mtime;
    return 0;
}

QUIVEN_EXPORT uint64_t jacl_close_mmdb(jacl_handle *h)
{
    if (h == nullptr)
        return own_err(JACL_E_ARG);
    if (h->feed != nullptr) {
        MMDB_close(h->feed);
        free(h->feed);
        h->feed = nullptr;
    }
    return 0;
}

QUIVEN_EXPORT uint64_t jacl_reload_mmdb(jacl_handle *h)
{
    if (h == nullptr || h->feed == nullptr || h->reload_interval <= 0 || h->feed_dir == nullptr)
        return 0;
    int64_t now;
    if (uint64_t err = now_seconds(&now))
        return err;
    int64_t since;
    if (!__builtin_sub_overflow(now, h->check_base, &since) && since < h->reload_interval)
        return 0;
    size_t len = strlen(h->feed_dir);
    char path[kNameSize];
    if (uint64_t err = jacl_utils_create_db_full_name_mmdb(path, h->feed_dir, len, sizeof(path)))
        return err;
    int64_t mtime;
    if (uint64_t err = stat_mtime(path, &mtime))
        return err;
    if (mtime <= h->feed_mtime)
        return 0;
    jacl_close_mmdb(h);
    return jacl_open_mmdb(h, h->feed_dir, len);
}

QUIVEN_EXPORT uint64_t jacl_get_ip_source(MMDB_s *feed, const jacl_addr *addr,
                                          jacl_source_data *out)
{
    if (feed == nullptr || addr == nullptr || out == nullptr)
        return own_err(JACL_E_ARG);

    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    const struct sockaddr *sa;
    if (addr->family == 2) {
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        memcpy(&sin.sin_addr, addr->addr, 4);
        sa = reinterpret_cast<const struct sockaddr *>(&sin);
    } else if (addr->family == 10) {
        memset(&sin6, 0, sizeof(sin6));
        sin6.sin6_family = AF_INET6;
        memcpy(&sin6.sin6_addr, addr->addr, 16);
        sa = reinterpret_cast<const struct sockaddr *>(&sin6);
    } else {
        return errno_err(EAFNOSUPPORT);
    }

    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s res = MMDB_lookup_sockaddr(feed, sa, &mmdb_error);
    if (mmdb_error != MMDB_SUCCESS)
        return JACL_ERR(JACL_DOMAIN_MMDB, mmdb_error);
    if (!res.found_entry)
        return 0;

    for (const SourceKey &key : kSourceKeys) {
        MMDB_entry_data_s data;
        int status = MMDB_get_value(&res.entry, &data, key.name, nullptr);
        if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR)
            continue;
        if (status != MMDB_SUCCESS)
            return JACL_ERR(JACL_DOMAIN_MMDB, status);
        if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING)
            return own_err(JACL_E_MMDB_FMT);
        auto *text = static_cast<char *>(malloc((size_t)data.data_size + 1));
        if (text == nullptr)
            return errno_err(ENOMEM);
        memcpy(text, data.utf8_string, data.data_size);
        text[data.data_size] = '\0';
        // a text the caller left in the record is not leaked
        if (out->flags & key.flag)
            free(out->*key.text);
        out->*key.text = text;
        out->flags |= key.flag;
    }
    return 0;
}

QUIVEN_EXPORT void jacl_source_free_data(jacl_source_data *src)
{
    if (src == nullptr)
        return;
    for (const SourceKey &key : kSourceKeys) {
        if (src->flags & key.flag) {
            free(src->*key.text);
            src->*key.text = nullptr;
            src->flags &= (uint8_t)~key.flag;
        }
    }
}

}  // extern "C"
