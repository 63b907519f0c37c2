// The wall clock and timers on a clock (see svc_clock.h).
#include "svc_clock.h"

namespace jorvane::svc {

const Clock& system_clock() {
  struct System final : Clock {
    time_point now() const override { return std::chrono::system_clock::now(); }
  };
  static const System clock;
  return clock;
}

// ---- Timer ----

void Timer::deliver() {
  if (running_ && clock_.now() >= deadline_) {
    running_ = false;
    pending_ = true;
  }
}

bool Timer::stop() {
  std::lock_guard lock(mu_);
  deliver();
  bool was = running_;
  running_ = false;
  return was;
}

bool Timer::reset(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  deliver();
  bool was = running_;
  running_ = true;
  deadline_ = clock_.now() + std::chrono::duration_cast<Clock::time_point::duration>(d);
  return was;
}

bool Timer::try_receive() {
  std::lock_guard lock(mu_);
  deliver();
  bool got = pending_;
  pending_ = false;
  return got;
}

bool Timer::safe_reset(std::chrono::nanoseconds d) {
  stop();
  try_receive();
  return reset(d);
}

}  // namespace jorvane::svc
