// Shared helpers of the job runner (see jcli_helpers.h).
#include "jcli_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <openssl/evp.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "svc_duration.h"
#include "svc_files.h"
#include "svc_log.h"

namespace jorvane::jcli {

using svc::env_text;
using svc::errno_text;
using svc::TempFile;

namespace {

// The result is a view into the caller's text, so it must not outlive that text. A value made up
// only of blanks comes back empty.
std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}




// "node.yaml" gives ".", "/node.yaml" gives "/" and "/etc/node.yaml" gives "/etc". The result can
// be opened as a directory or be put before a file name in each case.
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace


std::optional<int64_t> int64_env(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  return svc::parse_prefixed_int(*v);
}

std::optional<std::chrono::nanoseconds> duration_env(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  std::string_view text = trim_blanks(*v);
  // The text is tried as it stands first, so a value with a unit keeps its meaning. Only when that
  // fails is "s" added, which turns "90" into "90s".
  if (auto d = svc::parse_duration(text)) return *d;
  if (auto d = svc::parse_duration(std::string(text) + "s")) return *d;
  return std::nullopt;
}

std::optional<int64_t> suffixed_size_env(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  std::string_view text = trim_blanks(*v);
  int64_t multiplier = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k': case 'K': multiplier = int64_t(1) << 10; break;
      case 'm': case 'M': multiplier = int64_t(1) << 20; break;
      case 'g': case 'G': multiplier = int64_t(1) << 30; break;
      default: break;
    }
    // The suffix letter is dropped and the rest trimmed again, so "64 K" reads as 64 times 1024.
    // Without a suffix the text stays whole.
    if (multiplier != 1) text = trim_blanks(text.substr(0, text.size() - 1));
  }
  bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  // The sign was taken off above, so the limit depends on it: a negative number may reach 2^63,
  // one more than the largest positive one. This lets the smallest 64-bit value be read. A second
  // sign, as in "--5", is not a digit and gives nothing.
  auto n = svc::parse_decimal_digits(text, negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX));
  if (!n) return std::nullopt;
  // The negation is done in unsigned arithmetic, where it wraps instead of overflowing: 5 becomes
  // 2^64 - 5, which converts to -5, and 2^63 becomes the smallest int64_t.
  int64_t value = negative ? static_cast<int64_t>(0 - *n) : static_cast<int64_t>(*n);
  int64_t out;
  // "8589934592G" is 2^33 times 2^30, or 2^63, one more than int64_t holds, so it counts as not
  // set instead of wrapping to a negative size.
  if (__builtin_mul_overflow(value, multiplier, &out)) return std::nullopt;
  return out;
}

Result<std::string> jorvane_log_level() {
  auto v = env_text("JORVANE_LOG_LEVEL");
  std::string text = v ? std::string(*v) : std::string("info");
  // Parsed only to check it. Callers get the text itself, which the flag sets use as the default
  // of -log-level and parse again later.
  auto level = svc::parse_level(text);
  if (!level) return Error::wrap("JorvaneLogLevel: %w", level.error());
  return text;
}

std::string FileMode::text() const {
  // Zero needs its own case, since the format below would write it as "00". Bits 420 give "0644".
  if (bits == 0) return "0";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0%o", bits);
  return buf;
}

Result<FileMode> FileMode::parse(std::string_view text) {
  auto v = svc::parse_prefixed_uint(text, UINT32_MAX);
  if (!v) return Error(svc::format_text("invalid file mode %q", {text}));
  return FileMode{static_cast<uint32_t>(*v)};
}

// The file is made in the target's own directory so that store_file can rename it onto the target
// without crossing file systems. Each thread has its own random generator, so threads need no lock
// here.
Result<int> create_temp_file(const std::string& path, std::string* temp_path) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string dir = directory_of(path);
  constexpr int kAttempts = 100;
  int err = 0;
  for (int i = 0; i < kAttempts; ++i) {
    char random[24];
    std::snprintf(random, sizeof random, "%llu", static_cast<unsigned long long>(rng() % 10000000000ULL));
    std::string name = dir + "/" + base + "." + random + ".tmp";
    // O_EXCL makes the open fail if the name exists, even as a symbolic link, so a file that is
    // already there is never reused or truncated. Mode 0600 keeps other users out while the
    // content is incomplete.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *temp_path = std::move(name);
      return fd;
    }
    err = errno;
    // Only a name clash is worth another random number. Other causes, such as a missing directory
    // or a lack of rights, would fail the same way again. After 100 clashes the last errno is
    // reported with the name pattern.
    if (err != EEXIST) return Error(errno_text("open", name, err));
  }
  return Error(errno_text("open", dir + "/" + base + ".*.tmp", err));
}

