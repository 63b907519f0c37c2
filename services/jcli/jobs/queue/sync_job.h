// The jobs that keep a download from the cloud in process memory (the
// allowlist of `reqstrip`, the masking patterns of `pii`): the skeleton's
// flags, node.yaml reading and reloader, without store tasks, and a loop
// that refreshes every import period.
//
// `start` (after node.yaml, which it returns unchanged when unreadable):
//   one-shot   writes node.yaml back, "synchronization skipped (not a daemon)"
//   disabled   "synchronization skipped (disabled)", then `settle`
//   filtering  "synchronization skipped for node mode: %v", then `settle`
//   otherwise  an API client, the reloader, then forever: "synchronization
//              start", `refresh`, "synchronization done" (or "... done with
//              error"), a sleep of the import period read at the start
// -import-period (explicit) replaces the section's period; under 60 s it is
// 60 s.  `RetryPeriod`: `enabled_retry` while the section is enabled or no
// configuration is held, else the import period but at least 1 h.
#pragma once

#include "jobs/queue/queue_job.h"

namespace jorvane::jcli::queue {

class SyncJobBase : public QueueJobBase {
 public:
  std::chrono::nanoseconds retry_period() const override;

 protected:
  SyncJobBase(const JobInfo& info, bool daemon, JobEnv env, nanoseconds enabled_retry, std::string import_help);

  virtual ImportCfg& section(NodeConfig& cfg) const = 0;
  // One download and swap.
  virtual Status refresh(const svc::Context& ctx) = 0;
  // The job decided not to load (disabled, filtering mode).
  virtual void settle() {}
  // The flag set's -import-period default and the section's.
  Status init(const CmdLine& cmd_line, bool enabled_default, nanoseconds import_default);

 private:
  bool& section_enabled(NodeConfig& cfg) const final { return section(cfg).enabled; }
  void add_flags(svc::FlagSet& set) final;
  void apply_clamps(NodeConfig& cfg) final;
  Status work(const svc::Context& ctx) final;

  nanoseconds enabled_retry_;
  std::string import_help_;
  nanoseconds import_period_{0};
};

}  // namespace jorvane::jcli::queue
