// Fuzzes the decoding of a blocked-statistics merge argument and the merge
// itself: any bytes give records or an error; merged records read back in
// their reply form decode to the same key, and the storage keeps its
// counts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/stat.h"
#include "stat/storage.h"
#include "svc_msgpack.h"

namespace {

using namespace jorvane;
using jorvane::jstore::model::Stat;

jstore::stat::Storage& storage() {
  static svc::ManualClock clock;
  static svc::Registry registry(clock);
  static auto s = [] {
    jstore::BlockedStatStorageConfig cfg;
    cfg.max_size = 64;
    cfg.ack_period = std::chrono::seconds(1);
    cfg.cleanup_period = std::chrono::seconds(1);
    return std::move(jstore::stat::Storage::NewStorage(cfg, clock, registry)).value();
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  svc::mp::Reader reader(reinterpret_cast<const char*>(data), size);
  auto top = reader.next();
  if (!top.ok() || top->kind() != svc::mp::Kind::array) return 0;
  std::vector<Stat> records;
  svc::mp::Elements it(*top);
  svc::mp::Value v;
  while (it.next(&v)) {
    auto s = jstore::model::DecodeStat(v);
    if (!s.ok()) return 0;
    records.push_back(std::move(s).value());
  }
  auto merged = storage().Merge(std::move(records));
  if (!merged.ok()) return 0;
  for (const Stat& s : *merged) {
    std::string out;
    svc::mp::Writer w(out);
    jstore::model::EncodeStat(w, s);
    auto back = svc::mp::Reader(out).next();
    if (!back.ok()) __builtin_trap();
    auto again = jstore::model::DecodeStat(*back);
    if (!again.ok() || again->Key() != s.Key() || again->ID != s.ID) __builtin_trap();
  }
  auto read = storage().ReadBlocked(0);
  if (!read.ok()) __builtin_trap();
  std::vector<std::string> ids;
  for (const Stat& s : *read) ids.push_back(s.ID);
  (void)storage().Ack(ids);
  if (storage().waiting() > 64 || storage().unacked() != 0) __builtin_trap();
  return 0;
}
