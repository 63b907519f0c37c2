// The persistent file queue: request ids kept in one LMDB file, so that
// queues outlive a restart of the store (not of the machine: the file lies
// in shared memory by default).
//
// File (`QueueFile`): one LMDB environment in one file (MDB_NOSUBDIR), one
// named database per queue, "queue:<queue id>", and the database "meta":
//
//   queue:<id>   "size"          number of items, decimal text
//                "1" .. "size"   item j: "<request id> <size>" (a bare
//                                "<request id>" reads with size 0); item 1
//                                is the oldest
//   meta         "last_request_id"  the highest request id ever enqueued
//
// Opening: the path is opened with O_NOFOLLOW (created 0600 when missing)
// and refused unless it is a regular file of the service's user; it is set
// to 0600.  While the store has it open it holds an exclusive flock on it;
// another process waits, trying every 50 ms with no time limit and logging
// once.  LMDB's own lock file is not used (the flock is the one lock and
// one mutex serialises the process's transactions).  The map size, and so
// the file, is bounded by `max_bytes`.  Enqueues fill at most 30 % of its
// pages, so that a take, which rewrites the items it moves down, always
// finds room; beyond that the enqueue is refused with a logged error ("the
// queue file is full").  At most 256 queues fit ("the queue file holds at most
// 256 queues").  Commits are not flushed to the disk: the file's content
// outlives the process (a kill included), not the machine.
//
// Queue (`FileQueue`): no capacity bound, no acknowledgement (taken ids are
// gone at once; Ack returns the ids unchanged), no statistics.  Enqueue
// applies the filter, then the throttler, and appends in one transaction.
// Dequeue takes items oldest first while the bytes taken are below the
// budget (0: none), at least one, then moves the rest down by the number
// taken, in one transaction: either the whole take happened or none of it.
// A missing "size" or one that is not a number counts as 0; a missing item
// fails with "item not found", a value that is not a number with the
// number-parsing error.
#pragma once

#include <lmdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "queue/queue.h"
#include "queue/throttler.h"
#include "svc_log.h"

namespace jorvane::jstore::queue {

inline constexpr char kFileEngine[] = "file";
inline constexpr unsigned kMaxFileQueues = 256;
inline constexpr auto kFileLockRetry = std::chrono::milliseconds(50);
inline constexpr char kQueueDbPrefix[] = "queue:";
inline constexpr char kMetaDb[] = "meta";
inline constexpr char kSizeKey[] = "size";
inline constexpr char kLastRequestIdKey[] = "last_request_id";
// Enqueues fill at most 30 % of the file's pages.
inline constexpr size_t kEnqueueSharePercent = 30;
inline constexpr size_t kEnqueueShareDivisor = 100;

class QueueFile;

// One transaction; its databases are opened through it.
class FileTxn {
 public:
  // A named database; created when `create` (write transactions only).
  svc::Result<MDB_dbi> open(const std::string& name, bool create);
  std::optional<std::string> get(MDB_dbi db, std::string_view key);
  svc::Status put(MDB_dbi db, std::string_view key, std::string_view value);
  svc::Status del(MDB_dbi db, std::string_view key);

 private:
  friend class QueueFile;
  explicit FileTxn(MDB_txn* txn) : txn_(txn) {}
  MDB_txn* txn_;
};

class QueueFile {
 public:
  // Blocks until the file's lock is had.
  static svc::Result<std::shared_ptr<QueueFile>> Open(const std::string& path, uint64_t max_bytes, svc::Logger log);
  ~QueueFile();
  QueueFile(const QueueFile&) = delete;
  QueueFile& operator=(const QueueFile&) = delete;

  using Work = std::function<svc::Status(FileTxn&)>;
  // Runs `work` in a write transaction, committed when it succeeds.
  svc::Status Write(const Work& work);
  svc::Status Read(const Work& work);
  // Closes the environment and releases the lock; later work fails.
  svc::Status Close();
  // True when the pages in use pass the share of the file that enqueues may
  // fill (a take rewrites the items it moves down, so it needs as many free
  // pages as the queue holds).
  bool BeyondEnqueueShare();
  // The highest request id enqueued into any queue of the file (0: none).
  uint64_t LastRequestID();
  const svc::Logger& log() const { return log_; }

 private:
  QueueFile(int fd, MDB_env* env, svc::Logger log) : fd_(fd), env_(env), log_(std::move(log)) {}
  svc::Status run(const Work& work, bool write);

  std::mutex mu_;
  int fd_;
  MDB_env* env_;
  svc::Logger log_;
};

// The stored size of a queue database: missing or not a number is 0.
uint64_t StoredSize(FileTxn& txn, MDB_dbi db);

class FileQueue : public Queue {
 public:
  static svc::Result<QueuePtr> NewFileQueue(std::shared_ptr<QueueFile> file, const std::string& id,
                                            const model::QueueOptions& options, model::RequestFilter filter,
                                            const model::ThrottleOptions* throttle, Clock clock = SystemClock());

  svc::Result<std::vector<uint64_t>> Ack(const std::vector<uint64_t>& ids) override { return ids; }
  svc::Result<std::vector<uint64_t>> Dequeue(uint64_t limit, uint64_t maxBytes) override;
  svc::Status Enqueue(const std::vector<model::RequestMeta>& list) override;
  const std::string& GetID() const override { return id_; }
  bool IsInactive() override;
  svc::Result<uint64_t> Len() override;
  svc::Status Shutdown() override { return svc::Status::success(); }
  std::map<std::string, int64_t> Stats() override { return {}; }
  void UpdateFilter(model::RequestFilter filter) override;

 private:
  FileQueue(std::shared_ptr<QueueFile> file, std::string id, MDB_dbi db, MDB_dbi meta,
            const model::QueueOptions& options, model::RequestFilter filter, std::unique_ptr<Throttler> throttler,
            Clock clock);

  std::shared_ptr<QueueFile> file_;
  const std::string id_;
  const MDB_dbi db_, meta_;
  const model::QueueOptions options_;
  Clock clock_;
  std::mutex mu_;  // lastRead_, filter_, throttler_
  std::chrono::system_clock::time_point lastRead_;
  model::RequestFilter filter_;
  std::unique_ptr<Throttler> throttler_;
};

}  // namespace jorvane::jstore::queue
