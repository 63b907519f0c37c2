// Scanner throughput (bytes per second through orvex_scanner_run, both
// kinds) and the cost of compiling typical detection patterns.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "orvex.h"

namespace {

orvex_scanner *compile(const char *pattern, uint32_t flags)
{
    orvex_lexer *lx = orvex_lexer_create();
    orvex_lexer_set_ci(lx);
    orvex_lexer_assign(lx, pattern, -1);
    orvex_fsm *fsm = orvex_lexer_parse(lx);
    orvex_lexer_destroy(lx);
    if (!fsm)
        return nullptr;
    orvex_fsm_surround(fsm);
    orvex_scanner *sc = orvex_fsm_compile2(fsm, flags);
    orvex_fsm_destroy(fsm);
    return sc;
}

const char kPattern[] = "(union\\s+(all\\s+)?select|<script[^>]*>|\\.\\./\\.\\./|on[a-z]+\\s*=)";

std::string text(size_t n)
{
    std::mt19937 rng(1);
    std::string s(n, ' ');
    for (char &c : s)
        c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    return s;
}

void BM_Run(benchmark::State &state)
{
    orvex_scanner *sc = compile(kPattern, static_cast<uint32_t>(state.range(0)));
    std::string input = text(64 * 1024);
    for (auto _ : state) {
        orvex_scanner_state st;
        orvex_scanner_run_at_once(sc, &st, input.data(), input.size());
        benchmark::DoNotOptimize(st);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
    orvex_scanner_destroy(sc);
}
BENCHMARK(BM_Run)->Arg(0)->Arg(1)->ArgNames({"relocatable"});

void BM_Compile(benchmark::State &state)
{
    for (auto _ : state) {
        orvex_scanner *sc = compile(kPattern, 0);
        benchmark::DoNotOptimize(sc);
        orvex_scanner_destroy(sc);
    }
}
BENCHMARK(BM_Compile);

}  // namespace

BENCHMARK_MAIN();
