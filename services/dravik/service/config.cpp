// dravik's settings, their sources and the service logger (see config.h).
#include "config.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "svc_duration.h"
#include "svc_flags.h"

#ifndef DRAVIK_BUILD_VERSION
// Fallback for builds that do not define the macro themselves. The text reaches users through
// BuildVersion, which Parse and VersionText join with kDescription.
#define DRAVIK_BUILD_VERSION "1.12.0"
#endif

namespace jorvane::dravik::config {
namespace {

// The kind fixes the C++ type behind a setting: text is std::string, duration is Duration, integer
// is int64_t, boolean is bool. type_name, value_text and set_value each switch on it, so a new
// kind needs a case in all three.
enum class Kind { text, duration, integer, boolean };

// One row describes a setting completely: Parse, Usage and String loop over the rows and name no
// setting themselves. Adding an option therefore takes a member in the record and a row in the
// table.
struct Setting {
  std::string_view flag;
  std::string_view env;  // without the prefix; empty: no variable
  Kind kind;
  std::string_view usage;
  // Returns the address of the member inside the given record, with its type erased. The pointer
  // is cast back according to `kind`, and nothing checks that the two agree: an int64_t member
  // listed as Kind::boolean would compile and then be accessed as the wrong type.
  std::function<void*(APIMode&)> field;
};

// Accessor for a member declared in APIMode itself. Inherited members do not fit, because
// &APIMode::LogLevel has the type of a pointer to a member of SPECXInit and T would not be
// deduced; `init` and `base` serve those.
template <typename T>
std::function<void*(APIMode&)> at(T APIMode::*member) {
  return [member](APIMode& c) -> void* { return &(c.*member); };
}
// Accessor for a member one level down, such as Metrics.Host: the first pointer selects the nested
// record, the second the member in it.
template <typename S, typename T>
std::function<void*(APIMode&)> at(S APIMode::*record, T S::*member) {
  return [record, member](APIMode& c) -> void* { return &((c.*record).*member); };
}
template <typename T>
std::function<void*(APIMode&)> base(T SPECXServer::*member) {
  return [member](APIMode& c) -> void* { return &(static_cast<SPECXServer&>(c).*member); };
}
template <typename T>
std::function<void*(APIMode&)> init(T SPECXInit::*member) {
  return [member](APIMode& c) -> void* { return &(static_cast<SPECXInit&>(c).*member); };
}

// The table is built on the first call and lives until the program ends, so the pointers that
// `find` hands out stay valid. Row order is also the order of the usage listing and of String.
const std::vector<Setting>& settings() {
  static const std::vector<Setting> table = {
      {"log-level", "LOG_LEVEL", Kind::text, "log level: TRACE, DEBUG, INFO, WARNING, ERROR", init(&SPECXInit::LogLevel)},
      {"log-format", "LOG_FORMAT", Kind::text, "log format: TEXT or JSON", init(&SPECXInit::LogFormat)},
      {"api-host", "URL", Kind::text, "URL of the validation listener", base(&SPECXServer::APIHost)},
      {"health-api-host", "HEALTH_HOST", Kind::text, "address of the health endpoints", base(&SPECXServer::HealthAPIHost)},
      {"read-timeout", "READ_TIMEOUT", Kind::duration, "time allowed to read a request", base(&SPECXServer::ReadTimeout)},
      {"write-timeout", "WRITE_TIMEOUT", Kind::duration, "time allowed to write a response", base(&SPECXServer::WriteTimeout)},
      {"read-buffer-size", "READ_BUFFER_SIZE", Kind::integer, "per-connection read buffer in bytes (bounds the request head)", base(&SPECXServer::ReadBufferSize)},
      {"write-buffer-size", "WRITE_BUFFER_SIZE", Kind::integer, "per-connection write buffer in bytes", base(&SPECXServer::WriteBufferSize)},
      {"max-request-body-size", "MAX_REQUEST_BODY_SIZE", Kind::integer, "largest request body accepted in bytes", base(&SPECXServer::MaxRequestBodySize)},
      {"disable-keepalive", "DISABLE_KEEPALIVE", Kind::boolean, "close each connection after one response", base(&SPECXServer::DisableKeepalive)},
      {"max-conns-per-ip", "MAX_CONNS_PER_IP", Kind::integer, "concurrent connections from one address (0: no limit)", base(&SPECXServer::MaxConnsPerIP)},
      {"max-requests-per-conn", "MAX_REQUESTS_PER_CONN", Kind::integer, "requests served on one connection (0: no limit)", base(&SPECXServer::MaxRequestsPerConn)},
      {"metrics-endpoint-name", "METRICS_ENDPOINT_NAME", Kind::text, "path of the metrics page below /", at(&APIMode::Metrics, &MetricsSettings::EndpointName)},
      {"metrics-host", "METRICS_HOST", Kind::text, "address of the metrics endpoint", at(&APIMode::Metrics, &MetricsSettings::Host)},
      {"metrics-enabled", "METRICS_ENABLED", Kind::boolean, "start the metrics listener and count", at(&APIMode::Metrics, &MetricsSettings::Enabled)},
      {"metrics-name-prefix", "METRICS_NAME_PREFIX", Kind::text, "prefix of every metric name", at(&APIMode::Metrics, &MetricsSettings::NamePrefix)},
      {"metrics-read-timeout", "METRICS_READ_TIMEOUT", Kind::duration, "read timeout of the metrics listener", at(&APIMode::Metrics, &MetricsSettings::ReadTimeout)},
      {"metrics-write-timeout", "METRICS_WRITE_TIMEOUT", Kind::duration, "write timeout of the metrics listener", at(&APIMode::Metrics, &MetricsSettings::WriteTimeout)},
      {"tls-certs-path", "TLS_CERTS_PATH", Kind::text, "directory of the certificate files", at(&APIMode::TLS, &TLSSettings::CertsPath)},
      {"tls-cert-file", "TLS_CERT_FILE", Kind::text, "certificate chain file (PEM)", at(&APIMode::TLS, &TLSSettings::CertFile)},
      {"tls-cert-key", "TLS_CERT_KEY", Kind::text, "private key file (PEM)", at(&APIMode::TLS, &TLSSettings::CertKey)},
      {"specification-update-period", "API_MODE_SPECIFICATION_UPDATE_PERIOD", Kind::duration, "period of the API document updater (0: none)", at(&APIMode::SpecificationUpdatePeriod)},
      {"path-to-spec-db", "API_MODE_DEBUG_PATH_DB", Kind::text, "path of the API document database", at(&APIMode::PathToSpecDB)},
      {"db-version", "API_MODE_DB_VERSION", Kind::integer, "database layout version: 1, 2, 3 or 0 (choose)", at(&APIMode::DBVersion)},
      {"unknown-parameters-detection", "API_MODE_UNKNOWN_PARAMETERS_DETECTION", Kind::boolean, "report parameters the API document does not declare", at(&APIMode::UnknownParametersDetection)},
      {"pass-options-requests", "PASS_OPTIONS", Kind::boolean, "answer OPTIONS requests to undeclared paths as valid", at(&APIMode::PassOptionsRequests)},
      {"max-errors-in-response", "API_MODE_MAX_ERRORS_IN_RESPONSE", Kind::integer, "most validation errors in one answer (0: no limit)", at(&APIMode::MaxErrorsInResponse)},
  };
  return table;
}

std::string_view type_name(Kind k) {
  switch (k) {
    case Kind::text: return "string";
    case Kind::duration: return "duration";
    case Kind::integer: return "int";
    case Kind::boolean: return "bool";
  }
  return "";
}

// Inverse of set_value, used for the defaults in the usage and for the settings dump. It takes a
// mutable record only because the accessors do; callers holding a const one pass a copy.
std::string value_text(const Setting& s, APIMode& cfg) {
  void* p = s.field(cfg);
  switch (s.kind) {
    case Kind::text: return *static_cast<std::string*>(p);
    case Kind::duration: return svc::format_duration(*static_cast<Duration*>(p));
    case Kind::integer: return std::to_string(*static_cast<int64_t*>(p));
    case Kind::boolean: return *static_cast<bool*>(p) ? "true" : "false";
  }
  return "";
}

// Converts the text by the setting's kind and stores it. The member is written only after the text
// has parsed, so a rejected value leaves the earlier one in place. Text settings accept anything,
// the empty string included; a log level, for instance, is not checked here.
svc::Status set_value(const Setting& s, APIMode& cfg, std::string_view text) {
  void* p = s.field(cfg);
  auto bad = [&](std::string_view why) {
    return svc::Error("invalid value \"" + std::string(text) + "\" for " + std::string(s.flag) + ": " + std::string(why));
  };
  switch (s.kind) {
    case Kind::text: *static_cast<std::string*>(p) = std::string(text); return {};
    case Kind::duration: {
      auto d = svc::parse_duration(text);
      if (!d) return bad(d.error().text());
      *static_cast<Duration*>(p) = *d;
      return {};
    }
    case Kind::integer: {
      std::string_view digits = text;
      // The sign is taken off first because the magnitude is parsed as an unsigned number. The
      // negative side may reach one further than the positive one: 9223372036854775808 is accepted
      // after "-" but not without it.
      bool negative = !digits.empty() && digits[0] == '-';
      if (negative || (!digits.empty() && digits[0] == '+')) digits.remove_prefix(1);
      auto v = svc::parse_decimal_digits(digits, negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX));
      // The test for empty digits rejects "", "-" and "+", which hold no number.
      if (!v || digits.empty()) return bad("not a decimal integer");
      *static_cast<int64_t*>(p) = negative ? int64_t(0 - *v) : int64_t(*v);
      return {};
    }
    case Kind::boolean:
      // The match is exact: "TRUE", "1" and "yes" are errors.
      if (text == "true") *static_cast<bool*>(p) = true;
      else if (text == "false") *static_cast<bool*>(p) = false;
      else return bad("not true or false");
      return {};
  }
  return {};
}

// Changes ASCII letters only and ignores the locale; other bytes, such as those of UTF-8
// sequences, pass through unchanged.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

// Exact, case-sensitive search; null means that no such flag exists.
const Setting* find(std::string_view flag) {
  for (const Setting& s : settings())
    if (s.flag == flag) return &s;
  return nullptr;
}

}  // namespace

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // An unset variable and one set to nothing differ: the latter yields an empty string, which
    // Parse hands to set_value like any other value.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string_view BuildVersion() { return DRAVIK_BUILD_VERSION; }

