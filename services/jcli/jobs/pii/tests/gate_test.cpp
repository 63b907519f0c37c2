// The readiness gate in the real `jcli run`: with the masking job enabled,
// the jobs after it start only once its patterns are loaded; while the
// cloud fails they stay held and SIGTERM still ends jcli with 0; the
// default configuration opens the gate at once.
#include <gtest/gtest.h>

#include "export_road.h"

namespace jorvane::jcli {
namespace {

using namespace std::chrono_literals;
using svc::testing::FakeReply;
using testing::ExportRoad;
using testing::JcliRun;

const char kUser[] = R"({"status":200,"body":{"clientid":7,"uuid":"c","id":1}})";
const char kRecognizers[] =
    R"({"status":200,"body":{"objects":[{"enabled":true,"recognizer_configuration":{"patterns":[{"regex":"\\d{16}"}]}}]}})";
const char kRecognizerPath[] = "/v3/appstructure/pii_recognizer";

size_t at(const std::string& log, const std::string& needle) { return log.find(needle); }

TEST(PiiGate, JobsAfterTheMaskingJobWaitForItsPatterns) {
  struct Row {
    const char* name;
    std::vector<std::string> env;
    int recognizer_status;
    bool opens;
    std::string first;  // the masking job's line before the gate opens
  } rows[] = {
      {"enabled, loads", {"JORVANE_JCLI__PII__IMPORT_PERIOD=60"}, 200, true, "loaded 1 sensitive data patterns"},
      {"enabled, the cloud fails", {"JORVANE_JCLI__PII__IMPORT_PERIOD=60"}, 500, false,
       "\"message\":\"synchronization done with error\""},
      {"default: disabled", {}, 200, true, "synchronization skipped (disabled)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ExportRoad road;
    road.cloud().standing("/v1/user", FakeReply::json(200, kUser));
    road.cloud().standing(kRecognizerPath, FakeReply::json(r.recognizer_status, r.recognizer_status == 200 ? kRecognizers : "{}"));
    testing::ApiKnobs knobs;
    knobs.retry_max = 0;
    road.write_node_yaml(knobs, 1);
    JcliRun jcli(road, {"run", "job:reqexp", "-log-level=info"}, r.env);
    ASSERT_TRUE(ExportRoad::eventually([&] { return jcli.count(r.first) >= 1; }, 30s)) << jcli.log();
    if (r.opens) {
      ASSERT_TRUE(ExportRoad::eventually([&] { return jcli.count("requests export start") >= 1; }, 30s));
      std::string log = jcli.log();
      EXPECT_LT(at(log, r.first), at(log, "requests export start"));
    } else {
      // Held: the runner looks at the flag every second; several looks pass.
      ASSERT_TRUE(ExportRoad::eventually([&] { return road.cloud().requests_to(kRecognizerPath).size() >= 1; }));
      std::this_thread::sleep_for(2500ms);
      EXPECT_EQ(jcli.count("requests export start"), 0u);
      EXPECT_EQ(jcli.count("\"component\":\"reqstrip\""), 0u);
    }
    EXPECT_EQ(jcli.stop(), 0);
  }
}

}  // namespace
}  // namespace jorvane::jcli
