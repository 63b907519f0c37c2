// Access lists: address and range rules, source rules through the IP feed,
// session rules, files that appear or change while a handle is open, and
// the error codes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <maxminddb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "jacl.h"
#include "jacl_fixture.h"

namespace {

using jacl_fixture::Db;
using jacl_fixture::ip4;

// JACL_ERR packs a domain and a signed code into one 64-bit value, with the code in the low 32
// bits. The three errors of the library's own domain and the SQLite one are named here because
// several tests expect them; 14 is SQLite's code for a database file that cannot be opened.
constexpr uint64_t kErrArg = JACL_ERR(JACL_DOMAIN_OWN, JACL_E_ARG);
constexpr uint64_t kErrPathLen = JACL_ERR(JACL_DOMAIN_OWN, JACL_E_PATHLEN);
constexpr uint64_t kErrFormat = JACL_ERR(JACL_DOMAIN_OWN, JACL_E_MMDB_FMT);
constexpr uint64_t kErrCantOpen = JACL_ERR(JACL_DOMAIN_SQLITE, 14);

// The coarse clock moves once per kernel tick, so near a second boundary it can still give the
// second that CLOCK_REALTIME has just left. Expiry and modification times in the tests are all
// derived from this one reading.
int64_t coarse_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return ts.tv_sec;
}

// A colon in the text selects IPv6. The families are written as the Linux numbers, 10 for AF_INET6
// and 2 for AF_INET, and the address is stored in network byte order. The struct starts zeroed, so
// an IPv4 address leaves the rest of addr at zero. A malformed text fails the test but does not
// stop it.
jacl_addr parse_addr(const char *text)
{
    jacl_addr a{};
    if (strchr(text, ':') != nullptr) {
        a.family = 10;
        EXPECT_EQ(inet_pton(AF_INET6, text, a.addr), 1) << text;
    } else {
        a.family = 2;
        EXPECT_EQ(inet_pton(AF_INET, text, a.addr), 1) << text;
    }
    return a;
}

// Both ends belong to the range, and the bytes are in network order, so comparing the arrays byte
// by byte orders them as addresses.
struct Range6 {
    uint8_t from[16];
    uint8_t to[16];
};

// The first and last address of an IPv6 network.
Range6 net6(const char *addr, int prefix)
{
    Range6 r;
    EXPECT_EQ(inet_pton(AF_INET6, addr, r.from), 1) << addr;
    // Bit 0 is the top bit of byte 0. For a /48 the loop starts at bit 48, which is mask 0x80 of
    // byte 6, and clears everything from there on, so addr may be any address of the network.
    for (int bit = prefix; bit < 128; bit++)
        r.from[bit / 8] &= (uint8_t)~(0x80u >> (bit % 8));
    // The copy has to come between the two loops: after the host bits are cleared, before they are
    // set in the upper end. A prefix of 128 skips both loops and gives from equal to to; a prefix
    // of 0 gives all zeros up to all ones.
    memcpy(r.to, r.from, 16);
    for (int bit = prefix; bit < 128; bit++)
        r.to[bit / 8] |= (uint8_t)(0x80u >> (bit % 8));
    return r;
}

uint32_t net4_last(uint32_t first, int prefix)
{
    return prefix == 0 ? UINT32_MAX : first | (UINT32_MAX >> prefix);
}

// A scratch directory with the database below "<dir>/acl/6/" and the feed
// in "<dir>/feed/"; neither file exists until a test writes it.
class JaclTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/jacl_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        acl_dir_ = root_ + "/acl";
        feed_dir_ = root_ + "/feed";
        std::filesystem::create_directories(acl_dir_ + "/6");
        std::filesystem::create_directories(feed_dir_);
    }

    // The handle is closed before the files below it are deleted. jacl_close accepts null, so a
    // test that never opened a handle, or closed its own and cleared h_, ends here without special
    // care.
    void TearDown() override
    {
        jacl_close(h_);
        std::filesystem::remove_all(root_);
    }

    // These two paths must equal the names the library builds from the directories given to
    // jacl_open; PathLength checks that construction on its own.
    std::string db_path() const { return acl_dir_ + "/6/jorvane_acl.db"; }
    std::string feed_path() const { return feed_dir_ + "/ipfeeds.mmdb"; }

    // Each line of records is a network followed by key=value fields; an empty dir means the
    // fixture's feed directory. A failed ASSERT_TRUE leaves only this helper, so the calling test
    // runs on with no usable feed.
    void write_feed(const std::string &records, const std::string &dir = "")
    {
        ASSERT_TRUE(jacl_fixture::write_feed(jacl_fixture::feed_script(),
                                             dir.empty() ? feed_dir_ : dir, records));
    }

    // Sets the modification time of a file to t seconds.
    static void set_mtime(const std::string &path, int64_t t)
    {
        struct timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    // Opens a handle on the scratch directories, closing an earlier one first so that a test can
    // open repeatedly. The error is returned rather than checked, because jacl_open hands out a
    // usable handle even when a file is missing. An interval of 0 switches feed reloading off.
    uint64_t open(int64_t reload_interval = 0)
    {
        jacl_close(h_);
        // Cleared so that the null check below proves that this call stored a handle, and not that
        // an old pointer was left over.
        h_ = nullptr;
        uint64_t err = jacl_open(&h_, acl_dir_.data(), acl_dir_.size(), feed_dir_.data(),
                                 feed_dir_.size(), reload_interval);
        EXPECT_NE(h_, nullptr);
        return err;
    }

    struct Found {
        uint64_t err;
        jacl_list_result r;
    };

    // An address lookup whose feed texts are kept in the returned record
    // and freed by the caller through release().
    Found lookup(const char *addr, const char *uuid, int64_t pool, int keep = 1)
    {
        Found f;
        // The filler makes a field that the lookup fails to write visible in the checks, for
        // example a tag without its terminator.
        memset(&f.r, 0x5a, sizeof(f.r));
        // Has to follow the fill: nonzero flags mean that the result still holds texts, and the
        // lookup refuses such a result with the argument error.
        f.r.source.flags = 0;
        jacl_addr a = parse_addr(addr);
        f.err = jacl_get_ip_list_id_with_client_uuid_and_source(h_, &a, uuid, pool, &f.r, keep);
        return f;
    }

    // Frees the copied feed texts, clears the flags and sets the pointers to null, after which the
    // result can be passed to a lookup again.
    static void release(Found &f) { jacl_source_free_data(&f.r.source); }

    std::string root_, acl_dir_, feed_dir_;
    // Owned by the fixture: either null or a handle that open() or TearDown will close. A test
    // that closes it directly must set it back to null, or it would be closed twice.
    jacl_handle *h_ = nullptr;
};

