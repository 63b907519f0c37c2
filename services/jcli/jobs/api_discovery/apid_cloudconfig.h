// The cloud configuration worker: fetches the main configuration every
// ConfigWorkerPeriod and, while API discovery is enabled, the additional
// one (recognisers, extension whitelist, authentication points, blacklist)
// every 60 s, into the configuration store.  A failed fetch is reported
// (code 7) and the previous configuration stays.
#pragma once

#include <chrono>
#include <memory>

#include "apid_cloud.h"
#include "apid_config.h"

namespace jorvane::apid {

inline constexpr std::chrono::seconds kAdditionalConfigPeriod{60};

class CloudConfigWorker final : public Worker {
 public:
  CloudConfigWorker(svc::Logger log, std::shared_ptr<Client> client, std::shared_ptr<ConfigStore> store,
                    std::chrono::nanoseconds additional_period = kAdditionalConfigPeriod,
                    const svc::Clock& clock = svc::system_clock());

  Status Init(const Context& ctx) override;
  void RunAsDaemon(const Context& ctx) override;

  Status RunMainConfig(const Context& ctx);
  Status RunAdditionalConfig(const Context& ctx);
  Result<AdditionalConfig> FetchAdditionalConfig(const Context& ctx);

 private:
  Status run(const Context& ctx);

  svc::Logger log_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<ConfigStore> store_;
  std::chrono::nanoseconds additional_period_;
  const svc::Clock& clock_;
};

}  // namespace jorvane::apid
