// A clock the services read and wait on, so tests can drive time.
//
// Production code takes a `const Clock&` (normally `system_clock()`);
// tests pass a `ManualClock` and move it forward with `advance()`.  Every
// blocking wait of the services (a sleep, a timer, a channel receive with a
// deadline: svc_channel.h) goes through the clock and a `Context`
// (svc_context.h), so on a driven clock a sleep of an hour ends as soon as
// the test advances the clock by an hour, and a stop ends any wait at once.
//
// How a wait is built (the pattern of every blocking call here):
//
//     WaitHooks hooks(clock, ctx, mu, cv);  // before the lock: registers
//     std::unique_lock lock(mu);
//     while (!ready && !hooks.stopped() && clock.now() < deadline)
//       clock.block(lock, cv, deadline);
//
// Lock order: a stop (Context lock) or a move of the driven clock (its
// waiter lock) takes `mu` to wake the waiter; a waiter holding `mu` never
// takes either of them (it reads `hooks.stopped()` and the clock's atomic
// time instead), so no cycle exists.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "svc_context.h"

namespace jorvane::svc {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using WaiterId = uint64_t;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // Blocks on `cv` with `lock` held until notified or, on the wall clock,
  // until `deadline` passes.  Returns spuriously too: callers loop.
  virtual void block(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     time_point deadline) const = 0;
  // A driven clock calls `wake` after every move; the wall clock never.
  virtual WaiterId add_waiter(std::function<void()> wake) const { return 0; }
  virtual void remove_waiter(WaiterId) const {}

  // Waits until `deadline` on this clock; false when `ctx` stopped first
  // (a stop wins when both happened).
  bool sleep_until(const Context& ctx, time_point deadline) const;
  bool sleep(const Context& ctx, std::chrono::nanoseconds d) const;
};

// The wall clock.
const Clock& system_clock();

class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point(std::chrono::hours(24 * 365 * 50)))
      : ns_(start.time_since_epoch().count()) {}
  time_point now() const override { return time_point(time_point::duration(ns_.load())); }
  void block(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
             time_point) const override {
    cv.wait(lock);
  }
  WaiterId add_waiter(std::function<void()> wake) const override;
  void remove_waiter(WaiterId id) const override;

  // Moves time forward and wakes every waiter.
  void advance(std::chrono::nanoseconds d);
  // Blocks until at least `n` waits are registered: a test calls it before
  // `advance` so that the task it drives is known to be waiting.
  void await_waiters(size_t n) const;

 private:
  std::atomic<time_point::rep> ns_;
  mutable std::mutex mu_;
  mutable std::condition_variable waiters_changed_;
  mutable WaiterId next_id_ = 1;
  mutable std::map<WaiterId, std::function<void()>> waiters_;
};

// The registrations of one wait (see the top of this file): a stop of
// `ctx` sets `stopped()` and notifies `cv`; a move of a driven clock
// notifies `cv`.  Both take `mu` before notifying, so a waiter that checked
// under `mu` and then blocks cannot miss them.
class WaitHooks {
 public:
  WaitHooks(const Clock& clock, const Context& ctx, std::mutex& mu, std::condition_variable& cv);
  ~WaitHooks();
  WaitHooks(const WaitHooks&) = delete;
  WaitHooks& operator=(const WaitHooks&) = delete;
  // Read with `mu` held.
  bool stopped() const { return stopped_; }

 private:
  const Clock& clock_;
  Context ctx_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  bool stopped_ = false;
  Context::CallbackId cancel_id_ = 0;
  Clock::WaiterId clock_id_ = 0;
};

// A one-shot timer on a clock with a channel of one slot: when the deadline
// passes, one tick waits in the slot until it is taken.  The slot is filled
// when the timer is looked at (any call), which on a driven clock is exactly
// when the tick would have been delivered.  Meant for the task that owns it.
class Timer {
 public:
  Timer(const Clock& clock, std::chrono::nanoseconds d) : clock_(clock), deadline_(clock.now() + d) {}
  // Whether the timer was running (had not fired), as a stop reports it.
  bool stop();
  // Restarts with `d`; true when the timer was still running.
  bool reset(std::chrono::nanoseconds d);
  // Takes a waiting tick without waiting.
  bool try_receive();
  // Waits for the tick and takes it; false when `ctx` stopped first.  A
  // stopped timer never ticks, so only the stop ends the wait then.
  bool wait(const Context& ctx);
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
