// The registration job against the fake cloud: registering, heartbeats,
// tokens, labels, cloud node exchange, unregistration, and what its logs
// never show.
#include <gtest/gtest.h>

#include <thread>

#include "jcli_test_dir.h"
#include "jobs/register/register_job.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using register_job::RegisterJob;
using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using testing::LogCapture;
using testing::RegistrationCloud;
using testing::ScopedEnv;
using testing::TempDir;
using testing::Token;

// Polls until `pred` holds; false after 20 s of real time.
template <typename Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    if (pred()) return true;
  // One last look after the deadline, for a condition that came true during the final sleep.
  return pred();
}

using testing::code_of;

// A node, its node.yaml, the fake cloud and a registration token.
struct Node {
  TempDir dir;
  // The cloud comes before reg, which is built on it, and so also outlives it at destruction.
  FakeCloud cloud;
  RegistrationCloud reg{cloud};
  Token token = testing::make_token(1);
  LogCapture logs;
  svc::Registry registry;
  // The empty entries keep the outer environment from supplying a token, labels or the unregister
  // switch. The fixed node name is what the tests expect back as the hostname.
  ScopedEnv env{{"JORVANE_API_TOKEN", std::nullopt},      {"JORVANE_API_TOKEN_PATH", std::nullopt},
                {"JORVANE_NODE_UNREGISTER", std::nullopt}, {"JORVANE_LABELS", std::nullopt},
                {"JORVANE_NODE_NAME", "edge-1"},           {"JORVANE_JCLI_CLOUD_PROBE_METRICS", std::nullopt}};

