// The request storage's SQLite engine (see sqlite_engine.h).
#include "sqlite_engine.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace jorvane::jstore::request {

namespace {

// Stores requests as rows of an in-memory SQLite table and works to hold it within a byte share by
// deleting the oldest rows. One connection and its prepared statements are shared under mu_, which
// the helpers ending in Locked expect to be held. Adding evicts rows and retries when memory is
// short, while a background thread checks the size between 300 ms waits, vacuums or deletes a
// batch, and gives up mu_ between steps so that callers get in. A heap-limit failure travels up
// through the oom flags, because it alone is retried. Close joins the thread before it closes the
// database.
constexpr auto kCleanupTick = std::chrono::milliseconds(300);
constexpr int kCleanupAttempts = 3;
constexpr int kFullVacuumPasses = 10;
constexpr int64_t kDefaultDeleteRows = 10;
// Work per write transaction.  The rollback journal holds a copy of every
// page a transaction frees or moves, so deletions and vacuums go in steps
// that need little memory beside the data, whatever the amount to free.
constexpr uint64_t kDeleteStepBytes = 1 << 20;
constexpr int64_t kVacuumStepPages = 256;

// An owning prepared statement, reset before every use.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s); }
  // Clearing the bindings matters as well as the reset: the insert binds the caller's bytes
  // without a copy, and that pointer must not survive into the next use.
  sqlite3_stmt* use() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return s;
  }
};

// Resets a statement when a use of it ends, so no read cursor outlives it.
struct Done {
  sqlite3_stmt* s;
  ~Done() { sqlite3_reset(s); }
};

// Expects the id in column 0 and the request in column 1. The bytes are copied because SQLite's
// pointer is only good until the statement is stepped or reset.
model::Request row_request(sqlite3_stmt* s) {
  model::Request r;
  r.ID = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  const void* data = sqlite3_column_blob(s, 1);
  int len = sqlite3_column_bytes(s, 1);
  if (data != nullptr && len > 0) r.RawRequest.assign(static_cast<const char*>(data), static_cast<size_t>(len));
  r.Size = static_cast<int64_t>(r.RawRequest.size());
  return r;
}

}  // namespace

struct SqliteEngine::Statements {
  Stmt insert, byId, iterate, first, last, lastId, lengths, deleteUpTo, count, pageCount,
      freelist;
};

// Both figures divide before they multiply, so the share counts in whole hundreds: a share of 1050
// bytes at 80 percent gives a threshold of 10 * 80 = 800.
SqliteEngine::SqliteEngine(int64_t share, const SqliteTuning& defaults, svc::Logger log)
    : share_(share),
      defaults_(defaults),
      memoryThreshold_((share / 100) * static_cast<int64_t>(defaults.cleanup_threshold_percent)),
      bytesToCleanup_(static_cast<uint64_t>(share / 100) * defaults.cleanup_batch_size_percent),
      log_(std::move(log)),
      stmts_(std::make_unique<Statements>()) {}

// The thread starts only after open has succeeded, so it never sees a half-prepared database. Its
// raw pointer stays good when the unique_ptr moves, and the destructor joins the thread through
// Close.
svc::Result<std::unique_ptr<SqliteEngine>> SqliteEngine::NewSqliteEngine(int64_t share,
                                                                         const SqliteTuning& defaults,
                                                                         svc::Logger log) {
  std::unique_ptr<SqliteEngine> e(new SqliteEngine(share, defaults, std::move(log)));
  if (svc::Status st = e->open(); !st) return st.error();
  e->loop_ = std::thread([raw = e.get()] { raw->cleanupLoop(); });
  return e;
}

SqliteEngine::~SqliteEngine() { (void)Close(); }

// Call it before any other use of the connection, whose last message it reads. The low byte of an
// extended result code is the primary code, so every variant of an out-of-memory failure sets the
// flag.
svc::Error SqliteEngine::sqlError(std::string_view what, int rc, bool* oom) const {
  if (oom != nullptr) *oom = (rc & 0xff) == kSqliteNoMem;
  std::string text(what);
  text += ": ";
  const char* msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  text += msg != nullptr ? msg : sqlite3_errstr(rc);
  return svc::Error(std::move(text));
}

// Lets waiting callers take mu_ between two steps of long work. A null yield keeps the lock
// throughout; otherwise the database is checked again, since state may have changed while the lock
// was free.
svc::Status SqliteEngine::yieldLocked(Yield yield) {
  if (yield == nullptr) return svc::Status::success();
  yield->unlock();
  yield->lock();
  return checkOpenLocked();
}

