// Settings rows: defaults, precedence, flag forms, bad values, help and
// version; the text log format.
#include <gtest/gtest.h>

#include <map>

#include "config.h"

namespace jorvane::dravik::config {
namespace {

using namespace std::chrono_literals;

struct Row {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // When this is false the outcome is not compared, so the Outcome::run in such rows is only a
  // filler.
  bool ok;
  Outcome outcome;
  // A row with nullptr here gets an empty function, which tests false in the loop and is not
  // called.
  std::function<bool(const APIMode&)> check;
};

Environment env_of(const std::map<std::string, std::string>& m) {
  // The map is captured by copy, so the lookup stays valid whatever happens to the caller's map. A
  // missing name gives nullopt, which is distinct from a name set to empty text.
  return [m](const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, Rows) {
  const std::vector<Row> rows = {
      {"defaults", {}, {}, true, Outcome::run, [](const APIMode& c) {
         // A DBVersion of 0 leaves the choice of reader to loadOpenAPIDBVersion, which then tries
         // 3, 2 and 1.
         return c.LogLevel == "INFO" && c.LogFormat == "TEXT" && c.APIHost == "http://0.0.0.0:8282" &&
                c.HealthAPIHost == "0.0.0.0:9667" && !c.Metrics.Enabled && c.SpecificationUpdatePeriod == 1min &&
                c.ReadBufferSize == 8192 && c.MaxRequestBodySize == 4194304 && c.UnknownParametersDetection &&
                c.Metrics.NamePrefix == "jorvane_specx" && c.TLS.CertFile == "localhost.crt" && c.DBVersion == 0;
       }},
      {"environment over default", {}, {{"SPECX_READ_TIMEOUT", "7s"}, {"SPECX_URL", "https://127.0.0.1:8443"}}, true,
       Outcome::run, [](const APIMode& c) { return c.ReadTimeout == 7s && c.APIHost == "https://127.0.0.1:8443"; }},
      {"flag over environment", {"--read-timeout", "9s"}, {{"SPECX_READ_TIMEOUT", "7s"}}, true, Outcome::run,
       [](const APIMode& c) { return c.ReadTimeout == 9s; }},
      {"one dash and equals", {"-db-version=2", "--max-errors-in-response=3"}, {}, true, Outcome::run,
       [](const APIMode& c) { return c.DBVersion == 2 && c.MaxErrorsInResponse == 3; }},
      {"bare flag is true", {"--metrics-enabled", "--pass-options-requests"}, {}, true, Outcome::run,
       [](const APIMode& c) { return c.Metrics.Enabled && c.PassOptionsRequests; }},
      {"bare flag at the end", {"--disable-keepalive"}, {}, true, Outcome::run,
       [](const APIMode& c) { return c.DisableKeepalive; }},
      {"false wins over env", {"--unknown-parameters-detection=false"},
       {{"SPECX_API_MODE_UNKNOWN_PARAMETERS_DETECTION", "true"}}, true, Outcome::run,
       [](const APIMode& c) { return !c.UnknownParametersDetection; }},
      {"double dash ends flags", {"--db-version", "1", "--"}, {}, true, Outcome::run,
       [](const APIMode& c) { return c.DBVersion == 1; }},
      {"verbose level kept as given", {}, {{"SPECX_LOG_LEVEL", "verbose"}, {"SPECX_LOG_FORMAT", "yaml"}}, true,
       Outcome::run, [](const APIMode& c) {
         // Parse accepts both unknown words; the fallback happens when they are used. LevelOf
         // reads "verbose" as info, and IsTextFormat says no to "yaml".
         return LevelOf(c.LogLevel) == svc::Level::info && !IsTextFormat(c.LogFormat);
       }},
      {"levels without case", {"--log-level", "warning"}, {}, true, Outcome::run,
       [](const APIMode& c) { return LevelOf(c.LogLevel) == svc::Level::warn; }},
      {"period zero", {"--specification-update-period=0s"}, {}, true, Outcome::run,
       [](const APIMode& c) { return c.SpecificationUpdatePeriod == 0s; }},
      {"help", {"--help"}, {}, true, Outcome::help, nullptr},
      {"help short", {"-h"}, {}, true, Outcome::help, nullptr},
      {"help question", {"-?"}, {}, true, Outcome::help, nullptr},
      {"version", {"--version"}, {}, true, Outcome::version, nullptr},
      {"version short", {"-v"}, {}, true, Outcome::version, nullptr},
      {"bad duration", {"--read-timeout", "soon"}, {}, false, Outcome::run, nullptr},
      {"bad duration in env", {}, {{"SPECX_WRITE_TIMEOUT", "5"}}, false, Outcome::run, nullptr},
      {"bad integer", {"--max-conns-per-ip=ten"}, {}, false, Outcome::run, nullptr},
      {"bad boolean", {"--metrics-enabled=yes"}, {}, false, Outcome::run, nullptr},
      {"bad syntax", {"---x"}, {}, false, Outcome::run, nullptr},
      {"bad syntax equals", {"-=x"}, {}, false, Outcome::run, nullptr},
      {"unknown flag", {"--nope"}, {}, false, Outcome::run, nullptr},
      {"positional", {"serve"}, {}, false, Outcome::run, nullptr},
  };
  for (const Row& row : rows) {
    APIMode cfg;
    auto got = Parse(cfg, row.args, env_of(row.env));
    EXPECT_EQ(got.ok(), row.ok) << row.name << (got.ok() ? "" : ": " + got.error().text());
    // A failed parse holds no outcome to dereference, and a row that should have failed but did
    // not was already reported above.
    if (!got.ok() || !row.ok) continue;
    EXPECT_EQ(*got, row.outcome) << row.name;
    if (row.check) {
      EXPECT_TRUE(row.check(cfg)) << row.name;
    }
  }
}

TEST(Settings, UsageListsEverySettingAndStringRendersFlags) {
  std::string usage = Usage(APIMode{});
  // Where an entry has a slash, the flag and its environment variable must appear joined exactly
  // so. The period default of one minute is expected as "1m0s", not "1m" or "60s".
  for (const char* s : {"--api-host/$SPECX_URL", "--path-to-spec-db/$SPECX_API_MODE_DEBUG_PATH_DB",
                        "--pass-options-requests/$SPECX_PASS_OPTIONS", "(default: 1m0s)", "--tls-cert-key"})
    EXPECT_NE(usage.find(s), std::string::npos) << s;
  std::string text = String(APIMode{});
  // The newline in the pattern pins the end of the value, so a longer address would not match, and
  // shows that another line may follow.
  EXPECT_NE(text.find("--api-host=http://0.0.0.0:8282\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--specification-update-period=1m0s"), std::string::npos) << text;
}

TEST(TextFormat, OneLineWithFieldsOfEveryKind) {
  std::string line = TextLine(
      R"({"level":"warn","schema_id":7,"ok":true,"error":"a\nb","time":"2026-12-17T10:00:00+00:00","message":"two\nlines"})");
  // Time, level and message come first without names, then the remaining fields as name=value in
  // the order of the input. The \n in the raw string is a JSON escape, so it becomes a real
  // newline when parsed, and each one must come out as a space to keep the record on one line.
  EXPECT_EQ(line, "2026-12-17T10:00:00+00:00 WARNING two lines schema_id=7 ok=true error=a b\n");
  std::vector<std::string> got;
  svc::Logger log = NewLoggerTo([&](std::string_view l) { got.emplace_back(l); }, true);
  log.info("hello").num("status", 500).send();
  // Stops the test here on a mismatch, because the next line reads got[0].
  ASSERT_EQ(got.size(), 1u);
  // The line starts with the current time, which the test cannot know, so only the rest is
  // matched.
  EXPECT_NE(got[0].find(" INFO hello status=500\n"), std::string::npos) << got[0];
}

}  // namespace
}  // namespace jorvane::dravik::config
