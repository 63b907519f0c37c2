// The request storage's engine: one in-memory SQLite database holding the
// bytes of every accepted serialized request, bounded by a memory share.
//
// Table (created in a fresh in-memory database):
//
//     jrequests(id INTEGER PRIMARY KEY AUTOINCREMENT,   -- 1, 2, 3, ... never reused
//               request TEXT NOT NULL,                  -- the bytes, unchanged
//               request_length INTEGER NOT NULL)        -- their length
//
// Memory.  With the share S (bytes) and the memory-tier row:
//
//     SQLite hard heap limit = S
//     memoryThreshold        = (S / 100) * cleanup_threshold_percent
//     bytesToCleanup         = (S / 100) * cleanup_batch_size_percent
//     page cache             = cache_size_kb KiB
//
// The size figure compared with the threshold is page count x page size,
// free pages included.  Room is made in two places:
//   1. the cleanup loop (its own thread, every 300 ms): over the threshold,
//      either vacuum the free pages or delete the oldest rows whose running
//      total of lengths stays within bytesToCleanup, then vacuum;
//   2. the add path (`RetryableAdd`): in round i of `retries`, when the
//      live pages (free pages not counted) are over the threshold, or after
//      the previous round's insert met the heap limit, evict the
//      i * drop_size oldest rows, then check again; out-of-memory results of
//      SQLite (the heap limit) are counted and retried, other failures are
//      returned.
// The add path counts free pages as room because an insert fills them
// before the database grows.  Evicted rows stay in the size figure until
// the cleanup loop vacuums them, so a check on that figure would find the
// storage still full round after round and evict down to an empty table.
// This way the database never holds more pages than the threshold plus the
// request being added, and the vacuum's cost stays off the add path.
//
// The rollback journal lives in memory: without one, a statement that meets
// the heap limit leaves the database malformed.  The journal copies every
// page a transaction frees or moves, so deletions and vacuums run in steps
// of about 1 MiB each and need little room beside the data.
//
// The hard heap limit is process-wide in SQLite; the store has one SQLite
// database, so the share bounds it.
//
// Concurrency: one connection; every statement runs under one mutex, so
// callers (connection tasks, the cleanup loop, metrics) wait their turn.
// Counters are atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "jstore_tiers.h"
#include "model/request.h"
#include "svc_error.h"
#include "svc_log.h"

struct sqlite3;
struct sqlite3_stmt;

namespace jorvane::jstore::request {

// SQLite's out-of-memory result code: what meeting the heap limit returns.
inline constexpr int kSqliteNoMem = 7;

struct EngineMetrics {
  std::atomic<uint64_t> cleanups{0};         // rows deleted by the cleanup loop
  std::atomic<uint64_t> cleanupErrors{0};    // cleanup passes that failed
  std::atomic<uint64_t> insertionErrors{0};  // inserts failed, not for memory
  std::atomic<uint64_t> dropErrors{0};       // add-path evictions failed, not for memory
  std::atomic<uint64_t> getSizeErrors{0};    // size queries failed, not for memory
  std::atomic<uint64_t> oom{0};              // out-of-memory results
  std::atomic<uint64_t> insertions{0};       // requests inserted
  std::atomic<uint64_t> lost{0};             // adds that used up all their rounds
  std::atomic<uint64_t> drops{0};            // rows evicted on the add path
};

struct RequestsLookup {
  std::vector<model::Request> found;  // in the order of the ids asked
  uint64_t bytes = 0;                 // total length of the found ones
  std::vector<uint64_t> missing;      // ids with no row
  std::optional<svc::Error> error;    // a failure other than a missing row
};

class SqliteEngine {
 public:
  // Opens the database under the share `share` (bytes) with the SQLite
  // columns of the memory-tier row, and starts the cleanup loop.  A failure
  // of any set-up statement is returned.
  static svc::Result<std::unique_ptr<SqliteEngine>> NewSqliteEngine(int64_t share, const SqliteTuning& defaults,
                                                                    svc::Logger log);
  ~SqliteEngine();
  SqliteEngine(const SqliteEngine&) = delete;
  SqliteEngine& operator=(const SqliteEngine&) = delete;

  // Stores the bytes, making room as the header describes.  Fails with
  // SQLite's error, or, when every round found the storage full and evicted,
  // with "request storage is full: the request was not stored after %d
  // eviction rounds" (counted as lost).
  svc::Result<uint64_t> RetryableAdd(std::string_view bytes);
  // One insert, no room made.  Errors carry SQLite's result code.
  svc::Result<uint64_t> basicInsertion(std::string_view bytes);

