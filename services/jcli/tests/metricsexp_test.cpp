// The node metrics export: the status document's decoder, the cloud body
// built from a golden document, the status address, and the sampling loop
// on a driven clock against two fake servers (the status page, the cloud).
#include <gtest/gtest.h>

#include <thread>

#include "jcli_test_dir.h"
#include "jobs/metricsexp/metricsexp_job.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using metricsexp::decode_status;
using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using testing::code_of;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Input for the golden body, with the odd cases mixed in: a worker list of mixed kinds, unknown
// keys, an application with only its id, a null group, a client without groups or hosts (c-2), and
// a client whose application list is empty (c-3).
constexpr char kStatus[] = R"({
  "requests": 10, "attacks": 1, "messages": 3, "streams": 4, "tnt_errors": 2, "stalled_workers": [1, {}, "x"],
  "quiven_instances": {"total": 5, "success": 4, "failed": 1, "fallback": 0},
  "bytes_in": 100, "startid": 77, "timestamp": 1700000000.25, "unknown": [1, 2],
  "split": {"clients": [
    {"client_id": "c-1", "requests": 9,
     "applications": [{"app_id": 3, "requests": 6, "attacks": 2, "blocked": 1}, {"app_id": -1}],
     "groups": [{"group": "g1", "time_detect": 8}, {"group": null}],
     "hosts": [{"host": "a.test", "requests": 5, "blocked_by_acl": 1}]},
    {"client_id": "c-2", "applications": [{"app_id": 4}]},
    {"client_id": "c-3", "applications": [], "groups": [{"group": "dropped"}], "hosts": [{"host": "x"}]}
  ]}
})";

// One expected sample. The bodies are compared as text, so key order and the lack of spaces
// matter. The time is the document's timestamp, and the interval is the 10 handed to
// to_api_metrics.
std::string series(const char* name, uint64_t v) {
  return R"({"dsnames":["GAUGE"],"dstypes":["value"],"interval":10,"plugin":"curl_json","plugin_instance":"jorvane_nginx","time":1700000000.25,"type":"gauge","type_instance":")" +
         std::string(name) + R"(","values":[)" + std::to_string(v) + "]}";
}
// The eight samples of one client entry in the order the encoder writes them. Counters missing
// from the document are expected as 0, while startid is the document's 77 in each entry.
std::string counters(uint64_t attacks, uint64_t blocked, uint64_t acl, uint64_t kessrin, uint64_t over, uint64_t req,
                     uint64_t td) {
  return "[" + series("attacks", attacks) + "," + series("blocked", blocked) + "," + series("blocked_by_acl", acl) +
         "," + series("blocked_by_kessrin", kessrin) + "," + series("overlimits_time", over) + "," +
         series("requests", req) + "," + series("time_detect", td) + "," + series("startid", 77) + "]";
}

TEST(MetricsExp, GoldenDocumentGivesTheGoldenBody) {
  svc::Result<metricsexp::StatusDoc> doc = decode_status(kStatus);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  std::string body = svc::japi::encode(metricsexp::to_api_metrics(*doc, 10)).dump();
  // c-3 appears in none of the three lists: with no applications, its groups and hosts are dropped
  // too. c-2 has no hosts key and still gets an entry with an empty host list, but no group entry.
  // In the node entry, which has a null client, stalled_workers is the length of the list, 3, and
  // the fallback count of 0 gives no sample.
  std::string want =
      R"({"by_client_and_app":[{"app_id":3,"client_uuid":"c-1","data":)" + counters(2, 1, 0, 0, 0, 6, 0) +
      R"(},{"app_id":-1,"client_uuid":"c-1","data":)" + counters(0, 0, 0, 0, 0, 0, 0) +
      R"(},{"app_id":4,"client_uuid":"c-2","data":)" + counters(0, 0, 0, 0, 0, 0, 0) +
      R"(},{"app_id":-1,"client_uuid":null,"data":[)" + series("tnt_errors", 2) + "," + series("stalled_workers", 3) +
      "," + series("quiven_instances_total_count", 5) + "," + series("quiven_instances-success", 4) + "," +
      series("quiven_instances-failed", 1) + "," + series("bytes_in", 100) +
      R"(]}],"by_client_and_domain":[{"client_uuid":"c-1","timestamp":1700000000.25,"hosts":[{"attacks":0,"blocked":0,"blocked_by_acl":1,"blocked_by_kessrin":0,"overlimits_time":0,"requests":5,"time_detect":0,"host":"a.test"}]},{"client_uuid":"c-2","timestamp":1700000000.25,"hosts":[]}],"by_client_and_group":[{"group":"g1","client_uuid":"c-1","data":)" +
      counters(0, 0, 0, 0, 0, 0, 8) + R"(},{"group":null,"client_uuid":"c-1","data":)" + counters(0, 0, 0, 0, 0, 0, 0) +
      "}]}";
  EXPECT_EQ(body, want);

  // Without split and with all node values 0: the node entry alone, data null.
  doc = decode_status(R"({"timestamp": 1})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(svc::japi::encode(metricsexp::to_api_metrics(*doc, 10)).dump(),
            R"({"by_client_and_app":[{"app_id":-1,"client_uuid":null,"data":null}]})");
}

