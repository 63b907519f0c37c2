// A channel of one slot between tasks: a sender waits while the slot is
// full, a receiver waits while it is empty; either wait ends when its
// `Context` stops, and a receive can also end at a deadline on a clock.
//
// Invariants:
//   1. At most one value is held; values come out in the order they went in.
//   2. `close()` refuses further sends; receivers still get the value in the
//      slot, then `closed`.
//   3. A stop never loses a value: a send cut short keeps nothing, a receive
//      cut short takes nothing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "svc_clock.h"
#include "svc_context.h"

namespace jorvane::svc {

template <typename T>
class SlotChannel {
 public:
  enum class End { value, closed, deadline, stopped };
  struct Received {
    End end;
    std::optional<T> value;  // set when `end` is `value`
  };

  explicit SlotChannel(const Clock& clock = system_clock()) : clock_(clock) {}

  // Blocks while the slot is full.  `stopped` or `closed` when nothing was
  // sent, `value` when it was.
  End send(const Context& ctx, T value) {
    WaitHooks hooks(clock_, ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    while (slot_ && !closed_ && !hooks.stopped()) clock_.block(lock, cv_, Clock::time_point::max());
    if (closed_) return End::closed;
    if (hooks.stopped()) return End::stopped;
    slot_.emplace(std::move(value));
    cv_.notify_all();
    return End::value;
  }

  // Blocks while the slot is empty and the channel open.
  Received receive(const Context& ctx) { return receive_until(ctx, Clock::time_point::max()); }

  // As `receive`, ending with `deadline` when the clock reaches it first.
  Received receive_until(const Context& ctx, Clock::time_point deadline) {
    WaitHooks hooks(clock_, ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    for (;;) {
      if (slot_) {
        Received r{End::value, std::move(slot_)};
        slot_.reset();
        cv_.notify_all();
        return r;
      }
      if (closed_) return {End::closed, std::nullopt};
      if (hooks.stopped()) return {End::stopped, std::nullopt};
      if (clock_.now() >= deadline) return {End::deadline, std::nullopt};
      clock_.block(lock, cv_, deadline);
    }
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  const Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool closed_ = false;
};

}  // namespace jorvane::svc
