// The persistent file queue: its records read back from the file with
// mdb_dump, the byte budget, filters and throttling, restarts, the queue
// limit and a full file, the refusals of the path, and the file's lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "queue/file_queue.h"
#include "queue/manager.h"
#include "queue/ring_queue.h"

namespace jorvane::jstore::queue {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<uint64_t>;
using Dump = std::map<std::string, std::string>;

// A directory of its own for each object: the process id separates test processes running at once,
// and the counter separates objects within one process. Tests declare it before the store, so the
// store is destroyed first and the directory is removed after it.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("jstore_file_queue_" + std::to_string(::getpid()) + "_" +
                                                  std::to_string(counter_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

model::RequestMeta req(uint64_t id, uint64_t size = 100, bool attack = true) {
  model::RequestMeta m;
  m.RequestID = id;
  m.RequestSize = size;
  m.Attack = attack;
  return m;
}

// Sends all ids in a single Enqueue call. A failed ASSERT here returns from this helper only, and
// the calling test goes on.
void put(Queue& q, std::initializer_list<uint64_t> ids, uint64_t size = 100) {
  std::vector<model::RequestMeta> list;
  for (uint64_t id : ids) list.push_back(req(id, size));
  ASSERT_TRUE(q.Enqueue(list).ok());
}

// The queue's database as mdb_dump prints it (printable form).
Dump dump(const std::string& path, const std::string& queue) {
  // The -n flag says that the path is the data file itself and not a directory, -p prints readable
  // characters, and -s picks the one named database, which is the queue id behind "queue:".
  std::string cmd = "mdb_dump -n -p -s 'queue:" + queue + "' '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  char buf[4096];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  if (p != nullptr) pclose(p);
  Dump out;
  bool data = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "HEADER=END") {
      data = true;
      continue;
    }
    if (lines[i] == "DATA=END") break;
    // After the header, key and value lines alternate, each with one leading space that substr(1)
    // removes. The lines " 1" and " 11 100" become the entry "1" with the value "11 100", and the
    // extra step skips the value line.
    if (data && i + 1 < lines.size()) {
      out[lines[i].substr(1)] = lines[i + 1].substr(1);
      ++i;
    }
  }
  return out;
}

struct Store {
  explicit Store(const std::string& path, uint64_t max_bytes = 1 << 20, svc::Logger log = svc::Logger()) {
    auto f = QueueFile::Open(path, max_bytes, std::move(log));
    // A constructor cannot use ASSERT, which returns a value-less result from the function, so a
    // failed open is only recorded and file stays null.
    EXPECT_TRUE(f.ok()) << f.error().text();
    if (f.ok()) file = *f;
  }
  QueuePtr queue(const std::string& id, model::RequestFilter filter = nullptr,
                 const model::ThrottleOptions* throttle = nullptr) {
    auto q = FileQueue::NewFileQueue(file, id, model::QueueOptions{}, std::move(filter), throttle);
    EXPECT_TRUE(q.ok()) << q.error().text();
    return q.ok() ? *q : nullptr;
  }
  std::shared_ptr<QueueFile> file;
};

