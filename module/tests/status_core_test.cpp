// The status zone's accounting on a zone-sized buffer, and the document
// writers: the split's bump allocation and its full area, the time carry,
// case-insensitive client ids, escaping, measuring equal to printing.
#include "jorvane_status_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the status accounting on a zone built in ordinary memory and reads the results back in two
// ways: straight from the record's counters, and from the JSON printed out of them. Zone lays out
// the record with the split area behind it; add() books one request into the node-wide counters
// and the per-client split, and json() prints what the adds so far have left. The document tests
// at the end need no zone: they fill a document by hand and check its JSON and Prometheus text.
// Each test builds its own zone or document, so none depends on another.
constexpr char kUuid[] = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr char kUuidUpper[] = "0123ABCD-4567-89EF-0123-456789ABCDEF";

// A zone: the record at its start and the split area behind it.
class Zone {
public:
    // The buffer is made of uint64_t so that the record is aligned for its 64-bit counters. The
    // division rounds down, and the extra element makes up for it.
    explicit Zone(size_t area_room)
        : mem_((sizeof(jorvane_status_record_t) + area_room) / sizeof(uint64_t) + 1, 0)
    {
        // The end is counted in bytes and not taken from the vector's rounded-up size, so the free
        // space is exactly area_room. The boundary test needs this to tell 335 from 336.
        auto *end = reinterpret_cast<const unsigned char *>(mem_.data()) + sizeof(jorvane_status_record_t) + area_room;
        jorvane_status_record_init(rec(), end);
    }
    jorvane_status_record_t *rec() { return reinterpret_cast<jorvane_status_record_t *>(mem_.data()); }

    // Books one request as JV_STAT_BACKEND_STORE with no export errors and nothing lost. An app or
    // group of -1 stands for none. A null client leaves the id all zero, which the JSON shows as a
    // null client_id. The id is copied by its own length, so it must fit in JV_CLIENT_ID_SIZE.
    int add(int kind, const char *client, int64_t app, int64_t group = -1, std::string_view name = {},
            ngx_http_jorvane_status_counters_t c = one_request())
    {
        char id[JV_CLIENT_ID_SIZE] = {};
        if (client != nullptr) std::memcpy(id, client, std::strlen(client));
        return jorvane_status_zone_add(rec(), c, JV_STAT_BACKEND_STORE, kind, {id, app, group, name}, 0, 0);
    }

    static ngx_http_jorvane_status_counters_t one_request()
    {
        ngx_http_jorvane_status_counters_t c{};
        c.w[JV_STAT_REQUESTS] = 1;
        c.w[JV_STAT_BYTES_IN] = 10;
        return c;
    }

    std::string json()
    {
        jorvane_status_doc_t d;
        std::memcpy(d.counters, rec()->counters, sizeof d.counters);
        // The split is handed over in place, not copied: it starts at the area_base field itself,
        // and used_bytes counts the area's 56-byte header too. The document is therefore valid
        // only while the zone lives.
        d.split = reinterpret_cast<const unsigned char *>(&rec()->area_base);
        d.split_len = rec()->used_bytes;
        d.split_base = rec()->area_base;
        d.first_client = rec()->first_client;
        d.labels.push_back({kUuid, "a\"b"});
        // A null buffer makes the writer only measure. The second call writes into a string of
        // just that size, so a differing count would mean a write past its end or a tail of zero
        // bytes.
        std::string out(jorvane_status_json(d, nullptr), '\0');
        EXPECT_EQ(jorvane_status_json(d, reinterpret_cast<unsigned char *>(out.data())), out.size());
        return out;
    }

private:
    std::vector<uint64_t> mem_;
};

TEST(StatusZone, RecordHeader)
{
    Zone z(1000);
    jorvane_status_record_t *r = z.rec();
    EXPECT_EQ(r->used_bytes, 56u);
    // 1056 is the 1000 bytes asked for plus the 56-byte header, which lies inside the record. The
    // header counts as used from the start, and so the first free address is 56 past the base.
    EXPECT_EQ(r->area_size, 1056u);
    EXPECT_EQ(r->free_bytes, 1000u);
    EXPECT_EQ(r->next_free, r->area_base + 56);
}

