// A clock the services read through, so tests can drive time.
//
// Production code takes a `const Clock&` (normally `system_clock()`);
// tests pass a `ManualClock` and move it forward with `advance()`.
#pragma once

#include <atomic>
#include <chrono>

namespace jorvane::svc {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

// The wall clock.
const Clock& system_clock();

class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point(std::chrono::hours(24 * 365 * 50)))
      : ns_(start.time_since_epoch().count()) {}
  time_point now() const override { return time_point(time_point::duration(ns_.load())); }
  void advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<time_point::duration>(d).count());
  }

 private:
  std::atomic<time_point::rep> ns_;
};

}  // namespace jorvane::svc
