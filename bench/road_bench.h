// The steps of one request's road shared by the whole-road benchmarks: a
// part's entry filled and queued, a pending header, and the finalisation,
// last run, commit and release of the flow; and the GET of the
// benchmarks.
#ifndef JV_BENCH_ROAD_BENCH_H
#define JV_BENCH_ROAD_BENCH_H

#include <algorithm>
#include <string>

#include "main/quiven_flow_int.h"

inline void part_add(quiven_flow *f, quiven_http_req *q, uint32_t part, const std::string &text)
{
    quiven_entry *e = quiven_http_entry_prepare(q, part);
    quiven_entry_buf_add(f, e, text.data(), text.size(), QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST);
    quiven_flow_mark_pending_entry(f, e);
}

inline void header_add(quiven_http_req *q, const char *name, const std::string &value, bool last)
{
    quiven_str n{std::char_traits<char>::length(name), const_cast<char *>(name)};
    quiven_str v{value.size(), const_cast<char *>(value.data())};
    quiven_http_add_pending_header(q, &n, &v, last);
}

inline void finish(quiven_flow *f, quiven_http_req *q)
{
    quiven_http_req_finalize(q);
    quiven_flow_do(f, quiven_http_req_entry(q));
    quiven_http_req_commit(q, quiven_http_req_entry(q));
    quiven_flow_free(f);
}

// The 10-field query of the GET benchmarks.
inline std::string ten_field_query()
{
    std::string query;
    for (int i = 0; i < 10; i++)
        query += (i ? "&" : "") + std::string("field") + std::to_string(i) + "=value%20" +
                 std::to_string(i * 7919);
    return query;
}

// One GET of `path` with `query` and two headers, start to end.
inline void get_request(quiven_handle *h, jlog *log, const std::string &path, const std::string &query)
{
    quiven_flow *f = quiven_flow_alloc(h, 0, log);
    quiven_http_req *q = quiven_http_req_alloc(f);
    part_add(f, q, QUIVEN_PART_URI, path + "?" + query);
    part_add(f, q, QUIVEN_PART_PATH, path);
    part_add(f, q, QUIVEN_PART_QUERY, query);
    header_add(q, "Host", "bench.test", false);
    header_add(q, "User-Agent", "bench/1.0", true);
    quiven_flow_run(f);
    finish(f, q);
}

// The 10 KB form body of the POST benchmarks.
inline std::string ten_kb_form()
{
    std::string body;
    for (int i = 0; body.size() < 10240; i++)
        body += (i ? "&" : "") + std::string("k") + std::to_string(i) + "=" + std::string(40, 'a' + i % 26);
    body.resize(10240);
    return body;
}

// One POST of `body` (Content-Type `type`) in `chunk`-byte pieces with a
// run after each, start to end.
inline void post_request(quiven_handle *h, jlog *log, const char *type, const std::string &body,
                         size_t chunk)
{
    quiven_flow *f = quiven_flow_alloc(h, 0, log);
    quiven_http_req *q = quiven_http_req_alloc(f);
    part_add(f, q, QUIVEN_PART_URI, "/submit");
    part_add(f, q, QUIVEN_PART_PATH, "/submit");
    header_add(q, "Host", "bench.test", false);
    header_add(q, "Content-Type", type, true);
    quiven_flow_run(f);
    quiven_entry *b = quiven_http_entry_prepare(q, QUIVEN_PART_BODY);
    for (size_t off = 0; off < body.size(); off += chunk) {
        bool last = off + chunk >= body.size();
        quiven_entry_buf_add(f, b, body.data() + off, std::min(chunk, body.size() - off),
                             QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0));
        quiven_flow_do(f, b);
    }
    finish(f, q);
}

#endif  // JV_BENCH_ROAD_BENCH_H
