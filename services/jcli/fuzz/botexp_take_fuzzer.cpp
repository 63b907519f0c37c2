// libFuzzer target: the data of the store's take reply for the bot-session
// export, read into tasks (parse_take), each task's request then decoded as
// the client poller does.  A value either fails with one of the two texts
// or gives at most one task per element of its list, in order, the request
// bytes taken as they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jobs/botexp/botexp_job.h"
#include "serializedrequest/serializedrequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jorvane;
  namespace mp = svc::mp;
  mp::Reader rd(reinterpret_cast<const char*>(data), size);
  svc::Result<mp::Value> value = rd.next();
  if (!value.ok()) return 0;
  svc::Result<std::vector<jcli::botexp::Task>> tasks = jcli::botexp::parse_take(*value);
  if (!tasks.ok()) {
    const std::string text = tasks.error().text();
    if (text.find("Invalid response from tarantool") == std::string::npos &&
        text.find("Invalid task") == std::string::npos)
      std::abort();
    return 0;
  }
  size_t bytes = 0;
  for (const jcli::botexp::Task& t : *tasks) {
    bytes += t.request.size();
    auto [req, err] = sreq::NewRequest(t.request);
    (void)req;
    (void)err;
  }
  if (bytes > size) std::abort();
  return 0;
}
