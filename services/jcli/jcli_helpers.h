// Small helpers shared by the job runner, its jobs and the store service:
// environment readers, file modes, safe replacement of files, owner and
// mode fixing, store queue identifiers.
//
// Environment readers never fail: a variable that is not set, or whose value
// does not parse, gives std::nullopt and the caller keeps its default.
// `bool_env` is the exception: any value that is set counts as found.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "svc_error.h"
#include "svc_files.h"
#include "svc_log.h"
#include "svc_flags.h"
#include "svc_metrics.h"

namespace jorvane::jcli {

using svc::Error;
using svc::Result;
using svc::Status;

// "1", "true", "yes" in any case are true, any other set value is false.
using svc::bool_env;
// Signed 64-bit with an optional sign and base prefix (0x, 0o or 0, 0b).
std::optional<int64_t> int64_env(const char* name);
// A duration text ("1h30m", "1.5s") or a bare number of seconds; blanks
// around the value are ignored.
std::optional<std::chrono::nanoseconds> duration_env(const char* name);
// A decimal integer with an optional K, M or G suffix (either case, powers
// of 1024).  A product beyond 64 bits reads as not set.
std::optional<int64_t> suffixed_size_env(const char* name);

// JORVANE_LOG_LEVEL, "info" when not set; the text as given, or the
// logger's parse error behind "JorvaneLogLevel: ".
Result<std::string> jorvane_log_level();

// A file mode: written in octal with a leading 0 ("0644", "0"), read back
// from any prefixed integer text ("0644", "420", "0x1a4").
struct FileMode {
  uint32_t bits = 0;
  std::string text() const;
  static Result<FileMode> parse(std::string_view text);
  bool operator==(const FileMode&) const = default;
};

// A new file in the directory of `path`, named "<last element>.<random>.tmp",
// mode 0600, open for reading and writing.  The descriptor is owned by the
// caller; `temp_path` receives its name.
Result<int> create_temp_file(const std::string& path, std::string* temp_path);

using TempFileCallback = std::function<Status(const std::string& temp_path)>;
// Replaces `path` with `data`: a temporary file beside it receives the data
// and is flushed to disk, `callback` (when given) sees it, then it is renamed
// onto `path` and the directory is flushed.  On any failure the temporary
// file is removed and `path` is left as it was.
Status store_file(const std::string& path, std::string_view data, const TempFileCallback& callback = {});

// As root: owner and group by name (following a symbolic link); always: the
// permission bits.  Without root rights only the mode changes.
Status fix_file_attributes(const std::string& path, const std::string& owner, const std::string& group,
                           uint32_t mode);

// prefix + "_" + suffix with every "-" turned into "_".
std::string get_tnt_processor_id(std::string_view prefix, std::string_view suffix);

// The 16-byte MD5 digest of the file's content, read a page at a time.
// Errors read "CalculateFileMD5Sum: <cause>".
Result<std::string> calculate_file_md5_sum(const std::string& path);

// A new file in `dir` after `pattern`, mode 0600 (svc_files.h).
using svc::dump_data;

// Removes every existing path matching the shell pattern; a removal that
// fails is collected and the others still go.  The errors joined, one per
// line.
Status delete_files_by_pattern(const std::string& pattern, const svc::Logger& logger);

// Queue options of the store: ensure "tube_options" (an object) and set its
// "ttr" unless already there, or its "mode" always.  A "tube_options" that
// is not an object is an error.
Status set_tnt_processor_ttr(nlohmann::json& options, uint64_t ttr);
Status set_tnt_processor_mode(nlohmann::json& options, std::string_view mode);

// The flag was given on the command line the set parsed.
inline bool is_flag_set(const svc::FlagSet& flags, std::string_view name) { return flags.is_set(name); }

// An address range "address/prefix" (IPv4 or IPv6): the address as written,
// the first and the last address of the block, in text.  An IPv4-mapped
// IPv6 address reads as its IPv4 form, its prefix counted over 128 bits.
struct IpRange {
  std::string address;
  std::string first;
  std::string last;
};
Result<IpRange> parse_ip_range(std::string_view cidr);
// The same block in network byte order: 4 bytes each for an IPv4 block, 16
// for an IPv6 one (an IPv4-mapped block stays 16).
struct IpRangeBytes {
  std::string address;
  std::string first;
  std::string last;
};
Result<IpRangeBytes> parse_ip_range_bytes(std::string_view cidr);

// A count kept atomically and mirrored into a registry counter.
class StatCounter {
 public:
  explicit StatCounter(std::shared_ptr<svc::Counter> metric) : metric_(std::move(metric)) {}
  void add(uint64_t n) {
    stat_.fetch_add(n, std::memory_order_relaxed);
    if (metric_) metric_->add(n);
  }
  uint64_t load() const { return stat_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> stat_{0};
  std::shared_ptr<svc::Counter> metric_;
};

}  // namespace jorvane::jcli
