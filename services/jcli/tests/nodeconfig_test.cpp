// node.yaml: defaults, reading over them, the legacy moves, type errors with
// no partial result, byte-exact writes, unchanged-file skips and failed
// writes that leave the old file.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "jcli_nodeconfig.h"
#include "jcli_test_dir.h"

namespace jorvane::jcli {
namespace {

// Root would need a "jorvane" group; tests keep their own owner and group.
const FileAttributes kTestAttributes{"root", "root", 0640};

using jorvane::jcli::testing::TempDir;

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next read. An existing file is truncated first.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
// Reads the bytes as they are, with no line handling, for the exact comparisons below. A file that
// cannot be opened reads as an empty text.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(NodeConfig, MissingFile) {
  TempDir dir;
  // The last argument decides what a missing file means: true gives the defaults, false gives an
  // error, as the second call on the same path shows.
  auto cfg = get_node_config_ex(dir.file("node.yaml"), true);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->mode.string(), "all");
  EXPECT_EQ(cfg->jstore.host_and_port(), "localhost:3313");
  EXPECT_TRUE(cfg->reqexp.enabled && cfg->register_cfg.enabled && cfg->apidisc.enabled && cfg->iplist.enabled);
  // Among the jobs checked here, pii is the only one that is off by default.
  EXPECT_FALSE(cfg->pii.enabled);
  EXPECT_EQ(cfg->api.host, "api.jorvane.example");
  EXPECT_EQ(cfg->api.timeout, 300s);
  EXPECT_EQ(cfg->apispec.get_file_name(), "/opt/jorvane/var/lib/jorvane-api/3/jorvane_api.db");
  EXPECT_EQ(cfg->iplist.get_file_name(), "/opt/jorvane/var/lib/jorvane-acl/6/jorvane_acl.db");
  EXPECT_EQ(cfg->iplist.get_file_path(), "/opt/jorvane/var/lib/jorvane-acl/6");

  auto strict = get_node_config_ex(dir.file("node.yaml"), false);
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.error().text().find("No such file or directory"), std::string::npos) << strict.error().text();
}

TEST(NodeConfig, ReadOverDefaults) {
  // Keys a case leaves out keep their defaults. The old store section is taken only if jstore is
  // invalid and the old one is valid: with an empty host and port 0 in jstore, db:3300 moves in.
  // When both ports are 0, jstore stays as read, its default host with the file's port, hence
  // "localhost:0".
  struct Case {
    const char* name;
    const char* yaml;
    const char* mode;
    const char* store;
    const char* api_regtoken;
    const char* secret;
    int64_t api_port;
  } cases[] = {
      {"only sub_type", "sub_type: filtering\n", "filtering", "localhost:3313", "", "", 443},
      {"unknown mode kept", "sub_type: Filtering\n", "Filtering", "localhost:3313", "", "", 443},
      {"empty file", "", "all", "localhost:3313", "", "", 443},
      {"top regtoken moves", "regtoken: tok\napi:\n  regtoken: \"\"\n", "all", "localhost:3313", "tok", "", 443},
      {"api regtoken wins", "regtoken: tok\napi:\n  regtoken: mine\n", "all", "localhost:3313", "mine", "", 443},
      {"tarantool ignored when jstore valid", "tarantool:\n  host: db\n  port: 3300\n", "all", "localhost:3313", "",
       "", 443},
      {"tarantool taken when jstore invalid", "tarantool:\n  host: db\n  port: 3300\njstore:\n  host: \"\"\n  port: 0\n",
       "all", "db:3300", "", "", 443},
      {"invalid tarantool not taken", "tarantool:\n  host: db\n  port: 0\njstore:\n  port: 0\n", "all",
       "localhost:0", "", "", 443},
      {"digits-only secret is text", "api:\n  secret: \"0123\"\n  port: 8443\n", "all", "localhost:3313", "", "0123",
       8443},
      {"job sections with content are not read", "reqexp:\n  enabled: false\n  period: 5\npii:\n  enabled: true\n",
       "all", "localhost:3313", "", "", 443},
      {"unknown keys ignored", "whatever: 1\napi:\n  nothing: [1, 2]\n", "all", "localhost:3313", "", "", 443},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir.file("node.yaml"), c.yaml);
    auto cfg = get_node_config_ex(dir.file("node.yaml"), false);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    // Reading keeps an unknown mode as it was written, whereas Mode::set refuses it.
    EXPECT_EQ(cfg->mode.string(), c.mode);
    EXPECT_EQ(cfg->jstore.host_and_port(), c.store);
    EXPECT_EQ(cfg->api.regtoken, c.api_regtoken);
    EXPECT_EQ(cfg->api.secret, c.secret);
    EXPECT_EQ(cfg->api.port, c.api_port);
    // Both old fields are emptied in each case, also when their value was not taken, as when
    // api.regtoken was already set.
    EXPECT_TRUE(cfg->regtoken.empty());
    EXPECT_FALSE(cfg->tnt.has_value());
    // One case turns reqexp off with a period of 5 and turns pii on. The defaults must still hold
    // here, because the content of job sections is ignored.
    EXPECT_TRUE(cfg->reqexp.enabled);
    EXPECT_EQ(cfg->reqexp.period, 60s);
    EXPECT_FALSE(cfg->pii.enabled);
    // The legacy keys are gone from the next write; job sections are empty.
    std::string out = cfg->to_yaml();
    EXPECT_EQ(out.find("regtoken: \"tok\"\napi"), std::string::npos);
    // The leading newline limits the search to a key at the start of a line. The indented regtoken
    // under api has spaces before it and does not match.
    EXPECT_EQ(out.find("\nregtoken"), std::string::npos) << out;
    EXPECT_EQ(out.find("tarantool"), std::string::npos) << out;
    EXPECT_NE(out.find("reqexp: {}\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pii: {}\n"), std::string::npos) << out;
  }
}

