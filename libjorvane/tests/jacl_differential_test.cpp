// The in-memory address index against the SQL address query it replaced,
// kept here as the reference: random databases of nested, overlapping,
// exact, expired, pooled and multi-tenant rules, random addresses near and
// inside them, and every answer (list, event type, tag) compared.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <array>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "jacl.h"
#include "jacl_fixture.h"

namespace {

using jacl_fixture::Db;

// ---- the reference: the address query as it was --------------------------

constexpr int kProbesV4 = 33;
constexpr int kProbesV6 = 129;

std::string address_sql(const char *table, int probes, bool uuid)
{
    std::string q;
    auto add = [&q](const char *fmt, ...) {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        q += buf;
    };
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
    for (int i = 0; i < probes; i++)
        add(i ? ", ?%d" : "?%d", 5 + i);
    add(") AND ip_to >= ?1 AND expired_at >= ?2");
    for (int list = 0; list < 3; list++) {
        for (int any = 0; any < 2; any++) {
            add(" UNION ALL SELECT * FROM (SELECT ");
            add(cols, 1);
            add(" FROM %s WHERE %slist = %d AND pool_id = %s", table, who, list, any ? "0" : "?3");
            add(" AND is_subnet = 1 AND ip_from <= ?1 AND expired_at >= ?2"
                " ORDER BY ip_from DESC LIMIT 1) WHERE ip_to >= ?1");
        }
    }
    add(") ORDER BY list, kind, any_pool, ip_from DESC, ip_to LIMIT 1");
    return q;
}

struct Answer {
    uint32_t list = JACL_LIST_NONE;
    std::string event;
    std::string tag;
    bool operator==(const Answer &o) const
    {
        return list == o.list && event == o.event && tag == o.tag;
    }
};

std::ostream &operator<<(std::ostream &os, const Answer &a)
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
        uint8_t probes6[kProbesV6][16];
        if (v4) {
            uint32_t a = (uint32_t)addr.addr[0] << 24 | (uint32_t)addr.addr[1] << 16 |
                         (uint32_t)addr.addr[2] << 8 | addr.addr[3];
            sqlite3_bind_int64(st, 1, a);
            for (int p = 0; p < kProbesV4; p++)
                sqlite3_bind_int64(st, 5 + p, a & (p == 0 ? 0 : ~0u << (32 - p)));
        } else {
            sqlite3_bind_blob(st, 1, addr.addr, 16, SQLITE_STATIC);
            for (int p = 0; p < kProbesV6; p++) {
                uint8_t *v = probes6[p];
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
            a.tag.assign(t ? reinterpret_cast<const char *>(t) : "",
                         t ? (size_t)sqlite3_column_bytes(st, 2) : 0);
            if (a.tag.size() > JACL_TAG_MAX)
                a.tag.resize(JACL_TAG_MAX);
        }
        sqlite3_clear_bindings(st);
        sqlite3_reset(st);
        return a;
    }

private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *st_[2][2] = {};
};

// ---- random databases -----------------------------------------------------

int64_t coarse_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return ts.tv_sec;
}

const char *const kEvents[] = {"brute", "bola", "bot", "enum", "no_such_event"};
const char *const kTenants[] = {"A", "B", "C"};
const int64_t kPools[] = {0, 7, 9};

using Bytes16 = std::array<uint8_t, 16>;

// Rules of one family as bounds in a 128-bit space; IPv4 uses the low 32.
struct Bounds {
    unsigned __int128 from, to;
};

class RandomDb {
public:
    RandomDb(const std::string &root, uint32_t seed) : rng_(seed), root_(root)
    {
        std::filesystem::create_directories(root + "/6");
        path_ = root + "/6/jorvane_acl.db";
    }

    const std::string &path() const { return path_; }

    // Adds n rules per family, a quarter of them copies of earlier bounds
    // (ties) and some of every kind that no lookup may select.
    void add(int n)
    {
        Db db(path_);
        db.exec("BEGIN");
        for (int i = 0; i < n; i++) {
            add_rule(db, true);
            add_rule(db, false);
        }
        db.exec("COMMIT");
    }

    void remove_some()
    {
        Db db(path_);
        db.exec("DELETE FROM ip_v4_rules WHERE rowid % 5 = 0;"
                "DELETE FROM ip_v6_rules WHERE rowid % 7 = 0;"
                "UPDATE ip_v4_rules SET expired_at = 0 WHERE rowid % 11 = 3");
    }

