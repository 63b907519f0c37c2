// The store's request road without the network: storing serialized
// requests in the request storage (steady state, evicting the oldest once
// the share fills) and reading their heads.
#include <benchmark/benchmark.h>

#include "model/request.h"
#include "request/storage.h"
#include "../services/jstore/tests/mp_encode.h"

namespace {

using namespace jorvane::jstore;

std::string sample_request(size_t size) {
  testing::Head h;
  h.tags = testing::Mp().map(2).s("applications").u(7).s("acl_list").s("grey");
  std::string base = testing::build_request(h);
  h.body_padding = size > base.size() + 8 ? size - base.size() - 8 : 1;
  return testing::build_request(h);
}

// Adds of one size into a 256 MiB share; items/s and bytes/s.
void BM_StorageAdd(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto storage = request::Storage::NewStorage(request::StorageConfig{16 << 20}, int64_t{256} << 20,
                                              request::SqliteDefaults{}, jorvane::svc::Logger());
  if (!storage.ok()) {
    state.SkipWithError(storage.error().text().c_str());
    return;
  }
  std::string raw = sample_request(size);
  for (auto _ : state) {
    auto r = (*storage)->Add(raw);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->ID);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_StorageAdd)->Arg(2 << 10)->Arg(64 << 10);

void BM_ParseRequestMeta(benchmark::State& state) {
  std::string raw = sample_request(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto meta = model::ParseRequestMeta(1, raw);
    benchmark::DoNotOptimize(meta.ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRequestMeta)->Arg(2 << 10);

}  // namespace

BENCHMARK_MAIN();
