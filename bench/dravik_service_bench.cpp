// dravik's validation endpoint over loopback: the real listener and
// handler over a database written with SQLite, one public-style document of
// 150 path templates whose parameters and bodies are $ref components.
// Clients keep their connection open (as the web-server module's upstream
// does); each benchmark thread is one client.  Reported: validations per
// second (items_per_second) and the p50/p99 latency of one answer.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <shared_mutex>
#include <thread>

#include "api.h"
#include "http_server.h"

namespace {

namespace dv = jorvane::dravik;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

constexpr int kTemplates = 150;

// Every path has a GET with three $ref parameters and a POST with a $ref body, so each of the 300
// operations reaches its schema through components. The name Id, Limit, Sort, Q or Records must
// match a key in the components text below.
std::string document() {
  std::string paths, params;
  for (int i = 0; i < kTemplates; ++i) {
    if (i) paths += ",";
    paths += "\"/v1/res" + std::to_string(i) + "/{id}\":{\"parameters\":[{\"$ref\":\"#/components/parameters/Id\"}]," +
             "\"get\":{\"parameters\":[{\"$ref\":\"#/components/parameters/Limit\"},{\"$ref\":\"#/components/parameters/Sort\"}," +
             "{\"$ref\":\"#/components/parameters/Q\"}],\"responses\":{\"200\":{\"description\":\"ok\"}}}," +
             "\"post\":{\"requestBody\":{\"$ref\":\"#/components/requestBodies/Records\"},\"responses\":{\"200\":{\"description\":\"ok\"}}}}";
  }
  // The literal leaves the root and "paths" objects open, and the final "}}" closes those two.
  return R"({"openapi":"3.0.3","info":{"title":"bench","version":"1"},"components":{
"parameters":{"Id":{"name":"id","in":"path","required":true,"schema":{"type":"integer"}},
 "Limit":{"name":"limit","in":"query","schema":{"type":"integer","maximum":100}},
 "Sort":{"name":"sort","in":"query","schema":{"type":"string","enum":["asc","desc"]}},
 "Q":{"name":"q","in":"query","schema":{"type":"string","maxLength":32}}},
"schemas":{"Record":{"type":"object","required":["id","name"],"properties":{"id":{"type":"integer"},
 "name":{"type":"string","maxLength":40},"email":{"type":"string"},"tags":{"type":"array","items":{"type":"string"}}}}},
"requestBodies":{"Records":{"required":true,"content":{"application/json":{"schema":{"type":"object",
 "properties":{"records":{"type":"array","items":{"$ref":"#/components/schemas/Record"}}}}}}}}},
"paths":{)" + paths + "}}";
}

// The serving thread keeps a pointer to this object, so it must not be moved or destroyed while
// Serve runs.
struct Service {
  std::string dir;
  std::shared_ptr<dv::config::APIMode> cfg = std::make_shared<dv::config::APIMode>();
  dv::metrics::PrometheusMetrics metrics{true, "jorvane_specx"};
  std::unique_ptr<dv::web::HttpServer> server;
  std::thread serving;
  std::string body;

