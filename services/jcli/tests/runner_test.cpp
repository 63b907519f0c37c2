// The runner over the real registry (which jobs each mode builds, in which
// order) and over test rows (init stops at the first failure and counts its
// code; in run a job that returns ends the others; the readiness wait of the
// masking job watches the stop).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "jcli_jerror.h"
#include "jcli_runner.h"
#include "jcli_test_dir.h"

namespace jorvane::jcli {
namespace {

using testing::TempDir;

std::vector<std::string> names(const std::vector<JoberPtr>& jobs) {
  std::vector<std::string> out;
  for (const JoberPtr& j : jobs) out.push_back(j->job_info().name);
  return out;
}

// Each insert goes to the front, so the command word ends up first and the caller's arguments
// last: {"-mode", "filtering"} becomes init -cfg PATH -log-level error -mode filtering. The stream
// is a temporary that closes at the end of its statement, so the text is on disk before
// Runner::create reads it.
Result<std::shared_ptr<Runner>> runner_for(const std::string& yaml_text, Args command_args, const TempDir& dir,
                                           bool daemon = false, RunnerEnv env = {}) {
  std::string path = dir.file("node.yaml");
  std::ofstream(path) << yaml_text;
  command_args.insert(command_args.begin(), {"-cfg", path, "-log-level", "error"});
  command_args.insert(command_args.begin(), daemon ? "run" : "init");
  return Runner::create(command_rows()[daemon ? 1 : 0], parse_cmd_line(command_args), daemon, std::move(env));
}

TEST(Runner, ModesBuildTheirJobsInOrder) {
  TempDir dir;
  struct Case {
    std::string yaml;
    Args args;
    std::vector<std::string> jobs;
  } cases[] = {
      {"sub_type: filtering\n", {},
       {"register", "envexp", "datasync", "iplist", "ipfeed", "metricsexp", "apispec", "victoriametric"}},
      {"sub_type: post_analytic\n", {},
       {"register", "pii", "envexp", "reqstrip", "reqexp", "cntexp", "botexp", "blkexp", "credstuff",
        "api_discovery", "victoriametric"}},
      {"sub_type: nosuchmode\n", {}, {}},
      {"sub_type: nosuchmode\n", {"-mode", "filtering"},
       {"register", "envexp", "datasync", "iplist", "ipfeed", "metricsexp", "apispec", "victoriametric"}},
      // A disabled api_discovery is left out; a group of no job is ignored.
      {"sub_type: post_analytic\n", {"job:api_discovery", "-enabled=false", "job:nosuchjob", "-x"},
       {"register", "pii", "envexp", "reqstrip", "reqexp", "cntexp", "botexp", "blkexp", "credstuff",
        "victoriametric"}},
  };
  for (const Case& k : cases) {
    // Each case rewrites the same node.yaml. An unknown sub_type is no error but gives no jobs,
    // and a -mode option wins over the file. Comparing the vectors also checks the order.
    auto r = runner_for(k.yaml, k.args, dir);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(names((*r)->jobs()), k.jobs) << k.yaml;
  }
  auto all = runner_for("", {}, dir);
  ASSERT_TRUE(all.ok());
  // This fits the union of the two lists above: 8 jobs for filtering and 11 for post_analytic,
  // less the shared register, envexp and victoriametric, make 16.
  EXPECT_EQ((*all)->jobs().size(), 16u);
  auto idle = runner_for("sub_type: nosuchmode\n", {}, dir, true);
  ASSERT_TRUE(idle.ok());
  // Nothing cancels this context, so start() has to return by itself when there are no jobs;
  // waiting for a stop would hang the test.
  EXPECT_TRUE((*idle)->start(svc::Context::background()).ok());  // run ends with success
}

TEST(Runner, ConstructionFailures) {
  TempDir dir;
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"job:reqexp", "-nosuch"}, "init: reqexp: jorvane error in reqexp #6: flag provided but not defined: -nosuch"},
      {{"job:reqexp", "-log-level", "loud"}, "init: reqexp: jorvane error in reqexp #4: Unknown Level String: 'loud'"},
      {{"job:api_discovery", "-nosuch"}, "init: apidexp newJob initFlagSet: flag provided but not defined: -nosuch"},
      {{"nosuchjob", "-h"}, "init: unknown job: 'nosuchjob'"},
      {{"-bad"}, "init: flag provided but not defined: -bad"},
  };
  for (const Case& k : cases) {
    auto r = runner_for("", k.args, dir);
    ASSERT_FALSE(r.ok()) << k.error;
    // Only the beginning is compared. A bare unknown name such as nosuchjob is an error here,
    // whereas the group job:nosuchjob in the test above is ignored.
    EXPECT_EQ(r.error().text().substr(0, k.error.size()), k.error);
  }
  auto help = runner_for("", {"reqexp", "--help"}, dir);
  ASSERT_FALSE(help.ok());
  EXPECT_TRUE(help.error().is(kHelpRequestedMark));
  std::ofstream(dir.file("bad.yaml")) << "sub_type: [\n";
  // runner_for() would pass its own node.yaml, so the broken file goes to Runner::create directly.
  // Its bracket is never closed, so the YAML does not parse.
  EXPECT_FALSE(Runner::create(command_rows()[0], parse_cmd_line({"init", "-cfg", dir.file("bad.yaml")}), false).ok());
}

