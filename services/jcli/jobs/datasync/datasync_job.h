// The rule-file job: keeps the rule database (quiven.db) and the custom
// ruleset (custom_ruleset) that the analysis library loads current.
//
// One run: the library's supported formats (libquiven.json), the cloud's
// current file of each kind ("/v4/node_data"), then for the rule database
// and after it the custom ruleset: the local 16-byte header's version and
// checksum against the cloud's; equal: only owner, group and mode are set
// again; else (missing file, short header, other values) the file is
// downloaded and installed by rename.
//
// A download is installed only once it is known good; otherwise the run
// fails with code 2 and the target stays as it was (same bytes, same
// inode):
//   - status 200 and the whole body (a cut body fails in the transport);
//   - the header's type is the kind's (1 rule database, 2 custom ruleset),
//     its format one that libquiven.json lists for the kind, its version
//     and checksum the cloud's;
//   - the CRC-32 of every byte after the header equals the header's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jobs/datasync/quiven_info.h"
#include "jobs/frame/sync_frame.h"
#include "svc_download.h"

namespace jorvane::jcli::datasync {

inline constexpr size_t kHeaderSize = 16;
inline constexpr uint32_t kDbFileType = 1;
inline constexpr uint32_t kLomFileType = 2;

struct FileHeader {
  uint32_t type = 0;
  uint32_t format = 0;
  uint32_t version = 0;
  uint32_t checksum = 0;
};
// The four big-endian words of the first 16 bytes.
FileHeader read_header(const unsigned char* bytes);

// Why a downloaded file cannot be installed, or success.  `fd` is read from
// its start.
Status check_download(int fd, const std::string& path, uint32_t type, const std::vector<uint32_t>& formats,
                      const svc::japi::CloudNodeDataInfo& cloud);

class DataSyncJob final : public sync::SyncJob {
 public:
  static Result<JoberPtr> create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env = {});

 private:
  DataSyncJob(bool daemon, sync::JobEnv env);
  sync::SectionRef section(NodeConfig& cfg) const override { return {&cfg.datasync.enabled, &cfg.datasync.period}; }
  Status apply_environment(NodeConfig& cfg) override;
  Status work(const svc::Context& ctx, svc::japi::Api& api) override;

  Status sync_data_file(const svc::Context& ctx, svc::http::Downloader& downloader, const std::string& type,
                        const std::string& path, const svc::japi::CloudNodeDataInfo& cloud,
                        const std::vector<uint32_t>& formats);
  Status download(const svc::Context& ctx, svc::http::Downloader& downloader, const svc::Logger& log,
                  const std::string& type, const std::string& path, const svc::japi::CloudNodeDataInfo& cloud,
                  const std::vector<uint32_t>& formats);
};

}  // namespace jorvane::jcli::datasync
