// Queue throttling (see throttler.h).
#include "queue/throttler.h"

#include <random>

namespace jorvane::jstore::queue {

namespace {

// Decides whether a request passes a throttle: a sliding-window limiter answers first, and what it
// refuses still gets a random chance in percent. The window counts are guarded by the limiter's
// mutex, while the random generator is per thread and needs no lock. NewThrottler builds the pair
// from the options.
constexpr int64_t kAllPercent = 100;

int64_t draw_percent() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, kAllPercent - 1)(gen);
}

}  // namespace

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

bool SlidingWindowLimiter::Allow() {
  if (window_ < 1 || limit_ == 0) return false;
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
  std::lock_guard<std::mutex> lock(mu_);
  // The double modulo rounds down before the epoch too: at -1 with a window of 1000 the start is
  // -1000, not 0.
  int64_t start = now - ((now % window_) + window_) % window_;
  if (start != curStart_) {
    prev_ = (curStart_ != INT64_MIN && start == curStart_ + window_) ? cur_ : 0;
    cur_ = 0;
    curStart_ = start;
  }
  int64_t elapsed = now - start;
  // With limit 10, previous count 8 and 250 of 1000 ms elapsed, 8 * 750 / 1000 = 6 still weigh, so
  // a fourth event passes (6 + 3 + 1) and a fifth is refused.
  uint64_t weighted = static_cast<uint64_t>(
      static_cast<unsigned __int128>(prev_) * static_cast<uint64_t>(window_ - elapsed) / static_cast<uint64_t>(window_));
  if (weighted + cur_ + 1 > limit_) return false;
  ++cur_;
  return true;
}

bool Throttler::Pass() {
  if (limiter_ && limiter_->Allow()) return true;
  if (percents_ <= 0) return false;
  if (percents_ >= kAllPercent) return true;
  return draw_percent() < percents_;
}

std::unique_ptr<Throttler> NewThrottler(const model::ThrottleOptions& o, Clock clock) {
  if (o.Percents == 0 && o.ThresholdValue == 0) return nullptr;
  int64_t percents = o.Percents >= static_cast<uint64_t>(kAllPercent) ? kAllPercent : static_cast<int64_t>(o.Percents);
  std::unique_ptr<SlidingWindowLimiter> limiter;
  if (o.ThresholdPeriodInSeconds > 0 && o.ThresholdValue != 0) {
    auto window = std::chrono::seconds(static_cast<int64_t>(o.ThresholdPeriodInSeconds));
    limiter = std::make_unique<SlidingWindowLimiter>(window, o.ThresholdValue, std::move(clock));
  }
  return std::make_unique<Throttler>(std::move(limiter), percents);
}

}  // namespace jorvane::jstore::queue