TEST(FileQueue, RowsOfThePartInTheFile) {
  TempDir dir;
  std::string path = dir.file("queue");
  {
    Store s(path);
    QueuePtr q = s.queue("q1");
    put(*q, {11, 12, 13});
    EXPECT_EQ(*q->Len(), 3u);
    EXPECT_EQ(s.file->LastRequestID(), 13u);
    // The file is closed before mdb_dump reads it and before the next block opens it, since an
    // open file holds a lock that makes a second opener wait.
    ASSERT_TRUE(s.file->Close().ok());
  }
  // A queue is stored as a "size" row plus one row per item, keyed by position from 1, with the
  // request id and its size as the value.
  EXPECT_EQ(dump(path, "q1"), (Dump{{"size", "3"}, {"1", "11 100"}, {"2", "12 100"}, {"3", "13 100"}}));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    Store s(path);
    QueuePtr q = s.queue("q1");  // registered again after a restart: its items are kept
    EXPECT_EQ(*q->Len(), 3u);
    EXPECT_EQ(*q->Dequeue(2, 0), (Ids{11, 12}));
    // Ack hands back the ids it was given, even 99, which was never queued. Items leave the file
    // when they are taken, not when they are acknowledged.
    EXPECT_EQ(*q->Ack({11, 99}), (Ids{11, 99}));  // changes nothing
    EXPECT_TRUE(q->Stats().empty());
    ASSERT_TRUE(s.file->Close().ok());
  }
  // What remains after a take is numbered from 1 again: request 13 was at position 3 and is now at
  // position 1.
  EXPECT_EQ(dump(path, "q1"), (Dump{{"size", "1"}, {"1", "13 100"}}));
  Store s(path);
  QueuePtr q = s.queue("q1");
  EXPECT_EQ(*q->Dequeue(5, 0), (Ids{13}));
  auto empty = q->Dequeue(5, 0);
  ASSERT_FALSE(empty.ok());
  // An empty queue is reported as an error with its own test function, not as an empty list, so
  // callers have to tell it apart from real failures.
  EXPECT_TRUE(IsNoRecordsInQueue(empty.error()));
  EXPECT_EQ(empty.error().text(), "no records in queue");
  auto zero = q->Dequeue(0, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().text(), "count must be positive");
}

TEST(FileQueue, ByteBudgetAndStoredValues) {
  TempDir dir;
  Store s(dir.file("queue"));
  QueuePtr q = s.queue("q");
  put(*q, {1, 2, 3}, 60);
  // With 60 bytes each, the sum before the items is 0, 60 and 120. The first two are below 100 and
  // are taken, so the take ends at 120 bytes, over the budget by part of one item.
  EXPECT_EQ(*q->Dequeue(10, 100), (Ids{1, 2}));  // checked before each item
  EXPECT_EQ(*q->Dequeue(10, 1), (Ids{3}));       // at least one
  // Values written by hand: a bare id has size 0, a non-number fails the
  // take with the number-parsing error and leaves the queue as it was.
  auto write = [&](const std::string& key, const std::string& value) {
    // Writes rows directly into the queue's database, past Enqueue, so that the test can store
    // values Enqueue would not produce. Each call is its own transaction, and the queue sees the
    // change at its next call.
    ASSERT_TRUE(s.file
                    ->Write([&](FileTxn& t) -> svc::Status {
                      auto db = t.open("queue:q", false);
                      if (!db.ok()) return db.error();
                      return t.put(*db, key, value);
                    })
                    .ok());
  };
  write("1", "7");
  write("2", "x1 5");
  write("size", "2");
  // Taking the bare id 7 moves the row "x1 5" to position 1, where the next take meets it.
  EXPECT_EQ(*q->Dequeue(1, 1), (Ids{7}));
  auto bad = q->Dequeue(1, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "strconv.ParseUint: parsing \"x1\": invalid syntax");
  EXPECT_EQ(*q->Len(), 1u);
  write("1", "9");
  write("size", "3");
  // The size row claims three items while only position 1 has been written. The take fails as a
  // whole instead of returning the 9 it could read.
  auto missing = q->Dequeue(5, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "item not found");
  write("size", "lots");  // not a number: empty
  EXPECT_EQ(*q->Len(), 0u);
}

TEST(FileQueue, FilterAndThrottle) {
  TempDir dir;
  Store s(dir.file("queue"));
  model::ThrottleOptions t{0, 60, 2};
  QueuePtr q = s.queue("q", [](const model::RequestMeta& m) { return m.RequestID % 2 == 0; }, &t);
  // The filter passes 2, 4, 6 and 8, and the throttle admits two of them, so 2 and 4 are stored.
  // The odd ids never reach the throttle's count.
  put(*q, {1, 2, 3, 4, 5, 6, 8});
  EXPECT_EQ(*q->Len(), 2u);  // 6 and 8 passed the filter, not the limit
  q->UpdateFilter([](const model::RequestMeta&) { return false; });
  // The new filter applies to later puts only: 10 is turned away, while 2 and 4, already in the
  // file, can still be taken.
  put(*q, {10});
  EXPECT_EQ(*q->Dequeue(10, 0), (Ids{2, 4}));
}

