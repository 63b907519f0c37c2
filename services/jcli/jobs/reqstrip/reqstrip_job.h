// The stripping job `reqstrip`: keeps the process's allowlist (reqstrip.h)
// downloaded from the cloud, refreshed every import period (default 300 s,
// at least 60 s).  Until a refresh succeeds, or while the job is disabled,
// the allowlist is empty.
#pragma once

#include <utility>

#include "jobs/queue/sync_job.h"
#include "serializedrequest/serializedrequest.h"

namespace jorvane::jcli::reqstrip {

inline constexpr char kJobName[] = "reqstrip";

Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon);

// The allowlist of a reply: section name (each point's first element as
// sent) -> points in their lookup form, and the number of points.  Errors:
// invalid JSON, a point that is not a list of texts and non-negative
// numbers, a point its normalization refuses.
Result<std::pair<sreq::Allowlist, size_t>> ParseWhitelistResponse(std::string_view body);

class Job final : public queue::SyncJobBase {
 public:
  static Result<std::shared_ptr<Job>> create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                             queue::JobEnv env = {});
  Status refresh(const svc::Context& ctx) override;

 private:
  Job(const JobInfo& info, bool daemon, queue::JobEnv env);
  ImportCfg& section(NodeConfig& cfg) const override { return cfg.reqstrip; }
};

}  // namespace jorvane::jcli::reqstrip
