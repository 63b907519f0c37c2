// The persistent file queue on LMDB (see file_queue.h).
#include "queue/file_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "svc_textfmt.h"

namespace jorvane::jstore::queue {

using svc::Error;
using svc::Result;
using svc::Status;

namespace {

// Keeps queues as named databases in one LMDB file, which a flock reserves for one process.
// QueueFile::Open takes the lock before it opens the environment, and queue data is then read and
// written through run, which handles one transaction at a time and commits only a successful
// write. A FileQueue holds its items under the decimal keys 1 to n and n itself under kSizeKey:
// Enqueue appends after n, Dequeue takes from 1 and renumbers the rest, so the keys stay without
// gaps. Filter, throttler and last read time live in memory under the queue's own mutex, which is
// released before the file is touched.
Error lmdb_error(std::string_view what, int rc) { return Error(std::string(what) + ": " + mdb_strerror(rc)); }

// The cast only suits the field type of MDB_val. Nothing is copied here, so the text must outlive
// the LMDB call.
MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// "<id> <size>" or "<id>".
Result<std::pair<uint64_t, uint64_t>> parse_item(std::string_view v) {
  size_t space = v.find(' ');
  // Without a space substr takes the whole text: "42" gives id 42 and size 0, "42 1500" gives both
  // numbers.
  Result<uint64_t> id = svc::ParseUint(v.substr(0, space));
  if (!id.ok()) return id.error();
  if (space == std::string_view::npos) return std::make_pair(*id, uint64_t{0});
  Result<uint64_t> size = svc::ParseUint(v.substr(space + 1));
  if (!size.ok()) return size.error();
  return std::make_pair(*id, *size);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor over: the destructor then finds -1 and leaves it open.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

// ---- FileTxn ----

Result<MDB_dbi> FileTxn::open(const std::string& name, bool create) {
  MDB_dbi db = 0;
  int rc = mdb_dbi_open(txn_, name.c_str(), create ? MDB_CREATE : 0, &db);
  if (rc == MDB_DBS_FULL)
    return Error("the queue file holds at most " + std::to_string(kMaxFileQueues) + " queues");
  if (rc == MDB_NOTFOUND) return Error(svc::format_text("bucket %s not found", {name}));
  if (rc != 0) return lmdb_error("open " + name, rc);
  return db;
}

std::optional<std::string> FileTxn::get(MDB_dbi db, std::string_view key) {
  MDB_val k = val(key), v{};
  // A failure of any kind reads as absent, not only a missing key.
  if (mdb_get(txn_, db, &k, &v) != 0) return std::nullopt;
  // Copied, because LMDB's pointer holds only until the next write or the end of the transaction,
  // and Dequeue writes right after reading.
  return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
}

Status FileTxn::put(MDB_dbi db, std::string_view key, std::string_view value) {
  MDB_val k = val(key), v = val(value);
  int rc = mdb_put(txn_, db, &k, &v, 0);
  if (rc == MDB_MAP_FULL) return Error("the queue file is full");
  if (rc != 0) return lmdb_error("put", rc);
  return Status::success();
}

Status FileTxn::del(MDB_dbi db, std::string_view key) {
  MDB_val k = val(key);
  int rc = mdb_del(txn_, db, &k, nullptr);
  // Deleting a key that is not there counts as done.
  if (rc != 0 && rc != MDB_NOTFOUND) return lmdb_error("delete", rc);
  return Status::success();
}

namespace {

// A stored number: missing or not a number is 0.
uint64_t stored_number(FileTxn& txn, MDB_dbi db, std::string_view key) {
  std::optional<std::string> v = txn.get(db, key);
  if (!v) return 0;
  Result<uint64_t> n = svc::ParseUint(*v);
  return n.ok() ? *n : 0;
}

}  // namespace

uint64_t StoredSize(FileTxn& txn, MDB_dbi db) { return stored_number(txn, db, kSizeKey); }

// ---- QueueFile ----

Result<std::shared_ptr<QueueFile>> QueueFile::Open(const std::string& path, uint64_t max_bytes, svc::Logger log) {
  // A fixed name in a world-writable directory: a planted link or someone
  // else's file must not take the queue.
  Fd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.fd < 0) return Error("open queue file " + path + ": " + std::strerror(errno));
  struct stat st {};
  // Looks at the open descriptor rather than the path, so the checks concern the very file that is
  // locked below.
  if (::fstat(fd.fd, &st) != 0) return Error("stat queue file " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error("queue file " + path + " is not a regular file");
  if (st.st_uid != ::geteuid())
    return Error("queue file " + path + " belongs to user " + std::to_string(st.st_uid) + ", not to this service");
  // The mode given to open applies only to a newly created file; an existing one is narrowed here.
  if (::fchmod(fd.fd, 0600) != 0) return Error("chmod queue file " + path + ": " + std::strerror(errno));
  bool logged = false;
  // Tries without blocking so that the wait can be logged, once. It goes on for as long as the
  // other process holds the lock.
  while (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Error("lock queue file " + path + ": " + std::strerror(errno));
    if (!logged) log.warn("queue file is in use by another process, waiting for it").str("path", path).send();
    logged = true;
    std::this_thread::sleep_for(kFileLockRetry);
  }

  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) return lmdb_error("queue file", rc);
  // Closes the environment on the early returns below; LMDB asks for that even when mdb_env_open
  // fails.
  std::unique_ptr<MDB_env, void (*)(MDB_env*)> owned(env, mdb_env_close);
  // The meta database takes a slot besides the queues.
  if (int rc = mdb_env_set_maxdbs(env, kMaxFileQueues + 1); rc != 0) return lmdb_error("queue file", rc);
  if (int rc = mdb_env_set_mapsize(env, max_bytes); rc != 0) return lmdb_error("queue file map size", rc);
  // MDB_NOLOCK leaves locking to this class: the flock keeps other processes out and mu_ orders
  // the threads. With MDB_NOSYNC a commit is not flushed to disk, so a system crash can cost the
  // latest commits.
  unsigned flags = MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS | MDB_NOSYNC | MDB_NOMETASYNC;
  if (int rc = mdb_env_open(env, path.c_str(), flags, 0600); rc != 0) return lmdb_error("open queue file " + path, rc);
  // From here the object owns the descriptor and the environment, and its destructor closes both
  // if the write below fails.
  std::shared_ptr<QueueFile> f(new QueueFile(fd.release(), owned.release(), std::move(log)));
  // The meta database exists from the start, so that reads find it.
  Status meta = f->Write([](FileTxn& t) -> Status {
    Result<MDB_dbi> db = t.open(kMetaDb, true);
    return db.ok() ? Status::success() : Status(db.error());
  });
  if (!meta.ok()) return meta.error();
  return f;
}

QueueFile::~QueueFile() { (void)Close(); }

Status QueueFile::Close() {
  std::lock_guard lock(mu_);
  // The environment goes first, so that no process waiting for the flock opens the file while it
  // is still mapped here. Resetting both fields makes a second Close do nothing.
  if (env_ != nullptr) mdb_env_close(env_);
  env_ = nullptr;
  if (fd_ >= 0) ::close(fd_);  // releases the flock
  fd_ = -1;
  return Status::success();
}

Status QueueFile::run(const Work& work, bool write) {
  // Held for the whole of work, which must therefore use the FileTxn it is given and not start
  // another transaction on this file.
  std::lock_guard lock(mu_);
  if (env_ == nullptr) return Error("the queue file is closed");
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, write ? 0 : MDB_RDONLY, &txn); rc != 0)
    return lmdb_error("queue file transaction", rc);
  FileTxn t(txn);
  Status s = work(t);
  // A read has nothing to commit, and an error drops everything work has put, so a write takes
  // effect whole or not at all.
  if (!s.ok() || !write) {
    mdb_txn_abort(txn);
    return s;
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) {
    // The commit itself can need pages, so the map may fill up here as well as in put.
    if (rc == MDB_MAP_FULL) return Error("the queue file is full");
    return lmdb_error("queue file commit", rc);
  }
  return Status::success();
}

