// Fuzzes specification loading (JSON and YAML) and path matching: the input
// is a stored document; when it loads, its path table is built and a few
// request paths are matched against it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pathops.h"

namespace oa = jorvane::dravik::openapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto doc = oa::ParseOAS(content, "1700000000", 1);
  if (!doc) {
    if (doc.error().find_code() != oa::kParsingErrorCode && doc.error().find_code() != oa::kValidationErrorCode)
      __builtin_trap();
    return 0;
  }
  auto paths = oa::NewPathItemsOps(doc.value());
  if (!paths) return 0;
  for (std::string_view path : {"/", "/a", "/a/1", "/users/me/x", "/{id}"})
    for (std::string_view method : {"GET", "post", "Head"}) (void)oa::GetDetails(**paths, method, path);
  for (const auto& item : (*doc)->model().paths)
    if (!oa::GetDetails(**paths, item.operations.empty() ? "GET" : item.operations[0].method, item.path) &&
        !item.operations.empty() && item.path.find('{') == std::string::npos)
      __builtin_trap();  // a template without placeholders matches itself
  return 0;
}
