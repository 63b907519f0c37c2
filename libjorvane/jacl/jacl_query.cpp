// The statements of the access-list database and the three queries.
//
// Every value of a lookup reaches SQLite as a bound parameter; the SQL
// texts below are fixed at prepare time.  After each query the bindings
// are cleared and the statement is reset, and the reset's code (the
// step's error) is the query's result.
//
// Address query.  Address rules live in ip_v4_rules (ip_from, ip_to are
// the unsigned 32-bit values of the first and last address) and
// ip_v6_rules (16-byte blobs in network order, which compare byte-wise
// like the addresses).  The only index that serves a lookup is
// (list, pool_id, is_subnet, ip_from), partial on is_subnet, with a
// client_uuid-first twin.  A rule decides when
//   - it belongs to the tenant (with-uuid statements), to the pool asked
//     for or to pool 0, and is of list 0, 1 or 2,
//   - expired_at is not below the current second, and
//   - ip_from <= address <= ip_to.
// Among the deciding rules the lowest list wins; then an exact rule
// (is_subnet 0) beats a range, a rule of the asked pool beats one of
// pool 0, and a narrower range (higher ip_from, then lower ip_to) beats a
// wider one.
//
// Finding every range that holds the address with an index on ip_from
// alone: ranges are networks (the writer stores CIDR blocks), and a
// network holds the address exactly when its first address is the
// address with its low bits cleared, for some prefix length.  So the
// query probes ip_from for each prefix length 0..32 (IPv4) or 0..128
// (IPv6) and tests ip_to: one index seek per (list, pool, distinct probe),
// whatever the number and nesting of ranges.  The probe values are
// computed here and bound; the prefix lengths at which the address has a
// 0 bit repeat the previous value, which the IN list folds into one
// seek.  A range that does not start on a network boundary is still
// found when it has the highest ip_from not above the address within its
// list and pool (the six "nearest start" members), so no rule that such
// a lookup finds is lost.
//
// The with-uuid statements add "client_uuid = ?4"; the others take the
// rules of every tenant.  Parameters:
//   ?1 address  ?2 current second  ?3 pool id  ?4 client uuid
//   ?5 .. ?(4 + probes) the network probes, prefix length 0 first

#include <sqlite3.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "jacl/jacl_int.h"

namespace jacl_impl {
namespace {

constexpr int kParamAddr = 1;
constexpr int kParamNow = 2;
constexpr int kParamPool = 3;
constexpr int kParamUuid = 4;
constexpr int kParamProbe0 = 5;

constexpr int kProbesV4 = 33;
constexpr int kProbesV6 = 129;

// A fixed-capacity text builder for the statement texts.
struct SqlText {
    char buf[8192];
    size_t len = 0;
    bool overflow = false;

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (overflow)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, sizeof(buf) - len, fmt, ap);
        va_end(ap);
        if (n < 0 || (size_t)n >= sizeof(buf) - len)
            overflow = true;
        else
            len += (size_t)n;
    }
};

// Columns of every member of the address union: the three that the
// lookup reads, then the ordering keys.
constexpr const char *kAddrCols =
    "list, event_type, tag, %d AS kind, pool_id = 0 AS any_pool, ip_from, ip_to";