Status store_file(const std::string& path, std::string_view data, const TempFileCallback& callback) {
  std::string temp_path;
  auto fd = create_temp_file(path, &temp_path);
  if (!fd) return fd.error();
  // From here `temp` holds the descriptor and the name, so the early returns below need no cleanup
  // of their own.
  TempFile temp(*fd, temp_path);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(temp.fd(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errno_text("write", temp.path(), errno));
    // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
    // written. Empty `data` skips the loop and stores an empty file.
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, or a power loss can leave an empty file
  // under the name.
  if (::fsync(temp.fd()) != 0) return Error(errno_text("sync", temp.path(), errno));
  // The callback runs before the rename, so changes it makes to the file, such as owner or mode,
  // are in place when the file appears under `path`. If it fails, the old file stays.
  if (callback) {
    Status s = callback(temp.path());
    if (!s) return s;
  }
  // Closing can still report a failed write, so the result is checked while the old file is in
  // place.
  Status closed = temp.close();
  if (!closed) return closed;
  if (::rename(temp.path().c_str(), path.c_str()) != 0) return Error(errno_text("rename", temp.path(), errno));
  // Only after a successful rename is the file given up by `temp`. Calling this any earlier would
  // leave a stray temporary file behind when a later step fails.
  temp.keep();
  std::string dir = directory_of(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // the rename is done; a failing directory flush changes nothing we could undo
    ::close(dfd);
  }
  return Status::success();
}

Status fix_file_attributes(const std::string& path, const std::string& owner, const std::string& group,
                           uint32_t mode) {
  // Changing the owner takes root rights. Without them the names are not even looked up, so an
  // unknown owner or group goes unreported.
  if (::geteuid() == 0) {
    std::vector<char> buf(16384);
    struct passwd pw, *pwp = nullptr;
    int rc = ::getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &pwp);
    // A missing user is not an error for getpwnam_r: it returns 0 and leaves the result pointer
    // null. `rc` therefore tells a failed lookup from an unknown name, and the group lookup below
    // works the same way.
    if (rc != 0 || pwp == nullptr)
      return Error(rc != 0 ? std::string("user: lookup username ") + owner + ": " + std::strerror(rc)
                           : std::string("user: unknown user ") + owner);
    uid_t uid = pw.pw_uid;
    struct group gr, *grp = nullptr;
    rc = ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &grp);
    if (rc != 0 || grp == nullptr)
      return Error(rc != 0 ? std::string("group: lookup groupname ") + group + ": " + std::strerror(rc)
                           : std::string("group: unknown group ") + group);
    gid_t gid = gr.gr_gid;
    int r;
    do r = ::chown(path.c_str(), uid, gid);
    while (r != 0 && errno == EINTR);
    if (r != 0) return Error(errno_text("chown", path, errno));
  }
  // The mode comes after the owner because chown may clear the set-user-ID and set-group-ID bits.
  if (::chmod(path.c_str(), mode) != 0) return Error(errno_text("chmod", path, errno));
  return Status::success();
}

std::string get_tnt_processor_id(std::string_view prefix, std::string_view suffix) {
  std::string out;
  out.reserve(prefix.size() + suffix.size() + 1);
  out.append(prefix).append("_").append(suffix);
  // Runs over the joined text, so dashes of both parts are replaced: "a-b" and "c-d" give
  // "a_b_c_d".
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

Result<std::string> calculate_file_md5_sum(const std::string& path) {
  auto fail = [](Error e) { return Error::wrap("CalculateFileMD5Sum: %w", std::move(e)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error(errno_text("open", path, errno)));
  TempFile file(fd, std::string());  // closes on every way out
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return fail(Error("md5 unavailable"));
  std::vector<char> page(static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  for (;;) {
    ssize_t n = ::read(fd, page.data(), page.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::wrap("read error: %w", Error(errno_text("read", path, errno))));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), page.data(), static_cast<size_t>(n)) != 1)
      return fail(Error::wrap("hash write error: %w", Error("digest update failed")));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return fail(Error("md5 final failed"));
  // These are raw bytes, not hex text. They may include zero bytes, so the length is passed along
  // and callers must use size().
  return std::string(reinterpret_cast<char*>(digest), len);
}


Status delete_files_by_pattern(const std::string& pattern, const svc::Logger& logger) {
  // Zeroed first, so that globfree has a valid record to work on even when glob fails. The guard
  // below frees the path list on each return, while the record itself stays on the stack.
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::unique_ptr<glob_t, decltype(&globfree)> owned(&g, globfree);
  // Nothing to delete counts as success, so the call can be repeated.
  if (rc == GLOB_NOMATCH) {
    logger.debug("no files matching the pattern were found for deletion").str("pattern", pattern).send();
    return Status::success();
  }
  if (rc != 0) return Error::wrap("error searching for files: %w", Error(rc == GLOB_NOSPACE ? "out of memory" : "read error"));
  std::vector<Error> errors;
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    std::string file = g.gl_pathv[i];
    // remove also deletes an empty directory that matches. One with entries fails and joins the
    // collected errors.
    if (::remove(file.c_str()) != 0) {
      errors.push_back(Error("failed to delete " + file + ": " + errno_text("remove", file, errno)));
      continue;
    }
    logger.debug("deleted file").str("file", file).str("pattern", pattern).send();
  }
  if (errors.empty()) return Status::success();
  return Error::join(errors);
}

