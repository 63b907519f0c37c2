// The masking job `pii`: keeps the process's masking patterns (pii.h)
// loaded from the cloud's recognisers, refreshed every import period.
//
// Settings: the `pii` section (disabled by default, import period 1 h);
// JORVANE_JCLI__PII__IMPORT_PERIOD (a duration or seconds) enables it with
// that period, JORVANE_JCLI__PII__ENABLED then sets the switch; explicit
// -enabled and -import-period win.  A job that decides not to load
// (disabled, filtering mode) sets the ready flag with the empty list, so
// the runner goes on at once; an enabled job holds the runner until its
// first refresh succeeds.
#pragma once

#include "jobs/pii/pii.h"
#include "jobs/queue/sync_job.h"

namespace jorvane::jcli::pii {

inline constexpr char kJobName[] = "pii";

Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon);

// The cloud's recognisers: the "regex" texts of the enabled objects, in
// order.  Errors: the body is not JSON, or a key holds another kind.
Result<std::vector<std::string>> ParseRecognizers(std::string_view body);

class Job final : public queue::SyncJobBase {
 public:
  static Result<std::shared_ptr<Job>> create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                             queue::JobEnv env = {});
  Status refresh(const svc::Context& ctx) override;

 private:
  Job(const JobInfo& info, bool daemon, queue::JobEnv env);
  ImportCfg& section(NodeConfig& cfg) const override { return cfg.pii; }
  void apply_environment(NodeConfig& cfg) override;
  void settle() override { SetReady(); }
};

}  // namespace jorvane::jcli::pii
