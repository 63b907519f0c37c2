// The blocked-statistics export job: the read replies it decodes and the
// cloud answers it acknowledges; then the job in process against the real
// jstore and the fake cloud: the JSON buckets of every record kind, the
// batching of reads, and what is acknowledged (gone from the store) and
// what the store offers again after its acknowledgement period.
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "export_road.h"
#include "jobs/blkexp/blkexp_job.h"
#include "stream_builder.h"

namespace jorvane::jcli::blkexp {
namespace {

using namespace std::chrono_literals;
using svc::testing::FakeReply;
using testing::ExportRoad;
using sreq_test::W;
namespace mp = svc::mp;

constexpr char kStatPath[] = "/v2/attacks/blocked/stat";
// A short acknowledgement period makes the store offer unacknowledged records again within the
// time a test waits.
constexpr char kShortAck[] = "blockedStatStorage:\n  ackPeriod: 1\n  cleanupPeriod: 1\n";

// ---- read replies and answers ----

TEST(BlkexpStats, ReadReplies) {
  // Each row is an encoded reply for parse_stats(). A non-empty error must match the full message,
  // so changing the wording in the parser breaks these rows.
  struct Row {
    const char* name;
    std::string data;
    std::string error;  // empty: it decodes
    size_t n = 0;
  } rows[] = {
      {"nothing waits", sreq_test::enc([](W& w) { w.arr(0); }), "", 0},
      {"two records, unknown keys ignored", sreq_test::enc([](W& w) {
         w.arr(1).arr(2);
         // The unlisted key carries an array, which shows that a nested value is stepped over
         // whole. If the decoder lost its place, the second record would not decode.
         w.map(3).s("id").s("a").s("hit_count").u(3).s("enqueued_at").arr(2).i(-5).u(0);
         w.map(2).s("id").s("b").s("client_uuid").nil();
       }),
       "", 2},
      {"records not a list", sreq_test::enc([](W& w) { w.arr(1).u(1); }), "jstore blocked stat: records are not an array"},
      {"text hit count", sreq_test::enc([](W& w) { w.arr(1).arr(1).map(1).s("hit_count").s("3"); }),
       "jstore blocked stat: key hit_count has wrong type string"},
      {"number domain", sreq_test::enc([](W& w) { w.arr(1).arr(1).map(1).s("domain").u(3); }),
       "jstore blocked stat: key domain has wrong type uint64"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    mp::Reader rd(r.data);
    auto v = rd.next();
    ASSERT_TRUE(v.ok());
    Result<std::vector<Stat>> got = parse_stats(*v);
    if (!r.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), r.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->size(), r.n);
    // Only the two-record row has contents worth checking. The nil client_uuid of the second
    // record has to end up unset, not as an empty string.
    if (r.n == 2) {
      EXPECT_EQ((*got)[0].Id, "a");
      EXPECT_EQ((*got)[0].HitCount, 3u);
      EXPECT_FALSE((*got)[1].ClientUUID);
    }
  }
}

// Runs the pieces without a store or a cloud: flush() must count the records as failed and queue
// no ids, and the poller must return an error at once instead of looping.
TEST(BlkexpStats, NoClientNothingAcknowledged) {
  auto j = Job::create(*queue::registry_row(kJobName), CmdLine{"jcli", {{kJobName, {}}}}, true);
  ASSERT_TRUE(j.ok()) << j.error().text();
  svc::Context ctx;
  // The contents do not matter, since send_data() gives up on the null API client before it builds
  // a body. Only the count of 2 shows up, in apiSentFailed.
  std::vector<Stat> batch(2);
  (*j)->flush(ctx, batch);
  EXPECT_EQ((*j)->stats().apiSentFailed.load(), 2u);
  // A deadline of now makes this a check without waiting. Ending by deadline means the queue was
  // empty; a queued list would have ended with a value.
  auto got = (*j)->ack_queue().receive_until(ctx, svc::system_clock().now());
  EXPECT_EQ(got.end, svc::SlotChannel<AckList>::End::deadline);
  Status st = (*j)->stats_poller_do(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "jorvane error in blkexp #8: jstore connection is not ready");
}

// Covers both sides of each boundary in answered(): 403 and 429 against their 4xx neighbours, and
// 304 and -1, which fall outside both accepted ranges.
TEST(BlkexpStats, WhichAnswersAcknowledge) {
  struct Row {
    int status;
    bool ack;
  } rows[] = {{200, true}, {201, true}, {204, true}, {400, true}, {404, true}, {422, true},
              {403, false}, {429, false}, {500, false}, {503, false}, {-1, false}, {304, false}};
  for (const Row& r : rows) EXPECT_EQ(answered(r.status), r.ack) << r.status;
}

// ---- against the real store and the fake cloud ----

struct Rec {
  // Tests fill this by position, as in Rec{5, 60, 2, "c1"} for app, ts, hits and client, so
  // reordering the members would silently change their data.
  int64_t app = 1;
  uint64_t ts = 60;
  uint64_t hits = 1;
  std::optional<std::string> client{}, country{}, domain{}, attack{}, dc{}, proxy{}, rule{};
};

// Encodes the single argument of the merge call, a list of record maps. An unset client is written
// as nil, while the other unset texts are left out altogether.
std::string merge_tuple(const std::vector<Rec>& recs) {
  std::string t;
  mp::Writer w(t);
  w.array(1).array(static_cast<uint32_t>(recs.size()));
  for (const Rec& r : recs) {
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"country", &r.country}, {"domain", &r.domain},    {"attack_type", &r.attack},
        {"datacenter", &r.dc},   {"proxy_type", &r.proxy}, {"block_rule_id", &r.rule}};
    // A msgpack map states its entry count before the entries, so the count must match what is
    // written below. Four keys are written every time; a record with rule, attack and domain set
    // has 4 + 3 = 7. An empty string counts as set.
    uint32_t n = 4;
    for (const auto& [k, v] : texts) n += *v ? 1 : 0;
    w.map(n).str("client_uuid");
    if (r.client)
      w.str(*r.client);
    else
      w.nil();
    w.str("application_id").integer(r.app).str("timestamp").uint(r.ts).str("hit_count").uint(r.hits);
    for (const auto& [k, v] : texts)
      if (*v) w.str(k).str(**v);
  }
  return t;
}