TEST(NodeConfig, WrongTypesFailWhole) {
  // A single bad value fails the read as a whole, even where the rest could be used. The last port
  // has 20 digits and exceeds the largest signed 64-bit number, about 9.2e18, so it must be
  // refused and not wrapped or cut.
  const char* bad[] = {
      "jstore:\n  port: abc\n",
      "jstore:\n  port: \"3313\"\n",  // quoted: a text where a number belongs
      "api:\n  use_ssl: maybe\n",
      "api:\n  timeout: 30s\n",  // durations are nanoseconds
      "api: [1, 2]\n",
      "api:\n  host: [a]\n",
      "- a list\n",
      "api: {host: \"x\"\n",  // not YAML
      "jstore:\n  port: 99999999999999999999\n",
  };
  TempDir dir;
  for (const char* yaml : bad) {
    write_text(dir.file("node.yaml"), yaml);
    auto cfg = get_node_config(dir.file("node.yaml"));
    EXPECT_FALSE(cfg.ok()) << yaml;
  }
}

TEST(NodeConfig, WriteReadsBackToTheSameBytes) {
  NodeConfig cfg = new_node_config();
  cfg.hostname = "node-1";
  cfg.api.uuid = "a-b";
  cfg.api.secret = "0123456789";
  // Durations are written as whole nanoseconds: 1500 ms × 1,000,000 gives the 1500000000 expected
  // below.
  cfg.api.timeout = 1500ms;
  // This is an accepted alias. The file gets the canonical name, "post_analytic".
  ASSERT_TRUE(cfg.mode.set("postanalytics").ok());
  std::string yaml = cfg.to_yaml();
  // Keys are sorted at both levels and texts are quoted. The quotes matter for the secret, which
  // has only digits and must come back as text. Labels are not set, so they leave no key.
  EXPECT_EQ(yaml,
            "api:\n"
            "  ca_verify: true\n"
            "  host: \"api.jorvane.example\"\n"
            "  port: 443\n"
            "  regtoken: \"\"\n"
            "  retry_max: 4\n"
            "  retry_wait_max: 30000000000\n"
            "  retry_wait_min: 1000000000\n"
            "  secret: \"0123456789\"\n"
            "  timeout: 1500000000\n"
            "  use_ssl: true\n"
            "  uuid: \"a-b\"\n"
            "apidisc: {}\napispec: {}\nblkexp: {}\nbotexp: {}\ncntexp: {}\ncntsync: {}\ncredstuff: {}\n"
            "datasync: {}\nenvexp: {}\nhostname: \"node-1\"\nipfeed: {}\niplist: {}\n"
            "jstore:\n  host: \"localhost\"\n  port: 3313\n"
            "metricsexp: {}\npii: {}\nregister: {}\nreqexp: {}\nreqstrip: {}\n"
            "sub_type: \"post_analytic\"\nvictoriametrics: {}\n");
  TempDir dir;
  std::string path = dir.file("node.yaml");
  // With false the file is written without comparing it to what is there. The attributes are
  // passed in, so the test needs no special group.
  ASSERT_TRUE(cfg.write_ex(path, false, kTestAttributes).ok());
  EXPECT_EQ(read_text(path), yaml);
  auto back = get_node_config_ex(path, false);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->api, cfg.api);
  EXPECT_EQ(back->to_yaml(), yaml);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so the
  // mode must be exactly 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The directory holds the target alone, so no temporary file stays behind after a successful
  // write.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"node.yaml"});
}

