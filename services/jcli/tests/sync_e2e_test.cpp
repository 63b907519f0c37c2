// The jcli binary over HTTPS against the fake cloud: `init` registers the
// node and installs the sample rule pack under the prefix, where the
// analysis library gives the verdicts it gives with the pack as built;
// `run` installs a newer pack, and a later `run` refuses a cut one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "jcli_test_dir.h"
#include "jobs/datasync/datasync_job.h"
#include "svc_test_process.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using svc::testing::ChildProcess;
using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using testing::TempDir;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs a program to its end; its output.
std::string run_program(std::vector<std::string> argv, int* status) {
  ChildProcess p(std::move(argv));
  std::string out;
  while (std::optional<std::string> line = p.read_line(std::chrono::seconds(60))) out += *line + "\n";
  std::optional<int> st = p.wait();
  *status = st ? *st : -1;
  return out;
}

// Reads the child's lines until one holds `needle`; the lines read are
// kept in `seen`.
bool wait_for(ChildProcess& p, const std::string& needle, std::string* seen) {
  while (std::optional<std::string> line = p.read_line(std::chrono::seconds(60))) {
    *seen += *line + "\n";
    if (line->find(needle) != std::string::npos) return true;
  }
  return false;
}

class SyncEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    jcli_ = env_or_empty("JV_JCLI");
    rulepack_ = env_or_empty("JV_RULEPACK");
    analyze_ = env_or_empty("JV_ANALYZE");
    if (jcli_.empty() || rulepack_.empty() || analyze_.empty()) GTEST_SKIP() << "binaries not given";
    ASSERT_TRUE(svc::testing::make_test_certificates(dir_.path()));
    tls_ = {dir_.file("server.pem"), dir_.file("server.key")};
    cloud_ = std::make_unique<FakeCloud>(&tls_);
    reg_ = std::make_unique<testing::RegistrationCloud>(*cloud_);
    reg_->add_token(token_);
    cloud_->exempt("/files/db");
    cloud_->exempt("/files/lom");
    prefix_ = dir_.file("prefix");
    std::system(("mkdir -p '" + prefix_ + "/etc/jorvane' '" + dir_.path() + "/packs'").c_str());
  }

  // The sample pack with the rule database's version set to `version`.
  struct Pack {
    std::string db, lom;
  };
  Pack make_pack(int version) {
    const std::string src = env_or_empty("JV_SOURCE_DIR") + "/examples/rules";
    std::string text = testing::read_text(src + "/quiven.db.txt");
    // the pack's own "version N" line, whatever N is
    size_t at = text.find("\nversion ");
    size_t end = at == std::string::npos ? at : text.find('\n', at + 1);
    EXPECT_NE(end, std::string::npos);
    if (end == std::string::npos) return {};
    text.replace(at, end - at, "\nversion " + std::to_string(version));
    const std::string d = dir_.path() + "/packs/" + std::to_string(version);
    std::system(("mkdir -p '" + d + "'").c_str());
    testing::write_text(d + "/quiven.db.txt", text);
    int st = 0;
    run_program({rulepack_, "db", d + "/quiven.db.txt", d + "/quiven.db"}, &st);
    EXPECT_EQ(st, 0);
    run_program({rulepack_, "ruleset", src + "/ruleset.txt", d + "/rules.lom"}, &st);
    EXPECT_EQ(st, 0);
    return {testing::read_text(d + "/quiven.db"), testing::read_text(d + "/rules.lom")};
  }

  // The cloud offers `pack`; `db_reply` (when given) is what the database's
  // address answers.
  void offer(const Pack& pack, std::optional<FakeReply> db_reply = std::nullopt) {
    auto entry = [this](const std::string& f, const std::string& url) {
      datasync::FileHeader h = datasync::read_header(reinterpret_cast<const unsigned char*>(f.data()));
      return R"({"checksum":)" + std::to_string(h.checksum) + R"(,"format":)" + std::to_string(h.format) +
             R"(,"version":)" + std::to_string(h.version) + R"(,"url":")" + cloud_->base() + url + "?sig=t0ken\"}";
    };
    cloud_->standing("/v4/node_data",
                     FakeReply::json(200, R"({"status":200,"body":{"attack_stamp_catalog":)" +
                                              entry(pack.db, "/files/db") + R"(,"custom_ruleset":)" +
                                              entry(pack.lom, "/files/lom") + "}}"));
    cloud_->standing("/files/db", db_reply.value_or(FakeReply::json(200, pack.db)));
    cloud_->standing("/files/lom", FakeReply::json(200, pack.lom));
  }

  std::vector<std::string> jcli_argv(const std::string& command, std::vector<std::string> tail = {}) {
    std::vector<std::string> argv = {"env",
                                     "SSL_CERT_FILE=" + dir_.file("ca.pem"),
                                     "JORVANE_API_TOKEN=" + token_.text,
                                     "JORVANE_JCLI_PREFIX=" + prefix_,
                                     "LIBQUIVENJSON=" + env_or_empty("JV_LIBQUIVEN_JSON"),
                                     jcli_,
                                     "-cfg",
                                     prefix_ + "/etc/jorvane/node.yaml",
                                     "-lock",
                                     dir_.file("jcli.lock"),
                                     command,
                                     "job:register",
                                     "-host",
                                     "localhost",
                                     "-port",
                                     std::to_string(cloud_->port())};
    argv.insert(argv.end(), tail.begin(), tail.end());
    for (std::string& a : testing::jobs_off({"datasync"})) argv.push_back(std::move(a));
    return argv;
  }
  std::string installed(const char* name) const { return testing::read_text(prefix_ + "/etc/jorvane/" + name); }
  std::string analyze(const std::string& rules) {
    int st = 0;
    std::string out = run_program({analyze_, rules, env_or_empty("JV_SOURCE_DIR") + "/examples/requests"}, &st);
    EXPECT_EQ(st, 0) << out;
    return out;
  }

  TempDir dir_;
  svc::testing::TlsFiles tls_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<testing::RegistrationCloud> reg_;
  testing::Token token_ = testing::make_token(5);
  std::string prefix_;
  std::string jcli_, rulepack_, analyze_;
};