TEST(MetricsExp, DecoderIsStrictAboutKinds) {
  // One wrong kind at any depth refuses the whole document: a negative or fractional count, a
  // number where a text or list belongs, a top level that is not an object, or cut-off JSON.
  const char* bad[] = {
      R"({"requests": -1})",  R"({"requests": 1.5})", R"({"split": {"clients": [{"client_id": 5}]}})",
      R"({"stalled_workers": 3})", R"({"timestamp": "now"})", R"({"split": {"clients": [{"applications": [{"app_id": 1.5}]}]}})",
      "[]", "{",
  };
  for (const char* b : bad) EXPECT_FALSE(decode_status(b).ok()) << b;
  // An explicit null is accepted for a number as well as for an object.
  EXPECT_TRUE(decode_status(R"({"requests": null, "split": null, "quiven_instances": null})").ok());
}

TEST(MetricsExp, StatusAddress) {
  // JORVANE_METRICS_PORT wins over NGINX_PORT, and a port that is not a number falls back to 80.
  // Hexadecimal is read: 0x1f90 is 4096 + 3840 + 144 = 8080. In the address template both $port
  // and ${addr} are filled in, and the unknown ${host} becomes nothing, so "/s/${host}x" ends as
  // "/s/x".
  struct Row {
    std::vector<std::pair<const char*, std::optional<std::string>>> env;
    const char* want;  // "" for an invalid address
  } rows[] = {
      {{}, "http://127.0.0.8:80/jorvane-status"},
      {{{"NGINX_PORT", "8080"}, {"JORVANE_METRICS_PORT", "9000"}}, "http://127.0.0.8:9000/jorvane-status"},
      {{{"NGINX_PORT", "abc"}}, "http://127.0.0.8:80/jorvane-status"},
      {{{"ENVOY_PORT", "0x1f90"}}, "http://127.0.0.8:8080/jorvane-status"},
      {{{"JORVANE_METRICS_URL", "http://${addr}:$port/s/${host}x"}, {"JORVANE_METRICS_ADDR", "127.0.0.9"}},
       "http://127.0.0.9:80/s/x"},
      {{{"JORVANE_METRICS_URL", ""}}, ""},
  };
  for (const Row& r : rows) {
    // All five variables are unset first, so a row depends only on what it sets itself and not on
    // the machine running the test.
    ScopedEnv env{{"ENVOY_PORT", std::nullopt}, {"NGINX_PORT", std::nullopt}, {"JORVANE_METRICS_PORT", std::nullopt},
                  {"JORVANE_METRICS_ADDR", std::nullopt}, {"JORVANE_METRICS_URL", std::nullopt}};
    for (auto& [k, v] : r.env) env.set(k, v);
    NodeConfig cfg = new_node_config();
    // The job's environment step, through a one-shot run's loader.
    TempDir dir;
    CmdLine c;
    // No file is written at this path, so the job starts from the built-in defaults and the
    // environment.
    c.args["metricsexp"] = {"-cfg", dir.file("node.yaml")};
    LogCapture logs;
    sync::JobEnv e;
    e.logger = logs.logger();
    svc::Registry registry;
    e.registry = &registry;
    // The factory returns the general job type. The cast is needed to reach cfg(), where the
    // settings can be read.
    auto job = std::static_pointer_cast<metricsexp::MetricsExpJob>(*metricsexp::MetricsExpJob::create(c, false, e));
    // The start must come before metrics_url, because the environment is applied to the job's
    // configuration during the start.
    ASSERT_TRUE(job->start(svc::Context::background()).ok());
    Result<std::string> url = metricsexp::metrics_url(job->cfg()->metricsexp);
    // An address variable that is set but empty counts as invalid and is not replaced by the
    // default address.
    if (*r.want == '\0') {
      EXPECT_FALSE(url.ok());
    } else {
      ASSERT_TRUE(url.ok()) << url.error().text();
      EXPECT_EQ(*url, r.want);
    }
  }
}

