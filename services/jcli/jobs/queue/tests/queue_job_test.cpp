// The store-queue skeleton: the sender's batching and flush timer on a
// driven clock, the flush interval's range, the common flags and usage
// text, and the checker's ping deadline against a store that greets and
// then never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "jobs/queue/queue_job.h"

namespace jorvane::jcli::queue {
namespace {

using namespace std::chrono_literals;

// Runs one sender over a driven clock and records its flushes.
class SenderRig {
 public:
  SenderRig(int64_t select, int64_t batch, nanoseconds flush_time) : in_(clock_) {
    thread_ = std::thread([this, select, batch, flush_time] {
      run_sender<int>(ctx_, clock_, in_, select, batch, flush_time, [this](std::vector<int>& b) {
        std::lock_guard lock(mu_);
        flushes_.push_back(b);
        cv_.notify_all();
      });
    });
  }
  ~SenderRig() {
    ctx_.cancel();
    thread_.join();
  }
  void send(int first, int n) {
    std::vector<int> slice;
    for (int i = 0; i < n; ++i) slice.push_back(first + i);
    ASSERT_EQ(in_.send(ctx_, slice), svc::SlotChannel<std::vector<int>>::End::value);
  }
  // Waits (bounded, real time) for the n-th flush; its batch.
  std::optional<std::vector<int>> flush(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return flushes_.size() >= n; })) return std::nullopt;
    return flushes_[n - 1];
  }
  size_t flushes() {
    std::lock_guard lock(mu_);
    return flushes_.size();
  }
  svc::ManualClock& clock() { return clock_; }

 private:
  svc::ManualClock clock_;
  svc::Context ctx_;
  svc::SlotChannel<std::vector<int>> in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<int>> flushes_;
  std::thread thread_;
};

TEST(QueueSender, BatchesUntilTheNextSliceCouldOverflow) {
  struct Row {
    const char* name;
    int64_t select, batch;
    int slices;            // slices of `select` items sent
    std::vector<size_t> want;  // sizes of the flushes they cause
  } rows[] = {
      {"select equals batch: every slice at once", 10, 10, 3, {10, 10, 10}},
      {"batch of 100 from slices of 10: flushed at 90", 10, 100, 9, {90}},
      {"batch of 25 from slices of 10: flushed at 20", 10, 25, 4, {20, 20}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SenderRig rig(r.select, r.batch, 10s);
    int next = 0;
    for (int s = 0; s < r.slices; ++s, next += static_cast<int>(r.select)) rig.send(next, static_cast<int>(r.select));
    for (size_t i = 0; i < r.want.size(); ++i) {
      auto b = rig.flush(i + 1);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->size(), r.want[i]);
      EXPECT_EQ(b->front(), static_cast<int>(i * r.want[0]));  // in order, nothing lost
    }
    EXPECT_EQ(rig.flushes(), r.want.size());
  }
}

TEST(QueueSender, TimerFlushesWhatGatheredAndEmptyBatches) {
  SenderRig rig(10, 100, 10s);
  rig.send(0, 10);
  rig.clock().await_waiters(1);
  rig.clock().advance(12s);  // past 10 s plus at most a fifth
  auto first = rig.flush(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 10u);
  rig.clock().await_waiters(1);  // waiting again, on the restarted timer
  rig.clock().advance(12s);
  auto second = rig.flush(2);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());  // the job sends and counts nothing for it
}

TEST(QueueSender, FlushIntervalRange) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) {
    nanoseconds d = flush_interval(10s, rng);
    ASSERT_GE(d, 10s);
    ASSERT_LT(d, 12s);
  }
  for (nanoseconds tiny : {0ns, 1ns, 4ns}) EXPECT_EQ(flush_interval(tiny, rng), tiny);
  EXPECT_EQ(task_count(0), 1);
  EXPECT_EQ(task_count(-3), 1);
  EXPECT_EQ(task_count(4), 4);
}

TEST(QueueFlags, DefaultsHelpTextsAndUsage) {
  FlagSpec spec{"stat", "stats", 3, 500, 2000, std::nullopt, 5s, true};
  Flags f;
  svc::FlagSet set("blkexp", [](std::string_view) {});
  add_common_flags(set, spec, &f);
  ASSERT_EQ(set.parse({"-stat-senders=7"}), svc::FlagSet::Outcome::ok);
  EXPECT_EQ(f.senders, 7);
  EXPECT_EQ(f.select_size, 500);
  EXPECT_EQ(f.batch_size, 2000);
  EXPECT_EQ(f.flush_time, 5s);
  EXPECT_EQ(f.poll_restart, 5s);
  EXPECT_EQ(f.config_reload_time, 180s);
  EXPECT_EQ(f.stats_log_time, 60s);
  std::string usage = job_usage(set, "Export statistics");
  EXPECT_EQ(usage.rfind("Usage: blkexp [OPTIONS]\n\nExport statistics\n\nOptions:\n", 0), 0u) << usage;
  EXPECT_NE(usage.find("Amount of HTTP clients simultaneously sending stats batches"), std::string::npos);
  EXPECT_NE(usage.find("even if stat-batch-size is not yet reached"), std::string::npos);
  EXPECT_EQ(usage.find("poll-sleep-time"), std::string::npos);  // a job may lack the row
  EXPECT_EQ(usage.back(), '\n');
}

// A store that greets and then reads and never answers.
class SilentStore {
 public:
  SilentStore() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string line1 = "Tarantool 2.10.0 (Binary) 4f1c7e2a-9b3d-4c5e-8f6a-1b2c3d4e5f60";
      std::string g = line1 + std::string(63 - line1.size(), ' ') + "\n" + std::string(63, 'x') + "\n";
      (void)!::write(c, g.data(), g.size());
      char buf[512];
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }
  ~SilentStore() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(QueueStoreConnection, PingDeadlineClosesAndFailsPendingCalls) {
  SilentStore silent;
  auto conn = StoreConnection::connect("test", "127.0.0.1", silent.port(), {});
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ((*conn)->instance_uuid(), "4f1c7e2a-9b3d-4c5e-8f6a-1b2c3d4e5f60");
  std::optional<std::string> pending;
  std::thread caller([&] {
    auto r = (*conn)->call("jorvane.requests_processing.stats", "\x90");
    pending = r.ok() ? "answered" : r.error().text();
  });
  Status st = (*conn)->ping(100ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(find_jerror(st.error())->code(), kLocalStore);
  caller.join();  // ends only because the ping closed the connection
  ASSERT_TRUE(pending);
  EXPECT_NE(pending->find("jorvane error in test #8"), std::string::npos) << *pending;
}

}  // namespace
}  // namespace jorvane::jcli::queue
