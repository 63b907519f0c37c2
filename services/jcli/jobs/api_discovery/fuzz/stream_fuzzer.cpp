// Fuzz target: request stream bytes through the adapter (header, tags and
// the three walks) and the request parser with the four API-style parsers,
// every style on, probing always, samples on and authentication points set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apid_parsers.h"

using namespace jorvane;
using namespace jorvane::apid;

namespace {

Config fuzz_config() {
  ConfigStore store;
  APIDiscoveryConfig main;
  main.Enabled = true;
  main.Types = {true, true, true, true};
  main.PIIDetectionThreshold = 1;
  main.SensitiveSamples = {true, 20, 70, true};
  store.SetMainConfig(main);
  AdditionalConfig add;
  PIIRecogniserRule email{"cloud", true, "g", "email", "EMAIL", {{"e", "[a-z0-9.]+@[a-z0-9]+\\.[a-z]+", 0.6}}, {}};
  add.PIIRules.push_back(*NewRecognizer(email));
  add.AuthParameters.Points = {{"header", "AUTHORIZATION"}, {"header", "COOKIE"}};
  add.PIIBlacklist = {{{"header", "HOST"}, std::string(kBlacklistEntityAll)}};
  store.SetAdditionalConfig(std::move(add));
  return store.CloudConfig();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = NewDefaultRequestParser();
  static const Config cfg = fuzz_config();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  svc::Result<ParsedRequest> r = parser->ParseRequest(bytes, cfg);
  if (r.ok()) {
    for (const auto& [header, points] : r->Entries)
      for (const EntryPoint& p : points)
        if (!p.PIISample.empty() && p.PIISample.find('*') == std::string::npos) std::abort();  // a sample is masked
  }
  return 0;
}