svc::Status SqliteEngine::checkOpenLocked() const {
  if (db_ == nullptr) return svc::Error("request storage is closed");
  return svc::Status::success();
}

svc::Status SqliteEngine::open() {
  std::lock_guard<std::mutex> lock(mu_);
  // In memory, no file; one connection used under mu_ (the library's own
  // mutexes are not needed).
  int rc = sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite usually hands out a connection even when opening fails, so it has to be closed here,
  // after its message was read.
  if (rc != SQLITE_OK) {
    svc::Error e = sqlError("failed to open request storage", rc, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
    return e;
  }
  // This limit applies to SQLite's whole heap in the process, not to this connection alone.
  // Allocations beyond it fail with an out-of-memory code, which the eviction and cleanup paths
  // handle.
  sqlite3_hard_heap_limit64(share_);
  std::string cache = "PRAGMA cache_size = -" + std::to_string(defaults_.cache_size_kb) + ";";
  // The order counts: auto_vacuum mode 2 (incremental) has to be set before the first table
  // exists. A negative cache_size is in KiB rather than pages. AUTOINCREMENT keeps the ids of
  // deleted rows from being handed out again and creates the sqlite_sequence table that
  // StartIDsAbove edits.
  const char* setup[] = {
      // A rollback journal in memory, not none: a statement that meets the
      // heap limit must roll back, or the database is left malformed.
      "PRAGMA journal_mode = MEMORY;",
      "PRAGMA auto_vacuum = 2;",
      cache.c_str(),
      "CREATE TABLE IF NOT EXISTS jrequests (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " request TEXT NOT NULL, request_length INTEGER NOT NULL);",
  };
  for (const char* sql : setup) {
    if (svc::Status st = execLocked(sql, nullptr); !st) return st;
  }
  auto page = pragmaIntLocked("PRAGMA page_size;", nullptr);
  if (!page) return page.error();
  pageSize_ = *page;

  // Preparing has to follow the setup, because the statements are compiled against the table. If
  // one fails, those already prepared are finalized when the engine is destroyed.
  struct {
    Stmt* stmt;
    const char* sql;
  } prepared[] = {
      {&stmts_->insert, "INSERT INTO jrequests (request, request_length) VALUES (?, ?);"},
      {&stmts_->byId, "SELECT id, request FROM jrequests WHERE id = ?;"},
      {&stmts_->iterate, "SELECT id, request FROM jrequests WHERE id > ? ORDER BY id LIMIT ?;"},
      {&stmts_->first, "SELECT id, request FROM jrequests ORDER BY id ASC LIMIT 1;"},
      {&stmts_->last, "SELECT id, request FROM jrequests ORDER BY id DESC LIMIT 1;"},
      {&stmts_->lastId, "SELECT id FROM jrequests ORDER BY id DESC LIMIT 1;"},
      {&stmts_->lengths, "SELECT id, request_length FROM jrequests ORDER BY id;"},
      {&stmts_->deleteUpTo, "DELETE FROM jrequests WHERE id <= ?;"},
      {&stmts_->count, "SELECT COUNT(*) FROM jrequests;"},
      {&stmts_->pageCount, "PRAGMA page_count;"},
      {&stmts_->freelist, "PRAGMA freelist_count;"},
  };
  for (auto& p : prepared) {
    rc = sqlite3_prepare_v3(db_, p.sql, -1, SQLITE_PREPARE_PERSISTENT, &p.stmt->s, nullptr);
    if (rc != SQLITE_OK) return sqlError("failed to prepare request storage statement", rc, nullptr);
  }
  return svc::Status::success();
}

// Rewrites the AUTOINCREMENT counter to the larger of id and the highest stored id. With id 500
// and rows up to 20 the next insert gets 501; with rows up to 700 it gets 701. COALESCE covers the
// empty table, where MAX(id) is null.
svc::Status SqliteEngine::StartIDsAbove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (id > static_cast<uint64_t>(INT64_MAX)) return svc::Error("request id " + std::to_string(id) + " is out of range");
  std::string sql = "DELETE FROM sqlite_sequence WHERE name = 'jrequests'; INSERT INTO sqlite_sequence (name, seq) "
                    "SELECT 'jrequests', MAX(" + std::to_string(id) + ", COALESCE(MAX(id), 0)) FROM jrequests;";
  return execLocked(sql.c_str(), nullptr);
}

