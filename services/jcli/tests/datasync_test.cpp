// The rule-file job against the fake cloud: which local files lead to a
// download, what an installed file looks like, and the downloads that must
// never replace a good file.
#include <grp.h>
#include <gtest/gtest.h>

#include <cstring>

#include "jcli_test_dir.h"
#include "jobs/datasync/datasync_job.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using datasync::DataSyncJob;
using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Both formats lie within what the library loads, 2 to 10 for the database and 20 to 78 for the
// ruleset, so a test has to leave that range on purpose.
constexpr uint32_t kDbFormat = 4;
constexpr uint32_t kLomFormat = 30;

// Path of the library description, taken from the environment. It is empty when the variable is
// unset, and the first test below then fails.
std::string libquiven_json() {
  const char* built = std::getenv("JV_LIBQUIVEN_JSON");
  return built ? built : "";
}

// Files of the cloud: the rule database and the custom ruleset it serves.
struct Served {
  // The arguments are file type, format, version and content; the tests vary one of them at a time
  // against version 7 here.
  std::string db = testing::rule_file(datasync::kDbFileType, kDbFormat, 7, "rule a\nrule b\n");
  std::string lom = testing::rule_file(datasync::kLomFileType, kLomFormat, 9, std::string("\x81\xa1x\x01", 4));
};

// A node whose prefix is a temporary directory, with node.yaml pointing
// at the fake cloud.
struct Node {
  // Declared first because env below builds the prefix from its path.
  TempDir dir;
  FakeCloud cloud;
  LogCapture logs;
  svc::Registry registry;
  Served served;
  // The entries without a value keep settings of the surrounding environment from changing owner
  // or mode. The group is fixed because a test compares the files' group with it.
  ScopedEnv env{{"JORVANE_JCLI_PREFIX", dir.path()},
                {"LIBQUIVENJSON", libquiven_json()},
                {"JORVANE_SYNCNODE", std::nullopt},
                {"JORVANE_SYNCNODE_INTERVAL", std::nullopt},
                {"JORVANE_SYNCNODE_OWNER", std::nullopt},
                {"JORVANE_SYNCNODE_GROUP", "jorvane"},
                {"JORVANE_SYNCNODE_MODE", std::nullopt}};

  Node() {
    std::system(("mkdir -p '" + dir.path() + "/etc/jorvane'").c_str());
    NodeConfig cfg = new_node_config();
    cfg.api.host = "127.0.0.1";
    cfg.api.port = cloud.port();
    cfg.api.use_ssl = false;
    // Applies to API requests; downloads have their own retry settings, which run() leaves on
    // except for the waiting time.
    cfg.api.retry_max = 0;
    EXPECT_TRUE(cfg.write(conf()).ok());
    cloud.exempt("/files/db");
    cloud.exempt("/files/lom");
    serve();
    describe(served.db, served.lom);
  }
  std::string conf() const { return dir.file("node.yaml"); }
  std::string db() const { return dir.path() + "/etc/jorvane/quiven.db"; }
  std::string lom() const { return dir.path() + "/etc/jorvane/custom_ruleset"; }
  // Registers the current content of served. The description is separate, so a test can let the
  // two disagree.
  void serve() {
    cloud.standing("/files/db", FakeReply::json(200, served.db));
    cloud.standing("/files/lom", FakeReply::json(200, served.lom));
  }
  // The cloud's description of the two files (from their headers).
  void describe(const std::string& db_file, const std::string& lom_file, const std::string& db_url = "/files/db") {
    auto entry = [this](const std::string& f, const std::string& url) {
      datasync::FileHeader h = datasync::read_header(reinterpret_cast<const unsigned char*>(f.data()));
      return R"({"checksum":)" + std::to_string(h.checksum) + R"(,"format":)" + std::to_string(h.format) +
             R"(,"version":)" + std::to_string(h.version) + R"(,"url":")" + (url.empty() ? "" : cloud.base() + url) +
             "\"}";
    };
    cloud.standing("/v4/node_data",
                   FakeReply::json(200, R"({"status":200,"body":{"attack_stamp_catalog":)" + entry(db_file, db_url) +
                                            R"(,"custom_ruleset":)" + entry(lom_file, "/files/lom") + "}}"));
  }
  Status run() {
    CmdLine c;
    c.args["datasync"] = {"-cfg", conf(), "-log-level", "debug"};
    sync::JobEnv e;
    e.registry = &registry;
    e.logger = logs.logger();
    // Downloads are retried in these tests, so the pauses between attempts are cut to 1 ms.
    e.download_wait_min = e.download_wait_max = std::chrono::milliseconds(1);
    Result<JoberPtr> j = DataSyncJob::create(c, false, e);
    EXPECT_TRUE(j.ok());
    return (*j)->start(svc::Context::background());
  }
  size_t downloads(const std::string& kind) const { return cloud.requests_to("/files/" + kind).size(); }
  // No "<target>.*.tmp" beside the files.
  bool no_temporaries() const {
    for (const std::string& name : listing())
      if (name.ends_with(".tmp")) return false;
    return true;
  }
  // Includes "." and "..", as ls -a prints them, so an untouched directory lists exactly those
  // two.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    std::string cmd = "ls -a '" + dir.path() + "/etc/jorvane'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    while (p && fgets(line, sizeof line, p)) out.emplace_back(std::string(line, strcspn(line, "\n")));
    if (p) pclose(p);
    return out;
  }
};