  Node() { reg.add_token(token); }
  std::string conf() const { return dir.file("node.yaml"); }
  Args args(Args more = {}) const {
    Args a = {"-cfg", conf(), "-log-level", "trace", "-host", "127.0.0.1", "-port", std::to_string(cloud.port()),
              "-ssl=false"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // The clock and the registry go in by pointer, so both must outlive the job. A test that has to
  // control the job's waits passes its own manual clock here.
  std::shared_ptr<Jober> job(bool daemon, Args more = {}, const svc::Clock* clock = &svc::system_clock()) {
    CmdLine c;
    c.args["register"] = args(std::move(more));
    sync::JobEnv e;
    e.clock = clock;
    e.registry = &registry;
    e.logger = logs.logger();
    Result<JoberPtr> j = RegisterJob::create(c, daemon, e);
    EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error().text());
    return j.ok() ? *j : nullptr;
  }
  NodeConfig stored() const {
    Result<NodeConfig> c = get_node_config(conf());
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : NodeConfig();
  }
  // The token is in the environment for this one call only, so a test that starts another run
  // afterwards must set it again. With daemon false, start returns by itself and needs no cancel.
  Status register_once() {
    ScopedEnv t{{"JORVANE_API_TOKEN", token.text}};
    return job(false)->start(svc::Context::background());
  }
};

// A daemon job on its own thread, stopped (and its unregistration pause
// driven) at the end.
struct Daemon {
  // Declared before the job, which uses it by pointer, so it is destroyed after it. Time stands
  // still for the job until stop() advances it.
  svc::ManualClock clock;
  svc::Context ctx = svc::Context::background().child();
  std::shared_ptr<Jober> job;
  std::thread thread;
  Status result;
  std::atomic<bool> done{false};
  void start(std::shared_ptr<Jober> j) {
    job = std::move(j);
    thread = std::thread([this] {
      // The result is written before done is set, and stop() reads it only after the join, so it
      // needs no lock of its own.
      result = job->start(ctx);
      done = true;
    });
  }
  // Call it once after start(): a std::thread that is still joinable ends the process when
  // destroyed.
  Status stop() {
    ctx.cancel();
    // The pause before unregistering runs on the driven clock.
    while (!done) {
      // Repeated until the job is done, because a single advance could come before the job has
      // begun its pause and would then not release it.
      clock.advance(register_job::kUnregisterPause);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread.join();
    return result;
  }
};

TEST(Register, OneShotRegistersAndStoresTheInstance) {
  Node n;
  ASSERT_TRUE(n.register_once().ok()) << n.logs.text();
  NodeConfig cfg = n.stored();
  EXPECT_EQ(cfg.api.uuid, n.reg.last_uuid());
  EXPECT_EQ(cfg.api.secret, n.reg.secret_of(n.reg.last_uuid()));
  EXPECT_EQ(cfg.hostname, "edge-1");
  // The mask drops the file type bits and keeps the permissions: 0640 is read and write for the
  // owner, read for the group, nothing for others.
  EXPECT_EQ(testing::stat_of(n.conf()).st_mode & 07777, 0640u);
  std::vector<svc::testing::Recorded> made = n.cloud.requests_to("/v2/node/3/instance");
  ASSERT_EQ(made.size(), 1u);
  // The client writes an empty label map as null.
  EXPECT_EQ(made[0].body, R"({"labels":null,"sub_type":"all","hostname":"edge-1"})");
  EXPECT_TRUE(n.logs.has("node instance registered"));
  // One-shot mode registers again even with valid stored credentials.
  ASSERT_TRUE(n.register_once().ok());
  EXPECT_EQ(n.reg.instances(), 2u);
}

TEST(Register, DaemonHeartbeatKeepsTheFileAndARefusalRegistersAgain) {
  Node n;
  ASSERT_TRUE(n.register_once().ok());
  // Without this the stored credentials would not pass the heartbeat, and the daemon would
  // register again instead of skipping.
  n.reg.accept_heartbeats();
  const std::string first = n.reg.last_uuid();
  struct stat before = testing::stat_of(n.conf());
  {
    ScopedEnv t{{"JORVANE_API_TOKEN", n.token.text}};
    Daemon d;
    d.start(n.job(true, {}, &d.clock));
    ASSERT_TRUE(eventually([&] { return n.logs.has("node instance still valid, registration skipped"); }));
    EXPECT_TRUE(d.stop().ok());
  }
  struct stat after = testing::stat_of(n.conf());
  // The times show that the file was not rewritten in place, and the inode that no new file was
  // renamed over it.
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(n.reg.instances(), 1u);

  // The cloud forgets the instance: the heartbeat gets 403 and a new one
  // replaces it in node.yaml.
  n.reg.kill(first);
  {
    ScopedEnv t{{"JORVANE_API_TOKEN", n.token.text}};
    Daemon d;
    d.start(n.job(true, {}, &d.clock));
    // The log is shared by every run of this node: register_once wrote the first of the two
    // messages, so the second is the daemon's new registration.
    ASSERT_TRUE(eventually([&] { return n.logs.count("node instance registered") == 2; }));
    EXPECT_TRUE(n.logs.has("heart beat failed, enforcing node registration"));
    EXPECT_TRUE(d.stop().ok());
  }
  EXPECT_NE(n.stored().api.uuid, first);
  EXPECT_EQ(n.stored().api.uuid, n.reg.last_uuid());
}

TEST(Register, TokenlessRunsFailInTheCloudNodeStep) {
  struct Row {
    const char* name;
    std::optional<std::string> token_file;  // content of JORVANE_API_TOKEN_PATH's file
  } rows[] = {{"no token anywhere", std::nullopt}, {"empty token file", "  \n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Node n;
    ASSERT_TRUE(n.register_once().ok());
    NodeConfig cfg = n.stored();
    // node.yaml has a token field as well. It is cleared so that neither the file nor the
    // environment can supply one.
    cfg.api.regtoken.clear();
    ASSERT_TRUE(cfg.write(n.conf()).ok());
    ScopedEnv e;
    if (row.token_file) {
      // The file exists but holds only white space, which ends in the same "empty token" error as
      // having no token at all.
      testing::write_text(n.dir.file("token"), *row.token_file);
      e.set("JORVANE_API_TOKEN_PATH", n.dir.file("token"));
    }
    // Stored credentials do not spare the token: every run needs it.
    Status st = n.job(false)->start(svc::Context::background());
    EXPECT_EQ(code_of(st), kCloudApi);
    EXPECT_NE(st.error().text().find("deployCloudNode: "), std::string::npos) << st.error().text();
    EXPECT_NE(st.error().text().find("empty token"), std::string::npos);
    // The failed run neither fills in the token field nor makes a second instance.
    EXPECT_EQ(n.stored().api.regtoken, "");
    EXPECT_EQ(n.reg.instances(), 1u);
  }
}

TEST(Register, TokenFileThatCannotBeReadIsCodedAsData) {
  Node n;
  ScopedEnv e{{"JORVANE_API_TOKEN_PATH", n.dir.file("missing")}};
  Status st = n.job(false)->start(svc::Context::background());
  // An unreadable token file has its own code, unlike an empty one, which is reported as
  // kCloudApi.
  EXPECT_EQ(code_of(st), kDataProcessing);
  EXPECT_NE(st.error().text().find("getRegToken: open "), std::string::npos) << st.error().text();
}

TEST(Register, Labels) {
  using L = std::map<std::string, std::string>;
  // Pairs are split at semicolons and empty pieces dropped. The first equals sign divides key from
  // value, so "b=x=y" gives b the value "x=y". A piece without one gets an empty value, an empty
  // key is kept, and the last duplicate wins: a ends as "2".
  struct Row {
    const char* text;
    L want;
  } rows[] = {
      {"group=edge;x", {{"group", "edge"}, {"x", ""}}},
      {"=v", {{"", "v"}}},
      {";;a=1;a=2;b=x=y;", {{"a", "2"}, {"b", "x=y"}}},
      {"", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(register_job::parse_labels(r.text), r.want) << r.text;
}

TEST(Register, AClientTokenIsExchangedForANodeTokenUnderTheGroupLabel) {
  TempDir dir;
  FakeCloud cloud;
  RegistrationCloud reg(cloud, "client");
  // The client token goes into the environment; the node token is what the exchange hands back
  // later.
  Token client = testing::make_token(1), node = testing::make_token(2);
  reg.add_token(client);
  reg.add_token(node);
  LogCapture logs;
  svc::Registry registry;
  ScopedEnv e{{"JORVANE_API_TOKEN", client.text}, {"JORVANE_API_TOKEN_PATH", std::nullopt},
              {"JORVANE_NODE_NAME", "n1"}};
  // Each call builds a new one-shot job on the same node.yaml, cloud and log, so requests and
  // messages add up over the whole test.
  auto make = [&](Args extra, const svc::Clock* clock) {
    CmdLine c;
    c.args["register"] = {"-cfg", dir.file("node.yaml"), "-host", "127.0.0.1", "-port", std::to_string(cloud.port()),
                          "-ssl=false"};
    c.args["register"].insert(c.args["register"].end(), extra.begin(), extra.end());
    sync::JobEnv env;
    env.clock = clock;
    env.registry = &registry;
    env.logger = logs.logger();
    return *RegisterJob::create(c, false, env);
  };

  // Without a group label the run ends before any cloud node request.
  Status st = make({}, &svc::system_clock())->start(svc::Context::background());
  EXPECT_EQ(code_of(st), kCloudApi);
  EXPECT_NE(st.error().text().find("label \"group\" is required for this registration type"), std::string::npos);
  EXPECT_TRUE(cloud.requests_to("/v3/node/register").empty());

  // Six failures, waits 0, 0, 2, 5 and 10 s between them: 17 s.
  cloud.script("/v3/node/register", std::vector<FakeReply>(6, FakeReply::json(500, "{}")));
  svc::ManualClock clock;
  const auto t0 = clock.now();
  std::atomic<bool> done{false};
  std::thread t([&] {
    st = make({"-labels", "group=edge;x"}, &clock)->start(svc::Context::background());
    done = true;
  });
  size_t calls = 3;  // the first three come without a wait
  // Before the 2 s wait 3 requests are in, before the 5 s wait 4, before the 10 s wait 5. The last
  // advance releases the sixth.
  for (auto wait : {2, 5, 10}) {
    // The request before the wait is in: the job's earlier wait is over.
    ASSERT_TRUE(eventually([&] { return cloud.requests_to("/v3/node/register").size() == calls; }));
    ++calls;
    // The job must already be waiting on the clock. An advance made earlier would not count
    // towards its wait, and the thread would never finish.
    clock.await_waiters(1);
    EXPECT_FALSE(done);
    clock.advance(std::chrono::seconds(wait));
  }
  // Returns without another advance, so the sixth failure ends the run with no further wait.
  t.join();
  EXPECT_EQ(clock.now() - t0, std::chrono::seconds(17));
  EXPECT_EQ(code_of(st), kCloudApi);
  std::vector<svc::testing::Recorded> tries = cloud.requests_to("/v3/node/register");
  ASSERT_EQ(tries.size(), 6u);
  // The exchange sends the value of the group label as hostname, not the node name n1, which
  // appears only in the instance request below.
  EXPECT_EQ(tries[0].body, R"({"hostname":"edge"})");

  // A node token from the exchange registers the instance.
  cloud.standing("/v3/node/register", FakeReply::json(200, R"({"status":200,"body":{"token":")" + node.text + "\"}}"));
  // The system clock will do here: the scripted failures are used up, so the first try succeeds
  // and nothing has to be waited for.
  st = make({"-labels", "group=edge;x"}, &svc::system_clock())->start(svc::Context::background());
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(logs.has("apply cloud node deployment"));
  std::vector<svc::testing::Recorded> made = cloud.requests_to("/v2/node/3/instance");
  // One instance request in all, since the two earlier runs failed before reaching that step.
  ASSERT_EQ(made.size(), 1u);
  // The instance is requested under the uuid of the exchanged token, not that of the client token
  // the job was given.
  EXPECT_EQ(made[0].header("x-jorvaneapi-uuid"), node.uuid);
  EXPECT_EQ(made[0].body, R"({"labels":{"group":"edge","x":""},"sub_type":"all","hostname":"n1"})");
}

TEST(Register, UnregisterSendsOneDeleteAfterTheStop) {
  Node n;
  ASSERT_TRUE(n.register_once().ok());
  n.reg.accept_heartbeats();
  const std::string uuid = n.reg.last_uuid();
  // Set after Node has emptied the same variables, and kept until the test ends, so the switch
  // still holds while stop() runs.
  ScopedEnv e{{"JORVANE_API_TOKEN", n.token.text}, {"JORVANE_NODE_UNREGISTER", "true"}};
  Daemon d;
  d.start(n.job(true, {}, &d.clock));
  ASSERT_TRUE(eventually([&] { return n.logs.has("node instance still valid"); }));
  // While the daemon runs there must be no delete. The wait above makes sure the job is past its
  // heartbeat when this is checked.
  EXPECT_TRUE(n.cloud.requests_to("/v2/node/9/instance/100").empty());
  EXPECT_TRUE(d.stop().ok()) << n.logs.text();
  std::vector<svc::testing::Recorded> deletes = n.cloud.requests_to("/v2/node/9/instance/100");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].method, "DELETE");
  EXPECT_TRUE(n.logs.has("node unregistration done"));
}

TEST(Register, LogsNeverShowTokensOrSecrets) {
  Node n;
  ASSERT_TRUE(n.register_once().ok());
  // With the instance gone, the daemon's log covers a refused heartbeat and a full registration,
  // besides the first one-shot run.
  n.reg.kill(n.reg.last_uuid());
  {
    ScopedEnv t{{"JORVANE_API_TOKEN", n.token.text}};
    Daemon d;
    d.start(n.job(true, {}, &d.clock));
    ASSERT_TRUE(eventually([&] { return n.logs.count("node instance registered") == 2; }));
    EXPECT_TRUE(d.stop().ok());
  }
  const std::string all = n.logs.text();
  // Proves that trace output was really captured; without it the searches below could pass on a
  // log that merely lacks the detailed lines.
  EXPECT_NE(all.find("\"level\":\"trace\""), std::string::npos);
  // The token's secret is searched for on its own too, because a log line could hold it without
  // the full token text.
  for (const std::string& secret : {n.token.text, n.token.secret, n.reg.secret_of(n.reg.last_uuid()),
                                    std::string("s-100")})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST(Register, ConnectivityGaugeFollowsTheUserRequest) {
  Node n;
  // Replaces the empty value set by Node. The gauge is then read from the registry that job()
  // handed to the run.
  ScopedEnv e{{"JORVANE_JCLI_CLOUD_PROBE_METRICS", "true"}};
  ASSERT_TRUE(n.register_once().ok());
  EXPECT_NE(n.registry.expose().find("jorvane_jcli_cloud_connectivity 1"), std::string::npos) << n.registry.expose();
}

}  // namespace
}  // namespace jorvane::jcli
