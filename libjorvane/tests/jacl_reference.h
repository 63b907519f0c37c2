// The address query the in-memory index of jacl replaced, kept for tests
// as the reference: Reference(path) runs it over a database on a read-only
// connection of its own, and query() gives the list, event type and tag
// the query selects for an address, a client uuid (or none) and a pool.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "jacl.h"

namespace jacl_reference {

// One probe for each prefix length, 0 to 32 and 0 to 128, both ends included.
constexpr int kProbesV4 = 33;
constexpr int kProbesV6 = 129;

// Joins three kinds of candidate: exact rows, rows starting at a probe, and for each list and pool
// the row with the nearest start. Parameters are ?1 address, ?2 time, ?3 pool, ?4 client and from
// ?5 the probes.
inline std::string address_sql(const char *table, int probes, bool uuid)
{
    std::string q;
    auto add = [&q](const char *fmt, ...) {
        // Each piece must fit in 512 bytes, as vsnprintf cuts off the rest.
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        q += buf;
    };
    // kind is 0 for exact rows and 1 for ranges; any_pool is 1 for pool 0. Both exist only for the
    // final sort.
    const char *cols = "list, event_type, tag, %d AS kind, pool_id = 0 AS any_pool, ip_from, ip_to";
    const char *who = uuid ? "client_uuid = ?4 AND " : "";
    add("SELECT list, event_type, tag FROM (SELECT ");
    add(cols, 0);
    add(" FROM %s WHERE %slist IN (0, 1, 2) AND pool_id IN (?3, 0) AND is_subnet = 0"
        " AND ip_from = ?1 AND ip_to >= ?1 AND expired_at >= ?2", table, who);
    add(" UNION ALL SELECT ");
    add(cols, 1);
    add(" FROM %s WHERE %slist IN (0, 1, 2) AND pool_id IN (?3, 0) AND is_subnet = 1"
        " AND ip_from IN (", table, who);
    // A network starts at the address with its host bits cleared, so every network around the
    // address begins at one of the probes. IPv4 uses ?5 to ?37.
    for (int i = 0; i < probes; i++)
        add(i ? ", ?%d" : "?%d", 5 + i);
    add(") AND ip_to >= ?1 AND expired_at >= ?2");
    for (int list = 0; list < 3; list++) {
        for (int any = 0; any < 2; any++) {
            add(" UNION ALL SELECT * FROM (SELECT ");
            add(cols, 1);
            add(" FROM %s WHERE %slist = %d AND pool_id = %s", table, who, list, any ? "0" : "?3");
            // The end is tested outside the LIMIT. With ranges .5-.90 and .20-.30 and address .50,
            // the nearest start is .20, which ends too early, so this branch yields nothing.
            add(" AND is_subnet = 1 AND ip_from <= ?1 AND expired_at >= ?2"
                " ORDER BY ip_from DESC LIMIT 1) WHERE ip_to >= ?1");
        }
    }
    // The lowest list wins, then exact over range, the given pool over pool 0, the nearest start
    // and the smallest end.
    add(") ORDER BY list, kind, any_pool, ip_from DESC, ip_to LIMIT 1");
    return q;
}

struct Answer {
    // The defaults are the answer when no rule matches.
    uint32_t list = JACL_LIST_NONE;
    std::string event;
    std::string tag;
    bool operator==(const Answer &o) const
    {
        return list == o.list && event == o.event && tag == o.tag;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Answer &a)
{
    return os << "{list " << a.list << ", event \"" << a.event << "\", tag \"" << a.tag << "\"}";
}

// Runs the reference statements on a read-only connection of its own.
class Reference {
public:
    explicit Reference(const std::string &path)
    {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        const char *tables[2] = {"ip_v4_rules", "ip_v6_rules"};
        const int probes[2] = {kProbesV4, kProbesV6};
        // Indexed by family (0 for IPv4) and by whether the client is filtered.
        for (int f = 0; f < 2; f++)
            for (int u = 0; u < 2; u++)
                EXPECT_EQ(sqlite3_prepare_v2(db_, address_sql(tables[f], probes[f], u).c_str(),
                                             -1, &st_[f][u], nullptr),
                          SQLITE_OK)
                    << sqlite3_errmsg(db_);
    }
    ~Reference()
    {
        for (auto &f : st_)
            for (sqlite3_stmt *s : f)
                sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    Answer query(const jacl_addr &addr, const char *uuid, int64_t pool, int64_t now)
    {
        const bool v4 = addr.family == 2;
        sqlite3_stmt *st = st_[v4 ? 0 : 1][uuid != nullptr];
        // Declared outside the branch because the blobs are bound without a copy and must live
        // until the step is done.
        uint8_t probes6[kProbesV6][16];
        if (v4) {
            uint32_t a = (uint32_t)addr.addr[0] << 24 | (uint32_t)addr.addr[1] << 16 |
                         (uint32_t)addr.addr[2] << 8 | addr.addr[3];
            sqlite3_bind_int64(st, 1, a);
            // Length 0 is handled apart, since shifting 32 bits by 32 is undefined. Length 24
            // masks with 0xffffff00.
            for (int p = 0; p < kProbesV4; p++)
                sqlite3_bind_int64(st, 5 + p, a & (p == 0 ? 0 : ~0u << (32 - p)));
        } else {
            sqlite3_bind_blob(st, 1, addr.addr, 16, SQLITE_STATIC);
            for (int p = 0; p < kProbesV6; p++) {
                uint8_t *v = probes6[p];
                // Length 20 copies 2 whole bytes and keeps the top 4 bits of the third. Length 128
                // copies all 16 and leaves no partial byte.
                int full = p / 8, bits = p % 8;
                memcpy(v, addr.addr, (size_t)full);
                memset(v + full, 0, (size_t)(16 - full));
                if (bits)
                    v[full] = (uint8_t)(addr.addr[full] & (0xff00u >> bits));
                sqlite3_bind_blob(st, 5 + p, v, 16, SQLITE_STATIC);
            }
        }
        sqlite3_bind_int64(st, 2, now);
        sqlite3_bind_int64(st, 3, pool);
        if (uuid != nullptr)
            sqlite3_bind_text(st, 4, uuid, -1, SQLITE_TRANSIENT);
        Answer a;
        int rc = sqlite3_step(st);
        EXPECT_TRUE(rc == SQLITE_ROW || rc == SQLITE_DONE) << sqlite3_errmsg(db_);
        if (rc == SQLITE_ROW) {
            a.list = (uint32_t)sqlite3_column_int64(st, 0);
            const unsigned char *e = sqlite3_column_text(st, 1);
            a.event = e ? reinterpret_cast<const char *>(e) : "";
            const unsigned char *t = sqlite3_column_text(st, 2);
            // The length comes from SQLite, so a zero byte inside a tag does not end it.
            a.tag.assign(t ? reinterpret_cast<const char *>(t) : "",
                         t ? (size_t)sqlite3_column_bytes(st, 2) : 0);
            if (a.tag.size() > JACL_TAG_MAX)
                a.tag.resize(JACL_TAG_MAX);
        }
        // Drops the pointers to probes6 and addr before they expire. The reset then ends the read,
        // so a later query can see newer commits.
        sqlite3_clear_bindings(st);
        sqlite3_reset(st);
        return a;
    }

private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *st_[2][2] = {};
};

}  // namespace jacl_reference
