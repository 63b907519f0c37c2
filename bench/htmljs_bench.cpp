// Throughput of the htmljs parser (bytes_per_second of the value) on 1 MB
// values that are nothing but escapes, the parser's slowest input: runs of
// '&' references (named, numeric, doubly escaped, and bare ampersands that
// match nothing) and runs of '\' escapes (\x, \u with surrogate pairs,
// octal, simple ones), given in 8 KB pieces with a run after each, and a
// 1 MB text with an escape now and then.  Time per byte stays flat from
// 64 KB to 1 MB when the decoding is linear.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DJV_BENCH=ON
//   cmake --build build/bench --target htmljs_bench && build/bench/bench/htmljs_bench

#include <benchmark/benchmark.h>

#include <string>

#include "main/parsers/htmljs.h"
#include "parser_run.h"

namespace {

std::string repeat(const std::string &unit, size_t bytes)
{
    std::string s;
    while (s.size() < bytes)
        s += unit;
    return s;
}

const std::string kAmpUnit = "&lt;&amp;gt;&#60;&#x3e;&&&quot&CounterClockwiseContourIntegral;";
const std::string kBslUnit = "\\x41\\u0041\\uD83D\\uDE00\\101\\n\\t\\\\\\u{1F600}";
const std::string kTextUnit =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor &amp; ";

void decode(benchmark::State &state, const std::string &unit)
{
    static jv_test::parser_handle_ref h({"htmljs"});
    const std::string value = repeat(unit, size_t(state.range(0)));
    for (auto _ : state) {
        quiven_flow *flow = quiven_flow_alloc(h.handle, 0, h.log);
        quiven_entry *e = quiven_entry_alloc(flow);
        if (jv_test::parser_attach(flow, e, QUIVEN_PT_HTMLJS, nullptr) == nullptr) {
            state.SkipWithError("no parser");
            break;
        }
        benchmark::DoNotOptimize(jv_test::feed_chunks(flow, e, value, 8192));
        quiven_entry_free(flow, e);
        quiven_flow_free(flow);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(value.size()));
}

void BM_HtmljsAmpersands(benchmark::State &state) { decode(state, kAmpUnit); }
void BM_HtmljsBackslashes(benchmark::State &state) { decode(state, kBslUnit); }
void BM_HtmljsText(benchmark::State &state) { decode(state, kTextUnit); }

}  // namespace

// Argument: the value's size in bytes.
BENCHMARK(BM_HtmljsAmpersands)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmljsBackslashes)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmljsText)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
