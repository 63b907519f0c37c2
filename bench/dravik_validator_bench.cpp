// dravik's request validation against one schema (`APIModeValidateRequest`,
// unknown-parameter detection on): a GET with 10 query arguments and a
// POST with a 10 KB JSON body, both valid, plus the same POST with one bad
// value per record (errors converted into records).
#include <benchmark/benchmark.h>

#include "validate.h"
#include "validator_support.h"

namespace v = jorvane::dravik::validator;

namespace {

// Both operations share the path-level id, and the top-level security entry makes X-Api-Key
// necessary for each. The requests below are written to fit these limits, so a tightened rule here
// can change the number of results run() expects.
const char* const kSpec = R"(
openapi: 3.0.3
info: {title: bench, version: "1"}
components:
  securitySchemes:
    key: {type: apiKey, in: header, name: X-Api-Key}
  schemas:
    Record:
      type: object
      required: [id, name, email, tags]
      properties:
        id: {type: integer, minimum: 0}
        name: {type: string, pattern: "^[A-Za-z ]+$", maxLength: 40}
        email: {type: string, maxLength: 64}
        active: {type: boolean}
        tags: {type: array, maxItems: 8, items: {type: string, enum: [a, b, c, d]}}
security: [{key: []}]
paths:
  /items/{id}:
    parameters:
      - {name: id, in: path, required: true, schema: {type: integer}}
    get:
      parameters:
        - {name: p0, in: query, required: true, schema: {type: integer, maximum: 1000}}
        - {name: p1, in: query, schema: {type: string, pattern: "^[a-z]+$"}}
        - {name: p2, in: query, schema: {type: number}}
        - {name: p3, in: query, schema: {type: boolean}}
        - {name: p4, in: query, schema: {type: string, enum: [asc, desc]}}
        - {name: p5, in: query, schema: {type: array, items: {type: integer}}}
        - {name: p6, in: query, schema: {type: string, maxLength: 16}}
        - {name: p7, in: query, schema: {type: integer, minimum: 1}}
        - {name: p8, in: query, schema: {type: string, format: date}}
        - {name: p9, in: query, schema: {type: string}}
      responses: {"200": {description: ok}}
    post:
      requestBody:
        required: true
        content:
          application/json:
            schema: {type: object, properties: {records: {type: array, items: {$ref: "#/components/schemas/Record"}}}}
      responses: {"200": {description: ok}}
)";

struct Fixture {
  std::unique_ptr<v::testing::LoadedSpec> spec = v::testing::LoadedSpec::Load(kSpec);
  v::testing::NoMetrics metrics;
  std::string body, bad_body;
};

// Loading the specification and building both bodies happens once, on the first call; the object
// is kept until the process ends.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* f = new Fixture();
    // The first pass fills body with valid records, the second bad_body.
    for (bool bad : {false, true}) {
      std::string body = R"({"records":[)";
      // A record adds at most 96 bytes with its comma, so stopping at 10120 keeps the finished
      // body below 10240.
      for (int i = 0; body.size() < 10 * 1024 - 120; ++i) {
        if (i) body += ",";
        // Bad ids run -1, -2, -3 and so on, all below the minimum of 0. Plain negation would leave
        // record 0 valid.
        body += R"({"id":)" + std::to_string(bad ? -i - 1 : i) + R"(,"name":"Record Number","email":"user)" +
                std::to_string(i) + R"(@example.com","active":true,"tags":["a","c"]})";
      }
      (bad ? f->bad_body : f->body) = body + "]}";
    }
    return f;
  }();
  return *f;
}

// The same headers go on GET and POST; X-Api-Key is there to meet the specification's security
// requirement.
v::Request request(const char* method, const char* path, const char* query, std::string body) {
  v::Request r;
  r.method = method;
  r.path = path;
  r.query = query;
  r.headers = {{"Host", "api.example"}, {"X-Api-Key", "k"}, {"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The argument want is the exact number of results Validate must return: 0 for a valid request. An
// empty optional-like result or another count marks the run as failed.
void run(benchmark::State& state, const char* method, const char* query, const std::string& body, size_t want) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // The request is rebuilt in every iteration, so copying the body is part of the measured time.
    v::Request r = request(method, "/items/42", query, body);
    auto out = f.spec->Validate(r, f.metrics);
    if (!out || out->size() != want) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(out);
  }
  // Only body bytes count, so the GET contributes none.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_Get10QueryArguments(benchmark::State& state) {
  // p5 is given twice to form a two-element array, which makes eleven pairs for ten parameters.
  run(state, "GET", "p0=5&p1=abc&p2=1.5&p3=true&p4=asc&p5=1&p5=2&p6=short&p7=3&p8=2026-12-17", "", 0);
}
BENCHMARK(BM_Get10QueryArguments);

void BM_Post10KBJsonBody(benchmark::State& state) { run(state, "POST", "", fixture().body, 0); }
BENCHMARK(BM_Post10KBJsonBody);

// Every record has a bad id, yet the whole body is expected to give a single result.
void BM_Post10KBJsonBodyWithErrors(benchmark::State& state) { run(state, "POST", "", fixture().bad_body, 1); }
BENCHMARK(BM_Post10KBJsonBodyWithErrors);

}  // namespace

BENCHMARK_MAIN();
