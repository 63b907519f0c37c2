// The blocked-statistics storage: merges of 1,000-record batches (the
// module's largest merge frame) with 100,000 records waiting, as updates of
// waiting records and as new records, and reads of 1,000 with their
// acknowledgement.  Records/s.
#include <benchmark/benchmark.h>

#include "stat/storage.h"

namespace {

using namespace jorvane;
using jorvane::jstore::model::Stat;

constexpr size_t kBatch = 1000;
constexpr size_t kWaiting = 100000;

Stat record(uint64_t n) {
  Stat s;
  s.TimeStamp = 1700000040 + 60 * (n % 7);
  s.ClientUUID = "client-" + std::to_string(n);
  s.AppID = static_cast<int64_t>(n % 1000);
  s.AttackType = "sqli";
  s.HitCount = 1;
  return s;
}

std::vector<Stat> batch(uint64_t first) {
  std::vector<Stat> out;
  out.reserve(kBatch);
  for (uint64_t i = 0; i < kBatch; ++i) out.push_back(record(first + i));
  return out;
}

struct Bench {
  explicit Bench(uint64_t max_size) : registry(clock) {
    jstore::BlockedStatStorageConfig cfg;
    cfg.max_size = max_size;
    cfg.ack_period = std::chrono::seconds(300);
    cfg.cleanup_period = std::chrono::seconds(60);
    storage = std::move(jstore::stat::Storage::NewStorage(cfg, clock, registry)).value();
    for (uint64_t first = 0; first < kWaiting; first += kBatch) (void)storage->Merge(batch(first));
  }
  svc::ManualClock clock;
  svc::Registry registry;
  std::unique_ptr<jstore::stat::Storage> storage;
};

// Every record of the batch adds to a waiting one.
void BM_MergeUpdates(benchmark::State& state) {
  Bench b(2 * kWaiting);
  uint64_t first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Stat> in = batch(first);
    first = (first + kBatch) % kWaiting;
    state.ResumeTiming();
    benchmark::DoNotOptimize(b.storage->Merge(std::move(in)));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_MergeUpdates)->Unit(benchmark::kMicrosecond);

// Every record of the batch is new; the waiting set is brought back to
// 100,000 outside the timing.
void BM_MergeNew(benchmark::State& state) {
  Bench b(2 * kWaiting);
  uint64_t first = kWaiting;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Stat> in = batch(first);
    first += kBatch;
    state.ResumeTiming();
    benchmark::DoNotOptimize(b.storage->Merge(std::move(in)));
    state.PauseTiming();
    auto read = b.storage->ReadBlocked(kBatch);
    std::vector<std::string> ids;
    for (const Stat& s : *read) ids.push_back(s.ID);
    (void)b.storage->Ack(ids);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_MergeNew)->Unit(benchmark::kMicrosecond);

// A read of 1,000 and its acknowledgement; the records are merged back
// outside the timing.
void BM_ReadAndAck(benchmark::State& state) {
  Bench b(2 * kWaiting);
  for (auto _ : state) {
    auto read = b.storage->ReadBlocked(kBatch);
    std::vector<std::string> ids;
    ids.reserve(read->size());
    for (const Stat& s : *read) ids.push_back(s.ID);
    (void)b.storage->Ack(ids);
    state.PauseTiming();
    for (Stat& s : *read) s.EnqueuedAt.reset();
    (void)b.storage->Merge(std::move(*read));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_ReadAndAck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
