// The processor, the aggregation store and the flusher on a driven clock,
// with scripted store replies and the fake cloud.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <msgpuck.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <cstdlib>
#include <unistd.h>
#include <sstream>
#include <fstream>

#include "apid_flusher.h"
#include "apid_parsers.h"
#include "apid_processor.h"
#include "apid_samples.h"
#include "fake_cloud.h"
#include "svc_metrics.h"

namespace jorvane::apid {
namespace {

using namespace std::chrono_literals;

// Leaves the authentication and sensitive-data fields at their defaults; tests that need them set
// them on the result.
EntryPoint ep(Point p, std::string v, std::string type = "") {
  EntryPoint e{std::move(p), std::move(v)};
  e.FieldType = std::move(type);
  return e;
}

// Builds a request with one operation that owns all the points. Host, method and path are fixed,
// so two results differ only in what the arguments change.
ParsedRequest request(std::vector<EntryPoint> points, uint16_t code = 200, int32_t app = 1, std::string ct = "",
                      EntryHeader entry = {EntryType::REST, "GET", "/a"}) {
  ParsedRequest r;
  r.Header.HTTPHost = "shop.example";
  r.Header.HTTPMethod = "GET";
  r.Header.HTTPPath = Path({"", "a", ""});
  r.Header.HTTPCode = code;
  r.Header.ApplicationID = app;
  r.Header.HTTPContentType = std::move(ct);
  r.Entries[entry] = std::move(points);
  return r;
}

struct StoreFixture : ::testing::Test {
  // Must be declared before log, whose initializer captures this pointer; members are initialized
  // in declaration order.
  std::shared_ptr<std::string> lines = std::make_shared<std::string>();
  svc::Logger log{std::make_shared<svc::Sink>([keep = lines](std::string_view l) { keep->append(l); }), svc::Level::trace};
  std::shared_ptr<ConfigStore> config = std::make_shared<ConfigStore>();
  // Time moves only when a test advances it, so nothing timed happens by itself.
  svc::ManualClock clock;

