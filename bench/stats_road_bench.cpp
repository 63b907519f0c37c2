// The statistics export roads: blocked-request records and counters
// waiting in the real jstore, read, posted to the fake cloud by the job in
// process (blkexp: 500-record JSON posts, acknowledged; cntexp:
// 1000-counter MessagePack posts).  The store is filled first, then the
// time from the first read to the last record accepted is measured.
//
// Counters: records/s, bytes per post (bodies as the fake read them).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "export_road.h"
#include "jobs/blkexp/blkexp_job.h"
#include "jobs/botexp/botexp_details.h"
#include "jobs/botexp/botexp_job.h"
#include "jobs/cntexp/cntexp_job.h"
#include "jobs/credstuff/credstuff_job.h"
#include "jobs/pii/pii.h"
#include "stream_builder.h"

namespace {

using namespace jorvane;
using namespace jorvane::jcli;
using namespace std::chrono_literals;

// Shared by the two benchmarks that fill the store before the job starts; the other two use their
// own kRequests. kRecords must be a multiple of kMergeBatch, because the merge loop sends whole
// batches: 20000 / 1000 gives 20 calls, the last covering 19000 to 19999.
constexpr int kRecords = 20000;
constexpr int kMergeBatch = 1000;

// Short waits keep the job's own pauses from dominating runs that are timed in wall-clock seconds.
// Fields not set here keep the defaults of JobEnv.
queue::JobEnv bench_env() {
  queue::JobEnv env;
  env.api_poll = 1ms;
  env.first_connection_pause = 20ms;
  return env;
}

// Runs job J on its own thread and times it by polling done in two phases: done(job, true) until
// it holds, which starts the clock, then done(job, false) until it holds, which stops it. Returns
// the seconds between, or -1 if the job could not be created. There is no timeout, so both
// conditions must be reachable. The same done object is used for every call, so a mutable lambda
// keeps its state between polls.
template <class J, class Done>
double run_job(jcli::testing::ExportRoad& road, const char* name, Args args, Done done) {
  // args is a by-value copy, so the common options go in front without changing the caller's list.
  args.insert(args.begin(), {"-cfg", road.node_yaml(), "-log-level=error"});
  // The registry row is dereferenced directly, so name must be a registered job name.
  auto job = J::create(*queue::registry_row(name), CmdLine{"bench", {{name, args}}}, true, bench_env());
  if (!job.ok()) return -1;
  svc::Context ctx;
  // The thread holds references to job and ctx, both locals, so it has to be joined before this
  // function returns. What start returns is discarded; progress is judged through done alone.
  std::thread t([&] { (void)(*job)->start(ctx); });
  while (!done(**job, true)) std::this_thread::sleep_for(100us);
  // Polling every 100us means each end of the interval can be noticed about that much late, or
  // more if done itself is slow, which is small against runs of thousands of records.
  auto start = std::chrono::steady_clock::now();
  while (!done(**job, false)) std::this_thread::sleep_for(100us);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Cancel comes before join, since the join waits for start to return.
  ctx.cancel();
  t.join();
  return secs;
}

// Mean body size of the posts the fake cloud received on path; 0 when there were none, which
// avoids dividing by zero.
double body_bytes_per_post(const jcli::testing::ExportRoad& road, const char* path) {
  auto posts = road.cloud().requests_to(path);
  double sum = 0;
  for (const auto& p : posts) sum += static_cast<double>(p.body.size());
  return posts.empty() ? 0 : sum / static_cast<double>(posts.size());
}

void BM_BlkexpRoad(benchmark::State& state) {
  for (auto _ : state) {
    // A new road for each iteration, so no records or recorded posts carry over.
    jcli::testing::ExportRoad road;
    if (!road.start_store()) return state.SkipWithError("jstore did not start");
    road.write_node_yaml();
    auto c = road.client();
    for (int first = 0; first < kRecords; first += kMergeBatch) {
      std::string t;
      svc::mp::Writer w(t);
      // The call's argument tuple has one element, the array of kMergeBatch records. The count is
      // written up front, so the inner loop must write exactly that many maps.
      w.array(1).array(kMergeBatch);
      // Only application_id varies, running from 0 to 19999, so no two records are equal and the
      // acknowledgements can reach kRecords.
      for (int i = first; i < first + kMergeBatch; ++i)
        w.map(6).str("client_uuid").str("5c3d8f2e-0000-4000-8000-00000000000a").str("application_id").integer(i)
            .str("timestamp").uint(1700000040).str("hit_count").uint(3).str("country").str("DE")
            .str("domain").str("shop.example.com");
      if (!c->call("jorvane.blocked_stat.merge", t).ok()) return state.SkipWithError("merge failed");
    }
    // The store is already full here, so the clock starts at the first non-zero get count and
    // stops once 20000 records are acknowledged.
    double secs = run_job<blkexp::Job>(road, blkexp::kJobName, {"-stat-senders=4", "-stat-sender-flush-time=1s"},
                                       [](const blkexp::Job& j, bool first) {
                                         return first ? j.stats().tntGets.load() > 0
                                                      : j.stats().tntAcks.load() >= static_cast<uint64_t>(kRecords);
                                       });
    if (secs < 0) return state.SkipWithError("job not built");
    state.SetIterationTime(secs);
    state.counters["records/s"] = benchmark::Counter(kRecords / secs);
    state.counters["bytes/post"] = benchmark::Counter(body_bytes_per_post(road, "/v2/attacks/blocked/stat"));
  }
}

void BM_CntexpRoad(benchmark::State& state) {
  using sreq_test::W;
  for (auto _ : state) {
    jcli::testing::ExportRoad road;
    if (!road.start_store()) return state.SkipWithError("jstore did not start");
    road.write_node_yaml();
    // Set before run_job, so the reply is in place when the job starts.
    road.cloud().standing("/v1/user", svc::testing::FakeReply::json(
                                          200, R"({"status":200,"body":{"clientid":7,"client_uuid":"acc","id":1}})"));
    auto c = road.client();
    // One counter per request: each its own brute counter name.
    for (int i = 0; i < kRecords; ++i) {
      std::map<size_t, std::string> f;
      f[15] = sreq_test::enc([](W& w) { w.u(0); });
      f[27] = sreq_test::enc([&](W& w) {
        // Names run from login-0 to login-19999. The wait below needs kRecords separate counters,
        // so requests sharing a name would break the count.
        w.map(2).s("brute_counter").s(("login-" + std::to_string(i)).c_str()).s("applications").u(3);
      });
      road.add_request(*c, sreq_test::request_bytes(17, 39, f));
    }
    double secs = run_job<cntexp::Job>(road, cntexp::kJobName, {"-cnt-senders=4", "-cnt-sender-flush-time=1s"},
                                       [](const cntexp::Job& j, bool first) {
                                         return first ? j.stats().tarantoolCounters.load() > 0
                                                      : j.stats().apiCountersSent.load() >= static_cast<uint64_t>(kRecords);
                                       });
    if (secs < 0) return state.SkipWithError("job not built");
    state.SetIterationTime(secs);
    state.counters["counters/s"] = benchmark::Counter(kRecords / secs);
    state.counters["bytes/post"] = benchmark::Counter(body_bytes_per_post(road, "/v3/brute/counter"));
  }
}

// One bot-session record from a decoded request: session by two header
// points, two export points (one digest), the tags.
void BM_GetDetailsFromRequest(benchmark::State& state) {
  using sreq_test::W;
  std::map<size_t, std::string> f;
  // The map header states the number of pairs before they are written: adding or removing a header
  // here means changing the 3 as well.
  f[22] = sreq_test::enc([](W& w) {
    w.map(3).s("HOST");
    sreq_test::entry(w, "Host", "shop.example.com");
    w.s("X-SID");
    sreq_test::entry(w, "X-Sid", "5c3d8f2e00004000800000000000000a");
    w.s("USER-AGENT");
    sreq_test::entry(w, "User-Agent", "Mozilla/5.0 (X11; Linux x86_64)");
  });
  f[27] = sreq_test::enc([](W& w) {
    w.map(4).s("api_session_mode").s("enabled").s("acl_list").s("none").s("req_start").u(1700000000123456)
        .s("enum_rule_3").s("id:17");
  });
  // Built and decoded once, outside the loop, so only the extraction of details is timed.
  auto [req, err] = sreq::NewRequest(sreq_test::request_bytes(17, 39, f));
  if (err) return state.SkipWithError("request does not decode");
  botexp::ClientSettings client;
  client.sessionIdentConf.ClientId = 7;
  // One group of two points; both headers are present in the request built above.
  client.sessionIdentConf.Groups = {{sreq::Point{"header", "X-SID"}, sreq::Point{"header", "HOST"}}};
  client.sessionExportConf = botexp::SessionExportConf{7, {sreq::Point{"header", "USER-AGENT"}}, {sreq::Point{"get", "id"}}};
  NodeConfig cfg;
  cfg.pii.enabled = false;
  for (auto _ : state) {
    auto r = botexp::GetDetailsFromRequest(req, 1, client, cfg);
    // Keeps the optimizer from dropping a result nobody reads.
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Bot-session records: session requests of one partner client stored in
// the real jstore while the job runs (the clock covers the filling),
// taken 250 at a time, posted in batches of up to 1250 (JSON, or gzip with
// arg 1).
void BM_BotexpRoad(benchmark::State& state) {
  using sreq_test::W;
  constexpr int kRequests = 10000;
  const bool compress = state.range(0) != 0;
  for (auto _ : state) {
    jcli::testing::ExportRoad road;
    if (!road.start_store()) return state.SkipWithError("jstore did not start");
    road.write_node_yaml();
    auto& cloud = road.cloud();
    using svc::testing::FakeReply;
    cloud.standing("/v1/kessrin/api/settings/node", FakeReply::json(200, R"({"status":200,"body":{"clients":{}}})"));
    cloud.standing("/v1/user", FakeReply::json(200, R"({"status":200,"body":{"clientid":7,"client_uuid":"acc","id":1,)"
                                                    R"("session_sampling":{"period":60,"threshold":0}}})"));
    // These settings have to agree with the requests stored below: they carry partner_client_uuid
    // p-1 and an X-SID header, the client and the session point named here.
    cloud.standing("/v4/clients/7/api_sessions/identifications/node",
                   FakeReply::json(200, R"({"status":200,"body":{"partner_schema":true,"clients":{"p-1":{"client_id":7,)"
                                        R"("configs":[{"rules":[{"priority":1,"points":{"sid":["header","X-SID"]}}]}]}}}})"));
    cloud.standing("/v4/clients/7/api_sessions/export_configs/node",
                   FakeReply::json(200, R"({"status":200,"body":{"clients":{}}})"));
    cloud.standing("/v2/kessrin/api/requests", FakeReply::json(200, R"({"status":201,"body":{}})"));
    auto c = road.client();
    double secs = run_job<botexp::Job>(
        road, botexp::kJobName,
        compress ? Args{"-compress", "-settings-poll-time=100ms", "-req-poll-restart-time=50ms"}
                 : Args{"-settings-poll-time=100ms", "-req-poll-restart-time=50ms"},
        [&, filled = false](const botexp::Job& j, bool first) mutable {
          if (first) return j.registrations() != 0;
          if (!filled) {
            filled = true;
            for (int i = 0; i < kRequests; ++i) {
              std::map<size_t, std::string> f;
              f[15] = sreq_test::enc([](W& w) { w.u(0); });
              f[22] = sreq_test::enc([&](W& w) {
                w.map(2).s("HOST");
                sreq_test::entry(w, "Host", "shop.example.com");
                w.s("X-SID");
                // 97 distinct sessions, sid-0 to sid-96; request 97 returns to sid-0. Over 10000
                // requests each session gets 103 or 104 records.
                sreq_test::entry(w, "X-Sid", ("sid-" + std::to_string(i % 97)).c_str());
              });
              f[27] = sreq_test::enc([](W& w) {
                w.map(2).s("api_session_mode").s("enabled").s("partner_client_uuid").s("p-1");
              });
              road.add_request(*c, sreq_test::request_bytes(17, 39, f));
            }
          }
          return j.stats().apiRequestsSent.load() >= static_cast<uint64_t>(kRequests);
        });
    if (secs < 0) return state.SkipWithError("job not built");
    state.SetIterationTime(secs);
    state.counters["records/s"] = benchmark::Counter(kRequests / secs);
    state.counters["bytes/post"] = benchmark::Counter(body_bytes_per_post(road, "/v2/kessrin/api/requests"));
  }
}

// Credential-stuffing requests stored while the job runs, checked by
// prefix against the fake (nothing leaked), acknowledged.
void BM_CredstuffRoad(benchmark::State& state) {
  using sreq_test::W;
  constexpr int kRequests = 5000;
  // Called once, ahead of the first job, and not repeated for each iteration.
  pii::SetReady();
  for (auto _ : state) {
    jcli::testing::ExportRoad road;
    if (!road.start_store()) return state.SkipWithError("jstore did not start");
    road.write_node_yaml();
    road.cloud().standing("/v1/leaked/passwords",
                          svc::testing::FakeReply::json(200, R"({"status":200,"body":{}})"));
    auto c = road.client();
    // Asks the store itself whether the job's queue exists. The byte 0x90 is an empty MessagePack
    // array, meaning no arguments. A failed call counts as not registered yet, and run_job asks
    // again.
    auto registered = [&] {
      auto r = c->call("jorvane.requests_processing.stats", "\x90");
      return r.ok() && jcli::testing::ExportRoad::to_json(r->data())[0][0].contains(credstuff::kQueueId);
    };
    double secs = run_job<credstuff::Job>(
        road, credstuff::kJobName, {"-req-select-size=100"},
        [&, filled = false](const credstuff::Job& j, bool first) mutable {
          if (first) return registered();
          // As in the bot-session benchmark, the load happens once and inside the measured time.
          if (!filled) {
            filled = true;
            for (int i = 0; i < kRequests; ++i) {
              std::map<size_t, std::string> f;
              f[27] = sreq_test::enc([](W& w) { w.map(2).s("acl_list").s("none").s("has_credentials").b(true); });
              f[22] = sreq_test::enc([](W& w) {
                w.map(2).s("HOST");
                sreq_test::entry(w, "Host", "example.com");
                w.s("X-PASS");
                sreq_test::entry(w, "X-PASS", "secret");
              });
              // Cut to 40 characters below, this gives a distinct value for each request: 12
              // becomes "12" and 38 times "a". The letter ends the number, so 1 and 11 stay apart,
              // and with at most four digits the values already differ within their first five
              // characters.
              std::string hash = std::to_string(i) + std::string(40, 'a');
              f[35] = sreq_test::enc([&](W& w) {
                // The nesting is one entry of three elements: a list holding one point (18,
                // X-PASS, false), then the hash and 1. The point names the same header that was
                // written above.
                w.arr(1).arr(3).arr(1).arr(3).u(18).s("X-PASS").b(false);
                w.s(hash.substr(0, 40)).u(1);
              });
              road.add_request(*c, sreq_test::request_bytes(17, 39, f));
            }
          }
          return j.stats().requestsProcessed.load() >= static_cast<uint64_t>(kRequests);
        });
    if (secs < 0) return state.SkipWithError("job not built");
    state.SetIterationTime(secs);
    state.counters["requests/s"] = benchmark::Counter(kRequests / secs);
  }
}

BENCHMARK(BM_GetDetailsFromRequest);
// The road benchmarks report their time through SetIterationTime, which needs UseManualTime. One
// iteration is enough, since each builds and fills a whole store.
BENCHMARK(BM_CredstuffRoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Arg 0 posts plain JSON and Arg 1 adds -compress, so bytes/post can be compared between the two.
BENCHMARK(BM_BotexpRoad)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlkexpRoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CntexpRoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
