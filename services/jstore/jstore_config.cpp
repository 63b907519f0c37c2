// The store's configuration (see jstore_config.h).
#include "jstore_config.h"

#include "svc_textfmt.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <variant>

namespace jorvane::jstore {
namespace {

using svc::ConfigLayers;
using svc::Error;
using svc::Result;
using svc::Status;

// Every key the record holds, with the field it decodes into.
struct Key {
  // Pairs a dotted path with an accessor, and the accessor's return type picks the getter used in
  // decoding and the form written by config_json. One table serves both directions, so a setting
  // missing here is neither read nor logged.
  const char* path;
  std::variant<std::string& (*)(Config&), bool& (*)(Config&), uint64_t& (*)(Config&), int64_t& (*)(Config&),
               std::chrono::seconds& (*)(Config&)>
      field;
};

// The unary plus turns the lambda into a plain function pointer, which is what the variant holds.
// The accessor returns a reference, so a type here that differs from the member's, such as int64_t
// for a uint64_t field, fails to compile.
#define JSTORE_KEY(path, type, member) \
  Key { path, +[](Config& c) -> type& { return c.member; } }

// The order matters twice: decode reports the first bad key in this order, and config_json writes
// the keys in it. No path may be both a value and the parent of another path, because config_json
// makes an object of every parent.
const Key kKeys[] = {
    JSTORE_KEY("service.address", std::string, service.address),
    JSTORE_KEY("service.protocol", std::string, service.protocol),
    JSTORE_KEY("service.logLevel", std::string, service.log_level),
    JSTORE_KEY("service.apiConfigRefreshPeriod", std::chrono::seconds, service.api_config_refresh_period),
    JSTORE_KEY("service.tls.enabled", bool, service.tls.enabled),
    JSTORE_KEY("service.tls.address", std::string, service.tls.address),
    JSTORE_KEY("service.tls.protocol", std::string, service.tls.protocol),
    JSTORE_KEY("service.tls.certFile", std::string, service.tls.cert_file),
    JSTORE_KEY("service.tls.keyFile", std::string, service.tls.key_file),
    JSTORE_KEY("service.tls.mutualTLS.enabled", bool, service.tls.mutual_tls_enabled),
    JSTORE_KEY("service.tls.mutualTLS.clientCACertFile", std::string, service.tls.client_ca_cert_file),
    JSTORE_KEY("service.tls.caCertFile", std::string, service.tls.ca_cert_file),
    JSTORE_KEY("service.tls.minVersion", int64_t, service.tls.min_version),
    JSTORE_KEY("service.tls.maxVersion", int64_t, service.tls.max_version),
    JSTORE_KEY("service.freeOSMemoryPeriod", std::chrono::seconds, service.free_os_memory_period),
    JSTORE_KEY("service.maxMemory", uint64_t, service.max_memory),
    JSTORE_KEY("service.maxTakeBatchSize", uint64_t, service.max_take_batch_size),
    JSTORE_KEY("service.maxAddRequestsItems", uint64_t, service.max_add_requests_items),
    JSTORE_KEY("service.maxAddRequestsBytes", uint64_t, service.max_add_requests_bytes),
    JSTORE_KEY("api.nodeConfig", std::string, api.node_config),
    JSTORE_KEY("queueManager.engine", std::string, queue_manager.engine),
    JSTORE_KEY("queueManager.cleanupPeriod", std::chrono::seconds, queue_manager.cleanup_period),
    JSTORE_KEY("queueManager.defaultQueueCapacity", uint64_t, queue_manager.default_queue_capacity),
    JSTORE_KEY("queueManager.filePath", std::string, queue_manager.file_path),
    JSTORE_KEY("queueManager.fileMaxBytes", uint64_t, queue_manager.file_max_bytes),
    JSTORE_KEY("requestStorage.memoryPercent", uint64_t, request_storage.memory_percent),
    JSTORE_KEY("requestStorage.maxRequestSize", uint64_t, request_storage.max_request_size),
    JSTORE_KEY("counterStorage.maxSize", uint64_t, counter_storage.max_size),
    JSTORE_KEY("blockedStatStorage.ackPeriod", std::chrono::seconds, blocked_stat_storage.ack_period),
    JSTORE_KEY("blockedStatStorage.cleanupPeriod", std::chrono::seconds, blocked_stat_storage.cleanup_period),
    JSTORE_KEY("blockedStatStorage.maxSize", uint64_t, blocked_stat_storage.max_size),
    JSTORE_KEY("metrics.listenAddress", std::string, metrics.listen_address),
    JSTORE_KEY("metrics.protocol", std::string, metrics.protocol),
    JSTORE_KEY("metrics.pushEnabled", bool, metrics.push_enabled),
    JSTORE_KEY("metrics.pushURL", std::string, metrics.push_url),
    JSTORE_KEY("metrics.pushInterval", std::chrono::seconds, metrics.push_interval),
    JSTORE_KEY("pprof.enabled", bool, pprof.enabled),
    JSTORE_KEY("pprof.listenAddress", std::string, pprof.listen_address),
    JSTORE_KEY("healthCheck.enabled", bool, health_check.enabled),
    JSTORE_KEY("healthCheck.listenAddress", std::string, health_check.listen_address),
};
#undef JSTORE_KEY

// Keeps three outcomes apart: an error goes up, a present value overwrites the field, and an
// absent one leaves the field as it was. The last case is how the initialisers in Config, such as
// 200000 for counterStorage.maxSize, survive a file that does not mention them.
template <typename T>
Status assign(Result<std::optional<T>> r, T& field) {
  if (!r.ok()) return r.error();
  if (r->has_value()) field = **r;
  return Status::success();
}

// Stops at the first key that fails, with the earlier fields already written, so the record is
// usable only on success.
Status decode(const ConfigLayers& layers, Config& config) {
  for (const Key& k : kKeys) {
    Status s = std::visit(
        [&](auto field) -> Status {
          auto& target = field(config);
          using T = std::decay_t<decltype(target)>;
          // T has lost its reference through decay_t, so it compares equal to the plain types
          // here. A new alternative in Key::field needs its own line, or the lambda ends without
          // returning a Status for it.
          if constexpr (std::is_same_v<T, std::string>) return assign(layers.get_text(k.path), target);
          if constexpr (std::is_same_v<T, bool>) return assign(layers.get_bool(k.path), target);
          if constexpr (std::is_same_v<T, uint64_t>) return assign(layers.get_uint(k.path), target);
          if constexpr (std::is_same_v<T, int64_t>) return assign(layers.get_int(k.path), target);
          if constexpr (std::is_same_v<T, std::chrono::seconds>) return assign(layers.get_seconds(k.path), target);
        },
        k.field);
    if (!s.ok()) return s;
  }
  return Status::success();
}

// The result points into `env` and is valid only while that list is unchanged. Null means absent;
// a variable set to empty text is still found and goes on to its parser.
const std::string* find_env(const svc::EnvList& env, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : env)
    if (k == name) found = &v;  // the last one wins, as getenv's order is not ours to rely on
  return found;
}

// SLAB_ALLOC_ARENA: a decimal number of GiB, fractional allowed.
Result<uint64_t> parse_arena(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double gib = std::strtod(begin, &end);
  // strtod stops at the first character it cannot use, so "1.5GB" ends before the G and is
  // refused. Empty text needs its own test, because there `end` equals begin + 0 and the position
  // test would pass.
  if (text.empty() || end != begin + text.size())
    return Error(svc::format_text("strconv.ParseFloat: parsing %q: invalid syntax", {text}));
  // Mended: NaN, infinities, negative values and values beyond 64 bits of
  // bytes would otherwise turn into an arbitrary memory limit.
  if (errno == ERANGE || !std::isfinite(gib) || gib < 0 || gib * double(kGiB) >= 18446744073709551616.0)
    return Error(svc::format_text("strconv.ParseFloat: parsing %q: value out of range", {text}));
  // The fraction of a byte is dropped: "1.5" gives 1.5 * 1073741824 = 1610612736. The range test
  // above must come first, since converting a double that does not fit the integer type is
  // undefined. "0" passes here and is refused later as an unset memory limit.
  return static_cast<uint64_t>(gib * double(kGiB));
}

// Both bounds are inclusive, and lo must not exceed hi.
uint64_t clamp(uint64_t v, uint64_t lo, uint64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Writes the default back into the caller's field, so the logged record shows "tcp" rather than an
// empty string. `message` needs one %s for the refused value.
Status check_protocol(std::string& protocol, const char* message) {
  if (protocol.empty()) protocol = "tcp";
  if (protocol == "tcp" || protocol == "tcp4" || protocol == "tcp6") return Status::success();
  return Error(svc::format_text(message, {protocol}), kConfigFatal);
}

}  // namespace

Result<Config> complete_config(const ConfigLayers& layers, const svc::EnvList& env, const svc::Logger& log) {
  Config c;  // step 1: counterStorage.maxSize starts at its default
  if (Status s = decode(layers, c); !s.ok()) return s.error();

  // Only an absent key keeps the default of 200000; an explicit 0 is raised to 10000.
  c.counter_storage.max_size = std::max(c.counter_storage.max_size, kMinCounterMaxSize);
  // An absent size is 0 here and becomes 1 MiB; 20 MiB becomes 16 MiB. This must precede the
  // maxAddRequestsBytes step, which uses the result as its lower bound.
  c.request_storage.max_request_size = clamp(c.request_storage.max_request_size, kMinRequestSize, kMaxRequestSize);

  // The variable replaces whatever the layers gave for service.maxMemory. Once it is set, a value
  // that does not parse is an error and does not fall back to the file's figure.
  if (const std::string* v = find_env(env, kEnvSlabAllocArena)) {
    log.debug("trying to process env").str("env", kEnvSlabAllocArena).str("value", *v).send();
    Result<uint64_t> bytes = parse_arena(*v);
    if (!bytes.ok()) return Error::wrap("wrong SLAB_ALLOC_ARENA value: %w", bytes.error());
    c.service.max_memory = *bytes;
  }
  if (const std::string* v = find_env(env, kEnvMaxTakeBatchSize)) {
    log.debug("trying to process env").str("env", kEnvMaxTakeBatchSize).str("value", *v).send();
    Result<uint64_t> bytes = svc::ParseUint(*v);
    if (!bytes.ok()) return Error::wrap("wrong JORVANE_JSTORE__MAX_TAKE_BATCH_SIZE value: %w", bytes.error());
    c.service.max_take_batch_size = *bytes;
  }

  ServiceConfig& s = c.service;
  // Runs after the environment variable so that its value is bounded too. There is no separate
  // default: 0 simply rises to 10 MiB.
  s.max_take_batch_size = clamp(s.max_take_batch_size, kMinTakeBatchSize, kMaxTakeBatchSize);
  // Zero must be replaced before the clamp, which would otherwise turn it into 50 instead of 150.
  // Other values are only bounded: 20 gives 50 and 5000 gives 1000.
  if (s.max_add_requests_items == 0) s.max_add_requests_items = kDefaultAddRequestsItems;
  s.max_add_requests_items = clamp(s.max_add_requests_items, kMinAddRequestsItems, kMaxAddRequestsItems);
  if (s.max_add_requests_bytes == 0) s.max_add_requests_bytes = kDefaultAddRequestsBytes;
  // The batch limit must hold at least one request of the largest permitted size: 1 MiB configured
  // with a 16 MiB request size gives 16 MiB. As the request size is already at most 16 MiB, the
  // 128 MiB cap cannot push the limit below it.
  s.max_add_requests_bytes =
      std::min(std::max(s.max_add_requests_bytes, c.request_storage.max_request_size), kMaxAddRequestsBytes);
  // A reference, so the two writes below land in the record. 0 gives 25000, while 500 gives 10000.
  uint64_t& capacity = c.queue_manager.default_queue_capacity;
  if (capacity == 0) capacity = kDefaultQueueCapacity;
  capacity = clamp(capacity, kMinQueueCapacity, kMaxQueueCapacity);

  // Blocked statistics and the refresh task need positive figures; 0 or
  // absent takes the default, a negative period stops the start.
  BlockedStatStorageConfig& b = c.blocked_stat_storage;
  // Negative periods are refused here because the steps below replace only an exact zero and would
  // let them through.
  if (b.ack_period.count() < 0 || b.cleanup_period.count() < 0)
    return Error("blockedStatStorage.ackPeriod and blockedStatStorage.cleanupPeriod must not be negative");
  // Only zero is replaced; there is no clamp, so a configured 1 stays 1.
  if (b.max_size == 0) b.max_size = kDefaultBlockedStatMaxSize;
  if (b.cleanup_period.count() == 0) b.cleanup_period = kDefaultBlockedStatCleanupPeriod;
  if (b.ack_period.count() == 0) b.ack_period = kDefaultBlockedStatAckPeriod;
  if (s.api_config_refresh_period.count() < 0) return Error("service.apiConfigRefreshPeriod must not be negative");
  if (s.api_config_refresh_period.count() == 0) s.api_config_refresh_period = kDefaultApiConfigRefreshPeriod;
  // The file queue's map: a bound too small for a queue's pages would
  // refuse every enqueue.
  if (c.queue_manager.file_max_bytes < kMinQueueFileMaxBytes)
    return Error("queueManager.fileMaxBytes must be at least " + std::to_string(kMinQueueFileMaxBytes));

  // Tested after both sources, the layers and SLAB_ALLOC_ARENA, have had their turn. This setting
  // has no default.
  if (s.max_memory == 0)
    return Error("service memory limit should be set via SLAB_ALLOC_ARENA env or service.maxMemory config setting");
  // Zero is accepted and left in the record as it is; 49 and 96 are refused.
  uint64_t percent = c.request_storage.memory_percent;
  if (percent != 0 && (percent < kMinMemoryPercent || percent > kMaxMemoryPercent))
    return Error("requestStorage.memoryPercent should be between 50 and 95");

  // The TLS and metrics protocols are checked even when those features are disabled, so a bad name
  // there still stops the start.
  if (Status p = check_protocol(s.protocol, "Unsupported socket protocol: %s"); !p.ok()) return p.error();
  if (Status p = check_protocol(s.tls.protocol, "Unsupported TLS socket protocol: %s"); !p.ok()) return p.error();
  if (Status p = check_protocol(c.metrics.protocol, "Unsupported metrics socket protocol: %s"); !p.ok())
    return p.error();

  // Comes last so that the log shows the values in force, after defaults and clamps.
  log.debug("enriched configuration").raw_json("config", config_json(c)).send();
  return c;
}

Result<Config> read_config(const std::string& path, const svc::EnvList& env, const svc::Logger& log) {
  Result<ConfigLayers> layers = ConfigLayers::from_yaml_file(path);
  if (!layers.ok()) return layers.error();
  // Overlaid before decoding, so a variable wins over the file and its value meets the same type
  // checks. Errors here carry kConfigFatal, while those of the file are passed on unchanged.
  if (Status s = layers->overlay_env(kEnvPrefix, env); !s.ok())
    return Error::wrap("Failed to load env variables", s.error(), kConfigFatal);
  return complete_config(*layers, env, log);
}

std::string config_json(const Config& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The keys of the table, nested by their dots, in the table's order.
  for (const Key& k : kKeys) {
    // Each key starts again from the root object.
    nlohmann::ordered_json* node = &j;
    std::string_view path = k.path;
    size_t dot;
    // For "service.tls.mutualTLS.enabled" the loop steps through service, tls and mutualTLS and
    // leaves "enabled" as the name to write.
    while ((dot = path.find('.')) != std::string_view::npos) {
      // operator[] creates the object on first use and returns the existing one later, which is
      // how keys with a common parent end up together.
      node = &(*node)[std::string(path.substr(0, dot))];
      path.remove_prefix(dot + 1);
    }
    Config& mutable_c = const_cast<Config&>(c);  // the accessors are shared with decoding; nothing is written
    std::visit(
        [&](auto field) {
          auto& v = field(mutable_c);
          using T = std::decay_t<decltype(v)>;
          // Durations are written as a plain number of seconds, so 60 s appears as 60.
          if constexpr (std::is_same_v<T, std::chrono::seconds>) {
            (*node)[std::string(path)] = v.count();
          } else {
            (*node)[std::string(path)] = v;
          }
        },
        k.field);
  }
  return j.dump();
}

}  // namespace jorvane::jstore
