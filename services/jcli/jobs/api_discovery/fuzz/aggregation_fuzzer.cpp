// Fuzz target: request stream bytes through the request parser, the
// call-point aggregation store (the same request merged twice: every call
// point counts an even number) and the report writer; every report reads
// back as a JSON object whose call points are an array.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apid_datastore.h"
#include "apid_flusher.h"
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
  store.SetAdditionalConfig(std::move(add));
  return store.CloudConfig();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = NewDefaultRequestParser();
  static const Config cfg = fuzz_config();
  static const svc::Logger quiet{std::make_shared<svc::Sink>([](std::string_view) {}), svc::Level::error};
  static const auto config = std::make_shared<ConfigStore>();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  svc::Result<ParsedRequest> r = parser->ParseRequest(bytes, cfg);
  if (!r.ok()) return 0;

  DataStore store(quiet, config, nullptr);
  store.AddRequest(*r);
  store.AddRequest(std::move(*r));
  store.Close();
  store.RunAsDaemon({});  // merges what the queue holds and returns
  const Aggregate aggregate = store.Flush();
  for (const auto& [key, m] : aggregate)
    if (m.Stats.Count == 0 || m.Stats.Count % 2 != 0) std::abort();

  for (const auto& [app, text] : WriteReports(aggregate, 1700000000, 60)) {
    nlohmann::json report = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!report.is_object() || !report.contains("call_points") || !report["call_points"].is_array()) std::abort();
  }
  return 0;
}
