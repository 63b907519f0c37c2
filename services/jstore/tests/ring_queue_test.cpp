// The ring-buffer queue and the queue manager: order, overflow, budgets,
// acknowledgement and its return pass, no_ack, inactivity, registration.
#include <gtest/gtest.h>

#include "queue/manager.h"
#include "queue/ring_queue.h"

namespace jorvane::jstore::queue {
namespace {

using Ids = std::vector<uint64_t>;
using std::chrono::seconds;

// Time stands still until a test adds to now. The function from clock() holds a pointer to this
// object, so the FakeClock must stay in place and outlive each queue or manager that was given it;
// the fixtures keep it as a member for that reason.
struct FakeClock {
  std::chrono::system_clock::time_point now{seconds(1'700'000'000)};
  Clock clock() {
    return [this] { return now; };
  }
};

model::RequestMeta req(uint64_t id, uint64_t size = 10) {
  model::RequestMeta m;
  m.RequestID = id;
  m.RequestSize = size;
  return m;
}

// The default of 300 seconds for ttr is what the overdue tests count against. InactiveTTL is not
// set here, so a test that depends on it sets it on the returned value.
model::QueueOptions opts(uint64_t capacity, uint64_t ttr = 300, std::string mode = "") {
  model::QueueOptions o;
  o.Capacity = capacity;
  o.Tube.TTR = ttr;
  o.Tube.Mode = std::move(mode);
  return o;
}

class RingQueue : public ::testing::Test {
 protected:
  std::shared_ptr<RingBufferQueue> make(const model::QueueOptions& o, model::RequestFilter f = nullptr,
                                        const model::ThrottleOptions* t = nullptr) {
    return RingBufferQueue::NewRingBufferQueue("q", o, std::move(f), t, fc_.clock());
  }
  // A failed ASSERT_TRUE returns from this helper only, not from the calling test, which goes on
  // with its own checks. The macro also needs the void return type.
  void put(RingBufferQueue& q, std::initializer_list<uint64_t> ids, uint64_t size = 10) {
    std::vector<model::RequestMeta> list;
    for (uint64_t id : ids) list.push_back(req(id, size));
    ASSERT_TRUE(q.Enqueue(list).ok());
  }
  FakeClock fc_;
};

TEST_F(RingQueue, OverflowKeepsOldestFirst) {
  auto q = make(opts(3));
  // Capacity is 3, so the fourth id pushes out the oldest one: 1 is dropped, 2, 3 and 4 stay.
  // Overflow is not an error, since put expects Enqueue to succeed.
  put(*q, {1, 2, 3, 4});
  EXPECT_EQ(q->metrics().drops.load(), 1u);
  EXPECT_EQ(*q->Len(), 3u);
  auto got = q->Dequeue(3, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (Ids{2, 3, 4}));

  // Wrapping many times keeps FIFO order of the survivors.
  put(*q, {5, 6, 7, 8, 9, 10, 11});
  // The queue was empty, so seven ids for three slots drop 5, 6, 7 and 8. With the earlier drop of
  // id 1 that makes 1 + 4 = 5, and 9, 10 and 11 remain.
  EXPECT_EQ(q->metrics().drops.load(), 5u);
  EXPECT_EQ(*q->Dequeue(2, 0), (Ids{9, 10}));
  put(*q, {12});
  EXPECT_EQ(*q->Dequeue(10, 0), (Ids{11, 12}));
  // put counts offered ids, including those dropped later: 4 + 7 + 1 = 12. take is 3 + 2 + 2 = 7,
  // and the difference of 5 equals the drops counter.
  EXPECT_EQ(q->Stats(), (std::map<std::string, int64_t>{{"ack", 0}, {"put", 12}, {"take", 7}}));
}

TEST_F(RingQueue, TakeLimitsAndBudget) {
  auto q = make(opts(10));
  // A zero count is a caller's mistake and raises takeFailed. The empty queue below also returns
  // an error, but one that IsNoRecordsInQueue recognises, and it counts as a successful take.
  auto bad = q->Dequeue(0, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "count must be positive");
  EXPECT_EQ(q->metrics().takeFailed.load(), 1u);
  EXPECT_EQ(q->metrics().takeSuccess.load(), 0u);

  auto empty = q->Dequeue(5, 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(IsNoRecordsInQueue(empty.error()));
  EXPECT_EQ(q->metrics().takeSuccess.load(), 1u);

  put(*q, {1, 2, 3}, 60);
  // Each request has size 60. The sum is 0 before id 1 and 60 before id 2, both under 100, but 120
  // before id 3, so the take stops there. The result may thus exceed the budget by part of the
  // last request.
  EXPECT_EQ(*q->Dequeue(10, 100), (Ids{1, 2}));  // the budget is checked before each id
  // A budget of 1 is smaller than the request of 60. Taking it anyway keeps one large request from
  // blocking the queue for good.
  EXPECT_EQ(*q->Dequeue(10, 1), (Ids{3}));       // the first id is always taken
}

TEST_F(RingQueue, FilterAndThrottle) {
  // The limit at work here is 2, and the clock does not move during the test, so it stays used up
  // once two requests are in.
  model::ThrottleOptions t{0, 60, 2};
  auto q = make(opts(10), [](const model::RequestMeta& m) { return m.RequestID % 2 == 0; }, &t);
  put(*q, {1, 2, 3, 4, 5, 6, 8});
  // The filter leaves 2, 4, 6 and 8; the first two fill the limit. The odd ids are turned away by
  // the filter and do not show up in throttled.
  EXPECT_EQ(*q->Len(), 2u);
  EXPECT_EQ(q->metrics().throttled.load(), 2u);  // 6 and 8 passed the filter, not the limit
  // With the limit already used up, id 10 would raise throttled if the limit were checked first.
  // The unchanged counter shows that the new filter is in force and runs before the limit.
  q->UpdateFilter([](const model::RequestMeta&) { return false; });
  put(*q, {10});
  EXPECT_EQ(*q->Len(), 2u);
  EXPECT_EQ(q->metrics().throttled.load(), 2u);
}

TEST_F(RingQueue, AcknowledgementAndReturn) {
  auto q = make(opts(10, 300));
  put(*q, {1, 2});
  ASSERT_EQ(*q->Dequeue(10, 0), (Ids{1, 2}));
  fc_.now += seconds(100);
  // Ack returns just the ids it accepted. After 100 of 300 seconds id 1 is in time; 99 was never
  // taken, so it is left out and counted in ackDrops without failing the call.
  EXPECT_EQ(*q->Ack({1, 99}), (Ids{1}));
  EXPECT_EQ(q->metrics().ackDrops.load(), 1u);

  // 100 + 201 = 301 seconds since the take, one more than the TTR of 300.
  fc_.now += seconds(201);  // id 2 is overdue
  // A late acknowledgement is refused even though the return pass has not run yet. The refusal
  // leaves id 2 pending: it is not in the queue, so Len is 0, but ReturnOverdue can still bring it
  // back.
  EXPECT_EQ(*q->Ack({2}), Ids{});
  EXPECT_EQ(q->metrics().ackDrops.load(), 2u);
  EXPECT_EQ(*q->Len(), 0u);
  q->ReturnOverdue();
  EXPECT_EQ(*q->Len(), 1u);
  EXPECT_EQ(q->metrics().ackReturnSuccess.load(), 1u);
  EXPECT_EQ(*q->Dequeue(10, 0), (Ids{2}));
  // Only id 1 counts as acknowledged; the refused ids 99 and 2 do not.
  EXPECT_EQ(q->Stats().at("ack"), 1);
}

TEST_F(RingQueue, ReturnNeverOverwrites) {
  auto q = make(opts(5, 10));
  put(*q, {1, 2, 3, 4, 5});
  // Taking all five makes them pending and frees every slot, which lets new ids in before the old
  // ones fall overdue.
  ASSERT_EQ(q->Dequeue(5, 0)->size(), 5u);
  put(*q, {6, 7, 8});
  fc_.now += seconds(11);
  q->ReturnOverdue();
  // Three of five slots hold 6, 7 and 8, so two of the five overdue ids fit and three fail.
  // Overwriting, as Enqueue does on overflow, would lose newer requests here.
  EXPECT_EQ(q->metrics().ackReturnSuccess.load(), 2u);
  EXPECT_EQ(q->metrics().ackReturnFailed.load(), 3u);
  EXPECT_EQ(*q->Len(), 5u);
  auto all = *q->Dequeue(5, 0);
  // The newer ids come out first because returned ones join behind them. The test leaves open
  // which two of the overdue ids came back.
  EXPECT_EQ(Ids(all.begin(), all.begin() + 3), (Ids{6, 7, 8}));
}

TEST_F(RingQueue, NoAck) {
  auto q = make(opts(10, 300, "no_ack"));
  EXPECT_FALSE(q->acknowledged());
  put(*q, {1, 2, 3});
  EXPECT_EQ(*q->Dequeue(2, 0), (Ids{1, 2}));
  // Without acknowledgement nothing is tracked, so Ack hands back whatever it is given, even 42,
  // which was never put.
  EXPECT_EQ(*q->Ack({1, 2, 42}), (Ids{1, 2, 42}));
  // 1000 seconds is well past the TTR of 300, yet the return pass finds nothing to bring back: the
  // length of 1 is id 3, which was never taken.
  fc_.now += seconds(1000);
  q->ReturnOverdue();
  EXPECT_EQ(*q->Len(), 1u);
  auto stats = q->Stats();
  // In this mode ack mirrors take, so the two figures stay equal whatever callers pass to Ack.
  EXPECT_EQ(stats.at("ack"), stats.at("take"));
}

TEST_F(RingQueue, Inactivity) {
  model::QueueOptions o = opts(10);
  o.InactiveTTL = 60;
  auto q = make(o);
  // Exactly 60 seconds still counts as active; the queue turns inactive only when the idle time is
  // greater than InactiveTTL, here at 61.
  fc_.now += seconds(60);
  EXPECT_FALSE(q->IsInactive());
  fc_.now += seconds(1);
  EXPECT_TRUE(q->IsInactive());
  (void)q->Dequeue(1, 0);  // an empty take restarts the period
  EXPECT_FALSE(q->IsInactive());
  // A period no clock can reach stays active.
  o.InactiveTTL = UINT64_MAX;
  // Cast straight to signed seconds, UINT64_MAX would become -1 and the queue would look inactive
  // at once. Fifty years on the fake clock show that it does not.
  auto forever = make(o);
  fc_.now += seconds(86400LL * 365 * 50);
  EXPECT_FALSE(forever->IsInactive());
}

// Producers and consumers at once, through the manager: every id offered
// is taken exactly once and acknowledged, none lost or doubled.
TEST(RingQueueConcurrency, ProducersAndConsumers) {
  auto created = Manager::NewManager(QueueManagerConfig{"", seconds(0), 100000}, svc::Logger());
  ASSERT_TRUE(created.ok());
  Manager& m = **created;
  model::QueueOptions o;
  // The capacity is far above the 20000 ids offered, so no id can be lost to overflow and an exact
  // count is possible.
  o.Capacity = 100000;
  ASSERT_TRUE(m.AddQueue("all", &o, nullptr, nullptr).ok());
  constexpr uint64_t kProducers = 4, kPerProducer = 5000;
  std::vector<std::thread> threads;
  for (uint64_t p = 0; p < kProducers; ++p) {
    threads.emplace_back([&m, p] {
      // Each producer has its own range: producer 0 offers 1 to 5000, producer 3 offers 15001 to
      // 20000. Ids start at 1, so slot 0 of seen stays unused.
      for (uint64_t i = 0; i < kPerProducer; ++i) m.AddToQueues(req(p * kPerProducer + i + 1));
    });
  }
  std::mutex seen_mu;
  std::vector<int> seen(kProducers * kPerProducer + 1, 0);
  std::atomic<uint64_t> total{0};
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      while (total.load() < kProducers * kPerProducer) {
        auto ids = m.GetRequestsFromQueue("all", 64, 0);
        // An error here is taken to mean that the queue is empty for the moment; the consumer
        // yields and tries again until total shows that all ids were taken.
        if (!ids) {
          std::this_thread::yield();
          continue;
        }
        auto acked = m.Ack("all", *ids);
        ASSERT_TRUE(acked.ok());
        EXPECT_EQ(acked->size(), ids->size());
        std::lock_guard<std::mutex> lock(seen_mu);
        for (uint64_t id : *ids) ++seen[id];
        // total grows only after the ids are marked in seen, so the consumers stop once everything
        // has been recorded.
        total += ids->size();
      }
    });
  }
  // After the joins no other thread touches seen, so it can be read without the mutex.
  for (auto& t : threads) t.join();
  for (size_t id = 1; id < seen.size(); ++id) ASSERT_EQ(seen[id], 1) << id;
  EXPECT_EQ(m.Stats().at("all"), (std::map<std::string, int64_t>{
                                     {"ack", 20000}, {"put", 20000}, {"take", 20000}}));
}

class QueueManager : public ::testing::Test {
 protected:
  // The function returns a value, so it has to use EXPECT_TRUE; the ASSERT macros work only in
  // void functions.
  std::unique_ptr<Manager> make(int64_t cleanup_period = 0) {
    auto m = Manager::NewManager(QueueManagerConfig{"", seconds(cleanup_period), 25000}, svc::Logger(), fc_.clock());
    EXPECT_TRUE(m.ok());
    return std::move(*m);
  }
  // The cast holds only for queues made by the manager's normal producer. The local handle ends on
  // return, so the reference is good only while the manager keeps the queue.
  RingBufferQueue& ring(Manager& m, const std::string& id) {
    auto q = m.queueForTest(id);
    EXPECT_NE(q, nullptr) << id;
    return static_cast<RingBufferQueue&>(*q);
  }
  FakeClock fc_;
};

TEST_F(QueueManager, DefaultQueue) {
  auto m = make();
  ASSERT_EQ(m->sizeForTest(), 1u);
  RingBufferQueue& d = ring(*m, kDefaultQueueID);
  EXPECT_EQ(d.options().Capacity, 25000u);
  EXPECT_EQ(d.options().Tube.TTR, 300u);
  EXPECT_TRUE(d.acknowledged());

  model::RequestMeta attack = req(1);
  attack.Attack = true;
  attack.AclList = "grey";
  m->AddToQueues(attack);
  m->AddToQueues(req(2));  // no attack: not for the default queue
  EXPECT_EQ(*m->Len(kDefaultQueueID), 1u);

  // Re-registration replaces the filter only.
  model::QueueOptions other = opts(5, 1, "no_ack");
  model::ThrottleOptions none_pass{0, 60, 0};
  ASSERT_TRUE(m->AddQueue(kDefaultQueueID, &other, [](const model::RequestMeta&) { return true; }, &none_pass).ok());
  m->AddToQueues(req(3));
  // Request 3 carries no attack, so only the new filter lets it in. Request 1 is still there,
  // which shows that the queue itself was kept and that the reference d is still valid.
  EXPECT_EQ(*m->Len(kDefaultQueueID), 2u);
  EXPECT_EQ(d.options().Capacity, 25000u);
  EXPECT_TRUE(d.acknowledged());
  EXPECT_FALSE(d.throttled());

  // Never inactive.
  fc_.now += seconds(86400LL * 365 * 10);
  ASSERT_TRUE(m->CleanupInactiveQueues().ok());
  EXPECT_NE(m->queueForTest(kDefaultQueueID), nullptr);
}

TEST_F(QueueManager, RegistrationDefaultsAndAppStructure) {
  auto m = make();
  ASSERT_TRUE(m->AddQueue("jobs", nullptr, nullptr, nullptr).ok());
  RingBufferQueue& jobs = ring(*m, "jobs");
  EXPECT_EQ(jobs.options().Capacity, 25000u);
  EXPECT_EQ(jobs.options().InactiveTTL, 300u);
  EXPECT_EQ(jobs.options().Tube.TTR, 300u);
  EXPECT_TRUE(jobs.acknowledged());

  // These options would give an acknowledged queue under another id. For kAppStructureQueueID the
  // manager turns acknowledgement off whatever the caller asks for.
  model::QueueOptions acked = opts(100);
  ASSERT_TRUE(m->AddQueue(kAppStructureQueueID, &acked, nullptr, nullptr).ok());
  EXPECT_FALSE(ring(*m, kAppStructureQueueID).acknowledged());

  // Every request reaches a queue without a filter.
  m->AddToQueues(req(7));
  EXPECT_EQ(*m->GetRequestsFromQueue("jobs", 10, 0), (Ids{7}));
  EXPECT_EQ(*m->Ack("jobs", {7}), (Ids{7}));
  EXPECT_EQ(m->Stats().at("jobs"), (std::map<std::string, int64_t>{{"ack", 1}, {"put", 1}, {"take", 1}}));
}

TEST_F(QueueManager, UnknownQueue) {
  auto m = make();
  EXPECT_EQ(m->GetRequestsFromQueue("nope", 1, 0).error().text(), "Queue with ID 'nope' not found");
  EXPECT_EQ(m->Len("nope").error().text(), "Queue with ID 'nope' not found");
  EXPECT_EQ(m->Ack("nope", {1}).error().text(), "Queue with ID 'nope' not found");
  // With nothing to acknowledge the call succeeds even for an unknown queue, unlike the call with
  // an id above.
  auto empty = m->Ack("nope", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(QueueManager, ProducerFailure) {
  auto m = make();
  // The producer is replaced after make(), so the default queue was already created in the normal
  // way. A failing producer's error must reach the caller unchanged and leave nothing registered.
  m->setProducerForTest([](const std::string&, const model::QueueOptions&, model::RequestFilter,
                           const model::ThrottleOptions*) -> svc::Result<QueuePtr> {
    return svc::Error("disk full");
  });
  auto st = m->AddQueue("x", nullptr, nullptr, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "disk full");
  EXPECT_EQ(m->queueForTest("x"), nullptr);
}

TEST_F(QueueManager, InactiveQueuesRemoved) {
  auto m = make();
  model::QueueOptions o = opts(10);
  o.InactiveTTL = 60;
  ASSERT_TRUE(m->AddQueue("idle", &o, nullptr, nullptr).ok());
  ASSERT_TRUE(m->AddQueue("busy", &o, nullptr, nullptr).ok());
  fc_.now += seconds(50);
  (void)m->GetRequestsFromQueue("busy", 1, 0);
  fc_.now += seconds(20);
  // At 70 seconds "idle" is past its 60. "busy" was asked at 50, so it has been idle for 20 only,
  // although that take found nothing.
  ASSERT_TRUE(m->CleanupInactiveQueues().ok());
  EXPECT_EQ(m->queueForTest("idle"), nullptr);
  EXPECT_NE(m->queueForTest("busy"), nullptr);
  EXPECT_NE(m->queueForTest(kDefaultQueueID), nullptr);
}

TEST_F(QueueManager, CleanupTaskRuns) {
  // A real clock and a one-second period: the task removes the queue.
  auto created = Manager::NewManager(QueueManagerConfig{"ring", seconds(1), 25000}, svc::Logger());
  ASSERT_TRUE(created.ok());
  Manager& m = **created;
  model::QueueOptions o = opts(10);
  o.InactiveTTL = 0;
  ASSERT_TRUE(m.AddQueue("short", &o, nullptr, nullptr).ok());
  // Polls for up to 40 * 100 ms = 4 seconds, several cleanup periods, and stops as soon as the
  // queue is gone. With InactiveTTL 0 any idle time at all is enough for removal.
  for (int i = 0; i < 40 && m.queueForTest("short") != nullptr; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(m.queueForTest("short"), nullptr);
  EXPECT_TRUE(m.Shutdown().ok());
}

}  // namespace
}  // namespace jorvane::jstore::queue