// Works directly on `cfg`, whose members hold the defaults on entry. After an error the record may
// be partly changed, because the values before the faulty one have been stored already.
svc::Result<Outcome> Parse(APIMode& cfg, const std::vector<std::string>& args, const Environment& env) {
  if (cfg.Version.empty()) cfg.Version = std::string(BuildVersion()) + " " + std::string(kDescription);
  // The environment goes first so that flags overwrite it. A value that does not parse ends the
  // call here, before any argument is looked at.
  for (const Setting& s : settings()) {
    if (s.env.empty()) continue;
    if (auto v = env("SPECX_" + std::string(s.env))) {
      if (auto st = set_value(s, cfg, *v); !st) return svc::Error::wrap("SPECX_" + std::string(s.env) + ": %w", st.error());
    }
  }
  // Help and version requests are only noted, and the loop goes on, so a later bad flag still
  // gives an error. If both are asked for, the first one wins.
  std::optional<Outcome> asked;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) return svc::Error("unexpected argument: " + args[i + 1]);
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') return svc::Error("unexpected argument: " + arg);
    // One or two leading dashes are dropped, so "-db-version" and "--db-version" both give
    // "db-version". "---x" leaves "-x" and "--=x" leaves "=x", which the next check refuses.
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return svc::Error("bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Splits at the first "=", so the value may contain more of them: "--api-host=a=b" gives
    // "a=b". "--api-host=" gives an empty value, which differs from none.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h" || name == "?") {
      asked = asked.value_or(Outcome::help);
      continue;
    }
    if (name == "version" || name == "v") {
      asked = asked.value_or(Outcome::version);
      continue;
    }
    const Setting* s = find(name);
    if (s == nullptr) return svc::Error("unknown flag: " + arg);
    if (!value) {
      // The next argument is the value unless it is longer than one character and starts with "-";
      // a lone "-" counts as a value. A negative number therefore needs the "=" form: in
      // "--db-version -1" the flag gets "true" and fails as an integer.
      if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        value = args[++i];
      } else {
        value = "true";
      }
    }
    if (auto st = set_value(*s, cfg, *value); !st) return st.error();
  }
  return asked.value_or(Outcome::run);
}

