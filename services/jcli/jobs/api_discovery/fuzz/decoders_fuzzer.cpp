// The job's decoders of outside replies over raw bytes: the first byte picks
// the decoder, the rest is its input.  The five configuration replies of the
// cloud are JSON; the store's take reply is MessagePack (read through the
// checked reader first, as the store client does); request options are a
// JSON object written out as MessagePack.  Whatever the bytes, a decoder
// returns a value or an error; a written options map reads back whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apid_queue.h"
#include "apid_records.h"
#include "svc_msgpack.h"

using namespace jorvane;
using namespace jorvane::apid;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 7;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (pick) {
    case 0: (void)DecodeClientConfig(in); break;
    case 1: (void)DecodeExtensionWhitelist(in); break;
    case 2: (void)DecodeAuthParameters(in); break;
    case 3: (void)DecodePIIRules(in); break;
    case 4: (void)DecodePointBlacklist(in); break;
    case 5: {
      svc::mp::Reader reader(in);
      svc::Result<svc::mp::Value> v = reader.next();
      if (v.ok()) (void)DecodeTakeReply(*v);
      break;
    }
    case 6: {
      svc::Result<std::string> packed = JSONObjectToMsgPack(in);
      if (packed.ok()) {
        svc::mp::Reader reader(*packed);
        svc::Result<svc::mp::Value> v = reader.next();
        if (!v.ok() || v->kind() != svc::mp::Kind::map || !reader.at_end()) std::abort();
      }
      break;
    }
  }
  return 0;
}
