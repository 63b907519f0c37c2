// The wall clock, the driven clock, waits and timers (see svc_clock.h).
#include "svc_clock.h"

namespace jorvane::svc {

namespace {

using Duration = Clock::time_point::duration;

// Saturates at the largest time point: the check compares d with the room left after now, since
// adding first could overflow. A negative d gives a deadline already past.
Clock::time_point deadline_after(const Clock& clock, std::chrono::nanoseconds d) {
  Clock::time_point now = clock.now();
  auto step = std::chrono::duration_cast<Duration>(d);
  if (step > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + step;
}

}  // namespace

const Clock& system_clock() {
  struct System final : Clock {
    time_point now() const override { return std::chrono::system_clock::now(); }
    void block(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               time_point deadline) const override {
      // A day at most per block: far deadlines stay clear of overflow.
      auto left = deadline - now();
      if (left > std::chrono::hours(24)) left = std::chrono::hours(24);
      if (left > Duration::zero()) cv.wait_for(lock, left);
    }
  };
  static const System clock;
  return clock;
}

bool Clock::sleep_until(const Context& ctx, time_point deadline) const {
  std::mutex mu;
  std::condition_variable cv;
  // Declared before the lock, so the lock is released first on return; the hooks' destructor may
  // have to wait for a callback that needs mu.
  WaitHooks hooks(*this, ctx, mu, cv);
  std::unique_lock lock(mu);
  while (!hooks.stopped() && now() < deadline) block(lock, cv, deadline);
  return !hooks.stopped();
}

bool Clock::sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  return sleep_until(ctx, deadline_after(*this, d));
}

// ---- ManualClock ----

Clock::WaiterId ManualClock::add_waiter(std::function<void()> wake) const {
  std::lock_guard lock(mu_);
  WaiterId id = next_id_++;
  waiters_.emplace(id, std::move(wake));
  waiters_changed_.notify_all();
  return id;
}

void ManualClock::remove_waiter(WaiterId id) const {
  // Waits out an advance in progress, so once this returns the wake function is not running and
  // will not run again.
  std::lock_guard lock(mu_);
  waiters_.erase(id);
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // Time moves before the wakes, so a woken waiter reads the new time. The caller must not hold a
  // waiter's mutex, because the wake takes it.
  ns_.fetch_add(std::chrono::duration_cast<Duration>(d).count());
  for (auto& [id, wake] : waiters_) wake();
}

void ManualClock::await_waiters(size_t n) const {
  std::unique_lock lock(mu_);
  waiters_changed_.wait(lock, [&] { return waiters_.size() >= n; });
}

// ---- WaitHooks ----

WaitHooks::WaitHooks(const Clock& clock, const Context& ctx, std::mutex& mu,
                     std::condition_variable& cv)
    : clock_(clock), ctx_(ctx), mu_(mu), cv_(cv) {
  // Runs the callback right here when ctx is already stopped, which locks mu_; the caller must
  // therefore not hold that mutex yet.
  cancel_id_ = ctx_.on_cancel([this] {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  });
  clock_id_ = clock_.add_waiter([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

WaitHooks::~WaitHooks() {
  clock_.remove_waiter(clock_id_);
  ctx_.remove(cancel_id_);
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
  // Read after deliver, so a timer whose deadline has passed counts as fired: stop returns false
  // and its tick stays in the slot.
  bool was = running_;
  running_ = false;
  return was;
}

bool Timer::reset(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  deliver();
  bool was = running_;
  running_ = true;
  deadline_ = deadline_after(clock_, d);
  return was;
}

bool Timer::try_receive() {
  std::lock_guard lock(mu_);
  deliver();
  bool got = pending_;
  pending_ = false;
  return got;
}

bool Timer::wait(const Context& ctx) {
  for (;;) {
    Clock::time_point deadline;
    {
      std::lock_guard lock(mu_);
      deliver();
      if (pending_) {
        pending_ = false;
        return true;
      }
      // A stopped timer gets the farthest deadline. The sleep below runs without mu_, and the next
      // round turns a passed deadline into a tick.
      deadline = running_ ? deadline_ : Clock::time_point::max();
    }
    if (!clock_.sleep_until(ctx, deadline)) return false;
  }
}

bool Timer::safe_reset(std::chrono::nanoseconds d) {
  // stop turns a passed deadline into a waiting tick, and try_receive then drops it; reset alone
  // would keep that tick for the next wait.
  stop();
  try_receive();
  return reset(d);
}

}  // namespace jorvane::svc