TEST(StatusZone, AreaFullAtItsBoundaries)
{
    // a new client needs more than 335 free bytes; an application more than 143
    struct Row {
        size_t room;
        // The 336 bytes cover a client together with its first application, and a further
        // application takes 144. With 336 + 143 the second one finds 143 bytes left and is
        // refused; with 336 + 144 it fits exactly.
        int first, second_app;
    } rows[] = {{335, -1, -1}, {336, 0, -1}, {336 + 143, 0, -1}, {336 + 144, 0, 0}};
    for (const Row &row : rows) {
        Zone z(row.room);
        EXPECT_EQ(z.add(JV_ACCOUNT_ANALYSIS, kUuid, 1), row.first) << row.room;
        EXPECT_EQ(z.add(JV_ACCOUNT_ANALYSIS, kUuid, 2), row.second_app) << row.room;
        // node-wide counters grow whatever the split does
        EXPECT_EQ(z.rec()->counters[JV_STAT_REQUESTS], 2u);
        // a known client and application keeps being split
        if (row.first == 0) {
            EXPECT_EQ(z.add(JV_ACCOUNT_ANALYSIS, kUuid, 1), 0);
        }
    }
}

TEST(StatusZone, KindsAndTimeCarry)
{
    Zone z(4096);
    ngx_http_jorvane_status_counters_t c = Zone::one_request();
    // Two analysis calls of 0.6 s make 1.2 s, which must be stored as 1 s and 200000000 ns. The
    // other two kinds carry the same time, so the result also shows that theirs is not added.
    c.w[JV_STAT_TIME_NSEC] = 600000000;
    c.w[JV_STAT_SOFTMEMFAULTS] = 1;
    ASSERT_EQ(z.add(JV_ACCOUNT_ANALYSIS, nullptr, -1, -1, {}, c), 0);
    ASSERT_EQ(z.add(JV_ACCOUNT_ANALYSIS, nullptr, -1, -1, {}, c), 0);
    ASSERT_EQ(z.add(JV_ACCOUNT_BYTES, nullptr, -1, -1, {}, c), 0);
    ASSERT_EQ(z.add(JV_ACCOUNT_MEMORY, nullptr, -1, -1, {}, c), 0);
    const uint64_t *w = z.rec()->counters;
    EXPECT_EQ(w[JV_STAT_TIME_SEC], 1u);
    EXPECT_EQ(w[JV_STAT_TIME_NSEC], 200000000u);
    EXPECT_EQ(w[JV_STAT_REQUESTS], 2u);  // kind 2 and 0 add no request count
    EXPECT_EQ(w[JV_STAT_BYTES_IN], 10u); // only kind 2 adds bytes
    EXPECT_EQ(w[JV_STAT_SOFTMEMFAULTS], 3u);
    const std::string doc = z.json();
    EXPECT_NE(doc.find("\"time_detect\":1,"), std::string::npos);
    EXPECT_NE(doc.find("{\"client_id\":null,\"requests\":2,"), std::string::npos) << doc;
}

TEST(StatusZone, ExportCountsByBackend)
{
    Zone z(4096);
    char id[JV_CLIENT_ID_SIZE] = {};
    // Both backends report into one zone. The error argument is ten times the backend's number, so
    // 10 and 20 show which counter each one reached, while the lost messages share one counter: 3
    // + 3 = 6.
    for (unsigned backend : {JV_STAT_BACKEND_STORE, JV_STAT_BACKEND_API})
        ASSERT_EQ(jorvane_status_zone_add(z.rec(), Zone::one_request(), backend, JV_ACCOUNT_ANALYSIS,
                                          {id, -1, -1, {}}, backend * 10, 3),
                  0);
    EXPECT_EQ(z.rec()->counters[JV_STAT_TNT_ERRORS], 10u);
    EXPECT_EQ(z.rec()->counters[JV_STAT_API_ERRORS], 20u);
    EXPECT_EQ(z.rec()->counters[JV_STAT_REQUESTS_LOST], 6u);
}

