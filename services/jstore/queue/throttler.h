// Throttling of the requests that passed a queue's filter: a sliding-window
// rate limit, and beyond it a random share in percent.
//
// `Pass`:
//   1. a limiter that allows one more event: true (the event is counted);
//   2. else percents 0: false; percents 100 or more: true;
//   3. else true when a uniform draw in [0, 100) is below percents.
//
// Sliding window: windows are aligned to multiples of the window length
// since the clock's origin; the limiter keeps the count of the current and
// of the previous window.  An event is allowed when
//
//     prev * (window - elapsed_in_current) / window  (truncated) + cur + 1 <= limit
//
// Moving into the next window makes the current count the previous one;
// moving further resets both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "model/options.h"

namespace jorvane::jstore::queue {

using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock SystemClock();

class SlidingWindowLimiter {
 public:
  SlidingWindowLimiter(std::chrono::milliseconds window, uint64_t limit, Clock clock)
      : window_(window.count()), limit_(limit), clock_(std::move(clock)) {}
  bool Allow();

 private:
  std::mutex mu_;
  const int64_t window_;  // ms
  const uint64_t limit_;
  Clock clock_;
  int64_t curStart_ = INT64_MIN;
  uint64_t cur_ = 0;
  uint64_t prev_ = 0;
};

class Throttler {
 public:
  Throttler(std::unique_ptr<SlidingWindowLimiter> limiter, int64_t percents)
      : limiter_(std::move(limiter)), percents_(percents) {}
  bool Pass();

  bool hasLimiterForTest() const { return limiter_ != nullptr; }
  int64_t percentsForTest() const { return percents_; }

 private:
  std::unique_ptr<SlidingWindowLimiter> limiter_;
  int64_t percents_;
};

// None when neither a share nor a rate limit is set (everything passes).
// The limiter's window is the period truncated to whole seconds.
std::unique_ptr<Throttler> NewThrottler(const model::ThrottleOptions& options, Clock clock = SystemClock());

}  // namespace jorvane::jstore::queue
