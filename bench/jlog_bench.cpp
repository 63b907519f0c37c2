// Cost of a log call that writes nothing: the inline quick reject (severity
// off, facility just denied), the allowed cache, and a full mask test.

#include <benchmark/benchmark.h>

#include "jlog.h"
#include "jlog/jlog_mask.h"

namespace {

const char kMask[] = "err+;dbg@core.store,!core.store.hash;info@parser,!parser.xml;warn@main";

jlog *make_logger()
{
    jlog *log = jlog_create();
    // The length leaves out the terminating zero of the array.
    jlog_set_mask(log, kMask, sizeof(kMask) - 1);
    return log;
}

void BM_RejectSeverityOff(benchmark::State &state)
{
    jlog *log = make_logger();
    int n = 0;
    for (auto _ : state) {
        // No entry of the mask names the trace severity, for any facility.
        JLOG(log, JLOG_TRACE, "main", "%d", n++);
        benchmark::DoNotOptimize(log);
    }
    jlog_unref(log);
}
BENCHMARK(BM_RejectSeverityOff);

void BM_RejectDeniedCache(benchmark::State &state)
{
    jlog *log = make_logger();
    int n = 0;
    for (auto _ : state) {
        // The mask gives main only warn, so this debug call is denied. Repeating the same facility
        // and severity lets later calls reuse the first answer.
        JLOG(log, JLOG_DBG, "main", "%d", n++);
        benchmark::DoNotOptimize(log);
    }
    jlog_unref(log);
}
BENCHMARK(BM_RejectDeniedCache);

void BM_AllowedCacheNoDriver(benchmark::State &state)
{
    jlog *log = make_logger();
    // The mask allows this call, but make_logger attaches no driver, so there is nowhere to write
    // the message.
    for (auto _ : state)
        JLOG(log, JLOG_WARN, "main", "%d", 1);
    jlog_unref(log);
}
BENCHMARK(BM_AllowedCacheNoDriver);

void BM_MaskTestUncached(benchmark::State &state)
{
    // The facility parser.json comes under the parser entry, whose exclusion names only
    // parser.xml. The flag keeps the cached answer out, so each iteration does the whole test.
    jlog *log = make_logger();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            jlog_test(log, "parser.json", 11, JLOG_INFO, JLOG_TEST_NOCACHE));
    jlog_unref(log);
}
BENCHMARK(BM_MaskTestUncached);

}  // namespace

BENCHMARK_MAIN();
