// The writer-first read-write lock: a waiting writer holds new readers
// back and gets the lock once the readers inside leave, also under a
// steady stream of readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "svc_rwlock.h"

namespace jorvane::svc {
namespace {

using namespace std::chrono_literals;

TEST(WriterFirstMutex, AWaitingWriterHoldsNewReadersBack) {
  WriterFirstMutex mu;
  mu.lock_shared();
  EXPECT_TRUE(mu.try_lock_shared());  // readers share
  mu.unlock_shared();
  EXPECT_FALSE(mu.try_lock());
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::unique_lock l(mu);
    written = true;
  });
  // Once the writer waits, a new reader is refused.
  while (mu.try_lock_shared()) {
    mu.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_FALSE(written.load());
  mu.unlock_shared();  // the reader inside leaves: the writer goes
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

TEST(WriterFirstMutex, WritersGetInUnderSteadyReading) {
  WriterFirstMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> passes{0};
  int value = 0;  // written only under the lock
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock l(mu);
        int seen = value;
        std::this_thread::yield();
        EXPECT_EQ(seen, value);  // no writer inside a pass
        ++passes;
      }
    });
  }
  for (int w = 0; w < 50; ++w) {
    // Readers are passing all along: each write still gets in.
    for (uint64_t seen = passes.load(); passes.load() < seen + 8;) std::this_thread::yield();
    std::unique_lock l(mu);
    ++value;
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(value, 50);
  EXPECT_GT(passes.load(), 0u);
}

}  // namespace
}  // namespace jorvane::svc