  RequestsLookup GetRequests(const std::vector<uint64_t>& ids);
  // Rows with an id above `id`, in id order, at most `limit`.
  svc::Result<std::vector<model::Request>> GetRequestsByIterator(uint64_t id, uint64_t limit);
  svc::Result<std::optional<model::Request>> GetFirstRequest();
  svc::Result<std::optional<model::Request>> GetLastRequest();
  // Fails on an empty table ("no requests stored").
  svc::Result<uint64_t> GetLastRequestID();
  // The ids given from now on are above `id` (ids that a persistent queue
  // kept from before a restart must never name a new request).
  svc::Status StartIDsAbove(uint64_t id);
  // Deletes the n oldest rows (n <= 0 means 10); the rows deleted.
  svc::Result<int64_t> DeleteLastRequests(int64_t n);
  // One cleanup pass with a budget of `bytes`; the rows deleted.
  svc::Result<int64_t> CleanupOldRequests(uint64_t bytes);
  bool IsLowMemory();
  svc::Result<int64_t> TotalRecords();
  svc::Result<int64_t> GetSqliteSizeInBytes();
  svc::Result<int64_t> getFreelistCount();
  svc::Status fullIncrementalVacuum();

  // Stops the cleanup loop and closes the database; later calls fail.
  svc::Status Close();

  const EngineMetrics& metrics() const { return metrics_; }
  int64_t memoryThreshold() const { return memoryThreshold_; }
  uint64_t bytesToCleanup() const { return bytesToCleanup_; }

  // One tick of the cleanup loop, run by the loop and by tests.
  void cleanupTickForTest() { cleanupTick(); }

 private:
  SqliteEngine(int64_t share, const SqliteTuning& defaults, svc::Logger log);
  svc::Status open();
  void cleanupLoop();
  void cleanupTick();

  // Statement helpers; the caller holds mu_.  `oom` (when given) tells an
  // out-of-memory failure apart from the others.  A `Yield` (when given) is
  // the caller's lock on mu_, released between the steps of a long pass so
  // that adds are not held up by the cleanup loop.
  using Yield = std::unique_lock<std::mutex>*;
  svc::Status yieldLocked(Yield yield);
  svc::Error sqlError(std::string_view what, int rc, bool* oom) const;
  svc::Result<int64_t> pragmaIntLocked(const char* sql, bool* oom);
  svc::Status execLocked(const char* sql, bool* oom);
  svc::Status vacuumLocked(int64_t pages, bool* oom, Yield yield);
  svc::Status fullIncrementalVacuumLocked(bool* oom, Yield yield);
  svc::Result<int64_t> sizeLocked(bool* oom);
  svc::Result<int64_t> freelistLocked();
  svc::Result<int64_t> deleteOldestLocked(int64_t n, bool* oom);
  // Ids at which to cut the deletion of the oldest rows (at most max_rows,
  // whose running total of lengths stays within max_bytes) into steps.
  svc::Result<std::vector<int64_t>> oldestCutsLocked(int64_t max_rows, uint64_t max_bytes, bool* oom);
  svc::Result<int64_t> deleteUpToLocked(const std::vector<int64_t>& cuts, bool* oom, Yield yield);
  svc::Result<uint64_t> insertLocked(std::string_view bytes, bool* oom);
  svc::Result<int64_t> cleanupLocked(uint64_t bytes, bool* oom, Yield yield);
  svc::Result<std::optional<model::Request>> oneRowLocked(sqlite3_stmt* stmt);
  // Size over the threshold; with `free_pages_are_room`, free pages are
  // not counted.  A failed size query answers true.
  bool isLowMemoryLocked(bool free_pages_are_room);
  svc::Status checkOpenLocked() const;

  const int64_t share_;
  const SqliteTuning defaults_;
  const int64_t memoryThreshold_;
  const uint64_t bytesToCleanup_;
  svc::Logger log_;
  EngineMetrics metrics_;

  std::mutex mu_;  // the one connection
  sqlite3* db_ = nullptr;
  int64_t pageSize_ = 0;
  struct Statements;
  std::unique_ptr<Statements> stmts_;

  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool stopping_ = false;
  std::thread loop_;
};

}  // namespace jorvane::jstore::request
