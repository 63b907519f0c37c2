// The specification synchronisation job: keeps 3/jorvane_api.db
// (spec_db.h) in step with the cloud's list of the client's API
// specifications and tells the cloud which ones the validation service has
// applied.
//
// One-shot mode (init): node.yaml written back, stalled rows removed, one
// import.  Daemon mode: each run opens the database and runs three tasks
// on the run's context until the first of them ends, whose error is the
// run's: the reloader (node.yaml and a new cloud client every
// -config-reload-time), the poller (every import period: a full
// re-synchronisation when due, the import, the removal of what the cloud
// no longer lists) and the notifier (every notify period: the applied rows
// by pages of BatchSize, reported, then marked "synced" when still applied
// at the version reported).  The database is closed only after the three
// tasks have ended.  An import downloads every listed document (no cloud
// credentials) and checks its CRC-32 before storing the whole list in one
// transaction, or nothing.  A corrupt database is removed with its -wal
// and -shm at the end of the run.  Files 0664 and directories 0775.
#pragma once

#include <atomic>
#include <memory>

#include "jobs/apispec/spec_db.h"
#include "jobs/frame/sync_frame.h"

namespace jorvane::jcli::apispec {

inline constexpr FileMode kDatabaseFileMode{0664};
inline constexpr FileMode kDatabaseDirMode{0775};

// The checksum text of a content: its CRC-32 in decimal, each character as
// two lowercase hexadecimal digits ("abc" -> "383931353638353738").
std::string checksum_text(std::string_view content);

// The configuration of the run with its cloud client, replaced as a whole.
struct NodeCore {
  NodeConfig cfg;
  std::shared_ptr<svc::japi::Api> api;
};

class ApiSpecJob final : public sync::SyncJob {
 public:
  static Result<JoberPtr> create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env = {});
  std::shared_ptr<const NodeCore> core() const { return core_.load(); }

 private:
  ApiSpecJob(bool daemon, sync::JobEnv env);
  void add_own_flags(svc::FlagSet& flags) override;
  sync::SectionRef section(NodeConfig& cfg) const override {
    return {&cfg.apispec.enabled, &cfg.apispec.import_period};
  }
  Status apply_environment(NodeConfig& cfg) override;
  void apply_own_flags(NodeConfig& cfg) override;
  Status work(const svc::Context&, svc::japi::Api&) override { return Status::success(); }
  Status run(const svc::Context& ctx) override;
  Duration pause() const override { return import_period(); }

  Duration import_period() const;
  Duration notify_period() const;
  Result<std::shared_ptr<const NodeCore>> init_node_core();
  Status run_steps(const svc::Context& ctx);
  Status daemon_tasks(const svc::Context& ctx, SpecDb& db, svc::http::Downloader& downloader);
  Status reloader(const svc::Context& ctx);
  Status poller(const svc::Context& ctx, SpecDb& db, svc::http::Downloader& downloader);
  Status notifier(const svc::Context& ctx, SpecDb& db);
  Status import_specs(const svc::Context& ctx, SpecDb& db, svc::http::Downloader& downloader);
  Result<std::vector<svc::japi::APISpecsItem>> fetch_specs(const svc::Context& ctx, SpecDb& db);
  Status download_spec(const svc::Context& ctx, svc::http::Downloader& downloader, svc::japi::APISpecsItem& item);
  Status notify_status(const svc::Context& ctx, SpecDb& db);
  int64_t unix_now() const;

  Duration config_reload_time_ = std::chrono::seconds(180);
  Duration import_period_flag_{0};
  Duration notify_period_flag_{0};
  std::atomic<std::shared_ptr<const NodeCore>> core_;
};

}  // namespace jorvane::jcli::apispec