  void limit(int64_t n) {
    APIDiscoveryConfig c;
    c.Enabled = true;
    c.CallPointsStorageLimit = n;
    config->SetMainConfig(c);
  }
  // Runs the requests through a listener and closes it: all merged.
  Aggregate aggregate(std::vector<ParsedRequest> rs, size_t budget = kAggregateByteBudget) {
    DataStore store(log, config, nullptr, clock, budget);
    // The listener runs while requests are added. Close lets RunAsDaemon return, join waits for
    // the last merge, and only then does Flush see everything; flushing earlier could miss queued
    // requests.
    std::thread listener([&] { store.RunAsDaemon({}); });
    for (ParsedRequest& r : rs) store.AddRequest(std::move(r));
    store.Close();
    listener.join();
    return store.Flush();
  }
  size_t warnings() const {
    size_t n = 0;
    // The step of one past each match start keeps find from returning the same warning again.
    for (size_t at = 0; (at = lines->find("Storage limit", at)) != std::string::npos; at++) n++;
    return n;
  }
};

// The first two requests differ only in the value, which is not part of the key, so they share a
// call point with count 2. The third has status 201 and opens a second one.
TEST_F(StoreFixture, CallPoints) {
  Aggregate a = aggregate({request({ep({"get", "id"}, "1")}), request({ep({"get", "id"}, "2")}),
                           request({ep({"get", "id"}, "3")}, 201)});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.begin()->second.Stats.Count, 2u);
  EXPECT_EQ(a.begin()->first.PointHash, "get#id");
}

TEST_F(StoreFixture, Limits) {
  // Three distinct points meet a limit of two: one is refused with a single warning. The second
  // request repeats a point that is already held, and it must still be counted although the store
  // is full.
  limit(2);
  Aggregate a = aggregate({request({ep({"get", "a"}, "1"), ep({"get", "b"}, "1"), ep({"get", "c"}, "1")}),
                           request({ep({"get", "a"}, "1")})});
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_NE(lines->find("Storage limit 2 exceeded"), std::string::npos);
  for (const auto& [k, m] : a)
    if (k.PointHash == "get#a") {
      EXPECT_EQ(m.Stats.Count, 2u);
    }
  // Drops the warning logged above, so that the zero asserted below covers just the runs that
  // follow.
  lines->clear();
  // Neither value means that nothing may be stored: all three points are kept, without a warning.
  for (int64_t zero_or_less : {0, -5}) {
    limit(zero_or_less);  // 1,000,000
    EXPECT_EQ(aggregate({request({ep({"get", "a"}, "1"), ep({"get", "b"}, "1"), ep({"get", "c"}, "1")})}).size(), 3u);
  }
  EXPECT_EQ(warnings(), 0u);
  // The byte budget: new call points stop, known ones count on.
  limit(0);
  // One hundred distinct points are followed by p0 again. As p0 came first it is held before the
  // budget runs out, so its repeat must raise the count to 2 even though later points were turned
  // away.
  std::vector<ParsedRequest> rs;
  for (int k = 0; k < 100; k++) rs.push_back(request({ep({"get", "p" + std::to_string(k)}, "1")}));
  rs.push_back(request({ep({"get", "p0"}, "1")}));
  // Each call point counts its records too (several hundred bytes), so
  // 10,000 bytes hold a few of the hundred.
  Aggregate small = aggregate(std::move(rs), 10000);
  EXPECT_LT(small.size(), 100u);
  ASSERT_GT(small.size(), 0u);
  EXPECT_EQ(small.begin()->second.Stats.Count, 2u);
}

// A million distinct paths from 4 tasks against a 1 MiB budget: the store
// holds no more than its budget, warns once per merged batch at most, and a
// call point it knows keeps counting.
TEST_F(StoreFixture, MillionDistinctPaths) {
  constexpr size_t kBudget = size_t{1} << 20;
  // The product is 1,000,000 requests. Task 0 sends the known path at every k divisible by 1000,
  // which is 250 times, so 999,750 requests carry a path of their own.
  constexpr int kTasks = 4, kPerTask = 250000, kKnownEvery = 1000;
  const EntryHeader known{EntryType::REST, "GET", "/known"};
  DataStore store(log, config, nullptr, clock, kBudget);
  std::thread listener([&] { store.RunAsDaemon({}); });
  // Sent before the tasks start, so that the known call point has its place before other paths use
  // up the budget.
  store.AddRequest(request({ep({"get", "q"}, "1")}, 200, 1, "", known));
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; t++)
    tasks.emplace_back([&, t] {
      for (int k = 0; k < kPerTask; k++) {
        if (t == 0 && k % kKnownEvery == 0) {
          store.AddRequest(request({ep({"get", "q"}, "1")}, 200, 1, "", known));
          continue;
        }
        // The task number is part of the path, so no two tasks ever produce the same one.
        const std::string path = "/p" + std::to_string(t) + "_" + std::to_string(k);
        ParsedRequest r = request({ep({"get", "q"}, "1")}, 200, 1, "", {EntryType::REST, "GET", path});
        r.Header.HTTPPath = Path({"", "p" + std::to_string(t) + "_" + std::to_string(k), ""});
        store.AddRequest(std::move(r));
      }
    });
  for (std::thread& t : tasks) t.join();
  store.Close();
  listener.join();
  // Read after the join, when no merge can change it, and before Flush takes the data out.
  EXPECT_LE(store.HeldBytes(), kBudget);
  Aggregate a = store.Flush();
  EXPECT_LT(a.size(), size_t{10000});
  // Counts every request sent, the first known one included. The integer division drops a partial
  // last batch, and the added one makes up for it.
  const size_t batches = (1 + kTasks * kPerTask) / kListenerMaxBatchSize + 1;
  EXPECT_GE(warnings(), 1u);
  EXPECT_LE(warnings(), batches);
  uint32_t known_count = 0;
  for (const auto& [k, m] : a)
    if (k.Entry == known) known_count = m.Stats.Count;
  // One request from before the tasks and 250 from task 0 make 251; a lower count would mean that
  // a full store loses observations of points it holds.
  EXPECT_EQ(known_count, 1u + kPerTask / kKnownEvery);
}

