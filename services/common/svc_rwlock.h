// A read-write lock whose waiting writer holds new readers back.
//
// glibc's rwlock and std::shared_mutex let readers in while a writer
// waits, so under steady reading a writer can wait for good.  Here:
//
//   1. Any number of readers hold the lock together while no writer holds
//      it or waits for it.
//   2. A writer that asks for the lock waits for the readers inside to
//      leave; readers that come after it wait until it has been and gone.
//   3. Writers queue among themselves in no particular order; readers that
//      waited behind a writer enter together after it.
//
// It meets the standard SharedMutex requirements, so std::shared_lock and
// std::unique_lock work on it.  Not recursive: a holder that asks again
// deadlocks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace jorvane::svc {

class WriterFirstMutex {
 public:
  void lock() {
    std::unique_lock l(mu_);
    ++writers_waiting_;
    writer_cv_.wait(l, [this] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    std::lock_guard l(mu_);
    writer_ = false;
    if (writers_waiting_ != 0) writer_cv_.notify_one();
    reader_cv_.notify_all();
  }

  void lock_shared() {
    std::unique_lock l(mu_);
    reader_cv_.wait(l, [this] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard l(mu_);
    if (writer_ || writers_waiting_ != 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    std::lock_guard l(mu_);
    if (--readers_ == 0 && writers_waiting_ != 0) writer_cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable reader_cv_, writer_cv_;
  uint64_t readers_ = 0;
  uint64_t writers_waiting_ = 0;
  bool writer_ = false;
};

}  // namespace jorvane::svc