TEST_F(SyncEndToEnd, InitRegistersAndInstallsThePackRunUpdatesAndRefusesACutOne) {
  const Pack first = make_pack(1);
  offer(first);
  int status = 0;
  std::string out = run_program(jcli_argv("init", {"job:datasync"}), &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("node instance registered"), std::string::npos);
  EXPECT_EQ(installed("quiven.db"), first.db);
  EXPECT_EQ(installed("custom_ruleset"), first.lom);
  // Signed download addresses are logged without their query.
  EXPECT_EQ(out.find("t0ken"), std::string::npos);

  // The library reads the installed pack as it reads the pack it was built with.
  ASSERT_EQ(::symlink("custom_ruleset", (prefix_ + "/etc/jorvane/rules.lom").c_str()), 0);
  const std::string built = analyze(dir_.path() + "/packs/1");
  EXPECT_NE(built.find("block"), std::string::npos) << built;
  EXPECT_EQ(analyze(prefix_ + "/etc/jorvane"), built);

  // `run`: the stored instance passes its heartbeat; a newer pack comes in.
  reg_->accept_heartbeats();
  const Pack second = make_pack(2);
  offer(second);
  {
    ChildProcess p(jcli_argv("run", {"job:datasync"}));
    std::string seen;
    ASSERT_TRUE(wait_for(p, "node data synchronization done", &seen)) << seen;
    EXPECT_NE(seen.find("node instance still valid"), std::string::npos) << seen;
    EXPECT_NE(seen.find(R"("type":"db","checksum":)"), std::string::npos) << seen;
    p.signal(SIGTERM);
    ASSERT_TRUE(wait_for(p, "jcli done", &seen)) << seen;
    EXPECT_EQ(p.wait(), 0);
  }
  EXPECT_EQ(installed("quiven.db"), second.db);

  // A third pack whose download is cut short is refused; the second stays.
  const Pack third = make_pack(3);
  FakeReply cut = FakeReply::json(200, third.db.substr(0, third.db.size() / 2));
  cut.cut_short = third.db.size() - third.db.size() / 2;
  offer(third, cut);
  {
    ChildProcess p(jcli_argv("run", {"job:datasync"}));
    std::string seen;
    ASSERT_TRUE(wait_for(p, "node data synchronization done with error", &seen)) << seen;
    EXPECT_NE(seen.find("jorvane error in datasync #2"), std::string::npos) << seen;
    p.signal(SIGTERM);
    ASSERT_TRUE(wait_for(p, "jcli done", &seen)) << seen;
    EXPECT_EQ(p.wait(), 0);
  }
  EXPECT_EQ(installed("quiven.db"), second.db);
  EXPECT_EQ(testing::read_text(prefix_ + "/etc/jorvane/quiven.db"), second.db);
}

}  // namespace
}  // namespace jorvane::jcli
