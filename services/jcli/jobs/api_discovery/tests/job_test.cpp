// The job api_discovery: its flags through the registry row, and the jcli
// binary end to end with the fake cloud and the real store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "apid_job.h"
#include "apid_samples.h"
#include "fake_cloud.h"
#include "jcli_jerror.h"
#include "jstore_test_harness.h"
#include "svc_download.h"
#include "svc_metrics.h"

namespace jorvane::apid {
namespace {

using namespace std::chrono_literals;
namespace jt = jstore::testing;

const jcli::JobInfo& row() {
  for (const jcli::JobInfo& r : jcli::job_registry())
    if (r.name == kJobName) return r;
  throw std::runtime_error("no row");
}

Result<jcli::JoberPtr> make(std::vector<std::string> args, bool daemon = true) {
  jcli::CmdLine cl;
  cl.args[kJobName] = std::move(args);
  return row().make(cl, daemon);
}

uint64_t code6() { return (*svc::default_registry().counter(jcli::job_error_metric_name(kJobName, 6)))->get(); }

TEST(JobFlagsTest, Rows) {
  EXPECT_EQ(row().description, "Collects metrics from buffer and sends it as a chunk to api-discovery-server on timer");
  EXPECT_EQ(row().supported_modes, (std::vector<std::string>{"all", "post_analytic"}));
  EXPECT_FALSE(row().supports(jcli::Mode(std::string(jcli::Mode::kFiltering))));

  struct Row {
    std::vector<std::string> args;
    const char* want;  // "" a job; "none" no job; else the error's start
  } rows[] = {
      {{}, ""},
      {{"-enabled=false"}, "none"},
      {{"-tarantool-processor-options", "[1]"},
       "apidexp newJob cant create config from flagset: parsing tarantool processor options: json: cannot unmarshal"},
      {{"-tarantool-throttle-options", "{"},
       "apidexp newJob cant create config from flagset: parsing tarantool throttling options: "},
      {{"-config-refresh-period", "-1s"}, "apidexp newJob cant create config from flagset: -config-refresh-period must not"},
      {{"-processor-pool-size", "-2"}, "apidexp newJob cant create config from flagset: -processor-pool-size must not"},
      {{"-h"}, "apidexp newJob initFlagSet: flag: help requested"},
      {{"-log-level", "loud"}, "apidexp newJob logLevel: "},
      {{"-nosuch"}, "apidexp newJob initFlagSet: flag provided but not defined: -nosuch"},
  };
  for (const Row& r : rows) {
    const uint64_t before = code6();
    Result<jcli::JoberPtr> j = make(r.args);
    std::string got = j.ok() ? (*j ? "" : "none") : j.error().text();
    EXPECT_EQ(got.rfind(r.want, 0), 0u) << got;
    EXPECT_EQ(code6() - before, j.ok() ? 0u : 1u) << r.want;
  }
}

TEST(JobFlagsTest, Settings) {
  JobFlags f;
  f.config_refresh_period = 0s;
  Result<JobCfg> c = ConfigFromFlags(f);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ConfigWorkerPeriod, 10s);
  EXPECT_EQ(c->PointFlusherWorkerPeriod, 60s);
  EXPECT_EQ(c->Processor.FetchAmount, 100);
  EXPECT_EQ(c->Processor.WaitingConnectionPeriod, 2s);
  f.config_refresh_period = 1s;
  f.processor_pool_size = 0;
  f.tarantool_processor_options = R"({"tube_options":{"ttr":600}})";
  c = ConfigFromFlags(f);
  EXPECT_EQ(c->ConfigWorkerPeriod, 1s);
  EXPECT_EQ(c->Processor.PoolSize, 0);
  EXPECT_FALSE(c->Processor.ProcOptsMsgPack.empty());
  EXPECT_TRUE(c->Processor.ThrottleOptsMsgPack.empty());
}

TEST(JobFlagsTest, InitMakesNoTraffic) {
  svc::testing::FakeCloud fake;
  Result<jcli::JoberPtr> j = make({}, /*daemon=*/false);
  ASSERT_TRUE(j.ok() && *j);
  EXPECT_TRUE((*j)->start(Context()).ok());
  EXPECT_EQ((*j)->retry_period(), 2s);
  EXPECT_TRUE(fake.requests().empty());
}

// jcli run with api_discovery alone: the configuration comes from the fake
// cloud, the queue is registered in jstore; SIGTERM ends it with 0.
TEST(JobBinaryTest, RunFetchesAndRegisters) {
  jt::TempDir dir;
  jt::write_file(dir / "jstore.yaml",
                 "service:\n  address: \"127.0.0.1:0\"\n  logLevel: info\n  maxMemory: 268435456\n");
  jt::Jstore js(dir / "jstore.yaml");
  ASSERT_TRUE(js.wait_running());
  svc::testing::FakeCloud fake;
  fake.standing("/v1/user", svc::testing::FakeReply::json(200, R"({"status":200,"body":{"clientid":7}})"));
  fake.standing("/v1/clients/7/apid/nodeapi/config",
                svc::testing::FakeReply::json(200, R"({"status":200,"body":{"enabled":true,"protocols":{"rest":true}}})"));
  jt::write_file(dir / "node.yaml", "api:\n  host: 127.0.0.1\n  port: " + std::to_string(fake.port()) +
                                        "\n  use_ssl: false\n  retry_max: 0\njstore:\n  host: 127.0.0.1\n  port: " +
                                        std::to_string(js.plain_port()) + "\n");
  svc::testing::ChildProcess jcli({JCLI_BINARY, "-cfg", (dir / "node.yaml").string(), "-lock", (dir / "lock").string(),
                                   "run", "api_discovery", "job:api_discovery", "-config-refresh-period=1s",
                                   R"(-tarantool-processor-options={"tube_options":{"ttr":600}})"});
  auto stats = [&] {
    Result<std::unique_ptr<svc::StoreClient>> c = svc::StoreClient::connect("127.0.0.1", static_cast<uint16_t>(js.plain_port()));
    if (!c.ok()) return std::string();
    std::string args("\x90", 1);
    Result<svc::StoreReply> r = (*c)->call("jorvane.requests_processing.stats", args);
    return r.ok() ? svc::mp::to_text(r->data()) : std::string();
  };
  bool registered = false;
  for (int k = 0; k < 20000 && !registered; k++) {
    registered = stats().find("api_discovery") != std::string::npos;
    if (!registered) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(registered);
  EXPECT_FALSE(fake.requests_to("/v1/clients/7/apid/nodeapi/config").empty());
  EXPECT_FALSE(fake.requests_to("/v3/appstructure/pii_recognizer").empty());
  jcli.signal(SIGTERM);
  std::string out = jcli.read_all(20s);
  EXPECT_EQ(jcli.wait(), 0) << out;
  std::vector<std::string> rest;
  js.stop(&rest);
}

// A store on a port chosen before it starts (so that a later one takes
// the same port), the fake cloud's configuration, and `jcli run` with
// api_discovery alone on a refresh period of 1 s.
struct StoreOnAPort {
  jt::TempDir dir;
  const uint16_t port = jt::free_port();
  svc::testing::FakeCloud fake;
  std::unique_ptr<jt::Jstore> js;

  StoreOnAPort() {
    jt::write_file(dir / "jstore.yaml", "service:\n  address: \"127.0.0.1:" + std::to_string(port) +
                                            "\"\n  logLevel: info\n  maxMemory: 268435456\n");
    fake.standing("/v1/user", svc::testing::FakeReply::json(200, R"({"status":200,"body":{"clientid":7}})"));
    fake.standing("/v1/clients/7/apid/nodeapi/config",
                  svc::testing::FakeReply::json(200, R"({"status":200,"body":{"enabled":true,"protocols":{"rest":true}}})"));
    jt::write_file(dir / "node.yaml", "api:\n  host: 127.0.0.1\n  port: " + std::to_string(fake.port()) +
                                          "\n  use_ssl: false\n  retry_max: 0\njstore:\n  host: 127.0.0.1\n  port: " +
                                          std::to_string(port) + "\n");
  }
  ~StoreOnAPort() { stop(); }
  bool start() {
    js = std::make_unique<jt::Jstore>(dir / "jstore.yaml");
    return js->wait_running() && js->plain_port() == port;
  }
  void stop() {
    std::vector<std::string> rest;
    if (js) js->stop(&rest);
    js.reset();
  }
  void kill() {
    js->proc().signal(SIGKILL);
    (void)js->proc().wait();
    js.reset();
  }
  svc::testing::ChildProcess jcli() const {
    return svc::testing::ChildProcess({JCLI_BINARY, "-cfg", (dir / "node.yaml").string(), "-lock",
                                       (dir / "lock").string(), "run", "api_discovery", "job:api_discovery",
                                       "-config-refresh-period=1s"});
  }
  // Whether the store lists the queue (polled for up to a minute).
  bool registered() const {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      Result<std::unique_ptr<svc::StoreClient>> c = svc::StoreClient::connect("127.0.0.1", port);
      if (!c.ok()) continue;
      Result<svc::StoreReply> r = (*c)->call("jorvane.requests_processing.stats", std::string("\x90", 1));
      if (r.ok() && svc::mp::to_text(r->data()).find("api_discovery") != std::string::npos) return true;
    }
    return false;
  }
};

// jstore killed under a running jcli and started again on its port: a later
// tick of the queue worker registers the queue in the new store.
TEST(JobBinaryTest, StoreKilledAndRestartedIsRegisteredAgain) {
  StoreOnAPort s;
  ASSERT_TRUE(s.start());
  svc::testing::ChildProcess jcli = s.jcli();
  ASSERT_TRUE(s.registered());
  s.kill();
  ASSERT_TRUE(s.start());
  EXPECT_TRUE(s.registered());
  jcli.signal(SIGTERM);
  std::string out = jcli.read_all(30s);
  EXPECT_EQ(jcli.wait(), 0) << out;
}

// jstore down when jcli starts: the queue worker's Init is retried each
// period, the workers after it wait, and the store started later gets the
// queue.
TEST(JobBinaryTest, StoreDownAtStartIsRegisteredOnceItIsUp) {
  StoreOnAPort s;
  svc::testing::ChildProcess jcli = s.jcli();
  // The configuration worker before the queue worker runs on its period:
  // three of its fetches, two periods with nothing on the store's port.
  auto fetches = [&] { return s.fake.requests_to("/v1/clients/7/apid/nodeapi/config").size(); };
  for (auto end = std::chrono::steady_clock::now() + 60s; fetches() < 3 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(fetches(), 3u);
  ASSERT_TRUE(s.start());
  EXPECT_TRUE(s.registered());
  jcli.signal(SIGTERM);
  std::string out = jcli.read_all(30s);
  EXPECT_EQ(jcli.wait(), 0) << out;
}

// In filtering mode the runner makes no api_discovery job: no
// configuration fetched, no queue registered, in the whole life of jcli.
TEST(JobBinaryTest, FilteringModeRunsNoJob) {
  StoreOnAPort s;
  ASSERT_TRUE(s.start());
  svc::testing::ChildProcess jcli({JCLI_BINARY, "-cfg", (s.dir / "node.yaml").string(), "-lock",
                                   (s.dir / "lock").string(), "-mode", "filtering", "-log-level", "debug", "run",
                                   "job:api_discovery", "-config-refresh-period=1s"});
  std::optional<std::string> skipped = jcli.wait_for("job skipped since it isn't supported in the current mode", 60s);
  bool apid_skipped = false;
  std::string seen;
  while (skipped && !apid_skipped) {
    seen += *skipped + "\n";
    apid_skipped = skipped->find(R"("job":"api_discovery")") != std::string::npos;
    if (!apid_skipped) skipped = jcli.wait_for("job skipped since it isn't supported in the current mode", 60s);
  }
  EXPECT_TRUE(apid_skipped) << seen;
  jcli.signal(SIGTERM);
  std::string out = jcli.read_all(30s);
  EXPECT_EQ(jcli.wait(), 0) << out;
  EXPECT_TRUE(s.fake.requests_to("/v1/clients/7/apid/nodeapi/config").empty());
  Result<std::unique_ptr<svc::StoreClient>> c = svc::StoreClient::connect("127.0.0.1", s.port);
  ASSERT_TRUE(c.ok());
  Result<svc::StoreReply> r = (*c)->call("jorvane.requests_processing.stats", std::string("\x90", 1));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(svc::mp::to_text(r->data()).find("api_discovery"), std::string::npos) << svc::mp::to_text(r->data());
}

// The whole road: the fake cloud turns every protocol on, probes always,
// keeps samples (20..70 masked, symbols too) and names an e-mail and a card
// recogniser and the AUTHORIZATION and COOKIE points; jcli runs the job
// against the real store; requests are added with jorvane.add_request (the
// streams analyze wrote for one call per style, a clean GET, an attack and
// a request answered 404, then broken streams); once the queue is empty and
// every request counted, SIGTERM makes the last flush.
TEST(JobBinaryTest, RequestsBecomeCallPoints) {
  namespace fs = std::filesystem;
  jt::TempDir dir;
  jt::write_file(dir / "jstore.yaml",
                 "service:\n  address: \"127.0.0.1:0\"\n  logLevel: info\n  maxMemory: 268435456\n");
  jt::Jstore js(dir / "jstore.yaml");
  ASSERT_TRUE(js.wait_running());
  using svc::testing::FakeReply;
  svc::testing::FakeCloud fake;
  fake.standing("/v1/user", FakeReply::json(200, R"({"status":200,"body":{"clientid":7}})"));
  fake.standing("/v1/clients/7/apid/nodeapi/config",
                FakeReply::json(200, R"({"status":200,"body":{"enabled":true,
                  "protocols":{"rest":true,"graphql":true,"soap":true,"grpc":true},"pii_detection_threshold":1,
                  "sensitive_samples":{"enabled":true,"min_masked":20,"max_masked":70,"mask_symbols":true}}})"));
  fake.standing("/v3/appstructure/pii_recognizer", FakeReply::json(200, R"({"status":200,"body":{"objects":[
      {"entity":"EMAIL","enabled":true,"recognizer_configuration":{"patterns":[
        {"name":"email","regex":"[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}","score":0.6}]}},
      {"entity":"CARD","enabled":true,"recognizer_configuration":{"patterns":[
        {"name":"pan","regex":"\\b[0-9]{13,19}\\b","score":0.4}],
        "context":[{"word":"card","score":0.3,"is_definitive":true}]}}]}})"));
  fake.standing("/v1/clients/7/apid/nodeapi/config/auth-parameters",
                FakeReply::json(200, R"({"status":200,"body":{"points":[["header","AUTHORIZATION"],["header","COOKIE"]]}})"));
  fake.standing("/v1/clients/7/apid/nodeapi/call-points", FakeReply::json(200, R"({"status":200,"body":{}})"));
  jt::write_file(dir / "node.yaml", "api:\n  host: 127.0.0.1\n  port: " + std::to_string(fake.port()) +
                                        "\n  use_ssl: false\n  retry_max: 0\njstore:\n  host: 127.0.0.1\n  port: " +
                                        std::to_string(js.plain_port()) + "\n");

  // Streams the analysis library wrote: one call of each style, a clean
  // GET, an attack and a request answered 404; then broken streams.
  const std::string src = std::getenv("JV_SOURCE_DIR") ? std::getenv("JV_SOURCE_DIR") : ".";
  const std::string bin = std::string(std::getenv("JV_BINARY_DIR") ? std::getenv("JV_BINARY_DIR") : ".") + "/examples";
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "out");
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  auto post = [](const std::string& target, const std::string& headers, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: shop.example\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string grpc("\x00\x00\x00\x00\x0a\x08\x96\x01\x12\x05sku-1", 15);
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"30-rest", post("/api/users/42",
                       "Authorization: Bearer eyJhbGciOi.secret.token\r\nCookie: session=5f2b8c1d\r\n"
                       "Content-Type: application/json\r\n",
                       R"({"email":"jane.doe@example.com","card_number":"4111111111111111","age":31,"tags":["new"]})") + ok},
      {"31-graphql", post("/graphql", "Content-Type: application/json\r\n",
                          R"({"query":"query GetUser { u: user(id: 1) { name } }"})") + ok},
      {"32-soap", post("/ws", "Content-Type: text/xml\r\n",
                       R"(<?xml version="1.0"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">)"
                       R"(<soap:Body><GetUser xmlns="urn:shop"><UserId>42</UserId></GetUser></soap:Body></soap:Envelope>)") + ok},
      {"33-grpc", post("/shop.Cart/AddItem", "Content-Type: application/grpc\r\n", grpc) + ok},
  };
  auto read_file = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  for (const auto& [name, bytes] : requests) jt::write_file(dir / "in" / (name + ".http"), bytes);
  for (const char* name : {"01-clean-get", "02-query-sqli"})
    jt::write_file(dir / "in" / (std::string(name) + ".http"),
                   read_file(src + "/examples/requests/" + name + ".http") + ok);
  jt::write_file(dir / "in" / "34-not-found.http", read_file(src + "/examples/requests/01-clean-get.http") +
                                                      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  const std::string cmd = bin + "/analyze -o " + (dir / "out").string() + " -a 7 -r 10.0.0.9 " + bin + "/rules " +
                          (dir / "in").string() + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto stream_of = [&](const std::string& name) { return read_file(dir / "out" / (name + ".http.stream")); };
  std::vector<std::string> streams;
  for (const char* name : {"30-rest", "31-graphql", "32-soap", "33-grpc", "01-clean-get"}) {
    streams.push_back(stream_of(name));
    ASSERT_FALSE(streams.back().empty()) << name;
  }
  const size_t kParsed = streams.size();
  streams.push_back(stream_of("02-query-sqli"));
  streams.push_back(stream_of("34-not-found"));
  // Their heads are whole (the store takes them), their ends cut off.
  streams.push_back(streams[0].substr(0, streams[0].size() - 1));
  streams.push_back(streams[2].substr(0, streams[2].size() - 1));
  const size_t kFiltered = streams.size() - kParsed;

  const uint16_t metrics_port = jt::free_port();
  svc::testing::ChildProcess jcli({JCLI_BINARY, "-cfg", (dir / "node.yaml").string(), "-lock", (dir / "lock").string(),
                                   "run", "api_discovery", "job:api_discovery", "-config-refresh-period=1s"},
                                  {"JORVANE_JCLI__METRICS__LISTEN_ADDRESS=127.0.0.1:" + std::to_string(metrics_port)});
  auto call = [&](const std::string& fn, const std::string& args) {
    Result<std::unique_ptr<svc::StoreClient>> c = svc::StoreClient::connect("127.0.0.1", static_cast<uint16_t>(js.plain_port()));
    if (!c.ok()) return std::string();
    Result<svc::StoreReply> r = (*c)->call(fn, args);
    return r.ok() ? svc::mp::to_text(r->data()) : std::string("error: ") + r.error().text();
  };
  const std::string no_args("\x90", 1);
  bool registered = false;
  for (int k = 0; k < 20000 && !registered; k++) {
    registered = call("jorvane.requests_processing.stats", no_args).find("api_discovery") != std::string::npos;
    if (!registered) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(registered);
  // The recognisers and the authentication points arrive with the
  // additional configuration; wait for them before adding requests.
  for (int k = 0; k < 20000 && fake.requests_to("/v1/clients/7/apid/nodeapi/config/auth-parameters").empty(); k++)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);
  for (const std::string& s : streams) {
    std::string args("\x91", 1);
    args.push_back(static_cast<char>(0xc6));  // bin 32
    for (int shift = 24; shift >= 0; shift -= 8) args.push_back(static_cast<char>((s.size() >> shift) & 0xff));
    args += s;
    const std::string reply = call("jorvane.add_request", args);
    EXPECT_EQ(reply.find("error"), std::string::npos) << reply;
  }
  // The queue is empty once every request put into it was acknowledged.
  auto counter = [](const std::string& text, const std::string& name) {
    const size_t q = text.find("api_discovery:map[");
    const size_t at = q == std::string::npos ? q : text.find(name + ":", q);
    return at == std::string::npos ? -1L : std::strtol(text.c_str() + at + name.size() + 1, nullptr, 10);
  };
  std::string stats;
  for (int k = 0; k < 300; k++) {
    stats = call("jorvane.requests_processing.stats", no_args);
    if (counter(stats, "put") > 0 && counter(stats, "ack") == counter(stats, "put")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(counter(stats, "put"), 0) << stats;
  EXPECT_EQ(counter(stats, "ack"), counter(stats, "put")) << stats;
  // Every request read (the count follows the acknowledgement): the calls
  // and the clean GET processed, the attack, the 404 and the broken
  // streams filtered, as the local metrics endpoint shows.
  auto request_count = [&](const std::string& result) -> long {
    Result<svc::http::Reply> got = svc::http::Downloader(svc::http::DownloadConfig{})
                                       .to_memory(svc::Context::background(),
                                                  "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics", 1 << 20);
    if (!got.ok()) return -1;
    const std::string name = "api_discovery_client_request_count{result=\"" + result + "\"} ";
    const size_t at = got->body.find(name);
    return at == std::string::npos ? -1 : std::strtol(got->body.c_str() + at + name.size(), nullptr, 10);
  };
  for (auto end = std::chrono::steady_clock::now() + 60s;
       request_count("processed") + request_count("filtered") < static_cast<long>(streams.size()) &&
       std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(request_count("processed"), static_cast<long>(kParsed));
  EXPECT_EQ(request_count("filtered"), static_cast<long>(kFiltered));
  jcli.signal(SIGTERM);
  std::string out = jcli.read_all(30s);
  EXPECT_EQ(jcli.wait(), 0) << out;
  std::vector<std::string> rest;
  js.stop(&rest);

  std::string bodies;
  std::set<std::string> entries, auth, hits;
  for (const svc::testing::Recorded& r : fake.requests_to("/v1/clients/7/apid/nodeapi/call-points")) {
    bodies += r.body;
    nlohmann::json report = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.body;
    for (const auto& cp : report["call_points"]) {
      entries.insert(cp["entry_type"].get<std::string>() + " " + cp["entry_operation"].get<std::string>() + " " +
                     cp["entry_id"].get<std::string>());
      const auto& m = cp;
      if (m.contains("auth_hits") && m["auth_hits"].is_object())
        for (const auto& [k, v] : m["auth_hits"].items()) auth.insert(k);
      if (m.contains("sensitive_hits") && m["sensitive_hits"].is_object())
        for (const auto& [k, v] : m["sensitive_hits"].items()) hits.insert(k);
    }
  }
  ASSERT_FALSE(bodies.empty()) << out << "\n" << stats;
  EXPECT_TRUE(entries.count("rest POST /api/users/{parameter_1}")) << bodies;
  EXPECT_TRUE(entries.count("rest GET /search")) << bodies;
  EXPECT_TRUE(entries.count("gql query user")) << bodies;
  EXPECT_TRUE(entries.count("soap OPERATION urn:shop|GetUser")) << bodies;
  EXPECT_TRUE(entries.count("grpc RPC /shop.Cart/AddItem")) << bodies;
  EXPECT_FALSE(entries.count("rest GET /item")) << bodies;  // the attack gives nothing
  EXPECT_EQ(auth, (std::set<std::string>{"bearer", "cookie_session"})) << bodies;
  EXPECT_TRUE(hits.count("EMAIL")) << bodies;
  EXPECT_TRUE(hits.count("CARD")) << bodies;
  EXPECT_NE(bodies.find("\"integer\""), std::string::npos);
  for (const char* secret : {"jane.doe@example.com", "4111111111111111", "eyJhbGciOi.secret.token", "5f2b8c1d"})
    EXPECT_EQ(bodies.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace jorvane::apid
