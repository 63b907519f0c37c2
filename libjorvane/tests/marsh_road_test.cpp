// The whole road of one request into the request stream: a flow on a
// handle with the urlenc, percent and cookie parsers, the request's parts
// and headers fed through the exported calls, runs, finalising, the commit,
// then quiven_http_req_to_stream, whose record msgpuck's reader checks.
// A test detector stands for the detection binding: it flags every
// complete value "evil" with a SQL injection.

#include <gtest/gtest.h>
#include <msgpuck.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "body_pieces.h"
#include "main/quiven_run_hooks.h"
#include "marsh/quiven_marsh_int.h"
#include "parser_run.h"

int quiven_ld_entry_attacks_add(quiven_entry *entry, quiven_flow *flow)
{
    std::string text;
    for (const quiven_buf_chunk *c = entry->data.first; c != nullptr; c = c->next)
        text.append(c->data, c->len);
    if (!quiven_entry_finished(entry) || text != "evil" || entry->attacks.length != 0)
        return QUIVEN_RC_OK;
    quiven_gattack_item item{};
    item.id = 77;
    return quiven_gattack_entry_add_attack(flow, entry, &item, QUIVEN_ATTACK_SQLI, false,
                                           QUIVEN_GA_DPAIR);
}

namespace {

// Skips one value; false when the bytes end first.
bool skip(const char **p, const char *end)
{
    const char *q = *p;
    if (mp_check(&q, end) != 0)
        return false;
    *p = q;
    return true;
}

// The string at *p (advanced), or "" for anything else.
std::string str_at(const char **p)
{
    if (mp_typeof(**p) != MP_STR) {
        mp_next(p);
        return {};
    }
    uint32_t len;
    const char *s = mp_decode_str(p, &len);
    return std::string(s, len);
}

// Moves *p to the value under a string key of the map at *p; false when
// the key is absent (*p is then past the map).
bool map_find(const char **p, const std::string &key)
{
    uint32_t n = mp_decode_map(p);
    for (uint32_t i = 0; i < n; i++) {
        if (str_at(p) == key)
            return true;
        mp_next(p);
    }
    return false;
}

class RoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle_ = jv_test::parser_handle_open({"urlenc", "percent", "cookie"}, log_);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override
    {
        quiven_handle_unref(handle_, log_);
        jlog_unref(log_);
    }

    // Feeds, runs, finalises and commits one request; returns the record.
    std::string road(quiven_flow *flow)
    {
        quiven_http_req *req = quiven_http_req_alloc(flow);
        auto run = [&](int r) {
            while (r == QUIVEN_RC_SLICE) {
                quiven_flow_timeslice_start(flow);
                r = quiven_flow_run(flow);
            }
            EXPECT_NE(r, QUIVEN_RC_FAIL);
        };
        auto part = [&](uint32_t p, const std::string &text) {
            quiven_entry *e = quiven_http_entry_prepare(req, p);
            EXPECT_EQ(quiven_entry_buf_add(flow, e, text.data(), text.size(),
                                           QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST),
                      QUIVEN_RC_OK);
            quiven_flow_mark_pending_entry(flow, e);
        };
        quiven_http_req_method_set(req, "GET", 3, 1);
        quiven_http_req_srv_proto_set(req, "HTTP/1.1", 8, 1);
        part(QUIVEN_PART_URI, "/a/b?id=1&q=evil");
        part(QUIVEN_PART_QUERY, "id=1&q=evil");
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"Host", "example.test"}, {"X-A", "1"}, {"X-A", "2"}, {"Cookie", "s=1"}};
        for (size_t i = 0; i < headers.size(); i++) {
            quiven_str n{headers[i].first.size(), const_cast<char *>(headers[i].first.data())};
            quiven_str v{headers[i].second.size(), const_cast<char *>(headers[i].second.data())};
            EXPECT_GE(quiven_http_add_pending_header(req, &n, &v, i + 1 == headers.size()),
                      QUIVEN_RC_ATTACK);
        }
        run(quiven_flow_run(flow));
        EXPECT_EQ(quiven_http_req_finalize(req), QUIVEN_RC_OK);
        run(quiven_flow_do(flow, quiven_http_req_entry(req)));
        EXPECT_EQ(quiven_http_req_commit(req, quiven_http_req_entry(req)), QUIVEN_RC_OK);
        quiven_obj_stream *s = quiven_http_req_to_stream(req);
        EXPECT_NE(s, nullptr);
        if (s == nullptr)
            return {};
        size_t len = 0;
        const char *bytes = quiven_obj_stream_data(s, &len);
        std::string out(bytes, len);
        quiven_obj_stream_destroy(s);
        return out;
    }

    jlog *log_ = jlog_create();
    quiven_handle *handle_ = nullptr;
};

