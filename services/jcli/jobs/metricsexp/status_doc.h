// The web-server module's status document as the metrics export reads it.
//
// A JSON object; unknown keys are ignored; a listed key that is absent or
// null keeps 0 (or empty); a listed key of another kind fails the whole
// decode: every counter is an unsigned 64-bit integer (a negative or
// fractional number fails), texts are strings, `timestamp` any number,
// `app_id` a signed 64-bit integer, `stalled_workers` an array (only its
// length counts), `split.clients` an array of objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc_error.h"

namespace jorvane::jcli::metricsexp {

inline constexpr size_t kMaxStatusBytes = 64 << 20;

struct Counters {
  uint64_t attacks = 0, blocked = 0, blocked_by_acl = 0, blocked_by_kessrin = 0, overlimits_time = 0, requests = 0,
           time_detect = 0, messages = 0, streams = 0;
};
struct AppStatus {
  Counters c;
  int64_t app_id = 0;
};
struct HostStatus {
  Counters c;
  std::optional<std::string> host;
};
struct GroupStatus {
  Counters c;
  std::optional<std::string> group;
};
struct ClientStatus {
  Counters c;
  std::optional<std::string> client_id;
  std::vector<AppStatus> applications;
  std::vector<HostStatus> hosts;
  std::vector<GroupStatus> groups;
};

// The node values in the order they are forwarded, with their series names.
inline constexpr const char* kNodeSeries[] = {
    "tnt_errors", "api_errors", "requests_lost", "segfaults", "memfaults", "softmemfaults", "quiven_errors",
    "stalled_workers", "db_id", "lom_id", "custom_ruleset_id", "db_apply_time", "lom_apply_time",
    "custom_ruleset_apply_time", "quiven_instances_total_count", "quiven_instances-success",
    "quiven_instances-failed", "quiven_instances-fallback", "config_revision", "bytes_in", "bytes_out",
    "bytes_blocked_in", "bytes_blocked_out", "bytes_blocked_by_acl_in", "bytes_blocked_by_acl_out"};
inline constexpr size_t kNodeSeriesCount = sizeof kNodeSeries / sizeof kNodeSeries[0];

struct StatusDoc {
  Counters c;
  uint64_t node[kNodeSeriesCount] = {};
  uint64_t startid = 0;
  double timestamp = 0;
  std::vector<ClientStatus> clients;
};

svc::Result<StatusDoc> decode_status(std::string_view json);

}  // namespace jorvane::jcli::metricsexp