// ---- address and range rules -------------------------------------------

struct AddrCase {
    const char *addr;
    // Null means that the rules of every tenant are considered.
    const char *uuid;
    int64_t pool;
    // 0 is white, 1 black, 2 grey, and 3 means that no rule matched.
    uint32_t list;
    // Index of the event type's name, or -1 when no rule matched or the matching rule carries an
    // unknown name.
    int32_t event_type;
    const char *tag;
};

TEST_F(JaclTest, AddressAndRangeRules)
{
    const int64_t later = coarse_now() + 3600;
    const int64_t gone = coarse_now() - 10;
    {
        Db db(db_path());
        // an exact white rule of every pool under a black network of pool 7
        db.v4(ip4(10, 0, 0, 5), ip4(10, 0, 0, 5), 0, 0, "A", "brute", later, "white-exact");
        db.v4(ip4(10, 0, 0, 0), ip4(10, 0, 0, 255), 7, 1, "A", "bola", later, "black-24");
        // a wide network with narrower ones of the same list and pool that
        // start above some of its addresses
        db.v4(ip4(10, 1, 0, 0), ip4(10, 1, 255, 255), 0, 1, "A", "vectors", later, "wide");
        db.v4(ip4(10, 1, 5, 0), ip4(10, 1, 5, 255), 0, 1, "A", "vectors", later, "narrow");
        db.v4(ip4(10, 1, 200, 0), ip4(10, 1, 200, 255), 0, 1, "A", "vectors", later, "narrow2");
        db.v4(ip4(10, 1, 250, 0), ip4(10, 1, 250, 3), 0, 1, "A", "vectors", later, "narrow3");
        // nested networks of different lists: the lowest list wins
        db.v4(ip4(172, 16, 0, 0), net4_last(ip4(172, 16, 0, 0), 12), 0, 2, "A", "bot", later, "grey-12");
        db.v4(ip4(172, 20, 0, 0), ip4(172, 20, 255, 255), 0, 1, "A", "bot", later, "black-16");
        db.v4(ip4(172, 20, 1, 0), ip4(172, 20, 1, 255), 0, 0, "A", "bot", later, "white-24");
        db.v4(ip4(172, 20, 1, 1), ip4(172, 20, 1, 1), 0, 1, "A", "bot", later, "black-exact");
        // ranges that do not start on a network boundary, overlapping
        db.v4(ip4(10, 2, 0, 10), ip4(10, 2, 0, 50), 0, 2, "A", "enum", later, "g-10-50");
        db.v4(ip4(10, 2, 0, 40), ip4(10, 2, 0, 90), 0, 1, "A", "enum", later, "b-40-90");
        db.v4(ip4(10, 3, 0, 0), ip4(10, 3, 0, 200), 0, 1, "A", "enum", later, "wide-0-200");
        db.v4(ip4(10, 3, 0, 50), ip4(10, 3, 0, 60), 0, 1, "A", "enum", later, "narrow-50-60");
        // ties within a list: exact before range, own pool before pool 0
        db.v4(ip4(10, 4, 0, 1), ip4(10, 4, 0, 1), 0, 1, "A", "dirbust", later, "exact");
        db.v4(ip4(10, 4, 0, 0), ip4(10, 4, 0, 255), 7, 1, "A", "dirbust", later, "net");
        db.v4(ip4(10, 5, 0, 0), ip4(10, 5, 0, 255), 0, 1, "A", "dirbust", later, "any-pool");
        // The range and list equal those of the rule above, so only the pool can decide: pool 7
        // gets this rule, pool 8 the one of pool 0.
        db.v4(ip4(10, 5, 0, 0), ip4(10, 5, 0, 255), 7, 1, "A", "dirbust", later, "own-pool");
        // expired rules are ignored, also when they are the narrower match
        db.v4(ip4(10, 6, 0, 0), ip4(10, 6, 0, 255), 0, 0, "A", "brute", gone, "expired");
        db.v4(ip4(10, 6, 0, 7), ip4(10, 6, 0, 7), 0, 0, "A", "brute", gone, "expired-exact");
        db.v4(ip4(10, 6, 0, 0), ip4(10, 6, 255, 255), 0, 2, "A", "brute", later, "live");
        // every address, for one tenant; an unknown event type name
        db.v4(0, UINT32_MAX, 0, 2, "C", "no_such_event", later, "all");
        // IPv6: a wide network, a narrower one above it, an exact address
        Range6 w = net6("2001:db8::", 32), n = net6("2001:db8:5::", 48),
               e = net6("2001:db8:5::1", 128), z = net6("::", 0);
        db.v6(w.from, w.to, 0, 1, "A", "rate_limit", later, "v6-wide");
        db.v6(n.from, n.to, 0, 1, "A", "rate_limit", later, "v6-narrow");
        db.v6(e.from, e.to, 0, 0, "A", "rate_limit", later, "v6-exact");
        // Belongs to tenant C, so 2001:db9::1 asked for tenant A still finds nothing, while
        // ffff::1 asked for C matches.
        db.v6(z.from, z.to, 0, 2, "C", "query_anomaly", later, "v6-all");
    }
    // The missing feed is reported once, by the open. The lookups below still return 0, because a
    // feed that is absent is not an error for them.
    EXPECT_EQ(open(), JACL_ERR(JACL_DOMAIN_ERRNO, ENOENT));  // no feed

    const AddrCase cases[] = {
        {"10.0.0.5", "A", 7, 0, 1, "white-exact"},
        {"10.0.0.6", "A", 7, 1, 3, "black-24"},
        {"10.0.0.6", "A", 8, 3, -1, ""},
        {"10.0.0.5", "A", 8, 0, 1, "white-exact"},
        {"10.0.0.6", "B", 7, 3, -1, ""},
        {"10.0.0.6", nullptr, 7, 1, 3, "black-24"},
        {"10.1.9.9", "A", 7, 1, 6, "wide"},
        {"10.1.5.9", "A", 7, 1, 6, "narrow"},
        {"10.1.201.1", "A", 7, 1, 6, "wide"},
        {"10.1.250.4", "A", 7, 1, 6, "wide"},
        {"10.1.250.3", "A", 7, 1, 6, "narrow3"},
        {"10.1.255.255", "A", 7, 1, 6, "wide"},
        {"10.1.0.0", "A", 7, 1, 6, "wide"},
        {"10.2.0.0", "A", 7, 3, -1, ""},
        {"172.17.0.1", "A", 7, 2, 4, "grey-12"},
        {"172.20.9.9", "A", 7, 1, 4, "black-16"},
        {"172.20.1.9", "A", 7, 0, 4, "white-24"},
        {"172.20.1.1", "A", 7, 0, 4, "white-24"},
        {"10.2.0.20", "A", 7, 2, 12, "g-10-50"},
        {"10.2.0.45", "A", 7, 1, 12, "b-40-90"},
        {"10.2.0.70", "A", 7, 1, 12, "b-40-90"},
        {"10.2.0.95", "A", 7, 3, -1, ""},
        {"10.3.0.100", "A", 7, 1, 12, "wide-0-200"},
        {"10.3.0.55", "A", 7, 1, 12, "narrow-50-60"},
        {"10.4.0.1", "A", 7, 1, 2, "exact"},
        {"10.4.0.2", "A", 7, 1, 2, "net"},
        {"10.5.0.9", "A", 7, 1, 2, "own-pool"},
        {"10.5.0.9", "A", 8, 1, 2, "any-pool"},
        {"10.6.0.7", "A", 7, 2, 1, "live"},
        {"0.0.0.0", "C", 1, 2, -1, "all"},
        {"255.255.255.255", "C", 1, 2, -1, "all"},
        {"2001:db8:9::1", "A", 7, 1, 13, "v6-wide"},
        {"2001:db8:5::2", "A", 7, 1, 13, "v6-narrow"},
        {"2001:db8:5::1", "A", 7, 0, 13, "v6-exact"},
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "A", 7, 1, 13, "v6-wide"},
        {"2001:db9::1", "A", 7, 3, -1, ""},
        {"ffff::1", "C", 7, 2, 14, "v6-all"},
    };
    for (const AddrCase &c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " uuid " + (c.uuid ? c.uuid : "(none)") +
                     " pool " + std::to_string(c.pool));
        Found f = lookup(c.addr, c.uuid, c.pool);
        EXPECT_EQ(f.err, 0u) << jacl_strerror(f.err);
        EXPECT_EQ(f.r.list, c.list);
        // A result of list 3 must come with the no-match kind. With no feed to supply sources,
        // every other result here has to come from an address rule.
        EXPECT_EQ(f.r.match_kind, c.list == 3 ? JACL_MATCH_NONE : JACL_MATCH_ADDRESS);
        EXPECT_EQ(f.r.event_type, c.event_type);
        EXPECT_STREQ(f.r.tag, c.tag);
        EXPECT_EQ(f.r.tag_len, strlen(c.tag));
        EXPECT_EQ(f.r.source.flags, 0);
        EXPECT_EQ(f.r.source.country, nullptr);
    }
}

