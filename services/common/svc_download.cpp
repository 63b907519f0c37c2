// The download client (see svc_download.h).
#include "svc_download.h"

#include <unistd.h>

#include <cerrno>

#include "svc_files.h"

namespace jorvane::svc::http {

namespace {

// Runs one HTTP download as repeated attempts until a reply settles it, an error is final, or the
// retries or the time run out. `fetch` holds the loop; `to_file` and `to_memory` supply a reset
// that empties their target and a sink that fills it. The reset has to run before each attempt,
// because a failed one may already have delivered part of a body. Addresses go through
// `address_without_query` before they reach a log line or the giving-up error.
bool retryable_status(long status) { return status == 429 || (status >= 500 && status != 501); }

// Loops because write may take only part of the data: of 10 bytes with 4 taken, the other 6 go
// into the next call. EINTR repeats the call with nothing consumed.
Status write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errno_text("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::success();
}

// The error's text with every copy of `url` replaced by `shown`.
Error hide_query(const Error& e, const std::string& url, const std::string& shown) {
  std::string text = e.text();
  if (url == shown) return e;
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + shown.size()))
    text.replace(at, url.size(), shown);
  Error out(text);
  // The new error is flat text without code or cause, so the mark is copied by hand; without it
  // `fetch` would retry a permanent failure.
  if (e.is(kPermanentMark)) out.set_mark(kPermanentMark);
  return out;
}

}  // namespace

std::string address_without_query(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

Downloader::Downloader(DownloadConfig config) : config_(std::move(config)) {
  TransportConfig tc;
  tc.verify_peer = config_.verify_peer;
  tc.timeout = config_.req_timeout;
  tc.max_idle = config_.max_idle;
  tc.idle_timeout = config_.idle_timeout;
  transport_ = std::make_unique<Transport>(tc);
}

std::chrono::nanoseconds Downloader::backoff(int retry) const {
  std::chrono::nanoseconds wait = config_.wait_min;
  // Doubling stops once `wait_max` is reached, so a large retry number cannot overflow the count.
  // With 1s and 30s, retries 0 to 5 give 1, 2, 4, 8, 16 and, cut from 32, 30 seconds.
  for (int i = 0; i < retry && wait < config_.wait_max; ++i) wait *= 2;
  return std::min(wait, config_.wait_max);
}

Result<Reply> Downloader::fetch(const Context& ctx, const std::string& url, const Reset& reset,
                                std::function<Status(std::string_view)> sink) {
  const Clock& clock = *config_.clock;
  const Clock::time_point deadline = clock.now() + config_.req_timeout;
  const std::string shown = address_without_query(url);
  Request request;
  request.url = url;
  request.body_sink = std::move(sink);
  const int64_t retry_max = std::max<int64_t>(0, config_.retry_max);
  std::optional<Error> last;
  int attempts = 0;
  for (int64_t retry = 0;; ++retry) {
    if (Status st = reset(); !st.ok()) return st.error();
    ++attempts;
    config_.log.debug("downloading").str("url", shown).num("attempt", attempts).send();
    Result<Reply> reply = transport_->round_trip(ctx, request);
    if (!reply && reply.error().is(kCancelledMark)) return reply.error();
    // A 404 or a 501 leaves here as a successful result too, so callers must check the status.
    if (reply && !retryable_status(reply->status)) return reply;
    // The transport's text names the whole address: show it without query.
    last = reply ? Error("unexpected status " + std::to_string(reply->status)) : hide_query(reply.error(), url, shown);
    if (!reply && reply.error().is(kPermanentMark)) break;
    if (retry >= retry_max) break;
    std::chrono::nanoseconds wait = backoff(static_cast<int>(retry));
    // Gives up now if the wait would reach the deadline, rather than sleep with no time left for
    // another attempt.
    if (clock.now() + wait >= deadline) break;
    config_.log.debug("download failed, retrying").str("url", shown).err(*last).send();
    if (!clock.sleep(ctx, wait)) return cancelled_error();
  }
  return Error::wrap("GET " + shown + " giving up after " + std::to_string(attempts) + " attempt(s): %w", *last);
}

Result<Reply> Downloader::to_file(const Context& ctx, const std::string& url, int fd, const std::string& path) {
  auto reset = [fd, &path]() -> Status {
    // Truncating does not move the file offset; without the seek the next write would land past
    // the new end and leave a gap of zeros.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return Error(errno_text("truncate", path, errno));
    return Status::success();
  };
  return fetch(ctx, url, reset, [fd, &path](std::string_view data) { return write_all(fd, data, path); });
}

Result<Reply> Downloader::to_memory(const Context& ctx, const std::string& url, size_t max_bytes) {
  std::string body;
  auto reset = [&body]() -> Status {
    body.clear();
    return Status::success();
  };
  Result<Reply> reply = fetch(ctx, url, reset, [&body, max_bytes](std::string_view data) -> Status {
    // Tested before the append, so `body` stays within the limit: with 10 allowed and 8 held, 2
    // more bytes fit and 3 fail.
    if (body.size() + data.size() > max_bytes)
      return Error("reply body larger than " + std::to_string(max_bytes) + " bytes");
    body.append(data);
    return Status::success();
  });
  if (reply && reply->status >= 200 && reply->status < 300) reply->body = std::move(body);
  return reply;
}

}  // namespace jorvane::svc::http