TEST(FileQueue, InactivityOnTheClock) {
  TempDir dir;
  Store s(dir.file("queue"));
  // The queue's clock function reads this shared time point, so the test moves time by changing
  // the value and does not sleep.
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  model::QueueOptions o;
  o.InactiveTTL = 300;
  auto q = FileQueue::NewFileQueue(s.file, "q", o, nullptr, nullptr, [now] { return *now; });
  ASSERT_TRUE(q.ok());
  *now += std::chrono::seconds(300);
  // The limit itself still counts as active. At 300 seconds the queue is in use, and at 301 it is
  // inactive.
  EXPECT_FALSE((*q)->IsInactive());
  *now += std::chrono::seconds(1);
  EXPECT_TRUE((*q)->IsInactive());
  (void)(*q)->Dequeue(1, 0);  // a take, even of nothing, is a read
  EXPECT_FALSE((*q)->IsInactive());
}

TEST(FileQueue, QueueLimitAndFullFile) {
  TempDir dir;
  Store s(dir.file("queue"));
  // The returned queue objects are dropped at once and still use up the limit.
  for (unsigned i = 0; i < kMaxFileQueues; ++i) ASSERT_TRUE(s.queue("q" + std::to_string(i))) << i;
  auto over = FileQueue::NewFileQueue(s.file, "one-more", model::QueueOptions{}, nullptr, nullptr);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "the queue file holds at most 256 queues");
  // The explicit length of 3 keeps the zero byte inside the id. Built from the literal alone, the
  // string would end after the "a".
  auto nul = FileQueue::NewFileQueue(s.file, std::string("a\0b", 3), model::QueueOptions{}, nullptr, nullptr);
  ASSERT_FALSE(nul.ok());

  TempDir small;
  std::vector<std::string> lines;
  std::mutex mu;
  auto sink = std::make_shared<svc::Sink>([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  Store t(small.file("queue"), 1 << 20, svc::Logger(sink));
  QueuePtr q = t.queue("q");
  svc::Status last = svc::Status::success();
  uint64_t id = 1;
  // The id is stepped once more after the refused put, so if 5 were refused the loop would end
  // with id 6 and four items kept, which is id - 2. The upper bound ends the loop if the file
  // never fills.
  for (; id < 100000 && last.ok(); ++id) last = q->Enqueue({req(id)});
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().text(), "the queue file is full");
  auto kept = q->Len();
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  EXPECT_EQ(*kept, id - 2);  // the refused one is not half written
  // A full file still takes, and takes make room again.
  auto first = q->Dequeue(1, 0);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, (Ids{1}));
  // Asks for one more than is left, as one item was already taken, so the take returns kept - 1
  // items. A large take has to work in a file that was just full.
  auto rest = q->Dequeue(*kept, 0);
  ASSERT_TRUE(rest.ok()) << rest.error().text() << " of " << *kept;
  EXPECT_EQ(rest->size(), *kept - 1);
  EXPECT_EQ(rest->back(), id - 2);
  svc::Status again = q->Enqueue({req(id)});
  EXPECT_TRUE(again.ok()) << again.error().text();
  std::lock_guard lock(mu);
  bool logged = false;
  for (const std::string& l : lines) logged |= l.find("Failed to enqueue into the queue file") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(FileQueue, PathsRefused) {
  TempDir dir;
  std::string target = dir.file("target");
  std::ofstream(target) << "";
  fs::create_symlink(target, dir.file("link"));
  fs::create_directory(dir.file("dir"));
  std::string other = dir.file("other");
  std::ofstream(other) << "";
  // Giving a file to another user needs root, so without that right the test stops here.
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  struct Row {
    std::string path, error;
  } rows[] = {
      {dir.file("link"), "open queue file " + dir.file("link") + ": Too many levels of symbolic links"},
      {dir.file("dir"), "open queue file " + dir.file("dir") + ": Is a directory"},
      {other, "queue file " + other + " belongs to user 65534, not to this service"},
  };
  for (const Row& r : rows) {
    auto f = QueueFile::Open(r.path, 1 << 20, svc::Logger());
    ASSERT_FALSE(f.ok()) << r.path;
    EXPECT_EQ(f.error().text(), r.error);
  }
}

