// The node configuration file, node.yaml: the node's identity and mode, the
// cloud API settings, the address of the local store service and one section
// per job.
//
// File form: YAML whose keys are sorted at every level; texts are written
// double-quoted (a secret of digits only stays text for every reader);
// durations are integer nanoseconds; integers and booleans are plain
// scalars.  Reading lays the file over the defaults: a present key replaces
// its default, an absent one keeps it, an unknown one is ignored; a value of
// the wrong type (a text where a number belongs) fails the whole read.
//
// Job sections live only in the model: they are always written as empty
// mappings and nothing inside them is read, so their values come from the
// defaults below, then the job's environment and flags.
//
// Legacy keys: a top-level `regtoken` moves into the api section (unless
// that has one), a `tarantool` section gives the store address when
// `jstore` is not valid; both are dropped on reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "jcli_helpers.h"
#include "svc_japi_config.h"

namespace jorvane::jcli {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Mode of the node.
class Mode {
 public:
  static constexpr std::string_view kAll = "all";
  static constexpr std::string_view kPostAnalytic = "post_analytic";
  static constexpr std::string_view kFiltering = "filtering";
  // The valid values joined by ", ", the help text of the -mode flags.
  static std::string valid_list();

  Mode() = default;
  explicit Mode(std::string text) : text_(std::move(text)) {}
  // "postanalytics" is taken as "post_analytic"; anything but a valid value
  // (case matters) is "invalid node mode value: <text>".
  Status set(std::string_view text);
  const std::string& string() const { return text_; }
  bool valid() const;
  bool operator==(const Mode&) const = default;

 private:
  std::string text_{kAll};
};

struct JstoreCfg {
  std::string host = "localhost";
  int64_t port = 3313;
  bool valid() const { return !host.empty() && port > 0; }
  std::string host_and_port() const { return host + ":" + std::to_string(port); }
  bool operator==(const JstoreCfg&) const = default;
};

// The api section; the cloud client (svc_japi_config.h) owns it.
using svc::japi::ApiConfig;

// ---- job sections (model only) ----

struct PeriodCfg {
  bool enabled = true;
  Duration period = 60s;
};
struct ArenaCfg {
  bool enabled = true;
  Duration period = 60s;
  int64_t job_mem_arena = 0;  // bytes
};
struct ImportCfg {
  bool enabled = true;
  Duration import_period;
};

struct ApiDiscCfg {
  struct RegisterOptions {
    std::map<std::string, std::string> proc_opts;
    std::map<std::string, std::string> throttle_opts;
  };
  struct ProcessorCfg {
    int64_t pool_size = 5;
    int64_t fetch_amount = 100;
    int64_t timeout_seconds = 0;
    Duration empty_queue_period = 1s;
    Duration disabled_config_period = 10s;
    Duration waiting_connection_period = 2s;
    std::string connector;
    RegisterOptions register_options;
  };
  bool enabled = true;
  Duration config_worker_period = 10s;
  Duration point_flusher_worker_period = 60s;
  ProcessorCfg processor_cfg;
  std::string tarantool_host_port;
};

// The database sections (apispec, iplist) share their file settings.
struct DatabaseFileCfg {
  std::string file_name;
  FileMode file_mode{0666};
  std::string file_path;
  FileMode path_mode{0777};
  std::string owner = "jorvane";
  std::string group = "jorvane";
  std::string journal = "WAL";
  // file_path joined with the numbered directory, and with file_name.
  std::string get_file_path() const;
  std::string get_file_name() const;
  std::string_view directory;  // "3" or "6"
};

struct ApiSpecCfg : DatabaseFileCfg {
  ApiSpecCfg();
  bool enabled = true;
  Duration import_period = 60s;
  Duration clear_period = 600s;
  Duration notify_period = 5s;
  int64_t batch_size = 1000;
  Duration req_timeout = 7200s;
};

struct IpListCfg : DatabaseFileCfg {
  IpListCfg();
  bool enabled = true;
  Duration period = 60s;
  Duration clear_period = 60s;
  int64_t client_id = -1;
  bool exclude_expired = false;
  int64_t limit = 1000;
  bool no_wait = false;
};

struct DataSyncCfg {
  bool enabled = true;
  std::string db_path = "/opt/jorvane/etc/jorvane/quiven.db";
  std::string lom_path = "/opt/jorvane/etc/jorvane/custom_ruleset";
  std::string owner = "root";
  std::string group = "jorvane";
  FileMode mode{0644};
  Duration period = 120s;
  Duration req_timeout = 7200s;
};

struct IpFeedCfg {
  bool enabled = true;
  Duration period = 300s;
  std::string file = "/opt/jorvane/var/lib/jorvane-acl/ipfeeds.mmdb";
  std::string owner = "jorvane";
  std::string group = "jorvane";
  FileMode mode{0644};
  Duration req_timeout = 7200s;
};

struct MetricsExpCfg {
  bool enabled = true;
  Duration period = 30s;
  Duration sampling_interval = 10s;
  int64_t metrics_port = 80;
  std::string metrics_addr = "127.0.0.8";
  std::string metrics_url = "http://${addr}:${port}/jorvane-status";
  Duration req_timeout = 15s;
};

struct RegisterCfg {
  bool enabled = true;
  Duration period = 120s;
  bool unregister = false;
};

// Owner, group and mode the file is left with (owner and group only as root).
struct FileAttributes {
  std::string owner = "root";
  std::string group = "jorvane";
  uint32_t mode = 0640;
};

struct NodeConfig {
  std::string hostname;
  std::string labels;
  Mode mode;
  ApiConfig api;
  JstoreCfg jstore;
  std::optional<JstoreCfg> tnt;  // legacy "tarantool"
  DataSyncCfg datasync;
  RegisterCfg register_cfg;
  PeriodCfg envexp{true, 3600s};
  IpFeedCfg ipfeed;
  IpListCfg iplist;
  ArenaCfg reqexp;
  PeriodCfg cntexp;
  PeriodCfg cntsync;
  MetricsExpCfg metricsexp;
  ArenaCfg botexp;
  PeriodCfg blkexp;
  ApiSpecCfg apispec;
  PeriodCfg credstuff;
  PeriodCfg victoria_metric;
  ApiDiscCfg apidisc;
  ImportCfg pii{false, 3600s};
  ImportCfg reqstrip{true, 300s};
  std::string regtoken;  // legacy, cleared on reading

  // The file's bytes for this configuration.
  std::string to_yaml() const;
  // Replaces the file unless `skip_unchanged` and its bytes are the same;
  // either way the file ends with `attributes` (root, jorvane, 0640).
  Status write_ex(const std::string& path, bool skip_unchanged, const FileAttributes& attributes = {}) const;
  Status write(const std::string& path) const { return write_ex(path, false); }
};

NodeConfig new_node_config();
// The configuration of `path` over the defaults; a missing file gives the
// defaults when `allow_missing`, else the file system's error.
Result<NodeConfig> get_node_config_ex(const std::string& path, bool allow_missing);
inline Result<NodeConfig> get_node_config(const std::string& path) { return get_node_config_ex(path, true); }
// The same from the file's text (no legacy moves skipped).
Result<NodeConfig> parse_node_config(std::string_view yaml);

}  // namespace jorvane::jcli