void build_address_sql(SqlText &q, const char *table, int probes, bool uuid)
{
    const char *who = uuid ? "client_uuid = ?4 AND " : "";
    q.add("SELECT list, event_type, tag FROM (");
    // exact rules
    q.add("SELECT ");
    q.add(kAddrCols, 0);
    q.add(" FROM %s WHERE %slist IN (0, 1, 2) AND pool_id IN (?%d, 0) AND is_subnet = 0"
          " AND ip_from = ?%d AND ip_to >= ?%d AND expired_at >= ?%d",
          table, who, kParamPool, kParamAddr, kParamAddr, kParamNow);
    // networks holding the address
    q.add(" UNION ALL SELECT ");
    q.add(kAddrCols, 1);
    q.add(" FROM %s WHERE %slist IN (0, 1, 2) AND pool_id IN (?%d, 0) AND is_subnet = 1"
          " AND ip_from IN (",
          table, who, kParamPool);
    for (int i = 0; i < probes; i++)
        q.add(i ? ", ?%d" : "?%d", kParamProbe0 + i);
    q.add(") AND ip_to >= ?%d AND expired_at >= ?%d", kParamAddr, kParamNow);
    // nearest start per list and pool
    for (int list = 0; list < 3; list++) {
        for (int any = 0; any < 2; any++) {
            q.add(" UNION ALL SELECT * FROM (SELECT ");
            q.add(kAddrCols, 1);
            if (any)
                q.add(" FROM %s WHERE %slist = %d AND pool_id = 0", table, who, list);
            else
                q.add(" FROM %s WHERE %slist = %d AND pool_id = ?%d", table, who, list,
                      kParamPool);
            q.add(" AND is_subnet = 1 AND ip_from <= ?%d AND expired_at >= ?%d"
                  " ORDER BY ip_from DESC LIMIT 1) WHERE ip_to >= ?%d",
                  kParamAddr, kParamNow, kParamAddr);
        }
    }
    q.add(") ORDER BY list, kind, any_pool, ip_from DESC, ip_to LIMIT 1");
}

void build_source_sql(SqlText &q, bool uuid)
{
    // ?1 country, ?2 datacenter, ?3 proxy type, ?4 pool, ?5 now, ?6 uuid
    q.add("SELECT list, source_type_id, event_type, tag FROM source_rules"
          " WHERE %ssource IN (?1, ?2, ?3) AND pool_id IN (?4, 0) AND expired_at >= ?5"
          " ORDER BY list, source_type_id, pool_id = 0 LIMIT 1",
          uuid ? "client_uuid = ?6 AND " : "");
}

void build_session_sql(SqlText &q, bool uuid)
{
    // ?1 session id, ?2 pool, ?3 now, ?4 uuid
    q.add("SELECT list, event_type, tag FROM session_rules"
          " WHERE %ssession_id = ?1 AND pool_id IN (?2, 0) AND expired_at >= ?3"
          " ORDER BY list, pool_id = 0 LIMIT 1",
          uuid ? "client_uuid = ?4 AND " : "");
}

// Steps once, hands a returned row to on_row, then clears the bindings
// and resets.  bind_rc is the first failed bind (SQLITE_OK when all
// succeeded); the statement is not stepped after a failed bind.
template <typename OnRow>
uint64_t finish_query(sqlite3_stmt *st, int bind_rc, OnRow on_row)
{
    int step_rc = SQLITE_OK;
    if (bind_rc == SQLITE_OK) {
        step_rc = sqlite3_step(st);
        if (step_rc == SQLITE_ROW)
            on_row(st);
    }
    sqlite3_clear_bindings(st);
    int rc = sqlite3_reset(st);
    if (bind_rc != SQLITE_OK)
        rc = bind_rc;
    else if (rc == SQLITE_OK && step_rc != SQLITE_ROW && step_rc != SQLITE_DONE)
        rc = step_rc;
    return rc == SQLITE_OK ? 0 : JACL_ERR(JACL_DOMAIN_SQLITE, rc);
}

// Binds text as a copy, or NULL for a NULL pointer.
int bind_text(sqlite3_stmt *st, int idx, const char *text, int len, int prev)
{
    if (prev != SQLITE_OK)
        return prev;
    if (text == nullptr)
        return sqlite3_bind_null(st, idx);
    return sqlite3_bind_text(st, idx, text, len, SQLITE_TRANSIENT);
}

int bind_int(sqlite3_stmt *st, int idx, int64_t v, int prev)
{
    return prev != SQLITE_OK ? prev : sqlite3_bind_int64(st, idx, v);
}

// The client uuid goes to the statements of the with-uuid group, the
// ones whose text uses its parameter; NULL there matches no rule.
int bind_uuid(sqlite3_stmt *st, int idx, const char *uuid, int prev)
{
    if (sqlite3_bind_parameter_name(st, idx) == nullptr)
        return prev;
    return bind_text(st, idx, uuid, -1, prev);
}

}  // namespace