using testing::code_of;

TEST(DataSync, LibraryDescriptionIsBuiltFromTheLibraryBounds) {
  ASSERT_FALSE(libquiven_json().empty());
  svc::Result<quiven::Info> info = quiven::parse_info(testing::read_text(libquiven_json()));
  ASSERT_TRUE(info.ok());
  // Both bounds are included: 2 to 10 are 9 formats, and 20 to 78 below are 59.
  ASSERT_EQ(info->db_version.size(), 9u);
  EXPECT_EQ(info->db_version.front(), 2u);
  EXPECT_EQ(info->db_version.back(), 10u);
  ASSERT_EQ(info->lom_version.size(), 59u);
  EXPECT_EQ(info->lom_version.front(), 20u);
  EXPECT_EQ(info->lom_version.back(), 78u);
  // A negative version fails the parse rather than turning into a huge unsigned number.
  EXPECT_FALSE(quiven::parse_info(R"({"DB_VERSION":[-1]})").ok());
  EXPECT_FALSE(quiven::parse_info("[]").ok());
}

TEST(DataSync, MissingFilesAreInstalledWithTheirAttributes) {
  Node n;
  ASSERT_TRUE(n.run().ok()) << n.logs.text();
  EXPECT_EQ(testing::read_text(n.db()), n.served.db);
  EXPECT_EQ(testing::read_text(n.lom()), n.served.lom);
  for (const std::string& f : {n.db(), n.lom()}) {
    struct stat st = testing::stat_of(f);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Owner 0 means that the test has to run as root, and the next check needs a group named
    // jorvane on the machine.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, getgrnam("jorvane")->gr_gid);
  }
  EXPECT_TRUE(n.logs.has(R"("type":"db","time")"));
  EXPECT_TRUE(n.logs.has("file does not exist"));
  EXPECT_TRUE(n.logs.has("\"message\":\"file updated\""));
  // The node data request names every supported format of both kinds.
  std::vector<svc::testing::Recorded> asked = n.cloud.requests_to("/v4/node_data");
  ASSERT_EQ(asked.size(), 1u);
  // %5B%5D is "[]". The closing & keeps the 2 from matching a longer number that begins with it.
  EXPECT_NE(asked[0].query.find("quiven_formats%5B%5D=2&"), std::string::npos) << asked[0].query;
  EXPECT_NE(asked[0].query.find("custom_ruleset_formats%5B%5D=78"), std::string::npos) << asked[0].query;
  // Downloads carry no credentials.
  EXPECT_FALSE(n.cloud.requests_to("/files/db")[0].has_header("x-jorvaneapi-secret"));
}

