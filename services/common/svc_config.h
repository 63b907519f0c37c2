// Layered configuration: a YAML file with environment variables laid over it.
//
// The file's mappings are flattened into dotted paths ("service.tls.enabled");
// every path is matched without regard to letter case.  An environment
// variable `<PREFIX>A_B__C_D` names the path "aB.cD": the name after the
// prefix is split at each "__" and each part turned from upper snake case
// into lower camel case.  Environment values replace file values key by key.
//
// Values stay text until a reader asks for a type; the typed readers convert
// as a weakly typed decoder does:
//   - bool:    1 t T TRUE true True / 0 f F FALSE false False;
//   - integer: decimal digits (with "-" for signed); a bool word gives 1 or 0;
//   - seconds: an integer number of seconds;
//   - duration: duration text ("1h30m"), or an integer number of seconds;
//   - text:    the value as written.
// A value that cannot be converted is an error naming the key and the value.
// A key that is absent (or null in the file) reads as std::nullopt.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "svc_error.h"

namespace jorvane::svc {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Configuration files are small; anything larger is refused before it is read.
inline constexpr size_t kMaxConfigFileSize = 16 << 20;

// The whole file, or its open/read error ("open <path>: <reason>").  A file
// larger than `max_size` is refused.
Result<std::string> read_small_file(const std::string& path, size_t max_size);

// The process environment as name/value pairs.
EnvList process_environment();
// "REQUEST_STORAGE__MAX_REQUEST_SIZE" -> "requestStorage.maxRequestSize".
std::string env_name_to_path(std::string_view name);
// The bool words of the environment layer; std::nullopt for any other text.
std::optional<bool> parse_bool_word(std::string_view text);

class ConfigLayers {
 public:
  // The file must exist, be readable and hold a YAML mapping (an empty file
  // is an empty configuration).
  static Result<ConfigLayers> from_yaml_file(const std::string& path);
  static Result<ConfigLayers> from_yaml_text(std::string_view text);

  // Lays every variable of `env` whose name begins with `prefix` over the
  // file's values.  A name that is both a value and a section of another
  // variable, or that has an empty part, is an error.
  Status overlay_env(std::string_view prefix, const EnvList& env);

  bool has(std::string_view path) const;
  Result<std::optional<bool>> get_bool(std::string_view path) const;
  Result<std::optional<uint64_t>> get_uint(std::string_view path) const;
  Result<std::optional<int64_t>> get_int(std::string_view path) const;
  Result<std::optional<std::string>> get_text(std::string_view path) const;
  Result<std::optional<std::chrono::seconds>> get_seconds(std::string_view path) const;
  Result<std::optional<std::chrono::nanoseconds>> get_duration(std::string_view path) const;
  // A sequence or mapping of the file, for sections read as a whole.
  std::optional<YAML::Node> get_node(std::string_view path) const;

 private:
  struct Value {
    std::string text;  // scalars
    std::optional<YAML::Node> node;  // sequences and mappings
  };
  void flatten(const YAML::Node& node, const std::string& path);
  const Value* find(std::string_view path) const;

  std::map<std::string, Value> values_;  // lower-case dotted path -> value
};

}  // namespace jorvane::svc