// A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
void merge(svc::StoreClient& c, const std::vector<Rec>& recs) {
  auto r = c.call("jorvane.blocked_stat.merge", merge_tuple(recs));
  ASSERT_TRUE(r.ok()) << r.error().text();
}

// The buckets of every post to the statistics path, each as its JSON text.
std::vector<std::vector<std::string>> posted(const ExportRoad& road) {
  std::vector<std::vector<std::string>> out;
  for (const svc::testing::Recorded& r : road.cloud().requests_to(kStatPath)) {
    EXPECT_EQ(r.header("content-type"), "application/json");
    // ordered_json keeps the keys as they were sent, so the dumped text also checks their order.
    // Plain json would sort them.
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> buckets;
    for (const auto& b : body["buckets"]) buckets.push_back(b.dump());
    out.push_back(std::move(buckets));
  }
  return out;
}

uint64_t hits_of(const std::string& bucket) { return nlohmann::json::parse(bucket)["hit_count"].get<uint64_t>(); }

// Puts short restart and sleep times ahead of the test's own arguments, so an idle poller notices
// new records quickly.
struct RunningJob : testing::JobRun<Job> {
  RunningJob(ExportRoad& road, Args args) : JobRun(road, kJobName, with_defaults(std::move(args))) {}
  static Args with_defaults(Args args) {
    args.insert(args.begin(), {"-stat-poll-restart-time=200ms", "-stat-poll-sleep-time=20ms"});
    return args;
  }
};

// Merges seven records with different keys, one for each kind plus a plain one, then repeats one
// of them. All of it happens before the job starts, so a single read and a single post are
// expected to carry the seven buckets.
TEST(BlkexpRoad, BucketsOfEveryKind) {
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  auto c = road.client();
  ASSERT_TRUE(c);
  Rec rule{5, 60, 2, "c1"};
  rule.rule = "r1";
  rule.attack = "sqli";
  rule.domain = "";  // empty: kept as ""
  Rec attack{5, 60, 1};
  attack.attack = "xss";
  Rec domain{5, 120, 4, "c1"};
  domain.domain = "a.example";
  Rec country{5, 60, 1, "c1"};
  country.country = "DE";
  Rec dc{5, 60, 1, "c1"};
  dc.dc = "aws";
  Rec proxy{5, 60, 1, "c1"};
  proxy.proxy = "tor";
  Rec plain{7, 60, 9, "c2"};
  merge(*c, {rule, attack, domain, country, dc, proxy, plain});
  // The repeat brings 3 hits to the 2 already waiting, which is why the first expected bucket has
  // hit_count 5 and the total stays at seven records.
  Rec again = rule;
  again.hits = 3;
  merge(*c, {again});  // the same key: its hits join the waiting record

  RunningJob run(road, {});
  // tntAcks is the last counter to move for a record. Once it reaches 7, the reads and posts
  // before it have been counted too, so the checks below need no waiting.
  ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().stats().tntAcks.load() == 7; }));
  std::vector<std::vector<std::string>> posts = posted(road);
  ASSERT_EQ(posts.size(), 1u);
  // Sets are compared because the order of buckets within a post is not part of the expectation.
  std::set<std::string> got(posts[0].begin(), posts[0].end());
  std::set<std::string> want = {
      R"({"application_id":5,"timestamp":60,"hit_count":5,"client_uuid":"c1","domain":"","attack_type":"sqli","block_rule_id":"r1"})",
      R"({"application_id":5,"timestamp":60,"hit_count":1,"client_uuid":null,"attack_type":"xss"})",
      R"({"application_id":5,"timestamp":120,"hit_count":4,"client_uuid":"c1","domain":"a.example"})",
      R"({"application_id":5,"timestamp":60,"hit_count":1,"client_uuid":"c1","country":"DE"})",
      R"({"application_id":5,"timestamp":60,"hit_count":1,"client_uuid":"c1","datacenter":"aws"})",
      R"({"application_id":5,"timestamp":60,"hit_count":1,"client_uuid":"c1","proxy_type":"tor"})",
      R"({"application_id":7,"timestamp":60,"hit_count":9,"client_uuid":"c2"})",
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(run.job().stats().tntGets.load(), 7u);
  EXPECT_EQ(run.job().stats().apiSent.load(), 7u);
}