bool QueueFile::BeyondEnqueueShare() {
  std::lock_guard lock(mu_);
  // Whenever the use cannot be determined the answer is true, so Enqueue refuses rather than eat
  // into the reserve.
  if (env_ == nullptr) return true;
  MDB_envinfo info{};
  MDB_stat st{};
  if (mdb_env_info(env_, &info) != 0 || mdb_env_stat(env_, &st) != 0 || st.ms_psize == 0) return true;
  const size_t map_pages = info.me_mapsize / st.ms_psize;
  // Page numbers start at 0, so the count is one more than the last.
  const size_t high_water = info.me_last_pgno + 1;
  const auto beyond = [map_pages](size_t used) {
    // Cross-multiplied, because the integer quotient used / map_pages would round down to 0.
    return used * kEnqueueShareDivisor > map_pages * kEnqueueSharePercent;
  };
  // The high-water mark can only overstate the use, so the free pages need counting only when it
  // lies beyond the share.
  if (!beyond(high_water)) return false;
  // Pages below the high-water mark may be free again: count them (the
  // free-page database, readable in a read transaction only, lists them,
  // each entry led by its count).
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) != 0) return true;
  MDB_cursor* c = nullptr;
  size_t free_pages = 0;
  // If the cursor does not open, free_pages stays 0 and the high-water mark decides.
  if (mdb_cursor_open(txn, 0, &c) == 0) {
    MDB_val k{}, v{};
    while (mdb_cursor_get(c, &k, &v, MDB_NEXT) == 0)
      if (v.mv_size >= sizeof(size_t)) free_pages += *static_cast<const size_t*>(v.mv_data);
    mdb_cursor_close(c);
  }
  mdb_txn_abort(txn);
  // With 900 pages up to the mark and 300 of them free, 600 count as used. The test keeps the
  // subtraction from wrapping.
  return beyond(high_water > free_pages ? high_water - free_pages : 0);
}

