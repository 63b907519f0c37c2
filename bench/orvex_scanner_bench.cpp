// Scanner throughput (bytes per second through orvex_scanner_run, both
// kinds) and the cost of compiling typical detection patterns.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "../orvex/tests/orvex_test_util.h"

namespace {

using orvex_test::compile;

// Detection patterns are compiled surrounded and ignoring case.
orvex_test::Options unit_options(uint32_t flags = 0)
{
    return {.surround = true, .ci = true, .flags = flags};
}

const char kPattern[] = "(union\\s+(all\\s+)?select|<script[^>]*>|\\.\\./\\.\\./|on[a-z]+\\s*=)";

std::string text(size_t n)
{
    // The fixed seed gives both flag settings of BM_Run the same bytes to scan. Values are drawn
    // as int because the standard does not define uniform_int_distribution for char types.
    std::mt19937 rng(1);
    std::string s(n, ' ');
    for (char &c : s)
        c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    return s;
}

void BM_Run(benchmark::State &state)
{
    // The benchmark argument, 0 or 1, is passed on unchanged as the scanner's flags. Compiling and
    // filling the input happen before the loop, so neither is timed.
    orvex_test::ScannerPtr sc = compile(kPattern, unit_options(static_cast<uint32_t>(state.range(0))));
    std::string input = text(64 * 1024);
    for (auto _ : state) {
        orvex_scanner_state st;
        orvex_scanner_run_at_once(sc.get(), &st, input.data(), input.size());
        benchmark::DoNotOptimize(st);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_Run)->Arg(0)->Arg(1)->ArgNames({"relocatable"});

void BM_Compile(benchmark::State &state)
{
    for (auto _ : state) {
        // The scanner goes out of scope inside the loop, so its release is part of the measured
        // time.
        orvex_test::ScannerPtr sc = compile(kPattern, unit_options());
        benchmark::DoNotOptimize(sc.get());
    }
}
BENCHMARK(BM_Compile);

}  // namespace

BENCHMARK_MAIN();