// Can be called again: a second call finds no thread to join and no database. The join comes
// before mu_ is taken, because a running cleanup tick needs mu_ to finish and holding it here
// would deadlock.
svc::Status SqliteEngine::Close() {
  {
    std::lock_guard<std::mutex> lock(loopMu_);
    stopping_ = true;
  }
  loopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return svc::Status::success();
  // sqlite3_close refuses a connection that still has live statements, so they go first.
  stmts_.reset();  // finalizes every statement
  int rc = sqlite3_close(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return svc::Error(std::string("failed to close request storage: ") + sqlite3_errstr(rc));
  return svc::Status::success();
}

// ---- statement helpers (mu_ held) ----

svc::Status SqliteEngine::execLocked(const char* sql, bool* oom) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return sqlError(sql, rc, oom);
  return svc::Status::success();
}

// Prepares afresh on each call, for use before the shared statements exist. The value is read
// before finalizing, which ends the row.
svc::Result<int64_t> SqliteEngine::pragmaIntLocked(const char* sql, bool* oom) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) return sqlError(sql, rc, oom);
  rc = sqlite3_step(s);
  int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW) return sqlError(sql, rc, oom);
  return v;
}

svc::Result<int64_t> SqliteEngine::freelistLocked() {
  sqlite3_stmt* s = stmts_->freelist.use();
  Done done{s};
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) return sqlError("failed to read free page count", rc, nullptr);
  return sqlite3_column_int64(s, 0);
}

// Free pages are part of page_count, so deleting rows does not lower this figure until a vacuum
// returns their pages.
svc::Result<int64_t> SqliteEngine::sizeLocked(bool* oom) {
  sqlite3_stmt* s = stmts_->pageCount.use();
  Done done{s};
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) return sqlError("failed to read request storage size", rc, oom);
  return sqlite3_column_int64(s, 0) * pageSize_;
}

// Works in steps of at most 256 pages: 600 pages go as 256, 256 and 88. The lock is offered
// between steps but not after the last one.
svc::Status SqliteEngine::vacuumLocked(int64_t pages, bool* oom, Yield yield) {
  while (pages > 0) {
    int64_t step = std::min(pages, kVacuumStepPages);
    std::string sql = "PRAGMA incremental_vacuum(" + std::to_string(step) + ");";
    if (svc::Status st = execLocked(sql.c_str(), oom); !st) return st;
    pages -= step;
    if (pages > 0) {
      if (svc::Status st = yieldLocked(yield); !st) return st;
    }
  }
  return svc::Status::success();
}

// Reads the free list again on each pass, since other callers may free or fill pages during a
// yield. A vacuum failure still ends in success here, though it may have set the oom flag; a free
// list that cannot be read is returned as an error.
svc::Status SqliteEngine::fullIncrementalVacuumLocked(bool* oom, Yield yield) {
  for (int i = 0; i < kFullVacuumPasses; ++i) {
    auto free_pages = freelistLocked();
    if (!free_pages) return free_pages.error();
    if (*free_pages == 0) break;
    // A failing vacuum statement ends the passes; what it freed stays freed.
    if (!vacuumLocked(*free_pages, oom, yield)) break;
  }
  return svc::Status::success();
}

// Walks the rows from the oldest and returns ascending ids at which to split the deletion, each
// step closing once it holds 1 MiB. Five rows of 400 KiB with ids 1 to 5 give the cuts 3 (1200
// KiB) and 5 (the remaining 800 KiB). The read cursor is reset on return, before the caller starts
// deleting.
svc::Result<std::vector<int64_t>> SqliteEngine::oldestCutsLocked(int64_t max_rows, uint64_t max_bytes,
                                                                 bool* oom) {
  std::vector<int64_t> cuts;
  sqlite3_stmt* s = stmts_->lengths.use();
  Done done{s};
  uint64_t total = 0;
  uint64_t step = 0;
  int64_t rows = 0;
  int64_t last = 0;
  int rc = SQLITE_DONE;
  while (rows < max_rows && (rc = sqlite3_step(s)) == SQLITE_ROW) {
    uint64_t len = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
    // Stops before the row that would exceed the budget. UINT64_MAX as the budget leaves max_rows
    // as the only bound.
    if (total + len > max_bytes) break;
    total += len;
    step += len;
    last = sqlite3_column_int64(s, 0);
    ++rows;
    if (step >= kDeleteStepBytes) {
      cuts.push_back(last);
      step = 0;
    }
  }
  // Stopping at the byte budget leaves rc at SQLITE_ROW, which is not a failure.
  if (rows < max_rows && rc != SQLITE_ROW && rc != SQLITE_DONE)
    return sqlError("failed to select old requests", rc, oom);
  // Closes the last, partly filled step. The second condition covers rows that all have length 0:
  // they never add to step but still need one cut.
  if (step > 0 || (cuts.empty() && last > 0)) cuts.push_back(last);
  return cuts;
}