// A rule counts up to and including its expiry second.
TEST_F(JaclTest, ExpiryAtTheCurrentSecond)
{
    Db db(db_path());
    EXPECT_NE(open(), 0u);
    // The rules are placed relative to one second, so the test needs both lookups to run within
    // it. If the clock has moved on, the rules are rebuilt, at most five times; the sixth attempt
    // is judged whatever the clock says.
    for (int attempt = 0;; attempt++) {
        // Rows of an earlier attempt must go, or they would be matched along with the new ones.
        db.exec("DELETE FROM ip_v4_rules; DELETE FROM session_rules");
        int64_t now = coarse_now();
        db.v4(ip4(10, 9, 0, 0), ip4(10, 9, 0, 255), 0, 1, "A", "brute", now - 1, "past");
        db.v4(ip4(10, 9, 0, 0), ip4(10, 9, 255, 255), 0, 2, "A", "brute", now, "now");
        // With now at 1000, the rules expiring at 999 are black and exact white, and the one
        // expiring at 1000 is grey. Either expired rule would win if it counted, so grey is the
        // answer only when 999 is out and 1000 is still in.
        db.v4(ip4(10, 9, 0, 1), ip4(10, 9, 0, 1), 0, 0, "A", "brute", now - 1, "past-exact");
        db.session("s", 0, 1, "A", "brute", now - 1, "past");
        db.session("s", 0, 2, "A", "brute", now, "now");
        Found f = lookup("10.9.0.1", "A", 7);
        jacl_session_result s;
        uint64_t serr = jacl_get_list_id_for_session(h_, "s", 1, "A", 7, &s);
        if (coarse_now() != now && attempt < 5)
            continue;  // the second changed under the lookups
        EXPECT_EQ(f.err, 0u);
        EXPECT_EQ(f.r.list, 2u);
        EXPECT_STREQ(f.r.tag, "now");
        EXPECT_EQ(serr, 0u);
        EXPECT_EQ(s.list, 2);
        EXPECT_STREQ(s.tag, "now");
        break;
    }
}

// The database is written by another connection while the handle has it
// open: a lookup sees what was committed before it.
TEST_F(JaclTest, SeesRowsCommittedMeanwhile)
{
    Db db(db_path());
    EXPECT_NE(open(), 0u);
    EXPECT_EQ(lookup("10.7.0.1", "A", 1).r.list, 3u);
    // The explicit transaction keeps the new row invisible to the handle's own connection until
    // COMMIT. The later DELETE runs outside a transaction and so takes effect at once.
    db.exec("BEGIN");
    db.v4(ip4(10, 7, 0, 0), ip4(10, 7, 0, 255), 0, 1, "A", "bot", coarse_now() + 60, "t");
    EXPECT_EQ(lookup("10.7.0.1", "A", 1).r.list, 3u);  // not committed yet
    db.exec("COMMIT");
    EXPECT_EQ(lookup("10.7.0.1", "A", 1).r.list, 1u);
    db.exec("DELETE FROM ip_v4_rules");
    EXPECT_EQ(lookup("10.7.0.1", "A", 1).r.list, 3u);
}

