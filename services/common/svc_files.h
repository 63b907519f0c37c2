// Environment switches and small file writes shared by the services.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "svc_error.h"

namespace jorvane::svc {

// The variable's value; nullopt when it is not set (an empty value is set).
std::optional<std::string_view> env_text(const char* name);
// "1", "true", "yes" in any case are true, any other set value is false.
std::optional<bool> bool_env(const char* name);

// A whole file of at most `max_bytes`; on failure `err` holds the errno
// (ENOENT: missing, EFBIG: larger than allowed).
Result<std::string> read_file(const std::string& path, size_t max_bytes, int* err);

// "<op> <path>: <strerror(err)>".
std::string errno_text(const char* op, const std::string& path, int err);

// Owns a descriptor and, until `keep()`, a file name that goes with it.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Status close();
  void keep() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

// Writes `data` to a new file in `dir` named after `pattern` (its last "*"
// replaced by a random part, or the part appended), created exclusively
// with mode 0600; the path, or an error behind "DumpData: ".
Result<std::string> dump_data(std::string_view data, const std::string& dir, std::string_view pattern);

}  // namespace jorvane::svc
