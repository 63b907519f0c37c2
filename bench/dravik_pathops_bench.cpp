// GetDetails over a document of 300 path templates (100 static, 100 with one
// placeholder, 100 with two), for request paths that hit each kind and one
// that matches nothing; beside it, the same choice made by testing each
// template's own expression in turn.
#include <benchmark/benchmark.h>

#include "pathops.h"

namespace oa = jorvane::dravik::openapi;

namespace {

struct Fixture {
  std::shared_ptr<const oa::Paths> paths;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    std::string paths;
    for (int i = 0; i < 100; ++i) {
      std::string r = "/api/v1/resource" + std::to_string(i);
      for (const std::string& t : {r + "/list", r + "/{id}", r + "/{id}/items/{item}"}) {
        if (!paths.empty()) paths += ",";
        paths += "\"" + t + "\":{\"get\":{\"responses\":{\"200\":{\"description\":\"ok\"}}}}";
      }
    }
    auto doc = oa::ParseOAS(R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":{)" + paths + "}}", "v", 1);
    return Fixture{oa::NewPathItemsOps(doc.value()).value()};
  }();
  return f;
}

const char* const kRequests[] = {"/api/v1/resource57/list", "/api/v1/resource57/12345",
                                 "/api/v1/resource57/12345/items/9", "/api/v1/unknown/path"};

void BM_GetDetails(benchmark::State& state) {
  const auto& paths = *fixture().paths;
  const char* path = kRequests[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(oa::GetDetails(paths, "GET", path));
  state.SetLabel(path);
}

// Every template's expression in turn (the choice itself left out).
void BM_EachExpression(benchmark::State& state) {
  const auto& paths = *fixture().paths;
  const char* path = kRequests[state.range(0)];
  for (auto _ : state) {
    size_t hits = 0;
    for (const auto& e : paths.entries()) hits += RE2::FullMatch(path, *e.regex);
    benchmark::DoNotOptimize(hits);
  }
  state.SetLabel(path);
}

}  // namespace

BENCHMARK(BM_GetDetails)->DenseRange(0, 3);
BENCHMARK(BM_EachExpression)->DenseRange(0, 3);
BENCHMARK_MAIN();
