// The IP-list job: keeps 6/jorvane_acl.db (iplist_db.h) in step with the
// cloud's IP-list export.
//
// One run: the user record (the client id of the requests), the database
// opened, an expiry pass, the start continuation, then pages:
//   - one-shot (init): no_wait and exclude_expired, pages until one brings
//     no event;
//   - daemon: pages until the runner stops the job (checked between
//     pages); a page without events is followed by a 1 s pause that watches
//     the stop; an expiry pass after a page once ClearPeriod has passed.
// A skipped event is logged at error level with its rule_id and reason and
// counted under code 2.  A corrupt database is removed with its -wal and
// -shm at the end of the run; the next run starts an empty file from 0.
// Files 0664 and directories 0775 (group jorvane: the readers' group).
#pragma once

#include "jobs/frame/sync_frame.h"
#include "jobs/iplist/iplist_db.h"

namespace jorvane::jcli::iplist {

inline constexpr FileMode kDatabaseFileMode{0664};
inline constexpr FileMode kDatabaseDirMode{0775};
inline constexpr std::chrono::seconds kEmptyPagePause{1};

class IpListJob final : public sync::SyncJob {
 public:
  static Result<JoberPtr> create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env = {});

 private:
  IpListJob(bool daemon, sync::JobEnv env);
  sync::SectionRef section(NodeConfig& cfg) const override { return {&cfg.iplist.enabled, &cfg.iplist.period}; }
  Status apply_environment(NodeConfig& cfg) override;
  Status work(const svc::Context& ctx, svc::japi::Api& api) override;
  Status pages(const svc::Context& ctx, svc::japi::Api& api, IpListDb& db);
};

}  // namespace jorvane::jcli::iplist
