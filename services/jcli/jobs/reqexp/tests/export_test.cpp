// The road of every reported attack, end to end: the real jstore on a free
// loopback port, the real `jcli run job:reqexp`, the fake cloud.  Each
// request added with jorvane.add_request arrives at the hits endpoint
// exactly once, stripped as its tag says; cloud failures lose and double
// nothing (but the batch of a reply that came too late); a restarted
// jstore is reconnected and never receives an acknowledgement meant for
// its predecessor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "export_road.h"
#include "serializedrequest/serializedrequest.h"
#include "stream_builder.h"

namespace jorvane::jcli::reqexp {
namespace {

using namespace std::chrono_literals;
using testing::ApiKnobs;
using testing::ExportRoad;
using testing::JcliRun;
using testing::kHitsPath;
using svc::testing::FakeReply;

const std::vector<std::string> kFastFlags = {"run",
                                             "job:reqexp",
                                             "-req-sender-flush-time=100ms",
                                             "-req-poll-sleep-time=20ms",
                                             "-req-poll-restart-time=200ms",
                                             "-log-level=debug"};

// A request the default queue admits, carrying `marker` in a query
// argument and in its uri (the stripping drops both unless the tag is
// "enabled") and in a header (kept only with "keep_headers").
std::string attack_request(const std::string& detailed_export, const std::string& marker) {
  using sreq_test::W;
  std::map<size_t, std::string> fields;
  fields[27] = sreq_test::enc([&](W& w) {
    w.map(2).s("acl_list").s("none").s("detailed_export").s(detailed_export);
  });
  fields[23] = sreq_test::enc([&](W& w) {
    w.map(1).s("q");
    sreq_test::entry(w, "q", marker.c_str());
  });
  fields[22] = sreq_test::enc([&](W& w) {
    w.map(2).s("HOST");
    sreq_test::entry(w, "Host", "example.com");
    w.s("X-MARK");
    sreq_test::entry(w, "X-Mark", marker.c_str());
  });
  fields[28] = sreq_test::enc([&](W& w) { sreq_test::entry(w, nullptr, ("/a?q=" + marker).c_str()); });
  return sreq_test::request_bytes(17, 39, fields);
}

// What the cloud must receive for `in`: stripped with the empty allowlist
// (the stripping job does not run here), masked by nothing, serialized.
std::string exported_form(const std::string& in) {
  auto r = sreq::NewRequest(in);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value.RemoveSensitiveData({}));
  auto out = r.value.Serialize();
  EXPECT_FALSE(out.err);
  return out.value;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The hits of the posts from index `first` on.
std::vector<std::string> hits_from(const ExportRoad& road, size_t first) {
  std::vector<std::string> out;
  auto posts = road.cloud().requests_to(kHitsPath);
  for (size_t i = first; i < posts.size(); ++i)
    for (std::string& h : ExportRoad::hits_of(posts[i].body)) out.push_back(std::move(h));
  return out;
}

TEST(ReqexpExport, EveryRequestArrivesOnceStrippedAsItsTagSays) {
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  auto c = road.client();
  ASSERT_TRUE(c);
  std::vector<std::string> want;
  auto add = [&](const std::string& tag, int i) {
    std::string bytes = attack_request(tag, "mark" + std::to_string(i));
    road.add_request(*c, bytes);
    want.push_back(exported_form(bytes));
  };
  const char* tags[] = {"disabled", "enabled", "keep_headers"};
  for (int i = 0; i < 15; ++i) add(tags[i % 3], i);  // before jcli: taken in slices of 10
  JcliRun jcli(road, kFastFlags);
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.queue_stats(*c, "reqexp_all").ack == 15; }, 60s));
  for (int i = 15; i < 27; ++i) add(tags[i % 3], i);  // while it runs
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.queue_stats(*c, "reqexp_all").ack == 27; }));
  EXPECT_EQ(sorted(road.hits()), sorted(want));
  auto st = road.queue_stats(*c, "reqexp_all");
  EXPECT_EQ(st.put, 27u);
  EXPECT_EQ(st.take, 27u);
  // The stripped forms really differ by tag: a disabled request loses its
  // query, an enabled one keeps it.
  EXPECT_EQ(want[0].find("mark0"), std::string::npos);
  EXPECT_NE(want[1].find("mark1"), std::string::npos);
  EXPECT_EQ(jcli.stop(), 0);
}