TEST_F(JaclTest, TagIsCutTo64Bytes)
{
    const std::string tag70(70, 't');
    {
        Db db(db_path());
        db.v4(ip4(10, 8, 0, 1), ip4(10, 8, 0, 1), 0, 1, "A", "bot", coarse_now() + 60, tag70);
        // The boundary case: a tag of exactly 64 bytes is kept whole.
        db.v4(ip4(10, 8, 0, 2), ip4(10, 8, 0, 2), 0, 1, "A", "bot", coarse_now() + 60,
              std::string(64, 's'));
        db.session("s", 0, 1, "A", "bot", coarse_now() + 60, tag70);
    }
    // The result is not checked, as the missing feed makes it an error here while the handle still
    // works.
    open();
    Found f = lookup("10.8.0.1", "A", 1);
    EXPECT_EQ(f.r.tag_len, 64);
    // Building the string reads up to the first zero byte, so this also checks that a terminator
    // follows the 64 bytes; the filler from lookup() would otherwise lengthen it.
    EXPECT_EQ(std::string(f.r.tag), tag70.substr(0, 64));
    f = lookup("10.8.0.2", "A", 1);
    EXPECT_EQ(f.r.tag_len, 64);
    EXPECT_EQ(std::string(f.r.tag), std::string(64, 's'));
    jacl_session_result s;
    EXPECT_EQ(jacl_get_list_id_for_session(h_, "s", 1, "A", 1, &s), 0u);
    EXPECT_EQ(s.tag_len, 64);
    EXPECT_EQ(std::string(s.tag), tag70.substr(0, 64));
}

// ---- sources from the IP feed -------------------------------------------

struct SourceCase {
    const char *addr;
    uint32_t list;
    int32_t match_kind;
    const char *tag;
    // One bit for each text present; the pointer of an absent text is null.
    uint8_t flags;
    const char *country, *datacenter, *proxy_type;
};

TEST_F(JaclTest, SourceRulesAgainstAddressRules)
{
    const int64_t later = coarse_now() + 3600;
    {
        Db db(db_path());
        db.v4(ip4(10, 10, 0, 0), ip4(10, 10, 0, 255), 0, 2, "A", "bot", later, "addr-10");
        db.v4(ip4(10, 11, 0, 0), ip4(10, 11, 0, 255), 0, 2, "A", "bot", later, "addr-11");
        db.v4(ip4(10, 15, 0, 0), ip4(10, 15, 0, 255), 0, 0, "A", "bot", later, "addr-15");
        // The first argument selects the feed field that the rule's value is compared with: 1 is
        // the country, 2 the datacenter, 3 the proxy type.
        db.source(1, "US", 0, 1, "A", "api_abuse", later, "src-us");
        db.source(2, "aws", 0, 2, "A", "api_abuse", later, "src-aws");
        db.source(3, "VPN", 0, 2, "A", "api_abuse", later, "src-vpn");
        db.source(1, "DE", 0, 2, "A", "scraping", later, "src-de");
        db.source(1, "FR", 7, 0, "A", "scraping", later, "src-fr");
        db.source(2, "ovh", 0, 1, "A", "scraping", later, "src-ovh");
        db.source(3, "TOR", 0, 1, "A", "scraping", later, "src-tor");
        db.source(1, "NL", 0, 1, "A", "scraping", later, "src-nl");
        db.source(1, "IT", 0, 1, "A", "scraping", coarse_now() - 5, "src-it-expired");
        db.source(1, "ES", 0, 1, "B", "scraping", later, "src-es-other-tenant");
    }
    write_feed("10.10.0.0/16 country=US datacenter=aws proxy_type=VPN\n"
               "10.11.0.0/16 country=DE\n"
               "10.12.0.0/16 country=FR\n"
               "10.13.0.0/16 datacenter=ovh\n"
               "10.14.0.0/16 proxy_type=TOR\n"
               "10.15.0.0/16 country=US\n"
               "10.16.0.0/16 country=IT\n"
               "10.17.0.0/16 country=ES\n"
               "10.18.0.0/16\n"
               "2001:db8:feed::/48 country=NL\n");
    ASSERT_EQ(open(), 0u);

    constexpr uint8_t C = JACL_SRC_HAS_COUNTRY, D = JACL_SRC_HAS_DATACENTER,
                      P = JACL_SRC_HAS_PROXY_TYPE;
    const SourceCase cases[] = {
        // a black country rule beats a grey address rule
        {"10.10.0.1", 1, JACL_SOURCE_COUNTRY, "src-us", C | D | P, "US", "aws", "VPN"},
        // grey against grey: the address rule wins
        {"10.11.0.1", 2, JACL_MATCH_ADDRESS, "addr-11", C, "DE", nullptr, nullptr},
        {"10.12.0.1", 0, JACL_SOURCE_COUNTRY, "src-fr", C, "FR", nullptr, nullptr},
        {"10.13.0.1", 1, JACL_SOURCE_DATACENTER, "src-ovh", D, nullptr, "ovh", nullptr},
        {"10.14.0.1", 1, JACL_SOURCE_PROXY_TYPE, "src-tor", P, nullptr, nullptr, "TOR"},
        // a white address rule beats a black source rule
        {"10.15.0.1", 0, JACL_MATCH_ADDRESS, "addr-15", C, "US", nullptr, nullptr},
        {"10.16.0.1", 3, JACL_MATCH_NONE, "", C, "IT", nullptr, nullptr},
        {"10.17.0.1", 3, JACL_MATCH_NONE, "", C, "ES", nullptr, nullptr},
        {"10.18.0.1", 3, JACL_MATCH_NONE, "", 0, nullptr, nullptr, nullptr},
        {"10.99.0.1", 3, JACL_MATCH_NONE, "", 0, nullptr, nullptr, nullptr},
        {"2001:db8:feed::1", 1, JACL_SOURCE_COUNTRY, "src-nl", C, "NL", nullptr, nullptr},
    };
    for (const SourceCase &c : cases) {
        SCOPED_TRACE(c.addr);
        Found f = lookup(c.addr, "A", 7);
        EXPECT_EQ(f.err, 0u) << jacl_strerror(f.err);
        EXPECT_EQ(f.r.list, c.list);
        EXPECT_EQ(f.r.match_kind, c.match_kind);
        EXPECT_STREQ(f.r.tag, c.tag);
        EXPECT_EQ(f.r.source.flags, c.flags);
        // Maps null to a visible word, since a std::string cannot be built from a null pointer and
        // an absent text has to compare equal to an expected null.
        auto text = [](const char *p) { return std::string(p ? p : "(null)"); };
        EXPECT_EQ(text(f.r.source.country), text(c.country));
        EXPECT_EQ(text(f.r.source.datacenter), text(c.datacenter));
        EXPECT_EQ(text(f.r.source.proxy_type), text(c.proxy_type));
        release(f);
        EXPECT_EQ(f.r.source.flags, 0);
        EXPECT_EQ(f.r.source.country, nullptr);

        // without keeping the texts the decision is the same
        Found g = lookup(c.addr, "A", 7, 0);
        // Lookup g passes 0 for keep, so nothing is handed to the caller and no release is needed.
        EXPECT_EQ(g.r.list, c.list);
        EXPECT_EQ(g.r.match_kind, c.match_kind);
        EXPECT_EQ(g.r.source.flags, 0);
        EXPECT_EQ(g.r.source.country, nullptr);
        EXPECT_EQ(g.r.source.datacenter, nullptr);
    }

    // texts still held by the result: refused, the result left as it is
    Found f = lookup("10.10.0.1", "A", 7);
    ASSERT_EQ(f.r.source.flags, C | D | P);
    jacl_list_result before = f.r;
    jacl_addr a = parse_addr("10.10.0.1");
    // The flags from the previous lookup are still set. Accepting the result would overwrite
    // pointers that own memory, so the call has to fail before it writes anything.
    EXPECT_EQ(jacl_get_ip_list_id_with_client_uuid_and_source(h_, &a, "A", 7, &f.r, 1), kErrArg);
    EXPECT_EQ(memcmp(&before, &f.r, sizeof(before)), 0);
    // The refused call left the texts with f, so they still have to be freed here.
    release(f);
}