Status QueueFile::Write(const Work& work) { return run(work, true); }
Status QueueFile::Read(const Work& work) { return run(work, false); }

uint64_t QueueFile::LastRequestID() {
  uint64_t last = 0;
  (void)Read([&last](FileTxn& t) -> Status {
    Result<MDB_dbi> meta = t.open(kMetaDb, false);
    if (!meta.ok()) return meta.error();
    last = stored_number(t, *meta, kLastRequestIdKey);
    return Status::success();
  });
  return last;
}

// ---- FileQueue ----

FileQueue::FileQueue(std::shared_ptr<QueueFile> file, std::string id, MDB_dbi db, MDB_dbi meta,
                     const model::QueueOptions& options, model::RequestFilter filter,
                     std::unique_ptr<Throttler> throttler, Clock clock)
    : file_(std::move(file)),
      id_(std::move(id)),
      db_(db),
      meta_(meta),
      options_(options),
      clock_(std::move(clock)),
      lastRead_(clock_()),
      filter_(std::move(filter)),
      throttler_(std::move(throttler)) {}

Result<QueuePtr> FileQueue::NewFileQueue(std::shared_ptr<QueueFile> file, const std::string& id,
                                         const model::QueueOptions& options, model::RequestFilter filter,
                                         const model::ThrottleOptions* throttle, Clock clock) {
  // FileTxn::open passes the name as a C string, which would end at the NUL and let two different
  // ids share one database.
  if (id.find('\0') != std::string::npos)
    return Error(svc::format_text("queue id %q cannot name a queue of the queue file", {id}));
  MDB_dbi db = 0, meta = 0;
  // An existing database is opened as it stands, so a queue of this id keeps its stored items.
  Status s = file->Write([&](FileTxn& t) -> Status {
    Result<MDB_dbi> d = t.open(kQueueDbPrefix + id, true);
    if (!d.ok()) return d.error();
    Result<MDB_dbi> m = t.open(kMetaDb, true);
    if (!m.ok()) return m.error();
    // A handle opened in a write transaction stays usable only once that transaction commits, so
    // both are used only after Write succeeds.
    db = *d;
    meta = *m;
    return Status::success();
  });
  if (!s.ok()) return s.error();
  std::unique_ptr<Throttler> throttler = throttle ? NewThrottler(*throttle, clock) : nullptr;
  // Calling an unset std::function throws; the filter of an empty list passes every request
  // instead.
  if (!filter) filter = model::FilterFromFilterOptions({});
  return QueuePtr(new FileQueue(std::move(file), id, db, meta, options, std::move(filter), std::move(throttler),
                                std::move(clock)));
}