namespace {

// The pointer returned leads into `options` itself, so writes through it change the caller's
// document. It must be used before `options` is replaced or destroyed.
Result<nlohmann::json*> tube_options(nlohmann::json& options) {
  // Any other value here, null or an array for example, is dropped and replaced by an empty
  // object. Only a wrong type one level down is reported as an error.
  if (!options.is_object()) options = nlohmann::json::object();
  nlohmann::json& tube = options["tube_options"];
  // operator[] inserts null for a missing key, so this covers both an absent "tube_options" and
  // one given as null.
  if (tube.is_null()) tube = nlohmann::json::object();
  if (!tube.is_object())
    return Error(svc::format_text(
        "unexpected tube_options type for tarantool processor general options, expected %T, got %T",
        {"object", tube.type_name()}));
  return &tube;
}

}  // namespace

Status set_tnt_processor_ttr(nlohmann::json& options, uint64_t ttr) {
  auto tube = tube_options(options);
  if (!tube) return tube.error();
  // A "ttr" that is already there wins, even if its value is null, because only the key's presence
  // is tested.
  if (!(*tube)->contains("ttr")) (**tube)["ttr"] = ttr;
  return Status::success();
}

Status set_tnt_processor_mode(nlohmann::json& options, std::string_view mode) {
  auto tube = tube_options(options);
  if (!tube) return tube.error();
  (**tube)["mode"] = std::string(mode);
  return Status::success();
}

Result<IpRangeBytes> parse_ip_range_bytes(std::string_view cidr) {
  Error invalid("invalid CIDR address: " + std::string(cidr));
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return invalid;
  // inet_pton needs a terminated string, which a view into the middle of `cidr` is not.
  std::string addr(cidr.substr(0, slash));
  std::string_view bits_text = cidr.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3) return invalid;
  auto bits = svc::parse_decimal_digits(bits_text, 128);
  if (!bits) return invalid;
  unsigned char bytes[16] = {};
  // IPv4 is tried first and IPv6 only if that fails. The prefix was accepted up to 128 above, so
  // an IPv4 address needs its own limit of 32.
  bool v4 = inet_pton(AF_INET, addr.c_str(), bytes) == 1;
  if (v4) {
    if (*bits > 32) return invalid;
  } else if (inet_pton(AF_INET6, addr.c_str(), bytes) != 1) {
    return invalid;
  }
  size_t len = v4 ? 4 : 16;
  IpRangeBytes out;
  // The address keeps its host bits; only `first` and `last` are aligned to the block.
  out.address.assign(reinterpret_cast<const char*>(bytes), len);
  out.first.resize(len);
  out.last.resize(len);
  for (size_t i = 0; i < len; ++i) {
    size_t bit0 = i * 8;
    unsigned keep = *bits >= bit0 + 8 ? 8 : (*bits > bit0 ? static_cast<unsigned>(*bits - bit0) : 0);
    unsigned char mask = keep == 0 ? 0 : static_cast<unsigned char>(0xff << (8 - keep));
    out.first[i] = static_cast<char>(bytes[i] & mask);
    out.last[i] = static_cast<char>(bytes[i] | ~mask);
  }
  return out;
}

Result<IpRange> parse_ip_range(std::string_view cidr) {
  Result<IpRangeBytes> r = parse_ip_range_bytes(cidr);
  if (!r.ok()) return r.error();
  auto text = [](const std::string& b) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char buf[INET6_ADDRSTRLEN];
    if (b.size() == 16 && std::memcmp(b.data(), kMapped, 12) == 0)
      return std::string(inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf));
    return std::string(inet_ntop(b.size() == 4 ? AF_INET : AF_INET6, b.data(), buf, sizeof buf));
  };
  return IpRange{text(r->address), text(r->first), text(r->last)};
}

}  // namespace jorvane::jcli
