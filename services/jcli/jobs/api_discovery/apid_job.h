// The job api_discovery of jcli: its registry row's constructor, flags and
// settings, and the cycle that builds the workers and runs them.
//
// A cycle initialises its workers in order, each holding back the next
// until its Init succeeds (retried every ConfigWorkerPeriod): the cloud
// client exists before the first cloud call, the cloud configuration is
// loaded before the queue is registered, the queue connection exists before
// anything takes from it.  A cycle ends with the job's context; one that
// crashed is followed by another after ConfigWorkerPeriod.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apid_cloud.h"
#include "apid_cloudconfig.h"
#include "apid_config.h"
#include "apid_datastore.h"
#include "apid_flusher.h"
#include "apid_processor.h"
#include "apid_queue.h"
#include "jcli_job.h"

namespace jorvane::apid {

inline constexpr char kJobName[] = "api_discovery";
inline constexpr char kStoreComponent[] = "apidexp";

// The flags' values (see the table in apid_job.cpp).
struct JobFlags {
  std::string conf_name = jcli::kDefaultNodeConfigPath;
  std::chrono::nanoseconds config_reload_time = std::chrono::seconds(180);
  std::string log_level;
  bool enabled = true;
  int64_t processor_pool_size = 1;
  std::chrono::nanoseconds config_refresh_period = std::chrono::seconds(10);
  std::string tarantool_processor_options;
  std::string tarantool_throttle_options;
};

// The settings from the parsed flags: a zero period gives 10 s; a negative
// period or pool size, or options that are not a JSON object, fail.
Result<JobCfg> ConfigFromFlags(const JobFlags& f);

// What a cycle is built from; the job supplies node.yaml-backed refreshers,
// tests their own.
struct JobDeps {
  svc::Logger log;
  ApiRefresher api_refresher;
  StoreRefresher store_refresher;
  ErrorReporter cloud_reporter;  // code 7
  ErrorReporter store_reporter;  // code 8
  const svc::Clock* clock = &svc::system_clock();
  svc::Registry* registry = &svc::default_registry();  // the cycle's metrics
};

class Job {
 public:
  Job(JobCfg cfg, JobDeps deps, bool daemon);
  // One-shot: success at once (no traffic).  Daemon: cycles until `ctx` ends.
  Status Start(const Context& ctx);

 private:
  void cycle(const Context& ctx);
  // Initialises the workers in order and starts each into `tasks`; returns
  // once `ctx` ended (early, when it ended during an Init).
  void run_workers_as_daemons(const Context& ctx, const std::vector<std::shared_ptr<Worker>>& workers,
                              std::vector<std::thread>* tasks);

  JobCfg cfg_;
  JobDeps deps_;
  bool daemon_;
  std::shared_ptr<DefaultClient> api_client_;
};

// The registry row's constructor.
jcli::JobConstructor NewJobConstructor();

}  // namespace jorvane::apid
