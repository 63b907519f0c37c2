// The whole road of one request through the engine with the URL-encoded
// and percent parsers and no detectors: allocate the flow and its request,
// add the URI parts and a 10-field query (GET) or a 10 KB form body in
// 1 KB chunks with a run after each (POST), finalise, run, commit, free.
// Reports requests per second and the time per request.

#include <benchmark/benchmark.h>

#include <string>

#include "core/quiven_conf.h"
#include "main/quiven_flow_int.h"
#include "road_bench.h"

namespace {

quiven_handle *bench_handle(jlog *log)
{
    quiven_conf *conf = quiven_conf_alloc(nullptr);
    config_read_string(quiven_conf_obj(conf), "modules_mask = [\"urlenc\", \"percent\"];");
    quiven_handle *h = quiven_handle_alloc(conf, 0, log);
    quiven_conf_free(conf);
    return h;
}

void BM_RequestGet10Fields(benchmark::State &state)
{
    jlog *log = jlog_create();
    quiven_handle *h = bench_handle(log);
    const std::string query = ten_field_query();
    const std::string path = "/api/v1/items";
    for (auto _ : state)
        get_request(h, log, path, query);
    state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
    quiven_handle_unref(h, log);
    jlog_unref(log);
}
BENCHMARK(BM_RequestGet10Fields);

void BM_RequestPostForm10K(benchmark::State &state)
{
    jlog *log = jlog_create();
    quiven_handle *h = bench_handle(log);
    const std::string body = ten_kb_form();
    const size_t chunk = 1024;
    for (auto _ : state)
        post_request(h, log, "application/x-www-form-urlencoded", body, chunk);
    state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    quiven_handle_unref(h, log);
    jlog_unref(log);
}
BENCHMARK(BM_RequestPostForm10K);

}  // namespace

BENCHMARK_MAIN();