TEST(FileQueue, SecondOpenerWaitsForTheLock) {
  TempDir dir;
  std::string path = dir.file("queue");
  // This handle keeps the lock until Close below. The second opener runs on its own thread because
  // its Open blocks until then.
  auto first = QueueFile::Open(path, 1 << 20, svc::Logger());
  ASSERT_TRUE(first.ok());
  std::atomic<int> waiting_lines{0};
  auto sink = std::make_shared<svc::Sink>([&](std::string_view l) {
    if (l.find("queue file is in use by another process") != std::string::npos) ++waiting_lines;
  });
  std::atomic<bool> opened{false};
  std::thread second([&] {
    auto f = QueueFile::Open(path, 1 << 20, svc::Logger(sink));
    opened = f.ok();
  });
  while (waiting_lines.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Checked after the waiting line was seen, so the second opener is known to have reached the
  // lock and to be held there.
  EXPECT_FALSE(opened.load());
  ASSERT_TRUE((*first)->Close().ok());
  second.join();
  EXPECT_TRUE(opened.load());
  EXPECT_EQ(waiting_lines.load(), 1);
}

QueueManagerConfig manager_config(const std::string& engine, const std::string& path) {
  QueueManagerConfig cfg;
  cfg.engine = engine;
  cfg.default_queue_capacity = 10000;
  cfg.file_path = path;
  return cfg;
}

TEST(FileQueue, ManagerEngineChoice) {
  TempDir dir;
  for (const char* engine : {"", "RING", "ring"}) {
    QueueManagerConfig cfg = manager_config(engine, dir.file("never"));
    svc::Registry registry;
    auto m = Manager::NewManager(cfg, svc::Logger(), SystemClock(), registry);
    ASSERT_TRUE(m.ok());
    // The cast tells which kind of queue was built. An empty engine name and either spelling of
    // ring give the memory queue, and the configured file path is left untouched, as the check
    // after the loop shows.
    EXPECT_NE(std::dynamic_pointer_cast<RingBufferQueue>((*m)->queueForTest(kDefaultQueueID)), nullptr) << engine;
    EXPECT_EQ((*m)->KeptRequestIDs(), 0u);
  }
  EXPECT_FALSE(fs::exists(dir.file("never")));

  QueueManagerConfig cfg = manager_config(kFileEngine, dir.file("queue"));
  svc::Registry registry;
  {
    auto m = Manager::NewManager(cfg, svc::Logger(), SystemClock(), registry);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_NE(std::dynamic_pointer_cast<FileQueue>((*m)->queueForTest(kDefaultQueueID)), nullptr);
    model::RequestMeta m1 = req(41);
    m1.AclList = "none";
    (*m)->AddToQueues(m1);
    EXPECT_EQ(*(*m)->Len(kDefaultQueueID), 1u);
    ASSERT_TRUE((*m)->Shutdown().ok());
  }
  // The first manager was shut down, which frees the file for this one. It finds request 41 still
  // queued and reports 41 as the kept id, so that numbering can go on above it.
  auto again = Manager::NewManager(cfg, svc::Logger(), SystemClock(), registry);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->KeptRequestIDs(), 41u);
  EXPECT_EQ(*(*again)->Len(kDefaultQueueID), 1u);
}

}  // namespace
}  // namespace jorvane::jstore::queue