  Service() {
    jorvane::svc::set_global_level(jorvane::svc::Level::error);
    // mkdtemp overwrites the X characters in place, hence a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/dravik_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    std::string path = dir + "/jorvane_api.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE openapi_schemas (schema_id INTEGER PRIMARY KEY NOT NULL, status TEXT NOT NULL, "
                 "schema_version TEXT NOT NULL, schema_format INTEGER NOT NULL, schema_content TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // Row id 5 is the id that run() sends in X-JORVANE-SCHEMA-ID and expects back in the answer.
    // SQLite keeps 'json' as text although the column is declared INTEGER, because it does not
    // look like a number.
    sqlite3_prepare_v2(db, "INSERT INTO openapi_schemas VALUES (5,'new','1','json',?)", -1, &st, nullptr);
    std::string doc = document();
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
    sqlite3_bind_blob(st, 1, doc.data(), static_cast<int>(doc.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    // The statement is finalized first, since sqlite3_close refuses to close a connection that
    // still has one open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    cfg->PathToSpecDB = path;
    (void)metrics.initializeMetrics();
    auto loaded = dv::storage::loadOpenAPIDBVersion(path, 0, true);
    // Exactly one schema has to load; otherwise the clients would time something other than
    // validation against schema 5.
    if (loaded.error || loaded.loader->SchemaIDs().size() != 1) {
      std::fprintf(stderr, "bench database did not load\n");
      std::abort();
    }
    auto handler = dv::api::GetRequestHandler(std::make_shared<std::shared_mutex>(), cfg, metrics, loaded.loader,
                                              jorvane::svc::Logger());
    dv::web::ServerOptions o;
    // Four server threads match the largest client count registered below.
    o.threads = 4;
    server = std::make_unique<dv::web::HttpServer>(o, handler.value());
    // Port 0 lets the system choose a free port, which run() reads back through port(). Listening
    // here, before the thread starts, means the port is bound when the constructor returns.
    if (!server->Listen("127.0.0.1:0").ok()) std::abort();
    serving = std::thread([this] { (void)server->Serve(); });
    body = R"({"records":[)";
    // A record with its comma takes at most 71 bytes, so the loop ends between 10150 and 10220
    // bytes and the closing "]}" still leaves the body under 10240.
    for (int i = 0; body.size() < 10 * 1024 - 90; ++i) {
      if (i) body += ",";
      body += R"({"id":)" + std::to_string(i) + R"(,"name":"Record Number","email":"u@example.com","tags":["a"]})";
    }
    body += "]}";
  }
};

// Benchmark threads may arrive together; the static's initialisation lets one build the service
// while the others wait. The object is never deleted, so its running thread is never destroyed
// while joinable.
Service& service() {
  static Service* s = new Service();
  return *s;
}

void run(benchmark::State& state, bool post) {
  Service& s = service();
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s.server->port()));
  // One buffer serves the whole connection, because a read may take in bytes beyond the current
  // response that the next read needs.
  beast::flat_buffer buffer;
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  // Clients start seven templates apart: thread 3 begins at res21, and each wraps to res0 after
  // res149.
  int i = static_cast<int>(state.thread_index()) * 7;
  for (auto _ : state) {
    http::request<http::string_body> req;
    req.version(11);
    std::string target = "/v1/res" + std::to_string(i++ % kTemplates) + "/42";
    if (post) {
      req.method(http::verb::post);
      req.set(http::field::content_type, "application/json");
      req.body() = s.body;
    } else {
      req.method(http::verb::get);
      // All three values satisfy the document: 10 is within the maximum of 100, "asc" is in the
      // enum and "alpha" is shorter than 32.
      target += "?limit=10&sort=asc&q=alpha";
    }
    req.target(target);
    req.set(http::field::host, "api.example");
    req.set("X-JORVANE-SCHEMA-ID", "5");
    // This derives Content-Length from the body, so it has to follow the body assignment.
    req.prepare_payload();
    // Building the request stays outside the latency sample but inside the iteration, so it does
    // lower items_per_second.
    auto start = std::chrono::steady_clock::now();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // The comparison is exact, so any other answer ends this client's loop with that answer as the
    // error text.
    if (res.body() != R"({"summary":[{"schema_id":5,"status_code":200}]})") {
      state.SkipWithError(res.body().c_str());
      break;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  // The index is cut down to a whole number: with 200 sorted samples p50 takes element 99 and p99
  // element 197. The sort above must come first.
  auto pct = [&](double p) { return latencies.empty() ? 0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))]; };
  // Each client computes its own percentile and kAvgThreads averages them, which is not the
  // percentile of all samples pooled.
  state.counters["p50_us"] = benchmark::Counter(pct(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(pct(0.99), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

void BM_GetWithQueryArguments(benchmark::State& state) { run(state, false); }
// Wall time is the basis for the rate, as a client's CPU time would leave out its wait for the
// server.
BENCHMARK(BM_GetWithQueryArguments)->Threads(1)->Threads(4)->UseRealTime();

void BM_Post10KBJson(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_Post10KBJson)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
