// One loaded specification with its path table, request validator and
// parser pool, for the tests, the fuzz target and the benchmark.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "openapi_document.h"
#include "pathops.h"
#include "validate.h"

namespace jorvane::dravik::validator::testing {

struct NoMetrics : ErrorTypeCounter {
  void IncErrorTypeCounter(std::string_view, int64_t) override {}
};

struct LoadedSpec {
  std::shared_ptr<const openapi::OpenAPIDocument> doc;
  std::shared_ptr<const openapi::Paths> paths;
  std::shared_ptr<const RequestValidator> validator;
  JsonParserPool parsers;

  // The specification loaded as schema id 7; a specification that does not
  // load ends the program with its error.
  static std::unique_ptr<LoadedSpec> Load(std::string_view spec) {
    auto out = std::make_unique<LoadedSpec>();
    auto fail = [](const svc::Error& e) {
      std::fprintf(stderr, "the test specification does not load: %s\n", e.text().c_str());
      std::abort();
    };
    auto doc = openapi::ParseOAS(spec, "1", 7);
    if (!doc) fail(doc.error());
    out->doc = doc.value();
    auto paths = openapi::NewPathItemsOps(out->doc);
    if (!paths) fail(paths.error());
    out->paths = paths.value();
    auto validator = GetOASValidator(out->doc);
    if (!validator) fail(validator.error());
    out->validator = validator.value();
    return out;
  }

  svc::Result<std::vector<ValidationError>> Validate(const Request& r, ErrorTypeCounter& metrics, bool unknown = true) {
    auto details = openapi::GetDetails(*paths, r.method.empty() ? "GET" : r.method, r.path);
    return APIModeValidateRequest(r, *validator, details, parsers, metrics, 7, unknown);
  }
};

}  // namespace jorvane::dravik::validator::testing
