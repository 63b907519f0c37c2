// libFuzzer target: the web-server module's status document, decoded
// strictly and turned into the cloud's node metrics body.  A document either
// fails cleanly or gives a body that encodes, whose last series set is the
// node's own (app_id -1, no client).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jobs/metricsexp/metricsexp_job.h"
#include "svc_japi_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jorvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  svc::Result<jcli::metricsexp::StatusDoc> doc = jcli::metricsexp::decode_status(text);
  if (!doc.ok()) return 0;
  svc::japi::NodeMetrics body = jcli::metricsexp::to_api_metrics(*doc, 10);
  if (body.by_client_and_app.empty()) std::abort();
  const svc::japi::ClientAndAppMetrics& node = body.by_client_and_app.back();
  if (node.app_id != -1 || node.client_uuid.has_value()) std::abort();
  (void)svc::japi::encode(body).dump();
  return 0;
}