#ifdef ANALYZE_BINARY
// Streams as the analysis library writes them (quiven_http_req_to_stream,
// through examples/analyze over the sample requests and rule pack): the
// ones with attacks reach the queue and arrive once each.
TEST(ReqexpExport, LibraryStreamsArriveOnce) {
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  std::string out = (road.dir() / "streams").string();
  std::filesystem::create_directories(out);
  std::string cmd = std::string(ANALYZE_BINARY) + " -o " + out + " " + RULE_PACK_DIR + " " + EXAMPLE_REQUESTS +
                    " > " + (road.dir() / "analyze.txt").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto c = road.client();
  std::vector<std::string> want;
  size_t files = 0;
  for (const auto& f : std::filesystem::directory_iterator(out)) {
    std::ifstream in(f.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ++files;
    auto r = sreq::NewRequest(bytes);
    ASSERT_FALSE(r.err) << f.path() << ": " << r.err.message();
    // The module adds the access-list verdict as a flow tag; the example
    // has no access lists, so the tag is added here, the rest untouched.
    sreq::ValuePtr tags = r.value.Field(sreq::kFieldTags);
    ASSERT_TRUE(tags && tags->kind == sreq::Kind::Map);
    tags->items.push_back(sreq::MakeStr("acl_list"));
    tags->items.push_back(sreq::MakeStr("none"));
    bytes = r.value.Serialize().value;
    road.add_request(*c, bytes);
    if (r.value.AttackTypeCombined() != 0) want.push_back(exported_form(bytes));
  }
  ASSERT_GE(files, 9u);
  const uint64_t admitted = road.queue_stats(*c, "reqexp_all").put;
  ASSERT_GE(admitted, 1u);
  JcliRun jcli(road, kFastFlags);
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.queue_stats(*c, "reqexp_all").ack == admitted; }, 60s));
  EXPECT_EQ(admitted, want.size());
  EXPECT_EQ(sorted(road.hits()), sorted(want));
  EXPECT_EQ(jcli.stop(), 0);
}
#endif

TEST(ReqexpExport, CloudErrorsThenSuccessLoseAndDoubleNothing) {
  ExportRoad road;
  road.cloud().script(kHitsPath, {FakeReply::json(500, "{}"), FakeReply::json(500, "{}"), FakeReply::json(500, "{}")});
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  auto c = road.client();
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    std::string bytes = attack_request("enabled", "r" + std::to_string(i));
    road.add_request(*c, bytes);
    want.push_back(exported_form(bytes));
  }
  JcliRun jcli(road, kFastFlags);
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.queue_stats(*c, "reqexp_all").ack == 6; }, 60s));
  EXPECT_EQ(sorted(hits_from(road, 3)), sorted(want));  // the three refused posts set aside
}

