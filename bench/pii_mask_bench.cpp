// Masking passes of the export jobs (MaskPIIData) over one decoded request
// of about 2 KB or 16 KB (query arguments, headers and a JSON body of short
// values) with 0, 10 and 100 patterns that match nothing, so that every
// value is lower-cased once and tried against every pattern: the cost of a
// pass that masks nothing, which is the common one.
//
// Args: request size (bytes), patterns.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "jobs/pii/pii.h"
#include "stream_builder.h"

namespace {

using namespace jorvane::jcli;
using sreq_test::W;
using sreq_test::enc;
using sreq_test::entry;

std::string request_of(size_t size) {
  // About 78 bytes an argument with its entry framing.
  const int args = static_cast<int>(size / 78);
  std::map<size_t, std::string> f;
  f[23] = enc([&](W& w) {
    w.map(static_cast<uint32_t>(args));
    for (int i = 0; i < args; ++i) {
      std::string k = "arg" + std::to_string(i);
      w.s(k);
      entry(w, k.c_str(), ("Value Number " + std::to_string(i * 7919)).c_str());
    }
  });
  return sreq_test::request_bytes(17, 39, f);
}

void BM_MaskPass(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<std::string> patterns;
  for (int64_t i = 0; i < state.range(1); ++i) patterns.push_back("secret" + std::to_string(i) + "\\d{16}");
  pii::ResetForTest();
  (void)pii::SetPatterns(patterns);
  const std::string bytes = request_of(size);
  auto r = sreq::NewRequest(bytes);
  if (r.err) {
    state.SkipWithError(r.err.message().c_str());
    return;
  }
  for (auto _ : state) {
    auto st = pii::MaskPIIData(r.value);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.counters["request bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(BM_MaskPass)->ArgsProduct({{2048, 16384}, {0, 10, 100}});

}  // namespace

BENCHMARK_MAIN();
