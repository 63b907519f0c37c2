// API discovery's call-point aggregation store: requests per second parsed
// by 4 tasks sharing one parser and merged by one store (the processor's
// work without the queue), for a mix of the four styles; the same through
// the store's queue (a jstore binary on the loopback, the processor's 4
// tasks taking, acknowledging, parsing and merging); and the bytes the
// aggregate holds per distinct call point at 100,000 endpoints (as its
// byte budget counts them, and the whole heap growth).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apid_datastore.h"
#include "apid_parsers.h"
#include "apid_processor.h"
#include "apid_queue.h"
#include "apid_samples.h"
#include "svc_store_client.h"
#include "svc_test_process.h"

namespace {

using namespace jorvane;
using namespace jorvane::apid;

// Three measurements share one configuration: a parser turns encoded requests into parsed ones,
// AddRequest hands those to a DataStore whose RunAsDaemon loop runs on a thread of its own, and
// Flush then empties the aggregate. Producers are joined before that loop's thread, and Flush
// comes after both, so each result covers the whole load. The first measurement calls the parser
// directly, the second lets a Processor pull the same mix from a queue, and the third builds
// parsed requests by hand and compares memory before and after. This function fills the
// ConfigStore that the first two take their parser settings from.
void configure(ConfigStore& store) {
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
}

// Takes the parser's settings from a temporary ConfigStore and returns them by value, so parsing
// involves no shared store.
Config config() {
  ConfigStore store;
  configure(store);
  return store.CloudConfig();
}

// The order fixes which style an index selects: modulo 4, 0 is REST, 1 GraphQL, 2 SOAP and 3 gRPC.
std::vector<std::string> mix() {
  return {test::EncodeRequest(test::RestSample(50)), test::EncodeRequest(test::GraphQLSample()),
          test::EncodeRequest(test::SoapSample()), test::EncodeRequest(test::GrpcSample())};
}

svc::Logger quiet() { return svc::Logger{std::make_shared<svc::Sink>([](std::string_view) {}), svc::Level::error}; }

// 4 tasks parse the mix and hand every request to one store.
void BM_ParseAndStore(benchmark::State& state) {
  static const auto parser = NewDefaultRequestParser();
  static const Config cfg = config();
  // The qualified ::mix() is needed because the new variable already hides the function of the
  // same name inside its own initialiser.
  static const std::vector<std::string> mix = ::mix();
  constexpr int kTasks = 4;
  constexpr int kPerTask = 2000;
  for (auto _ : state) {
    // A new store for each iteration makes every round start from an empty aggregate. Its
    // construction and the thread starts fall inside the timed part.
    auto store = std::make_shared<DataStore>(quiet(), std::make_shared<ConfigStore>(), nullptr);
    std::thread listener([&] { store->RunAsDaemon({}); });
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; t++)
      tasks.emplace_back([&, t] {
        for (int k = 0; k < kPerTask; k++) {
          // Adding t staggers the tasks: task 0 begins with REST, task 1 with GraphQL. Since 2000
          // is a multiple of 4, each task still parses 500 requests of each style.
          auto r = parser->ParseRequest(mix[(t + k) % mix.size()], cfg);
          if (r.ok()) store->AddRequest(std::move(*r));
        }
      });
    // Joining the tasks first means no AddRequest can come after Close. The listener is joined
    // next, so Flush runs with no other thread on the store.
    for (std::thread& t : tasks) t.join();
    store->Close();
    listener.join();
    benchmark::DoNotOptimize(store->Flush());
  }
  // Counts parse attempts, 4 * 2000 = 8000 per iteration, whether or not a request parsed and
  // reached the store.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTasks * kPerTask);
}
// The work happens on threads the benchmark starts itself, so the rate has to come from wall-clock
// time, not from the main thread's CPU time.
BENCHMARK(BM_ParseAndStore)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef JSTORE_BINARY
// Binds to port 0, which makes the kernel choose an unused port, reads the choice back with
// getsockname and closes the socket so that jstore can bind the port itself.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A jstore binary on a loopback port of its own, stopped by pid at the end.
struct Store {
  // The process id in the name keeps two benchmark runs on one machine from sharing a directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("apid_bench_" + std::to_string(::getpid()));
  uint16_t port = free_port();
  std::unique_ptr<svc::testing::ChildProcess> proc;
  bool running = false;

