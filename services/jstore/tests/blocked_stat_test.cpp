// The blocked-request statistics record and storage on a driven clock: key
// text and id, the validity table, record decoding and its reply form,
// merges (sums, refusals, room), reads, acknowledgements, cleanups, the
// hits merged while a record awaits acknowledgement, and the metrics.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "model/stat.h"
#include "stat/storage.h"
#include "svc_clock.h"
#include "jstore_dispatch.h"
#include "svc_msgpack.h"

namespace jorvane::jstore {
namespace {

using model::Stat;
using namespace std::chrono_literals;
namespace mp = svc::mp;

// Exercises a blocked-statistics store built on a hand-driven clock and a metrics registry. A
// record enters through Merge and waits; ReadBlocked hands it out and holds it as unacknowledged,
// and Ack then drops it or a late enough Cleanup puts it back among the waiting. The derived id
// ties these steps together: it comes from the key fields and not from the hit count, so records
// built here with equal client names meet in one entry. Tests that need a clean clock, counters or
// queue build another Fixture.
Stat sqli(uint64_t hits, std::string client = "c1") {
  Stat s;
  s.TimeStamp = 1700000040;
  s.ClientUUID = std::move(client);
  s.AppID = 3;
  s.AttackType = "sqli";
  s.HitCount = hits;
  return s;
}

// The tests' clock steps follow from these periods: 299 s leaves a read record unacknowledged and
// 300 s makes it due. Changing ack_period means changing those steps too.
BlockedStatStorageConfig config(uint64_t max_size = 100) {
  BlockedStatStorageConfig c;
  c.max_size = max_size;
  c.ack_period = 300s;
  c.cleanup_period = 60s;
  return c;
}

// Member order matters: registry is constructed from clock, and storage, declared last, is
// destroyed first, while the clock and registry it was given still exist.
struct Fixture {
  explicit Fixture(uint64_t max_size = 100) {
    auto s = stat::Storage::NewStorage(config(max_size), clock, registry);
    EXPECT_TRUE(s.ok());
    storage = std::move(s).value();
  }
  // Reads one value out of the exposed text. The newline in front pins the name to the start of a
  // line and the space behind it demands the whole name, so a longer metric with the same
  // beginning does not match. A metric that is absent gives the largest uint64_t, which differs
  // from the small counts expected here.
  uint64_t metric(const std::string& what) {
    std::string text = registry.expose();
    std::string key = "\njorvane_jstore_blocked_stat_" + what + " ";
    size_t at = text.find(key);
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + key.size()));
  }
  std::vector<Stat> read(uint64_t limit = 0) { return storage->ReadBlocked(limit).value(); }
  svc::ManualClock clock;
  svc::Registry registry{clock};
  std::unique_ptr<stat::Storage> storage;
};

// Folds the outcome of a merge into one string, so a test can compare code and text together. An
// error that find_skippable does not recognise gets its own prefix and cannot pass for an expected
// refusal.
std::string refusal(const svc::Result<std::vector<Stat>>& r) {
  if (r.ok()) return "merged";
  uint32_t code = 0;
  std::string text;
  if (!find_skippable(r.error(), &code, &text)) return "not skippable: " + r.error().text();
  return std::to_string(code) + " " + text;
}

TEST(BlockedStat, KeyTextAndId) {
  Stat s = sqli(2);
  // Set fields are joined as name=value with nothing between them, and unset ones leave no trace.
  // The hit count of 2 is absent, which is what lets later hits find the same record.
  EXPECT_EQ(s.Key(), "timestamp=1700000040client_uuid=c1application_id=3attack_type=sqli");
  Stat all;
  all.TimeStamp = 60;
  all.ClientUUID = "u";
  all.BlockRuleID = "r1";
  all.AppID = -1;
  all.AttackType = "xss";
  all.Domain = "d.example";
  all.Country = "NL";
  all.DataCenter = "dc";
  all.ProxyType = "tor";
  EXPECT_EQ(all.Key(),
            "timestamp=60client_uuid=ublock_rule_id=r1application_id=-1attack_type=xssdomain=d.example"
            "country=NLdatacenter=dcproxy_type=tor");
  // SHA-256 of the key text, lower-case hexadecimal.
  EXPECT_EQ(s.BlockID(), "5f14af338f24ee8aed9feb63a2a1a11cda5029f2942fb792cf5b20c35d9fbbb1");
}

