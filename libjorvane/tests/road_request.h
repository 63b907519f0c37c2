// Test support: one request fed to a flow the way the web-server module
// feeds it, through the exported calls: the request line's method, the URI,
// path and query parts, the headers (Content-Type of a form when there is a
// body), one run, the body in pieces with a run after each, the
// finalisation, a last run and the commit.
#ifndef JV_TESTS_ROAD_REQUEST_H
#define JV_TESTS_ROAD_REQUEST_H

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "main/quiven_flow_int.h"
#include "quiven_marsh.h"

struct RoadRequest {
    std::string query;  // without the "?"
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};  // a form body
    size_t piece = 0;   // body piece size; 0: the whole body at once
    std::string path = "/";
    std::string method{};  // empty: not set
    std::string content_type = "application/x-www-form-urlencoded";  // sent with a body
};

// Feeds `r` into a new request of `flow` and commits it; every run's
// result goes to `on_run`.  The request, or null when it cannot be made.
inline quiven_http_req *road_feed(quiven_flow *flow, const RoadRequest &r,
                                  const std::function<void(int)> &on_run)
{
    quiven_http_req *req = quiven_http_req_alloc(flow);
    if (req == nullptr)
        return nullptr;
    auto part = [&](uint32_t p, const std::string &text) {
        quiven_entry *e = quiven_http_entry_prepare(req, p);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(quiven_entry_buf_add(flow, e, text.data(), text.size(),
                                       QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST),
                  QUIVEN_RC_OK);
        quiven_flow_mark_pending_entry(flow, e);
    };
    if (!r.method.empty()) {
        EXPECT_EQ(quiven_http_req_method_set(req, r.method.data(), r.method.size(), 1), QUIVEN_RC_OK);
    }
    part(QUIVEN_PART_URI, r.query.empty() ? r.path : r.path + "?" + r.query);
    part(QUIVEN_PART_PATH, r.path);
    if (!r.query.empty())
        part(QUIVEN_PART_QUERY, r.query);
    auto hs = r.headers;
    if (!r.body.empty())
        hs.emplace_back("Content-Type", r.content_type);
    for (size_t i = 0; i < hs.size(); i++) {
        quiven_str n{hs[i].first.size(), hs[i].first.data()}, v{hs[i].second.size(), hs[i].second.data()};
        EXPECT_EQ(quiven_http_add_pending_header(req, &n, &v, i + 1 == hs.size() ? 1 : 0), QUIVEN_RC_OK);
    }
    on_run(quiven_flow_run(flow));
    if (!r.body.empty()) {
        quiven_entry *b = quiven_http_entry_prepare(req, QUIVEN_PART_BODY);
        const size_t step = r.piece == 0 ? r.body.size() : r.piece;
        for (size_t off = 0; off < r.body.size(); off += step) {
            const size_t n = std::min(step, r.body.size() - off);
            const bool last = off + n == r.body.size();
            EXPECT_EQ(quiven_entry_buf_add(flow, b, r.body.data() + off, n,
                                           QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0)),
                      QUIVEN_RC_OK);
            on_run(quiven_flow_do(flow, b));
        }
    }
    EXPECT_EQ(quiven_http_req_finalize(req), QUIVEN_RC_OK);
    on_run(quiven_flow_do(flow, quiven_http_req_entry(req)));
    EXPECT_EQ(quiven_http_req_commit(req, quiven_http_req_entry(req)), QUIVEN_RC_OK);
    return req;
}

// A request stream with the values of the two elapsed-time tags (doubles)
// zeroed: with the start and CPU times written as 0, the only bytes in which
// two runs of a request may differ.
inline std::string without_times(std::string stream)
{
    for (const std::string key : {"elapsed_time_cpu", "elapsed_time_mono"}) {
        const size_t at = stream.find(key);
        const size_t value = at + key.size();
        if (at != std::string::npos && value + 9 <= stream.size() &&
            static_cast<unsigned char>(stream[value]) == 0xcb)
            std::fill_n(stream.begin() + static_cast<std::ptrdiff_t>(value) + 1, 8, '\0');
    }
    return stream;
}

// The request stream of `req` into `out`; false when it cannot be written.
inline bool request_stream(quiven_http_req *req, std::string *out)
{
    quiven_obj_stream *s = quiven_http_req_to_stream(req);
    if (s == nullptr)
        return false;
    size_t len = 0;
    const char *bytes = quiven_obj_stream_data(s, &len);
    out->assign(bytes, len);
    quiven_obj_stream_destroy(s);
    return true;
}

#endif  // JV_TESTS_ROAD_REQUEST_H
