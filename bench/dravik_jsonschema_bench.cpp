// dravik's JSON Schema walk against valijson's own validator on the same
// compiled schema: a 10 KB request body checked against a 600-leaf schema
// (20 objects of 30 properties: texts with patterns and lengths, bounded
// integers, enums, formats).  Both are run on a valid body (the common case)
// and on a body with one failing leaf per object (errors collected).
#define VALIJSON_USE_EXCEPTIONS 1
#include <benchmark/benchmark.h>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "jsonschema.h"

namespace js = jorvane::dravik::jsonschema;
using nlohmann::json;

namespace {

// Two validators walk the same documents under one compiled schema, so their times differ only by
// the walk itself. The fixture is built once, on first use, and holds the schema with a conforming
// and a failing body; both benchmarks borrow from it by reference. Each iteration starts with an
// empty error object and compares the verdict with the expected one, so a validator that answers
// wrongly is reported as an error, not as a fast result.
struct Fixture {
  js::Schema schema;
  json valid, invalid;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    json schema = {{"type", "object"}, {"properties", json::object()}};
    json body = json::object();
    for (int g = 0; g < 20; ++g) {
      json group = {{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
      json value = json::object();
      for (int p = 0; p < 30; ++p) {
        std::string name = "field_" + std::to_string(p);
        json leaf;
        // The remainder spreads the 30 properties evenly, six of each kind. Every value has to
        // satisfy its own leaf: p = 26 gives the integer 2600, within 0 to 100000, and 2.5 is five
        // times 0.5.
        switch (p % 5) {
          case 0: leaf = {{"type", "string"}, {"pattern", "^[a-z]+[0-9]*$"}, {"maxLength", 32}}; value[name] = "abc" + std::to_string(p); break;
          case 1: leaf = {{"type", "integer"}, {"minimum", 0}, {"maximum", 100000}, {"format", "int32"}}; value[name] = p * 100; break;
          case 2: leaf = {{"type", "string"}, {"enum", {"red", "green", "blue"}}}; value[name] = "green"; break;
          case 3: leaf = {{"type", "string"}, {"format", "date-time"}}; value[name] = "2026-12-17T04:30:00Z"; break;
          case 4: leaf = {{"type", "number"}, {"nullable", true}, {"multipleOf", 0.5}}; value[name] = 2.5; break;
        }
        group["properties"][name] = leaf;
        // Every property is required, so a name missing from the body would fail the valid case.
        group["required"].push_back(name);
      }
      schema["properties"]["group_" + std::to_string(g)] = group;
      body["group_" + std::to_string(g)] = value;
    }
    Fixture out{js::compile(schema, js::Dialect::kOpenAPI30).value(), body, body};
    // field_1 is an integer leaf (1 % 5 is 1) with minimum 0, so -5 breaks one rule in each of the
    // 20 groups. The valid body is a separate copy and stays unchanged.
    for (auto& [k, v] : out.invalid.items()) v["field_1"] = -5;
    return out;
  }();
  return f;
}

void BM_DravikWalk(benchmark::State& state, bool valid) {
  const auto& f = fixture();
  const json& body = valid ? f.valid : f.invalid;
  for (auto _ : state) {
    js::ValidationError error;
    bool ok = f.schema.validate(body, {}, &error);
    if (ok != valid) state.SkipWithError("wrong verdict");
    benchmark::DoNotOptimize(error);
  }
  // Serialised once, after the loop, so the dump is not timed.
  state.counters["body_bytes"] = static_cast<double>(body.dump().size());
  state.SetItemsProcessed(state.iterations());
}

void BM_ValijsonValidator(benchmark::State& state, bool valid) {
  const auto& f = fixture();
  const json& body = valid ? f.valid : f.invalid;
  // The schema hands out its root untyped, so the cast must name the type it really has. The
  // pointer stays valid because the fixture is static.
  const auto& root = *static_cast<const valijson::Subschema*>(f.schema.valijson_root());
  valijson::Validator validator;
  for (auto _ : state) {
    valijson::ValidationResults results;
    // Passing results makes valijson carry on after a failure and collect the errors; with a null
    // pointer it would stop at the first one, and the invalid body would cost far less.
    bool ok = validator.validate(root, valijson::adapters::NlohmannJsonAdapter(body), &results);
    if (ok != valid) state.SkipWithError("wrong verdict");
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The last argument both selects the body and sets the expected verdict.
BENCHMARK_CAPTURE(BM_DravikWalk, valid_body, true);
BENCHMARK_CAPTURE(BM_ValijsonValidator, valid_body, true);
BENCHMARK_CAPTURE(BM_DravikWalk, invalid_body, false);
BENCHMARK_CAPTURE(BM_ValijsonValidator, invalid_body, false);
BENCHMARK_MAIN();
