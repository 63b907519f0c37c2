// Installing files by rename (see file_install.h).
#include "file_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "svc_files.h"

namespace jorvane::jcli::sync {

// Replaces a file by filling a temporary one beside it and renaming that over the target.
// install_file passes the open descriptor and the path to the caller's fill function, and the
// TempFile guard owns both until keep is called. The parent directory is flushed last, because the
// rename is a change to the directory and not to the file.
Status sync_parent_directory(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error(svc::errno_text("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error(svc::errno_text("fsync", dir, err));
  return Status::success();
}

Status install_file(const std::string& target, const InstallAttributes& attributes, const FillFile& fill) {
  std::string temp_path;
  Result<int> fd = create_temp_file(target, &temp_path);
  if (!fd.ok()) return Error::wrap("can't create file: %w", fd.error());
  svc::TempFile temp(*fd, temp_path);
  if (Status st = fill(temp.fd(), temp.path()); !st.ok()) return st;
  // The bytes must be on disk before the rename, or a power loss could leave the target's name on
  // an incomplete file.
  if (::fsync(temp.fd()) != 0) return Error(svc::errno_text("fsync", temp.path(), errno));
  // Done under the temporary name, so readers never meet the target with the temporary file's
  // mode.
  if (Status st = fix_file_attributes(temp.path(), attributes.owner, attributes.group, attributes.mode); !st.ok())
    return Error::wrap("can't set attributes of downloaded file: %w", st.error());
  if (Status st = temp.close(); !st.ok()) return st;
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return Error::wrap("can't rename downloaded file: %w", Error(svc::errno_text("rename", temp.path(), errno)));
  temp.keep();
  return sync_parent_directory(target);
}

void remove_stale_temporaries(const std::string& target, const svc::Logger& log) {
  if (Status st = delete_files_by_pattern(target + ".*.tmp", log); !st.ok())
    log.warn("can't remove temporary files of an earlier run").err(st.error()).send();
}

}  // namespace jorvane::jcli::sync
