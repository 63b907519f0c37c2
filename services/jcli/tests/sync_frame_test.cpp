// The frame of the synchronisation jobs, seen through register and
// datasync: usage texts, flag and level errors, the period's minimum on a
// driven clock, missing node.yaml, a disabled job, the post_analytic mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "jcli_test_dir.h"
#include "jobs/datasync/datasync_job.h"
#include "jobs/register/register_job.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

using Make = Result<JoberPtr> (*)(const CmdLine&, bool, sync::JobEnv);
// The two wrappers give both factories one signature, so the tables below can hold them as plain
// function pointers.
Result<JoberPtr> make_register(const CmdLine& c, bool d, sync::JobEnv e) {
  return register_job::RegisterJob::create(c, d, std::move(e));
}
Result<JoberPtr> make_datasync(const CmdLine& c, bool d, sync::JobEnv e) {
  return datasync::DataSyncJob::create(c, d, std::move(e));
}

// What a job's construction wrote to standard error.
std::string stderr_of(const std::function<void()>& f) {
  TempDir dir;
  std::string path = dir.file("err");
  // This flush sends text that is already buffered to the real standard error. The swap is made on
  // the descriptor, so writes that bypass stdio are caught as well.
  fflush(stderr);
  int saved = dup(2);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  f();
  // This flush has to come before descriptor 2 is put back, or buffered text would miss the file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  return testing::read_text(path);
}

using testing::code_of;

constexpr char kCommonFlags[] =
    "  -cfg string\n"
    "    \tJorvane node config file (default \"/opt/jorvane/etc/jorvane/node.yaml\")\n"
    "  -enabled\n"
    "    \tToggles a job execution (default true)\n";
// The usage lists options in name order. The texts are separate constants because register has
// -host and -labels between -enabled and -log-level, and -mode between -log-level and -period.
constexpr char kLevelFlag[] =
    "  -log-level string\n"
    "    \tSets log level: trace, debug, info, warn, error, fatal, panic, disabled (default \"info\")\n";
constexpr char kPeriodFlag[] =
    "  -period duration\n"
    "    \tSets time period between repeating a job (daemon only) (default 2m0s)\n";

