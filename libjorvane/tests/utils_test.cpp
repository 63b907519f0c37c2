// Utilities: CRC-32, hex, partial match, multipart boundary, quoted-string
// unescaping, key=value splitting, URI splitting and path normalisation,
// and the random generator.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/quiven_heap.h"
#include "log_capture.h"
#include "misc/quiven_utils.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

TEST(Utils, Crc32)
{
    EXPECT_EQ(quiven_utils_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(quiven_utils_crc32("", 0), 0u);
    EXPECT_EQ(quiven_utils_crc32("\0", 1), 0xD202EF8Du);
}

TEST(Utils, HexEncode)
{
    char out[8] = {};
    const unsigned char in[] = {0x00, 0xAB, 0x5F};
    EXPECT_EQ(quiven_utils_hex_encode(out, in, 3), out + 6);
    EXPECT_EQ(std::string(out, 6), "00ab5f");
    EXPECT_EQ(quiven_utils_hex_encode(out, in, 0), out);
}

TEST(Utils, PartialMatch)
{
    const struct {
        std::string data, pattern;
        int start;  // -1: null
    } cases[] = {
        {"xx--bou", "--boundary", 2},
        {"--boundary", "--boundary", 0},
        {"a--boundary", "--boundary", 1},
        {"abc", "--boundary", -1},
        {"x-", "--boundary", 1},
        {"--", "-", 1},
        {"", "--boundary", -1},
        {"abc", "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data + " / " + c.pattern);
        const char *p = quiven_utils_partial_match(c.data.data(), c.data.size(),
                                                   c.pattern.data(), c.pattern.size());
        EXPECT_EQ(p == nullptr ? -1 : int(p - c.data.data()), c.start);
    }
}

TEST(Utils, BoundaryFind)
{
    const struct {
        std::string text;
        bool found;
        std::string value;
    } cases[] = {
        {"multipart/form-data; Boundary=\"ab;c\"", true, "ab;c"},
        {"multipart/form-data; boundary=abc; charset=x", true, "abc"},
        {"multipart/form-data; boundary=abc, x", true, "abc"},
        {"multipart/form-data; boundary=", true, ""},
        {"multipart/form-data; BOUNDARY= a b", true, " a b"},
        {"multipart/form-data; boundary=\"abc", false, ""},
        {"multipart/form-data; boundary", false, ""},
        {"multipart/form-data", false, ""},
        {"multipart/mixed; xboundaryx ; y=1", true, "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *v = nullptr;
        size_t n = 99;
        ASSERT_EQ(quiven_utils_boundary_find(c.text.data(), c.text.size(), &v, &n), c.found);
        if (c.found) {
            EXPECT_EQ(std::string(v, n), c.value);
            EXPECT_TRUE(v >= c.text.data() && v + n <= c.text.data() + c.text.size());
        }
    }
}


using Unescape = EnvTest;

TEST_F(Unescape, QuotedStrings)
{
    const struct {
        std::string in;
        bool ok;
        std::string out;
        std::string rest;  // after the closing quote
    } cases[] = {
        {"\"a\\tb\"", true, "a\tb", ""},
        {"\"\\x41\"x", true, "A", "x"},
        {"\"\\x414\"", true, "A4", ""},
        {"\"\\x4\"", true, "\\x4", ""},
        {"\"\\xg1\"", true, "\\xg1", ""},
        {"\"\\a\\b\\e\\f\\n\\r\\t\\v\"", true, "\x07\x08\x1b\x0c\x0a\x0d\x09\x0b", ""},
        {"\"\\\\\\'\\\"\\?\"", true, "\\'\"?", ""},
        {"\"a\\\"b\" c", true, "a\"b", " c"},
        {"\"\\q\"", true, "\\q", ""},
        {"\"\"", true, "", ""},
        {"\"abc", false, "", ""},
        {"\"ab\\", false, "", ""},
        {"abc\"", false, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        size_t len = 99;
        char *end = quiven_unescape_quoted_string_in_place(buf.data(), &len, env_.log);
        ASSERT_EQ(end != nullptr, c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(std::string(buf.data(), len), c.out);
        EXPECT_EQ(buf[len], '\0');
        EXPECT_EQ(std::string(end), c.rest);
    }
}

using KvSplit = EnvTest;

std::vector<std::pair<std::string, std::string>> *g_pairs;

void collect(void *, uint32_t index, char *key, size_t key_len, char *value, size_t value_len)
{
    EXPECT_EQ(index, g_pairs->size());
    EXPECT_EQ(key[key_len], '\0');
    g_pairs->emplace_back(std::string(key, key_len), std::string(value, value_len));
}

TEST_F(KvSplit, Lines)
{
    using pairs = std::vector<std::pair<std::string, std::string>>;
    const struct {
        std::string text;
        uint32_t max;
        int rc;
        pairs want;
    } cases[] = {
        {"a=1 b=\"x y\"", 2, 0, {{"a", "1"}, {"b", "x y"}}},
        {"a=1 b=\"x y\"", 1, 22, {{"a", "1"}}},
        {"=1", 4, 22, {}},
        {"a", 4, 22, {}},
        {"a=1 =2", 4, 22, {{"a", "1"}}},
        {"", 4, 0, {}},
        {"\na=1", 4, 0, {}},
        {"a=1", 0, 22, {}},
        {"a=1\t \tb=2\nc=3", 4, 0, {{"a", "1"}, {"b", "2"}}},
        {"a= b=2", 4, 0, {{"a", ""}, {"b", "2"}}},
        {"k=\"q\\tr\"\n", 4, 0, {{"k", "q\tr"}}},
        {"k=\"open", 4, 22, {}},
        {"a=1 ", 4, 0, {{"a", "1"}}},
        {"a=b=c", 4, 0, {{"a", "b=c"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " max " + std::to_string(c.max));
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        pairs got;
        g_pairs = &got;
        uint32_t count = 99;
        errno = 0;
        EXPECT_EQ(quiven_utils_kv_split(buf.data(), c.max, collect, nullptr, &count, env_.log),
                  c.rc);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(count, got.size());
        EXPECT_EQ(errno, c.rc == 0 ? 0 : EINVAL);
    }
}

// The ranges of a split URI as texts; "-" for a part that does not occur.
std::vector<std::string> parts(const std::string &uri, uint8_t *flags = nullptr)
{
    quiven_uri_ranges r;
    quiven_utils_uri_split(uri.data(), uri.size(), &r);
    if (flags != nullptr)
        *flags = r.flags;
    std::vector<std::string> out;
    for (const quiven_uri_range *p : {&r.scheme, &r.user, &r.password, &r.host, &r.port, &r.path,
                                      &r.query, &r.fragment}) {
        if (p->data != nullptr) {
            EXPECT_TRUE(p->data >= uri.data() && p->data + p->len <= uri.data() + uri.size());
        }
        out.push_back(p->data == nullptr ? "-" : std::string(p->data, p->len));
    }
    return out;
}

TEST(UriSplit, Parts)
{
    using v = std::vector<std::string>;
    const struct {
        std::string uri;
        v want;  // scheme user password host port path query fragment
        uint8_t flags;
    } cases[] = {
        {"https://u%41:p%3a@h.x:8080/a/../b?x=1#top",
         {"https", "u%41", "p%3a", "h.x", "8080", "/a/../b", "x=1", "top"}, 0},
        {"http://[::1]:443/p", {"http", "-", "-", "::1", "443", "/p", "-", "-"}, 1},
        {"http://[::1]", {"http", "-", "-", "::1", "-", "-", "-", "-"}, 1},
        {"http://[::1]:", {"http", "-", "-", "::1", "-", "-", "-", "-"}, 1},
        {"http://[]:80", {"http", "-", "-", "-", "80", "-", "-", "-"}, 1},
        {"http://[x", {"http", "-", "-", "[x", "-", "-", "-", "-"}, 0},
        {"s://@h", {"s", "-", "-", "h", "-", "-", "-", "-"}, 0},
        {"s://:pw@h", {"s", "", "pw", "h", "-", "-", "-", "-"}, 0},
        {"s://u@h", {"s", "u", "-", "h", "-", "-", "-", "-"}, 0},
        {"s://u:@h:", {"s", "u", "", "h", "", "-", "-", "-"}, 0},
        {"s://h/p?", {"s", "-", "-", "h", "-", "/p", "-", "-"}, 0},
        {"s://h/p#", {"s", "-", "-", "h", "-", "/p", "-", "-"}, 0},
        {"s://h?#f", {"s", "-", "-", "h", "-", "-", "-", "f"}, 0},
        {"s://h?q#", {"s", "-", "-", "h", "-", "-", "q", "-"}, 0},
        {"s:///a/b", {"s", "-", "-", "a", "-", "/b", "-", "-"}, 0},
        {"s:h", {"s", "-", "-", "h", "-", "-", "-", "-"}, 0},
        {"s://", {"s", "-", "-", "-", "-", "-", "-", "-"}, 0},
        {":x", {"-", "-", "-", "x", "-", "-", "-", "-"}, 0},
        {"host/path", {"-", "-", "-", "host", "-", "/path", "-", "-"}, 0},
        {"/path?a=b", {"-", "-", "-", "-", "-", "/path", "a=b", "-"}, 0},
        {"/p/a:b@c", {"-", "-", "-", "-", "-", "/p/a:b@c", "-", "-"}, 0},
        {"", {"-", "-", "-", "-", "-", "-", "-", "-"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        uint8_t flags = 0xff;
        EXPECT_EQ(parts(c.uri, &flags), c.want);
        EXPECT_EQ(flags, c.flags);
    }
}

TEST(UriSplit, AuthorityUnescape)
{
    const std::pair<std::string, std::string> cases[] = {
        {"u%41", "uA"}, {"%3a%3A", "::"}, {"%%41", "%A"}, {"%4z", "%4z"},
        {"a%", "a%"},   {"a%4", "a%4"},   {"a+b", "a+b"}, {"%2541", "%41"},
    };
    for (const auto &[in, want] : cases) {
        std::string out(in.size(), '\0');
        out.resize(quiven_utils_uri_unescape(in.data(), in.size(), out.data()));
        EXPECT_EQ(out, want) << in;
    }
}

TEST(UriSplit, PathNormalize)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b/../c", "/a/c"},   {"/a/./b", "/a/b"},     {"/a//b///c", "/a/b/c"},
        {"/a/b/./", "/a/b/"},    {"/a/..", "/a/.."},     {"/a/.", "/a/."},
        {"/a/b/../../c", "/c"},  {"/./../a", "INVALID"}, {"/../a", "INVALID"},
        {"/a/../../b", "INVALID"}, {"/..", "/.."},       {"/", "/"},
        {"//", "/"},             {"/.a/b./...", "/.a/b./..."}, {"/a/..//b", "/b"},
    };
    for (const auto &[in, want] : cases) {
        std::string p = in;
        const int64_t n = quiven_utils_uri_path_normalize(p.data(), p.size());
        EXPECT_EQ(n < 0 ? std::string("INVALID") : p.substr(0, size_t(n)), want) << in;
    }
}

using UriPath = EnvTest;

TEST_F(UriPath, DecodedThenNormalised)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/a/../b", "/b"},       {"/a/%2e%2e/b", "/b"},  {"/a%2fb/../c", "/a/c"},
        {"/%2541", "/%41"},      {"/a+b", "/a+b"},       {"/x%", "/x%"},
        {"/x%4", "/x%4"},        {"/../x", "/"},         {"/a/%2E%2E/%2e%2e/x", "/"},
    };
    for (const auto &[in, want] : cases) {
        size_t n = 99;
        char *p = quiven_utils_uri_path_build(&env_, in.data(), in.size(), &n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p, n), want) << in;
        quiven_mem_free(env_.mem, p);
    }
}

TEST(Utils, Ipv6FormatCheck)
{
    EXPECT_EQ(quiven_utils_ipv6_format_check("::1", 3), 1);
    EXPECT_EQ(quiven_utils_ipv6_format_check("10.0.0.1", 8), 0);
    EXPECT_EQ(quiven_utils_ipv6_format_check("a:b", 1), 0);
    EXPECT_EQ(quiven_utils_ipv6_format_check(nullptr, 0), 0);
}

struct recorder {
    std::vector<size_t> requests;
    int fail_at = -1;  // request index that fails
};

int record(void *ctx, unsigned char *out, size_t len)
{
    auto *r = static_cast<recorder *>(ctx);
    if (int(r->requests.size()) == r->fail_at)
        return -0x34;
    r->requests.push_back(len);
    memset(out, 0x5a, len);
    return 0;
}

TEST(Random, RequestsOfAtMost1024Bytes)
{
    std::vector<unsigned char> buf(2500);
    recorder r;
    EXPECT_EQ(quiven_utils_random_fill(record, &r, buf.data(), buf.size()), 0);
    EXPECT_EQ(r.requests, (std::vector<size_t>{1024, 1024, 452}));
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x5a), 2500);

    recorder failing;
    failing.fail_at = 1;
    EXPECT_EQ(quiven_utils_random_fill(record, &failing, buf.data(), buf.size()), -0x34);
    EXPECT_EQ(failing.requests, (std::vector<size_t>{1024}));
    EXPECT_EQ(quiven_utils_random_fill(record, &failing, buf.data(), 0), 0);
}

TEST(Random, Generator)
{
    unsigned char probe;
    if (quiven_utils_data_random_bytes(&probe, 1) != 0) {
        // not seeded yet: refused, nothing written
        unsigned char buf[4] = {1, 2, 3, 4};
        EXPECT_EQ(quiven_utils_data_random_bytes(buf, 4), -0x34);
        EXPECT_EQ(buf[0] + buf[1] + buf[2] + buf[3], 10);
    }
    ASSERT_EQ(quiven_utils_data_random_bytes_init(), 0);
    std::vector<unsigned char> a(3000), b(3000);
    ASSERT_EQ(quiven_utils_data_random_bytes(a.data(), a.size()), 0);
    ASSERT_EQ(quiven_utils_data_random_bytes(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    EXPECT_GT(std::count(a.begin(), a.end(), 0), 0);  // about 12 zeros in 3000 bytes
    EXPECT_LT(std::count(a.begin(), a.end(), 0), 60);
    ASSERT_EQ(quiven_utils_data_random_bytes_init(), 0);  // seeding again is allowed
    EXPECT_EQ(quiven_utils_data_random_bytes(a.data(), 16), 0);
}

// ---- the wrappers: quiven_uri, boundary views, key/value arrays, offsets ----

// The parts of a quiven_uri as texts: "-" unset, "=" for an empty part
// that occurs; every non-empty part owns its bytes, no empty one does.
std::vector<std::string> uri_parts(const quiven_uri *u)
{
    std::vector<std::string> out;
    for (const quiven_xstr *p : {&u->scheme, &u->user, &u->password, &u->host, &u->port, &u->path,
                                 &u->query, &u->fragment}) {
        if (p->data == nullptr) {
            EXPECT_EQ(p->len, 0u);
            out.push_back("-");
            continue;
        }
        EXPECT_EQ(p->flags, p->len > 0 ? QUIVEN_XSTR_OWNED : 0);
        out.push_back(p->len == 0 ? "=" : std::string(p->data, p->len));
    }
    return out;
}

TEST(UriCreate, PartsDecodedAndOwned)
{
    using v = std::vector<std::string>;
    const struct {
        std::string uri;
        v want;  // scheme user password host port path query fragment
        uint8_t flags;
        bool invalid_path;
    } cases[] = {
        {"https://us%65r:p%40ss@h%2Ex:80%380/a/../b?x=1%41#t%6fp",
         {"https", "user", "p@ss", "h.x", "8080", "/b", "x=1%41", "t%6fp"}, 0, false},
        {"http://[::%31]:4%343/p%2e/./q", {"http", "-", "-", "::%31", "4%343", "/p./q", "-", "-"}, 1,
         false},
        {"http://[::1]", {"http", "-", "-", "::1", "-", "-", "-", "-"}, 1, false},
        {"s://@h", {"s", "-", "-", "h", "-", "-", "-", "-"}, 0, false},
        {"s://:pw@h:", {"s", "=", "pw", "h", "=", "-", "-", "-"}, 0, false},
        {"s://u@h", {"s", "u", "-", "h", "-", "-", "-", "-"}, 0, false},
        {"s://h/p?", {"s", "-", "-", "h", "-", "/p", "-", "-"}, 0, false},
        {"s://h/p#", {"s", "-", "-", "h", "-", "/p", "-", "-"}, 0, false},
        {"/../x", {"-", "-", "-", "-", "-", "/", "-", "-"}, 0, true},
        {"s:///a/b", {"s", "-", "-", "a", "-", "/b", "-", "-"}, 0, false},
        {"s:h", {"s", "-", "-", "h", "-", "-", "-", "-"}, 0, false},
        {"host/a//b", {"-", "-", "-", "host", "-", "/a/b", "-", "-"}, 0, false},
        {"", {"-", "-", "-", "-", "-", "-", "-", "-"}, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        LoggedEnv t;
        quiven_uri *u = quiven_utils_uri_create(t.e(), c.uri.data(), c.uri.size());
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(uri_parts(u), c.want);
        EXPECT_EQ(u->flags, c.flags);
        EXPECT_EQ(t.take(), c.invalid_path ? v{"util.misc: invalid uri error"} : v{});
        quiven_utils_uri_destroy(t.e(), u);
    }
    TestEnv t;
    quiven_utils_uri_destroy(t.e(), nullptr);
}

// Whichever allocation fails, the result is null and nothing stays
// allocated (the env's leak check), or the whole URI.
TEST(UriCreate, FailedAllocationsLeaveNothing)
{
    const std::string uri = "https://user:pw@host:8080/a/b/../c?q=1#f";
    for (uint64_t room = 0;; room += 8) {
        SCOPED_TRACE(room);
        LoggedEnv t;
        t.limit(room);
        quiven_uri *u = quiven_utils_uri_create(t.e(), uri.data(), uri.size());
        t.unlimit();
        if (u != nullptr) {
            EXPECT_EQ(uri_parts(u), (std::vector<std::string>{"https", "user", "pw", "host", "8080",
                                                              "/a/c", "q=1", "f"}));
            quiven_utils_uri_destroy(t.e(), u);
            break;
        }
        const std::vector<std::string> said = t.take();
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said[0], "core.mem: memory limit exceeded");
        if (room == 0) {
            ASSERT_EQ(said.size(), 2u);
            EXPECT_EQ(said[1], "util.misc: could not allocate memory");
        }
        ASSERT_LT(room, 2048u);
    }
}

TEST(Utils, BoundaryGetViewsTheText)
{
    const std::string ct = "multipart/form-data; Boundary=\"ab;c\"";
    quiven_str v{99, nullptr};
    ASSERT_TRUE(quiven_utils_boundary_get(ct.data(), ct.size(), &v));
    EXPECT_EQ(std::string(v.data, v.len), "ab;c");
    EXPECT_EQ(v.data, ct.data() + ct.find("ab;c"));
    const std::string empty = "multipart/form-data; boundary=";
    ASSERT_TRUE(quiven_utils_boundary_get(empty.data(), empty.size(), &v));
    EXPECT_EQ(v.len, 0u);
    v = {7, nullptr};
    EXPECT_FALSE(quiven_utils_boundary_get("text/plain", 10, &v));
    EXPECT_EQ(v.len, 7u);  // untouched
}

TEST(Utils, KvPairsIntoViews)
{
    LoggedEnv t;
    char line[] = "a=1 b=\"x y\"";
    quiven_str keys[2], values[2];
    uint32_t n = 0;
    ASSERT_EQ(quiven_split_string_into_kv_pairs_in_place(line, 2, keys, values, &n, t.env.log), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(std::string(keys[0].data, keys[0].len), "a");
    EXPECT_EQ(std::string(values[0].data, values[0].len), "1");
    EXPECT_EQ(std::string(keys[1].data, keys[1].len), "b");
    EXPECT_EQ(std::string(values[1].data, values[1].len), "x y");
    EXPECT_EQ(keys[1].data, line + 4);

    char again[] = "a=1 b=\"x y\"";
    EXPECT_EQ(quiven_split_string_into_kv_pairs_in_place(again, 1, keys, values, &n, t.env.log), 22);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(n, 1u);
    char bad[] = "=1";
    EXPECT_EQ(quiven_split_string_into_kv_pairs_in_place(bad, 2, keys, values, &n, t.env.log), 22);
    EXPECT_EQ(t.take(), (std::vector<std::string>{"util.misc: too many kv pairs in [a]",
                                                  "util.misc: incorrect kv string format: [=1]"}));
}

TEST(Utils, ShmOffsetWrite)
{
    quiven_heap *heap = quiven_heap_create(QUIVEN_HEAP_F_TESTING, nullptr);
    ASSERT_NE(heap, nullptr);
    const int64_t slot = quiven_heap_reserve(heap, 16, nullptr);
    ASSERT_GE(slot, 0);
    int64_t v = 0;
    EXPECT_EQ(quiven_utils_shm_offset_write(slot, reinterpret_cast<void *>(uintptr_t{4096}), heap,
                                            nullptr),
              0);
    ASSERT_TRUE(quiven_heap_load(heap, slot, &v));
    EXPECT_EQ(v, 4096);
    EXPECT_EQ(quiven_utils_shm_offset_write(slot + 8, nullptr, heap, nullptr), 0);
    ASSERT_TRUE(quiven_heap_load(heap, slot + 8, &v));
    EXPECT_EQ(v, -1);
    // a slot outside what was reserved is refused, not written
    EXPECT_EQ(quiven_utils_shm_offset_write(slot + 16, nullptr, heap, nullptr), -1);
    EXPECT_EQ(quiven_utils_shm_offset_write(-8, nullptr, heap, nullptr), -1);
    quiven_heap_unref(heap, nullptr);
}

}  // namespace
