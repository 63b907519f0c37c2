// API discovery's call-point aggregation store: requests per second parsed
// by 4 tasks sharing one parser and merged by one store (the processor's
// work without the queue), for a mix of the four styles; and the bytes the
// aggregate holds per distinct call point at 100,000 endpoints (as its
// byte budget counts them, and the whole heap growth).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <thread>

#include "apid_datastore.h"
#include "apid_parsers.h"
#include "apid_samples.h"

namespace {

using namespace jorvane;
using namespace jorvane::apid;

Config config() {
  ConfigStore store;
  APIDiscoveryConfig main;
  main.Enabled = true;
  main.Types = {true, true, true, true};
  main.PIIDetectionThreshold = 1;
  main.SensitiveSamples = {true, 20, 70, true};
  store.SetMainConfig(main);
  AdditionalConfig add;
  PIIRecogniserRule email{"cloud", true, "pii", "email", "EMAIL", {{"e", R"([a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})", 0.6}}, {}};
  add.PIIRules.push_back(*NewRecognizer(email));
  add.AuthParameters.Points = {{"header", "AUTHORIZATION"}, {"header", "COOKIE"}};
  store.SetAdditionalConfig(std::move(add));
  return store.CloudConfig();
}

svc::Logger quiet() { return svc::Logger{std::make_shared<svc::Sink>([](std::string_view) {}), svc::Level::error}; }

// 4 tasks parse the mix and hand every request to one store.
void BM_ParseAndStore(benchmark::State& state) {
  static const auto parser = NewDefaultRequestParser();
  static const Config cfg = config();
  static const std::vector<std::string> mix = {
      test::EncodeRequest(test::RestSample(50)), test::EncodeRequest(test::GraphQLSample()),
      test::EncodeRequest(test::SoapSample()), test::EncodeRequest(test::GrpcSample())};
  constexpr int kTasks = 4;
  constexpr int kPerTask = 2000;
  for (auto _ : state) {
    auto store = std::make_shared<DataStore>(quiet(), std::make_shared<ConfigStore>(), nullptr);
    std::thread listener([&] { store->RunAsDaemon({}); });
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; t++)
      tasks.emplace_back([&, t] {
        for (int k = 0; k < kPerTask; k++) {
          auto r = parser->ParseRequest(mix[(t + k) % mix.size()], cfg);
          if (r.ok()) store->AddRequest(std::move(*r));
        }
      });
    for (std::thread& t : tasks) t.join();
    store->Close();
    listener.join();
    benchmark::DoNotOptimize(store->Flush());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTasks * kPerTask);
}
BENCHMARK(BM_ParseAndStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes of text held per distinct call point: 100,000 endpoints, each
// with two query points, one request each.
void BM_BytesPerCallPoint(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  double per_point = 0, heap_per_point = 0;
  size_t points = 0;
  for (auto _ : state) {
    const size_t heap_before = mallinfo2().uordblks;
    auto store = std::make_shared<DataStore>(quiet(), std::make_shared<ConfigStore>(), nullptr,
                                             svc::system_clock(), size_t{1} << 30);
    std::thread listener([&] { store->RunAsDaemon({}); });
    for (int k = 0; k < endpoints; k++) {
      ParsedRequest r;
      r.Header.ServerAddr = "10.0.0.5";
      r.Header.ServerPort = 8080;
      r.Header.HTTPHost = "shop.example";
      r.Header.HTTPMethod = "GET";
      r.Header.HTTPCode = 200;
      r.Header.ApplicationID = 7;
      r.Header.HTTPPath = Path({"", "api", "items" + std::to_string(k), ""});
      const EntryHeader h{EntryType::REST, "GET", "/api/items" + std::to_string(k)};
      r.Entries[h] = {EntryPoint{{"get", "query", "page"}, "2"}, EntryPoint{{"get", "query", "q"}, "shoes"}};
      store->AddRequest(std::move(r));
    }
    store->Close();
    listener.join();
    const size_t held = store->HeldBytes();
    const double heap = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heap_before);
    points = store->Flush().size();
    per_point = points ? static_cast<double>(held) / static_cast<double>(points) : 0;
    heap_per_point = points ? heap / static_cast<double>(points) : 0;
  }
  state.counters["call_points"] = static_cast<double>(points);
  state.counters["held_bytes_per_call_point"] = per_point;  // as the byte budget counts them
  state.counters["heap_bytes_per_call_point"] = heap_per_point;  // everything the aggregate allocates
}
BENCHMARK(BM_BytesPerCallPoint)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
