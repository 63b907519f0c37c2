// Cancellation of the services' tasks, and a group that waits for tasks.
//
// A `Context` is a handle on a shared stop state.  Copies share it;
// `child()` makes a new state that is stopped when its parent is stopped
// (and can be stopped alone).  Stopping is one-way and happens once:
//
//     background ──child()──> run ──child()──> job A
//                                 └─child()──> job B
//     run.cancel()  stops run, A and B; A.cancel() stops A only.
//
// Blocking calls of the services (sleeps, timers, channel receives: see
// svc_clock.h and svc_channel.h) take a `Context` and return early when it
// is stopped.  They learn of the stop through `on_cancel` callbacks.
//
// Invariants:
//   1. A callback registered with `on_cancel` runs exactly once: at the stop,
//      on the stopping thread, or at once when the context was already
//      stopped.  `remove` returns only when the callback is not running, so
//      the callback may refer to the remover's stack.
//   2. Callbacks run with the context's lock held: they must only signal
//      (notify a condition variable, take a leaf mutex), never wait on or
//      register with the same context.
//
// `TaskGroup` runs tasks on their own threads and collects their failures;
// `wait()` joins them all and returns the join of the failures in start
// order (`Error::join`: the texts one per line), success when none failed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "svc_error.h"

namespace jorvane::svc {

// The error of a call cut short by a stop: "context canceled".
extern const ErrorMark kCancelledMark;
Error cancelled_error();

class Context {
 public:
  // A context that nothing stops but its own `cancel()`.
  Context();
  static Context background() { return Context(); }

  // A new context stopped with this one (or by itself).
  Context child() const;
  void cancel() const;
  bool done() const;
  // `cancelled_error()` once stopped, success before.
  Status err() const;

  using CallbackId = uint64_t;
  // Invariant 1.  The id is for `remove`.
  CallbackId on_cancel(std::function<void()> callback) const;
  void remove(CallbackId id) const;

  // Blocks until stopped.
  void wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins what is still running (its failures are dropped).
  ~TaskGroup();

  void go(std::function<Status()> task);
  // Joins every task started so far; the join of their failures.
  Status wait();

 private:
  struct Slot {
    std::thread thread;
    std::optional<Error> failure;
  };
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace jorvane::svc