// Three requests reach the same points with different details, to show what a merge adds up, what
// it replaces and what it leaves alone.
TEST_F(StoreFixture, TypesAuthenticationAndSamples) {
  EntryPoint bearer = ep({"header", "AUTHORIZATION"}, "Bearer x");
  bearer.Auth = "bearer";
  EntryPoint bearer2 = ep({"get", "token"}, "Bearer y");
  bearer2.Auth = "bearer";
  // mail2 is copied before the flags are set, which is why the lines below set them on both.
  EntryPoint mail1 = ep({"get", "email"}, "a@b.example"), mail2 = mail1;
  mail1.PIIProbed = mail2.PIIProbed = true;
  mail1.DiscoveredPII = mail2.DiscoveredPII = "EMAIL";
  // The two samples differ so that the test can tell which one survives; the one merged later is
  // expected.
  mail1.PIISample = "a**********e";
  mail2.PIISample = "a*********le";
  EntryPoint probed = ep({"get", "q"}, "x");
  probed.PIIProbed = true;
  Aggregate a = aggregate({request({ep({"get", "n"}, "1"), bearer, bearer2, mail1, probed}),
                           request({ep({"get", "n"}, "2", "integer"), mail2}), request({ep({"get", "n"}, "3")})});
  // The declared reference return type avoids a copy, and the reference stays good as long as the
  // aggregate does. A missing point throws, which fails the test instead of reading a wrong entry.
  auto find = [&](const char* hash) -> const Metric& {
    for (const auto& [k, m] : a)
      if (k.PointHash == hash) return m;
    throw std::runtime_error(hash);
  };
  // The type was empty, then integer, then empty again: an observation without a type does not
  // erase a known one.
  EXPECT_EQ(find("get#n").FieldType, "integer");
  EXPECT_EQ(find("header#AUTHORIZATION").Stats.AuthHits, (std::map<std::string, uint32_t>{{"bearer", 1}}));
  // Tests that the field is unset, which differs from holding an empty map.
  EXPECT_FALSE(find("get#token").Stats.AuthHits);  // the kind counted once per request
  const MetricStats& m = find("get#email").Stats;
  EXPECT_EQ(m.SensitiveHits, (std::map<std::string, uint32_t>{{"EMAIL", 2}}));
  EXPECT_EQ(m.SensitiveSamples, (std::map<std::string, std::string>{{"EMAIL", "a*********le"}}));
  EXPECT_EQ(m.SensitiveProbes, 2u);
  const MetricStats& q = find("get#q").Stats;
  // A probe that finds nothing still counts as a probe, while the hits stay unset.
  EXPECT_EQ(q.SensitiveProbes, 1u);
  EXPECT_FALSE(q.SensitiveHits);
}

