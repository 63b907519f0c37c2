// How fast the engine refuses short patterns that are too complicated (a
// rule file from outside can carry them): the parse of an intersection and
// the compile of a long counted repetition around a literal, each ending
// with EINVAL at the determinization limits; and, for comparison, the
// compile of a pattern just below the state limit.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <string>

#include "../orvex/tests/orvex_test_util.h"

namespace {

void BM_RefuseAtParse(benchmark::State &state, const char *pattern)
{
    for (auto _ : state) {
        errno = 0;
        orvex_test::FsmPtr fsm = orvex_test::parse(pattern);
        if (fsm || errno != EINVAL)
            state.SkipWithError("not refused with EINVAL");
    }
}
BENCHMARK_CAPTURE(BM_RefuseAtParse, intersect_512, "x&.{1,512}ab.{1,512}")->Unit(benchmark::kMillisecond);

void BM_RefuseAtCompile(benchmark::State &state, const char *pattern)
{
    for (auto _ : state) {
        orvex_test::FsmPtr fsm = orvex_test::parse(pattern);
        if (!fsm) {
            state.SkipWithError("parse failed");
            break;
        }
        errno = 0;
        orvex_scanner *sc = orvex_fsm_compile(fsm.get());
        if (sc != nullptr || errno != EINVAL)
            state.SkipWithError("not refused with EINVAL");
        orvex_scanner_destroy(sc);
    }
}
BENCHMARK_CAPTURE(BM_RefuseAtCompile, dots_999, ".{1,999}ab.{1,999}")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RefuseAtCompile, state_limit, "[ab]*a[ab]{20}")->Unit(benchmark::kMillisecond);

void BM_CompileBelowLimit(benchmark::State &state, const char *pattern)
{
    for (auto _ : state) {
        orvex_test::ScannerPtr sc = orvex_test::compile(pattern);
        if (!sc)
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(sc.get());
    }
}
BENCHMARK_CAPTURE(BM_CompileBelowLimit, states_2e17, "[ab]*a[ab]{16}")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileBelowLimit, dots_100, ".{1,100}ab.{1,100}")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