TEST(ReqexpExport, FailuresPastTheRetriesAcknowledgeNothing) {
  struct Row {
    const char* name;
    bool refuse;  // the cloud's port closed instead of 500s
  } rows[] = {{"500 past retry_max", false}, {"connection refused", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ExportRoad road;
    road.cloud().standing(kHitsPath, FakeReply::json(500, "{}"));
    ASSERT_TRUE(road.start_store());
    ApiKnobs knobs;
    knobs.retry_max = 1;
    road.write_node_yaml(knobs);
    if (r.refuse) {
      // A port that was free a moment ago: nothing listens there.
      int closed = 0;
      {
        svc::testing::FakeCloud gone;
        closed = gone.port();
      }
      std::string yaml;
      {
        std::ifstream in(road.node_yaml());
        yaml.assign(std::istreambuf_iterator<char>(in), {});
      }
      std::string from = "port: " + std::to_string(road.cloud().port());
      yaml.replace(yaml.find(from), from.size(), "port: " + std::to_string(closed));
      testing::write_file(road.node_yaml(), yaml);
    }
    auto c = road.client();
    for (int i = 0; i < 4; ++i) road.add_request(*c, attack_request("enabled", "f" + std::to_string(i)));
    JcliRun jcli(road, kFastFlags);
    ASSERT_TRUE(ExportRoad::eventually([&] { return jcli.count("\"message\":\"requests sender failed\"") >= 1; }, 60s))
        << jcli.log();
    auto st = road.queue_stats(*c, "reqexp_all");
    EXPECT_EQ(st.take, 4u);
    EXPECT_EQ(st.ack, 0u);  // back in the queue after the time to acknowledge
    if (!r.refuse) {
      EXPECT_EQ(road.cloud().requests_to(kHitsPath).size(), 2u);  // one batch, two attempts
    }
    EXPECT_EQ(jcli.count("jstore requests acker performs acknowledging"), 0u);
    EXPECT_EQ(jcli.stop(), 0);
  }
}

TEST(ReqexpExport, ReplyPastTheTimeoutDoublesThatBatchOnly) {
  ExportRoad road;
  FakeReply slow;
  slow.delay = 1500ms;
  road.cloud().script(kHitsPath, {slow});
  ASSERT_TRUE(road.start_store());
  ApiKnobs knobs;
  knobs.timeout = 500ms;
  road.write_node_yaml(knobs);
  auto c = road.client();
  std::vector<std::string> first;
  for (int i = 0; i < 10; ++i) {
    std::string bytes = attack_request("enabled", "a" + std::to_string(i));
    road.add_request(*c, bytes);
    first.push_back(exported_form(bytes));
  }
  JcliRun jcli(road, kFastFlags);
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.queue_stats(*c, "reqexp_all").ack == 10; }, 60s));
  std::vector<std::string> second;
  for (int i = 0; i < 5; ++i) {
    std::string bytes = attack_request("enabled", "b" + std::to_string(i));
    road.add_request(*c, bytes);
    second.push_back(exported_form(bytes));
  }
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.queue_stats(*c, "reqexp_all").ack == 15; }));
  std::vector<std::string> want = first;
  want.insert(want.end(), first.begin(), first.end());  // the attempt that timed out was taken too
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(sorted(road.hits()), sorted(want));
}

TEST(ReqexpExport, RestartedStoreIsReconnectedAndGetsNoStaleAcknowledgement) {
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  JcliRun jcli(road, kFastFlags);
  size_t posted = 0;
  std::vector<std::string> flight;
  {
    auto c = road.client();
    for (int i = 0; i < 3; ++i) road.add_request(*c, attack_request("enabled", "old" + std::to_string(i)));
    ASSERT_TRUE(ExportRoad::eventually([&] { return road.queue_stats(*c, "reqexp_all").ack == 3; }, 60s));
    // The next post stays in flight at the cloud while the store goes (on a
    // busy machine the requests may go in more than one post).
    posted = road.cloud().requests_to(kHitsPath).size();
    FakeReply slow;
    slow.delay = 2s;
    road.cloud().script(kHitsPath, {slow});
    for (int i = 0; i < 4; ++i) {
      std::string bytes = attack_request("enabled", "flight" + std::to_string(i));
      road.add_request(*c, bytes);
      flight.push_back(exported_form(bytes));
    }
    ASSERT_TRUE(ExportRoad::eventually([&] { return road.cloud().requests_to(kHitsPath).size() > posted; }));
  }
  road.kill_store();
  ASSERT_TRUE(road.start_store());  // same port, ids from 1 again
  auto c = road.client();
  ASSERT_TRUE(ExportRoad::eventually([&] { return jcli.count("dropped acknowledgements taken from another") >= 1; }));
  std::vector<std::string> fresh;
  for (int i = 0; i < 4; ++i) {
    std::string bytes = attack_request("enabled", "new" + std::to_string(i));
    road.add_request(*c, bytes);
    fresh.push_back(exported_form(bytes));
  }
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.queue_stats(*c, "reqexp_all").ack == 4; }, 30s))
      << jcli.log();
  auto st = road.queue_stats(*c, "reqexp_all");
  EXPECT_EQ(st.put, 4u);
  EXPECT_EQ(st.take, 4u);
  // After the post in flight: each new request once, and at most the rest
  // of what was taken from the old store.
  std::vector<std::string> after;
  for (std::string& h : hits_from(road, posted + 1))
    if (std::find(flight.begin(), flight.end(), h) == flight.end()) after.push_back(std::move(h));
  EXPECT_EQ(sorted(after), sorted(fresh));
  EXPECT_GE(jcli.count("\"message\":\"node config reloaded\""), 1u);
  EXPECT_EQ(jcli.stop(), 0);
}

}  // namespace
}  // namespace jorvane::jcli::reqexp