  Store() {
    std::filesystem::create_directories(dir);
    // The temporary stream is destroyed at the end of this statement, so the configuration is
    // flushed and closed before the child process starts.
    std::ofstream(dir / "jstore.yaml") << "service:\n  address: \"127.0.0.1:" << port
                                       << "\"\n  logLevel: error\n  maxMemory: 1073741824\n";
    proc = std::make_unique<svc::testing::ChildProcess>(
        std::vector<std::string>{JSTORE_BINARY, "-cfg", (dir / "jstore.yaml").string()});
    // A successful connection is the sign of readiness. The sleeps add up to about 20 seconds
    // (2000 * 10 ms); after that running stays false and the benchmark is skipped.
    for (int k = 0; k < 2000 && !running; k++) {
      running = svc::StoreClient::connect("127.0.0.1", port).ok();
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Store() {
    proc->signal(SIGTERM);
    (void)proc->read_all(std::chrono::seconds(20));
    (void)proc->wait();
    // Removed last, once the child has been waited for, because its configuration file lives here.
    std::filesystem::remove_all(dir);
  }
};

// Puts `n` requests of the mix into the store, one jorvane.add_request
// each.
bool put(svc::StoreClient& client, const std::vector<std::string>& requests, int n) {
  for (int k = 0; k < n; k++) {
    const std::string& s = requests[k % requests.size()];
    // The arguments are MessagePack: 0x91 opens an array of one element and 0xc6 a binary value,
    // whose length follows as four big-endian bytes. A request of 2000 bytes (0x7d0) gets 00 00 07
    // d0.
    std::string args("\x91\xc6", 2);  // [bin 32]
    for (int shift = 24; shift >= 0; shift -= 8) args.push_back(static_cast<char>((s.size() >> shift) & 0xff));
    args += s;
    if (!client.call("jorvane.add_request", args).ok()) return false;
  }
  return true;
}

// The processor's 4 tasks over the queue of a real store: requests per
// second from the first take to the last merge (the puts are not timed).
void BM_QueueRoundTrip(benchmark::State& state) {
  constexpr int kRequests = 8000;
  // Static, so the child process is started on the first call, reused by later ones and stopped at
  // program exit. The refresher lambda can use it without a capture for the same reason.
  static Store store;
  if (!store.running) {
    state.SkipWithError("jstore did not start");
    return;
  }
  JobCfg job;
  job.Processor.PoolSize = 4;
  job.Processor.FetchAmount = 100;
  job.Processor.EmptyQueuePeriod = std::chrono::milliseconds(1);
  auto config = std::make_shared<ConfigStore>(job);
  configure(*config);
  // On success the new connection is handed over through place; on failure place is left untouched
  // and the connect error is returned.
  StoreRefresher refresher = [](const Context&, const svc::Logger&, std::unique_ptr<StoreConnection>* place) -> Status {
    Result<std::unique_ptr<svc::StoreClient>> c = svc::StoreClient::connect("127.0.0.1", store.port);
    if (!c.ok()) return c.error();
    *place = std::make_unique<StoreClientConnection>(std::move(*c), std::chrono::seconds(10));
    return Status::success();
  };
  auto queue = std::make_shared<Queue>(quiet(), "api_discovery", refresher, [](const Error&) {}, config);
  if (!queue->Init({}).ok()) {
    state.SkipWithError("queue not registered");
    return;
  }
  Result<std::unique_ptr<svc::StoreClient>> writer = svc::StoreClient::connect("127.0.0.1", store.port);
  const std::vector<std::string> requests = mix();
  const Config cfg = config->CloudConfig();
  for (auto _ : state) {
    state.PauseTiming();
    if (!writer.ok() || !put(**writer, requests, kRequests)) {
      state.SkipWithError("add_request failed");
      break;
    }
    auto datastore = std::make_shared<DataStore>(quiet(), config, nullptr);
    // The wait below compares these counters with kRequests, so every iteration needs a set of its
    // own that starts at zero.
    ProcessorMetrics metrics = ProcessorMetrics::New(nullptr);
    auto processor = std::make_shared<Processor>(quiet(), NewDefaultRequestParser(), std::make_shared<QueueSource>(queue),
                                                 datastore, config, metrics);
    Context ctx = Context::background().child();
    state.ResumeTiming();
    std::thread listener([&] { datastore->RunAsDaemon({}); });
    std::thread tasks([&] { processor->RunAsDaemon(ctx); });
    // A request counts as finished whether it was processed or filtered, and each must land in one
    // of the two counters for the loop to end. Polling can add about 200 microseconds to the
    // measured time.
    while (metrics.ProcessedRequestCount->get() + metrics.FilteredRequestCount->get() < kRequests)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Cancelling ctx is the stop signal for the processor. It is sent only after all requests are
    // counted, so none is cut off.
    ctx.cancel();
    tasks.join();
    listener.join();
    benchmark::DoNotOptimize(datastore->Flush());
    state.counters["filtered"] = static_cast<double>(metrics.FilteredRequestCount->get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRequests);
}
// With three fixed iterations the untimed puts also run just three times, 24,000 requests in all.
BENCHMARK(BM_QueueRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
#endif

// Bytes of text held per distinct call point: 100,000 endpoints, each
// with two query points, one request each.
void BM_BytesPerCallPoint(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  double per_point = 0, heap_per_point = 0;
  size_t points = 0;
  for (auto _ : state) {
    // Read before the store exists, so the store's own allocations are part of the growth.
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
      // The number k is what makes endpoints distinct, and path and entry header must agree on it:
      // k = 7 gives the segments "api" and "items7" here and "/api/items7" below.
      r.Header.HTTPPath = Path({"", "api", "items" + std::to_string(k), ""});
      const EntryHeader h{EntryType::REST, "GET", "/api/items" + std::to_string(k)};
      r.Entries[h] = {EntryPoint{{"get", "query", "page"}, "2"}, EntryPoint{{"get", "query", "q"}, "shoes"}};
      store->AddRequest(std::move(r));
    }
    store->Close();
    listener.join();
    // Both sizes are read after the listener has ended and before Flush, while the aggregate still
    // holds everything.
    const size_t held = store->HeldBytes();
    // Converting before subtracting lets a shrunken heap show as a negative number instead of
    // wrapping around in size_t.
    const double heap = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heap_before);
    points = store->Flush().size();
    // An empty flush yields 0 instead of a division by zero.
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