// Points of one operation share a content type cell, so a type brought by a later request also
// shows on points merged earlier without one.
TEST_F(StoreFixture, ContentTypeCells) {
  DataStore store(log, config, nullptr, clock);
  std::thread listener([&] { store.RunAsDaemon({}); });
  const EntryHeader one{EntryType::REST, "GET", "/one"}, two{EntryType::REST, "GET", "/two"};
  store.AddRequest(request({ep({"get", "a"}, "1")}, 200, 1, "", one));
  store.AddRequest(request({ep({"get", "b"}, "1")}, 200, 1, "application/json", one));
  store.AddRequest(request({ep({"get", "c"}, "1")}, 200, 1, "text/html", two));
  store.AddRequest(request({ep({"get", "d"}, "1")}, 200, 1, "text/xml", two));
  // A batch is merged on the tick, even a small one.
  for (int k = 0; k < 10000 && store.HeldBytes() == 0; k++) {
    clock.advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  // Taken while the listener is still running, unlike in the fixture's helper, so that a later
  // request meets a store that was already flushed.
  Aggregate a = store.Flush();
  store.AddRequest(request({ep({"get", "a"}, "1")}, 200, 1, "text/plain", one));
  store.Close();
  listener.join();
  Aggregate after = store.Flush();
  std::map<std::string, std::string> ct;
  // The type is read through a pointer after all merges, so get#a shows what the request for get#b
  // brought.
  for (const auto& [k, m] : a) ct[k.PointHash] = *m.ContentType;
  // The listener may have merged in two batches; every point was seen.
  for (const auto& [k, m] : after) ct[k.PointHash + " after"] = *m.ContentType;
  EXPECT_EQ(ct["get#a"], "application/json");
  EXPECT_EQ(ct["get#b"], "application/json");
  EXPECT_EQ(ct["get#c"], "text/html");
  // The entry's cell keeps text/html; an observation whose request brings
  // its own non-empty type carries that one.
  EXPECT_EQ(ct["get#d"], "text/xml");
  EXPECT_EQ(ct["get#a after"], "text/plain");  // a new cell after the flush
}

// No listener drains this store, so each of the twenty calls has to return by itself once the
// store is closed, and nothing may turn up in the flush.
TEST_F(StoreFixture, ClosedStoreDropsRequests) {
  DataStore store(log, config, nullptr, clock);
  store.Close();
  for (int k = 0; k < 20; k++) store.AddRequest(request({ep({"get", "a"}, "1")}));  // never blocks
  EXPECT_TRUE(store.Flush().empty());
}

// ---- processor ----------------------------------------------------------

struct W {
  // Collects MessagePack bytes; each method appends one item and returns the object, so that
  // nested data can be written as a chain.
  std::string out;
  template <class F, class... A>
  W& put(F f, A... a) {
    // The encoders return the position after what they wrote, and the difference is the length.
    // Sixteen bytes are enough because just headers and integers pass through here, nine bytes at
    // the most.
    char buf[16];
    out.append(buf, static_cast<size_t>(f(buf, a...) - buf));
    return *this;
  }
  W& arr(uint32_t n) { return put(mp_encode_array, n); }
  W& map(uint32_t n) { return put(mp_encode_map, n); }
  W& u(uint64_t v) { return put(mp_encode_uint, v); }
  W& s(std::string_view t) {
    // Only the string's header goes through the small buffer; the text is appended directly and
    // may have any length.
    put(mp_encode_strl, static_cast<uint32_t>(t.size()));
    out.append(t);
    return *this;
  }
};

svc::StoreReply reply(std::string data) {
  // The value below points into these bytes without owning them, so the payload is shared and
  // handed to the reply along with it.
  auto payload = std::make_shared<const std::string>(std::move(data));
  svc::iproto::Reply r;
  r.data = svc::mp::Value{payload->data(), payload->size()};
  return svc::StoreReply(payload, std::move(r));
}

// Scripted store: take gives `batch`, ack fails when told to.
struct ScriptedStore final : StoreConnection {
  // Borrowed from the fixture and must be set before the first call; it outlives the connection's
  // use in the tests.
  std::vector<std::pair<std::string, std::string>>* calls;
  std::string batch;
  bool fail_ack = false;
  Result<svc::StoreReply> Call(std::string_view procedure, std::string_view args) override {
    // Recorded before the outcome is chosen, so refused calls are seen as well.
    calls->emplace_back(procedure, args);
    if (procedure == "jorvane.requests_processing.take") return reply(batch);
    // Every procedure other than take is handled as an acknowledgement.
    if (fail_ack) return Error("ack refused");
    return reply(W().arr(0).out);
  }
  Result<svc::StoreReply> Ping() override { return reply(""); }
  void Close() override {}
};

struct FixedSource final : BatchSource {
  // Null plays the part of a queue without a connection.
  std::shared_ptr<QueueConnection> conn;
  std::vector<std::string> reported;
  std::shared_ptr<QueueConnection> Conn() const override { return conn; }
  void Report(const Error& e) override { reported.push_back(e.text()); }
};

struct ProcessorFixture : StoreFixture {
  std::vector<std::pair<std::string, std::string>> calls;
  ScriptedStore* scripted = nullptr;
  std::shared_ptr<FixedSource> source = std::make_shared<FixedSource>();
  std::shared_ptr<DataStore> store = std::make_shared<DataStore>(log, config, nullptr, clock);
  ProcessorMetrics metrics = ProcessorMetrics::New(nullptr);
  std::unique_ptr<Processor> processor;

  ProcessorFixture() {
    JobCfg job;
    config = std::make_shared<ConfigStore>(job);
    // Built again because the store made by the member initializer still holds the configuration
    // object that was just replaced; processor and store must look at the same one.
    store = std::make_shared<DataStore>(log, config, nullptr, clock);
    APIDiscoveryConfig c;
    c.Enabled = true;
    c.Types = {true, true, true, true};
    config->SetMainConfig(c);
    auto conn = std::make_unique<ScriptedStore>();
    conn->calls = &calls;
    // The raw pointer is taken before ownership moves into the queue connection, and it is valid
    // only while that connection lives.
    scripted = conn.get();
    source->conn = std::make_shared<QueueConnection>("api_discovery", std::move(conn));
    processor = std::make_unique<Processor>(log, NewDefaultRequestParser(), source, store, config, metrics, clock);
  }
  void batch(const std::vector<std::string>& requests) {
    W w;
    // The reply is an array of one element, the list of tasks. Task ids start at 10, so the second
    // request gets id 11.
    w.arr(1).arr(static_cast<uint32_t>(requests.size()));
    for (size_t k = 0; k < requests.size(); k++) w.map(2).s("task_id").u(10 + k).s("request").s(requests[k]);
    scripted->batch = w.out;
  }
};

// The request that cannot be parsed is counted as filtered, yet acknowledged with the others, so
// it is not left in the queue.
TEST_F(ProcessorFixture, BatchWithABadRequest) {
  test::StreamRequest a = test::RestSample(), c = test::RestSample();
  c.path = {"api", "orders"};
  batch({test::EncodeRequest(a), "broken", test::EncodeRequest(c)});
  ASSERT_TRUE(processor->Run({}).ok());
  ASSERT_EQ(calls.size(), 2u);
  // All three ids are acknowledged in a single call, the broken request's 11 among them.
  EXPECT_EQ(calls[1].second, W().arr(2).s("api_discovery").arr(3).u(10).u(11).u(12).out);
  EXPECT_EQ(metrics.BatchCount->get(), 1u);
  EXPECT_EQ(metrics.ProcessedRequestCount->get(), 2u);
  EXPECT_EQ(metrics.FilteredRequestCount->get(), 1u);
  // The processor only queued its requests in the store; they are merged here, before Flush is
  // read.
  std::thread listener([&] { store->RunAsDaemon({}); });
  store->Close();
  listener.join();
  Aggregate agg = store->Flush();
  std::set<std::string> paths;
  for (const auto& [k, m] : agg) paths.insert(k.Request.HTTPPath);
  EXPECT_EQ(paths, (std::set<std::string>{"/api/users/{parameter_1}", "/api/orders/{parameter_1}"}));
}

// One processor goes through its failures in turn, and each step builds on the settings left by
// the one before.
TEST_F(ProcessorFixture, Outcomes) {
  scripted->fail_ack = true;
  batch({test::EncodeRequest(test::RestSample())});
  Status st = processor->Run({});
  EXPECT_EQ(st.error().text(), "error acking requests: could not ack requests: ack refused");
  // A batch whose acknowledgement fails is not counted, but the error is reported to the source
  // once.
  EXPECT_EQ(metrics.BatchCount->get(), 0u);
  EXPECT_EQ(source->reported.size(), 1u);
  batch({});
  // Acknowledging is still set to fail, so getting the empty-queue error shows that an empty batch
  // ends before that step.
  EXPECT_TRUE(processor->Run({}).error().is(kQueueIsEmpty));
  APIDiscoveryConfig off;
  config->SetMainConfig(off);
  const size_t before = calls.size();
  EXPECT_TRUE(processor->Run({}).error().is(kProcessorDisabled));
  EXPECT_EQ(calls.size(), before);  // no take while disabled
  source->conn = nullptr;
  // Only Enabled, the first member, is set. It has to be on again, or the disabled result would
  // hide the missing connection.
  config->SetMainConfig(APIDiscoveryConfig{true});
  EXPECT_TRUE(processor->Run({}).error().is(kQueueConnectionFailed));
}

// With no workers to start, RunAsDaemon has to return by itself although its context never ends;
// the start and stop lines are still logged and the store is never called.
TEST_F(ProcessorFixture, PoolOfZero) {
  JobCfg job;
  job.Processor.PoolSize = 0;
  auto cfg0 = std::make_shared<ConfigStore>(job);
  Processor p(log, NewDefaultRequestParser(), source, store, cfg0, metrics, clock);
  p.RunAsDaemon({});
  EXPECT_NE(lines->find("running as daemon"), std::string::npos);
  EXPECT_NE(lines->find("worker stopped"), std::string::npos);
  EXPECT_TRUE(calls.empty());
}

// ---- flusher ------------------------------------------------------------

TEST_F(StoreFixture, Reports) {
  EntryPoint mail = ep({"get", "email"}, "a@b.example", "string");
  mail.DiscoveredPII = "EMAIL";
  mail.PIISample = "a*********e";
  mail.PIIProbed = true;
  // Applications 5 and 6 must come out as separate reports. The point n has no sensitive data and
  // email has some, so both forms of the fields are covered.
  Aggregate a = aggregate({request({ep({"get", "n"}, "1", "integer"), mail}, 200, 5, "application/json"),
                           request({ep({"get", "n"}, "1")}, 200, 6)});
  std::map<int32_t, std::string> reports = WriteReports(a, 1700000000, 60);
  ASSERT_EQ(reports.size(), 2u);
  // The ordered variant keeps the keys as they were written, which the comparison of key order
  // below depends on.
  auto r5 = nlohmann::ordered_json::parse(reports[5]);
  EXPECT_EQ(r5["env_app"], 5);
  ASSERT_EQ(r5["call_points"].size(), 2u);
  // The order of call points is not assumed: the one whose second element is n is picked, and it
  // is bound by reference because its address is compared further down.
  const auto& plain = r5["call_points"][0]["point"][1] == "n" ? r5["call_points"][0] : r5["call_points"][1];
  std::vector<std::string> keys;
  for (auto it = plain.begin(); it != plain.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"env_server_addr", "env_server_port", "http_host", "http_method", "http_path",
                                            "http_code", "http_req_ct", "entry_type", "entry_operation", "entry_id",
                                            "time_bucket", "time_interval", "point", "type", "format", "count",
                                            "sensitive_hits", "sensitive_probes", "sensitive_samples",
                                            "partner_client_uuid"}));
  // Without hits the key is still written, with null as its value.
  EXPECT_TRUE(plain["sensitive_hits"].is_null());
  EXPECT_EQ(plain["entry_type"], "rest");
  EXPECT_EQ(plain["time_interval"], 60);
  EXPECT_EQ(plain["http_req_ct"], "application/json");
  const auto& pii = &plain == &r5["call_points"][0] ? r5["call_points"][1] : r5["call_points"][0];
  EXPECT_EQ(pii["sensitive_samples"]["EMAIL"], "a*********e");
}