const char *const kEventTypes[] = {
    "blocked_source", "brute", "dirbust", "bola", "bot", "api_abuse",
    "vectors", "account_takeover", "security_crawlers", "scraping",
    "resource_consumption", "session_anomaly", "enum", "rate_limit",
    "query_anomaly", "ai_prompt_injection", "ai_prompt_retrieval",
};
constexpr int kEventTypeCount = sizeof(kEventTypes) / sizeof(kEventTypes[0]);

int32_t event_type_of_column(sqlite3_stmt *st, int col)
{
    const unsigned char *t = sqlite3_column_text(st, col);
    if (t == nullptr)
        return -1;
    size_t n = (size_t)sqlite3_column_bytes(st, col);
    for (int i = 0; i < kEventTypeCount; i++)
        if (strlen(kEventTypes[i]) == n && memcmp(kEventTypes[i], t, n) == 0)
            return i;
    return -1;
}

void tag_of_column(sqlite3_stmt *st, int col, uint8_t *len, char *tag)
{
    const unsigned char *t = sqlite3_column_text(st, col);
    size_t n = t != nullptr ? (size_t)sqlite3_column_bytes(st, col) : 0;
    if (n > JACL_TAG_MAX)
        n = JACL_TAG_MAX;
    if (n > 0)
        memcpy(tag, t, n);
    tag[n] = '\0';
    *len = (uint8_t)n;
}

uint64_t now_seconds(int64_t *now)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0)
        return own_err(JACL_E_CLOCK);
    *now = (int64_t)ts.tv_sec;
    return 0;
}

int prepare_statements(sqlite3 *db, sqlite3_stmt **stmts)
{
    for (int i = 0; i < JACL_STMT_COUNT; i++)
        stmts[i] = nullptr;
    int rc = SQLITE_OK;
    for (int i = 0; i < JACL_STMT_COUNT && rc == SQLITE_OK; i++) {
        bool uuid = i >= JACL_STMT_UUID;
        SqlText q;
        switch (i % JACL_STMT_UUID) {
        case JACL_STMT_V4: build_address_sql(q, "ip_v4_rules", kProbesV4, uuid); break;
        case JACL_STMT_V6: build_address_sql(q, "ip_v6_rules", kProbesV6, uuid); break;
        case JACL_STMT_SOURCE: build_source_sql(q, uuid); break;
        default: build_session_sql(q, uuid); break;
        }
        if (q.overflow) {
            rc = SQLITE_TOOBIG;
            break;
        }
        rc = sqlite3_prepare_v3(db, q.buf, (int)q.len + 1, SQLITE_PREPARE_PERSISTENT,
                                &stmts[i], nullptr);
    }
    if (rc != SQLITE_OK) {
        for (int i = 0; i < JACL_STMT_COUNT; i++) {
            sqlite3_finalize(stmts[i]);
            stmts[i] = nullptr;
        }
    }
    return rc;
}