// Feed values that are not texts.
TEST_F(JaclTest, FeedRecordFormat)
{
    {
        Db db(db_path());
        db.source(1, "US", 0, 1, "A", "bot", coarse_now() + 60, "src-us");
    }
    // The prefixes map: and u32: make the fixture store a map or a number where a text is
    // expected. In the first network the datacenter is unusable, in the second the proxy type; the
    // absent datacenter there is not a failure.
    write_feed("10.20.0.0/16 country=US datacenter=map:DC1\n"
               "10.21.0.0/16 country=US proxy_type=u32:7\n");
    ASSERT_EQ(open(), 0u);

    // the country text copied before the failure is kept, the source rule
    // on it still decides, and the failure is reported
    for (const char *addr : {"10.20.0.1", "10.21.0.1"}) {
        SCOPED_TRACE(addr);
        jacl_source_data src{};
        jacl_addr a = parse_addr(addr);
        EXPECT_EQ(jacl_get_ip_source(h_->feed, &a, &src), kErrFormat);
        EXPECT_EQ(src.flags, JACL_SRC_HAS_COUNTRY);
        EXPECT_STREQ(src.country, "US");
        EXPECT_EQ(src.proxy_type, nullptr);
        // Needed although the call failed, because the country copied before the failure belongs
        // to the caller.
        jacl_source_free_data(&src);

        Found f = lookup(addr, "A", 7);
        EXPECT_EQ(f.err, kErrFormat);
        EXPECT_EQ(f.r.list, 1u);
        EXPECT_EQ(f.r.match_kind, JACL_SOURCE_COUNTRY);
        EXPECT_STREQ(f.r.source.country, "US");
        release(f);
    }

    // a country that is a map: nothing copied
    std::string other = root_ + "/feed2";
    std::filesystem::create_directories(other);
    write_feed("10.23.0.0/16 country=map:XX\n", other);
    MMDB_s feed;
    // Opened directly with libmaxminddb, so jacl_get_ip_source is tested without a handle. The
    // struct lives on the stack and must be closed by the test.
    ASSERT_EQ(MMDB_open((other + "/ipfeeds.mmdb").c_str(), MMDB_MODE_MMAP, &feed), MMDB_SUCCESS);
    jacl_source_data src{};
    jacl_addr a = parse_addr("10.23.0.1");
    EXPECT_EQ(jacl_get_ip_source(&feed, &a, &src), kErrFormat);
    EXPECT_EQ(src.flags, 0);
    a = parse_addr("10.24.0.1");
    // An address outside the feed is not an error: the call returns 0 and sets no flags.
    EXPECT_EQ(jacl_get_ip_source(&feed, &a, &src), 0u);
    EXPECT_EQ(src.flags, 0);
    a.family = 7;
    EXPECT_EQ(jacl_get_ip_source(&feed, &a, &src), JACL_ERR(JACL_DOMAIN_ERRNO, EAFNOSUPPORT));
    MMDB_close(&feed);
}

