// Request storage: ids, the size limit, lookups, the cleanup pass, the time
// frame, and eviction under a real memory share.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "mp_encode.h"
#include "request/storage.h"

namespace jorvane::jstore::request {
namespace {

using testing::build_request;
using testing::Head;

constexpr int64_t kMiB = 1 << 20;

// A storage with a share large enough that nothing is evicted.
std::unique_ptr<Storage> roomy(uint64_t max_request = kMiB) {
  auto s = Storage::NewStorage(StorageConfig{max_request}, 256 * kMiB, SqliteDefaults{}, svc::Logger());
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(*s);
}

std::string request_at(uint64_t start_time, size_t padding = 0) {
  Head h;
  h.start_time = start_time;
  h.body_padding = padding;
  return build_request(h);
}

TEST(RequestStorage, MemoryFigures) {
  // Tier 0 with a 1 GiB service maximum: share = 75 x floor(1 GiB / 100).
  const int64_t share = 75 * ((int64_t{1} << 30) / 100);
  auto e = SqliteEngine::NewSqliteEngine(share, SqliteDefaults{}, svc::Logger());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->memoryThreshold(), 80 * (share / 100));
  EXPECT_EQ((*e)->bytesToCleanup(), static_cast<uint64_t>(6 * (share / 100)));
}

TEST(RequestStorage, AddSizeLimitAndIds) {
  auto s = roomy(1000);
  auto a = s->Add(std::string(1000, 'a'));
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->ID, 1u);
  EXPECT_EQ(a->Size, 1000);

  auto big = s->Add(std::string(1001, 'b'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "Request size 1001 exceeds 1000 maximum allowed size");
  EXPECT_EQ(big.error().find_code(), kSkippableErrorCode);
  EXPECT_EQ(s->metrics().rejects.load(), 1u);

  // Bytes come back unchanged, NULs and invalid UTF-8 included.
  std::string odd("\0\xff\xfe" "abc\0", 7);
  auto b = s->Add(odd);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->ID, 2u);
  auto got = s->GetRequests({2});
  ASSERT_EQ(got.found.size(), 1u);
  EXPECT_EQ(got.found[0].RawRequest, odd);

  // Ids never go back, also after evictions.
  ASSERT_TRUE(s->engine().DeleteLastRequests(5).ok());
  auto c = s->Add("c");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ID, 3u);

  auto multi = s->MultiAdd({"x", "y"});
  ASSERT_TRUE(multi.ok());
  ASSERT_EQ(multi->size(), 2u);
  EXPECT_EQ((*multi)[0].ID, 4u);
  EXPECT_EQ((*multi)[1].ID, 5u);
}

TEST(RequestStorage, LookupsAndIteration) {
  auto s = roomy();
  for (int i = 1; i <= 120; ++i) ASSERT_TRUE(s->Add(std::string(static_cast<size_t>(i), 'r')).ok());
  SqliteEngine& e = s->engine();

  // 5, 6, 7 with 6 gone.
  ASSERT_TRUE(e.DeleteLastRequests(6).ok());  // rows 1..6
  auto got = s->GetRequests({7, 6, 8});
  ASSERT_FALSE(got.error.has_value());
  ASSERT_EQ(got.found.size(), 2u);
  EXPECT_EQ(got.found[0].ID, 7u);
  EXPECT_EQ(got.found[1].ID, 8u);
  EXPECT_EQ(got.bytes, 15u);
  EXPECT_EQ(got.missing, std::vector<uint64_t>{6});

  auto it = e.GetRequestsByIterator(0, 100);
  ASSERT_TRUE(it.ok());
  ASSERT_EQ(it->size(), 100u);
  EXPECT_EQ(it->front().ID, 7u);
  EXPECT_EQ(it->back().ID, 106u);
  auto tail = e.GetRequestsByIterator(120, 100);
  ASSERT_TRUE(tail.ok());
  EXPECT_TRUE(tail->empty());

  auto first = e.GetFirstRequest();
  auto last = e.GetLastRequest();
  ASSERT_TRUE(first.ok() && first->has_value());
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*first)->ID, 7u);
  EXPECT_EQ((*last)->ID, 120u);
  EXPECT_EQ((*last)->Size, 120);
  EXPECT_EQ(*e.GetLastRequestID(), 120u);
  EXPECT_EQ(*e.TotalRecords(), 114);

  // n of 0 means 10.
  auto deleted = e.DeleteLastRequests(0);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 10);
}

TEST(RequestStorage, EmptyTable) {
  auto s = roomy();
  EXPECT_FALSE(s->engine().GetLastRequestID().ok());
  auto first = s->engine().GetFirstRequest();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
  EXPECT_EQ(*s->TimeframeSize(), 0u);
}

TEST(RequestStorage, CleanupPassByRunningTotal) {
  auto s = roomy();
  SqliteEngine& e = s->engine();
  for (size_t len : {600, 300, 500}) ASSERT_TRUE(s->Add(std::string(len, 'x')).ok());
  ASSERT_EQ(*e.getFreelistCount(), 0);
  auto rows = e.CleanupOldRequests(1000);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(*rows, 2);
  auto left = e.GetRequestsByIterator(0, 10);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().ID, 3u);

  // A pass that finds free pages only vacuums.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s->Add(std::string(8000, 'y')).ok());
  ASSERT_TRUE(e.DeleteLastRequests(40).ok());
  ASSERT_GT(*e.getFreelistCount(), 0);
  int64_t before = *e.GetSqliteSizeInBytes();
  int64_t records = *e.TotalRecords();
  rows = e.CleanupOldRequests(1 << 30);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, 0);
  EXPECT_EQ(*e.TotalRecords(), records);
  EXPECT_EQ(*e.getFreelistCount(), 0);
  EXPECT_LT(*e.GetSqliteSizeInBytes(), before);
}

