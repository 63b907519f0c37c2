// The environment export: rows of environment and the body the fake cloud
// receives.
#include <gtest/gtest.h>

#include "jcli_test_dir.h"
#include "jobs/envexp/envexp_job.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using testing::code_of;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Tests the environment export at two levels. The first test calls the variable name matcher
// directly, while the other two write a node config pointing at a fake cloud on the loopback
// address, run the export job once and look at what came of it. The shared fixture owns the
// directory, cloud, log and registry that a job needs, and installs a 200 answer before the job
// starts. One test compares the body the cloud recorded, the other the code and text of the status
// when the cloud refuses.
TEST(EnvExp, ComponentVariables) {
  struct Row {
    const char* name;
    bool match;
    const char* key;
    bool is_name;
  } rows[] = {
      {"JORVANE_NGINX_COMPONENT_NAME", true, "NGINX", true},
      {"JORVANE_A_B_COMPONENT_VERSION", true, "A_B", false},
      {"JORVANE_COMPONENT_NAME", false, "", false},
      {"JORVANE__COMPONENT_NAME", false, "", false},
      {"JORVANE_X-Y_COMPONENT_NAME", false, "", false},
      {"XJORVANE_A_COMPONENT_NAME", false, "", false},
      {"JORVANE_A_COMPONENT_NAMES", false, "", false},
  };
  for (const Row& r : rows) {
    std::string key;
    bool is_name = false;
    EXPECT_EQ(envexp::component_variable(r.name, &key, &is_name), r.match) << r.name;
    // The outputs are compared just for names that match. The empty key and false in the other
    // rows are fillers, so the tests do not fix what the matcher leaves there.
    if (r.match) {
      EXPECT_EQ(key, r.key) << r.name;
      EXPECT_EQ(is_name, r.is_name) << r.name;
    }
  }
}

// One export through the fake cloud with `vars` set (the static variables
// unset unless given); the "packages" object it received.
struct Export {
  TempDir dir;
  FakeCloud cloud;
  LogCapture logs;
  svc::Registry registry;
  Export() { cloud.standing("/v2/node/stat/environment", FakeReply::json(200, R"({"status":200,"body":"ok"})")); }
  std::string run(std::vector<std::pair<const char*, std::optional<std::string>>> vars) {
    NodeConfig cfg = new_node_config();
    cfg.api.host = "127.0.0.1";
    cfg.api.port = cloud.port();
    cfg.api.use_ssl = false;
    cfg.api.retry_max = 0;
    EXPECT_TRUE(cfg.write(dir.file("node.yaml")).ok());
    // The three fixed names are unset first so that a value from the shell running the tests
    // cannot reach the body. The row's own values must come after this, or they would be wiped.
    ScopedEnv env{{"JORVANE_COMPONENT_NAME", std::nullopt},
                  {"JORVANE_COMPONENT_VERSION", std::nullopt},
                  {"JORVANE_COMPONENT_VERSION_PATH", std::nullopt}};
    for (auto& [k, v] : vars) env.set(k, v);
    CmdLine c;
    c.args["envexp"] = {"-cfg", dir.file("node.yaml")};
    sync::JobEnv e;
    e.registry = &registry;
    e.logger = logs.logger();
    Status st = (*envexp::EnvExpJob::create(c, false, e))->start(svc::Context::background());
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
    std::vector<svc::testing::Recorded> got = cloud.requests_to("/v2/node/stat/environment");
    if (got.empty()) return "<none>";
    nlohmann::json body = nlohmann::json::parse(got.back().body);
    EXPECT_EQ(body.size(), 1u);
    return body["packages"].dump();
  }
};

TEST(EnvExp, BodiesOfEnvironments) {
  TempDir files;
  // The trailing newline is dropped and underscores become hyphens, so this file yields 6-2-0. The
  // row also sets the version variable to 9, which loses to the file.
  testing::write_text(files.file("version"), "6_2_0\n");
  // A file holding just white space counts as having no version, and the job falls back to the
  // variable: 4.10_2 becomes 4.10-2, with the dot kept.
  testing::write_text(files.file("empty"), " \n");
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, std::optional<std::string>>> vars;
    const char* want;
  } rows[] = {
      {"version from the file",
       {{"JORVANE_COMPONENT_NAME", "node"}, {"JORVANE_COMPONENT_VERSION_PATH", files.file("version")},
        {"JORVANE_COMPONENT_VERSION", "9"}},
       R"({"node":"6-2-0"})"},
      {"empty file: the variable",
       {{"JORVANE_COMPONENT_NAME", "node"}, {"JORVANE_COMPONENT_VERSION_PATH", files.file("empty")},
        {"JORVANE_COMPONENT_VERSION", "4.10_2"}},
       R"({"node":"4.10-2"})"},
      {"missing file and no variable",
       {{"JORVANE_COMPONENT_NAME", "node"}, {"JORVANE_COMPONENT_VERSION_PATH", files.file("missing")}},
       "{}"},
      {"version without a name", {{"JORVANE_COMPONENT_VERSION", "1"}}, "{}"},
      {"empty name", {{"JORVANE_COMPONENT_NAME", ""}, {"JORVANE_COMPONENT_VERSION", "1"}}, R"({"":"1"})"},
      {"a generic pair", {{"JORVANE_NGINX_COMPONENT_NAME", "web"}, {"JORVANE_NGINX_COMPONENT_VERSION", "1.29.2"}},
       R"({"web":"1.29.2"})"},
      {"a name alone", {{"JORVANE_X_COMPONENT_NAME", "a"}}, "{}"},
      {"a key holding an underscore", {{"JORVANE_A_B_COMPONENT_NAME", "ab"}, {"JORVANE_A_B_COMPONENT_VERSION", "2_0"}},
       R"({"ab":"2-0"})"},
      {"a value holding '='", {{"JORVANE_Q_COMPONENT_NAME", "q"}, {"JORVANE_Q_COMPONENT_VERSION", "a=b"}}, "{}"},
      {"nothing", {}, "{}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Export x;
    EXPECT_EQ(x.run(r.vars), r.want);
  }
}

TEST(EnvExp, RefusedExportIsCodedAsData) {
  Export x;
  // This replaces the 200 answer that the fixture's constructor installed, so it has to come
  // before the job is started.
  x.cloud.standing("/v2/node/stat/environment", FakeReply::json(400, "{}"));
  NodeConfig cfg = new_node_config();
  cfg.api.host = "127.0.0.1";
  cfg.api.port = x.cloud.port();
  cfg.api.use_ssl = false;
  ASSERT_TRUE(cfg.write(x.dir.file("node.yaml")).ok());
  CmdLine c;
  c.args["envexp"] = {"-cfg", x.dir.file("node.yaml")};
  sync::JobEnv e;
  e.registry = &x.registry;
  e.logger = x.logs.logger();
  Status st = (*envexp::EnvExpJob::create(c, false, e))->start(svc::Context::background());
  EXPECT_EQ(code_of(st), kDataProcessing);
  EXPECT_NE(st.error().text().find("can't execute environment export: jorvane error in envexp #2: envexp: api: "),
            std::string::npos)
      << st.error().text();
}

}  // namespace
}  // namespace jorvane::jcli
