// dravik's settings: one record filled once at start from defaults, the
// environment ("SPECX_<KEY>") and the command line, in rising order of
// precedence, and read-only afterwards.
//
// Command line:
//   - a flag is "--name" or "-name"; its value follows after "=" in the same
//     argument or as the next argument; a flag followed by another flag or
//     by nothing means "true";
//   - "--" alone ends the flags; the program takes no positional arguments;
//   - "--help", "-h", "-?" ask for the usage, "--version", "-v" for the
//     version text;
//   - a name that begins with "-" or "=" (for example "---x") is bad flag
//     syntax; an unknown flag, a value that does not parse for its type and
//     a positional argument are errors too.
// Durations are duration texts ("5s", "1m"), sizes and counts decimal
// integers, booleans "true" or "false".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc_error.h"
#include "svc_log.h"

namespace jorvane::dravik::config {

using Duration = std::chrono::nanoseconds;

struct MetricsSettings {
  std::string EndpointName = "metrics";
  std::string Host = "0.0.0.0:9010";
  bool Enabled = false;
  std::string NamePrefix = "jorvane_specx";
  Duration ReadTimeout = std::chrono::seconds(5);
  Duration WriteTimeout = std::chrono::seconds(5);
};

struct TLSSettings {
  std::string CertsPath = "certs";
  std::string CertFile = "localhost.crt";
  std::string CertKey = "localhost.key";
};

struct SPECXInit {
  std::string Version;  // build version and description; never parsed
  std::string LogLevel = "INFO";
  std::string LogFormat = "TEXT";
};

struct SPECXServer {
  std::string APIHost = "http://0.0.0.0:8282";
  std::string HealthAPIHost = "0.0.0.0:9667";
  Duration ReadTimeout = std::chrono::seconds(5);
  Duration WriteTimeout = std::chrono::seconds(5);
  int64_t ReadBufferSize = 8192;
  int64_t WriteBufferSize = 8192;
  int64_t MaxRequestBodySize = 4194304;
  bool DisableKeepalive = false;
  int64_t MaxConnsPerIP = 0;
  int64_t MaxRequestsPerConn = 0;
};

struct APIMode : SPECXInit, SPECXServer {
  MetricsSettings Metrics;
  TLSSettings TLS;
  Duration SpecificationUpdatePeriod = std::chrono::minutes(1);
  std::string PathToSpecDB;
  int64_t DBVersion = 0;
  bool UnknownParametersDetection = true;
  bool PassOptionsRequests = false;
  int64_t MaxErrorsInResponse = 0;
};

// What a parse asks the program to do.
enum class Outcome { run, help, version };

// The environment as the parser sees it: a name to its value, absent
// names unset.
using Environment = std::function<std::optional<std::string>(const std::string&)>;
Environment process_environment();

// Fills `cfg` from the environment and `args` (without the program name).
svc::Result<Outcome> Parse(APIMode& cfg, const std::vector<std::string>& args, const Environment& env);

// The usage listing: every setting's flag, environment variable, type and
// default.
std::string Usage(const APIMode& defaults);
// The version text: build version and description.
std::string VersionText(const APIMode& cfg);
// The settings as text, one "--flag=value" line each.
std::string String(const APIMode& cfg);

// The build version (set at build time) and the service's title.
std::string_view BuildVersion();
inline constexpr std::string_view kDescription = "Jorvane OpenAPI specification validation service";

// The service logger's level of `LogLevel` (INFO for unknown values).
svc::Level LevelOf(std::string_view logLevel);
// True when `LogFormat` asks for the text format.
bool IsTextFormat(std::string_view logFormat);

// Replaces every newline of a text value with a blank (one entry, one line).
std::string DisableMultiStringFormat(std::string_view text);

// The service logger: entries on standard error, text or JSON lines.
svc::Logger NewLogger(const APIMode& cfg);
// A logger writing through `write` in the given format, with timestamps.
svc::Logger NewLoggerTo(std::function<void(std::string_view)> write, bool text);
// A request validator's logger: JSON lines on standard output, no time.
svc::Logger NewValidatorLogger();
// The rendering of one JSON-line entry of svc::Logger as a text line
// ("<time> <LEVEL> <message> k=v ..."); exposed for the tests.
std::string TextLine(std::string_view json_line);

// The HTTP servers' error reports: INFO entries of the formatted text.
class LogAdapter {
 public:
  explicit LogAdapter(svc::Logger log) : log_(std::move(log)) {}
  void Printf(std::string_view text) const { log_.info(text).send(); }

 private:
  svc::Logger log_;
};

}  // namespace jorvane::dravik::config
