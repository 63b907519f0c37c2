// The stripping job: the allowlist reply, refreshes against the fake cloud
// (the user's clientid in the path, a bad reply keeping the list in use),
// the import period's floor, one-shot mode downloading nothing, and the
// stripping of a request by the list in use.
#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <thread>

#include "export_road.h"
#include "jobs/reqstrip/reqstrip.h"
#include "jobs/reqstrip/reqstrip_job.h"
#include "stream_builder.h"

namespace jorvane::jcli::reqstrip {
namespace {

using namespace std::chrono_literals;
using svc::testing::FakeReply;
using sreq_test::W;
using sreq_test::enc;
using sreq_test::entry;

// Checks the reply parser, the refreshing job and the stripping of a request. The parser runs over
// a table of replies; the job runs against a scripted cloud, first on its own thread and then by
// direct calls to refresh; the last test puts parsed lists in use and strips a request by them.
// The list in use is shared by the whole process, so the tests that set it empty it again at their
// end.
const JobInfo& row() { return *queue::registry_row(kJobName); }
CmdLine cmd(Args args) { return CmdLine{"jcli", {{kJobName, std::move(args)}}}; }

// Flattens a list into one text so that a single comparison covers sections, points and their
// order. Header points A and B give "header:[header A][header B] ", with a space after each
// section.
std::string keys(const sreq::Allowlist& list) {
  std::string out;
  for (const auto& [section, points] : list) {
    out += section + ":";
    for (const sreq::Point& p : points) out += p.String();
    out += " ";
  }
  return out;
}

TEST(ReqstripReply, AllowlistRows) {
  struct Row {
    std::string body;
    std::string want;  // sections and points, or "!" + error start
    size_t count;
  } rows[] = {
      {R"({"status":200,"body":{"points":[["header","X-KEEP"],["post","json_doc","hash","user"]]}})",
       "header:[header X-KEEP] post:[post json_doc json_obj user] ", 2},
      {R"({"status":200,"body":{"points":[["header","A"],["header","B"]]}})", "header:[header A][header B] ", 2},
      {R"({"status":200,"body":{"points":[]}})", "", 0},
      {R"({"status":200,"body":{}})", "", 0},
      {"{", "!reqstrip: decoding allowlist: invalid JSON", 0},
      {R"({"body":{"points":[["path",-1]]}})", "!reqstrip: decoding points: ", 0},
      {R"({"body":{"points":[["nosuchtype","x"]]}})", "!reqstrip: ", 0},
      {R"({"body":{"points":"x"}})", "!reqstrip: decoding points: expected array, got string", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    auto got = ParseWhitelistResponse(r.body);
    // The text after "!" is compared as a prefix, since rfind with position 0 can match only at
    // the start. For rows that want an empty list, want[0] reads the terminating null, which
    // std::string allows.
    if (r.want[0] == '!') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text().rfind(r.want.substr(1), 0), 0u) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(keys(got->first), r.want);
    EXPECT_EQ(got->second, r.count);
  }
}

const char kUser[] = R"({"status":200,"body":{"clientid":42,"uuid":"c","id":1}})";
// The 42 is the clientid of kUser: a refresh that used another field of the record, such as id 1,
// would miss this path.
const char kAllowlistPath[] = "/v1/clients/42/sensitive-data/nodeapi/config/allowlist";

TEST(ReqstripJob, RefreshKeepsTheLastGoodList) {
  SetAllowlist({});
  testing::ExportRoad road;
  road.cloud().standing("/v1/user", FakeReply::json(200, kUser));
  // The replies are used up in order: the first by the run on the thread, the other three by the
  // direct refresh calls.
  road.cloud().script(kAllowlistPath,
                      {FakeReply::json(200, R"({"status":200,"body":{"points":[["header","X-A"],["post"]]}})"),
                       FakeReply::json(200, "{"), FakeReply::json(200, R"({"body":{"points":[["path",-1]]}})"),
                       FakeReply::json(500, "{}")});
  testing::ApiKnobs knobs;
  // Without retries the 500 reply costs one request, which the count of four further down relies
  // on.
  knobs.retry_max = 0;
  road.write_node_yaml(knobs, 1);
  auto j = Job::create(row(), cmd({"-cfg", road.node_yaml()}), true);
  ASSERT_TRUE(j.ok()) << j.error().text();
  svc::Context ctx;
  // The daemon run lasts until the context is cancelled, so it needs a thread of its own.
  std::thread t([&] { (void)(*j)->start(ctx); });
  ASSERT_TRUE(testing::ExportRoad::eventually([] { return !CurrentAllowlist()->empty(); }));
  const std::string good = keys(*CurrentAllowlist());
  // The point "post" has a single element, which is enough: that element is also its section name.
  EXPECT_EQ(good, "header:[header X-A] post:[post] ");
  for (int i = 0; i < 3; ++i) {  // invalid JSON, a refused point, a cloud failure
    EXPECT_FALSE((*j)->refresh(ctx).ok());
    EXPECT_EQ(keys(*CurrentAllowlist()), good);
  }
  EXPECT_EQ(road.cloud().requests_to(kAllowlistPath).size(), 4u);
  // The cancel has to come before the join, which would otherwise wait for a run that has no
  // reason to end.
  ctx.cancel();
  t.join();
  SetAllowlist({});
}

TEST(ReqstripJob, PeriodsAndOneShot) {
  testing::TempDir dir;
  testing::write_file(dir / "node.yaml", "");
  const std::string cfg = (dir / "node.yaml").string();
  struct Row {
    Args args;
    std::chrono::nanoseconds period, retry;
  } rows[] = {
      {{}, 300s, 300s},
      {{"-import-period=10s"}, 60s, 300s},
      {{"-import-period=2h", "-enabled=false"}, 2h, 2h},
      {{"-enabled=false"}, 300s, 1h},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    Args args = r.args;
    args.insert(args.begin(), {"-cfg", cfg});
    auto j = Job::create(row(), cmd(args), true);
    ASSERT_TRUE(j.ok()) << j.error().text();
    // Before node.yaml is loaded the retry period is 300 s in every row, whatever the flags say;
    // the flags show in it only after init_node_config. A disabled job then waits 1 h when its
    // period is 300 s, and 2 h when its period is 2 h.
    EXPECT_EQ((*j)->retry_period(), 300s);
    ASSERT_TRUE((*j)->init_node_config().ok());
    EXPECT_EQ((*j)->node_config()->reqstrip.import_period, r.period);
    EXPECT_EQ((*j)->retry_period(), r.retry);
  }
  // One-shot: node.yaml back, nothing downloaded (no client is even made).
  testing::ExportRoad road;
  road.write_node_yaml({}, 1);
  auto once = Job::create(row(), cmd({"-cfg", road.node_yaml()}), false);
  ASSERT_TRUE(once.ok());
  Status st = (*once)->start(svc::Context());
  // The write-back is expected to fail in just one setting: running as root on a machine that has
  // no such group.
  const bool root_without_group = ::getuid() == 0 && ::getgrnam("jorvane") == nullptr;
  EXPECT_EQ(st.ok(), !root_without_group) << (st.ok() ? "" : st.error().text());
  EXPECT_TRUE(road.cloud().requests().empty());
  EXPECT_EQ((*once)->api(), nullptr);
}

TEST(ReqstripRequest, StrippedByTheListInUse) {
  std::map<size_t, std::string> f;
  f[27] = enc([](W& w) { w.map(1).s("detailed_export").s("disabled"); });
  f[22] = enc([](W& w) {
    // X-B is on neither list, so its value must be gone in both rows, while X-A stays only where
    // the reply names it.
    w.map(3).s("HOST");
    entry(w, "Host", "example.com");
    w.s("X-A");
    entry(w, "X-A", "kept");
    w.s("X-B");
    entry(w, "X-B", "gone");
  });
  const std::string bytes = sreq_test::request_bytes(17, 39, f);
  struct Row {
    std::string reply;
    std::string host, a, b;
  } rows[] = {
      {R"({"body":{"points":[]}})", "example.com", "", ""},  // Host is always kept
      {R"({"body":{"points":[["header","X-A"]]}})", "example.com", "kept", ""},
  };
  for (const Row& r : rows) {
    auto list = ParseWhitelistResponse(r.reply);
    ASSERT_TRUE(list.ok());
    SetAllowlist(list->first);
    // Stripping changes the request in place, so each row starts from a new one made of the same
    // bytes.
    auto req = sreq::NewRequest(bytes);
    ASSERT_FALSE(RemoveSensitiveData(req.value));
    EXPECT_EQ(req.value.HeaderWithKey("HOST").value.String(), r.host);
    // A header that was removed reads as an empty text here, which is why the rows use "" for it.
    EXPECT_EQ(req.value.HeaderWithKey("X-A").value.String(), r.a);
    EXPECT_EQ(req.value.HeaderWithKey("X-B").value.String(), r.b);
  }
  SetAllowlist({});
}

}  // namespace
}  // namespace jorvane::jcli::reqstrip
