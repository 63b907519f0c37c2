// The call-point flusher: once a period it takes the aggregate, writes one
// report per application and sends each through the cloud client.  At stop
// it runs one last cycle, once the aggregation store has merged what it
// held, within kFinalFlushDeadline.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "apid_cloud.h"
#include "apid_datastore.h"

namespace jorvane::apid {

inline constexpr std::chrono::seconds kFinalFlushDeadline{10};

struct FlusherMetrics {
  std::shared_ptr<svc::Counter> Total, Successfully, Fails;
  static FlusherMetrics New(svc::MetricSet* set);
};

// The reports of one aggregate, by application: {"env_app":..,"call_points":[..]}.
std::map<int32_t, std::string> WriteReports(const Aggregate& data, int64_t time_bucket, uint16_t time_interval,
                                            size_t* points_per_app_total = nullptr);

class Flusher final : public Worker {
 public:
  Flusher(svc::Logger log, std::shared_ptr<DataStore> store, std::shared_ptr<ConfigStore> config,
          std::shared_ptr<Client> client, FlusherMetrics metrics, const svc::Clock& clock = svc::system_clock());

  // One cycle; "error init worker: %w".
  Status Init(const Context& ctx) override;
  void RunAsDaemon(const Context& ctx) override;
  Status Run(const Context& ctx);

 private:
  svc::Logger log_;
  std::shared_ptr<DataStore> store_;
  std::shared_ptr<ConfigStore> config_;
  std::shared_ptr<Client> client_;
  FlusherMetrics metrics_;
  const svc::Clock& clock_;
};

}  // namespace jorvane::apid