TEST_F(StoreFixture, FlusherSendsOneReportPerApplication) {
  svc::testing::FakeCloud fake;
  fake.standing("/v1/user", svc::testing::FakeReply::json(200, R"({"status":200,"body":{"clientid":7}})"));
  svc::japi::ApiConfig section;
  section.host = "127.0.0.1";
  section.port = fake.port();
  section.use_ssl = false;
  // Without retries a failed report is posted once, which keeps the count of two posts below
  // exact.
  section.retry_max = 0;
  auto client = std::make_shared<DefaultClient>(log, [&](const Context&, const svc::Logger& l, std::shared_ptr<CloudApi>* place) -> Status {
    *place = std::make_shared<ApiWrapper>(std::make_shared<svc::japi::Api>(std::make_shared<const svc::japi::ApiConfig>(section), "api_discovery", l));
    return Status::success();
  }, [](const Error&) {}, 10s, clock);
  ASSERT_TRUE(client->Init({}).ok());
  auto store = std::make_shared<DataStore>(log, config, nullptr, clock);
  FlusherMetrics metrics = FlusherMetrics::New(nullptr);
  Flusher flusher(log, store, config, client, metrics, clock);
  // Init on an empty store succeeds and leaves the total at zero, so the numbers below come from
  // Run alone.
  ASSERT_TRUE(flusher.Init({}).ok());  // nothing gathered: nothing sent
  EXPECT_EQ(metrics.Total->get(), 0u);
  std::thread listener([&] { store->RunAsDaemon({}); });
  store->AddRequest(request({ep({"get", "n"}, "1")}, 200, 5));
  store->AddRequest(request({ep({"get", "n"}, "1")}, 200, 6));
  store->Close();
  listener.join();
  // One scripted failure for two reports: one post fails and the other must still be sent. The 7
  // in the path is the client id from the user reply above.
  fake.script("/v1/clients/7/apid/nodeapi/call-points", {svc::testing::FakeReply::json(500, "")});
  Status st = flusher.Run({});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("can't send points: can's send call points: ", 0), 0u) << st.error().text();
  EXPECT_EQ(metrics.Total->get(), 2u);
  EXPECT_EQ(metrics.Fails->get(), 1u);
  EXPECT_EQ(metrics.Successfully->get(), 1u);
  auto posted = fake.requests_to("/v1/clients/7/apid/nodeapi/call-points");
  ASSERT_EQ(posted.size(), 2u);
  auto first = nlohmann::json::parse(posted[0].body), second = nlohmann::json::parse(posted[1].body);
  // Both reports of one run carry the same time bucket, even though they are posted one after the
  // other.
  EXPECT_EQ(first["call_points"][0]["time_bucket"], second["call_points"][0]["time_bucket"]);
}