    // An address near the rules: inside one, on or next to its bounds, or
    // anywhere in the region they occupy.
    jacl_addr address(bool v4)
    {
        const std::vector<Bounds> &b = v4 ? v4_ : v6_;
        unsigned __int128 v;
        const Bounds &r = b[rng_() % b.size()];
        switch (rng_() % 6) {
        case 0: v = r.from; break;
        case 1: v = r.to; break;
        case 2: v = r.from - 1; break;
        case 3: v = r.to + 1; break;
        case 4: {
            const unsigned __int128 width = r.to - r.from;
            v = r.from + (width == ~(unsigned __int128)0 ? rand128() : rand128() % (width + 1));
            break;
        }
        default: v = region(v4) | (rand128() & span(v4)); break;
        }
        jacl_addr a{};
        if (v4) {
            a.family = 2;
            for (int i = 0; i < 4; i++)
                a.addr[i] = (uint8_t)(v >> (24 - 8 * i));
        } else {
            a.family = 10;
            for (int i = 0; i < 16; i++)
                a.addr[i] = (uint8_t)(v >> (120 - 8 * i));
        }
        return a;
    }

    std::mt19937_64 &rng() { return rng_; }

private:
    unsigned __int128 rand128() { return (unsigned __int128)rng_() << 64 | rng_(); }
    // Most rules lie in one /16 (IPv4) or /40 (IPv6) so that they nest and
    // overlap; some are anywhere.
    static unsigned __int128 region(bool v4)
    {
        return v4 ? (unsigned __int128)0x0a140000u
                  : (unsigned __int128)0x20010db8aa000000ull << 64;
    }
    static unsigned __int128 span(bool v4)
    {
        return v4 ? (unsigned __int128)0xffffu : ((unsigned __int128)1 << 88) - 1;
    }

    void add_rule(Db &db, bool v4)
    {
        std::vector<Bounds> &all = v4 ? v4_ : v6_;
        const int width = v4 ? 32 : 128;
        Bounds b;
        const unsigned kind = (unsigned)(rng_() % 8);
        if (!all.empty() && kind == 0) {
            b = all[rng_() % all.size()];  // same bounds as an earlier rule
        } else if (kind <= 4) {
            // a network
            const int low = v4 ? 16 : 40;
            int prefix = rng_() % 16 == 0 ? (int)(rng_() % (unsigned)(low + 1))
                                          : low + (int)(rng_() % (unsigned)(width - low + 1));
            unsigned __int128 base = rng_() % 16 == 0 ? rand128() : region(v4) | (rand128() & span(v4));
            if (v4)
                base &= 0xffffffffu;
            unsigned __int128 host = 0;
            if (prefix == 0)
                host = v4 ? 0xffffffffu : ~(unsigned __int128)0;
            else if (prefix < width)
                host = ((unsigned __int128)1 << (width - prefix)) - 1;
            b.from = base & ~host;
            b.to = b.from | host;
        } else if (kind <= 6) {
            // a range that starts anywhere
            b.from = region(v4) | (rand128() & span(v4));
            b.to = b.from + rng_() % 5000;
        } else {
            // an exact address
            b.from = b.to = region(v4) | (rand128() & span(v4));
        }
        all.push_back(b);

        const int64_t now = coarse_now();
        const int64_t expires = rng_() % 5 == 0 ? now - 100 : now + 3600 + (int64_t)(rng_() % 100);
        // list 3 and 4 are never selected
        const int list = rng_() % 10 == 0 ? 3 + (int)(rng_() % 2) : (int)(rng_() % 3);
        const int64_t pool = kPools[rng_() % 3];
        const char *uuid = kTenants[rng_() % 2];
        const char *event = kEvents[rng_() % 5];
        const std::string tag = "t" + std::to_string(++serial_);
        if (v4) {
            db.v4((uint32_t)b.from, (uint32_t)b.to, pool, list, uuid, event, expires, tag);
        } else {
            Bytes16 f, t;
            for (int i = 0; i < 16; i++) {
                f[i] = (uint8_t)(b.from >> (120 - 8 * i));
                t[i] = (uint8_t)(b.to >> (120 - 8 * i));
            }
            db.v6(f.data(), t.data(), pool, list, uuid, event, expires, tag);
        }
    }

    std::mt19937_64 rng_;
    std::string root_, path_;
    std::vector<Bounds> v4_, v6_;
    int serial_ = 0;
};