TEST(StatusZone, ClientsGroupsAndEscaping)
{
    Zone z(8192);
    // Holds one character for each escaping case: quote, backslash, slash, a control character
    // without a short form, and newline.
    const std::string group = std::string("q\"b\\s/\x01\n", 8);
    ASSERT_EQ(z.add(JV_ACCOUNT_ANALYSIS, kUuid, 5, 1, group), 0);
    // Same client, application and group in upper case. The group then has 2 requests, and the
    // client 3 once the call for application 6 is added.
    ASSERT_EQ(z.add(JV_ACCOUNT_ANALYSIS, kUuidUpper, 5, 1, group), 0);
    ASSERT_EQ(z.add(JV_ACCOUNT_ANALYSIS, kUuid, 6), 0);
    ASSERT_EQ(z.add(JV_ACCOUNT_ANALYSIS, nullptr, -1), 0);
    const std::string doc = z.json();
    // one record for both spellings, the id of the last request kept
    EXPECT_NE(doc.find("{\"client_id\":\"0123abcd-4567-89ef-0123-456789abcdef\",\"requests\":3,"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("\"groups\":[{\"group\":\"q\\\"b\\\\s\\/\\u0001\\n\",\"requests\":2,"), std::string::npos)
        << doc;
    EXPECT_NE(doc.find(",\"client_label\":\"a\\\"b\"}"), std::string::npos);
    EXPECT_NE(doc.find("\"app_id\":-1,"), std::string::npos);
    // The label belongs to the uuid client, so none may appear from the null client onwards.
    EXPECT_EQ(doc.find("client_label", doc.find("null")), std::string::npos);
}

TEST(StatusDocument, Snapshot)
{
    jorvane_status_doc_t d;
    d.counters[JV_STAT_REQUESTS] = 7;
    d.inst_success = 2;
    d.inst_failed = 1;
    d.stalled.push_back({123, 9});
    d.ts_files.push_back({4, 100, 1700000000, "/r/a\"b"});
    d.ts_sec = 5;
    // 42 microseconds must print as .000042; without the zero padding the timestamp would read
    // 5.42.
    d.ts_usec = 42;
    d.compatibility = -1;
    std::string out(jorvane_status_json(d, nullptr), '\0');
    jorvane_status_json(d, reinterpret_cast<unsigned char *>(out.data()));
    EXPECT_EQ(out,
              "{ \"requests\":7,\"streams\":0,\"messages\":0,\"attacks\":0,\"blocked\":0,\"blocked_by_acl\":0,"
              "\"blocked_by_kessrin\":0,\"acl_allow_list\":0,\"bytes_in\":0,\"bytes_out\":0,\"bytes_blocked_in\":0,"
              "\"bytes_blocked_out\":0,\"bytes_blocked_by_acl_in\":0,\"bytes_blocked_by_acl_out\":0,"
              "\"tnt_errors\":0,\"api_errors\":0,\"requests_lost\":0,\"overlimits_time\":0,\"segfaults\":0,"
              "\"memfaults\":0,\"softmemfaults\":0,\"quiven_errors\":0,\"time_detect\":0,\"db_id\":0,\"lom_id\":0,"
              "\"custom_ruleset_id\":0,\"custom_ruleset_ver\":0,\"db_apply_time\":0,\"lom_apply_time\":0,"
              "\"custom_ruleset_apply_time\":0,"
              "\"quiven_instances\": { \"total\":3,\"success\":2,\"fallback\":0,\"failed\":1 },"
              "\"stalled_workers_count\":1,\"stalled_workers\":[{\"pid\":123,\"time\":9}],"
              "\"ts_files\":[{\"id\":4,\"size\":100,\"mod_time\":1700000000,\"fname\":\"\\/r\\/a\\\"b\"}],"
              "\"db_files\":[],\"startid\":0,\"compatibility\":-1,\"config_revision\":0,"
              "\"rate_limit\": {\"shm_zone_size\":0,\"buckets_count\":0,\"entries\":0,\"delayed\":0,"
              "\"exceeded\":0,\"expired\":0,\"removed\":0,\"no_free_nodes\":0},"
              "\"timestamp\":5.000042,\"split\":{\"clients\":[]} }\n");
}

TEST(StatusDocument, PrometheusStalledSamples)
{
    jorvane_status_doc_t d;
    d.stalled.push_back({77, 6});
    std::string out(jorvane_status_prometheus(d, nullptr), '\0');
    ASSERT_EQ(jorvane_status_prometheus(d, reinterpret_cast<unsigned char *>(out.data())), out.size());
    EXPECT_NE(out.find("# TYPE jorvane_stalled_worker_time_seconds gauge\n"
                       "jorvane_stalled_worker_time_seconds{pid=\"77\"} 6\n"),
              std::string::npos);
    // The per-client split is part of the JSON document but not of the Prometheus text.
    EXPECT_EQ(out.find("split"), std::string::npos);
}

}  // namespace