// A failing address query is reported even when the feed lookup that
// follows succeeds.
TEST_F(JaclTest, AddressQueryFailureIsNotHidden)
{
    {
        Db db(db_path());
        // The view stands in for the rules table, and json('{') raises an error when its row is
        // evaluated. The failure therefore comes from running the address query, and opening the
        // database still succeeds, as the check on open() shows.
        db.exec("DROP TABLE ip_v4_rules;"
                "CREATE VIEW ip_v4_rules AS SELECT json('{') AS ip_from, 4294967295 AS ip_to,"
                " 1 AS is_subnet, 0 AS pool_id, 0 AS list, 9999999999 AS expired_at,"
                " 'A' AS client_uuid, 'bot' AS event_type, NULL AS tag");
        db.source(1, "US", 0, 2, "A", "bot", coarse_now() + 60, "src-us");
    }
    write_feed("10.30.0.0/16 country=US\n");
    ASSERT_EQ(open(), 0u);
    Found f = lookup("10.30.0.1", "A", 7);
    EXPECT_EQ(JACL_ERR_DOMAIN(f.err), JACL_DOMAIN_SQLITE);
    EXPECT_NE(f.err, 0u);
    // what could be read still stands
    EXPECT_EQ(f.r.list, 2u);
    // The source rule decides although the address query failed, so a caller gets a decision and
    // an error together and has to look at both.
    EXPECT_EQ(f.r.match_kind, JACL_SOURCE_COUNTRY);
    EXPECT_STREQ(f.r.source.country, "US");
    release(f);
}

// ---- sessions -------------------------------------------------------------