// A test job: returns `result` at once, or waits for its stop.
class TestJob final : public Jober {
 public:
  TestJob(const JobInfo& info, Status result, bool wait, std::vector<std::string>* ran, std::mutex* mu)
      : info_(info), result_(std::move(result)), wait_(wait), ran_(ran), mu_(mu) {}
  const JobInfo& job_info() const override { return info_; }
  std::chrono::nanoseconds retry_period() const override { return std::chrono::seconds(1); }
  Status start(const svc::Context& ctx) override {
    {
      // The lock covers only the record. Held across ctx.wait(), it would block the other jobs'
      // records and the test's own look at the list.
      std::lock_guard<std::mutex> lock(*mu_);
      ran_->push_back(info_.name);
    }
    if (wait_) ctx.wait();
    return result_;
  }

 private:
  // A reference to the row in TestRows, not a copy, so the row must stay in place while the job
  // lives.
  const JobInfo& info_;
  Status result_;
  bool wait_;
  std::vector<std::string>* ran_;
  std::mutex* mu_;
};

// Rows are added first, then finish() gives each its maker. The makers keep pointers to the rows
// and to this object's list and mutex, so no row may be added after finish() and the object must
// outlive the runner.
struct TestRows {
  std::vector<std::string> ran;
  std::mutex mu;
  std::vector<JobInfo> rows;
  void add(const std::string& name, Status result, bool wait) {
    rows.push_back(JobInfo{name, name, {"all"}, nullptr});
  }
  // The pairs are read by row index without a bounds check, so there must be at least one for each
  // row.
  void finish(const std::vector<std::pair<Status, bool>>& behaviour) {
    for (size_t i = 0; i < rows.size(); ++i) {
      Status r = behaviour[i].first;
      bool w = behaviour[i].second;
      const JobInfo* info = &rows[i];
      rows[i].make = [this, info, r, w](const CmdLine&, bool) -> Result<JoberPtr> {
        return JoberPtr(std::make_shared<TestJob>(*info, r, w, &ran, &mu));
      };
    }
  }
};

TEST(Runner, InitStopsAtTheFirstFailureAndCountsIt) {
  TempDir dir;
  TestRows t;
  for (const char* n : {"first", "second", "third"}) t.add(n, Status::success(), false);
  t.finish({{Status::success(), false},
            {new_jerror(kDataProcessing, "second", Error("broken")), false},
            {Status::success(), false}});
  // The job errors are counted in this process-wide registry, so the expected 1 holds only while
  // nothing else in the process counts code 2 for a component named "second".
  svc::Registry& reg = svc::default_registry();
  RunnerEnv env;
  env.registry = &t.rows;
  auto r = runner_for("", {}, dir, false, env);
  ASSERT_TRUE(r.ok()) << r.error().text();
  Status st = (*r)->start(svc::Context::background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "init: jorvane error in second #2: broken");
  EXPECT_EQ(t.ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(reg.expose().find("jorvane_jcli_job_error{component=\"second\",code=\"2\"} 1"), std::string::npos);
}

TEST(Runner, RunEndsWhenOneJobReturns) {
  TempDir dir;
  TestRows t;
  for (const char* n : {"waits", "returns", "also_waits"}) t.add(n, Status::success(), false);
  t.finish({{Status::success(), true}, {Error("gave up"), false}, {Status::success(), true}});
  RunnerEnv env;
  env.registry = &t.rows;
  auto r = runner_for("", {}, dir, true, env);
  ASSERT_TRUE(r.ok());
  // Two of the jobs wait for their context, and nothing outside cancels it. start() can return
  // only if the runner stops them once "returns" has ended.
  Status st = (*r)->start(svc::Context::background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "run: gave up");
}

TEST(Runner, ReadinessWaitWatchesTheStop) {
  TempDir dir;
  TestRows t;
  for (const char* n : {"register", "pii", "after"}) t.add(n, Status::success(), false);
  t.finish({{Status::success(), true}, {Status::success(), true}, {Status::success(), true}});
  svc::ManualClock clock;
  RunnerEnv env;
  env.registry = &t.rows;
  env.clock = &clock;
  std::atomic<bool> ready{false};
  // ready stays false throughout, so only the stop can end the wait.
  env.pii_ready = [&ready] { return ready.load(); };
  auto r = runner_for("", {}, dir, true, env);
  ASSERT_TRUE(r.ok());
  svc::Context ctx = svc::Context::background().child();
  auto started = [&t](size_t n) {
    std::lock_guard<std::mutex> lock(t.mu);
    return t.ran.size() >= n;
  };
  // start() blocks the test's own thread, so a second one drives the clock: 5 seconds end the
  // pause after register, three polls of 1 second pass, then the stop comes.
  std::thread stopper([&] {
    clock.await_waiters(1);  // the pause after register
    clock.advance(std::chrono::seconds(5));
    while (!started(2)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int poll = 0; poll < 3; ++poll) {  // not ready, poll after poll
      clock.await_waiters(1);
      clock.advance(std::chrono::seconds(1));
    }
    ctx.cancel();  // a stop during the wait
  });
  EXPECT_TRUE((*r)->start(ctx).ok());
  stopper.join();
  std::sort(t.ran.begin(), t.ran.end());  // the two tasks start in either order
  EXPECT_EQ(t.ran, (std::vector<std::string>{"pii", "register"}));  // "after" never started
}

}  // namespace
}  // namespace jorvane::jcli
