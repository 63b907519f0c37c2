// The bot-session export job in process against the real jstore and the
// fake cloud's settings replies: the client's queue registered (only its
// partner's session requests admitted), records posted as one JSON array
// (201 required, gzip with -compress), registered again when the
// threshold changes, the poller ended when the client leaves the settings,
// and the store's queue counters as metrics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "export_road.h"
#include "jobs/botexp/botexp_job.h"
#include "stream_builder.h"
#include <zlib.h>

namespace jorvane::jcli::botexp {
namespace {

using namespace std::chrono_literals;
using svc::testing::FakeReply;
using testing::ExportRoad;
using sreq_test::W;
namespace mp = svc::mp;

// The dashes matter: queue_id turns them into underscores for the store's queue name, while the
// request tag partner_client_uuid and the metric label keep the dashed form.
constexpr char kClient[] = "0a1b-2c3d";
constexpr char kRecordsPath[] = "/v2/kessrin/api/requests";

TEST(BotexpPieces, NamesAndTuples) {
  EXPECT_EQ(queue_id("0a1b-2c3d"), "botexp_0a1b_2c3d");
  EXPECT_EQ(replaceUnderscoreToDash("0a1b_2c3d"), "0a1b-2c3d");
  ClientSettings c;
  c.clientFilter = ClientFilter{true, true, "u", {3}, {"grey"}};
  c.samplingSettings = svc::japi::SamplingSettings{60.5f, 100};
  std::string t = register_tuple("botexp_u", nlohmann::json::object(), c);
  mp::Reader rd(t);
  nlohmann::json j = ExportRoad::to_json(*rd.next());
  // Element 2 of the tuple is the list of filters, here just one. The dump compares reliably
  // because nlohmann's default object keeps its keys sorted, whatever order they were written in.
  EXPECT_EQ(j[2].dump(),
            R"([{"acl_list":["grey"],"app_ids":[3],"kessrin_active":true,"partner_client_uuid":"u","request_type":"session_api"}])");
  // The period as a float 32 (0xca), the threshold an integer.
  EXPECT_NE(t.find(std::string("\xa9threshold\x92\xca", 12)), std::string::npos);
  // With both flags false and both lists empty, even the uuid "u" is left out, so that
  // request_type is the only condition remaining in the filter.
  c.clientFilter = ClientFilter{false, false, "u", {}, {}};
  // Assigning to t inside the argument keeps the new bytes in a named string, so they are still
  // there when rd.next() reads them.
  rd = mp::Reader(t = register_tuple("botexp_u", nlohmann::json::object(), c));
  EXPECT_EQ(ExportRoad::to_json(*rd.next())[2].dump(), R"([{"request_type":"session_api"}])");
}

TEST(BotexpPieces, OptionsAndClamps) {
  const JobInfo& row = *queue::registry_row(kJobName);
  // The given mode "x" does not survive: the job's own tube options, mode no_ack and ttr 300, come
  // out in its place.
  auto j = Job::create(row, CmdLine{"jcli", {{kJobName, {"-tarantool-processor-options", R"({"tube_options":{"mode":"x"}})"}}}},
                       true);
  ASSERT_TRUE(j.ok()) << j.error().text();
  EXPECT_EQ((*j)->processor_options().dump(), R"({"tube_options":{"mode":"no_ack","ttr":300}})");
  // An array is valid JSON but not an object of options, so create itself has to fail, with the
  // job's name and error code in the text.
  auto bad = Job::create(row, CmdLine{"jcli", {{kJobName, {"-tarantool-processor-options", "[1]"}}}}, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("botexp: jorvane error in botexp #4: parsing tarantool processor general options"),
            std::string::npos)
      << bad.error().text();

  ExportRoad road;
  road.write_node_yaml();
  // Each row is an environment value and flags with the arena and period they lead to. 1M is
  // raised to 50 MiB (52428800) and 10s to 30s; 64M (67108864) and 90s are above those floors and
  // stay. An arena of 0 is kept as 0 and not raised, and without the flag the period is 60s.
  struct Row {
    const char* arena_env;
    Args args;
    int64_t arena;
    std::chrono::seconds period;
  } rows[] = {{"1M", {"-period=10s"}, 52428800, 30s}, {"0", {}, 0, 60s}, {"64M", {"-period=90s"}, 67108864, 90s}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.arena_env);
    setenv("JORVANE_JCLI__JOB_MEM_ARENA", r.arena_env, 1);
    // A copy, because the row is const and the common options have to go in front of its own.
    Args args = r.args;
    args.insert(args.begin(), {"-cfg", road.node_yaml(), "-log-level=error"});
    auto job = Job::create(row, CmdLine{"jcli", {{kJobName, args}}}, true);
    ASSERT_TRUE(job.ok());
    ASSERT_TRUE((*job)->init_node_config().ok());
    EXPECT_EQ((*job)->node_config()->botexp.job_mem_arena, r.arena);
    EXPECT_EQ((*job)->node_config()->botexp.period, r.period);
  }
  // The variable belongs to the whole process, so it is removed for the sake of the tests that run
  // after this one.
  unsetenv("JORVANE_JCLI__JOB_MEM_ARENA");
}

// ---- against the real store and the fake cloud ----

std::string user_reply(int threshold) {
  // The clientid 7 here is the 7 in the /v4/clients/7 paths of standing_settings. The threshold is
  // the one part a test varies, to make the job see changed sampling settings.
  return nlohmann::json{{"status", 200},
                        {"body",
                         {{"clientid", 7},
                          {"client_uuid", "acc"},
                          {"id", 1},
                          {"session_sampling", {{"period", 60}, {"threshold", threshold}}}}}}
      .dump();
}
std::string ident_reply(bool listed) {
  nlohmann::json clients = nlohmann::json::object();
  // In nlohmann's brace lists, a list made up only of pairs that start with a string becomes an
  // object and other lists an array. The extra brace layers therefore make configs and rules
  // arrays of one object, and {"header", "X-SID"} an array of two strings.
  if (listed)
    clients[kClient] = {{"client_id", 7},
                        {"configs", {{{"rules", {{{"priority", 1}, {"points", {{"sid", {"header", "X-SID"}}}}}}}}}}};
  return nlohmann::json{{"status", 200}, {"body", {{"partner_schema", true}, {"default", nlohmann::json::array()},
                                                  {"clients", clients}}}}
      .dump();
}

// Call this before the job starts, since its first settings poll already needs these replies. The
// client appears in the identification reply alone: the kessrin and export replies have empty
// client maps, so it gets settings without an export part.
void standing_settings(svc::testing::FakeCloud& cloud) {
  cloud.standing("/v1/kessrin/api/settings/node",
                 FakeReply::json(200, R"({"status":200,"body":{"clients":{}}})"));
  cloud.standing("/v1/user", FakeReply::json(200, user_reply(100)));
  cloud.standing("/v4/clients/7/api_sessions/identifications/node", FakeReply::json(200, ident_reply(true)));
  cloud.standing("/v4/clients/7/api_sessions/export_configs/node",
                 FakeReply::json(200, R"({"status":200,"body":{"partner_schema":true,"clients":{}}})"));
  // The HTTP status is 200; the 201 that the job requires is the status field inside the body.
  cloud.standing(kRecordsPath, FakeReply::json(200, R"({"status":201,"body":{}})"));
}

// A session request of a partner client.
std::string session_request(const std::string& partner, const std::string& sid) {
  std::map<size_t, std::string> f;
  f[15] = sreq_test::enc([](W& w) { w.u(0); });
  // The map key is the upper-case name and the entry holds the name as sent. The point in
  // ident_reply, ["header","X-SID"], uses the upper-case form.
  f[22] = sreq_test::enc([&](W& w) {
    w.map(2).s("HOST");
    sreq_test::entry(w, "Host", "shop.example");
    w.s("X-SID");
    sreq_test::entry(w, "X-Sid", sid.c_str());
  });
  // These two tags decide admission: the queue's filter asks for session requests of one partner
  // uuid, so a different partner value keeps the request out of the queue.
  f[27] = sreq_test::enc([&](W& w) {
    w.map(2).s("api_session_mode").s("enabled").s("partner_client_uuid").s(partner);
  });
  return sreq_test::request_bytes(17, 39, f);
}

bool registered(svc::StoreClient& c, const std::string& queue) {
  // The byte 0x90 is an empty MessagePack array, that is, a call without arguments. A failed call
  // counts as not registered, which lets eventually() go on trying while the store starts.
  auto r = c.call("jorvane.requests_processing.stats", "\x90");
  return r.ok() && ExportRoad::to_json(r->data())[0][0].contains(queue);
}

std::optional<std::string> gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer rather than its own zlib
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Each pass yields at most one buffer of 16384 bytes and inflate goes on from where it stopped.
  // Z_STREAM_END leaves the loop on success; input that is cut short ends it with an error code,
  // since no progress is possible.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // The inflate state is released before the result is judged, so both returns below leave nothing
  // allocated.
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The records of every post, decoded (gzip bodies unpacked).
std::vector<nlohmann::json> records(const ExportRoad& road) {
  std::vector<nlohmann::json> out;
  for (const svc::testing::Recorded& r : road.cloud().requests_to(kRecordsPath)) {
    std::string body = r.body;
    if (r.header("content-type") == "application/octet-stream") {
      auto plain = gunzip(body);
      if (!plain) continue;
      body = *plain;
    }
    // With exceptions off, a body that does not parse gives a discarded value, which is not an
    // array and so adds nothing. A bad post therefore shows up in the tests as too few records.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_array())
      for (auto& x : j) out.push_back(x);
  }
  return out;
}

struct RunningJob : testing::JobRun<Job> {
  RunningJob(ExportRoad& road, Args args, svc::Registry* registry)
      : JobRun(road, kJobName, with_defaults(std::move(args)), registry) {}
  // Static because it runs while the base class is still being constructed. The defaults go in
  // front, so a test's own flag follows them; RecordsChargedUntilPosted gives the flush time a
  // second time and counts on its 2s taking effect over the 50ms.
  static Args with_defaults(Args args) {
    args.insert(args.begin(), {"-settings-poll-time=100ms", "-metrics-push-interval=100ms",
                               "-req-poll-restart-time=100ms", "-req-sender-flush-time=50ms",
                               "-req-poll-sleep-time=20ms"});
    return args;
  }
};

TEST(BotexpRoad, QueueRecordsSettingsAndMetrics) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "gzip" : "json");
    ExportRoad road;
    ASSERT_TRUE(road.start_store());
    road.write_node_yaml();
    standing_settings(road.cloud());
    // The first post answered 200: a failure (201 required).
    road.cloud().script(kRecordsPath, {FakeReply::json(200, R"({"status":200,"body":{}})")});
    auto c = road.client();
    ASSERT_TRUE(c);
    svc::Registry reg;
    // Declared after the road, the client and the registry, so it is destroyed first and the job
    // ends while all three still exist.
    RunningJob run(road, compress ? Args{"-compress"} : Args{}, &reg);
    const std::string queue = queue_id(kClient);
    ASSERT_TRUE(ExportRoad::eventually([&] { return registered(*c, queue); }));
    // the store holds the queue before the job has read the reply
    ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().registrations() >= 1u; }));
    // Exactly one at this point, so the count of 2 awaited further down can be put down to the
    // changed threshold.
    EXPECT_EQ(run.job().registrations(), 1u);

    // Sent alone and waited for, so that the scripted 200 reply falls on a post holding just this
    // record and s1 and s3 meet the standing 201 reply.
    road.add_request(*c, session_request(kClient, "s-fail"));
    ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().stats().apiRequestsFailed.load() == 1; }));
    road.add_request(*c, session_request(kClient, "s1"));
    road.add_request(*c, session_request("other-partner", "s2"));  // not admitted
    road.add_request(*c, session_request(kClient, "s3"));
    // The counter counts records, not posts: s1 and s3 make 2, however the sender batches them,
    // and s-fail is not among them.
    ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().stats().apiRequestsSent.load() == 2; }));
    std::vector<nlohmann::json> got = records(road);
    ASSERT_EQ(got.size(), 3u);  // the failed post's record, then the two
    EXPECT_EQ(got[1]["client_id"], 7);
    EXPECT_EQ(got[1]["session_keys"], nlohmann::json::array({R"(["header","X-SID"])"}));
    EXPECT_EQ(got[1]["api_sessions_disabled"], false);
    // Three puts for four requests: s-fail, s1 and s3. The other partner's request was never put
    // into this queue.
    EXPECT_EQ(road.queue_stats(*c, queue).put, 3u);
    // The record of the failed post is acknowledged too, and the three records received show that
    // it was not posted a second time.
    EXPECT_EQ(run.job().stats().tarantoolAcks.load(), 3u);
    EXPECT_EQ(run.job().memory_used(), 0);
    for (const auto& r : road.cloud().requests_to(kRecordsPath))
      EXPECT_EQ(r.header("content-type"), compress ? "application/octet-stream" : "application/json");

    // The store's counters as metrics.
    const std::string put = "go_feature_extractor_tarantool_queue_total{partner_client_uuid=\"0a1b-2c3d\",type=\"put\"} 3";
    ASSERT_TRUE(ExportRoad::eventually([&] { return reg.expose().find(put) != std::string::npos; })) << reg.expose();
    // promtool is optional; on a machine without it the format check is skipped and the test goes
    // on.
    if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
      std::string file = (road.dir() / "metrics.txt").string();
      std::ofstream(file) << reg.expose();
      // The text parses (3: lint findings alone, such as the help texts
      // the registry does not write).
      const int rc = std::system(("promtool check metrics < " + file + " >" + file + ".out 2>&1").c_str());
      // std::system returns only an exit status, so the tool's output goes through a file and is
      // read back here.
      std::stringstream findings;
      findings << std::ifstream(file + ".out").rdbuf();
      EXPECT_TRUE(WIFEXITED(rc) && (WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3)) << findings.str();
      findings.seekg(0);
      for (std::string line; std::getline(findings, line);)
        EXPECT_TRUE(line.empty() || line.find(" no help text") != std::string::npos ||
                    line.find(" should ") != std::string::npos)
            << line;
    }

    // A changed threshold: registered again.
    road.cloud().standing("/v1/user", FakeReply::json(200, user_reply(50)));
    ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().registrations() == 2; }));
    // The client leaves the settings: its poller ends.
    road.cloud().standing("/v4/clients/7/api_sessions/identifications/node", FakeReply::json(200, ident_reply(false)));
    ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().pollers() == 0; }));
  }
}