// A daemon export on a driven clock: the status page and the cloud on two
// fake servers.
struct Exporting {
  TempDir dir;
  FakeCloud cloud;
  FakeCloud web;  // serves the status page
  LogCapture logs;
  svc::Registry registry;
  svc::ManualClock clock;
  // A child context, so the destructor can cancel this one run without touching the background
  // context.
  svc::Context ctx = svc::Context::background().child();
  std::thread thread;
  ScopedEnv env;
  Exporting() {
    // The job finds the status page through the environment, and the cloud through the node.yaml
    // written below.
    env.set("JORVANE_METRICS_URL", web.base() + "/jorvane-status");
    NodeConfig cfg = new_node_config();
    cfg.api.host = "127.0.0.1";
    cfg.api.port = cloud.port();
    cfg.api.use_ssl = false;
    // With retries off, a failed cloud call is reported at once instead of being repeated.
    cfg.api.retry_max = 0;
    EXPECT_TRUE(cfg.write(dir.file("node.yaml")).ok());
    // Standing replies answer each request to the path. A test can replace them, or script a reply
    // that is used before them.
    web.standing("/jorvane-status", FakeReply::json(200, kStatus));
    cloud.standing("/v1/objects/node/stat/bulk_create", FakeReply::json(200, R"({"status":200,"body":{}})"));
  }
  // The job gets pointers to the clock and the registry of this object, so it must not outlive it.
  JoberPtr job(bool daemon) {
    CmdLine c;
    c.args["metricsexp"] = {"-cfg", dir.file("node.yaml"), "-log-level", "debug"};
    sync::JobEnv e;
    e.clock = &clock;
    e.registry = &registry;
    e.logger = logs.logger();
    e.download_retry_max = 0;
    return *metricsexp::MetricsExpJob::create(c, daemon, e);
  }
  void start() {
    // The job is created on the calling thread, as the capture is evaluated there, and the lambda
    // then keeps it alive while the daemon loop runs.
    thread = std::thread([this, j = job(true)] { (void)j->start(ctx); });
  }
  // Counts the requests that reached the cloud, whatever it answered.
  size_t exports() const { return cloud.requests_to("/v1/objects/node/stat/bulk_create").size(); }
  ~Exporting() {
    // The loop ends only on cancel, so this comes before the join. Both run before any member is
    // destroyed, which keeps the clock, logs and servers valid for the thread.
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
};

TEST(MetricsExp, SamplesEveryIntervalAndResumesAPeriodAfterAFailure) {
  Exporting x;
  x.start();
  // Once the loop waits on the clock, its first sample is finished, so the count can be checked
  // without sleeping. That first sample needs no clock advance.
  x.clock.await_waiters(1);
  EXPECT_EQ(x.exports(), 1u);
  EXPECT_TRUE(x.logs.has("metrics exported"));
  // The status page fails once: the run ends and the next sample comes
  // after the period (30 s), not the sampling interval.
  x.web.script("/jorvane-status", {FakeReply::json(404, "no")});
  // The loop is still waiting here, so the 404 queued above is sure to meet the next sample, due
  // after 10 s.
  x.clock.advance(std::chrono::seconds(10));
  // The job runs on its own thread in real time, so the log is polled, for at most 2000 × 5 ms =
  // 10 s.
  for (int i = 0; i < 2000 && !x.logs.has("metrics export done with error"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(x.logs.has("GetMetrics: unexpected HTTP response status code 404"));
  // The loop must be waiting again before the clock moves, so that the full period is counted from
  // this point.
  x.clock.await_waiters(1);
  // At 29 of the 30 s nothing may be sent, and the last second below brings the second export. A
  // loop still on the 10 s interval would have exported by now.
  x.clock.advance(std::chrono::seconds(29));
  x.clock.await_waiters(1);
  EXPECT_EQ(x.exports(), 1u);
  x.clock.advance(std::chrono::seconds(1));
  for (int i = 0; i < 2000 && x.exports() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(x.exports(), 2u);
  // The one failure is counted once under code 2, and the later success leaves that count as it
  // is.
  EXPECT_NE(x.registry.expose().find(R"(jorvane_jcli_job_error{component="metricsexp",code="2"} 1)"),
            std::string::npos);
}

TEST(MetricsExp, FailedSamplesAndOneShot) {
  // A 204 is refused although it is a success status, and a page that does not decode is reported
  // with the name of the bad field.
  struct Row {
    FakeReply page;
    const char* error;
  } rows[] = {
      {FakeReply::json(204, ""), "GetMetrics: unexpected HTTP response status code 204"},
      {FakeReply::json(200, R"({"requests": -3})"), "GetMetrics: json unmarshal: requests: not an unsigned integer"},
  };
  for (const Row& r : rows) {
    Exporting x;
    // Set before the start, because the first sample is taken right away.
    x.web.standing("/jorvane-status", r.page);
    x.start();
    for (int i = 0; i < 2000 && !x.logs.has("metrics export done with error"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(x.logs.has(r.error)) << x.logs.text();
    // A failed sample sends nothing to the cloud, not even an empty body.
    EXPECT_EQ(x.exports(), 0u);
  }
  Exporting x;
  // A one-shot start returns success without contacting either server. It runs on this thread with
  // a context nobody cancels, so a sampling loop here would hang the test.
  ASSERT_TRUE(x.job(false)->start(svc::Context::background()).ok());
  EXPECT_TRUE(x.web.requests().empty());
  EXPECT_TRUE(x.cloud.requests().empty());
}

}  // namespace
}  // namespace jorvane::jcli
