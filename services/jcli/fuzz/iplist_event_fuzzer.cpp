// libFuzzer target: a page of IP-list events as the cloud sends it, decoded
// by the client and turned into rows of the IP-list database.  Every event
// either gives a row whose bounds are in order and whose table fits its
// value, or a clean error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jobs/iplist/iplist_db.h"
#include "svc_japi_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jorvane;
  std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  svc::japi::IPListEventsResponse page;
  if (!svc::japi::decode(doc, &page).ok()) return 0;
  for (const svc::japi::IPListEvent& e : page.objects) {
    svc::Result<jcli::iplist::EventRow> row = jcli::iplist::event_to_row(e);
    if (!row.ok()) continue;
    if (row->table == jcli::iplist::Table::v4) {
      if (std::get<int64_t>(row->key1) > std::get<int64_t>(row->key2)) std::abort();
    } else if (row->table == jcli::iplist::Table::v6) {
      const std::string& a = std::get<jcli::sync::Blob>(row->key1).bytes;
      const std::string& b = std::get<jcli::sync::Blob>(row->key2).bytes;
      if (a.size() != 16 || b.size() != 16 || a > b) std::abort();
    }
  }
  return 0;
}
