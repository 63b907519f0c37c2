// A clock the services read through, so tests can drive time.
//
// Production code takes a `const Clock&` (normally `system_clock()`);
// tests pass a `ManualClock` and move it forward with `advance()`.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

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

// A one-shot timer on a clock with a channel of one slot: when the deadline
// passes, one tick waits in the slot until it is taken.  The slot is filled
// when the timer is looked at (any call), which on a driven clock is exactly
// when the tick would have been delivered.
class Timer {
 public:
  Timer(const Clock& clock, std::chrono::nanoseconds d) : clock_(clock), deadline_(clock.now() + d) {}
  // Whether the timer was running (had not fired), as a stop reports it.
  bool stop();
  // Restarts with `d`; true when the timer was still running.
  bool reset(std::chrono::nanoseconds d);
  // Takes a waiting tick without waiting.
  bool try_receive();
  // Stops, drops a tick that fired before, restarts with `d`: a tick that
  // fired before the reset is never seen after it.  The result is that of
  // the restart.
  bool safe_reset(std::chrono::nanoseconds d);

 private:
  void deliver();  // with mu_ held
  const Clock& clock_;
  std::mutex mu_;
  Clock::time_point deadline_;
  bool running_ = true;
  bool pending_ = false;
};

}  // namespace jorvane::svc
