// Throughput of the JSON parser on a 10 KB API body of about 600 leaves (40
// records of 15 members: numbers, short strings, literals, a nested array),
// given whole or in 1 KB chunks with a run after each, the way a body
// arrives from the web server.  Each iteration is one flow: the parser on a
// fresh entry, the pieces, the runs (every leaf queued and taken off the
// pending list), the flow freed.  Reported: bytes per second and the time
// per body.  The second argument is the flow's memory back end: 1 the
// process allocator (a handle without a ruleset), 2 the library's private
// heap (what flows of a handle with a ruleset get).
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DJV_BENCH=ON
//   cmake --build build/bench --target json_bench && build/bench/bench/json_bench

#include <benchmark/benchmark.h>
#include <yajl/yajl_parse.h>

#include <string>

#include "parser_run.h"

namespace {

constexpr size_t kRecords = 40;

std::string api_body()
{
    std::string body = "{\"total\":40,\"items\":[";
    for (size_t i = 0; i < kRecords; i++) {
        const std::string n = std::to_string(i);
        if (i)
            body += ',';
        body += "{\"id\":" + std::to_string(100000 + i) + ",\"name\":\"customer-user" + n +
                "\",\"email\":\"user" + n + "@example.com\",\"active\":" +
                (i % 3 ? "true" : "false") + ",\"score\":" + std::to_string(i * 7) +
                ".25,\"role\":\"member\",\"team\":null,\"tags\":[\"a\",\"b\",\"c\"]," +
                "\"city\":\"Lisbon\",\"zip\":\"1000-" + n + "\",\"note\":\"caf\\u00e9 " + n +
                " shipped to the north warehouse\",\"age\":" + std::to_string(20 + i) + ",\"x\":1.5e3}";
    }
    return body + "]}";
}

void BM_JsonApiBody(benchmark::State &state)
{
    static jv_test::parser_handle_ref h({"json"});
    static const std::string body = api_body();
    const size_t chunk = size_t(state.range(0));
    const auto allocator = uint32_t(state.range(1));
    for (auto _ : state) {
        quiven_flow *flow = quiven_flow_alloc_with_mem_allocator(h.handle, allocator, 0, h.log);
        quiven_entry *e = quiven_entry_alloc(flow);
        if (jv_test::parser_attach(flow, e, QUIVEN_PT_JSON_DOC, nullptr) == nullptr) {
            state.SkipWithError("no parser");
            break;
        }
        if (jv_test::feed_chunks(flow, e, body, chunk) != QUIVEN_RC_OK) {
            state.SkipWithError("the body did not parse");
            break;
        }
        quiven_entry_free(flow, e);
        quiven_flow_free(flow);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
    state.counters["bytes"] = double(body.size());
}

// The floor: yajl reading the same body with callbacks that do nothing.
int go_on(void *)
{
    return 1;
}
int go_on_int(void *, int)
{
    return 1;
}
int go_on_text(void *, const char *, size_t)
{
    return 1;
}
int go_on_str(void *, const unsigned char *, size_t)
{
    return 1;
}

void BM_YajlAlone(benchmark::State &state)
{
    static const std::string body = api_body();
    static const yajl_callbacks cb = {go_on,     go_on_int, nullptr,   nullptr, go_on_text, go_on_str,
                                      go_on,     go_on_str, go_on,     go_on,   go_on};
    for (auto _ : state) {
        yajl_handle y = yajl_alloc(&cb, nullptr, nullptr);
        yajl_config(y, yajl_allow_comments, 1);
        yajl_config(y, yajl_dont_validate_strings, 1);
        benchmark::DoNotOptimize(
            yajl_parse(y, reinterpret_cast<const unsigned char *>(body.data()), body.size()));
        benchmark::DoNotOptimize(yajl_complete_parse(y));
        yajl_free(y);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

}  // namespace

BENCHMARK(BM_JsonApiBody)
    ->ArgsProduct({{0, 1024}, {QUIVEN_FLOW_ALLOC_AUTO, QUIVEN_FLOW_ALLOC_PRIVATE}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YajlAlone)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