TEST(RequestStorage, TimeframeSize) {
  struct {
    std::vector<uint64_t> starts;
    uint64_t span;
  } cases[] = {
      {{100}, 0},
      {{100, 160, 130}, 30},  // newest row minus oldest row, not max - min
      {{500, 100}, 0},        // the newest started first: never negative
  };
  for (const auto& c : cases) {
    auto s = roomy();
    for (uint64_t t : c.starts) ASSERT_TRUE(s->Add(request_at(t)).ok());
    auto span = s->TimeframeSize();
    ASSERT_TRUE(span.ok()) << span.error().text();
    EXPECT_EQ(*span, c.span);
  }
  // A stored request whose head does not parse fails the figure.
  auto s = roomy();
  ASSERT_TRUE(s->Add("not a request").ok());
  ASSERT_TRUE(s->Add(request_at(5)).ok());
  EXPECT_FALSE(s->TimeframeSize().ok());
}

TEST(RequestStorage, ClosedStorageFails) {
  auto s = roomy();
  ASSERT_TRUE(s->Add("a").ok());
  ASSERT_TRUE(s->Close().ok());
  EXPECT_FALSE(s->Add("b").ok());
  EXPECT_TRUE(s->GetRequests({1}).error.has_value());
  EXPECT_TRUE(s->Close().ok());
}

// A 64 MiB share under 200 MiB of 1 MiB requests: the add path evicts the
// oldest rows, the size stays within the threshold (plus the request being
// added), ids keep growing, evicted ids read as missing, nothing is lost.
TEST(RequestStorage, EvictionUnderMemoryShare) {
  const int64_t share = 64 * kMiB;
  auto created = Storage::NewStorage(StorageConfig{2 * kMiB}, share, SqliteDefaults{}, svc::Logger());
  ASSERT_TRUE(created.ok()) << created.error().text();
  Storage& s = **created;
  SqliteEngine& e = s.engine();

  uint64_t last_id = 0;
  int64_t largest = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = s.Add(request_at(1000 + i, kMiB - 200));
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().text();
    EXPECT_GT(r->ID, last_id);
    last_id = r->ID;
    largest = std::max(largest, *e.GetSqliteSizeInBytes());
  }
  EXPECT_LE(largest, e.memoryThreshold() + 2 * kMiB);
  EXPECT_LT(sqlite3_memory_highwater(0), share);
  EXPECT_EQ(e.metrics().lost.load(), 0u);
  EXPECT_EQ(e.metrics().insertions.load(), 200u);
  EXPECT_GT(e.metrics().drops.load(), 0u);

  auto got = s.GetRequests({1, 2, last_id});
  ASSERT_FALSE(got.error.has_value());
  EXPECT_EQ(got.missing, (std::vector<uint64_t>{1, 2}));
  ASSERT_EQ(got.found.size(), 1u);
  EXPECT_EQ(got.found[0].ID, last_id);

  // The oldest survivors are contiguous up to the newest.
  auto first = e.GetFirstRequest();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(static_cast<uint64_t>(*e.TotalRecords()), last_id - (*first)->ID + 1);
  // Every survivor is intact.
  auto rows = e.GetRequestsByIterator(0, 1000);
  ASSERT_TRUE(rows.ok());
  for (const auto& r : *rows) {
    auto meta = model::ParseRequestMeta(r);
    ASSERT_TRUE(meta.ok()) << r.ID << ": " << meta.error().text();
    EXPECT_EQ(meta->StartTime, 1000 + r.ID - 1);
  }
}

// An insert that meets the heap limit while the size figure is still under
// the threshold makes room in the next round, and the table stays intact.
TEST(RequestStorage, InsertMeetingTheHeapLimit) {
  const int64_t share = 8 * kMiB;
  auto created = Storage::NewStorage(StorageConfig{4 * kMiB}, share, SqliteDefaults{}, svc::Logger());
  ASSERT_TRUE(created.ok());
  Storage& s = **created;
  SqliteEngine& e = s.engine();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Add(request_at(10 + i, 3 * kMiB / 2)).ok());
  ASSERT_FALSE(e.IsLowMemory());
  auto r = s.Add(request_at(20, 5 * kMiB / 2));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->ID, 4u);
  EXPECT_GE(e.metrics().oom.load(), 1u);
  EXPECT_EQ(e.metrics().lost.load(), 0u);
  auto rows = e.GetRequestsByIterator(0, 10);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(rows->back().ID, 4u);
  for (const auto& row : *rows) EXPECT_TRUE(model::ParseRequestMeta(row).ok()) << row.ID;
}

// The cleanup loop's pass brings an over-full storage under its threshold.
TEST(RequestStorage, CleanupLoopPass) {
  const int64_t share = 16 * kMiB;
  SqliteDefaults d;
  d.Retries = 1;
  auto created = SqliteEngine::NewSqliteEngine(share, d, svc::Logger());
  ASSERT_TRUE(created.ok());
  SqliteEngine& e = **created;
  // Fill just past the threshold with direct inserts (no add-path eviction).
  while (*e.GetSqliteSizeInBytes() <= e.memoryThreshold())
    ASSERT_TRUE(e.basicInsertion(std::string(64 * 1024, 'z')).ok());
  ASSERT_TRUE(e.IsLowMemory());
  for (int i = 0; i < 20 && e.IsLowMemory(); ++i) e.cleanupTickForTest();
  EXPECT_FALSE(e.IsLowMemory());
  EXPECT_GT(e.metrics().cleanups.load(), 0u);
  EXPECT_EQ(e.metrics().cleanupErrors.load(), 0u);
}

}  // namespace
}  // namespace jorvane::jstore::request
