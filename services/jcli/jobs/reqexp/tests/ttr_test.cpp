// A batch the cloud refused past the client's retries is not acknowledged;
// the store hands its requests out again when the time to acknowledge of
// "reqexp_all" (300 s) runs out, and each then arrives once.  The binaries
// run on the real clock, so the return takes over five minutes: only
// `make test-long` (JV_TEST_LONG=1) waits for it; `make test` stops once the
// refused batch is seen taken and unacknowledged (the store's return of
// overdue ids is tested on a driven clock in the store's queue tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "export_road.h"
#include "serializedrequest/serializedrequest.h"
#include "stream_builder.h"

namespace jorvane::jcli::reqexp {
namespace {

using namespace std::chrono_literals;
using testing::ExportRoad;
using testing::JcliRun;
using testing::kHitsPath;
using svc::testing::FakeReply;

std::string attack_request(const std::string& marker) {
  using sreq_test::W;
  std::map<size_t, std::string> fields;
  fields[27] = sreq_test::enc([](W& w) { w.map(2).s("acl_list").s("none").s("detailed_export").s("enabled"); });
  fields[23] = sreq_test::enc([&](W& w) {
    w.map(1).s("q");
    sreq_test::entry(w, "q", marker.c_str());
  });
  return sreq_test::request_bytes(17, 39, fields);
}

bool long_run() {
  const char* v = std::getenv("JV_TEST_LONG");
  return v != nullptr && std::string_view(v) == "1";
}

TEST(ReqexpSlow, RefusedBatchComesBackAfterTheTtrAndArrivesOnce) {
  ExportRoad road;
  road.cloud().standing(kHitsPath, FakeReply::json(500, "{}"));
  ASSERT_TRUE(road.start_store());
  testing::ApiKnobs knobs;
  knobs.retry_max = 1;
  road.write_node_yaml(knobs);
  auto c = road.client();
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    std::string bytes = attack_request("t" + std::to_string(i));
    road.add_request(*c, bytes);
    auto r = sreq::NewRequest(bytes);
    ASSERT_FALSE(r.err);
    want.push_back(r.value.Serialize().value);  // "enabled": nothing stripped
  }
  JcliRun jcli(road, {"run", "job:reqexp", "-req-sender-flush-time=1s", "-req-poll-restart-time=1s"});
  ASSERT_TRUE(ExportRoad::eventually([&] { return jcli.count("\"message\":\"requests sender failed\"") == 1; }, 60s));
  const size_t refused = road.cloud().requests_to(kHitsPath).size();
  road.cloud().standing(kHitsPath, FakeReply{});
  ExportRoad::QueueStats refused_stats = road.queue_stats(*c, "reqexp_all");
  EXPECT_EQ(refused_stats.ack, 0u);
  EXPECT_EQ(refused_stats.take, 5u);
  if (!long_run()) {
    EXPECT_EQ(jcli.stop(), 0);
    return;
  }
  ASSERT_TRUE(ExportRoad::eventually([&] { return road.queue_stats(*c, "reqexp_all").ack == 5; }, 360s));
  std::vector<std::string> got;
  auto posts = road.cloud().requests_to(kHitsPath);
  for (size_t i = refused; i < posts.size(); ++i)
    for (std::string& h : ExportRoad::hits_of(posts[i].body)) got.push_back(std::move(h));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(road.queue_stats(*c, "reqexp_all").take, 10u);  // each taken twice
  EXPECT_EQ(jcli.stop(), 0);
}

}  // namespace
}  // namespace jorvane::jcli::reqexp
