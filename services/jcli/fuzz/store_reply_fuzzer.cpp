// libFuzzer target: the store's replies as the export jobs read them.  The
// first byte picks the reader (blocked statistics, credential-stuffing
// tasks, request-export tasks, a counter row, API-discovery tasks); the rest
// is one MessagePack value.  Every reader either fails with its error or
// hands out pieces of the reply: the bytes it keeps can never exceed the
// reply's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jobs/api_discovery/apid_queue.h"
#include "jobs/blkexp/blkexp_job.h"
#include "jobs/cntexp/cntexp_job.h"
#include "jobs/credstuff/credstuff_job.h"
#include "jobs/reqexp/reqexp_job.h"

namespace {

using namespace jorvane;
namespace mp = svc::mp;

enum Reader : uint8_t { kBlocked, kCredstuff, kReqexp, kCounter, kApid, kReaders };

size_t optional_size(const std::optional<std::string>& s) { return s ? s->size() : 0; }

size_t blocked_bytes(const mp::Value& v) {
  auto stats = jcli::blkexp::parse_stats(v);
  if (!stats.ok()) return 0;
  size_t n = 0;
  for (const auto& s : *stats)
    n += s.Id.size() + optional_size(s.ClientUUID) + optional_size(s.Country) + optional_size(s.Domain) +
         optional_size(s.AttackType) + optional_size(s.DataCenter) + optional_size(s.ProxyType) +
         optional_size(s.BlockRuleID);
  return n;
}

size_t credstuff_bytes(const mp::Value& v) {
  auto tasks = jcli::credstuff::parse_tasks(v);
  if (!tasks.ok()) return 0;
  size_t n = 0;
  for (const auto& [id, request] : *tasks) n += request.size();
  return n;
}

size_t reqexp_bytes(const mp::Value& v) {
  size_t skipped = 0;
  size_t n = 0;
  for (const auto& r : jcli::reqexp::parse_take_reply(v, &skipped)) n += r.Req.size();
  return n;
}

size_t counter_bytes(const mp::Value& v) {
  (void)jcli::cntexp::row_text(v);
  auto c = jcli::cntexp::convert_to_counter(v, std::string());
  return c ? c->Name.size() + c->Ip.size() + c->ClientUUID.size() : 0;
}

size_t apid_bytes(const mp::Value& v) {
  auto tasks = apid::DecodeTakeReply(v);
  if (!tasks.ok()) return 0;
  size_t n = 0;
  for (const auto& t : *tasks) n += t.Request.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % kReaders;
  mp::Reader rd(reinterpret_cast<const char*>(data + 1), size - 1);
  svc::Result<mp::Value> value = rd.next();
  if (!value.ok()) return 0;
  size_t kept = 0;
  switch (which) {
    case kBlocked: kept = blocked_bytes(*value); break;
    case kCredstuff: kept = credstuff_bytes(*value); break;
    case kReqexp: kept = reqexp_bytes(*value); break;
    case kCounter: kept = counter_bytes(*value); break;
    default: kept = apid_bytes(*value); break;
  }
  if (kept > size) std::abort();
  return 0;
}
