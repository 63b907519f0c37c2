// Throughput of the urlenc and percent parsers (bytes_per_second of the
// input) on a 10 KB form body of 50 fields, given to the parser whole or in
// 1 KB chunks with a run after each, the way a body arrives from the web
// server.  Each iteration is one flow: the parser on a fresh entry, the
// pieces, the runs, the flow freed.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DJV_BENCH=ON
//   cmake --build build/bench --target parsers_bench && build/bench/bench/parsers_bench

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "parser_run.h"

namespace {

constexpr size_t kFields = 50;
constexpr size_t kBody = 10 * 1024;

// 50 fields of about 200 bytes: names with brackets now and then, values
// mixing plain text, '+' and escapes, as browsers send forms.
std::string form_body()
{
    std::string body;
    for (size_t i = 0; i < kFields; i++) {
        if (i)
            body += '&';
        body += (i % 7 == 0) ? "user[field" + std::to_string(i) + "]" : "field" + std::to_string(i);
        body += '=';
        std::string v;
        while (v.size() < kBody / kFields - 16)
            v += (v.size() % 5 == 0) ? "%C3%A9+" : "text+";
        body += v;
    }
    return body;
}

// Every byte of a 10 KB value escaped: the percent parser's slow path.
std::string escaped_value()
{
    std::string v;
    while (v.size() < kBody)
        v += "%41%2B+";
    return v;
}

void parse_body(benchmark::State &state, uint32_t type, const std::string &input)
{
    static jv_test::parser_handle_ref h({"urlenc", "percent"});
    const size_t chunk = size_t(state.range(0));
    for (auto _ : state) {
        quiven_flow *flow = quiven_flow_alloc(h.handle, 0, h.log);
        quiven_entry *e = quiven_entry_alloc(flow);
        if (jv_test::parser_attach(flow, e, type, nullptr) == nullptr) {
            state.SkipWithError("no parser");
            break;
        }
        benchmark::DoNotOptimize(jv_test::feed_chunks(flow, e, input, chunk));
        quiven_entry_free(flow, e);
        quiven_flow_free(flow);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

void BM_Urlenc(benchmark::State &state)
{
    static const std::string body = form_body();
    parse_body(state, QUIVEN_PT_URLENC, body);
}

void BM_PercentForm(benchmark::State &state)
{
    static const std::string body = form_body();
    parse_body(state, QUIVEN_PT_PERCENT, body);
}

void BM_PercentEscaped(benchmark::State &state)
{
    static const std::string value = escaped_value();
    parse_body(state, QUIVEN_PT_PERCENT, value);
}

}  // namespace

// Argument: the chunk size (0: the whole body in one piece).
BENCHMARK(BM_Urlenc)->Arg(0)->Arg(1024);
BENCHMARK(BM_PercentForm)->Arg(0)->Arg(1024);
BENCHMARK(BM_PercentEscaped)->Arg(0)->Arg(1024);

BENCHMARK_MAIN();