// Shows two ways to be valid: a block rule together with a non-zero timestamp, or one of the other
// describing fields, for which timestamp 0 is enough. Presence counts rather than content, so an
// empty domain passes, while a client UUID adds nothing.
TEST(BlockedStat, Validity) {
  struct Row {
    const char* what;
    std::function<void(Stat&)> set;
    bool valid;
  } rows[] = {
      {"nothing", [](Stat&) {}, false},
      {"timestamp and client uuid only", [](Stat& s) { s.TimeStamp = 60; s.ClientUUID = "c"; }, false},
      {"timestamp 0 with block rule", [](Stat& s) { s.BlockRuleID = "r1"; }, false},
      {"timestamp with block rule", [](Stat& s) { s.TimeStamp = 60; s.BlockRuleID = "r1"; }, true},
      {"application id alone", [](Stat& s) { s.AppID = 1; }, true},
      {"application id -1 (no tenant id)", [](Stat& s) { s.AppID = -1; }, true},
      {"attack type", [](Stat& s) { s.AttackType = "sqli"; }, true},
      {"domain", [](Stat& s) { s.Domain = ""; }, true},
      {"country", [](Stat& s) { s.Country = "NL"; }, true},
      {"datacenter", [](Stat& s) { s.DataCenter = "x"; }, true},
      {"proxy type", [](Stat& s) { s.ProxyType = "tor"; }, true},
  };
  for (const Row& r : rows) {
    // A fresh record for each row keeps a field set by one row from making the next one valid.
    Stat s;
    r.set(s);
    EXPECT_EQ(s.Valid(), r.valid) << r.what;
  }
}

TEST(BlockedStat, DecodeAndReplyForm) {
  std::string in;
  mp::Writer w(in);
  // The map header must equal the number of pairs that follow, seven here. Three of them test
  // leniency: a nil client_uuid stays unset, the unknown key is passed over, and enqueued_at is
  // not taken from the input.
  w.map(7).str("client_uuid").nil().str("application_id").integer(-1).str("timestamp").uint(120);
  w.str("hit_count").uint(4).str("domain").str("d").str("enqueued_at").uint(5).str("other").str("x");
  mp::Reader r(in);
  auto v = r.next();
  ASSERT_TRUE(v.ok());
  auto s = model::DecodeStat(*v);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->AppID, -1);
  EXPECT_EQ(s->TimeStamp, 120u);
  EXPECT_EQ(s->HitCount, 4u);
  EXPECT_FALSE(s->ClientUUID);
  EXPECT_EQ(s->Domain.value_or("?"), "d");
  EXPECT_FALSE(s->EnqueuedAt);

  std::string out;
  mp::Writer ow(out);
  model::EncodeStat(ow, *s);
  // Unset text fields are still written, as nil, so the reply has the same keys whatever was
  // decoded. An unset enqueued_at becomes a pair of numbers instead of nil.
  EXPECT_EQ(mp::to_text(mp::Reader(out).next().value()),
            "map[id: application_id:-1 timestamp:120 hit_count:4 client_uuid:<nil> country:<nil> domain:d "
            "attack_type:<nil> datacenter:<nil> proxy_type:<nil> block_rule_id:<nil> "
            "enqueued_at:[-62135596800 0]]");

  // In these bytes \x81 opens a map of one pair and \x91 an array of one element; \xff is -1,
  // hence the signed type in the error. The literal before "domain" is split because its d would
  // otherwise be read as another hexadecimal digit of the escape.
  for (auto [bytes, error] : std::vector<std::pair<std::string, std::string>>{
           {std::string("\x81\xa9timestamp\xa1x"), "'timestamp' expected an unsigned integer, got string"},
           {std::string("\x81\xa9hit_count\xff"), "'hit_count' expected an unsigned integer, got int64"},
           {std::string("\x81\xa6" "domain\x05"), "'domain' expected a string, got uint64"},
           {std::string("\x91\x01"), "expected a map, got []interface {}"},
       }) {
    auto value = mp::Reader(bytes).next();
    ASSERT_TRUE(value.ok()) << error;
    auto d = model::DecodeStat(*value);
    ASSERT_FALSE(d.ok()) << error;
    EXPECT_EQ(d.error().text(), error);
  }
}