TEST_F(RoadTest, CommittedRequestSerializesWithItsAttack)
{
    quiven_flow *flow = quiven_flow_alloc(handle_, 0, log_);
    ASSERT_NE(flow, nullptr);
    std::string b = road(flow);
    quiven_flow_free(flow);
    ASSERT_FALSE(b.empty());
    const char *p = b.data();
    const char *end = p + b.size();
    {
        const char *q = p;
        ASSERT_EQ(mp_check(&q, end), 0);
        ASSERT_EQ(q, end) << "the buffer holds exactly the record";
    }
    ASSERT_EQ(std::string(p, 9), std::string("\xdc\x00\x27\xce" "PREQ" "\x11", 9));
    ASSERT_EQ(mp_decode_array(&p), 39u);
    std::vector<const char *> el(39);
    for (int i = 0; i < 39; i++) {
        el[i] = p;
        ASSERT_TRUE(skip(&p, end)) << "element " << i;
    }
    EXPECT_EQ(p, end);
    for (int i : {9, 12, 13, 15, 16, 30, 31, 32})
        EXPECT_EQ(static_cast<uint8_t>(*el[i]), 0xcf) << "element " << i << " is uint64";
    const char *m = el[10];
    EXPECT_EQ(str_at(&m), "GET");
    m = el[4];
    EXPECT_EQ(str_at(&m), "HTTP/1.1");

    // Element 22: the header sent twice holds the members 4 (array) and 5
    // (pollution).
    const char *h = el[22];
    ASSERT_EQ(mp_typeof(*h), MP_MAP);
    ASSERT_TRUE(map_find(&h, "X-A"));
    ASSERT_EQ(mp_decode_array(&h), 2u);  // entry pair
    mp_next(&h);                          // name data
    ASSERT_EQ(mp_decode_array(&h), 10u);  // the holder
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(mp_typeof(*h), MP_NIL);
        mp_next(&h);
    }
    mp_next(&h);  // empty regexp array
    ASSERT_EQ(mp_decode_map(&h), 2u);
    EXPECT_EQ(mp_decode_uint(&h), 4u);
    EXPECT_EQ(mp_decode_array(&h), 2u);
    mp_next(&h);
    mp_next(&h);
    EXPECT_EQ(mp_decode_uint(&h), 5u);

    // Element 23: the query arguments, "q" holding the attack.
    const char *g = el[23];
    ASSERT_TRUE(map_find(&g, "q"));

    // Element 29: one group of SQL injections whose entry's point is
    // [get, 'q'] by stream numbers (35), not point-type numbers (45).
    const char *ga = el[29];
    ASSERT_EQ(mp_decode_array(&ga), 1u);
    ASSERT_EQ(mp_decode_array(&ga), 3u);
    EXPECT_EQ(mp_decode_uint(&ga), uint64_t{QUIVEN_ATTACK_SQLI});
    EXPECT_EQ(mp_decode_uint(&ga), 0u);
    ASSERT_GE(mp_decode_array(&ga), 1u);
    ASSERT_EQ(mp_decode_array(&ga), 9u);
    ASSERT_EQ(mp_decode_array(&ga), 1u);  // the point
    ASSERT_EQ(mp_decode_array(&ga), 3u);
    EXPECT_EQ(mp_decode_uint(&ga), 35u);
    EXPECT_EQ(str_at(&ga), "q");
    EXPECT_FALSE(mp_decode_bool(&ga));
    const char *mask = el[31];
    EXPECT_EQ(mp_decode_uint(&mask), UINT64_C(1) << QUIVEN_ATTACK_SQLI);
}