// Reads of the select size batched until the count plus the select size
// reaches the batch size; a select size of 0 reads the store's cap of 1000.
TEST(BlkexpRoad, ReadsBatched) {
  // For 500/2000, the counts 500 and 1000 plus 500 stay below 2000, and 1500 + 500 reaches it, so
  // 1500 are posted. For 0/1000, the first read brings 1000, which is enough by itself. For
  // 500/500, the first read of 500 already goes out.
  struct Row {
    const char* select;
    const char* batch;
    int merged;
    size_t first_post;
  } rows[] = {{"500", "2000", 1500, 1500}, {"0", "1000", 1200, 1000}, {"500", "500", 700, 500}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.select) + "/" + r.batch);
    ExportRoad road;
    ASSERT_TRUE(road.start_store());
    road.write_node_yaml();
    auto c = road.client();
    ASSERT_TRUE(c);
    std::vector<Rec> recs;
    // A different application id for each record keeps the keys apart; equal keys would be merged
    // into one record and the counts would not hold.
    for (int i = 0; i < r.merged; ++i) recs.push_back(Rec{i + 1, 60, 1, "c"});
    merge(*c, recs);
    // A single sender receives all the reads, so they gather in one batch, and the one-hour flush
    // time keeps the timer from posting a partial batch first.
    RunningJob run(road, {std::string("-stat-select-size=") + r.select, std::string("-stat-batch-size=") + r.batch,
                          "-stat-senders=1", "-stat-sender-flush-time=1h"});
    ASSERT_TRUE(ExportRoad::eventually([&] { return !road.cloud().requests_to(kStatPath).empty(); }));
    // Only the first post is checked; the 200 records left over in the last two rows are not
    // looked at.
    EXPECT_EQ(posted(road)[0].size(), r.first_post);
  }
}

