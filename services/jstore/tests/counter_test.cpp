// The counter storage: which counters a request feeds, bucket edges, keys
// that differ by one field, trimming at the size bound, and takes.
#include <gtest/gtest.h>

#include <set>

#include "counter/storage.h"

namespace jorvane::jstore::counter {
namespace {

// Feeds request records to the counter storage through Update and inspects what Take removes. A
// row is told apart by counter name, application, 30-second bucket and partner client, and
// requests agreeing on these add to one count. The remaining tests pin the size bound, the limit
// of a take and the encoded bytes of a row.
model::RequestMeta meta(uint64_t start, int32_t status = 200) {
  model::RequestMeta m;
  m.StartTime = start;
  m.ResponseStatus = status;
  m.RemoteAddr = std::string("\x0a\x00\x00\x01", 4);
  return m;
}

std::string key_text(const CounterRow& r) {
  return r.Value + "/" + std::to_string(r.AppID) + "/" + std::to_string(r.StartTime) + "/" + r.PartnerClientUUID +
         "=" + std::to_string(r.Count);
}

// Take removes what it returns, so this empties the storage. A multiset ignores row order but
// still shows a row that came out twice.
std::multiset<std::string> all_rows(Storage& s) {
  std::multiset<std::string> out;
  for (const CounterRow& r : s.Take(1000000)) out.insert(key_text(r));
  return out;
}

// A start of 1700000015 falls into bucket 1700000010, the multiple of 30 below it. A brute counter
// replaces the empty-named one, whereas dirbust and bola counters come on top.
TEST(CounterStorage, WhatARequestCounts) {
  auto with = [](model::RequestMeta m, auto edit) {
    edit(m);
    return m;
  };
  struct Case {
    const char* name;
    std::vector<model::RequestMeta> requests;
    std::multiset<std::string> rows;
  } cases[] = {
      {"no tags: the empty-named counter, app -1, bucket of the multiple of 30",
       {meta(1700000015)},
       {"/-1/1700000010/=1"}},
      {"404 also feeds dirbust; a bola tag its own",
       {with(meta(1700000015, 404), [](auto& m) { m.BolaCounter = "b1"; })},
       {"/-1/1700000010/=1", "dirbust/-1/1700000010/=1", "b1/-1/1700000010/=1"}},
      {"a renamed dirbust counter and a brute counter",
       {with(meta(30, 404), [](auto& m) {
         m.DirBustCounter = "db";
         m.BruteCounter = "login";
         m.Applications = 7;
       })},
       {"login/7/30/=1", "db/7/30/=1"}},
      {"one second before and on a bucket edge: two buckets",
       {meta(1700000009), meta(1700000010)},
       {"/-1/1699999980/=1", "/-1/1700000010/=1"}},
      {"the partner client keeps counters apart; the same key adds up",
       {with(meta(60), [](auto& m) { m.PartnerClientUUID = "p1"; }), meta(61), meta(62)},
       {"/-1/60/p1=1", "/-1/60/=2"}},
  };
  for (const Case& k : cases) {
    Storage s(CounterStorageConfig{10000}, svc::Logger());
    for (const auto& m : k.requests) s.Update(m);
    EXPECT_EQ(all_rows(s), k.rows) << k.name;
  }
}

TEST(CounterStorage, TrimsBeforeCountingAndTakesUpToTheLimit) {
  Storage s(CounterStorageConfig{10000}, svc::Logger());
  for (uint64_t i = 0; i < 10001; ++i) s.Update(meta(i * 30));
  EXPECT_EQ(s.size(), 10001u);
  // Size 10001 is now over the bound of 10000, so 1000 rows go before this one is added: 9002.
  s.Update(meta(999999990));
  EXPECT_EQ(s.size(), 10001u - 1000 + 1);

  Storage small(CounterStorageConfig{10000}, svc::Logger());
  EXPECT_TRUE(small.Take(5).empty());
  for (uint64_t i = 0; i < 5; ++i) small.Update(meta(i * 30));
  EXPECT_EQ(small.Take(2).size(), 2u);
  EXPECT_EQ(small.size(), 3u);
  // A limit of 0 takes a single row, not all.
  EXPECT_EQ(small.Take(0).size(), 1u);
  EXPECT_EQ(small.Take(uint64_t{1} << 63).size(), 1u);  // does not fit int64: as 0
  EXPECT_EQ(small.Take(10).size(), 1u);
}

TEST(CounterStorage, RowsEncodeAsSevenElements) {
  std::string out = EncodeRows({CounterRow{"n", -1, std::string("\x7f\0\0\1", 4), 30, 2, ""}});
  // The length is explicit because the zero bytes would otherwise end the string early.
  EXPECT_EQ(out, std::string("\x91\x97\xa1n\xff\x00\xa4\x7f\x00\x00\x01\x1e\x02\xa0", 14));
  EXPECT_EQ(EncodeRows({}), "\x90");
}

}  // namespace
}  // namespace jorvane::jstore::counter