std::string Usage(const APIMode& defaults) {
  // The copy is needed because value_text wants a mutable record.
  APIMode d = defaults;
  std::string out = "Usage: dravik [options]\n\nOPTIONS\n";
  out += "  --help, -h, -?\n        show this usage and exit\n";
  out += "  --version, -v\n        show the version and exit\n";
  for (const Setting& s : settings()) {
    out += "  --" + std::string(s.flag) + "/$SPECX_" + std::string(s.env) + "  <" + std::string(type_name(s.kind)) + ">";
    std::string def = value_text(s, d);
    // An empty default is left out; with the built-in defaults that happens for path-to-spec-db.
    if (!def.empty()) out += "  (default: " + def + ")";
    out += "\n        " + std::string(s.usage) + "\n";
  }
  return out;
}

std::string VersionText(const APIMode& cfg) {
  // Falls back to the text Parse would have set, so the result is the same for a record that has
  // not been parsed.
  return cfg.Version.empty() ? std::string(BuildVersion()) + " " + std::string(kDescription) : cfg.Version;
}

std::string String(const APIMode& cfg) {
  APIMode c = cfg;
  std::string out;
  for (const Setting& s : settings()) {
    if (!out.empty()) out += "\n";
    out += "--" + std::string(s.flag) + "=" + value_text(s, c);
  }
  return out;
}

