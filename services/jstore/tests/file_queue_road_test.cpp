// The persistent file queue through the real binary: requests added as the
// module sends them reach a file queue a job registered, takes return each
// once and keep within the take budget, untaken ids survive a restart (as
// misses: the requests themselves do not) while new ids come above them, a
// corrupt item fails its take only, the file's lock makes a second store
// wait, bad paths stop the start, and SIGKILL at random moments loses
// nothing but the ids of a take whose reply never arrived.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "in_process_store.h"
#include "jstore_test_harness.h"
#include "mp_encode.h"
#include "queue/file_queue.h"
#include "svc_msgpack.h"
#include "svc_store_client.h"

namespace jorvane::jstore {
namespace {

namespace mp = svc::mp;
using namespace jorvane::jstore::testing;

constexpr char kQueue[] = "exp";

std::string config(const TempDir& dir, const std::string& path, const std::string& level = "info") {
  return "service:\n  address: \"127.0.0.1:0\"\n  maxMemory: 1073741824\n  logLevel: " + level +
         "\nqueueManager:\n  engine: file\n  filePath: \"" + path + "\"\n";
}

std::string request(size_t padding = 0) {
  Head h;
  h.body_padding = padding;
  return build_request(h);
}

std::string str_tuple(std::string_view s) {
  std::string t;
  mp::Writer(t).array(1).str(s);
  return t;
}

std::string take_tuple(uint64_t limit) {
  std::string t;
  mp::Writer(t).array(4).str(kQueue).uint(limit).uint(0).boolean(true);
  return t;
}

std::unique_ptr<svc::StoreClient> connect(int port) {
  auto c = svc::StoreClient::connect("127.0.0.1", static_cast<uint16_t>(port));
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? std::move(c).value() : nullptr;
}

// add_request; the id, or 0 when the call failed.
uint64_t add(svc::StoreClient& c, const std::string& raw) {
  auto r = c.call("jorvane.add_request", str_tuple(raw));
  if (!r.ok()) return 0;
  mp::Elements it(r->data());
  mp::Value v;
  return it.next(&v) ? v.as_uint().value_or(0) : 0;
}

// The ids of a take with bodies, each checked against what was added.
std::optional<std::vector<uint64_t>> take(svc::StoreClient& c, uint64_t limit,
                                          const std::map<uint64_t, std::string>* bodies = nullptr) {
  auto r = c.call("jorvane.requests_processing.take", take_tuple(limit));
  if (!r.ok()) return std::nullopt;
  std::vector<uint64_t> ids;
  for (const TakenTask& t : taken_tasks(r->data())) {
    ids.push_back(t.id);
    if (bodies != nullptr && bodies->count(t.id) != 0) {
      EXPECT_EQ(t.request, bodies->at(t.id)) << t.id;
    }
  }
  return ids;
}

bool register_queue(svc::StoreClient& c) { return c.call("jorvane.requests_processing.register", str_tuple(kQueue)).ok(); }

// The queue's item ids in the file, oldest first (the store stopped).
std::vector<uint64_t> queued(const std::string& path) {
  std::vector<uint64_t> out;
  auto file = queue::QueueFile::Open(path, kDefaultQueueFileMaxBytes, svc::Logger());
  if (!file.ok()) return out;
  (void)(*file)->Read([&](queue::FileTxn& t) -> svc::Status {
    auto db = t.open(std::string(queue::kQueueDbPrefix) + kQueue, false);
    if (!db.ok()) return db.error();
    uint64_t n = queue::StoredSize(t, *db);
    for (uint64_t j = 1; j <= n; ++j) {
      std::optional<std::string> v = t.get(*db, std::to_string(j));
      if (v) out.push_back(std::stoull(v->substr(0, v->find(' '))));
    }
    return svc::Status::success();
  });
  return out;
}

TEST(FileQueueRoad, RequestsSurviveAsIdsAndNewOnesComeOnce) {
  TempDir dir;
  std::string path = (dir / "queue").string();
  write_file(dir / "jstore.yaml", config(dir, path));
  std::map<uint64_t, std::string> bodies;
  {
    Jstore js(dir / "jstore.yaml");
    ASSERT_TRUE(js.wait_running());
    auto c = connect(js.plain_port());
    ASSERT_TRUE(register_queue(*c));
    for (int i = 0; i < 3; ++i) {
      std::string raw = request(i);
      uint64_t id = add(*c, raw);
      ASSERT_NE(id, 0u);
      bodies[id] = raw;
    }
    EXPECT_EQ(take(*c, 10, &bodies), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(take(*c, 10), std::vector<uint64_t>{});
    // Within the take budget (10 MiB): 15 requests of about 1 MB come in
    // two takes, the first ending once the budget is used up.
    for (int i = 0; i < 15; ++i) ASSERT_NE(add(*c, request(1000000)), 0u);
    auto first = take(*c, 100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 11u);
    EXPECT_EQ(take(*c, 100)->size(), 4u);
    EXPECT_EQ(add(*c, request()), 19u);
    EXPECT_EQ(add(*c, request()), 20u);
    std::vector<std::string> rest;
    EXPECT_EQ(js.stop(&rest), 0);
  }
  EXPECT_EQ(queued(path), (std::vector<uint64_t>{19, 20}));
  {
    Jstore js(dir / "jstore.yaml");
    ASSERT_TRUE(js.wait_running());
    auto c = connect(js.plain_port());
    ASSERT_TRUE(register_queue(*c));
    std::string raw = request(7);
    uint64_t id = add(*c, raw);
    EXPECT_EQ(id, 21u);  // above the ids the file kept
    bodies[id] = raw;
    // 19 and 20 are kept but their requests are gone: misses, not returned.
    EXPECT_EQ(take(*c, 10, &bodies), (std::vector<uint64_t>{21}));
    EXPECT_EQ(take(*c, 10), std::vector<uint64_t>{});
    EXPECT_EQ(add(*c, request()), 22u);
    std::vector<std::string> rest;
    EXPECT_EQ(js.stop(&rest), 0);
  }
  // A corrupt item fails that take (the connection closes) and the store
  // goes on.
  {
    auto file = queue::QueueFile::Open(path, kDefaultQueueFileMaxBytes, svc::Logger());
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)
                    ->Write([](queue::FileTxn& t) -> svc::Status {
                      auto db = t.open(std::string(queue::kQueueDbPrefix) + kQueue, false);
                      if (!db.ok()) return db.error();
                      return t.put(*db, "1", "x1 3");
                    })
                    .ok());
  }
  Jstore js(dir / "jstore.yaml");
  ASSERT_TRUE(js.wait_running());
  auto c = connect(js.plain_port());
  ASSERT_TRUE(register_queue(*c));
  EXPECT_FALSE(take(*c, 10));
  EXPECT_TRUE(js.proc().wait_for("strconv.ParseUint: parsing \\\"x1\\\": invalid syntax", 20s));
  auto again = connect(js.plain_port());
  EXPECT_TRUE(again->ping().ok());
  std::vector<std::string> rest;
  EXPECT_EQ(js.stop(&rest), 0);
}

TEST(FileQueueRoad, SecondStoreWaitsAndBadPathsStopTheStart) {
  TempDir dir;
  std::string path = (dir / "queue").string();
  write_file(dir / "jstore.yaml", config(dir, path));
  Jstore first(dir / "jstore.yaml");
  ASSERT_TRUE(first.wait_running());
  Jstore second(dir / "jstore.yaml");
  ASSERT_TRUE(second.proc().wait_for("queue file is in use by another process", 20s));
  std::vector<std::string> rest;
  EXPECT_EQ(first.stop(&rest), 0);
  EXPECT_TRUE(second.wait_running());
  rest.clear();
  std::optional<int> second_status = second.stop(&rest);
  EXPECT_EQ(second_status, 0);
  if (second_status != 0) {
    for (const std::string& l : second.proc().lines()) ADD_FAILURE() << l;
    for (const std::string& l : rest) ADD_FAILURE() << l;
  }
  size_t waits = 0;
  for (const std::string& l : second.proc().lines())
    if (l.find("queue file is in use") != std::string::npos) ++waits;
  EXPECT_LE(waits, 1u);

  std::string target = (dir / "target").string();
  write_file(target, "");
  std::filesystem::create_symlink(target, dir / "link");
  std::string other = (dir / "other").string();
  write_file(other, "");
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  for (const std::string& bad : {(dir / "link").string(), other}) {
    write_file(dir / "bad.yaml", config(dir, bad));
    Jstore js(dir / "bad.yaml");
    EXPECT_TRUE(js.proc().wait_for("Error initializing service", 20s)) << bad;
    EXPECT_EQ(js.proc().wait(20s), 1) << bad;
  }
}

TEST(FileQueueRoad, KilledAtRandomMomentsLosesOnlyUnansweredTakes) {
  TempDir dir;
  std::string path = (dir / "queue").string();
  write_file(dir / "jstore.yaml", config(dir, path));
  std::mt19937 rng(20261217);
  std::set<uint64_t> taken;   // ids in take replies that arrived, over every run
  uint64_t highest_seen = 0;  // the highest id any reply named
  constexpr int kRuns = 5;
  constexpr uint64_t kTakeLimit = 7;
  for (int run = 0; run < kRuns; ++run) {
    Jstore js(dir / "jstore.yaml");
    ASSERT_TRUE(js.wait_running()) << run;
    auto writer = connect(js.plain_port());
    auto reader = connect(js.plain_port());
    ASSERT_TRUE(register_queue(*reader));
    std::set<uint64_t> added;  // add replies that arrived in this run
    std::atomic<bool> stop{false};
    std::thread taking([&] {
      while (!stop.load()) {
        auto ids = take(*reader, kTakeLimit);
        if (!ids) break;
        for (uint64_t id : *ids) EXPECT_TRUE(taken.insert(id).second) << "handed out twice: " << id;
      }
    });
    // The writer adds until the store dies; SIGKILL comes after a random
    // time, wherever the writer and the reader then are.
    std::thread writing([&] {
      for (int i = 0;; ++i) {
        uint64_t id = add(*writer, request(i % 64));
        if (id == 0) break;
        EXPECT_GT(id, highest_seen) << "an id given again after a restart";
        added.insert(id);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 300)(rng)));
    js.proc().signal(SIGKILL);
    (void)js.proc().wait(20s);
    stop = true;
    taking.join();
    writing.join();
    EXPECT_FALSE(added.empty()) << run;
    for (uint64_t id : added) highest_seen = std::max(highest_seen, id);

    std::vector<uint64_t> left = queued(path);
    EXPECT_TRUE(std::is_sorted(left.begin(), left.end())) << run;
    for (uint64_t id : left) EXPECT_EQ(taken.count(id), 0u) << "taken and still queued: " << id;
    // Every id added in this run and not taken is still queued, except the
    // ids of one take whose reply was cut off: they are the oldest ones.
    uint64_t first_left = left.empty() ? UINT64_MAX : left.front();
    size_t lost = 0;
    std::set<uint64_t> in_file(left.begin(), left.end());
    for (uint64_t id : added) {
      if (taken.count(id) != 0 || in_file.count(id) != 0) continue;
      ++lost;
      EXPECT_LT(id, first_left) << "lost from the middle of the queue: " << id;
    }
    EXPECT_LE(lost, kTakeLimit) << run;
    for (uint64_t id : left) highest_seen = std::max(highest_seen, id);
  }
  EXPECT_FALSE(taken.empty());
}

}  // namespace
}  // namespace jorvane::jstore
