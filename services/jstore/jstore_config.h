// The store's configuration: one YAML file, environment variables over it,
// two special variables, defaults, clamps and a few refusals.  Read once at
// start into an immutable record that every component gets a part of.
//
// Order of work (each step sees the result of the one before):
//   1. empty record, counterStorage.maxSize = 200000;
//   2. the YAML file (missing, unreadable or invalid: error);
//   3. the JORVANE_JSTORE__ environment layer over it (a bad layer: fatal);
//   4. decode every known key (a value of the wrong type: error);
//   5. counterStorage.maxSize >= 10000; requestStorage.maxRequestSize
//      capped at 16 MiB, then raised to 1 MiB;
//   6. SLAB_ALLOC_ARENA (GiB, fractional) sets service.maxMemory;
//      JORVANE_JSTORE__MAX_TAKE_BATCH_SIZE sets service.maxTakeBatchSize;
//   7. maxTakeBatchSize into 10 MiB .. 32 MiB;
//   8. maxAddRequestsItems: 0 -> 150, then into 50 .. 1000;
//   9. maxAddRequestsBytes: 0 -> 80 MiB, raised to maxRequestSize, capped
//      at 128 MiB;
//  10. queueManager.defaultQueueCapacity: 0 -> 25000, into 10000 .. 100000;
//  11. blockedStatStorage: maxSize 0 -> 100000, cleanupPeriod 0 -> 60 s,
//      ackPeriod 0 -> 300 s, a negative period is an error;
//      service.apiConfigRefreshPeriod 0 -> 60 s, negative an error;
//      service.maxMemory 0 and a requestStorage.memoryPercent outside
//      0 or 50 .. 95 are errors;
//  12. empty protocols become "tcp"; anything but tcp, tcp4, tcp6 is fatal;
//  13. the result is logged at debug level ("enriched configuration").
// Out-of-range values are clamped silently; only the errors named above
// stop the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "svc_config.h"
#include "svc_error.h"
#include "svc_log.h"

namespace jorvane::jstore {

inline constexpr char kEnvPrefix[] = "JORVANE_JSTORE__";
inline constexpr char kEnvSlabAllocArena[] = "SLAB_ALLOC_ARENA";
inline constexpr char kEnvMaxTakeBatchSize[] = "JORVANE_JSTORE__MAX_TAKE_BATCH_SIZE";

inline constexpr uint64_t kMiB = 1048576;
inline constexpr uint64_t kGiB = 1073741824;
inline constexpr uint64_t kMinTakeBatchSize = 10485760;
inline constexpr uint64_t kMaxTakeBatchSize = 33554432;
inline constexpr uint64_t kDefaultAddRequestsItems = 150;
inline constexpr uint64_t kMinAddRequestsItems = 50;
inline constexpr uint64_t kMaxAddRequestsItems = 1000;
inline constexpr uint64_t kDefaultAddRequestsBytes = 83886080;
inline constexpr uint64_t kMaxAddRequestsBytes = 134217728;
inline constexpr uint64_t kDefaultQueueCapacity = 25000;
inline constexpr uint64_t kMinQueueCapacity = 10000;
inline constexpr uint64_t kMaxQueueCapacity = 100000;
inline constexpr uint64_t kMinRequestSize = 1048576;
inline constexpr uint64_t kMaxRequestSize = 16777216;
inline constexpr uint64_t kDefaultCounterMaxSize = 200000;
inline constexpr uint64_t kMinCounterMaxSize = 10000;
inline constexpr uint64_t kMinMemoryPercent = 50;
inline constexpr uint64_t kMaxMemoryPercent = 95;
inline constexpr uint64_t kDefaultBlockedStatMaxSize = 100000;
inline constexpr std::chrono::seconds kDefaultBlockedStatCleanupPeriod{60};
inline constexpr std::chrono::seconds kDefaultBlockedStatAckPeriod{300};
inline constexpr std::chrono::seconds kDefaultApiConfigRefreshPeriod{60};

// Error code of a configuration error that is logged at fatal level
// (environment layer, protocols) rather than as "Error reading config file".
inline constexpr int kConfigFatal = 1;

struct TlsConfig {
  bool enabled = false;
  std::string address;
  std::string protocol;
  std::string cert_file;
  std::string key_file;
  bool mutual_tls_enabled = false;
  std::string client_ca_cert_file;
  std::string ca_cert_file;
  int64_t min_version = 0;  // x of TLS 1.x; 0: no bound
  int64_t max_version = 0;
};

struct ServiceConfig {
  std::string address;
  std::string protocol;
  std::string log_level = "debug";
  std::chrono::seconds api_config_refresh_period{0};
  TlsConfig tls;
  std::chrono::seconds free_os_memory_period{0};
  uint64_t max_memory = 0;
  uint64_t max_take_batch_size = 0;
  uint64_t max_add_requests_items = 0;
  uint64_t max_add_requests_bytes = 0;
};

struct ApiConfig {
  std::string node_config;
};

inline constexpr char kDefaultQueueFilePath[] = "/dev/shm/jstore-queue";
inline constexpr uint64_t kDefaultQueueFileMaxBytes = kGiB;
inline constexpr uint64_t kMinQueueFileMaxBytes = kMiB;

struct QueueManagerConfig {
  std::string engine;
  std::chrono::seconds cleanup_period{0};
  uint64_t default_queue_capacity = 0;
  std::string file_path = kDefaultQueueFilePath;    // engine "file"
  uint64_t file_max_bytes = kDefaultQueueFileMaxBytes;  // engine "file": the file's bound
};

struct RequestStorageConfig {
  uint64_t memory_percent = 0;
  uint64_t max_request_size = 0;
};

struct CounterStorageConfig {
  uint64_t max_size = kDefaultCounterMaxSize;
};

struct BlockedStatStorageConfig {
  std::chrono::seconds ack_period{0};
  std::chrono::seconds cleanup_period{0};
  uint64_t max_size = 0;
};

struct MetricsConfig {
  std::string listen_address;
  std::string protocol;
  bool push_enabled = false;
  std::string push_url;
  std::chrono::seconds push_interval{0};
};

struct EndpointConfig {
  bool enabled = false;
  std::string listen_address;
};

struct Config {
  ServiceConfig service;
  ApiConfig api;
  QueueManagerConfig queue_manager;
  RequestStorageConfig request_storage;
  CounterStorageConfig counter_storage;
  BlockedStatStorageConfig blocked_stat_storage;
  MetricsConfig metrics;
  EndpointConfig pprof;
  EndpointConfig health_check;
};
using ConfigPtr = std::shared_ptr<const Config>;

// Reads and completes the configuration (steps 1-13).  `env` is the process
// environment (a parameter so that tests give their own).  An error with
// code kConfigFatal is logged at fatal level by the caller; any other as
// "Error reading config file".  Both end the process with status 1.
svc::Result<Config> read_config(const std::string& path, const svc::EnvList& env, const svc::Logger& log);

// Steps 4-12 over layers already loaded (the part of read_config after the
// file and the environment layer).
svc::Result<Config> complete_config(const svc::ConfigLayers& layers, const svc::EnvList& env,
                                    const svc::Logger& log);

// The record as a JSON object, keys as in the file.
std::string config_json(const Config& config);

}  // namespace jorvane::jstore