// Per answer of the cloud: acknowledged (a fresh merge of the same key is a
// record of its own hits) or offered again after the acknowledgement
// period and sent once more, so that the accepted posts add up to what was
// merged.  Timer flushes of an empty batch post nothing.
TEST(BlkexpRoad, AcknowledgedOnlyWhenAnswered) {
  // The script lists the fake's answers in order. acked says which of the two branches below the
  // row takes, and no_cloud starts the job against a port where nobody listens.
  struct Row {
    const char* name;
    std::vector<FakeReply> script;
    bool acked;
    bool no_cloud = false;
  } rows[] = {
      {"200", {FakeReply::json(200, R"({"status":200,"body":{}})")}, true},
      {"200 without a JSON body", {FakeReply::json(200, "not json")}, true},
      {"400", {FakeReply::json(400, "{}")}, true},
      {"503 past the retries", {FakeReply::json(503, "{}"), FakeReply::json(503, "{}")}, false},
      {"403", {FakeReply::json(403, "{}")}, false},
      {"connection refused", {}, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ExportRoad road;
    ASSERT_TRUE(road.start_store(kShortAck));
    testing::ApiKnobs knobs;
    // One retry means two attempts per send, so the 503 row needs two scripted answers to make a
    // whole send fail.
    knobs.retry_max = 1;
    road.write_node_yaml(knobs);
    int dead = 0;
    if (r.no_cloud) {
      {
        // Opens a fake cloud just to learn a free port, then closes it at the end of the block, so
        // that connecting to that port is refused.
        svc::testing::FakeCloud gone;
        dead = gone.port();
      }
      testing::ApiKnobs closed = knobs;
      closed.port = dead;
      road.write_node_yaml(closed);
    }
    road.cloud().script(kStatPath, r.script);
    auto c = road.client();
    ASSERT_TRUE(c);
    Rec rec{3, 60, 4, "c"};
    rec.country = "FR";
    merge(*c, {rec});
    // Held in an optional so that the acknowledged branch can end the job early and then use the
    // store alone.
    std::optional<RunningJob> run;
    run.emplace(road, Args{"-stat-sender-flush-time=20ms", "-stat-senders=1", "-config-reload-time=100ms"});
    if (r.no_cloud) {
      // Waits for a failed send before the config is corrected; otherwise the job might never try
      // the closed port and the row would prove nothing.
      ASSERT_TRUE(ExportRoad::eventually([&] { return run->job().stats().apiSentFailed.load() >= 1; }));
      road.write_node_yaml(knobs);  // the reloader brings the fake's port
    }
    if (r.acked) {
      ASSERT_TRUE(ExportRoad::eventually([&] { return run->job().stats().tntAcks.load() == 1; }));
      // The number of requests has to equal the script's length: one more would mean that an
      // answered batch was posted again.
      EXPECT_EQ(road.cloud().requests_to(kStatPath).size(), r.script.size());
      // The job has to be gone before the next merge, or its poller could take the fresh record
      // before the read below does.
      run.reset();
      Rec fresh = rec;
      // Tells the two outcomes apart: if the old record of 4 hits were still stored, the same key
      // would add up to 6. Reading exactly 2 shows that it was removed.
      fresh.hits = 2;
      merge(*c, {fresh});
      std::string read;
      mp::Writer(read).array(1).uint(0);
      auto got = c->call("jorvane.blocked_stat.read", read);
      ASSERT_TRUE(got.ok());
      nlohmann::json j = ExportRoad::to_json(got->data());
      ASSERT_EQ(j[0].size(), 1u) << j.dump();
      EXPECT_EQ(j[0][0]["hit_count"], 2);
    } else {
      auto accepted = [&] {
        uint64_t sum = 0;
        auto posts = posted(road);
        // Skips the scripted posts, which are the rejected ones. With a refused connection the
        // script is empty and nothing reached the fake, so counting starts at the first post.
        for (size_t i = r.script.size(); i < posts.size(); ++i)
          for (const std::string& b : posts[i]) sum += hits_of(b);
        return sum;
      };
      // The sum must come to the 4 hits merged: the record was kept through the failure and
      // delivered afterwards.
      ASSERT_TRUE(ExportRoad::eventually([&] { return accepted() == 4; }));
      EXPECT_GE(run->job().stats().apiSentFailed.load(), 1u);
      ASSERT_TRUE(ExportRoad::eventually([&] { return run->job().stats().tntAcks.load() == 1; }));
    }
  }
}

// An acknowledgement that fails (the store hangs while the cloud answers)
// leaves the records unacknowledged: the store offers them again and they
// are sent a second time.
TEST(BlkexpRoad, FailedAcknowledgementSendsTwice) {
  ExportRoad road;
  ASSERT_TRUE(road.start_store(kShortAck));
  road.write_node_yaml();
  FakeReply slow = FakeReply::json(200, R"({"status":200,"body":{}})");
  // Holds the answer back long enough to stop the store between the arrival of the post and the
  // acknowledgement that follows its answer.
  slow.delay = 1500ms;
  road.cloud().script(kStatPath, {slow});
  auto c = road.client();
  ASSERT_TRUE(c);
  merge(*c, {Rec{3, 60, 4, "c"}});
  c.reset();
  RunningJob run(road, {"-stat-senders=1"});
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.cloud().requests_to(kStatPath).size() == 1; }));
  // SIGSTOP freezes the process but leaves its sockets open, so the acknowledgement call gets no
  // reply instead of seeing a closed connection.
  road.signal_store(SIGSTOP);
  bool failed = ExportRoad::eventually([&] { return run.job().stats().tntAcksFailed.load() == 1; });
  // The store is resumed before the result is asserted, so a failed wait does not leave a frozen
  // process behind.
  road.signal_store(SIGCONT);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().stats().tntAcks.load() == 1; }));
  std::vector<std::vector<std::string>> posts = posted(road);
  // The first post was answered with 200 but its acknowledgement failed, so the same bucket
  // arrives a second time with the same hits.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0], posts[1]);
}

}  // namespace
}  // namespace jorvane::jcli::blkexp
