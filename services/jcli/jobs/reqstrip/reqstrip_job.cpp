// The stripping job (see reqstrip_job.h).
#include "reqstrip_job.h"

#include <nlohmann/json.hpp>

#include "jobs/reqstrip/reqstrip.h"

namespace jorvane::jcli::reqstrip {

using namespace std::chrono_literals;

// Turns the cloud's reply into the allowlist of points and puts it in use for the process. A
// refresh takes the client id from the user record, builds the download path with it, parses the
// body and calls SetAllowlist last, so an error in an earlier step leaves the list in use as it
// was. Parsing is all or nothing: one refused point fails the whole reply. A null or absent "body"
// or "points" gives an empty list with count 0, not an error.
Result<std::pair<sreq::Allowlist, size_t>> ParseWhitelistResponse(std::string_view body) {
  // With exceptions turned off by the last argument, bad text comes back as a discarded value and
  // becomes an ordinary error.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error("reqstrip: decoding allowlist: invalid JSON");
  auto bad = [](std::string_view key, const nlohmann::json& v, std::string_view want) {
    return Error(svc::format_text("reqstrip: decoding %v: expected %v, got %v", {key, want, v.type_name()}));
  };
  if (!j.is_object()) return bad("reply", j, "object");
  // Only the type is checked here; an absent or null status passes too.
  if (j.contains("status") && !j["status"].is_null() && !j["status"].is_number_integer())
    return bad("status", j["status"], "number");
  const nlohmann::json b = j.value("body", nlohmann::json());
  if (!b.is_null() && !b.is_object()) return bad("body", b, "object");
  const nlohmann::json points = b.is_object() ? b.value("points", nlohmann::json()) : nlohmann::json();
  if (!points.is_null() && !points.is_array()) return bad("points", points, "array");
  std::pair<sreq::Allowlist, size_t> out{{}, 0};
  for (const nlohmann::json& p : points.is_array() ? points : nlohmann::json::array()) {
    sreq::Point point;
    if (sreq::Error e = point.UnmarshalJSON(p.dump())) return Error::wrap("reqstrip: decoding points: %w", e.ToSvcError());
    // The emptiness test stands first so that an empty point is refused before p[0] is read.
    if (point.empty() || !p[0].is_string()) return Error("reqstrip: point without a section name: " + p.dump());
    sreq::Result<sreq::PointForms> forms = point.Normalize();
    if (forms.err) return Error::wrap("reqstrip: %w", forms.err.ToSvcError());
    // The key is the first element as sent, the value the normalized form. Equal points are
    // neither merged nor skipped, and each one counts.
    out.first[p[0].get<std::string>()].push_back(forms.value.lookup);
    ++out.second;
  }
  return out;
}

Job::Job(const JobInfo& info, bool daemon, queue::JobEnv env)
    : SyncJobBase(info, daemon, env, 300s, "Sets whitelist import period (daemon only)") {}

Result<std::shared_ptr<Job>> Job::create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                         queue::JobEnv env) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Job> job(new Job(info, daemon, env));
  const NodeConfig defaults = new_node_config();
  if (Status st = job->init(cmd_line, defaults.reqstrip.enabled, defaults.reqstrip.import_period); !st.ok()) {
    return queue::new_job_error(kJobName, st);
  }
  return job;
}

Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon) {
  return queue::new_job_of<Job>(kJobName, cmd_line, daemon);
}

Status Job::refresh(const svc::Context& ctx) {
  std::shared_ptr<svc::japi::Api> api = this->api();
  if (!api) return Error("API client is not ready");
  svc::japi::CallContext call(ctx);
  Result<svc::japi::UserResponse> user = api->cached_user(call);
  if (!user) return user.error();
  Result<std::string> body = api->get_ex(
      call, "/v1/clients/" + std::to_string(user->client_id) + "/sensitive-data/nodeapi/config/allowlist");
  if (!body) return body.error();
  Result<std::pair<sreq::Allowlist, size_t>> list = ParseWhitelistResponse(*body);
  if (!list) return list.error();
  // Only the first half of the pair is moved from, so the count can still be logged below.
  SetAllowlist(std::move(list->first));
  log().info(svc::format_text("loaded %d whitelisted points for sensitive data removal", {std::to_string(list->second)}))
      .send();
  return Status::success();
}

}  // namespace jorvane::jcli::reqstrip
