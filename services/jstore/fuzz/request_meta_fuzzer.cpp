// Fuzzes the request-stream head reader: any bytes give a meta or an error,
// never a read outside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto meta = jorvane::jstore::model::ParseRequestMeta(1, raw);
  if (meta.ok() && meta->RemoteAddr.size() != 4 && meta->RemoteAddr.size() != 16) __builtin_trap();
  return 0;
}