uint64_t query_address(sqlite3_stmt *st, const jacl_addr *addr, const char *client_uuid,
                       int64_t pool_id, jacl_list_result *out)
{
    if (addr->family != 2 && addr->family != 10)
        return errno_err(EAFNOSUPPORT);
    int64_t now;
    if (uint64_t err = now_seconds(&now))
        return err;

    int rc = SQLITE_OK;
    // The probe values must stay alive until the step: they are bound
    // without a copy and the bindings are cleared before returning.
    uint8_t probes6[kProbesV6][16];
    if (addr->family == 2) {
        uint32_t a = ((uint32_t)addr->addr[0] << 24) | ((uint32_t)addr->addr[1] << 16) |
                     ((uint32_t)addr->addr[2] << 8) | (uint32_t)addr->addr[3];
        rc = bind_int(st, kParamAddr, a, rc);
        for (int p = 0; p < kProbesV4; p++) {
            uint32_t mask = p == 0 ? 0 : ~(uint32_t)0 << (32 - p);
            rc = bind_int(st, kParamProbe0 + p, a & mask, rc);
        }
    } else {
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_blob(st, kParamAddr, addr->addr, 16, SQLITE_STATIC);
        for (int p = 0; p < kProbesV6; p++) {
            uint8_t *v = probes6[p];
            int full = p / 8, bits = p % 8;
            memcpy(v, addr->addr, (size_t)full);
            memset(v + full, 0, (size_t)(16 - full));
            if (bits)
                v[full] = (uint8_t)(addr->addr[full] & (0xff00u >> bits));
            if (rc == SQLITE_OK)
                rc = sqlite3_bind_blob(st, kParamProbe0 + p, v, 16, SQLITE_STATIC);
        }
    }
    rc = bind_int(st, kParamNow, now, rc);
    rc = bind_int(st, kParamPool, pool_id, rc);
    rc = bind_uuid(st, kParamUuid, client_uuid, rc);

    return finish_query(st, rc, [out](sqlite3_stmt *s) {
        out->list = (uint32_t)sqlite3_column_int64(s, 0);
        out->event_type = event_type_of_column(s, 1);
        tag_of_column(s, 2, &out->tag_len, out->tag);
    });
}

}  // namespace jacl_impl

using namespace jacl_impl;

extern "C" {

QUIVEN_EXPORT uint64_t jacl_get_source_list_id(sqlite3_stmt *st, const jacl_source_data *src,
                                               const char *client_uuid, int64_t pool_id,
                                               jacl_list_result *out)
{
    if (st == nullptr || src == nullptr || out == nullptr)
        return own_err(JACL_E_ARG);
    int64_t now;
    if (uint64_t err = now_seconds(&now))
        return err;
    int rc = SQLITE_OK;
    rc = bind_text(st, 1, src->country, -1, rc);
    rc = bind_text(st, 2, src->datacenter, -1, rc);
    rc = bind_text(st, 3, src->proxy_type, -1, rc);
    rc = bind_int(st, 4, pool_id, rc);
    rc = bind_int(st, 5, now, rc);
    rc = bind_uuid(st, 6, client_uuid, rc);
    return finish_query(st, rc, [out](sqlite3_stmt *s) {
        out->list = (uint32_t)sqlite3_column_int64(s, 0);
        out->match_kind = (int32_t)sqlite3_column_int64(s, 1);
        out->event_type = event_type_of_column(s, 2);
        tag_of_column(s, 3, &out->tag_len, out->tag);
    });
}

QUIVEN_EXPORT uint64_t jacl_get_session_list_id(sqlite3_stmt *st, const char *session_id,
                                                size_t len, const char *client_uuid,
                                                int64_t pool_id, jacl_session_result *out)
{
    if (out == nullptr)
        return own_err(JACL_E_ARG);
    out->list = JACL_LIST_NONE;
    out->event_type = -1;
    out->tag_len = 0;
    out->tag[0] = '\0';
    if (st == nullptr || session_id == nullptr || len > INT32_MAX)
        return own_err(JACL_E_ARG);
    int64_t now;
    if (uint64_t err = now_seconds(&now))
        return err;
    int rc = SQLITE_OK;
    rc = bind_text(st, 1, session_id, (int)len, rc);
    rc = bind_int(st, 2, pool_id, rc);
    rc = bind_int(st, 3, now, rc);
    rc = bind_uuid(st, 4, client_uuid, rc);
    return finish_query(st, rc, [out](sqlite3_stmt *s) {
        out->list = (int32_t)sqlite3_column_int64(s, 0);
        out->event_type = event_type_of_column(s, 1);
        tag_of_column(s, 2, &out->tag_len, out->tag);
    });
}

QUIVEN_EXPORT const char *jacl_get_text_for_event_type(int32_t event_type)
{
    if (event_type < 0 || event_type >= kEventTypeCount)
        return "";
    return kEventTypes[event_type];
}

}  // extern "C"
