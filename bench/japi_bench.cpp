// Posts per second of 10-hit batches (2 KB a hit) from the cloud API client
// to the fake cloud on the loopback, over HTTP and HTTPS, from 1 and 4
// threads sharing one client (as a job's senders do).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <mutex>

#include "fake_cloud.h"
#include "svc_japi.h"

namespace {

using namespace jorvane::svc;

// Members are destroyed in reverse order: the client goes first, then the registry it points to,
// then the server it talks to.
struct Setup {
  std::unique_ptr<testing::FakeCloud> fake;
  Registry registry;
  std::unique_ptr<japi::Api> api;
};

// Returns one set per scheme, created on first use. The benchmark's threads arrive here together,
// and the lock lets one of them build the set while the others wait and then share it.
Setup& setup(bool tls) {
  static std::mutex mu;
  static std::unique_ptr<Setup> plain, secure;
  std::lock_guard lock(mu);
  std::unique_ptr<Setup>& slot = tls ? secure : plain;
  if (slot) return *slot;
  slot = std::make_unique<Setup>();
  // Static because the fake cloud is given its address and outlives this call.
  static testing::TlsFiles files;
  if (tls) {
    char dir[] = "/tmp/japi_bench_XXXXXX";
    if (!::mkdtemp(dir) || !testing::make_test_certificates(dir)) std::abort();
    // The CA file goes into the environment before the client is created below, so that the client
    // can accept the server's test certificate.
    files = {std::string(dir) + "/server.pem", std::string(dir) + "/server.key"};
    ::setenv("SSL_CERT_FILE", (std::string(dir) + "/ca.pem").c_str(), 1);
  }
  slot->fake = std::make_unique<testing::FakeCloud>(tls ? &files : nullptr);
  auto cfg = std::make_shared<japi::ApiConfig>();
  cfg->host = "127.0.0.1";
  cfg->port = slot->fake->port();
  cfg->use_ssl = tls;
  cfg->uuid = "u";
  cfg->secret = "s";
  japi::ApiOptions o;
  o.registry = &slot->registry;
  slot->api = std::make_unique<japi::Api>(cfg, "bench", Logger(), o);
  return *slot;
}

void BM_PostHitBatches(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  japi::Api& api = *setup(tls).api;
  const std::string hit(2048, 'h');
  constexpr uint32_t kHits = 10;
  for (auto _ : state) {
    japi::HitsExporter batch(api, kHits);
    for (uint32_t i = 0; i < kHits; ++i) (void)batch.add_hit(hit);
    auto r = batch.export_batch();
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
  }
  // An item is one posted batch, not one hit. Bytes count the hit payload alone: 10 times 2,048,
  // or 20,480 per iteration.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(kHits) * int64_t(hit.size()));
  state.SetLabel(tls ? "https" : "http");
}

// Wall time is used because a post spends much of its time waiting, which CPU time would leave
// out.
BENCHMARK(BM_PostHitBatches)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
