// API discovery's request parser: requests per second through ParseRequest
// for a mix of the four styles (REST with a JSON body of about 2 KB,
// GraphQL, SOAP, gRPC), with sensitive-data probing off and on (20
// recognisers), on 1 and 4 threads sharing one parser.
#include <benchmark/benchmark.h>

#include "apid_parsers.h"
#include "apid_samples.h"

namespace {

using namespace jorvane::apid;

constexpr size_t kRestPadding = 50;  // members of about 40 bytes: a 2 KB body
constexpr int kRecognizers = 20;

const std::vector<std::string>& mix() {
  static const std::vector<std::string> kMix = {
      test::EncodeRequest(test::RestSample(kRestPadding)), test::EncodeRequest(test::GraphQLSample()),
      test::EncodeRequest(test::SoapSample()), test::EncodeRequest(test::GrpcSample())};
  return kMix;
}

Config config(bool probing) {
  ConfigStore store;
  APIDiscoveryConfig main;
  main.Enabled = true;
  main.Types = {true, true, true, true};
  main.PIIDetectionThreshold = probing ? 1 : 0;
  main.SensitiveSamples = {true, 20, 70, true};
  store.SetMainConfig(main);
  AdditionalConfig add;
  for (int k = 0; k < kRecognizers; k++) {
    PIIRecogniserRule r{"cloud", true, "pii", "r" + std::to_string(k), "E" + std::to_string(k),
                        {{"p", k % 2 ? R"([a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})" : R"(\b[0-9]{13,19}\b)", 0.5}},
                        {{"w" + std::to_string(k), 0.2, false}}};
    add.PIIRules.push_back(*NewRecognizer(r));
  }
  add.AuthParameters.Points = {{"header", "AUTHORIZATION"}, {"header", "COOKIE"}};
  store.SetAdditionalConfig(std::move(add));
  return store.CloudConfig();
}

void BM_ParseRequestMix(benchmark::State& state) {
  static const auto parser = NewDefaultRequestParser();
  const Config cfg = config(state.range(0) != 0);
  size_t i = 0, failed = 0;
  for (auto _ : state) {
    auto r = parser->ParseRequest(mix()[i++ % mix().size()], cfg);
    failed += !r.ok();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_ParseRequestMix)->ArgName("probing")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