Status FileQueue::Enqueue(const std::vector<model::RequestMeta>& list) {
  std::vector<const model::RequestMeta*> passed;
  {
    std::lock_guard lock(mu_);
    for (const model::RequestMeta& m : list) {
      if (!filter_(m)) continue;
      // Asked after the filter, so the throttler sees only requests this queue wants.
      if (throttler_ && !throttler_->Pass()) continue;
      // Points into the caller's list, which outlives this call.
      passed.push_back(&m);
    }
  }
  if (passed.empty()) return Status::success();
  // Takes rewrite what they renumber: the room for that stays free.
  Status s = file_->BeyondEnqueueShare() ? Status(Error("the queue file is full")) : file_->Write([&](FileTxn& t) -> Status {
    // Read in the same transaction that writes the items, so two enqueues cannot use the same
    // numbers. With 3 stored and 2 passed, the new keys are 4 and 5 and the size becomes 5.
    uint64_t n = StoredSize(t, db_);
    uint64_t last = stored_number(t, meta_, kLastRequestIdKey);
    for (const model::RequestMeta* m : passed) {
      ++n;
      std::string item = std::to_string(m->RequestID) + " " + std::to_string(m->RequestSize);
      if (Status p = t.put(db_, std::to_string(n), item); !p.ok()) return p;
      // The queues of the file share this number; taking the maximum keeps a late, lower id from
      // moving it back.
      last = std::max(last, m->RequestID);
    }
    if (Status p = t.put(db_, kSizeKey, std::to_string(n)); !p.ok()) return p;
    return t.put(meta_, kLastRequestIdKey, std::to_string(last));
  });
  if (!s.ok()) file_->log().error("Failed to enqueue into the queue file").str("queue", id_).err(s.error()).send();
  return s;
}

Result<std::vector<uint64_t>> FileQueue::Dequeue(uint64_t limit, uint64_t maxBytes) {
  if (limit == 0) return Error("count must be positive");
  {
    std::lock_guard lock(mu_);
    lastRead_ = clock_();
  }
  std::vector<uint64_t> ids;
  bool empty = false;
  Status s = file_->Write([&](FileTxn& t) -> Status {
    uint64_t size = StoredSize(t, db_);
    if (size == 0) {
      empty = true;
      // The error makes run abort the transaction; the flag tells this case from a real failure
      // afterwards.
      return Error(kNoRecordsInQueue);  // nothing written
    }
    uint64_t most = std::min(limit, size), bytes = 0, taken = 0;
    // The first item is taken whatever its size, so a large one cannot block the queue. The bytes
    // are tested before the next item is added, so the total may pass maxBytes: three items of 60
    // with maxBytes 100 give two ids. A maxBytes of 0 sets no byte limit.
    while (taken < most && (maxBytes == 0 || taken == 0 || bytes < maxBytes)) {
      std::optional<std::string> v = t.get(db_, std::to_string(taken + 1));
      if (!v) return Error("item not found");
      Result<std::pair<uint64_t, uint64_t>> item = parse_item(*v);
      if (!item.ok()) return item.error();
      ids.push_back(item->first);
      bytes += item->second;
      ++taken;
    }
    // Renumbers what is left from 1 on. With 5 items and 2 taken, 3, 4 and 5 move to 1, 2 and 3,
    // then 4 and 5 are deleted. Going upwards, a slot is overwritten only after its item was taken
    // or moved.
    for (uint64_t j = taken + 1; j <= size; ++j) {
      std::optional<std::string> v = t.get(db_, std::to_string(j));
      if (!v) return Error("item not found");
      if (Status p = t.put(db_, std::to_string(j - taken), *v); !p.ok()) return p;
    }
    for (uint64_t j = size - taken + 1; j <= size; ++j)
      if (Status d = t.del(db_, std::to_string(j)); !d.ok()) return d;
    return t.put(db_, kSizeKey, std::to_string(size - taken));
  });
  if (empty) return NoRecordsInQueue();
  if (!s.ok()) return s.error();
  return ids;
}

Result<uint64_t> FileQueue::Len() {
  uint64_t n = 0;
  Status s = file_->Read([&](FileTxn& t) {
    n = StoredSize(t, db_);
    return Status::success();
  });
  if (!s.ok()) return s.error();
  return n;
}

bool FileQueue::IsInactive() {
  std::lock_guard lock(mu_);
  constexpr uint64_t kCentury = 100ull * 365 * 24 * 3600;
  // Capped before the cast, since a huge unsigned TTL would turn negative as a signed number or
  // overflow the sum below.
  auto ttl = std::chrono::seconds(static_cast<int64_t>(std::min(options_.InactiveTTL, kCentury)));
  // lastRead_ starts at construction and is renewed by a Dequeue even if the queue is empty;
  // Enqueue does not renew it.
  return clock_() > lastRead_ + ttl;
}

void FileQueue::UpdateFilter(model::RequestFilter filter) {
  if (!filter) filter = model::FilterFromFilterOptions({});
  // Enqueue runs the filter under the same mutex, so one batch is judged by one filter throughout.
  std::lock_guard lock(mu_);
  filter_ = std::move(filter);
}

}  // namespace jorvane::jstore::queue
