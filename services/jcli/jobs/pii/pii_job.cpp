// The masking job (see pii_job.h).
#include "pii_job.h"

#include <nlohmann/json.hpp>

#include "jobs/pii/pii.h"

namespace jorvane::jcli::pii {

using namespace std::chrono_literals;

namespace {

// Builds the one error shape used for a value of the wrong kind, naming the key, the wanted kind
// and the JSON kind found. For `"enabled":"yes"` it gives "pii: decoding enabled: expected
// boolean, got string".
Error decoding(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return Error(svc::format_text("pii: decoding %v: expected %v, got %v", {key, want, v.type_name()}));
}

}  // namespace

// A missing or null `body` or `objects` is a success with an empty list, which `refresh` then
// loads in place of the old patterns. A key of the wrong kind fails the whole reply, so no partial
// list comes back.
Result<std::vector<std::string>> ParseRecognizers(std::string_view body) {
  // The `false` turns exceptions off: malformed text yields a discarded value, tested on the next
  // line.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error("pii: decoding recognizers: invalid JSON");
  std::vector<std::string> out;
  if (!j.is_object()) return decoding("reply", j, "object");
  if (j.contains("status") && !j["status"].is_null() && !j["status"].is_number_integer())
    return decoding("status", j["status"], "number");
  // The conditional yields a temporary, and binding it to the reference keeps it alive until the
  // function returns.
  const nlohmann::json& b = j.contains("body") ? j["body"] : nlohmann::json();
  if (b.is_null()) return out;
  if (!b.is_object()) return decoding("body", b, "object");
  const nlohmann::json& objects = b.contains("objects") ? b["objects"] : nlohmann::json();
  if (objects.is_null()) return out;
  if (!objects.is_array()) return decoding("objects", objects, "array");
  for (const nlohmann::json& o : objects) {
    if (!o.is_object()) return decoding("objects", o, "object");
    // `value` throws on anything but an object, hence the check above. An absent `enabled` reads
    // as false, and a null passes here but does not switch the object on below.
    const nlohmann::json enabled = o.value("enabled", nlohmann::json(false));
    if (!enabled.is_boolean() && !enabled.is_null()) return decoding("enabled", enabled, "boolean");
    const nlohmann::json cfg = o.value("recognizer_configuration", nlohmann::json());
    if (!cfg.is_null() && !cfg.is_object()) return decoding("recognizer_configuration", cfg, "object");
    const nlohmann::json patterns = cfg.is_object() ? cfg.value("patterns", nlohmann::json()) : nlohmann::json();
    if (!patterns.is_null() && !patterns.is_array()) return decoding("patterns", patterns, "array");
    // Collected per object first, so the patterns of a disabled object are still checked for their
    // kinds but not added to the result.
    std::vector<std::string> found;
    for (const nlohmann::json& p : patterns.is_array() ? patterns : nlohmann::json::array()) {
      if (!p.is_object()) return decoding("patterns", p, "object");
      const nlohmann::json re = p.value("regex", nlohmann::json(""));
      if (!re.is_string()) return decoding("regex", re, "string");
      if (p.contains("name") && !p["name"].is_null() && !p["name"].is_string())
        return decoding("name", p["name"], "string");
      if (p.contains("score") && !p["score"].is_null() && !p["score"].is_number())
        return decoding("score", p["score"], "number");
      found.push_back(re.get<std::string>());
    }
    if (enabled.is_boolean() && enabled.get<bool>()) out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

Job::Job(const JobInfo& info, bool daemon, queue::JobEnv env)
    : SyncJobBase(info, daemon, env, 600s, "Sets regular expressions import period (daemon only)") {}

Result<std::shared_ptr<Job>> Job::create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                         queue::JobEnv env) {
  // The constructor is private, so `std::make_shared` could not reach it.
  std::shared_ptr<Job> job(new Job(info, daemon, env));
  const NodeConfig defaults = new_node_config();
  if (Status st = job->init(cmd_line, defaults.pii.enabled, defaults.pii.import_period); !st.ok()) {
    return queue::new_job_error(kJobName, st);
  }
  return job;
}

Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon) {
  return queue::new_job_of<Job>(kJobName, cmd_line, daemon);
}

void Job::apply_environment(NodeConfig& cfg) {
  // The period is read first because it also enables the job; the switch read after it can then
  // turn the job off again while the period stays.
  if (std::optional<std::chrono::nanoseconds> d = duration_env("JORVANE_JCLI__PII__IMPORT_PERIOD")) {
    cfg.pii.enabled = true;
    cfg.pii.import_period = *d;
  }
  if (std::optional<bool> on = bool_env("JORVANE_JCLI__PII__ENABLED")) cfg.pii.enabled = *on;
}

// Each failure returns before `SetPatterns`, so the list in use and the ready flag stay as they
// were.
Status Job::refresh(const svc::Context& ctx) {
  std::shared_ptr<svc::japi::Api> api = this->api();
  if (!api) return Error("API client is not ready");
  svc::japi::CallContext call(ctx);
  Result<svc::japi::UserResponse> user = api->cached_user(call);
  if (!user) return user.error();
  const std::string path = "/v3/appstructure/pii_recognizer?clientid=" + std::to_string(user->client_id) +
                           "&enabled=true&masking=true";
  Result<std::string> body = api->get_ex(call, path);
  if (!body) return body.error();
  Result<std::vector<std::string>> patterns = ParseRecognizers(*body);
  if (!patterns) return patterns.error();
  // Success here also sets the ready flag. The count can be below `patterns->size()`, since
  // patterns that do not compile are left out.
  Result<size_t> n = SetPatterns(*patterns);
  if (!n) return n.error();
  log().info(svc::format_text("loaded %d sensitive data patterns", {std::to_string(*n)})).send();
  return Status::success();
}

}  // namespace jorvane::jcli::pii