// The memory budget's use: with metering off each record charges its
// request's length, a request without a record charges nothing, and the
// sender releases the charge after the post.
TEST(BotexpRoad, RecordsChargedUntilPosted) {
  setenv("JORVANE_THROUGHPUT_METRICS", "false", 1);
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  standing_settings(road.cloud());
  {
    // A flush time of 2s and a batch of 100 hold the two records back long enough for their charge
    // to be seen. A select size of 3 lets one take cover all three requests.
    RunningJob run(road, {"-req-sender-flush-time=2s", "-req-select-size=3", "-req-batch-size=100"}, nullptr);
    auto c = road.client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(ExportRoad::eventually([&] { return registered(*c, queue_id(kClient)); }));
    const std::string a = session_request(kClient, "a"), b = session_request(kClient, "b");
    std::map<size_t, std::string> f;  // a session request without the session's header
    f[27] = sreq_test::enc([](W& w) {
      w.map(2).s("api_session_mode").s("enabled").s("partner_client_uuid").s(kClient);
    });
    road.add_request(*c, a);
    road.add_request(*c, sreq_test::request_bytes(17, 39, f));
    road.add_request(*c, b);
    // Only a and b are charged; the request between them yields no record, so its length must not
    // show in the sum.
    const int64_t charged = static_cast<int64_t>(a.size() + b.size());
    ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().memory_used() == charged; })) << run.job().memory_used();
    EXPECT_EQ(run.job().stats().tarantoolReqSkip.load(), 1u);
    ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().stats().apiRequestsSent.load() == 2; }));
    EXPECT_EQ(run.job().memory_used(), 0);
  }
  // The inner block has already ended the job, so it ran with the setting unchanged from start to
  // stop.
  unsetenv("JORVANE_THROUGHPUT_METRICS");
}

