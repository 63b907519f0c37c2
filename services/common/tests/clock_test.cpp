// Stops, driven-clock waits, timers, the one-slot channel and task groups.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "svc_channel.h"
#include "svc_clock.h"
#include "svc_context.h"

namespace jorvane::svc {
namespace {

using namespace std::chrono_literals;

TEST(Context, StopsFlowDownTheTreeOnly) {
  Context root;
  Context a = root.child();
  Context a1 = a.child();
  Context b = root.child();
  int calls = 0;
  a1.on_cancel([&] { ++calls; });
  a.cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(a1.done());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(b.done());
  EXPECT_EQ(calls, 1);
  a.cancel();  // once only
  EXPECT_EQ(calls, 1);
  a1.on_cancel([&] { ++calls; });  // already stopped: runs at once
  EXPECT_EQ(calls, 2);
  ASSERT_FALSE(a1.err().ok());
  EXPECT_EQ(a1.err().error().text(), "context canceled");
  EXPECT_TRUE(a1.err().error().is(kCancelledMark));
  EXPECT_TRUE(b.err().ok());
  root.cancel();
  EXPECT_TRUE(b.done());
  // A removed callback never runs; children that went are unlinked.
  Context c;
  auto id = c.on_cancel([&] { ++calls; });
  c.remove(id);
  for (int i = 0; i < 100; ++i) (void)c.child();
  c.cancel();
  EXPECT_EQ(calls, 2);
}

// A sleep on the driven clock ends exactly when the clock reaches its end,
// and a stop ends it at once whatever the clock says.
TEST(ManualClock, SleepEndsAtTheDeadlineOrAtAStop) {
  ManualClock clock;
  Context ctx;
  std::atomic<bool> woke{false};
  auto sleeper = std::async(std::launch::async, [&] {
    bool r = clock.sleep(ctx, 1h);
    woke = true;
    return r;
  });
  clock.await_waiters(1);
  clock.advance(59min);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  clock.advance(1min);
  EXPECT_TRUE(sleeper.get());

  auto start = clock.now();
  Context stop = ctx.child();
  auto cut = std::async(std::launch::async, [&] { return clock.sleep(stop, 24h); });
  clock.await_waiters(1);
  ctx.cancel();  // through the parent
  EXPECT_FALSE(cut.get());
  EXPECT_EQ(clock.now(), start);
  EXPECT_FALSE(clock.sleep(stop, 0s));  // a stopped context wins
}

TEST(SystemClock, SleepAndStop) {
  Context ctx;
  EXPECT_TRUE(system_clock().sleep(ctx, 1ms));
  EXPECT_TRUE(system_clock().sleep(ctx, -1s));
  auto cut = std::async(std::launch::async, [&] { return system_clock().sleep(ctx, 1h); });
  std::this_thread::sleep_for(10ms);
  ctx.cancel();
  EXPECT_FALSE(cut.get());
  EXPECT_FALSE(system_clock().sleep(ctx, 1h));
}

TEST(Timer, WaitTakesTheTickOrEndsAtAStop) {
  ManualClock clock;
  Context ctx;
  Timer t(clock, 10s);
  auto waiter = std::async(std::launch::async, [&] { return t.wait(ctx); });
  clock.await_waiters(1);
  clock.advance(10s);
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(t.try_receive());  // the tick was taken
  // Stopped, a timer never ticks: only the stop ends the wait.
  t.reset(1s);
  t.stop();
  auto stopped = std::async(std::launch::async, [&] { return t.wait(ctx); });
  clock.await_waiters(1);
  clock.advance(1h);
  ctx.cancel();
  EXPECT_FALSE(stopped.get());
}

TEST(SlotChannel, OneSlotDeadlinesStopsAndClose) {
  using End = SlotChannel<int>::End;
  ManualClock clock;
  Context ctx;
  SlotChannel<int> ch(clock);
  ASSERT_EQ(ch.send(ctx, 1), End::value);
  // Full: a second send waits for the receive.
  auto second = std::async(std::launch::async, [&] { return ch.send(ctx, 2); });
  clock.await_waiters(1);
  auto r = ch.receive(ctx);
  ASSERT_EQ(r.end, End::value);
  EXPECT_EQ(*r.value, 1);
  EXPECT_EQ(second.get(), End::value);
  EXPECT_EQ(*ch.receive(ctx).value, 2);

  // An empty channel and a deadline 5 s on: nothing at 4 s, the deadline at 5 s.
  auto deadline = clock.now() + 5s;
  auto timed = std::async(std::launch::async, [&] { return ch.receive_until(ctx, deadline).end; });
  clock.await_waiters(1);
  clock.advance(4s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(timed.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(timed.get(), End::deadline);

  // A send cut short by a stop keeps nothing; the value in the slot stays.
  ASSERT_EQ(ch.send(ctx, 3), End::value);
  Context job = ctx.child();
  auto blocked = std::async(std::launch::async, [&] { return ch.send(job, 4); });
  clock.await_waiters(1);
  job.cancel();
  EXPECT_EQ(blocked.get(), End::stopped);
  EXPECT_EQ(ch.receive(job).end, End::value);  // a held value is never lost
  EXPECT_EQ(ch.receive(job).end, End::stopped);

  // Close: the held value comes out, then `closed`; sends are refused.
  ASSERT_EQ(ch.send(ctx, 5), End::value);
  ch.close();
  EXPECT_EQ(ch.send(ctx, 6), End::closed);
  EXPECT_EQ(*ch.receive(ctx).value, 5);
  EXPECT_EQ(ch.receive(ctx).end, End::closed);
}

TEST(TaskGroup, WaitJoinsEveryTaskAndTheirFailuresInStartOrder) {
  {
    TaskGroup g;
    EXPECT_TRUE(g.wait().ok());
  }
  TaskGroup g;
  Context ctx;
  std::atomic<int> ran{0};
  g.go([&]() -> Status {
    ctx.wait();  // ends when the last task stops the context
    ++ran;
    return Error("first: stopped");
  });
  g.go([&]() -> Status {
    ++ran;
    g.go([&]() -> Status {  // started by a task: joined as well
      ++ran;
      return Status::success();
    });
    return Status::success();
  });
  g.go([&]() -> Status {
    ++ran;
    ctx.cancel();
    throw std::runtime_error("boom");
  });
  Status s = g.wait();
  EXPECT_EQ(ran, 4);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "first: stopped\ntask failed: boom");
}

}  // namespace
}  // namespace jorvane::svc