TEST(NodeConfig, SkipUnchangedKeepsTheFileAndResetsItsMode) {
  TempDir dir;
  std::string path = dir.file("node.yaml");
  NodeConfig cfg = new_node_config();
  ASSERT_TRUE(cfg.write_ex(path, false, kTestAttributes).ok());
  // A mode other than the wanted 0640, to show that a skipped write still sets it back.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // Access and modification time, both far in the past, so that any rewrite would show as a newer
  // time.
  struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  ASSERT_TRUE(cfg.write_ex(path, true, kTestAttributes).ok());
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The same time and the same inode together show that the file was neither rewritten in place
  // nor replaced by a new one.
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);

  // A changed configuration is written even with the skip.
  cfg.labels = "a=b";
  ASSERT_TRUE(cfg.write_ex(path, true, kTestAttributes).ok());
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // A new inode shows that a changed file is replaced as a whole and not overwritten in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_NE(read_text(path).find("labels: \"a=b\""), std::string::npos);
}

TEST(NodeConfig, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  // The target is a non-empty directory: the rename fails.
  std::string path = dir.file("node.yaml");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // Gives the directory some content, so the check below can show that the failed write left it
  // untouched.
  write_text(path + "/keep", "old");
  EXPECT_FALSE(new_node_config().write_ex(path, false, kTestAttributes).ok());
  // The entry listed is the directory itself. A temporary file left by the failed rename would
  // appear beside it.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"node.yaml"});
  EXPECT_EQ(read_text(path + "/keep"), "old");

  // A directory that does not exist: nothing is created.
  EXPECT_FALSE(new_node_config().write_ex(dir.file("missing/node.yaml"), false, kTestAttributes).ok());
}

TEST(Mode, Set) {
  // Names must match exactly, including case. "postanalytics" is accepted as an alias, but
  // "postanalytic", one letter shorter, is not.
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {{"all", "all"},           {"post_analytic", "post_analytic"}, {"postanalytics", "post_analytic"},
               {"filtering", "filtering"}, {"Filtering", nullptr},           {"", nullptr},
               {"postanalytic", nullptr}};
  for (const Case& c : cases) {
    // A new object for each case starts as "all", so the check after a refused text shows that set
    // left the old value alone.
    Mode m;
    Status s = m.set(c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(s.ok()) << c.text;
      // The refused text is appended as given, so for an empty one the message ends right after
      // the colon and space.
      EXPECT_EQ(s.error().text(), std::string("invalid node mode value: ") + c.text);
      EXPECT_EQ(m.string(), "all");
    } else {
      ASSERT_TRUE(s.ok()) << c.text;
      EXPECT_EQ(m.string(), c.want);
      EXPECT_TRUE(m.valid());
    }
  }
  EXPECT_EQ(Mode::valid_list(), "all, post_analytic, filtering");
  // The constructor takes any text without an error, so a mode made this way has to be checked
  // with valid().
  EXPECT_FALSE(Mode("Filtering").valid());
}

}  // namespace
}  // namespace jorvane::jcli