// Each cut is a statement and transaction of its own, which bounds the journal. After a failure
// the earlier steps stay deleted, although the error carries no row count.
svc::Result<int64_t> SqliteEngine::deleteUpToLocked(const std::vector<int64_t>& cuts, bool* oom, Yield yield) {
  int64_t rows = 0;
  for (int64_t cut : cuts) {
    if (cut != cuts.front()) {
      if (svc::Status st = yieldLocked(yield); !st) return st.error();
    }
    sqlite3_stmt* s = stmts_->deleteUpTo.use();
    Done done{s};
    sqlite3_bind_int64(s, 1, cut);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) return sqlError("failed to delete old requests", rc, oom);
    rows += static_cast<int64_t>(sqlite3_changes64(db_));
  }
  return rows;
}

// Zero or a negative n means 10 rows. Passing no yield keeps mu_ held for the whole deletion, so
// an adding caller's eviction is not interleaved with other inserts.
svc::Result<int64_t> SqliteEngine::deleteOldestLocked(int64_t n, bool* oom) {
  if (n <= 0) n = kDefaultDeleteRows;
  auto cuts = oldestCutsLocked(n, UINT64_MAX, oom);
  if (!cuts) return cuts.error();
  return deleteUpToLocked(*cuts, oom, nullptr);
}

