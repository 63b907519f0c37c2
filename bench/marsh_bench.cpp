// The cost of serializing one analysed request into the request stream:
// the URI parts and twenty headers (repeated and bracketed names among
// them), with and without a 64 KiB body that carries an attack group and
// is cut to the windows around its matches by a value-size limit (the
// request is built once; each iteration serializes it and frees the
// stream); and the whole road of a request through a handle with the
// urlenc, percent and cookie parsers (feed, runs, finalise, commit, free),
// without and with serializing it.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/quiven_conf.h"
#include "main/quiven_flow_int.h"
#include "marsh/quiven_marsh_int.h"

namespace {

// The configuration is released as soon as the handle has been made from it. The default mask
// names none, and BM_WholeRoad passes its own list of parsers.
quiven_handle *bench_handle(jlog *log, const char *mask = "modules_mask = [\"none\"];")
{
    quiven_conf *conf = quiven_conf_alloc(nullptr);
    config_read_string(quiven_conf_obj(conf), mask);
    quiven_handle *h = quiven_handle_alloc(conf, 0, log);
    quiven_conf_free(conf);
    return h;
}

// Has static lifetime because the matches in bench_request keep its address.
const quiven_stamp_rec kStamp{12, QUIVEN_ATTACK_SQLI};

// Builds a finished request whose flow the caller has to free; body adds the 64 KiB part with its
// matches and attack.
quiven_flow *bench_request(quiven_handle *h, jlog *log, bool body)
{
    quiven_flow *f = quiven_flow_alloc(h, 0, log);
    quiven_http_req *q = quiven_http_req_alloc(f);
    static const std::string uri = "/api/v1/items?id=42&name=test";
    // Parts 0, 1 and 2 all get the same URI text.
    for (uint32_t p = 0; p < 3; p++)
        quiven_entry_buf_add(f, quiven_http_entry_prepare(q, p), uri.data(), uri.size(),
                             QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST);
    for (int i = 0; i < 20; i++) {
        // The test for 5 comes first: 0, 5, 10 and 15 give X-Forwarded-For, 7 and 14 give p[a][],
        // and the other fourteen get a name of their own.
        std::string name = i % 5 == 0 ? "X-Forwarded-For" : i % 7 == 0 ? "p[a][]" : "Header-" + std::to_string(i);
        std::string value(40, static_cast<char>('a' + i));
        quiven_str n{name.size(), name.data()};
        quiven_str v{value.size(), value.data()};
        // The last argument is true only for the final header, number 19.
        quiven_http_add_pending_header(q, &n, &v, i == 19);
    }
    if (body) {
        quiven_entry *b = quiven_http_entry_prepare(q, QUIVEN_PART_BODY);
        std::string text(65536, 'x');
        // The text is a local of this block, so the entry is told to copy it.
        quiven_entry_buf_add(f, b, text.data(), text.size(),
                             QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST);
        // Taken from the flow's own memory environment, as the array stays attached to the body
        // entry after this function returns.
        auto *m = static_cast<quiven_stamp_match *>(
            quiven_mem_calloc(&f->env, 4, sizeof(quiven_stamp_match)));
        // The matches are placed at 1000, 16000, 31000 and 46000, far enough apart in the 65,536
        // bytes for separate windows.
        for (uint32_t i = 0; i < 4; i++)
            m[i] = {&kStamp, 1000 + i * 15000u, 12};
        b->metrics.stamps = m;
        b->metrics.stamp_count = 4;
        quiven_gattack_item it{};
        // The attack carries the same id as the stamp that the four matches point to.
        it.id = kStamp.id;
        quiven_gattack_entry_add_attack(f, b, &it, QUIVEN_ATTACK_SQLI, false, QUIVEN_GA_STAMP);
        // The flag is set by hand and the value 4096 is written straight into the storage of
        // active_set; BM_RequestToStream takes the flag back before it frees the flow.
        f->mode |= QUIVEN_FM_ACTIVE_SET;
        *reinterpret_cast<int64_t *>(f->active_set) = 4096;
    }
    quiven_http_req_finalize_ext(q);
    return f;
}

void BM_RequestToStream(benchmark::State &state)
{
    jlog *log = jlog_create();
    quiven_handle *h = bench_handle(log);
    quiven_flow *f = bench_request(h, log, state.range(0) != 0);
    size_t bytes = 0;
    for (auto _ : state) {
        quiven_obj_stream *s = quiven_http_req_to_stream(f->req);
        size_t len = 0;
        benchmark::DoNotOptimize(quiven_obj_stream_data(s, &len));
        // The request does not change between iterations, so the length from the last one stands
        // for all of them.
        bytes = len;
        quiven_obj_stream_destroy(s);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["record_bytes"] = static_cast<double>(bytes);
    // Undoes what bench_request did by hand, so the flow is not freed with the flag still set over
    // a plain number. Without a body the flag was not set there and this clears nothing.
    f->mode &= static_cast<uint8_t>(~QUIVEN_FM_ACTIVE_SET);
    // Released in reverse order of creation: the flow, the handle it came from, then the log.
    quiven_flow_free(f);
    quiven_handle_unref(h, log);
    jlog_unref(log);
}
BENCHMARK(BM_RequestToStream)->ArgName("body")->Arg(0)->Arg(1);

void BM_WholeRoad(benchmark::State &state)
{
    jlog *log = jlog_create();
    quiven_handle *h = bench_handle(log, "modules_mask = [\"urlenc\", \"percent\", \"cookie\"];");
    const bool serialize = state.range(0) != 0;
    static const std::string uri = "/api/v1/items?id=42&name=te%20st&q=select";
    static const std::string query = "id=42&name=te%20st&q=select";
    // Built once ahead of the loop so that making the strings is not timed. Header 3 is the
    // cookie, which gives the cookie parser something to read.
    std::vector<std::pair<std::string, std::string>> headers;
    for (int i = 0; i < 20; i++)
        headers.emplace_back(i == 3 ? "Cookie" : i % 5 == 0 ? "X-Forwarded-For" : "Header-" + std::to_string(i),
                             i == 3 ? "sid=abc; theme=dark" : std::string(40, static_cast<char>('a' + i)));
    size_t bytes = 0;
    for (auto _ : state) {
        quiven_flow *f = quiven_flow_alloc(h, 0, log);
        quiven_http_req *q = quiven_http_req_alloc(f);
        quiven_http_req_method_set(q, "GET", 3, 0);
        for (auto [p, text] : {std::pair<uint32_t, const std::string *>{QUIVEN_PART_URI, &uri},
                               {QUIVEN_PART_QUERY, &query}}) {
            quiven_entry *e = quiven_http_entry_prepare(q, p);
            quiven_entry_buf_add(f, e, text->data(), text->size(),
                                 QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST);
            // Marks the entry as waiting, so that the run below picks it up.
            quiven_flow_mark_pending_entry(f, e);
        }
        for (size_t i = 0; i < headers.size(); i++) {
            quiven_str n{headers[i].first.size(), headers[i].first.data()};
            quiven_str v{headers[i].second.size(), headers[i].second.data()};
            quiven_http_add_pending_header(q, &n, &v, i + 1 == headers.size());
        }
        // The order matters: the run works through the pending entries first, then the request is
        // finalised, its own entry is processed and committed, and only then is it serialized.
        quiven_flow_run(f);
        quiven_http_req_finalize(q);
        quiven_flow_do(f, quiven_http_req_entry(q));
        quiven_http_req_commit(q, quiven_http_req_entry(q));
        if (serialize) {
            quiven_obj_stream *s = quiven_http_req_to_stream(q);
            size_t len = 0;
            benchmark::DoNotOptimize(quiven_obj_stream_data(s, &len));
            bytes = len;
            quiven_obj_stream_destroy(s);
        }
        // Freed inside the loop, so the cost of releasing a whole flow is part of each iteration.
        quiven_flow_free(f);
    }
    state.SetItemsProcessed(state.iterations());
    // Stays 0 in the variant that does not serialize.
    state.counters["record_bytes"] = static_cast<double>(bytes);
    quiven_handle_unref(h, log);
    jlog_unref(log);
}
BENCHMARK(BM_WholeRoad)->ArgName("serialize")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