TEST_F(JaclTest, SessionRules)
{
    const int64_t later = coarse_now() + 3600;
    {
        Db db(db_path());
        // Pool 7 matches both s1 rules and gets the black one; pool 8 can match only the rule of
        // pool 0.
        db.session("s1", 7, 1, "A", "session_anomaly", later, "own-pool");
        db.session("s1", 0, 2, "A", "bot", later, "any-pool");
        // An unknown event name does not cancel the rule: the list and tag are still returned,
        // with event type -1.
        db.session("s2", 0, 2, "A", "no_such_event", later, "odd");
        db.session("s3", 0, 0, "A", "bot", coarse_now() - 5, "expired");
        db.session("s4", 0, 0, "B", "bot", later, "tenant-b");
    }
    EXPECT_NE(open(), 0u);  // no feed
    struct {
        const char *id;
        size_t len;
        const char *uuid;
        int64_t pool;
        int32_t list, event_type;
        const char *tag;
    } cases[] = {
        {"s1", 2, "A", 7, 1, 11, "own-pool"},
        {"s1", 2, "A", 8, 2, 4, "any-pool"},
        {"s1-and-more", 2, "A", 7, 1, 11, "own-pool"},  // only len bytes count
        {"s1", 1, "A", 7, 3, -1, ""},
        {"s2", 2, "A", 7, 2, -1, "odd"},
        {"s3", 2, "A", 7, 3, -1, ""},
        {"s4", 2, "A", 7, 3, -1, ""},
        {"s4", 2, nullptr, 7, 0, 4, "tenant-b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.id, c.len) + " " + (c.uuid ? c.uuid : "(none)"));
        jacl_session_result s;
        // Filler again, so that a miss has to write list 3, event type -1 and an empty tag itself.
        memset(&s, 0x5a, sizeof(s));
        EXPECT_EQ(jacl_get_list_id_for_session(h_, c.id, c.len, c.uuid, c.pool, &s), 0u);
        EXPECT_EQ(s.list, c.list);
        EXPECT_EQ(s.event_type, c.event_type);
        EXPECT_STREQ(s.tag, c.tag);
        EXPECT_EQ(s.tag_len, strlen(c.tag));
    }
}

// ---- files that appear or change --------------------------------------------

TEST_F(JaclTest, FilesCreatedAfterStartArePickedUp)
{
    // Both files are missing, and the database error is the one reported. With only the feed
    // missing, the other tests get ENOENT.
    EXPECT_EQ(open(), kErrCantOpen);
    ASSERT_NE(h_, nullptr);
    EXPECT_EQ(h_->db, nullptr);
    EXPECT_EQ(h_->feed, nullptr);

    Found f = lookup("10.40.0.1", "A", 1);
    EXPECT_EQ(f.err, kErrCantOpen);
    EXPECT_EQ(f.r.list, 3u);
    EXPECT_EQ(f.r.match_kind, JACL_MATCH_NONE);
    jacl_session_result s;
    // While no database is open the session lookup returns the argument error, unlike the address
    // lookup above, which reports the failed opening. The result is still set to list 3.
    EXPECT_EQ(jacl_get_list_id_for_session(h_, "s", 1, "A", 1, &s), kErrArg);
    EXPECT_EQ(s.list, 3);

    {
        Db db(db_path());
        db.v4(ip4(10, 40, 0, 0), ip4(10, 40, 0, 255), 0, 1, "A", "bot", coarse_now() + 60, "t");
        db.source(1, "SE", 0, 0, "A", "bot", coarse_now() + 60, "src-se");
    }
    // The same handle opens the database during this lookup; no new jacl_open is needed. The feed
    // is picked up in the same way below, once it exists.
    f = lookup("10.40.0.1", "A", 1);
    EXPECT_EQ(f.err, 0u);  // the feed is still missing: not reported
    EXPECT_EQ(f.r.list, 1u);
    EXPECT_NE(h_->db, nullptr);
    EXPECT_EQ(h_->feed, nullptr);

    write_feed("10.40.0.0/16 country=SE\n");
    f = lookup("10.40.0.1", "A", 1);
    EXPECT_EQ(f.err, 0u);
    // The white country rule now beats the black address rule that decided the previous lookup.
    EXPECT_EQ(f.r.list, 0u);
    EXPECT_EQ(f.r.match_kind, JACL_SOURCE_COUNTRY);
    EXPECT_NE(h_->feed, nullptr);
    release(f);
}

TEST_F(JaclTest, FeedReloadOnNewerModificationTime)
{
    { Db db(db_path()); }
    const int64_t now = coarse_now();
    write_feed("10.50.0.0/16 country=AA\n");
    // Set before the handle is opened, because the open records this time as the one later files
    // are compared with.
    set_mtime(feed_path(), now - 100);

    // Copies the text before releasing the result. The lookup also opens the feed if none is open,
    // which the last steps of this test rely on.
    auto country = [this]() {
        Found f = lookup("10.50.0.1", nullptr, 1);
        std::string c = f.r.source.country ? f.r.source.country : "(none)";
        release(f);
        return c;
    };
    // Replaces the feed file by a new one (a new inode, as a download
    // does) with the given country and modification time.
    auto replace = [&](const char *c, int64_t mtime) {
        std::string tmp = root_ + "/next";
        std::filesystem::create_directories(tmp);
        write_feed(std::string("10.50.0.0/16 country=") + c + "\n", tmp);
        // The time is set before the move, and a rename keeps it, so the feed path never shows the
        // new file with another time. Both directories lie below root_, which lets rename replace
        // the file in one step and leaves the old inode to the handle that has it open.
        set_mtime(tmp + "/ipfeeds.mmdb", mtime);
        std::filesystem::rename(tmp + "/ipfeeds.mmdb", feed_path());
    };

    // reloading switched off
    ASSERT_EQ(open(0), 0u);
    replace("BB", now - 50);
    EXPECT_EQ(jacl_reload_mmdb(h_), 0u);
    EXPECT_EQ(country(), "AA");

    // the interval has not passed since the loaded file's time
    replace("AA", now - 100);
    ASSERT_EQ(open(1000), 0u);
    // Checks are counted from the file's own time, not from the moment of opening. With an
    // interval of 1000 the next one is due at now + 900, so the newer file is not noticed yet.
    EXPECT_EQ(h_->check_base, now - 100);
    replace("BB", now - 50);
    EXPECT_EQ(jacl_reload_mmdb(h_), 0u);
    EXPECT_EQ(country(), "AA");
    EXPECT_EQ(h_->feed_mtime, now - 100);

    // the interval has passed and the file is newer: reopened
    h_->reload_interval = 10;
    // With the interval cut to 10 the check was due at now - 90, and the file's time of now - 50
    // is later than the loaded now - 100, so the feed is reopened.
    EXPECT_EQ(jacl_reload_mmdb(h_), 0u);
    EXPECT_EQ(country(), "BB");
    EXPECT_EQ(h_->feed_mtime, now - 50);
    EXPECT_EQ(h_->check_base, now - 50);

    // a file that is not newer is left alone
    replace("CC", now - 50);
    // The check is due, but now - 50 equals the loaded time. Only a strictly newer file is opened,
    // so the changed contents stay unseen.
    EXPECT_EQ(jacl_reload_mmdb(h_), 0u);
    EXPECT_EQ(country(), "BB");

    // a feed that vanished: the stat error, the loaded copy stays
    std::filesystem::remove(feed_path());
    EXPECT_EQ(jacl_reload_mmdb(h_), JACL_ERR(JACL_DOMAIN_ERRNO, ENOENT));
    EXPECT_EQ(country(), "BB");

    // a newer file that cannot be opened: the feed is closed, and a later
    // lookup opens the good file that replaced it
    FILE *junk = fopen(feed_path().c_str(), "w");
    ASSERT_NE(junk, nullptr);
    fputs("not a feed", junk);
    fclose(junk);
    // Newer than the loaded now - 50; otherwise the junk file would be skipped without an attempt
    // to open it.
    set_mtime(feed_path(), now - 20);
    EXPECT_EQ(JACL_ERR_DOMAIN(jacl_reload_mmdb(h_)), JACL_DOMAIN_MMDB);
    EXPECT_EQ(h_->feed, nullptr);
    // This lookup finds no open feed and can open none from the junk file, so it has no country to
    // give; the old contents are gone as well.
    EXPECT_EQ(country(), "(none)");
    replace("DD", now - 10);
    EXPECT_EQ(country(), "DD");
}

// ---- arguments, names and texts -----------------------------------------------

TEST_F(JaclTest, PathLength)
{
    // a database directory of 4079 bytes does not fit with "/6/jorvane_acl.db"
    for (size_t len : {4079u, 5000u}) {
        std::string dir(len, 'd');
        // A non-null start value. Reading h_->feed below works only if jacl_open replaces it with
        // a real handle, which it does even when the path is too long, so the handle has to be
        // closed.
        h_ = reinterpret_cast<jacl_handle *>(1);
        EXPECT_EQ(jacl_open(&h_, dir.data(), dir.size(), feed_dir_.data(), feed_dir_.size(), 0),
                  kErrPathLen);
        ASSERT_NE(h_, nullptr);
        EXPECT_EQ(h_->feed, nullptr);
        jacl_close(h_);
        h_ = nullptr;
    }
    // The name part is 17 bytes, so 4078 + 17 + 1 for the terminator fills 4096 exactly. The
    // length check passes and the error comes from opening the file instead.
    std::string fits(4078, 'd');
    EXPECT_EQ(jacl_open(&h_, fits.data(), fits.size(), feed_dir_.data(), feed_dir_.size(), 0),
              kErrCantOpen);

    char buf[4096];
    struct {
        size_t len;
        bool db;
        uint64_t err;
    } names[] = {
        {4078, true, 0}, {4079, true, kErrPathLen},
        {4082, false, 0}, {4083, false, kErrPathLen},
    };
    for (const auto &n : names) {
        std::string dir(n.len, 'x');
        uint64_t err = n.db ? jacl_utils_create_db_full_name_sql(buf, dir.data(), n.len, sizeof(buf))
                            : jacl_utils_create_db_full_name_mmdb(buf, dir.data(), n.len, sizeof(buf));
        EXPECT_EQ(err, n.err) << n.len;
        if (err == 0) {
            EXPECT_EQ(strlen(buf), sizeof(buf) - 1);
        }
    }
    // A slash at the end of the directory is not doubled, and the next case shows that a missing
    // one is added.
    EXPECT_EQ(jacl_utils_create_db_full_name_sql(buf, "/var/x/", 6, sizeof(buf)), 0u);
    EXPECT_STREQ(buf, "/var/x/6/jorvane_acl.db");
    EXPECT_EQ(jacl_utils_create_db_full_name_mmdb(buf, "/var/y", 6, sizeof(buf)), 0u);
    EXPECT_STREQ(buf, "/var/y/ipfeeds.mmdb");
}

TEST_F(JaclTest, BadArguments)
{
    { Db db(db_path()); }
    // Starts non-null to show that wrong arguments set the handle to null. This differs from files
    // that cannot be opened or paths that are too long, where the caller receives a handle that
    // must be closed.
    jacl_handle *h = reinterpret_cast<jacl_handle *>(1);
    EXPECT_EQ(jacl_open(&h, nullptr, 3, "dir", 3, 0), kErrArg);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(jacl_open(&h, "dir", 0, "dir", 3, 0), kErrArg);
    EXPECT_EQ(jacl_open(&h, "dir", 3, "", 0, 0), kErrArg);
    EXPECT_EQ(jacl_open(&h, "dir", 3, nullptr, 3, 0), kErrArg);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(jacl_open(nullptr, "dir", 3, "dir", 3, 0), kErrArg);

    open();
    jacl_addr a = parse_addr("10.0.0.1");
    jacl_list_result r{};
    EXPECT_EQ(jacl_get_ip_list_id_with_client_uuid_and_source(nullptr, &a, "A", 1, &r, 0), kErrArg);
    // r started zeroed, which would read as white, so list 3 shows that the result is set to no
    // match even when the handle is refused.
    EXPECT_EQ(r.list, 3u);
    EXPECT_EQ(jacl_get_ip_list_id_with_client_uuid_and_source(h_, nullptr, "A", 1, &r, 0), kErrArg);
    EXPECT_EQ(jacl_get_ip_list_id_with_client_uuid_and_source(h_, &a, "A", 1, nullptr, 0), kErrArg);
    a.family = 7;
    EXPECT_EQ(jacl_get_ip_list_id_with_client_uuid_and_source(h_, &a, "A", 1, &r, 0),
              JACL_ERR(JACL_DOMAIN_ERRNO, EAFNOSUPPORT));
    EXPECT_EQ(r.list, 3u);

    jacl_session_result s;
    EXPECT_EQ(jacl_get_list_id_for_session(nullptr, "s", 1, "A", 1, &s), kErrArg);
    EXPECT_EQ(s.list, 3);
    EXPECT_EQ(jacl_get_list_id_for_session(h_, nullptr, 1, "A", 1, &s), kErrArg);
    EXPECT_EQ(jacl_get_session_list_id(nullptr, "s", 1, "A", 1, &s), kErrArg);
    EXPECT_EQ(jacl_get_source_list_id(nullptr, &r.source, "A", 1, &r), kErrArg);
    EXPECT_EQ(jacl_get_ip_source(nullptr, &a, &r.source), kErrArg);

    EXPECT_EQ(jacl_open_acldb(nullptr, "d", 1), kErrArg);
    EXPECT_EQ(jacl_close_acldb(nullptr), kErrArg);
    EXPECT_EQ(jacl_open_mmdb(nullptr, "d", 1), kErrArg);
    EXPECT_EQ(jacl_close_mmdb(nullptr), kErrArg);
    // A null handle is no error here, unlike in the open and close functions above. The two calls
    // below have no result to check; the test only needs them to return.
    EXPECT_EQ(jacl_reload_mmdb(nullptr), 0u);
    jacl_close(nullptr);
    jacl_source_free_data(nullptr);
}

TEST(Jacl, DefaultResultAndVersion)
{
    // The same values a lookup reports when nothing matches: list 3, event type -1, an empty tag
    // and no source texts.
    const jacl_list_result &d = jorvane_acl_default_list_result;
    EXPECT_EQ(d.list, 3u);
    EXPECT_EQ(d.match_kind, -1);
    EXPECT_EQ(d.source.flags, 0);
    EXPECT_EQ(d.source.country, nullptr);
    EXPECT_EQ(d.event_type, -1);
    EXPECT_EQ(d.tag_len, 0);
    EXPECT_STREQ(d.tag, "");

    // The length leaves out the terminator, and the pointer for it may be null.
    size_t len = 0;
    EXPECT_STREQ(jacl_version(&len), "6");
    EXPECT_EQ(len, 1u);
    EXPECT_STREQ(jacl_version(nullptr), "6");
}

TEST(Jacl, EventTypeNames)
{
    // A name's position is its event type number, which the rule tests above also expect: "enum"
    // is 12 there and "bot" is 4. Inserting a name in the middle would change the numbers after
    // it.
    const char *const names[] = {
        "blocked_source", "brute", "dirbust", "bola", "bot", "api_abuse",
        "vectors", "account_takeover", "security_crawlers", "scraping",
        "resource_consumption", "session_anomaly", "enum", "rate_limit",
        "query_anomaly", "ai_prompt_injection", "ai_prompt_retrieval",
    };
    for (int i = 0; i < 17; i++)
        EXPECT_STREQ(jacl_get_text_for_event_type(i), names[i]) << i;
    // Numbers outside 0 to 16, including the -1 of an unmatched or unknown type, give an empty
    // string and not null, so callers can print the result directly.
    for (int n : {-1, -2, 17, INT32_MAX, INT32_MIN})
        EXPECT_STREQ(jacl_get_text_for_event_type(n), "") << n;
}

TEST(Jacl, ErrorTexts)
{
    struct {
        uint64_t err;
        // Held as a std::string, which copies the text from strerror before a later call can
        // overwrite it and makes the comparison below one of contents, not pointers.
        std::string text;
    } cases[] = {
        {JACL_ERR(0, -30600), "argument is wrong"},
        {JACL_ERR(0, -30601), "path to acl database is too long"},
        {JACL_ERR(0, -30602), "unexpected mmdb record format"},
        {JACL_ERR(0, -30603), "could not clock_gettime()"},
        {JACL_ERR(0, -30604), "unknown error code"},
        {0, "unknown error code"},
        {JACL_ERR(1, EAFNOSUPPORT), strerror(EAFNOSUPPORT)},
        {JACL_ERR(2, 14), "unable to open database file"},
        {JACL_ERR(3, 1), MMDB_strerror(1)},
        {JACL_ERR(4, 1), "unknown error code"},
        {UINT64_MAX, "unknown error code"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(jacl_strerror(c.err), c.text) << std::hex << c.err;
    EXPECT_EQ(JACL_ERR_DOMAIN(kErrPathLen), 0u);
    EXPECT_EQ(JACL_ERR_CODE(kErrPathLen), -30601);
    // As 32 bits, -30601 is 0xFFFF8877. The upper half must stay zero: if the sign were extended
    // into it, the domain would read 0xFFFFFFFF instead of 0.
    EXPECT_EQ(kErrPathLen, 0x00000000FFFF8877ull);
}

}  // namespace
