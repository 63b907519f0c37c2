// Reading specifications in YAML: the largest public documents of
// services/dravik/tests/data/public_apis (blockfrost, 496 KB; ReadMe's
// 3.1 document, 485 KB) into a tree by yaml-cpp as dravik read them before
// (the tests keep that reading) and by libyaml's event parser as it reads
// them now, and the whole load of the ReadMe document (tree, OpenAPI
// schema check, model).  Also the alias bomb of the tests, stopped by the
// tree budget.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "openapi_document.h"
#include "openapi_tree.h"
#include "yaml_cpp_reader.h"

namespace oa = jorvane::dravik::openapi;

namespace {

std::string spec(const char* name) {
  std::ifstream in(std::string(JV_SOURCE_DIR "/services/dravik/tests/data/public_apis/") + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_YamlCpp(benchmark::State& state, const char* name) {
  std::string text = spec(name);
  for (auto _ : state) {
    auto tree = oa::testing::yaml_cpp_tree(text);
    if (!tree.ok()) state.SkipWithError(tree.error().text().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Libyaml(benchmark::State& state, const char* name) {
  std::string text = spec(name);
  for (auto _ : state) {
    auto tree = oa::read_yaml_tree(text);
    if (!tree.ok()) state.SkipWithError(tree.error().text().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_YamlCpp, blockfrost, "blockfrost.yaml")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libyaml, blockfrost, "blockfrost.yaml")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_YamlCpp, readme31, "readme-3.1.yaml")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libyaml, readme31, "readme-3.1.yaml")->Unit(benchmark::kMillisecond);

void BM_LoadReadme31(benchmark::State& state) {
  std::string text = spec("readme-3.1.yaml");
  for (auto _ : state) {
    auto doc = oa::ParseOAS(text, "1700000000", 1);
    if (!doc.ok()) state.SkipWithError(doc.error().text().c_str());
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_LoadReadme31)->Unit(benchmark::kMillisecond);

void BM_AliasBomb(benchmark::State& state) {
  std::string bomb = oa::testing::alias_bomb();
  for (auto _ : state) {
    auto tree = oa::read_yaml_tree(bomb);
    if (tree.ok()) state.SkipWithError("the bomb was read");
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_AliasBomb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
