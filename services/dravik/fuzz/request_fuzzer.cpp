// Fuzzes the validation listener's request reader and the endpoint behind
// it: the input is the raw bytes of one HTTP request; when they read as a
// request within the bounds, it goes through the whole validation handler
// (schema-id header, content sniffing and decoding, validation) against
// one loaded specification, and the answer must be a JSON document or an
// empty 500.
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api.h"
#include "web.h"

namespace {

namespace dv = jorvane::dravik;

const char* const kSpec = R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":{
 "/items/{id}":{"parameters":[{"name":"id","in":"path","required":true,"schema":{"type":"integer"}}],
  "get":{"parameters":[{"name":"q","in":"query","schema":{"type":"string","maxLength":4}},
   {"name":"X-K","in":"header","schema":{"type":"array","items":{"type":"integer"}}}],"responses":{"200":{"description":"ok"}}},
  "post":{"requestBody":{"content":{"application/json":{"schema":{"type":"object","properties":{"a":{"type":"integer"}},
   "additionalProperties":false}},"application/xml":{"schema":{"type":"object"}},
   "application/x-www-form-urlencoded":{"schema":{"type":"object","properties":{"n":{"type":"number"}}}}}},
   "responses":{"200":{"description":"ok"}}}}}})";

// A store holding one document under id 5.
class OneSpec : public dv::storage::DBOpenAPILoader {
 public:
  OneSpec() : doc_(dv::openapi::ParseOAS(kSpec, "1", 5).value()) {}
  jorvane::svc::Status AfterLoad(const std::string&) override { return {}; }
  bool IsLoaded(int64_t id) const override { return id == 5; }
  bool IsReady() const override { return true; }
  jorvane::svc::Result<bool> Load(const std::string&) override { return true; }
  std::vector<int64_t> SchemaIDs() const override { return {5}; }
  bool ShouldUpdate(const DBOpenAPILoader&) const override { return false; }
  dv::storage::Document Specification(int64_t id) const override { return id == 5 ? doc_ : nullptr; }
  std::optional<dv::storage::SpecificationRow> SpecificationRaw(int64_t) const override { return std::nullopt; }
  std::string SpecificationRawContent(int64_t) const override { return kSpec; }
  std::string SpecificationVersion(int64_t) const override { return "1"; }
  int Version() const override { return 3; }

 private:
  dv::storage::Document doc_;
};

struct Service {
  Service() {
    jorvane::svc::set_global_level(jorvane::svc::Level::disabled);
    cfg->MaxRequestBodySize = 65536;
    (void)metrics.initializeMetrics();
    handler = dv::api::GetRequestHandler(std::make_shared<std::shared_mutex>(), cfg, metrics,
                                         std::make_shared<OneSpec>(), jorvane::svc::Logger())
                  .value();
  }
  std::shared_ptr<dv::config::APIMode> cfg = std::make_shared<dv::config::APIMode>();
  dv::metrics::PrometheusMetrics metrics{true, "fuzz"};
  dv::web::Handler handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service service;
  dv::web::RequestContext ctx;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!dv::web::ReadRequest(bytes, 2048, 65536, ctx)) return 0;
  if (ctx.request.body.size() > 65536 || ctx.decoded_path.empty() || ctx.decoded_path[0] != '/') __builtin_trap();
  service.handler(ctx);
  if (ctx.response.status == 200) {
    auto answer = nlohmann::json::parse(ctx.response.body, nullptr, false);
    if (!answer.is_object() || !answer.contains("summary")) __builtin_trap();
  } else if (ctx.response.status != 500 || !ctx.response.body.empty()) {
    __builtin_trap();
  }
  return 0;
}
