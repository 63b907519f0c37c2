// Installing a file that other processes read while it is replaced (rule
// files, IP feeds): a reader of the target path sees the whole old file or
// the whole new one, never a part, and a power loss leaves one of the two.
//
//   1. a temporary file "<target>.<random>.tmp" beside the target, mode
//      0600 ("can't create file: %w");
//   2. the caller fills it (and checks what it wrote);
//   3. it is flushed to disk, gets its owner, group and mode ("can't set
//      attributes of downloaded file: %w"), is renamed onto the target
//      ("can't rename downloaded file: %w"), and the directory is flushed.
// On any failure the temporary file goes and the target stays as it was.
// Temporary files that an interrupted run left ("<target>.*.tmp") are
// removed by `remove_stale_temporaries`.
#pragma once

#include <functional>
#include <string>

#include "jcli_helpers.h"
#include "svc_log.h"

namespace jorvane::jcli::sync {

struct InstallAttributes {
  std::string owner;
  std::string group;
  uint32_t mode = 0644;
};

using FillFile = std::function<Status(int fd, const std::string& temp_path)>;
Status install_file(const std::string& target, const InstallAttributes& attributes, const FillFile& fill);

// Removes "<target>.*.tmp"; failures are logged, never fatal.
void remove_stale_temporaries(const std::string& target, const svc::Logger& log);

// fsync of the directory that holds `path`.
Status sync_parent_directory(const std::string& path);

}  // namespace jorvane::jcli::sync