// Version and checksum in the local header decide. The first row has another format and content
// that doesn't fit its checksum, yet nothing is downloaded, so neither of these is looked at.
TEST(DataSync, LocalHeaderDecidesTheDownload) {
  struct Row {
    const char* name;
    std::string local_db;  // empty: as served
    size_t db_downloads;
    const char* logged;
  } rows[] = {
      {"same version and checksum, other format",
       testing::rule_file(1, 9, 7, "x", testing::rule_file_checksum(Served().db)), 0, "file is already up to date"},
      {"other checksum", testing::rule_file(1, kDbFormat, 7, "older rules\n"), 1, "file outdated"},
      {"other version", testing::rule_file(1, kDbFormat, 6, "rule a\nrule b\n"), 1, "file outdated"},
      {"ten bytes", std::string(10, 'x'), 1, "can't get file info"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Node n;
    testing::write_text(n.db(), r.local_db);
    // The ruleset is installed as served, so only the database can cause a download.
    testing::write_text(n.lom(), n.served.lom);
    ::chmod(n.db().c_str(), 0600);
    ASSERT_TRUE(n.run().ok()) << n.logs.text();
    EXPECT_EQ(n.downloads("db"), r.db_downloads);
    EXPECT_EQ(n.downloads("lom"), 0u);
    EXPECT_TRUE(n.logs.has(r.logged));
    // Up to date or new, the file ends with the section's attributes.
    EXPECT_EQ(testing::stat_of(n.db()).st_mode & 07777, 0644u);
    EXPECT_EQ(testing::read_text(n.db()), r.db_downloads ? n.served.db : r.local_db);
  }
}

TEST(DataSync, ModeFromTheEnvironment) {
  struct Row {
    const char* value;
    unsigned mode;
  } rows[] = {{"0640", 0640}, {"640", 640}, {"0x1a4", 0644}, {"rw", 0644}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    Node n;
    // Set after the Node, whose own environment entries would otherwise hide it, and undone at the
    // end of each round.
    ScopedEnv e{{"JORVANE_SYNCNODE_MODE", r.value}};
    ASSERT_TRUE(n.run().ok());
    // The wider mask is needed for the 640 row, whose 01000 bit lies above the usual permission
    // bits.
    EXPECT_EQ(testing::stat_of(n.db()).st_mode & 07777, r.mode);
  }
}

TEST(DataSync, EmptyUrlTouchesNeitherFile) {
  Node n;
  // Only the database lacks a URL. The ruleset is described in full and still not fetched, so both
  // entries are checked before the first download.
  n.describe(n.served.db, n.served.lom, "");
  Status st = n.run();
  EXPECT_EQ(code_of(st), kDataProcessing);
  EXPECT_NE(st.error().text().find("can't execute node data synchronization: node data not found on the cloud"),
            std::string::npos)
      << st.error().text();
  EXPECT_TRUE(n.logs.has(R"("type":"db","supported":[2,3,4,5,6,7,8,9,10])"));
  EXPECT_EQ(n.downloads("db") + n.downloads("lom"), 0u);
  EXPECT_EQ(n.listing(), (std::vector<std::string>{".", ".."}));
}

// Every bad download leaves the installed file as it was: same bytes, same
// inode, no temporary file; the run fails with code 2.
TEST(DataSync, BadDownloadsNeverReplaceTheInstalledFile) {
  // Version 5 differs from what the cloud describes, so every row does try a download.
  const std::string good = testing::rule_file(1, kDbFormat, 5, "good rules\n");
  const Served s;
  std::string bad_crc = s.db;
  // Flips one bit of the content, while the header keeps its checksum and still matches the
  // description.
  bad_crc.back() ^= 1;
  FakeReply cut = FakeReply::json(200, s.db.substr(0, 20));
  // Sends 20 bytes of a body announced at full length, so the transfer itself fails before any
  // header check.
  cut.cut_short = s.db.size() - 20;
  struct Row {
    const char* name;
    FakeReply reply;
    std::string described;  // what the cloud says it serves
    const char* error;
  } rows[] = {
      {"a cut body", cut, s.db, "transfer closed"},
      {"a failing CRC", FakeReply::json(200, bad_crc), s.db, "content CRC-32"},
      {"a header version not the cloud's", FakeReply::json(200, testing::rule_file(1, kDbFormat, 8, "rule a\nrule b\n")),
       s.db, "version 8 and checksum"},
      {"a ruleset served as the database", FakeReply::json(200, s.lom), s.lom, "file type 2, expected 1"},
      {"a format the library does not load", FakeReply::json(200, testing::rule_file(1, 11, 7, "rule a\nrule b\n")),
       testing::rule_file(1, 11, 7, "rule a\nrule b\n"), "format 11 not supported"},
      {"status 304", FakeReply::json(304, ""), s.db, "download error, status code: 304"},
      {"status 206", FakeReply::json(206, s.db), s.db, "download error, status code: 206"},
      {"status 500 every time", FakeReply::json(500, "{}"), s.db, "giving up after 5 attempt(s)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Node n;
    testing::write_text(n.db(), good);
    // Comparing bytes alone would miss a file replaced by an identical copy; a rename over the
    // target changes the inode.
    const ino_t inode = testing::stat_of(n.db()).st_ino;
    n.cloud.standing("/files/db", r.reply);
    n.describe(r.described, n.served.lom);
    Status st = n.run();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(code_of(st), kDataProcessing);
    EXPECT_NE(st.error().text().find("syncDataFile: type db: "), std::string::npos) << st.error().text();
    EXPECT_NE(st.error().text().find(r.error), std::string::npos) << st.error().text();
    EXPECT_EQ(testing::read_text(n.db()), good);
    EXPECT_EQ(testing::stat_of(n.db()).st_ino, inode);
    EXPECT_TRUE(n.no_temporaries()) << n.listing().size();
    // The custom ruleset waits for the next run.
    EXPECT_EQ(n.downloads("lom"), 0u);
  }
}

TEST(DataSync, RetriedDownloadStartsTheFileOver) {
  Node n;
  FakeReply cut = FakeReply::json(200, n.served.db.substr(0, 20));
  cut.cut_short = 50;
  // The scripted replies are used up first: a cut body, then a 503, then the standing good file,
  // three requests in all. Equal content at the end shows that the 20 bytes of the first attempt
  // were not kept.
  n.cloud.script("/files/db", {cut, FakeReply::json(503, "busy")});
  ASSERT_TRUE(n.run().ok()) << n.logs.text();
  EXPECT_EQ(n.downloads("db"), 3u);
  EXPECT_EQ(testing::read_text(n.db()), n.served.db);
}

TEST(DataSync, TemporaryFilesOfAnInterruptedRunGo) {
  Node n;
  // The numbers in the names differ, so the cleanup has to go by pattern for each target and not
  // by one known name.
  testing::write_text(n.db() + ".123.tmp", "half");
  testing::write_text(n.lom() + ".9.tmp", "half");
  ASSERT_TRUE(n.run().ok());
  EXPECT_TRUE(n.no_temporaries());
}

}  // namespace
}  // namespace jorvane::jcli
