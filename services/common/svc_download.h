// The download client of the jobs: files from addresses the cloud hands
// out (rule files, IP feeds, specifications), fetched over `http::Transport`
// without any cloud credentials.
//
// One download, from the outside in:
//   1. up to `retry_max` retries after the first attempt; the wait before
//      retry i is wait_min * 2^i, at most wait_max, on the clock; retried:
//      transport failures that a retry can mend, 429, and 500 and above
//      except 501;
//   2. the whole download, waits included, ends at `req_timeout`;
//   3. a 2xx body streams into the caller's sink: to a file (`to_file`,
//      which truncates the file again before every attempt, so a retry
//      starts the file over) or into memory bounded by a byte limit
//      (`to_memory`);
//   4. a stop of the call's context ends an attempt or a wait at once with
//      "context canceled".
// Any other status is the caller's to judge: the reply comes back with it
// (its body bounded by the transport).  Logs show the address without its
// query: signed addresses carry tokens there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "svc_clock.h"
#include "svc_context.h"
#include "svc_error.h"
#include "svc_http_client.h"
#include "svc_log.h"

namespace jorvane::svc::http {

struct DownloadConfig {
  int64_t retry_max = 4;
  std::chrono::nanoseconds wait_min = std::chrono::seconds(1);
  std::chrono::nanoseconds wait_max = std::chrono::seconds(30);
  std::chrono::nanoseconds req_timeout = std::chrono::hours(2);
  size_t max_idle = 10;
  std::chrono::seconds idle_timeout{300};
  bool verify_peer = true;
  const Clock* clock = &system_clock();
  Logger log;
};

// The address without its query and fragment.
std::string address_without_query(std::string_view url);

class Downloader {
 public:
  explicit Downloader(DownloadConfig config);

  // The body of a 2xx reply written to `fd` from offset 0 (the file is cut
  // to the body's length); the reply, its body empty.  Write errors read
  // "write <path>: <reason>" and are not retried.
  Result<Reply> to_file(const Context& ctx, const std::string& url, int fd, const std::string& path);
  // The body of a 2xx reply in memory, at most `max_bytes` (more fails the
  // download, not retried).
  Result<Reply> to_memory(const Context& ctx, const std::string& url, size_t max_bytes);
  // The general form: `reset` prepares the target before every attempt,
  // `sink` takes the 2xx body piece by piece.
  using Reset = std::function<Status()>;
  Result<Reply> fetch(const Context& ctx, const std::string& url, const Reset& reset,
                      std::function<Status(std::string_view)> sink);

 private:
  std::chrono::nanoseconds backoff(int retry) const;

  DownloadConfig config_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace jorvane::svc::http
