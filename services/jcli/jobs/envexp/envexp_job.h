// The environment export job: tells the cloud which components, with which
// versions, make up the node ("/v2/node/stat/environment").
//
// The components come from the environment alone:
//   - JORVANE_COMPONENT_NAME with its version from the file named by
//     JORVANE_COMPONENT_VERSION_PATH (white space trimmed; an unreadable or
//     empty file falls back to JORVANE_COMPONENT_VERSION);
//   - every pair JORVANE_<key>_COMPONENT_NAME / _VERSION with both values
//     set and non-empty (a pair with only one of them is dropped).
// Versions are sent with "_" turned into "-": {"packages":{"web":"1.29.2"}}.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "jobs/frame/sync_frame.h"

namespace jorvane::jcli::envexp {

// name -> version, from `environ`-style entries "NAME=value".
std::map<std::string, std::string> packages_info(const std::vector<std::string>& environment);
// The key of a JORVANE_<key>_COMPONENT_NAME or _VERSION variable and which
// of the two it is; false for any other name.
bool component_variable(std::string_view name, std::string* key, bool* is_name);

class EnvExpJob final : public sync::SyncJob {
 public:
  static Result<JoberPtr> create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env = {});

 private:
  EnvExpJob(bool daemon, sync::JobEnv env);
  sync::SectionRef section(NodeConfig& cfg) const override { return {&cfg.envexp.enabled, &cfg.envexp.period}; }
  Status work(const svc::Context& ctx, svc::japi::Api& api) override;
};

}  // namespace jorvane::jcli::envexp