TEST(BlockedStat, MergesSumHitsByKey) {
  Fixture f;
  // Two calls: 2 + 5 = 7 in one waiting record.
  auto first = f.storage->Merge({sqli(2)});
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  // The record came without an id and got the one derived from its key. A count of 0 yields the
  // same id as a count of 2.
  EXPECT_EQ((*first)[0].ID, sqli(0).BlockID());
  auto second = f.storage->Merge({sqli(5)});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(f.storage->waiting(), 1u);
  EXPECT_EQ(f.metric("merged_new"), 1u);
  EXPECT_EQ(f.metric("merged_updates"), 1u);
  // Two records of one batch with one id are summed before admission: one
  // record, read once.
  auto batch = f.storage->Merge({sqli(1, "c2"), sqli(10, "c2")});
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].HitCount, 11u);
  // A record that brings its own id keeps it.
  Stat own = sqli(1, "c3");
  own.ID = "mine";
  ASSERT_TRUE(f.storage->Merge({own}).ok());

  std::vector<Stat> read = f.read();
  ASSERT_EQ(read.size(), 3u);
  std::map<std::string, uint64_t> hits;
  for (const Stat& s : read) hits[s.ClientUUID.value_or("")] = s.HitCount;
  EXPECT_EQ(hits, (std::map<std::string, uint64_t>{{"c1", 7}, {"c2", 11}, {"c3", 1}}));
  // Relies on reads returning records in the order they were first merged: c1, c2, then c3.
  EXPECT_EQ(read[2].ID, "mine");
  // Reading moves the records from waiting to unacknowledged, so a second read finds nothing
  // although no record has been acknowledged.
  EXPECT_TRUE(f.read().empty());
  EXPECT_EQ(f.metric("read_items"), 3u);
  EXPECT_EQ(f.metric("unacked_size"), 3u);
  EXPECT_EQ(f.metric("register_size"), 0u);
}

TEST(BlockedStat, Refusals) {
  Fixture f(2);
  // Longer than MaxSize, or an invalid record anywhere: 115, nothing merged.
  EXPECT_EQ(refusal(f.storage->Merge({sqli(1, "a"), sqli(1, "b"), sqli(1, "c")})),
            "115 stats bulk is too long 3, only 2 can be processed");
  Stat bad;
  bad.TimeStamp = 60;
  bad.ClientUUID = "c1";
  // The first record is valid by itself, yet it is not kept: waiting() is still 0 afterwards.
  EXPECT_EQ(refusal(f.storage->Merge({sqli(1), bad})),
            "115 invalid blocked stat: {id: application_id:0 timestamp:60 hit_count:0 client_uuid:c1 "
            "country:<nil> domain:<nil> attack_type:<nil> datacenter:<nil> proxy_type:<nil> block_rule_id:<nil>}");
  EXPECT_EQ(f.storage->waiting(), 0u);
  // Room: two waiting leave none for new records; updates still merge.
  ASSERT_TRUE(f.storage->Merge({sqli(1, "a"), sqli(1, "b")}).ok());
  // Lack of room is no error. The call succeeds, leaves "c" out of its result and counts it as
  // rejected, while "a" merges although it comes later in the batch.
  auto full = f.storage->Merge({sqli(1, "c"), sqli(4, "a")});
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(full->size(), 1u);
  EXPECT_EQ(full->front().ClientUUID, "a");
  EXPECT_EQ(f.metric("rejected_full"), 1u);
  EXPECT_EQ(f.metric("merged_updates"), 1u);
}

