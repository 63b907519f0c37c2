// Glue cost for a unit of 24 typical detection patterns (surrounded, case
// ignored): lazy glue one expression at a time, the multi glue in one
// construction, and the plain glue of the same unit, which passes the
// default limit and must fail fast.  Counters: states of the result (or of
// the last glue that succeeded) and the peak resident size of the process.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <vector>

#include "../orvex/tests/orvex_detection_unit.h"
#include "../orvex/tests/orvex_test_util.h"

namespace {

std::vector<orvex_scanner *> compile_unit()
{
    std::vector<orvex_scanner *> out;
    for (const char *p : orvex_test::kDetectionUnit)
        out.push_back(orvex_test::compile(p, {.surround = true, .ci = true}).release());
    return out;
}

void destroy(std::vector<orvex_scanner *> &v)
{
    for (orvex_scanner *s : v)
        orvex_scanner_destroy(s);
}

double peak_rss_mib()
{
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Glues the unit one expression at a time; returns the states of the last
// successful result.
size_t glue_one_by_one(const std::vector<orvex_scanner *> &unit, bool lazy)
{
    orvex_scanner *acc = unit[0];
    size_t states = orvex_scanner_states_count(acc);
    for (size_t i = 1; i < unit.size(); ++i) {
        orvex_scanner *next = lazy ? orvex_scanner_glue_lazy(acc, unit[i], 0)
                                   : orvex_scanner_glue(acc, unit[i], 0);
        if (acc != unit[0])
            orvex_scanner_destroy(acc);
        if (!next)
            return states;
        acc = next;
        states = orvex_scanner_states_count(acc);
    }
    orvex_scanner_destroy(acc);
    return states;
}

// Lazy: all 24 fit.  Plain: every glue until one passes 80000 states, the
// whole road to the failure.
void BM_GlueOneByOne(benchmark::State &state)
{
    std::vector<orvex_scanner *> unit = compile_unit();
    size_t states = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(states = glue_one_by_one(unit, state.range(0) != 0));
    state.counters["states"] = static_cast<double>(states);
    state.counters["peak_rss_mib"] = peak_rss_mib();
    destroy(unit);
}
BENCHMARK(BM_GlueOneByOne)->Arg(1)->Arg(0)->ArgNames({"lazy"})->Unit(benchmark::kMillisecond);

void BM_GlueMultiLazy(benchmark::State &state)
{
    std::vector<orvex_scanner *> unit = compile_unit();
    size_t states = 0;
    for (auto _ : state) {
        orvex_scanner *sc = orvex_scanner_glue_multi_lazy(unit.data(), unit.size(), 0);
        states = orvex_scanner_states_count(sc);
        orvex_scanner_destroy(sc);
    }
    state.counters["states"] = static_cast<double>(states);
    state.counters["peak_rss_mib"] = peak_rss_mib();
    destroy(unit);
}
BENCHMARK(BM_GlueMultiLazy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