// ---- the comparison -------------------------------------------------------

class JaclDifferential : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/jacl_diff.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override
    {
        jacl_close(h_);
        std::filesystem::remove_all(root_);
    }

    void open()
    {
        jacl_close(h_);
        h_ = nullptr;
        // no feed in root_: only the address rules decide
        jacl_open(&h_, root_.data(), root_.size(), root_.data(), root_.size(), 0);
        ASSERT_NE(h_, nullptr);
    }

    // Looks up n random addresses through the handle and the reference;
    // returns the differences found (the first few are reported).
    int compare(RandomDb &db, Reference &ref, int n)
    {
        int differences = 0;
        auto &rng = db.rng();
        const char *uuids[] = {"A", "B", "C", nullptr};
        const int64_t pools[] = {0, 7, 9, 11};
        for (int i = 0; i < n; i++) {
            const jacl_addr addr = db.address(i % 2 == 0);
            const char *uuid = uuids[rng() % 4];
            const int64_t pool = pools[rng() % 4];
            jacl_list_result r{};
            uint64_t err =
                jacl_get_ip_list_id_with_client_uuid_and_source(h_, &addr, uuid, pool, &r, 0);
            EXPECT_EQ(err, 0u) << jacl_strerror(err);
            Answer got;
            got.list = r.list;
            got.event = jacl_get_text_for_event_type(r.event_type);
            got.tag.assign(r.tag, r.tag_len);
            EXPECT_EQ(r.match_kind, r.list == JACL_LIST_NONE ? JACL_MATCH_NONE : JACL_MATCH_ADDRESS);
            Answer want = ref.query(addr, uuid, pool, coarse_now());
            if (want.event == "no_such_event")
                want.event = "";
            if (!(got == want) && ++differences <= 5) {
                char text[64];
                snprintf(text, sizeof(text), "family %d bytes", addr.family);
                std::string where = text;
                for (int b = 0; b < (addr.family == 2 ? 4 : 16); b++)
                    where += " " + std::to_string(addr.addr[b]);
                ADD_FAILURE() << where << " uuid " << (uuid ? uuid : "(none)") << " pool "
                              << pool << ": index " << got << ", query " << want;
            }
        }
        return differences;
    }

    std::string root_;
    jacl_handle *h_ = nullptr;
};

TEST_F(JaclDifferential, RandomDatabases)
{
    // 100,000 addresses over three databases (`make test-long`,
    // JV_TEST_LONG=1; 20,000 otherwise), each changed while the handle is
    // open (the index is taken again after the commits).
    const char *long_run = std::getenv("JV_TEST_LONG");
    const int kAddresses = long_run != nullptr && std::strcmp(long_run, "1") == 0 ? 100000 : 20000;
    const int kRounds = 3, kAddrs = kAddresses / (2 * kRounds);
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove_all(root_ + "/6");
        RandomDb db(root_, 1000 + (uint32_t)round);
        db.add(1500);
        open();
        {
            Reference ref(db.path());
            EXPECT_EQ(compare(db, ref, kAddrs), 0);
        }
        db.remove_some();
        db.add(500);
        {
            Reference ref(db.path());
            EXPECT_EQ(compare(db, ref, kAddrs), 0);
        }
    }
}

// A row the index does not model (a text bound) leaves that family to the
// SQL query: the answers stay the same.
TEST_F(JaclDifferential, UnmodelledRowsFallBackToTheQuery)
{
    RandomDb db(root_, 77);
    db.add(300);
    {
        Db raw(db.path());
        raw.run("INSERT INTO ip_v4_rules(ip_from, ip_to, pool_id, list, client_uuid, event_type,"
                " expired_at, tag) VALUES ('x', 'y', 0, 1, 'A', 'bot', ?, 'text')",
                {coarse_now() + 3600});
        uint8_t short_blob[4] = {1, 2, 3, 4};
        raw.run("INSERT INTO ip_v6_rules(ip_from, ip_to, pool_id, list, client_uuid, event_type,"
                " expired_at, tag) VALUES (?, ?, 0, 1, 'A', 'bot', ?, 'short')",
                {jacl_fixture::Value::blob(short_blob, 4), jacl_fixture::Value::blob(short_blob, 4),
                 coarse_now() + 3600});
    }
    open();
    Reference ref(db.path());
    EXPECT_EQ(compare(db, ref, 4000), 0);
}

}  // namespace
