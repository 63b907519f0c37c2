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
#include "jacl_reference.h"

namespace {

using jacl_fixture::Db;
using jacl_reference::Answer;
using jacl_reference::Reference;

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