TEST_F(RoadTest, AttackListStringOfACommittedFlow)
{
    quiven_flow *flow = quiven_flow_alloc(handle_, 0, log_);
    ASSERT_NE(flow, nullptr);
    ASSERT_FALSE(road(flow).empty());
    quiven_str points{}, stamps{};
    ASSERT_EQ(quiven_get_attack_list_string(flow, &points, &stamps, 256), QUIVEN_RC_OK);
    EXPECT_EQ(std::string(points.data, points.len), "[get, 'q']");
    EXPECT_EQ(stamps.len, 0u);
    std::free(points.data);
    std::free(stamps.data);
    quiven_flow_free(flow);
}

// The flags (entry data field 5) of every entry whose value is the string
// `value`, anywhere in the record at *p (advanced past it).
void flags_of_value(const char **p, const std::string &value, std::vector<uint64_t> *out)
{
    switch (mp_typeof(**p)) {
    case MP_ARRAY: {
        const uint32_t n = mp_decode_array(p);
        const char *first = *p;
        const bool match = n == 10 && mp_typeof(*first) == MP_STR && str_at(&first) == value;
        for (uint32_t i = 0; i < n; i++) {
            if (match && i == 5 && mp_typeof(**p) == MP_UINT) {
                const char *f = *p;
                out->push_back(mp_decode_uint(&f));
            }
            flags_of_value(p, value, out);
        }
        return;
    }
    case MP_MAP: {
        const uint32_t n = mp_decode_map(p);
        for (uint32_t i = 0; i < 2 * n; i++)
            flags_of_value(p, value, out);
        return;
    }
    default:
        mp_next(p);
    }
}

// An XML body cut anywhere: the element's text is exported as complete
// data (bit 2 of the flags clear), as every other finished value is.
TEST(XmlRoad, ElementTextIsExportedAsEnded)
{
    jlog *log = jlog_create();
    quiven_handle *handle = jv_test::parser_handle_open({"xml"}, log);
    ASSERT_NE(handle, nullptr);
    const std::string body = "<a>v</a>";
    for (size_t piece = 1; piece <= body.size(); piece++) {
        SCOPED_TRACE(piece);
        quiven_flow *flow = quiven_flow_alloc(handle, 0, log);
        ASSERT_NE(flow, nullptr);
        quiven_http_req *req = quiven_http_req_alloc(flow);
        ASSERT_NE(req, nullptr);
        quiven_http_req_method_set(req, "POST", 4, 1);
        quiven_entry *uri = quiven_http_entry_prepare(req, QUIVEN_PART_URI);
        EXPECT_EQ(quiven_entry_buf_add(flow, uri, "/x", 2, QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST),
                  QUIVEN_RC_OK);
        quiven_flow_mark_pending_entry(flow, uri);
        quiven_str n{12, const_cast<char *>("Content-Type")}, v{15, const_cast<char *>("application/xml")};
        EXPECT_EQ(quiven_http_add_pending_header(req, &n, &v, 1), QUIVEN_RC_OK);
        EXPECT_NE(quiven_flow_run(flow), QUIVEN_RC_FAIL);
        body_in_pieces(flow, req, body, piece);
        EXPECT_EQ(quiven_http_req_finalize(req), QUIVEN_RC_OK);
        EXPECT_NE(quiven_flow_do(flow, quiven_http_req_entry(req)), QUIVEN_RC_FAIL);
        EXPECT_EQ(quiven_http_req_commit(req, quiven_http_req_entry(req)), QUIVEN_RC_OK);
        quiven_obj_stream *s = quiven_http_req_to_stream(req);
        ASSERT_NE(s, nullptr);
        size_t len = 0;
        const char *p = quiven_obj_stream_data(s, &len);
        std::vector<uint64_t> flags;
        flags_of_value(&p, "v", &flags);
        EXPECT_EQ(flags, std::vector<uint64_t>{1}) << "bit 0 only: analysed, not experimental, ended";
        quiven_obj_stream_destroy(s);
        quiven_flow_free(flow);
    }
    quiven_handle_unref(handle, log);
    jlog_unref(log);
}

}  // namespace