TEST(SyncFrame, UsageTexts) {
  ScopedEnv env{{"JORVANE_LOG_LEVEL", std::nullopt}};
  struct Row {
    const char* job;
    Make make;
    std::string want;
  } rows[] = {
      {"datasync", make_datasync,
       std::string("Usage: datasync [OPTIONS]\n\nSync node data from cloud\n\nOptions:\n") + kCommonFlags + kLevelFlag +
           kPeriodFlag + "\n"},
      {"register", make_register,
       std::string("Usage: register [OPTIONS]\n\nRegister node instance in cloud\n\nOptions:\n") + kCommonFlags +
           "  -host string\n    \tJorvane API address (default \"api.jorvane.example\")\n"
           "  -labels string\n    \tJorvane application labels, format is: group=GROUP;label2=LABEL2\n" +
           kLevelFlag +
           "  -mode value\n    \tJorvane node mode: all, post_analytic, filtering (default \"all\")\n" + kPeriodFlag +
           "  -port int\n    \tJorvane API port (default 443)\n"
           "  -ssl\n    \tJorvane API SSL toggle (default true)\n"
           "  -ssl-verify\n    \tJorvane API SSL cert verification toggle (default true)\n"
           "  -timeout duration\n    \tTimeout for HTTP(S) request(s) for accessing Jorvane API (default 5m0s)\n"
           "  -token string\n    \tJorvane node registration token\n"
           "  -unregister\n    \tToggles Node unregister process\n\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.job);
    CmdLine c;
    c.args[r.job] = {"-h"};
    // A placeholder error that the lambda overwrites; if the factory were not called, the check
    // for the help mark would fail.
    Result<JoberPtr> j = Result<JoberPtr>(svc::Error("not run"));
    std::string printed = stderr_of([&] { j = r.make(c, false, {}); });
    EXPECT_EQ(printed, r.want);
    ASSERT_FALSE(j.ok());
    EXPECT_TRUE(j.error().is(kHelpRequestedMark));
  }
}

// The two jobs report the same bad level differently: datasync gives code 6 with its name in
// front, register gives code 4 without it.
TEST(SyncFrame, ConstructionErrors) {
  struct Row {
    const char* job;
    Make make;
    Args args;
    int code;
    const char* text;  // the error's beginning
  } rows[] = {
      {"datasync", make_datasync, {"-log-level", "loud"}, kInitialization, "datasync: jorvane error in datasync #6: "},
      {"register", make_register, {"-log-level", "loud"}, kInvalidOption, "jorvane error in register #4: "},
      {"datasync", make_datasync, {"-nope"}, kInitialization, "datasync: jorvane error in datasync #6: flag provided"},
      {"register", make_register, {"-mode", "edge"}, kInvalidOption, "jorvane error in register #4: invalid value"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    CmdLine c;
    c.args[r.job] = r.args;
    Result<JoberPtr> j = Result<JoberPtr>(svc::Error("not run"));
    stderr_of([&] { j = r.make(c, false, {}); });
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(code_of(j.error()), r.code);
    // rfind from position 0 is a prefix test, so whatever follows the row's text is left open.
    EXPECT_EQ(j.error().text().rfind(r.text, 0), 0u) << j.error().text();
  }
}

// A daemon datasync on a driven clock, reading no libquiven.json: each run
// fails at once, before any request.
struct DaemonDataSync {
  // dir is declared first because env is built from its path, and members are made in the order of
  // declaration.
  TempDir dir;
  LogCapture logs;
  svc::Registry registry;
  svc::ManualClock clock;
  svc::Context ctx = svc::Context::background().child();
  ScopedEnv env{{"JORVANE_JCLI_PREFIX", dir.path()},
                {"LIBQUIVENJSON", dir.file("missing.json")},
                {"JORVANE_SYNCNODE", std::nullopt},
                {"JORVANE_SYNCNODE_INTERVAL", std::nullopt}};
  std::thread thread;
  Status result;

  void start(Args args) {
    CmdLine c;
    c.args["datasync"] = args;
    sync::JobEnv e;
    e.clock = &clock;
    e.registry = &registry;
    e.logger = logs.logger();
    Result<JoberPtr> j = datasync::DataSyncJob::create(c, true, e);
    ASSERT_TRUE(j.ok());
    // The thread holds its own shared pointer, so the job lives until its start() returns. result
    // is written on that thread and may be read only after a join.
    thread = std::thread([this, job = *j] { result = job->start(ctx); });
  }
  // The job waits in its pause after `n` runs.
  void await_runs(size_t n) {
    clock.await_waiters(1);
    ASSERT_EQ(logs.count("node data synchronization start"), n);
  }
  ~DaemonDataSync() {
    // The stop and the join come before the members are destroyed, since the thread uses clock,
    // logs, registry and ctx. If start() failed early, there is no thread to join.
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
};

TEST(SyncFrame, PeriodBelowTheMinimumIsRaisedWithAWarning) {
  DaemonDataSync d;
  d.start({"-cfg", d.dir.file("node.yaml"), "-period", "30s"});
  d.await_runs(1);
  EXPECT_TRUE(d.logs.has(R"("level":"warn","component":"datasync","time")"));
  EXPECT_TRUE(d.logs.has("\"message\":\"minimum period allowed is 2m0s\""));
  // The 30s are raised to 120 seconds: at 119 the job is still in its first pause, and one second
  // more begins the second run.
  d.clock.advance(std::chrono::seconds(119));
  d.await_runs(1);
  d.clock.advance(std::chrono::seconds(1));
  // The second run starts, fails and pauses again.
  for (int i = 0; i < 2000 && d.logs.count("node data synchronization start") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // await_waiters() alone could still see the pause that is just ending, so the loop above first
  // polls the count, for 2000 steps of 5 ms or about 10 seconds at most.
  d.await_runs(2);
  EXPECT_EQ(d.logs.count("minimum period allowed is 2m0s"), 2u);
  // A missing node.yaml is no error: the runs fail later, at the library's
  // description, and are counted under code 2.
  EXPECT_EQ(d.logs.count("quiven: GetInfo: open "), 2u);
  EXPECT_NE(d.registry.expose().find(R"(jorvane_jcli_job_error{component="datasync",code="2"} 2)"),
            std::string::npos);
}

TEST(SyncFrame, DisabledDaemonSkipsEveryRunWithoutErrors) {
  DaemonDataSync d;
  d.start({"-cfg", d.dir.file("node.yaml"), "-enabled=false"});
  d.await_runs(1);
  // No -period is given, so the default of 120 seconds applies and this one advance brings the
  // second run.
  d.clock.advance(std::chrono::seconds(120));
  for (int i = 0; i < 2000 && d.logs.count("skipped (disabled)") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(d.logs.count("node data synchronization skipped (disabled)"), 2u);
  std::string exposed = d.registry.expose();
  // Each code's counter is exposed even at 0, so a missing line fails here as much as a counted
  // error does.
  for (int code = kFirstJErrorCode; code <= kLastJErrorCode; ++code)
    EXPECT_NE(exposed.find(job_error_metric_name("datasync", code) + " 0"), std::string::npos) << code;
  // Daemon mode leaves node.yaml alone.
  EXPECT_FALSE(std::ifstream(d.dir.file("node.yaml")).good());
}

TEST(SyncFrame, OneShotWritesNodeYamlEvenWhenDisabledAndPostAnalyticSkips) {
  TempDir dir;
  LogCapture logs;
  svc::Registry registry;
  ScopedEnv env{{"JORVANE_JCLI_PREFIX", dir.path()}, {"LIBQUIVENJSON", dir.file("missing.json")}};
  // start() runs on the calling thread and returns when the single run is over. Both calls share
  // logs, so lines of the first are still there in the second.
  auto run = [&](Args args) {
    CmdLine c;
    c.args["datasync"] = args;
    sync::JobEnv e;
    e.registry = &registry;
    e.logger = logs.logger();
    return (*datasync::DataSyncJob::create(c, false, e))->start(svc::Context::background());
  };
  ASSERT_TRUE(run({"-cfg", dir.file("node.yaml"), "-enabled=false"}).ok());
  EXPECT_TRUE(std::ifstream(dir.file("node.yaml")).good());
  EXPECT_TRUE(logs.has("node data synchronization skipped (disabled)"));

  NodeConfig cfg = new_node_config();
  // This replaces the file left by the first call. The job is no longer disabled, so the skip
  // below comes from the mode.
  cfg.mode = Mode(std::string(Mode::kPostAnalytic));
  ASSERT_TRUE(cfg.write(dir.file("node.yaml")).ok());
  ASSERT_TRUE(run({"-cfg", dir.file("node.yaml")}).ok());
  EXPECT_TRUE(logs.has("node data synchronization skipped for node mode: post_analytic"));
  // With libquiven.json missing, a real run would log a GetInfo failure; its absence shows that
  // the skip comes before the library is asked.
  EXPECT_FALSE(logs.has("GetInfo"));
}

TEST(SyncFrame, PrefixMovesOnlyDefaultPaths) {
  ScopedEnv env{{"JORVANE_JCLI_PREFIX", "/srv/node/"}};
  // The slash at the end of the prefix is not doubled. The default directory matches only as whole
  // path components, so /opt/jorvane moves and /opt/jorvane-other stays.
  EXPECT_EQ(sync::under_prefix("/opt/jorvane/etc/jorvane/quiven.db"), "/srv/node/etc/jorvane/quiven.db");
  EXPECT_EQ(sync::under_prefix("/opt/jorvane"), "/srv/node");
  EXPECT_EQ(sync::under_prefix("/opt/jorvane-other/x"), "/opt/jorvane-other/x");
  EXPECT_EQ(sync::under_prefix("/etc/x"), "/etc/x");
  // An empty prefix counts as none. The two scopes end in reverse order, so the inner one is
  // undone before the outer.
  ScopedEnv unset{{"JORVANE_JCLI_PREFIX", ""}};
  EXPECT_EQ(sync::under_prefix("/opt/jorvane/x"), "/opt/jorvane/x");
}

}  // namespace
}  // namespace jorvane::jcli