// Case does not matter, but the word must be complete: "warning" gives warn, while "warn" falls
// through to info.
svc::Level LevelOf(std::string_view logLevel) {
  std::string up = upper(logLevel);
  if (up == "TRACE") return svc::Level::trace;
  if (up == "DEBUG") return svc::Level::debug;
  if (up == "WARNING") return svc::Level::warn;
  if (up == "ERROR") return svc::Level::error;
  return svc::Level::info;
}

bool IsTextFormat(std::string_view logFormat) {
  // Anything but "text" in some letter case selects JSON lines, misspelt values included.
  return upper(logFormat) == "TEXT";
}

std::string DisableMultiStringFormat(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

std::string TextLine(std::string_view json_line) {
  // With exceptions switched off, a line that is not JSON gives a discarded value, which fails the
  // object test below. The ordered type keeps the fields in the order they were logged.
  nlohmann::ordered_json entry = nlohmann::ordered_json::parse(json_line, nullptr, false);
  if (!entry.is_object()) return DisableMultiStringFormat(json_line);
  // Strings appear without quotes and with newlines blanked; other values appear as compact JSON,
  // so 80 stays 80 and a list stays on one line.
  auto text_of = [](const nlohmann::ordered_json& v) {
    if (v.is_string()) return DisableMultiStringFormat(v.get_ref<const std::string&>());
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  std::string level = upper(entry.value("level", ""));
  if (level == "WARN") level = "WARNING";
  // The three fixed fields come first wherever they stood in the entry.
  // {"level":"warn","time":"T","message":"up","port":80} becomes "T WARNING up port=80".
  std::string out = entry.value("time", "") + " " + level + " " + text_of(entry.value("message", nlohmann::ordered_json("")));
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (it.key() == "level" || it.key() == "time" || it.key() == "message") continue;
    out += " " + it.key() + "=" + text_of(it.value());
  }
  return out + "\n";
}

// The sink produces JSON lines in both cases; the text format is a conversion placed in front of
// `write`, which then receives finished text lines.
svc::Logger NewLoggerTo(std::function<void(std::string_view)> write, bool text) {
  if (!text) return svc::Logger(std::make_shared<svc::Sink>(std::move(write)));
  return svc::Logger(std::make_shared<svc::Sink>([write = std::move(write)](std::string_view line) {
    write(TextLine(line));
  }));
}

svc::Logger NewLogger(const APIMode& cfg) {
  return NewLoggerTo(
      [](std::string_view line) {
        // Written by length, as a string_view need not end in a zero byte, and flushed per entry
        // so that the last ones are not lost if the process dies.
        fwrite(line.data(), 1, line.size(), stderr);
        fflush(stderr);
      },
      IsTextFormat(cfg.LogFormat));
}

svc::Logger NewValidatorLogger() {
  // A single sink serves every logger made here, since the static is initialised once. Entries
  // that parse as objects lose "time" and are written out again; other lines pass unchanged.
  static const svc::SinkPtr sink = std::make_shared<svc::Sink>([](std::string_view line) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::parse(line, nullptr, false);
    std::string out = line.empty() ? std::string() : std::string(line);
    if (entry.is_object()) {
      entry.erase("time");
      out = entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    }
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
  });
  return svc::Logger(sink);
}

}  // namespace jorvane::dravik::config