// The cycle's metrics (processor, store, flusher) after a batch, as the
// registry writes them, pass promtool.
TEST_F(ProcessorFixture, CycleMetricsPassPromtool) {
  // The tool is external, so the test is skipped on machines without it.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool missing (scripts/install-deps)";
  svc::Registry registry(clock);
  DescribeCycleMetrics(registry);
  svc::MetricSet set(registry);
  // The fixture's own objects were made without a metric set, so they are replaced. The processor
  // comes last because it takes the new store and metrics.
  metrics = ProcessorMetrics::New(&set);
  store = std::make_shared<DataStore>(log, config, &set, clock);
  FlusherMetrics flusher = FlusherMetrics::New(&set);
  processor = std::make_unique<Processor>(log, NewDefaultRequestParser(), source, store, config, metrics, clock);
  // One good and one broken request, so that the filtered counter has the value 1 looked for
  // below.
  batch({test::EncodeRequest(test::RestSample()), "broken"});
  ASSERT_TRUE(processor->Run({}).ok());
  // No flusher runs here; its counters are raised by hand so that they appear in the text with
  // values.
  flusher.Total->inc();
  flusher.Successfully->add(3);
  const std::string text = registry.expose();
  EXPECT_NE(text.find("api_discovery_client_request_count{result=\"filtered\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("jorvane_api_discovery_datastore_batch_size"), std::string::npos) << text;
  // A writable array, because mkstemp puts the chosen name in place of the X characters.
  char path[] = "/tmp/apid_metrics_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The text goes in on standard input, and both output streams are collected in a second file
  // next to it.
  const std::string cmd = std::string("promtool check metrics < ") + path + " > " + path + ".out 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream out(std::string(path) + ".out");
  std::stringstream findings;
  findings << out.rdbuf();
  unlink(path);
  unlink((std::string(path) + ".out").c_str());
  // The text parses; the only findings are the names the cloud's
  // dashboards know, which break the naming convention (promtool exits 3
  // for lint findings alone).
  std::set<std::string> lines;
  // Blank lines are dropped, and the set makes the order of findings irrelevant. This lines hides
  // the fixture's log text of the same name.
  for (std::string line; std::getline(findings, line);)
    if (!line.empty()) lines.insert(line);
  const std::set<std::string> want = {
      "api_discovery_client_batch_count counter metrics should have \"_total\" suffix",
      "api_discovery_client_batch_count non-histogram and non-summary metrics should not have \"_count\" suffix",
      "api_discovery_client_flushed_count counter metrics should have \"_total\" suffix",
      "api_discovery_client_flushed_count non-histogram and non-summary metrics should not have \"_count\" suffix",
      "api_discovery_client_flushed_points_count counter metrics should have \"_total\" suffix",
      "api_discovery_client_flushed_points_count non-histogram and non-summary metrics should not have \"_count\" suffix",
      "api_discovery_client_request_count counter metrics should have \"_total\" suffix",
      "api_discovery_client_request_count non-histogram and non-summary metrics should not have \"_count\" suffix",
  };
  EXPECT_EQ(lines, want) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  // The processed request is still queued in the store, so it is drained and the store closed
  // before the objects go away.
  std::thread listener([&] { store->RunAsDaemon({}); });
  store->Close();
  listener.join();
}

}  // namespace
}  // namespace jorvane::apid
