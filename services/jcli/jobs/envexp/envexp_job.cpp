// The environment export job (see envexp_job.h).
#include "envexp_job.h"

#include <unistd.h>

#include <cctype>

#include "svc_files.h"

// Collects component names and versions from the process environment and posts them as one JSON
// object. The job's work step copies environ into strings, packages_info reduces them to a map
// with the help of component_variable, and the map is sent under "packages". The static pair is
// written to the map first and the generic pairs after it, so a generic pair wins when both give
// the same name.
extern char** environ;

namespace jorvane::jcli::envexp {

namespace {

constexpr std::string_view kName = "envexp";
constexpr std::string_view kPrefix = "JORVANE_";
constexpr std::string_view kNameSuffix = "_COMPONENT_NAME";
constexpr std::string_view kVersionSuffix = "_COMPONENT_VERSION";
constexpr size_t kMaxVersionFileSize = 64 << 10;

sync::FrameSpec envexp_spec() {
  sync::FrameSpec spec;
  spec.subject = "environment export";
  spec.default_period = std::chrono::hours(1);
  spec.min_period = std::chrono::seconds(120);
  return spec;
}

std::string dashed(std::string v) {
  for (char& c : v)
    if (c == '_') c = '-';
  return v;
}

std::string_view trim_space(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Text of white space alone must leave here, since the length below needs a real start. For "
  // 1.2\n" the start is 1 and the last kept index 3, which gives 3 characters.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

Result<std::string> read_version_from_file(const std::string& path) {
  int err = 0;
  Result<std::string> text = svc::read_file(path, kMaxVersionFileSize, &err);
  if (!text.ok()) return Error::wrap("failed to read version file: %w", text.error());
  std::string v(trim_space(*text));
  if (v.empty()) return Error("version file is empty");
  return v;
}

}  // namespace

// The two outputs are written only when the result is true.
bool component_variable(std::string_view name, std::string* key, bool* is_name) {
  if (!name.starts_with(kPrefix)) return false;
  for (auto [suffix, named] : {std::pair{kNameSuffix, true}, std::pair{kVersionSuffix, false}}) {
    // The size test demands a key of at least one character and keeps the length below from going
    // under zero. JORVANE_COMPONENT_NAME has 22 characters, with one underscore serving both
    // prefix and suffix, and fails against 8 + 15 + 1 = 24, so the static name is never taken for
    // a generic one.
    if (!name.ends_with(suffix) || name.size() < kPrefix.size() + suffix.size() + 1) continue;
    std::string_view k = name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size());
    for (char c : k)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    *key = std::string(k);
    *is_name = named;
    return true;
  }
  return false;
}

std::map<std::string, std::string> packages_info(const std::vector<std::string>& environment) {
  std::map<std::string, std::string> out;
  // The static pair.
  if (auto name = svc::env_text("JORVANE_COMPONENT_NAME")) {
    // Starting as an error lets an unset path take the same fallback as an unreadable or empty
    // file.
    Result<std::string> from_file = Error("no version file");
    if (auto path = svc::env_text("JORVANE_COMPONENT_VERSION_PATH")) from_file = read_version_from_file(std::string(*path));
    if (from_file.ok())
      out[std::string(*name)] = dashed(*from_file);
    else if (auto version = svc::env_text("JORVANE_COMPONENT_VERSION"))
      out[std::string(*name)] = dashed(std::string(*version));
  }
  // The generic pairs.
  struct Record {
    std::string name, version;
  };
  // The halves of a pair can come in either order and meet under their key. The map is sorted, so
  // if keys A and B both name "web", B's version stays.
  std::map<std::string, Record> records;
  for (const std::string& entry : environment) {
    size_t eq = entry.find('=');
    // An entry whose value itself holds "=" is skipped whole.
    if (eq == std::string::npos || entry.find('=', eq + 1) != std::string::npos) continue;
    std::string_view var(entry.data(), eq), value(entry.data() + eq + 1, entry.size() - eq - 1);
    if (var.empty() || value.empty()) continue;
    std::string key;
    bool is_name = false;
    if (!component_variable(var, &key, &is_name)) continue;
    (is_name ? records[key].name : records[key].version) = std::string(value);
  }
  for (const auto& [key, r] : records)
    if (!r.name.empty() && !r.version.empty()) out[r.name] = dashed(r.version);
  return out;
}

EnvExpJob::EnvExpJob(bool daemon, sync::JobEnv env)
    : SyncJob(sync::job_row(kName), envexp_spec(), daemon, std::move(env)) {}

Result<JoberPtr> EnvExpJob::create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env) {
  return made(std::shared_ptr<EnvExpJob>(new EnvExpJob(daemon, std::move(env))), cmd_line);
}

Status EnvExpJob::work(const svc::Context&, svc::japi::Api& api) {
  std::vector<std::string> environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
  svc::japi::Body body;
  // Set up front so that a node without components still sends an empty object.
  body["packages"] = svc::japi::Body::object();
  for (const auto& [name, version] : packages_info(environment)) body["packages"][name] = version;
  if (Result<svc::japi::EnvExpResponse> r = api.env_exp(body); !r.ok())
    return code(kDataProcessing, Error::wrap("envexp: api: %w", r.error()));
  return Status::success();
}

}  // namespace jorvane::jcli::envexp
