// Fuzzes compiling and validating: the input is a schema and an instance
// separated by a NUL byte (no NUL: the input is both).  Nesting is bounded as
// the request parsers bound it before values reach the validator.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsonschema.h"

namespace js = jorvane::dravik::jsonschema;
using nlohmann::json;

namespace {

constexpr int kMaxDepth = 64;

bool shallow(std::string_view text) {
  int depth = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string_view schema_text = in.substr(0, cut);
  std::string_view instance_text = cut == std::string_view::npos ? in : in.substr(cut + 1);
  if (!shallow(schema_text) || !shallow(instance_text)) return 0;
  json schema = json::parse(schema_text, nullptr, false);
  json instance = json::parse(instance_text, nullptr, false);
  if (schema.is_discarded() || instance.is_discarded()) return 0;
  for (auto dialect : {js::Dialect::kOpenAPI30, js::Dialect::kDraft7}) {
    auto compiled = js::compile(schema, dialect);
    if (!compiled) continue;
    js::ValidationError error;
    js::ValidateOptions options;
    options.request = true;
    bool valid = compiled->validate(instance, options, &error);
    if (valid != compiled->validate(instance)) __builtin_trap();
    if (!valid && error.causes.empty()) __builtin_trap();
    for (const auto& c : error.causes) (void)c.message();
  }
  return 0;
}