// A request the store admits but that does not decode (an extension value
// after the head the store reads) is counted and skipped while the others
// of its take go on; a restarted jstore gets the queue registered again.
TEST(BotexpRoad, UndecodableSkippedRestartSurvived) {
  ExportRoad road;
  ASSERT_TRUE(road.start_store());
  road.write_node_yaml();
  standing_settings(road.cloud());
  RunningJob run(road, {}, nullptr);
  const std::string queue = queue_id(kClient);
  {
    auto c = road.client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(ExportRoad::eventually([&] { return registered(*c, queue); }));
    std::string bad = session_request(kClient, "bad");
    // Field 36 of 39: an empty list, here a fixext 1.
    const std::string tail = sreq_test::enc([](W& w) { w.arr(0).arr(0).arr(0); });
    // Confirms that the fixture still ends this way, because the patch below replaces a byte by
    // its position.
    ASSERT_EQ(bad.substr(bad.size() - tail.size()), tail);
    // One byte gives way to a complete three-byte extension value, so the request keeps its 39
    // fields and stays well-formed MessagePack; only the type of field 36 is wrong.
    bad.replace(bad.size() - tail.size(), 1, std::string("\xd4\x01\x00", 3));
    road.add_request(*c, session_request(kClient, "a"));
    road.add_request(*c, bad);
    road.add_request(*c, session_request(kClient, "b"));
    ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().stats().apiRequestsSent.load() == 2; }));
    EXPECT_EQ(run.job().stats().tarantoolReqErrors.load(), 1u);
    // All three are acknowledged, the undecodable one included, so it does not stay in the queue.
    EXPECT_EQ(run.job().stats().tarantoolAcks.load(), 3u);
  }
  road.stop_store();
  ASSERT_TRUE(road.start_store());
  auto c = road.client();
  ASSERT_TRUE(c);
  // The same job has to notice the lost connection, reconnect and register again, hence the longer
  // wait of 30s.
  ASSERT_TRUE(ExportRoad::eventually([&] { return registered(*c, queue); }, 30s));
  road.add_request(*c, session_request(kClient, "after"));
  // The job was not restarted, so its counter goes on from the 2 records sent before the store
  // stopped.
  ASSERT_TRUE(ExportRoad::eventually([&] { return run.job().stats().apiRequestsSent.load() == 3; }, 30s));
  EXPECT_EQ(records(road).size(), 3u);  // each once
}

}  // namespace
}  // namespace jorvane::jcli::botexp