svc::Result<uint64_t> SqliteEngine::insertLocked(std::string_view bytes, bool* oom) {
  sqlite3_stmt* s = stmts_->insert.use();
  Done done{s};
  // SQLITE_STATIC means SQLite makes no copy, so bytes must stay alive until the step below has
  // run. The explicit length keeps embedded zero bytes.
  sqlite3_bind_text64(s, 1, bytes.data(), bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_int64(s, 2, static_cast<int64_t>(bytes.size()));
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return sqlError("failed to insert request", rc, oom);
  return static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
}

// Does one of two jobs per call: it vacuums pages that are already free and reports 0 rows, or,
// when there are none, deletes up to bytes of the oldest requests and vacuums what that freed.
svc::Result<int64_t> SqliteEngine::cleanupLocked(uint64_t bytes, bool* oom, Yield yield) {
  auto free_pages = freelistLocked();
  if (!free_pages) return free_pages.error();
  if (*free_pages > 0) {
    // Freed pages first: vacuuming them lowers the size figure without
    // deleting anything.
    if (svc::Status st = vacuumLocked(*free_pages, oom, yield); !st) return st.error();
    return int64_t{0};
  }
  auto cuts = oldestCutsLocked(INT64_MAX, bytes, oom);
  if (!cuts) return cuts.error();
  auto rows = deleteUpToLocked(*cuts, oom, yield);
  if (!rows) return rows.error();
  if (svc::Status st = fullIncrementalVacuumLocked(oom, yield); !st) return st.error();
  return *rows;
}

// With 1000 pages of which 300 are free, the flag decides whether 700 or 1000 pages are held
// against the threshold. Being exactly at the threshold is not low. A size that cannot be read
// counts as low, so callers make room rather than grow blindly.
bool SqliteEngine::isLowMemoryLocked(bool free_pages_are_room) {
  bool oom = false;
  auto size = sizeLocked(&oom);
  svc::Result<int64_t> free_pages = int64_t{0};
  if (size && free_pages_are_room) free_pages = freelistLocked();
  const svc::Error* failure = !size ? &size.error() : !free_pages ? &free_pages.error() : nullptr;
  if (failure != nullptr) {
    if (oom) {
      metrics_.oom.fetch_add(1, std::memory_order_relaxed);
    } else {
      log_.error("failed to get request storage size").err(*failure).send();
      metrics_.getSizeErrors.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  }
  return *size - *free_pages * pageSize_ > memoryThreshold_;
}

// Takes a statement with its parameters already bound and resets it on return. No matching row is
// an empty optional, not an error.
svc::Result<std::optional<model::Request>> SqliteEngine::oneRowLocked(sqlite3_stmt* s) {
  Done done{s};
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<model::Request>();
  if (rc != SQLITE_ROW) return sqlError("failed to read request", rc, nullptr);
  return std::optional<model::Request>(row_request(s));
}

// ---- public operations ----

svc::Result<uint64_t> SqliteEngine::RetryableAdd(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (svc::Status st = checkOpenLocked(); !st) return st.error();
  std::optional<svc::Error> last_insert_error;
  bool insert_failed_for_memory = false;
  const int64_t rounds = static_cast<int64_t>(defaults_.retries);
  for (int64_t round = 1; round <= rounds; ++round) {
    bool insert_now = true;
    // Free pages are room here: the insert fills them before the database
    // grows.  After an insert met the heap limit, make room even when the
    // figure is under the threshold: the same insert would fail again.
    if (insert_failed_for_memory || isLowMemoryLocked(/*free_pages_are_room=*/true)) {
      bool oom = false;
      auto rows = deleteOldestLocked(round * static_cast<int64_t>(defaults_.drop_size), &oom);
      if (rows) {
        metrics_.drops.fetch_add(static_cast<uint64_t>(*rows), std::memory_order_relaxed);
        insert_now = false;  // check the room again in the next round
        insert_failed_for_memory = false;
      } else if (oom) {
        metrics_.oom.fetch_add(1, std::memory_order_relaxed);
      } else {
        metrics_.dropErrors.fetch_add(1, std::memory_order_relaxed);
        return rows.error();
      }
    }
    if (!insert_now) continue;
    bool oom = false;
    auto id = insertLocked(bytes, &oom);
    if (id) {
      metrics_.insertions.fetch_add(1, std::memory_order_relaxed);
      return id;
    }
    if (!oom) {
      metrics_.insertionErrors.fetch_add(1, std::memory_order_relaxed);
      return id.error();
    }
    metrics_.oom.fetch_add(1, std::memory_order_relaxed);
    last_insert_error = id.error();
    insert_failed_for_memory = true;
  }
  // Reached only when the rounds are used up; failures other than memory have returned above under
  // their own counters.
  metrics_.lost.fetch_add(1, std::memory_order_relaxed);
  if (last_insert_error) return *last_insert_error;
  return svc::Error("request storage is full: the request was not stored after " +
                    std::to_string(rounds) + " eviction rounds");
}

// A single insert with no eviction, retry or metrics.
svc::Result<uint64_t> SqliteEngine::basicInsertion(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (svc::Status st = checkOpenLocked(); !st) return st.error();
  return insertLocked(bytes, nullptr);
}

// Results follow the order of ids, and an id given twice is looked up and counted twice. After a
// read error the rows found so far stay in the result beside the error.
RequestsLookup SqliteEngine::GetRequests(const std::vector<uint64_t>& ids) {
  RequestsLookup out;
  std::lock_guard<std::mutex> lock(mu_);
  if (svc::Status st = checkOpenLocked(); !st) {
    out.error = st.error();
    return out;
  }
  out.found.reserve(ids.size());
  for (uint64_t id : ids) {
    sqlite3_stmt* s = stmts_->byId.use();
    sqlite3_bind_int64(s, 1, static_cast<int64_t>(id));
    auto row = oneRowLocked(s);
    if (!row) {
      out.error = row.error();
      return out;
    }
    if (!row->has_value()) {
      out.missing.push_back(id);
      continue;
    }
    out.bytes += static_cast<uint64_t>((*row)->Size);
    out.found.push_back(std::move(**row));
  }
  return out;
}

// The given id is excluded, so passing the last id of one page fetches the next.
svc::Result<std::vector<model::Request>> SqliteEngine::GetRequestsByIterator(uint64_t id, uint64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  if (svc::Status st = checkOpenLocked(); !st) return st.error();
  sqlite3_stmt* s = stmts_->iterate.use();
  Done done{s};
  sqlite3_bind_int64(s, 1, static_cast<int64_t>(id));
  // Clamped because a cast to a negative number would mean no limit to SQLite.
  sqlite3_bind_int64(s, 2, limit > INT64_MAX ? INT64_MAX : static_cast<int64_t>(limit));
  std::vector<model::Request> out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(row_request(s));
  if (rc != SQLITE_DONE) return sqlError("failed to read requests", rc, nullptr);
  return out;
}

svc::Result<std::optional<model::Request>> SqliteEngine::GetFirstRequest() {
  std::lock_guard<std::mutex> lock(mu_);
  if (svc::Status st = checkOpenLocked(); !st) return st.error();
  return oneRowLocked(stmts_->first.use());
}

svc::Result<std::optional<model::Request>> SqliteEngine::GetLastRequest() {
  std::lock_guard<std::mutex> lock(mu_);
  if (svc::Status st = checkOpenLocked(); !st) return st.error();
  return oneRowLocked(stmts_->last.use());
}

// An empty table is an error here, whereas GetLastRequest returns an empty optional for it.
svc::Result<uint64_t> SqliteEngine::GetLastRequestID() {
  std::lock_guard<std::mutex> lock(mu_);
  if (svc::Status st = checkOpenLocked(); !st) return st.error();
  sqlite3_stmt* s = stmts_->lastId.use();
  Done done{s};
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return svc::Error("no requests stored");
  if (rc != SQLITE_ROW) return sqlError("failed to read the last request id", rc, nullptr);
  return static_cast<uint64_t>(sqlite3_column_int64(s, 0));
}

// Deletes the n oldest requests, those with the lowest ids, despite its name.
svc::Result<int64_t> SqliteEngine::DeleteLastRequests(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (svc::Status st = checkOpenLocked(); !st) return st.error();
  return deleteOldestLocked(n, nullptr);
}

// Runs without a yield, so other callers wait until the deletion and vacuum are done. It may
// return 0 because it only vacuumed free pages.
svc::Result<int64_t> SqliteEngine::CleanupOldRequests(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (svc::Status st = checkOpenLocked(); !st) return st.error();
  return cleanupLocked(bytes, nullptr, nullptr);
}

// A closed storage reports false. Free pages count as used here, unlike in RetryableAdd, because
// they still occupy memory until vacuumed.
bool SqliteEngine::IsLowMemory() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return false;
  return isLowMemoryLocked(false);
}

svc::Result<int64_t> SqliteEngine::TotalRecords() {
  std::lock_guard<std::mutex> lock(mu_);
  if (svc::Status st = checkOpenLocked(); !st) return st.error();
  sqlite3_stmt* s = stmts_->count.use();
  Done done{s};
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) return sqlError("failed to count requests", rc, nullptr);
  return sqlite3_column_int64(s, 0);
}

