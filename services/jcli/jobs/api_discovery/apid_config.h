// The configuration store of API discovery: what the cloud configured,
// under one read-write lock, plus the job's own settings.
//
// The main part (the client configuration) and the additional part
// (recognisers, extension whitelist, authentication points, blacklist)
// change independently; an update replaces the structures it brings, which
// are never changed once stored, so a reader's copy shares them safely.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

#include "apid_model.h"
#include "apid_pii.h"
#include "apid_records.h"

namespace jorvane::apid {

// Sample settings as the parser uses them.
struct SensitiveSamplesConfig {
  bool Enabled = false;
  double MinPart = 0;   // share of runes that must be masked
  double KeepPart = 0;  // share of runes kept in clear (at most kMaxKeepPart)
  bool MaskSymbols = false;
};
// Half of a sample in clear at most: the cloud's max_masked below 50 would
// otherwise send most (at 0 all) of a sensitive value in clear.
inline constexpr double kMaxKeepPart = 0.5;

// min_masked / 100 and 1 - max_masked / 100, clamped to [0, 1] with KeepPart
// at most kMaxKeepPart; all zero when samples are off.
SensitiveSamplesConfig DeriveSamples(const SensitiveSamplesSettings& s);

struct ExtensionWhitelistConfig {
  bool Enabled = false;
  std::set<std::string, std::less<>> Extensions;
};

struct AuthParametersConfig {
  std::vector<Point> Points;
};

struct Config {
  APIDiscoveryConfig APIDiscovery;
  std::shared_ptr<const std::vector<Recognizer>> PIIRules;
  std::shared_ptr<const Blacklist> PIIBlacklist;
  std::shared_ptr<const ExtensionWhitelistConfig> ExtensionWhitelist;
  std::shared_ptr<const AuthParametersConfig> AuthParameters;
  std::shared_ptr<const Trie> AuthMatcher;  // null before the first additional fetch
  SensitiveSamplesConfig SensitiveSamples;
};

struct AdditionalConfig {
  std::vector<Recognizer> PIIRules;
  ExtensionWhitelistConfig ExtensionWhitelist;
  AuthParametersConfig AuthParameters;
  std::vector<BlacklistPoint> PIIBlacklist;
};

// Settings of the processor and the queue registration.
struct ProcessorCfg {
  int64_t PoolSize = 1;
  int64_t FetchAmount = 100;
  int64_t TimeoutSeconds = 0;
  std::chrono::nanoseconds EmptyQueuePeriod = std::chrono::seconds(1);
  std::chrono::nanoseconds DisabledConfigPeriod = std::chrono::seconds(10);
  std::chrono::nanoseconds WaitingConnectionPeriod = std::chrono::seconds(2);
  // The options flags' JSON objects as MessagePack maps (empty: none).
  std::string ProcOptsMsgPack;
  std::string ThrottleOptsMsgPack;
};

// The job's settings, read-only once built.
struct JobCfg {
  bool Enabled = true;
  std::chrono::nanoseconds ConfigWorkerPeriod = std::chrono::seconds(10);
  std::chrono::nanoseconds PointFlusherWorkerPeriod = std::chrono::seconds(60);
  ProcessorCfg Processor;
};

class ConfigStore {
 public:
  explicit ConfigStore(JobCfg job = {}) : job_(std::move(job)) {}

  void SetMainConfig(const APIDiscoveryConfig& c);
  void SetAdditionalConfig(AdditionalConfig a);
  void SetCloudConfig(Config c);

  // A copy of the current configuration (empty and disabled before the
  // first fetch).
  Config CloudConfig() const;
  bool IsAPIDiscoveryEnabled() const;
  JobCfg Job() const { return job_; }

 private:
  mutable std::shared_mutex mu_;
  std::optional<Config> cloud_;
  const JobCfg job_;
};

}  // namespace jorvane::apid
