// The services' store client over one loopback connection to a store in
// process: pings, and takes of 10 requests of 2 KB with their bodies, from
// 1 and from 8 threads sharing the connection.  Calls per second are the
// items per second.  A take is timed alone; the acknowledgement and the
// re-add of what it took (so the queue never runs dry) are not.
#include <benchmark/benchmark.h>

#include <mutex>

#include "in_process_store.h"
#include "svc_msgpack.h"
#include "svc_store_client.h"

namespace {

using namespace jorvane;
namespace mp = svc::mp;
constexpr size_t kRequestSize = 2048;
constexpr int kTakeLimit = 10;

// A serialized request head (version 9: 29 elements) padded to about 2 KB.
std::string request_2k() {
  std::string r;
  mp::Writer w(r);
  w.array(29).uint(0x50524551).uint(9).bin(std::string(kRequestSize - 80, 'x'));
  w.str("https").str("HTTP/1.1").str(std::string("\x7f\x00\x00\x01", 4)).uint(1).str("").uint(443);
  w.uint(1700000000).str("GET").str("200");
  for (int i = 12; i < 29; ++i) w.nil();
  return r;
}

struct Shared {
  jstore::testing::InProcessStore store{[](jstore::Config& c) { c.service.log_level = "info"; }};
  std::unique_ptr<svc::StoreClient> client;
  std::string add10;
  Shared() {
    client = svc::StoreClient::connect("127.0.0.1", store.port()).value();
    std::string reg;
    mp::Writer(reg).array(2).str("bench").map(1).str("capacity").uint(100000);
    (void)client->call("jorvane.requests_processing.register", reg);
    std::string one = request_2k();
    mp::Writer w(add10);
    w.array(1).array(kTakeLimit);
    for (int i = 0; i < kTakeLimit; ++i) w.str(one);
    for (int i = 0; i < 50; ++i) (void)client->call("jorvane.add_requests", add10);
  }
};

Shared& shared() {
  static Shared* s = new Shared();  // lives for the program
  return *s;
}

void BM_StoreClientPing(benchmark::State& state) {
  svc::StoreClient& c = *shared().client;
  for (auto _ : state) {
    if (!c.ping().ok()) return state.SkipWithError("ping failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreClientPing)->Threads(1)->Threads(8)->UseRealTime();

void BM_StoreClientTake10x2KB(benchmark::State& state) {
  Shared& s = shared();
  std::string take;
  mp::Writer(take).array(4).str("bench").uint(kTakeLimit).uint(0).boolean(true);
  int64_t bytes = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto r = s.client->call("jorvane.requests_processing.take", take);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!r.ok()) return state.SkipWithError("take failed");
    std::vector<uint64_t> ids;
    for (const jstore::testing::TakenTask& t : jstore::testing::taken_tasks(r->data())) {
      ids.push_back(t.id);
      bytes += static_cast<int64_t>(t.request ? t.request->size() : 0);
    }
    if (!ids.empty()) (void)s.client->call("jorvane.requests_processing.ack", jstore::testing::ack_tuple("bench", ids));
    (void)s.client->call("jorvane.add_requests", s.add10);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StoreClientTake10x2KB)->Threads(1)->Threads(8)->Iterations(3000)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
