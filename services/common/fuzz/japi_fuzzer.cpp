// libFuzzer target: reply bodies of the cloud API through every decoder.
// The first byte picks the decoder, the rest is the reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "svc_japi_records.h"

namespace {

using namespace jorvane::svc::japi;

// Decodes the body of an enveloped reply as T. A reply whose envelope does not parse ends early,
// and the decoder's result is dropped because a refused reply is a normal outcome.
template <typename T>
void enveloped(std::string_view reply) {
  auto env = decode_envelope(reply);
  if (!env) return;
  T out{};
  (void)decode(env->body, &out);
}

template <typename T>
void top(std::string_view reply) {
  // The reply itself is the document here, with no envelope around it, so T is decoded from the
  // JSON root.
  auto j = parse_json(reply);
  if (!j) return;
  T out{};
  (void)decode(*j, &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte to read.
  if (size == 0) return 0;
  std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder is 0 to 16, and 16 falls to the default. A first byte of 22 gives 5, so the rest
  // is read as an IPFeedResponse.
  switch (data[0] % 17) {
    case 0: enveloped<UserResponse>(reply); break;
    case 1: enveloped<Node>(reply); break;
    case 2: enveloped<CreateInstanceResponse>(reply); break;
    case 3: enveloped<HeartBeatResponse>(reply); break;
    case 4: enveloped<NodeDataResponse>(reply); break;
    case 5: top<IPFeedResponse>(reply); break;
    case 6: enveloped<IPListEventsResponse>(reply); break;
    case 7: top<APISpecsResponse>(reply); break;
    case 8: enveloped<JWTSettingsResponse>(reply); break;
    case 9: enveloped<SessionIdentResponse>(reply); break;
    case 10: enveloped<SessionExportResponse>(reply); break;
    case 11: enveloped<SamplingSettings>(reply); break;
    case 12: enveloped<BotSettings>(reply); break;
    case 13: top<LeakedPasswordsResponse>(reply); break;
    case 14: enveloped<std::vector<Marker>>(reply); break;
    case 15: (void)decode_sync_counters(reply); break;
    default: (void)decode_envelope(reply); break;
  }
  return 0;
}
