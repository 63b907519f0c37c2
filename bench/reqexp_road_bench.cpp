// The request export road: requests waiting in the real jstore, taken,
// decoded, stripped, masked, serialized and posted to the fake cloud by
// the request export job in process, and acknowledged.  One run per
// setting: the store is filled first, then the time from the job's first
// take to the last acknowledgement is measured.
//
// Args: request size (bytes), select size (= batch size), senders.
// Counters: requests/s, bytes/s (serialized requests as stored), hits per
// post.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "export_road.h"
#include "jobs/pii/pii.h"
#include "jobs/reqexp/reqexp_job.h"
#include "stream_builder.h"

namespace {

using namespace jorvane;
using namespace jorvane::jcli;
using namespace std::chrono_literals;

std::string request_of(size_t size, int i) {
  using sreq_test::W;
  std::map<size_t, std::string> fields;
  fields[27] = sreq_test::enc([](W& w) { w.map(2).s("acl_list").s("none").s("detailed_export").s("disabled"); });
  std::string filler(size > 600 ? size - 600 : 1, 'x');
  fields[22] = sreq_test::enc([&](W& w) {
    w.map(2).s("HOST");
    sreq_test::entry(w, "Host", "example.com");
    w.s("X-FILL");
    sreq_test::entry(w, "X-Fill", (std::to_string(i) + filler).c_str());
  });
  return sreq_test::request_bytes(17, 39, fields);
}

void BM_ReqexpRoad(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int64_t select = state.range(1);
  const int64_t senders = state.range(2);
  const int total = size > 4096 ? 2000 : 5000;
  pii::SetReady();
  for (auto _ : state) {
    jcli::testing::ExportRoad road;
    if (!road.start_store()) {
      state.SkipWithError("jstore did not start");
      return;
    }
    road.write_node_yaml();
    auto c = road.client();
    uint64_t bytes = 0;
    for (int i = 0; i < total; ++i) {
      std::string r = request_of(size, i);
      bytes += r.size();
      road.add_request(*c, r);
    }
    const JobInfo* row = nullptr;
    for (const JobInfo& r : job_registry())
      if (r.name == reqexp::kJobName) row = &r;
    CmdLine cmd{"bench", {{reqexp::kJobName, {"-cfg", road.node_yaml(), "-log-level=error",
                                              "-req-select-size=" + std::to_string(select),
                                              "-req-batch-size=" + std::to_string(select),
                                              "-req-senders=" + std::to_string(senders),
                                              "-req-poll-sleep-time=5ms", "-req-sender-flush-time=1s"}}}};
    queue::JobEnv env;
    env.api_poll = 1ms;
    env.first_connection_pause = 20ms;
    auto job = reqexp::Job::create(*row, cmd, true, env);
    if (!job.ok()) {
      state.SkipWithError(job.error().text().c_str());
      return;
    }
    svc::Context ctx;
    std::thread t([&] { (void)(*job)->start(ctx); });
    // From the first take on.
    while ((*job)->stats().tarantoolRequests.load() == 0) std::this_thread::sleep_for(100us);
    auto start = std::chrono::steady_clock::now();
    while ((*job)->stats().tarantoolAcks.load() < static_cast<uint64_t>(total)) std::this_thread::sleep_for(100us);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    ctx.cancel();
    t.join();
    size_t posts = road.cloud().requests_to(jcli::testing::kHitsPath).size();
    state.counters["requests/s"] = benchmark::Counter(total / secs);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / secs / 1e6);
    state.counters["hits/post"] = benchmark::Counter(posts ? static_cast<double>(total) / posts : 0);
  }
}

BENCHMARK(BM_ReqexpRoad)
    ->ArgsProduct({{2048, 16384}, {10, 100}, {2, 8}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
