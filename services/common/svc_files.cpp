// Environment switches and small file writes shared by the services (see
// svc_files.h).
#include "svc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace jorvane::svc {

// Reads environment switches, reads whole files up to a size limit, and writes data to new,
// uniquely named files. Both file functions hand their descriptor to a `TempFile`, so an early
// return closes it. For a written file the same object also deletes the name, unless `keep` was
// called first.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

std::string errno_text(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

Result<std::string> read_file(const std::string& path, size_t max_bytes, int* err) {
  *err = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return Error(errno_text("open", path, *err));
  }
  TempFile owned(fd, "");  // closes the descriptor, removes nothing
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return Error(errno_text("read", path, *err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each read, so an oversized file stops at most one buffer past the limit
    // instead of being loaded whole.
    if (data.size() > max_bytes) {
      *err = EFBIG;
      return Error("read " + path + ": file too large");
    }
  }
  return data;
}

Status TempFile::close() {
  int fd = fd_;
  // Cleared before the call so that the destructor does not close the number again, even after a
  // failure; by then it could belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return Error(errno_text("close", path_, errno));
  return Status::success();
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::optional<bool> bool_env(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  std::string lower(*v);
  // The cast to unsigned char is needed because `tolower` is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "1" || lower == "true" || lower == "yes";
}

Result<std::string> dump_data(std::string_view data, const std::string& dir, std::string_view pattern) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  auto fail = [](Error e) { return Error::wrap("DumpData: %w", std::move(e)); };
  // Splits at the last star: "dump-*.json" gives head "dump-" and tail ".json". Without a star the
  // whole pattern is the head and the number goes at the end.
  size_t star = pattern.rfind('*');
  std::string head(star == std::string_view::npos ? pattern : pattern.substr(0, star));
  std::string tail(star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1));
  constexpr int kAttempts = 100;
  for (int i = 0; i < kAttempts; ++i) {
    std::string name = dir + "/" + head + std::to_string(rng() % 10000000000ULL) + tail;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL makes open fail on an existing name, so no file is overwritten; a clash just draws
    // another number, up to 100 times.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(Error(errno_text("open", name, errno)));
    // From here each failing return removes the partly written file.
    TempFile file(fd, name);
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error(errno_text("write", name, errno)));
      done += static_cast<size_t>(n);
    }
    Status closed = file.close();
    if (!closed) return fail(closed.error());
    // Comes after the close has succeeded, because a failed close must still delete the file.
    file.keep();
    return name;
  }
  return fail(Error("open " + dir + "/" + std::string(pattern) + ": file exists"));
}

}  // namespace jorvane::svc