TEST(BlockedStat, ReadLimitAckAndCleanup) {
  Fixture f(5000);
  std::vector<Stat> many;
  // Distinct client names give distinct ids; with one name the 1200 records would collapse into a
  // single one.
  for (int i = 0; i < 1200; ++i) many.push_back(sqli(1, "c" + std::to_string(i)));
  ASSERT_TRUE(f.storage->Merge(std::move(many)).ok());
  EXPECT_EQ(f.read(0).size(), 1000u);  // 0 means the most, 1000
  EXPECT_EQ(f.read(5000).size(), 200u);

  Fixture g;
  ASSERT_TRUE(g.storage->Merge({sqli(1, "x"), sqli(1, "y")}).ok());
  std::vector<Stat> first = g.read(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].EnqueuedAt, g.clock.now());
  // Ack of an unknown id is missed and succeeds; of the read id, done.
  ASSERT_TRUE(g.storage->Ack({"unknown", first[0].ID}).ok());
  EXPECT_EQ(g.metric("ack_missed"), 1u);
  EXPECT_EQ(g.metric("ack_success"), 1u);
  EXPECT_EQ(g.storage->unacked(), 0u);

  // Read, not acknowledged: back after the first cleanup at least
  // AckPeriod later, and read after the records already waiting.
  std::vector<Stat> second = g.read(1);
  ASSERT_EQ(second.size(), 1u);
  g.clock.advance(299s);
  g.storage->Cleanup();
  EXPECT_EQ(g.storage->unacked(), 1u);
  g.clock.advance(1s);
  // Merged before the cleanup so that "z" is already waiting when "y" returns, which the order of
  // the last read depends on.
  ASSERT_TRUE(g.storage->Merge({sqli(1, "z")}).ok());
  g.storage->Cleanup();
  EXPECT_EQ(g.storage->unacked(), 0u);
  std::vector<Stat> again = g.read();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].ClientUUID, "z");
  EXPECT_EQ(again[1].ID, second[0].ID);
}

TEST(BlockedStat, CleanupLoopRunsOnTheClock) {
  Fixture f;
  ASSERT_TRUE(f.storage->Merge({sqli(1)}).ok());
  ASSERT_EQ(f.read().size(), 1u);
  // The cleanup loop runs on another thread. Advancing before it sleeps on the clock could let the
  // step go by unnoticed.
  f.clock.await_waiters(1);
  f.clock.advance(300s);  // one tick of the loop, the record due
  // Waits in real time, at most 2000 times 5 ms or 10 s, for that thread to put the record back.
  for (int i = 0; i < 2000 && f.storage->waiting() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.storage->waiting(), 1u);
  EXPECT_TRUE(f.storage->Stop().ok());
}

TEST(BlockedStat, HitsMergedWhileAwaitingAcknowledgement) {
  // Acknowledged: the hits that came meanwhile wait as a record of that id.
  Fixture f;
  ASSERT_TRUE(f.storage->Merge({sqli(2)}).ok());
  std::vector<Stat> read = f.read();
  auto beside = f.storage->Merge({sqli(3)});
  ASSERT_TRUE(beside.ok());
  ASSERT_EQ(beside->size(), 1u);  // reported as merged
  EXPECT_TRUE(f.read().empty());  // not readable while the first awaits
  ASSERT_TRUE(f.storage->Merge({sqli(4)}).ok());
  // Acknowledging removes only the 2 hits that were read. The later 3 and 4 were summed aside and
  // become readable now, as 7 under the same id.
  ASSERT_TRUE(f.storage->Ack({read[0].ID}).ok());
  std::vector<Stat> next = f.read();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].ID, read[0].ID);
  EXPECT_EQ(next[0].HitCount, 7u);

  // Not acknowledged: they join the record when a cleanup brings it back.
  Fixture g;
  ASSERT_TRUE(g.storage->Merge({sqli(2)}).ok());
  ASSERT_EQ(g.read().size(), 1u);
  ASSERT_TRUE(g.storage->Merge({sqli(5)}).ok());
  g.clock.advance(300s);
  g.storage->Cleanup();
  // Here nothing was acknowledged, so the 2 hits read and the 5 that came later return as one
  // record of 7.
  std::vector<Stat> back = g.read();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].HitCount, 7u);
  ASSERT_TRUE(g.storage->Ack({back[0].ID}).ok());
  // Nothing is left after the acknowledgement, so the 5 later hits were not also kept aside.
  EXPECT_TRUE(g.read().empty());
}

}  // namespace
}  // namespace jorvane::jstore
