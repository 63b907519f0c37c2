// The steps of one request's road shared by the whole-road benchmarks: a
// part's entry filled and queued, a pending header, and the finalisation,
// last run, commit and release of the flow.
#ifndef JV_BENCH_ROAD_BENCH_H
#define JV_BENCH_ROAD_BENCH_H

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

#endif  // JV_BENCH_ROAD_BENCH_H
