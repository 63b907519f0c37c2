// Fuzzes the body decoders of the unknown-parameter detection and the
// validator: the first byte picks the decoder, the rest is the body.
// Decoders fail with an error, bounded, and never throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "body_decoding.h"
#include "json_parser.h"
#include "unknown_params.h"
#include "xml_map.h"

namespace v = jorvane::dravik::validator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      v::JsonParser parser;
      nlohmann::json value;
      if (parser.Parse(body, value).ok())
        for (auto it = value.begin(); value.is_object() && it != value.end(); ++it) (void)v::identifyData(*it);
      break;
    }
    case 1: {
      auto map = v::DecodeXMLMap(body);
      if (map && !map->is_object()) __builtin_trap();
      break;
    }
    case 2:
    case 3:
    case 4: {
      const char* encodings[] = {"gzip", "deflate", "br"};
      auto decoded = v::GetDecompressedRequestBody(body, encodings[data[0] % 7 - 2], 1 << 20);
      if (decoded && decoded->size() > (1u << 20)) __builtin_trap();
      break;
    }
    case 5:
      (void)v::identifyText(body);
      (void)v::parseMediaType(body);
      break;
    default:
      (void)v::ParseArguments(body);
      break;
  }
  return 0;
}