// Includes free pages, so it can stay unchanged right after a deletion.
svc::Result<int64_t> SqliteEngine::GetSqliteSizeInBytes() {
  std::lock_guard<std::mutex> lock(mu_);
  if (svc::Status st = checkOpenLocked(); !st) return st.error();
  return sizeLocked(nullptr);
}

svc::Result<int64_t> SqliteEngine::getFreelistCount() {
  std::lock_guard<std::mutex> lock(mu_);
  if (svc::Status st = checkOpenLocked(); !st) return st.error();
  return freelistLocked();
}

// Holds mu_ for all passes, as no yield is given.
svc::Status SqliteEngine::fullIncrementalVacuum() {
  std::lock_guard<std::mutex> lock(mu_);
  if (svc::Status st = checkOpenLocked(); !st) return st;
  return fullIncrementalVacuumLocked(nullptr, nullptr);
}

// ---- cleanup loop ----

void SqliteEngine::cleanupLoop() {
  log_.info("request storage memory loop: [" + std::to_string(memoryThreshold_) + ":" +
            std::to_string(bytesToCleanup_) + "]")
      .send();
  std::unique_lock<std::mutex> lock(loopMu_);
  while (!stopping_) {
    // The predicate catches a stop that was set while the tick ran and loopMu_ was free, so a
    // notification sent then is not lost.
    if (loopCv_.wait_for(lock, kCleanupTick, [this] { return stopping_; })) break;
    lock.unlock();
    cleanupTick();
    lock.lock();
  }
}

// One successful cleanup ends the tick, even if the size is still above the threshold: free pages
// may go in this tick and rows in the next.
void SqliteEngine::cleanupTick() {
  std::unique_lock<std::mutex> lock(mu_);
  if (db_ == nullptr || !isLowMemoryLocked(false)) return;
  for (int attempt = 1; attempt <= kCleanupAttempts; ++attempt) {
    bool oom = false;
    auto rows = cleanupLocked(bytesToCleanup_, &oom, &lock);
    if (rows) {
      metrics_.cleanups.fetch_add(static_cast<uint64_t>(*rows), std::memory_order_relaxed);
      return;
    }
    if (oom) metrics_.oom.fetch_add(1, std::memory_order_relaxed);
    // Memory failures are retried up to 3 times, and only the last one is logged; any other error
    // ends the tick at once.
    if (!oom || attempt == kCleanupAttempts) {
      log_.error("failed to cleanup old requests").err(rows.error()).send();
      metrics_.cleanupErrors.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

}  // namespace jorvane::jstore::request
